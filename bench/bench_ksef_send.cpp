// Sending 1,000 queued invoices to the fake KSeF server on loopback (no artificial latency):
// - the ready-to-send queue as it runs: checks, document built and stored, login once, one
//   online session per invoice (open, send, close), status polls, UPO, stored outcome;
// - the baseline in the same run: the same server conversation alone (the same five requests
//   per invoice with bodies prepared once), so the difference is the time spent in our code.
// The two alternate in rounds of 200 invoices, so a change in the machine's load meets both.
// The two-second spacing and the poll waits run in virtual time (they are KSeF's pacing, not
// work); only the time of the requests and of our code is measured. --benchmark_format=json
// prints the figures as Google Benchmark does (per invoice).
#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_state/app_state.hpp"
#include "commands/invoices/create.hpp"
#include "core_events/sinks.hpp"
#include "crypto/aes.hpp"
#include "crypto/base64.hpp"
#include "crypto/rsa.hpp"
#include "crypto/token_crypto.hpp"
#include "ksef/client.hpp"
#include "ksef/types.hpp"
#include "ksef_send/ready_queue.hpp"
#include "support/fake_ksef.hpp"
#include "support/figure_report.hpp"
#include "support/invoice_request.hpp"
#include "support/sender_clock.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace fakton;
using SteadyClock = std::chrono::steady_clock;

constexpr int kInvoices = 1000;
constexpr int kRounds = 5;
constexpr int kPerRound = kInvoices / kRounds;

struct NullSink final : core_events::EventSink {
    void emit(records::Event, nlohmann::json) noexcept override {}
};

void exec(const db::Pool& pool, const std::string& sql) {
    auto conn = pool.acquire();
    SQLite::Statement(conn->db(), sql).exec();
}

