// FA(3) documents written and parsed per second for a 10-line invoice, against libxml2's own
// tree parse (xmlReadMemory, through XmlDocument) of the same bytes in the same run.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "db/models/additional_subject.hpp"
#include "db/models/company.hpp"
#include "db/models/invoice.hpp"
#include "db/models/line_item.hpp"
#include "db/models/links.hpp"
#include "db/models/payment_adjustment.hpp"
#include "db/models/snapshots.hpp"
#include "invoice_xml/builder.hpp"
#include "libxml/libxml.hpp"
#include "invoice_xml/xml_parser.hpp"
#include "support/bench_main.hpp"

namespace {

namespace m = fakton::db::models;

// Holds everything write_once() hands to the builder, so that each write starts from the same
// input.
struct Sample {
    m::Invoice invoice;
    std::vector<m::InvoiceLineItem> lines;
    std::vector<m::InvoiceVatSummary> summary;
    m::CompanyConfig config;
    m::ContractorSnapshot buyer;
    std::vector<m::BankAccountSnapshot> accounts;
};

// Filled once and constant afterwards: no write pays for building the input, and the buyer's
// address passed to the builder stays valid for the whole run.
const Sample& sample() {
    static const Sample s = [] {
        Sample s;
        s.invoice.id = 1;
        s.invoice.invoice_number = "FV/2026/02/001";
        s.invoice.issue_date = "2026-02-10";
        s.invoice.due_date = "2026-02-24";
        s.invoice.payment_method = "transfer";
        s.config.company_name = "Przykładowa Firma Sp. z o.o.";
        s.config.nip = "5260250274";
        s.config.street = "Długa";
        s.config.building_number = "5";
        s.config.postal_code = "00-001";
        s.config.city = "Warszawa";
        s.buyer.name = "Odbiorca S.A.";
        s.buyer.tax_id_type = "NIP";
        s.buyer.nip = "1234563218";
        s.buyer.country_code = "PL";
        s.buyer.street = "Krótka";
        s.buyer.building_number = "1";
        s.buyer.postal_code = "30-001";
        s.buyer.city = "Kraków";
        m::BankAccountSnapshot account;
        account.account_name = "Główny";
        account.account_number = "61109010140000071219812874";
        s.accounts.push_back(account);
        // Summed from the lines so that the totals below agree with them: 150.5 * (1 + ... + 10) =
        // 8277.5.
        double net = 0;
        for (int i = 1; i <= 10; ++i) {
            m::InvoiceLineItem line;
            line.line_number = i;
            // The ampersand cannot stand raw in XML text, so each line name makes the writer
            // escape and the parsers unescape.
            line.name = "Usługa doradcza nr " + std::to_string(i) + " & konsultacje";
            line.unit = "godz.";
            line.quantity = i;
            line.unit_net_price = 150.5;
            line.net_amount = i * 150.5;
            line.vat_rate = "23";
            line.gtu_code = "GTU_12";
            net += line.net_amount;
            s.lines.push_back(line);
        }
        // Values go in by position, so they must follow the member order of InvoiceVatSummary. The
        // tax is rounded to whole grosze: 8277.5 * 23 = 190382.5, rounded to 190383, divided by
        // 100 gives 1903.83.
        s.summary.push_back({0, 0, "23", net, std::round(net * 23) / 100, 0});
        // Repeats the rounding of the summary row, so the gross total equals net plus that row's
        // tax: 8277.5 + 1903.83 = 10181.33.
        s.invoice.gross_total = net + std::round(net * 23) / 100;
        return s;
    }();
    return s;
}

// Shared by the write case and document(), so the parse cases read what the write case produces.
fakton::util::Result<std::string> write_once() {
    const auto& s = sample();
    return fakton::invoice_xml::build_invoice_xml(s.invoice, s.lines, s.summary, s.config, &s.buyer, s.accounts, {}, {},
                                                  {}, {});
}

// Written once and kept, so both parse cases get identical bytes. If the build fails there is
// nothing to parse: the error is printed and the process aborts.
const std::string& document() {
    static const std::string text = [] {
        auto xml = write_once();
        if (!xml) {
            std::fprintf(stderr, "%s\n", xml.error().c_str());
            std::abort();
        }
        return *xml;
    }();
    return text;
}

// The result is not checked inside the loop; document(), called after it with the same input,
// aborts on a build error.
void BM_Fa3Write(benchmark::State& state) {
    for (auto _ : state) {
        auto xml = write_once();
        benchmark::DoNotOptimize(xml);
    }
    // kIsRate divides the count by the measured time: 3000 documents in 1.5 s show as 2000 docs/s.
    state.counters["docs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // The size of the one kept document stands for each iteration's output.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}

void BM_Fa3Parse(benchmark::State& state) {
    // Taken before the loop, so a first call that has to build the document is not timed as
    // parsing.
    const std::string& xml = document();
    for (auto _ : state) {
        // Declared inside the loop, so destroying the parsed invoice belongs to the measured time,
        // as freeing the tree does in the libxml2 case.
        auto parsed = fakton::invoice_xml::parse_fa3_xml(xml);
        if (!parsed) state.SkipWithError(parsed.error().c_str());
        benchmark::DoNotOptimize(parsed);
    }
    state.counters["docs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}

// Baseline: libxml2 builds its tree of the same bytes and frees it.
void BM_Libxml2ReadMemory(benchmark::State& state) {
    // The same string object as in BM_Fa3Parse, which lets the two rates be compared directly.
    const std::string& xml = document();
    for (auto _ : state) {
        auto doc = fakton::libxml::XmlDocument::parse(xml);
        if (!doc) state.SkipWithError(doc.error().c_str());
        benchmark::DoNotOptimize(doc);
    }
    state.counters["docs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}

// The cases share the counter name docs/s, so parse and baseline can be divided one by the other
// within a run.
BENCHMARK(BM_Fa3Write);
BENCHMARK(BM_Fa3Parse);
BENCHMARK(BM_Libxml2ReadMemory);

}  // namespace

int main(int argc, char** argv) { return fakton::bench::run_benchmarks(argc, argv); }
