// Invoice PDFs in memory: time and peak memory per document for 1, 50 and 1,000 lines, and
// 1,000 one-line documents in a row as a ZIP export makes them, with the share of the
// per-document font set-up. Baseline in the same run: the FA(3) document of the same invoice.
// The page's own KSeF-layout PDF of that FA(3) document is timed beside them (its JavaScript
// run by Node, the same builder and fonts the page bundles). Last, the heap a process keeps
// per document over 500 in a row, beside that of the FA(3) documents.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "db/models/bank_account.hpp"
#include "db/models/company.hpp"
#include "db/models/invoice_details.hpp"
#include "invoice_pdf/engine.hpp"
#include "invoice_pdf/generator.hpp"
#include "invoice_xml/builder.hpp"
#include "support/bench_main.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace m = fakton::db::models;
using fakton::invoice_pdf::PdfLanguage;

struct Sample {
    m::InvoiceWithDetails details;
    m::CompanyConfig company;
};

// A sent invoice (one verification code) of `lines` lines at two rates, paid by transfer to
// one account (one payment code).
const Sample& sample(int lines) {
    static std::map<int, Sample> samples;
    auto [it, fresh] = samples.try_emplace(lines);
    if (!fresh) return it->second;
    Sample& s = it->second;
    m::Invoice& inv = s.details.invoice;
    inv.id = lines;
    inv.invoice_number = "FV/2026/02/" + std::to_string(lines);
    inv.issue_date = "2026-02-10";
    inv.sale_date = "2026-02-10";
    inv.due_date = "2026-02-24";
    inv.payment_method = "transfer";
    inv.ksef_number = "5260250274-20260210-0A1B2C3D4E5F-01";
    inv.verification_code = "AbCdEf123456";
    inv.qr_code_url =
        "https://qr-test.ksef.mf.gov.pl/invoice/5260250274/10-02-2026/"
        "aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";
    s.company.company_name = "Przykładowa Firma Sp. z o.o.";
    s.company.nip = "5260250274";
    s.company.street = "Długa";
    s.company.building_number = "5";
    s.company.postal_code = "00-001";
    s.company.city = "Warszawa";
    s.company.country_code = "PL";
    m::ContractorSnapshot buyer;
    buyer.name = "Odbiorca S.A.";
    buyer.tax_id_type = "NIP";
    buyer.nip = "1234563218";
    buyer.tax_id_value = "1234563218";
    buyer.country_code = "PL";
    buyer.street = "Krótka";
    buyer.building_number = "1";
    buyer.postal_code = "30-001";
    buyer.city = "Kraków";
    s.details.contractor_snapshot = buyer;
    m::BankAccountSnapshot account;
    account.account_name = "Główny";
    account.account_number = "61109010140000071219812874";
    account.bank_name = "Bank";
    s.details.bank_accounts.push_back(account);
    double net23 = 0;
    double net8 = 0;
    for (int i = 1; i <= lines; ++i) {
        m::InvoiceLineItem line;
        line.line_number = i;
        line.name = "Usługa doradcza nr " + std::to_string(i) + " — konsultacje i przygotowanie dokumentacji";
        line.unit = "godz.";
        line.quantity = 1.25 + i % 7;
        line.unit_net_price = 150.125;
        line.net_amount = std::round(line.quantity * line.unit_net_price * 100) / 100;
        line.vat_rate = i % 3 == 0 ? "8" : "23";
        const double rate = i % 3 == 0 ? 8 : 23;
        line.vat_amount = std::round(line.net_amount * rate) / 100;
        line.gross_amount = line.net_amount + line.vat_amount;
        (i % 3 == 0 ? net8 : net23) += line.net_amount;
        s.details.line_items.push_back(line);
    }
    double gross = 0;
    for (const auto& [rate, net] : {std::pair{"23", net23}, std::pair{"8", net8}}) {
        if (net == 0) continue;
        const double vat = std::round(net * std::stod(rate)) / 100;
        s.details.vat_summary.push_back({0, 0, rate, net, vat, net + vat});
        gross += net + vat;
    }
    inv.net_total = net23 + net8;
    inv.vat_total = gross - inv.net_total;
    inv.gross_total = gross;
    return s;
}

std::vector<std::uint8_t> make_pdf(int lines) {
    const Sample& s = sample(lines);
    auto pdf = fakton::invoice_pdf::generate_invoice_pdf(s.details, s.company, std::nullopt, PdfLanguage::pl,
                                                         std::nullopt, std::nullopt, true);
    if (!pdf) {
        std::fprintf(stderr, "%s\n", pdf.error().c_str());
        std::abort();
    }
    return std::move(*pdf);
}

