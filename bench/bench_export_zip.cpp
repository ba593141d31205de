// The ZIP export of 200 invoices (PDF and FA(3) XML of each) against making the same 200 PDFs
// alone: what the archive itself (reads, names, Deflate, the file) adds on top of the PDFs.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "backup/export_zip.hpp"
#include "commands/invoices/create.hpp"
#include "commands/invoices/documents.hpp"
#include "db/pool.hpp"
#include "nbp/rates.hpp"
#include "support/bench_main.hpp"
#include "support/invoice_request.hpp"
#include "support/scratch_dir.hpp"
#include "support/sql.hpp"

namespace {

namespace fs = std::filesystem;
namespace inv = fakton::commands::invoices;
namespace zip = fakton::backup::export_zip;
using fakton::records::KsefEnvironment;
using Clock = std::chrono::steady_clock;

// Also the count export_to_zip_core must report for PDFs and for XMLs alike; a lower figure in
// either ends the case with an error.
constexpr int kInvoices = 200;

// The scratch directory is both the pool's data directory and the place the archive is written to.
// `ids` keeps the invoices in creation order, and both timed halves read that one list, so they
// work on the same invoices.
struct Fixture {
    fs::path dir;
    std::optional<fakton::db::Pool> pool;
    // The pool, emplaced before fixture() returns and open for the whole run.
    fakton::db::Pool& opened() { return *pool; }  // NOLINT(bugprone-unchecked-optional-access): set by fixture()
    std::int64_t company = 0;
    std::vector<std::int64_t> ids;
};

// 200 issued invoices of one company, each with a KSeF number and its stored FA(3) document.
Fixture& fixture() {
    // Built on the first call and shared by later ones. A failing step throws out of the lambda,
    // so a half-filled company is never measured.
    static Fixture f = [] {
        Fixture made;
        made.dir = fakton::bench::scratch_dir("export-zip", "data");
        auto pool = fakton::db::create_pool(made.dir, KsefEnvironment::test);
        if (!pool) throw std::runtime_error(pool.error());
        made.pool.emplace(std::move(*pool));
        made.company = fakton::test::sql_run(
            *made.pool,
            "INSERT INTO company_config (company_name, nip, invoice_number_pattern, next_invoice_sequence, "
            "last_sequence_period, street, building_number, postal_code, city) VALUES ('Firma', '5260250274', "
            "'FV/{NNN}/{YYYY}', 1, '', 'Długa', '5', '00-950', 'Warszawa')");
        fakton::nbp::NbpRates rates(fakton::nbp::NbpSettings{.base_address = std::nullopt});
        for (int i = 0; i < kInvoices; ++i) {
            // Invoices 0 to 99 fall in February and 100 to 199 in March, so the export meets two
            // months.
            auto request = fakton::test::issued_invoice_request("Odbiorca S.A.", i < 100 ? "2026-02-10" : "2026-03-10");
            // The number is set here rather than left to the company's pattern, and differs for
            // each invoice: i = 0 gives FV/1/2026, i = 199 gives FV/200/2026.
            request.invoice_number = "FV/" + std::to_string(i + 1) + "/2026";
            auto created = inv::create_invoice_core(*made.pool, rates, made.company, request);
            if (!created) throw std::runtime_error(created.error());
            const auto id = created->invoice.invoice.id;
            // Run for each invoice before any timing; only its success is checked here, the
            // returned text is not kept.
            auto xml = inv::generate_invoice_xml_core(*made.pool, made.company, id);
            if (!xml) throw std::runtime_error(xml.error());
            // The suffix starts at 1000000 so that it has seven digits throughout and stays
            // unique: i = 199 gives 1000199.
            fakton::test::sql_run(*made.pool, "UPDATE invoices SET ksef_number = ? WHERE id = ?",
                                  {"5260250274-20260210-" + std::to_string(1000000 + i), id});
            made.ids.push_back(id);
        }
        return made;
    }();
    return f;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Each iteration makes the 200 PDFs alone, then the whole export; the share is the export's
// time beyond the PDFs.
void BM_ExportAgainstPdfsAlone(benchmark::State& state) {
    // Fetched before the loop, so creating the invoices stays out of both clocks.
    auto& f = fixture();
    // One path for all iterations: from the second on, the archive of the previous iteration is
    // already there.
    const fs::path dest = f.dir / "eksport.zip";
    const std::vector<zip::ExportFormat> formats{zip::ExportFormat::pdf, zip::ExportFormat::xml};
    Clock::duration pdfs{}, exports{};
    std::uintmax_t size = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        for (const auto id : f.ids) {
            auto pdf =
                inv::generate_invoice_pdf_core(f.opened(), f.dir, f.company, id, fakton::invoice_pdf::PdfLanguage::pl);
            if (!pdf) {
                state.SkipWithError(pdf.error().c_str());
                return;
            }
            benchmark::DoNotOptimize(pdf->data());
        }
        const auto alone = Clock::now() - t;
        t = Clock::now();
        auto summary = zip::export_to_zip_core(f.opened(), f.company, KsefEnvironment::test, "5260250274", f.dir, f.ids,
                                               formats, dest);
        // Read before the checks below, so that neither they nor file_size count as export time.
        const auto exported = Clock::now() - t;
        // A short archive would look like a fast one, so both counts must be complete before the
        // times are added. `summary` is tested first, as the counts exist only on success.
        if (!summary || summary->pdfs_written != kInvoices || summary->xmls_written != kInvoices) {
            state.SkipWithError(summary ? "export wrote too few entries" : summary.error().c_str());
            return;
        }
        pdfs += alone;
        exports += exported;
        size = fs::file_size(dest);
        // Only the export is the iteration's time; the PDFs alone reach the report through the
        // counters.
        state.SetIterationTime(seconds(exported));
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["pdfs_alone_s"] = seconds(pdfs) / n;
    state.counters["export_s"] = seconds(exports) / n;
    // With 4 s for the PDFs and 5 s for the export the share is (5 - 4) / 5 = 0.2. It turns
    // negative if the export takes less time than the PDFs alone.
    state.counters["archive_share"] = (seconds(exports) - seconds(pdfs)) / seconds(exports);
    state.counters["archive_MiB"] = static_cast<double>(size) / (1024.0 * 1024.0);
}
// Manual time is needed because the loop body also makes the PDFs alone, which wall time would add
// to the export.
BENCHMARK(BM_ExportAgainstPdfsAlone)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return fakton::bench::run_benchmarks(argc, argv); }