double seconds_since(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// CPU time of the calling thread: steadier than the wall clock on a shared machine, and the
// same for both sides (each runs its requests on the calling thread).
double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The server conversation of `count` sends without our code around it; adds its thread's CPU
// time to `cpu`. None (said on stderr) when a reply is not the one a send gets.
std::optional<double> baseline(test::FakeKsef& fake, const std::string& xml, int first, int count, double& cpu) {
    const auto failed = [](const char* step, const std::string& why) -> std::optional<double> {
        std::fprintf(stderr, "baseline: %s failed: %s\n", step, why.c_str());
        return std::nullopt;
    };
    auto client = *ksef::KsefClient::build(fake.base_url(), records::KsefEnvironment::test, fake.client_options());
    const auto fetched = client->fetch_mf_session_key();
    if (!fetched) return failed("the session key", fetched.error().to_string());
    const auto& key = *fetched;
    const crypto::AesKey aes = crypto::generate_aes_key();
    const crypto::AesIv iv = crypto::generate_iv();
    const ksef::SessionOpenRequest open{
        .form_code = {},
        .encryption = {.encrypted_symmetric_key = *crypto::encrypt_aes_key(key, aes),
                       .initialization_vector = crypto::base64_encode(iv)}};
    // Each send's body, prepared before the clock starts: the document under a number of its own
    // (from `first` on), since KSeF answers a number it already holds as a duplicate.
    std::vector<ksef::InvoiceSendRequest> sends;
    sends.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        std::string document = xml;
        const auto begin = document.find("<P_2>");
        const auto end = document.find("</P_2>");
        if (begin == std::string::npos || end == std::string::npos) return failed("the document", "no P_2 in it");
        document.replace(begin + 5, end - begin - 5, "BASELINE/" + std::to_string(first + i));
        const std::span<const std::uint8_t> plain(reinterpret_cast<const std::uint8_t*>(document.data()),
                                                  document.size());
        const auto encrypted = crypto::aes_encrypt(aes, iv, plain);
        sends.push_back({.invoice_hash = crypto::sha256_base64(plain),
                         .invoice_size = plain.size(),
                         .encrypted_invoice_hash = crypto::sha256_base64(encrypted),
                         .encrypted_invoice_size = encrypted.size(),
                         .encrypted_invoice_content = crypto::base64_encode(encrypted)});
    }
    const std::string token = fake.issue_access_token();
    const auto start = SteadyClock::now();
    const double cpu_start = thread_cpu_seconds();
    for (const auto& send : sends) {
        auto session = client->post<ksef::SessionOpenResponse>("/sessions/online", open, token);
        if (!session) return failed("open", session.error().to_string());
        auto sent = client->post<ksef::InvoiceSendResponse>(
            "/sessions/online/" + session->reference_number + "/invoices", send, token);
        if (!sent) return failed("send", sent.error().to_string());
        (void)client->raw_post_empty("/sessions/online/" + session->reference_number + "/close", token);
        auto status = client->get_page<ksef::InvoiceStatusResponse>(
            "/sessions/" + session->reference_number + "/invoices/" + sent->reference_number, token);
        if (!status) return failed("status", status.error().to_string());
        const std::optional<std::string>& number = status->ksef_number;
        if (!number) return failed("status", "no KSeF number");
        (void)client->raw_get("/sessions/" + session->reference_number + "/invoices/ksef/" + *number + "/upo", token);
    }
    cpu += thread_cpu_seconds() - cpu_start;
    return seconds_since(start);
}

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): a bench that throws ends with the exception's text, as a failed run should
int main(int argc, char** argv) {
    const auto report = bench::FigureReport::only_flags(argc, argv);
    if (!report) return 2;
    test::TempDir dir;
    test::FakeKsef fake;
    auto pool = db::create_pool(dir.path(), records::KsefEnvironment::test);
    if (!pool) return 1;
    auto state = app_state::AppState::create(*pool, records::KsefEnvironment::test, dir.path(), 1);
    state->set_clock(std::make_shared<test_support::SenderClock>(std::chrono::system_clock::now()));
    state->ksef_client.set(
        *ksef::KsefClient::build(fake.base_url(), records::KsefEnvironment::test, fake.client_options()));
    exec(*pool,
         "INSERT INTO company_config (id, company_name, nip, invoice_number_pattern, next_invoice_sequence, "
         "last_sequence_period, street, building_number, postal_code, city, ksef_token_encrypted) VALUES (1, 'Firma', "
         "'5260250274', 'FV/{NNN}/{YYYY}', 1, '', 'Długa', '5', '00-950', 'Warszawa', '" +
             crypto::encrypt_token("test-ksef-token") + "')");
    const auto request = test::issued_invoice_request("Kontrahent sp. z o.o.", "2026-03-16");
    for (int i = 0; i < kInvoices; ++i) {
        auto created = commands::invoices::create_invoice_core(*pool, state->nbp, 1, request);
        if (!created) {
            std::fprintf(stderr, "create failed: %s\n", created.error().c_str());
            return 2;
        }
    }
    NullSink sink;
    double queue = 0;
    double server = 0;
    double queue_cpu = 0;
    double server_cpu = 0;
    ksef_send::QueueProcessed processed;
    std::size_t queue_requests = 0;
    std::size_t sessions = 0;
    for (int round = 0; round < kRounds; ++round) {
        exec(*pool,
             "UPDATE invoices SET ksef_status = 'ready_to_send' WHERE id IN (SELECT id FROM invoices WHERE "
             "ksef_status = 'draft' ORDER BY id LIMIT " +
                 std::to_string(kPerRound) + ")");
        const std::size_t before = fake.requests().size();
        const std::size_t sessions_before = fake.requests_to("/sessions/online").size();
        const auto start = SteadyClock::now();
        const double cpu_start = thread_cpu_seconds();
        auto outcome = ksef_send::run_ready_to_send_queue(*state, sink, 1);
        queue_cpu += thread_cpu_seconds() - cpu_start;
        queue += seconds_since(start);
        if (!outcome) {
            std::fprintf(stderr, "queue failed: %s\n", outcome.error().c_str());
            return 3;
        }
        const auto* done = std::get_if<ksef_send::QueueProcessed>(&*outcome);
        if (done == nullptr || done->sent != kPerRound) {
            std::fprintf(stderr, "round %d: the queue did not send all %d invoices\n", round + 1, kPerRound);
            return 3;
        }
        processed.sent += done->sent;
        processed.failed += done->failed;
        queue_requests += fake.requests().size() - before;
        // Each session is one open, one send and one close request.
        sessions += (fake.requests_to("/sessions/online").size() - sessions_before) / 3;
        const auto alone = baseline(fake, fake.invoices().at(0).xml, round * kPerRound, kPerRound, server_cpu);
        if (!alone) return 3;
        server += *alone;
    }
    std::FILE* table = report->table();
    std::fprintf(table, "queue: %u sent, %u failed in %.2f s: %.1f invoices/s (%.2f ms each)\n", processed.sent,
                 processed.failed, queue, processed.sent / queue, queue * 1000 / kInvoices);
    std::fprintf(table,
                 "baseline (same requests alone, alternating with the queue in %d rounds): %.2f s (%.2f ms each)\n",
                 kRounds, server, server * 1000 / kInvoices);
    std::fprintf(table, "share of time in our code: %.0f %%, waiting on the server: %.0f %%\n",
                 100 * (queue - server) / queue, 100 * server / queue);
    std::fprintf(
        table, "CPU time of the sending thread per invoice: queue %.3f ms, baseline %.3f ms, our code %.3f ms\n",
        queue_cpu * 1000 / kInvoices, server_cpu * 1000 / kInvoices, (queue_cpu - server_cpu) * 1000 / kInvoices);
    std::fprintf(table, "online sessions opened by the queue: %zu for %d invoices\n", sessions, kInvoices);
    std::fprintf(table, "requests made by the queue: %zu (%.2f per invoice; the baseline makes 5)\n", queue_requests,
                 static_cast<double>(queue_requests) / kInvoices);
    const double requests_per_invoice = static_cast<double>(queue_requests) / kInvoices;
    const std::vector<bench::Figure> figures = {
        {.name = "ready-to-send queue, per invoice",
         .ms = queue * 1000 / kInvoices,
         .runs = kInvoices,
         .cpu_ms = queue_cpu * 1000 / kInvoices,
         .counters = {{"sent", processed.sent},
                      {"failed", processed.failed},
                      {"sessions", static_cast<double>(sessions)},
                      {"requests_per_invoice", requests_per_invoice},
                      {"ratio", queue / server}}},
        {.name = "the same requests alone, per invoice",
         .ms = server * 1000 / kInvoices,
         .runs = kInvoices,
         .cpu_ms = server_cpu * 1000 / kInvoices,
         .counters = {{"requests_per_invoice", 5}}},
    };
    return report->report(figures) ? 0 : 1;
}