// Peak resident memory (KiB) of a child that runs `work` once, less that of a child that
// does nothing: what one run adds to the process it runs in.
double peak_kib_of(const std::function<void()>& work) {
    const auto child_peak = [](const std::function<void()>& body) {
        const pid_t pid = fork();
        if (pid == 0) {
            body();
            _exit(0);
        }
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        return static_cast<double>(usage.ru_maxrss);
    };
    const double idle = child_peak([] {});
    return child_peak(work) - idle;
}

void BM_InvoicePdf(benchmark::State& state) {
    const int lines = static_cast<int>(state.range(0));
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto pdf = make_pdf(lines);
        bytes = pdf.size();
        benchmark::DoNotOptimize(pdf);
    }
    state.counters["peak_KiB"] = peak_kib_of([lines] { make_pdf(lines); });
    state.counters["pdf_KiB"] = static_cast<double>(bytes) / 1024.0;
}

// Baseline: the FA(3) document of the same invoice.
void BM_Fa3OfTheSameInvoice(benchmark::State& state) {
    const Sample& s = sample(static_cast<int>(state.range(0)));
    const auto write = [&s] {
        const auto& d = s.details;
        return fakton::invoice_xml::build_invoice_xml(d.invoice, d.line_items, d.vat_summary, s.company,
                                                      d.contractor_snapshot ? &*d.contractor_snapshot : nullptr,
                                                      d.bank_accounts, {}, {}, {}, {});
    };
    for (auto _ : state) {
        auto xml = write();
        if (!xml) state.SkipWithError(xml.error().c_str());
        benchmark::DoNotOptimize(xml);
    }
    state.counters["peak_KiB"] = peak_kib_of([&write] { benchmark::DoNotOptimize(write()); });
}

// The page's KSeF-layout PDF of the same invoice's FA(3) document: the description and the
// PDF bytes timed inside the JavaScript process after a warm-up, so process start and module
// loading do not count. Set as manual time per document.
void BM_KsefLayoutPdfOfTheSameInvoice(benchmark::State& state) {
    const Sample& s = sample(static_cast<int>(state.range(0)));
    const auto& d = s.details;
    auto xml = fakton::invoice_xml::build_invoice_xml(d.invoice, d.line_items, d.vat_summary, s.company,
                                                      d.contractor_snapshot ? &*d.contractor_snapshot : nullptr,
                                                      d.bank_accounts, {}, {}, {}, {});
    if (!xml) {
        state.SkipWithError(xml.error().c_str());
        return;
    }
    const auto dir = fakton::bench::scratch_dir("invoice-pdf", "ksef-layout");
    const auto file = dir / "faktura.xml";
    std::ofstream(file) << *xml;
    // An empty configuration of our own: the page's vite.config.ts would be bundled into
    // ui/node_modules/.vite-temp on every run, and the visualiser needs none of its plugins.
    const auto config = dir / "vite.config.mjs";
    std::ofstream(config) << "export default {};\n";
    const std::string command = std::string("cd '") + FAKTON_UI_DIR + "' && node_modules/.bin/vite-node --config '" +
                                config.string() + "' bench/visualise.ts '" + file.string() + "' 1";
    double describe_ms = 0;
    double cpu_ms = 0;
    double bytes = 0;
    for (auto _ : state) {
        FILE* pipe = popen(command.c_str(), "r");
        char line[512] = {};
        const bool read = pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr;
        if (pipe != nullptr) pclose(pipe);
        // {"runs":1,"describe_ms":…,"wall_ms":…,"cpu_ms":…,"bytes":…}
        const nlohmann::json timing = read ? nlohmann::json::parse(line, nullptr, false) : nlohmann::json();
        const auto number = [&timing](const char* key) {
            return timing.is_object() && timing.contains(key) && timing[key].is_number();
        };
        if (!number("describe_ms") || !number("wall_ms") || !number("cpu_ms") || !number("bytes")) {
            state.SkipWithError("the page's visualiser gave no timing (npm ci in ui/?)");
            return;
        }
        describe_ms = timing["describe_ms"].get<double>();
        cpu_ms = timing["cpu_ms"].get<double>();
        bytes = timing["bytes"].get<double>();
        state.SetIterationTime(timing["wall_ms"].get<double>() / 1000.0);
    }
    state.counters["describe_ms"] = describe_ms;
    state.counters["cpu_ms"] = cpu_ms;
    state.counters["pdf_KiB"] = bytes / 1024.0;
}

