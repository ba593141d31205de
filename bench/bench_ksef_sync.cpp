// Synchronising 100,000 received invoices from the fake KSeF server (one forward pass: the
// exports ordered, at most 10,000 invoices a package as KSeF packs them, each continued from
// where the last was cut, polled in virtual time, downloaded, decrypted, unpacked, every
// document parsed and stored in its own transaction with its lines and VAT rows), against the raw
// baseline: the same parsed documents written with plain prepared statements (invoice row,
// lines, VAT rows, synced number) in one transaction. Prints documents per second of each,
// their ratio and the peak resident memory after each stage (--benchmark_format=json: as Google
// Benchmark does). BENCH_SYNC_N sets another number of invoices. The fake KSeF runs in a child
// process of its own, so that the peak is the sync's alone.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "app_state/app_state.hpp"
#include "db/pool.hpp"
#include "invoice_xml/xml_parser.hpp"
#include "ksef/client.hpp"
#include "ksef_sync/passes.hpp"
#include "support/count_arg.hpp"
#include "support/fake_ksef.hpp"
#include "support/figure_report.hpp"
#include "support/manual_clock.hpp"
#include "support/scratch_dir.hpp"
#include "util/http_client.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// Must have its final value before FakeInChild forks: the child gets its own copy and serves that
// many invoices, while the parent checks the sync's result against this one.
int g_invoices = 100000;  // or BENCH_SYNC_N, read first in main

// Linux gives ru_maxrss in KiB, so 204800 comes back as 200. It is a high-water mark that does not
// fall when memory is freed, so a stage has to be read before a hungrier one begins. RUSAGE_SELF
// leaves the child process out.
long peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// Only P_2 depends on n; everything else is the same in each document. The child serves these
// texts and raw_baseline parses them again, so both sides store equal content.
std::string document(int n) {
    const std::string number = "FV/" + std::to_string(n) + "/2026";
    std::string lines;
    // Each line is 0.125 x 160 = 20.00 net, and five of them make the 100.00 of P_13_1; 23% of
    // that is the 23.00 of P_14_1, and the sum is the 123.00 of P_15. Another number of lines
    // needs other totals below.
    for (int l = 1; l <= 5; ++l) {
        lines += "<FaWiersz><NrWierszaFa>" + std::to_string(l) + "</NrWierszaFa><P_7>Towar " + std::to_string(l) +
                 "</P_7><P_8A>kg</P_8A><P_8B>0.125</P_8B><P_9A>160</P_9A><P_11>20.00</P_11><P_12>23</P_12></FaWiersz>";
    }
    // The second piece takes the delimiter X because its text contains )" after FA (3, which would
    // end a plain raw literal there.
    return R"(<?xml version="1.0" encoding="UTF-8"?><Faktura xmlns="http://crd.gov.pl/wzor/2025/06/25/13775/"><Naglowek>)"
           R"X(<KodFormularza kodSystemowy="FA (3)" wersjaSchemy="1-0E">FA</KodFormularza><WariantFormularza>3</WariantFormularza>)X"
           "<DataWytworzeniaFa>2026-02-10T10:00:00Z</DataWytworzeniaFa></Naglowek>"
           "<Podmiot1><DaneIdentyfikacyjne><NIP>1234563218</NIP><Nazwa>Dostawca</Nazwa></DaneIdentyfikacyjne>"
           "<Adres><KodKraju>PL</KodKraju><AdresL1>ul. Prosta 1</AdresL1></Adres></Podmiot1>"
           "<Podmiot2><DaneIdentyfikacyjne><NIP>5260250274</NIP><Nazwa>Firma</Nazwa></DaneIdentyfikacyjne>"
           "<Adres><KodKraju>PL</KodKraju><AdresL1>ul. Długa 5</AdresL1></Adres></Podmiot2>"
           "<Fa><KodWaluty>PLN</KodWaluty><P_1>2026-02-10</P_1><P_2>" + number +
           "</P_2><P_13_1>100.00</P_13_1><P_14_1>23.00</P_14_1><P_15>123.00</P_15>"
           "<Adnotacje><P_16>2</P_16><P_17>2</P_17><P_18>2</P_18><P_18A>2</P_18A><Zwolnienie><P_19N>1</P_19N>"
           "</Zwolnienie><NoweSrodkiTransportu><P_22N>1</P_22N></NoweSrodkiTransportu><P_23>2</P_23>"
           "<PMarzy><P_PMarzyN>1</P_PMarzyN></PMarzy></Adnotacje><RodzajFaktury>VAT</RodzajFaktury>" +
           lines + "</Fa></Faktura>";
}

