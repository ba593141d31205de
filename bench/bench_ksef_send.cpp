// Sending 1,000 queued invoices to the fake KSeF server on loopback (no artificial latency):
// - the ready-to-send queue as it runs: checks, document built and stored, login once, one
//   online session per invoice (open, send, close), status polls, UPO, stored outcome;
// - the baseline in the same run: the same server conversation alone (the same five requests
//   per invoice with bodies prepared once), so the difference is the time spent in our code.
// The two alternate in rounds of 200 invoices, so a change in the machine's load meets both.
// The two-second spacing and the poll waits run in virtual time (they are KSeF's pacing, not
// work); only the time of the requests and of our code is measured.
#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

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

// The server conversation of one send without our code around it; adds its thread's CPU time
// to `cpu`.
double baseline(test::FakeKsef& fake, const std::string& xml, int count, double& cpu) {
    auto client = *ksef::KsefClient::build(fake.base_url(), records::KsefEnvironment::test, fake.client_options());
    const auto key = *client->fetch_mf_session_key();
    const crypto::AesKey aes = crypto::generate_aes_key();
    const crypto::AesIv iv = crypto::generate_iv();
    const ksef::SessionOpenRequest open{
        .form_code = {},
        .encryption = {.encrypted_symmetric_key = *crypto::encrypt_aes_key(key, aes),
                       .initialization_vector = crypto::base64_encode(iv)}};
    const std::span<const std::uint8_t> plain(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size());
    const auto encrypted = crypto::aes_encrypt(aes, iv, plain);
    const ksef::InvoiceSendRequest send{.invoice_hash = crypto::sha256_base64(plain),
                                        .invoice_size = plain.size(),
                                        .encrypted_invoice_hash = crypto::sha256_base64(encrypted),
                                        .encrypted_invoice_size = encrypted.size(),
                                        .encrypted_invoice_content = crypto::base64_encode(encrypted)};
    const std::string token = fake.issue_access_token();
    const auto start = SteadyClock::now();
    const double cpu_start = thread_cpu_seconds();
    for (int i = 0; i < count; ++i) {
        auto session = client->post<ksef::SessionOpenResponse>("/sessions/online", open, token);
        auto sent = client->post<ksef::InvoiceSendResponse>(
            "/sessions/online/" + session->reference_number + "/invoices", send, token);
        (void)client->raw_post_empty("/sessions/online/" + session->reference_number + "/close", token);
        auto status = client->get_page<ksef::InvoiceStatusResponse>(
            "/sessions/" + session->reference_number + "/invoices/" + sent->reference_number, token);
        (void)client->raw_get("/sessions/" + session->reference_number + "/invoices/ksef/" + *status->ksef_number + "/upo",
                              token);
    }
    cpu += thread_cpu_seconds() - cpu_start;
    return seconds_since(start);
}

}  // namespace

int main() {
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
        server += baseline(fake, fake.invoices().at(0).xml, kPerRound, server_cpu);
    }
    std::printf("queue: %u sent, %u failed in %.2f s: %.1f invoices/s (%.2f ms each)\n", processed.sent,
                processed.failed, queue, processed.sent / queue, queue * 1000 / kInvoices);
    std::printf("baseline (same requests alone, alternating with the queue in %d rounds): %.2f s (%.2f ms each)\n",
                kRounds, server, server * 1000 / kInvoices);
    std::printf("share of time in our code: %.0f %%, waiting on the server: %.0f %%\n",
                100 * (queue - server) / queue, 100 * server / queue);
    std::printf("CPU time of the sending thread per invoice: queue %.3f ms, baseline %.3f ms, our code %.3f ms\n",
                queue_cpu * 1000 / kInvoices, server_cpu * 1000 / kInvoices,
                (queue_cpu - server_cpu) * 1000 / kInvoices);
    std::printf("online sessions opened by the queue: %zu for %d invoices\n", sessions, kInvoices);
    std::printf("requests made by the queue: %zu (%.2f per invoice; the baseline makes 5)\n", queue_requests,
                static_cast<double>(queue_requests) / kInvoices);
    return 0;
}