// The font set-up that every document repeats, alone.
void BM_DocumentFontSetup(benchmark::State& state) {
    for (auto _ : state) {
        auto opened = fakton::invoice_pdf::open_document_fonts("pl");
        if (!opened) state.SkipWithError(opened.error().c_str());
    }
}

// 1,000 one-line PDFs one after another, then the 1,000 font set-ups they contain on their
// own: the second over the first is the share a font cache shared between documents could
// save. Process CPU time, so that other load on the machine does not count.
double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void BM_ThousandOneLinePdfs(benchmark::State& state) {
    constexpr int kDocuments = 1000;
    double pdf_seconds = 0;
    double font_seconds = 0;
    for (auto _ : state) {
        const double start = cpu_seconds();
        for (int i = 0; i < kDocuments; ++i) benchmark::DoNotOptimize(make_pdf(1));
        const double middle = cpu_seconds();
        for (int i = 0; i < kDocuments; ++i) benchmark::DoNotOptimize(fakton::invoice_pdf::open_document_fonts("pl"));
        pdf_seconds += middle - start;
        font_seconds += cpu_seconds() - middle;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["pdfs_cpu_s"] = pdf_seconds / runs;
    state.counters["cpu_ms_per_pdf"] = pdf_seconds / runs / kDocuments * 1000.0;
    state.counters["font_cpu_ms_per_pdf"] = font_seconds / runs / kDocuments * 1000.0;
    state.counters["font_share_pct"] = font_seconds / pdf_seconds * 100.0;
}

// The heap a process keeps after many one-line PDFs, per document, measured after a first
// fifty (which fill the caches a process keeps once). Baseline in the same run: the FA(3)
// documents of the same invoice. Heap in use as the allocator counts it, in a child of its
// own so that earlier cases do not count.
double heap_kib_kept_per_document(const std::function<void()>& document) {
    int pipe_ends[2] = {-1, -1};
    if (pipe(pipe_ends) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_ends[0]);
        const auto in_use = [] {
            const struct mallinfo2 info = mallinfo2();
            return static_cast<double>(info.uordblks + info.hblkhd);
        };
        constexpr int kWarmUp = 50;
        constexpr int kDocuments = 500;
        for (int i = 0; i < kWarmUp; ++i) document();
        const double before = in_use();
        for (int i = 0; i < kDocuments; ++i) document();
        const double per_document = (in_use() - before) / kDocuments / 1024.0;
        const bool sent = write(pipe_ends[1], &per_document, sizeof per_document) == sizeof per_document;
        _exit(sent ? 0 : 1);
    }
    close(pipe_ends[1]);
    double per_document = -1;
    if (read(pipe_ends[0], &per_document, sizeof per_document) != sizeof per_document) per_document = -1;
    close(pipe_ends[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return per_document;
}

void BM_HeapKeptPerPdf(benchmark::State& state) {
    double kept = 0;
    for (auto _ : state) kept = heap_kib_kept_per_document([] { benchmark::DoNotOptimize(make_pdf(1)); });
    if (kept < 0) state.SkipWithError("the measuring child gave no figure");
    state.counters["heap_KiB_per_pdf"] = kept;
}

void BM_HeapKeptPerFa3(benchmark::State& state) {
    const Sample& s = sample(1);
    const auto& d = s.details;
    double kept = 0;
    for (auto _ : state) {
        kept = heap_kib_kept_per_document([&] {
            benchmark::DoNotOptimize(fakton::invoice_xml::build_invoice_xml(
                d.invoice, d.line_items, d.vat_summary, s.company, &*d.contractor_snapshot, d.bank_accounts, {}, {},
                {}, {}));
        });
    }
    if (kept < 0) state.SkipWithError("the measuring child gave no figure");
    state.counters["heap_KiB_per_fa3"] = kept;
}

BENCHMARK(BM_InvoicePdf)->Arg(1)->Arg(50)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fa3OfTheSameInvoice)->Arg(1)->Arg(50)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KsefLayoutPdfOfTheSameInvoice)->Arg(1)->Arg(1000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DocumentFontSetup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThousandOneLinePdfs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeapKeptPerPdf)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeapKeptPerFa3)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return fakton::bench::run_benchmarks(argc, argv); }