// Distinct for each n, so no invoice counts as a duplicate of another. The number is padded to
// twelve digits, which with the terminator take 13 of the 16 bytes: 42 gives
// 1234563218-20260210-000000000042-AB.
std::string ksef_number(int n) {
    char tail[16];
    std::snprintf(tail, sizeof tail, "%012d", n);
    return std::string("1234563218-20260210-") + tail + "-AB";
}

// Each invoice stored a second after the one before, from 2026-02-01: the order a package
// follows and the time a cut package is continued from.
std::string stored_at(int n) {
    // n = 1 gives 2026-02-01T00:00:01Z and n = 100,000 gives 2026-02-02T03:46:40Z. Times stay
    // before the manual clock's start in main as long as n is below 2,790,000.
    const std::time_t at = 1769904000 + n;  // 2026-02-01T00:00:00Z
    std::tm tm{};
    gmtime_r(&at, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// Row id of the company in the database fresh_pool made last. The second call, from raw_baseline,
// sets it anew, so the sync must have finished with it by then.
std::int64_t g_company = 0;

// The company gets the NIP that document() puts in Podmiot2, which makes it the buyer, in line
// with the Subject2 pass main runs. A failure to open the database aborts, as there is nothing to
// measure without it.
fakton::db::Pool fresh_pool(const fs::path& dir) {
    fs::create_directories(dir);
    auto pool = fakton::db::create_pool(dir, fakton::records::KsefEnvironment::test);
    if (!pool) std::abort();
    auto conn = pool->acquire();
    (*conn)->db().exec(
        "INSERT INTO company_config (company_name, nip, invoice_number_pattern, next_invoice_sequence, "
        "last_sequence_period, street, building_number, postal_code, city) VALUES ('Firma', '5260250274', "
        "'FV/{NNN}/{YYYY}', 1, '', 'Długa', '5', '00-950', 'Warszawa')");
    // SQLite keeps the last row id per connection, so it is read on the one that ran the INSERT.
    g_company = (*conn)->db().getLastInsertRowid();
    return *pool;
}

// Returns the seconds from preparing the statements to the end of COMMIT. Generating and parsing
// the documents happens before the clock starts, so this is the price of the writes alone.
double raw_baseline(const fs::path& dir) {
    auto pool = fresh_pool(dir);
    std::vector<fakton::invoice_xml::ParsedInvoice> parsed;
    parsed.reserve(g_invoices);
    // Holds every parsed document in memory at once, which can raise the process's peak; main
    // therefore takes the sync's reading before calling this.
    for (int n = 1; n <= g_invoices; ++n) parsed.push_back(*fakton::invoice_xml::parse_fa3_xml(document(n)));
    auto conn = pool.acquire();
    SQLite::Database& db = (*conn)->db();
    const auto start = Clock::now();
    // Takes the write lock at once and keeps all rows in one transaction; without it each INSERT
    // would commit on its own.
    db.exec("BEGIN IMMEDIATE");
    // Direction, type, status and is_read are fixed in the text, which leaves eleven parameters,
    // bound below in column order.
    SQLite::Statement invoice(db,
                              "INSERT INTO invoices (ksef_number, direction, invoice_type, invoice_number, issue_date, "
                              "currency_code, net_total, vat_total, gross_total, ksef_status, xml_content, company_id, "
                              "contractor_name, contractor_nip, is_read) VALUES (?, 'received', 'VAT', ?, ?, ?, ?, ?, "
                              "?, 'synced', ?, ?, ?, ?, 0)");
    SQLite::Statement line(db,
                           "INSERT INTO invoice_line_items (invoice_id, line_number, is_before_correction, name, unit, "
                           "quantity, unit_net_price, net_amount, vat_rate, vat_amount, gross_amount, calc_mode) VALUES "
                           "(?, ?, 0, ?, ?, ?, ?, ?, ?, ?, ?, 'od_stu')");
    SQLite::Statement vat(db, "INSERT INTO invoice_vat_summary (invoice_id, vat_rate, net_amount, vat_amount, "
                              "gross_amount) VALUES (?, ?, ?, ?, ?)");
    SQLite::Statement synced(db, "INSERT INTO ksef_synced_numbers (company_id, ksef_number) VALUES (?, ?)");
    for (int n = 0; n < g_invoices; ++n) {
        const auto& p = parsed[static_cast<std::size_t>(n)];
        // parsed[0] came from document(1), hence n + 1. Binding a temporary string works because
        // SQLiteCpp's bind copies the text.
        invoice.bind(1, ksef_number(n + 1));
        invoice.bind(2, p.invoice_number);
        invoice.bind(3, p.issue_date);
        invoice.bind(4, p.currency_code);
        invoice.bind(5, p.net_total);
        invoice.bind(6, p.vat_total);
        invoice.bind(7, p.gross_total);
        invoice.bind(8, p.xml_content);
        invoice.bind(9, g_company);
        // The invoices are received ones, so the contractor is the seller.
        invoice.bind(10, p.seller.name);
        // A seller without a tax id is stored with an empty string, not NULL.
        invoice.bind(11, p.seller.tax_id_value.value_or(""));
        invoice.exec();
        // A statement that has run must be reset before SQLite accepts new bindings; the same
        // holds for the three others.
        invoice.reset();
        // Read before the lines go in, since each further INSERT on this connection replaces the
        // last row id.
        const auto id = db.getLastInsertRowid();
        for (const auto& l : p.line_items) {
            line.bind(1, id);
            line.bind(2, static_cast<std::int64_t>(l.line_number));
            line.bind(3, l.name);
            line.bind(4, l.unit.value_or(""));
            line.bind(5, l.quantity);
            line.bind(6, l.unit_net_price);
            line.bind(7, l.net_amount);
            line.bind(8, l.vat_rate);
            line.bind(9, l.vat_amount);
            line.bind(10, l.gross_amount);
            line.exec();
            line.reset();
        }
        for (const auto& v : p.vat_summary) {
            vat.bind(1, id);
            vat.bind(2, v.vat_rate);
            vat.bind(3, v.net_amount);
            vat.bind(4, v.vat_amount);
            vat.bind(5, v.gross_amount);
            vat.exec();
            vat.reset();
        }
        synced.bind(1, g_company);
        synced.bind(2, ksef_number(n + 1));
        synced.exec();
        synced.reset();
    }
    // Inside the timed span, so writing the transaction out counts too.
    db.exec("COMMIT");
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The fake KSeF with every invoice, served from a child process until `stop()`.
class FakeInChild {
public:
    // Uses two pipes: to_parent brings up the server's URL, token and CA bundle, one per line, and
    // hold carries no data, its closing being the signal to quit. If fork fails, the parent's path
    // below reads end of file at once and ready() stays false.
    FakeInChild() {
        int to_parent[2] = {-1, -1};
        int hold[2] = {-1, -1};
        if (pipe(to_parent) != 0 || pipe(hold) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(to_parent[0]);
            // The child must drop its own copy of the write end, or its read on hold would never
            // see end of file.
            close(hold[1]);
            int status = 1;
            {
                // The inner block runs the server's destructor, which _exit would skip.
                fakton::test::FakeKsef ksef;
                for (int n = 1; n <= g_invoices; ++n) {
                    ksef.add_invoice({.session_reference = "S", .invoice_reference = "E", .ksef_number = ksef_number(n),
                                      .xml = document(n), .subjects = {"Subject2"}, .stored_at = stored_at(n)});
                }
                const std::string said = ksef.base_url() + '\n' + ksef.issue_access_token() + '\n' + ksef.ca_bundle() + '\n';
                if (write(to_parent[1], said.data(), said.size()) == static_cast<ssize_t>(said.size())) status = 0;
                // Ends the parent's read loop, which goes on until end of file.
                close(to_parent[1]);
                char byte = 0;
                // Blocks until the parent closes its end in stop(), or dies and has it closed by
                // the kernel.
                while (read(hold[0], &byte, 1) > 0) {
                }
            }
            // Not exit: the handlers and unflushed stdio buffers inherited from the parent must
            // not run or be written a second time here.
            _exit(status);
        }
        // While the parent kept this copy open, its own read loop below could not end.
        close(to_parent[1]);
        close(hold[0]);
        hold_ = hold[1];
        std::string said;
        char buf[4096];
        for (ssize_t n = 0; (n = read(to_parent[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
        close(to_parent[0]);
        std::vector<std::string> parts;
        for (std::size_t at = 0, end = 0; (end = said.find('\n', at)) != std::string::npos; at = end + 1)
            parts.push_back(said.substr(at, end - at));
        // All three or none: a child that died early leaves the strings empty.
        if (parts.size() == 3) {
            base_url = parts[0];
            token = parts[1];
            ca_bundle = parts[2];
        }
    }
    FakeInChild(const FakeInChild&) = delete;
    FakeInChild& operator=(const FakeInChild&) = delete;
    ~FakeInChild() { stop(); }

    [[nodiscard]] bool ready() const { return !base_url.empty(); }

    // The close must come first, as the child exits only after it and waitpid would otherwise wait
    // for good. Resetting both members makes a second call, such as the destructor's after main's,
    // do nothing.
    void stop() {
        if (hold_ >= 0) close(hold_);
        hold_ = -1;
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::string base_url;
    std::string token;
    std::string ca_bundle;

private:
    pid_t pid_ = -1;
    int hold_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
    const auto report = fakton::bench::FigureReport::only_flags(argc, argv);
    if (!report) return 2;
    if (const char* count = std::getenv("BENCH_SYNC_N")) {
        const auto invoices = fakton::bench::count_arg(count, "BENCH_SYNC_N number of invoices");
        if (!invoices) return 2;
        g_invoices = *invoices;
    }
    const fs::path& root = fakton::bench::scratch_root("sync");

    // Forked before the pool, the state and the client exist, so the child inherits none of their
    // database or network connections.
    FakeInChild ksef;
    if (!ksef.ready()) {
        std::fprintf(stderr, "the fake KSeF did not start\n");
        return 1;
    }
    auto pool = fresh_pool(root / "sync");
    auto state = std::shared_ptr<fakton::app_state::AppState>(
        fakton::app_state::AppState::create(pool, fakton::records::KsefEnvironment::test, root / "sync", g_company));
    using namespace std::chrono;
    // Starts at 2026-03-05 07:00 UTC, after the last stored_at of the default run.
    state->set_clock(std::make_shared<fakton::test_support::ManualClock>(sys_days{year{2026} / 3 / 5} + hours(7)));
    fakton::util::HttpClientOptions options;
    options.connect_timeout = std::chrono::seconds(120);
    options.request_timeout = std::chrono::seconds(120);
    options.ca_bundle = ksef.ca_bundle;
    // These options start from the general HTTP defaults, so the KSeF client's own reply limit is
    // carried over by hand.
    options.max_reply_bytes = fakton::ksef::KsefClient::default_options().max_reply_bytes;
    auto client = *fakton::ksef::KsefClient::build(ksef.base_url, fakton::records::KsefEnvironment::test, options);
    const std::string token = ksef.token;
    // Fetched ahead of the clock, so this request is not part of the sync's time.
    auto key = client->fetch_mf_session_key();
    if (!key) return 1;
    const fakton::ksef_sync::SyncRun run{
        .state = state,
        .context = {.company_id = g_company, .access_token = token, .client = client, .mf_public_key = *key},
        .pool = pool,
        .sink = nullptr};
    const long rss_before = peak_rss_mib();
    const auto start = Clock::now();
    const auto result = fakton::ksef_sync::sync_or_fallback(run, fakton::ksef::SubjectType::Subject2);
    const double sync_secs = std::chrono::duration<double>(Clock::now() - start).count();
    // Taken before raw_baseline, whose memory would otherwise show up in the sync's peak.
    const long rss_sync = peak_rss_mib();
    // The child's work is over, and it should not share the machine with the baseline.
    ksef.stop();
    // All numbers are distinct and the database began empty, so a full sync reports exactly
    // g_invoices new ones. A shorter run would give a rate for work not done.
    if (result.error || result.new_invoices != static_cast<std::uint32_t>(g_invoices)) {
        std::fprintf(stderr, "sync failed: %s (%u new)\n", result.error.value_or("").c_str(), result.new_invoices);
        return 1;
    }
    const double raw_secs = raw_baseline(root / "raw");
    std::FILE* table = report->table();
    std::fprintf(table, "sync of %d received invoices: %.2f s, %.0f documents/s (peak RSS %ld MiB, %ld MiB before)\n",
                 g_invoices, sync_secs, g_invoices / sync_secs, rss_sync, rss_before);
    std::fprintf(table, "raw INSERT of the same rows in one transaction: %.2f s, %.0f documents/s\n", raw_secs,
                 g_invoices / raw_secs);
    // Above 1 the sync is the slower: 40 s against 4 s prints 10.0x.
    std::fprintf(table, "sync / raw time: %.1fx\n", sync_secs / raw_secs);
    const std::vector<fakton::bench::Figure> figures = {
        {.name = "sync of the received invoices",
         .ms = sync_secs * 1e3,
         .counters = {{"invoices", g_invoices},
                      {"documents_per_s", g_invoices / sync_secs},
                      {"peak_rss_MiB", static_cast<double>(rss_sync)},
                      {"rss_before_MiB", static_cast<double>(rss_before)},
                      {"ratio", sync_secs / raw_secs}}},
        {.name = "raw INSERT of the same rows",
         .ms = raw_secs * 1e3,
         .counters = {{"invoices", g_invoices}, {"documents_per_s", g_invoices / raw_secs}}},
    };
    return report->report(figures) ? 0 : 1;
}
