// An own invoice the sync brings from KSeF keeps every field its lines state (the discount, the
// exemption basis), so what starts from it prices as the document: its copy, a correction's
// before-state and its totals all give the document's P_11 and sums.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app_state/app_state.hpp"
#include "commands/invoices/copy.hpp"
#include "commands/invoices/create.hpp"
#include "commands/invoices/invoice_rules.hpp"
#include "commands/invoices/read.hpp"
#include "db/models/company_payloads.hpp"
#include "invoice_xml/builder.hpp"
#include "invoice_xml/xml_parser.hpp"
#include "ksef_sync/store.hpp"
#include "ops_db.hpp"
#include "support/fa3_schema.hpp"
#include "support/recording_sink.hpp"

namespace fakton::ops_test {
namespace {

namespace m = db::models;

// One kind of VAT exemption basis: the value stored with the line, the document element that
// carries it, and its text. The test runs once for each kind, as each is written to a different
// element.
struct Basis {
    const char* type;
    const char* element;
    const char* text;
};

// Supports a round trip: an invoice is created, written as XML, deleted and stored again from that
// XML as the sync would do it. The XML then serves as the reference against which the stored
// lines, a copy and a correction are compared.
class SyncedOwnInvoice : public OpsDb {
protected:
    // The document of a stored invoice, as the program writes it.
    std::string document(std::int64_t id) {
        auto saved = commands::invoices::fetch_invoice_details(pool(), id, company_);
        auto config = m::read_company_row(pool(), company_);
        // Expects rather than asserts, because the fatal form returns without a value and cannot
        // be used in a function that returns one.
        EXPECT_TRUE(saved && config);
        auto xml = invoice_xml::build_invoice_xml(saved->invoice, saved->line_items, saved->vat_summary, *config,
                                                  saved->contractor_snapshot ? &*saved->contractor_snapshot : nullptr,
                                                  saved->bank_accounts, saved->advance_links, saved->correction_links,
                                                  saved->additional_subjects, saved->payment_adjustments);
        EXPECT_TRUE(xml) << xml.error();
        // After a failure an empty string goes back, so the caller's own checks on the document
        // fail as well.
        return xml ? *xml : std::string();
    }

    // The document stored by the sync as an own invoice of the company, in place of the one it
    // was written from.
    std::int64_t synced(const std::string& xml, std::int64_t written_from, int n) {
        // The digit from n makes the number differ between passes. It must stay a single digit to
        // keep the length, and the test passes 1 to 3.
        const std::string ksef_number = "5260250274-20250312-010000000" + std::to_string(n) + "AB-7F";
        // The original row goes first, so whatever is read afterwards can come only from the
        // parsed document.
        run("DELETE FROM invoices WHERE id = ?", {written_from});
        auto parsed = invoice_xml::parse_fa3_xml(xml);
        EXPECT_TRUE(parsed) << parsed.error();
        std::shared_ptr<app_state::AppState> state(
            app_state::AppState::create(pool(), records::KsefEnvironment::test, dir_.path(), company_));
        auto sink = std::make_shared<test_support::RecordingSink>();
        auto stored = ksef_sync::store_parsed_invoice(pool(), state, sink, company_, ksef_number, *parsed, false);
        EXPECT_TRUE(stored) << stored.error();
        // Here count() simply reads one integer, the id of the row with this KSeF number. The
        // caller checks that it is above zero.
        return count("SELECT id FROM invoices WHERE ksef_number = ?", {ksef_number});
    }
};

// The figure the document states in `element` for line `line` (0: the invoice's own).
std::string stated(const std::string& xml, const std::string& element, int line = 0) {
    // Plain text search, enough for elements that hold only text. With a line given, it starts at
    // that line's number and takes the first match from there on, so ask only for elements the
    // line is known to state. "no line" and "none" tell the two kinds of miss apart in a failure
    // message.
    std::size_t from = 0;
    if (line > 0) {
        from = xml.find("<NrWierszaFa>" + std::to_string(line) + "</NrWierszaFa>");
        if (from == std::string::npos) return "no line";
    }
    // The closing bracket is part of the search, so looking for P_11 does not stop at P_11A.
    const auto open = xml.find("<" + element + ">", from);
    if (open == std::string::npos) return "none";
    // The 2 covers the angle brackets: for P_15 the value begins 6 characters after the opening
    // one.
    const auto start = open + element.size() + 2;
    return xml.substr(start, xml.find('<', start) - start);
}

// Amounts are compared as text with two decimals, the way the document writes them, which avoids
// comparing doubles. A value that cannot be formatted becomes "?" and matches no amount.
std::string grosze(double value) { return invoice_xml::fixed_amount(value, 2, "x").value_or("?"); }

// Turns a stored line back into a line of a create request, marked as the state before or after
// the correction. The net price goes through requested_unit_net_price() while the other fields are
// taken over unchanged. Designated initialisers must follow the order in which the payload
// declares its fields.
m::CreateInvoiceLinePayload as_request(const m::InvoiceLineItem& line, bool before) {
    return {.name = line.name,
            .pkwiu = line.pkwiu,
            .gtu_code = line.gtu_code,
            .unit = line.unit,
            .quantity = line.quantity,
            .unit_net_price = m::requested_unit_net_price(line),
            .calc_mode = line.calc_mode,
            .unit_gross_price = line.unit_gross_price,
            .vat_rate = line.vat_rate,
            .discount_percent = line.discount_percent,
            .cn_code = line.cn_code,
            .vat_exemption_reason_type = line.vat_exemption_reason_type,
            .vat_exemption_reason = line.vat_exemption_reason,
            .is_before_correction = before};
}

TEST_F(SyncedOwnInvoice, ItsLinesReproduceTheDocumentInACopyACorrectionAndItsTotals) {
    const std::vector<Basis> bases{{"statute", "P_19A", "art. 43 ust. 1 pkt 37 ustawy o VAT"},
                                   {"directive", "P_19B", "art. 135 ust. 1 lit. a dyrektywy 2006/112/WE"},
                                   {"other", "P_19C", "zwolnienie podmiotowe"}};
    int number = 0;
    for (const auto& basis : bases) {
        SCOPED_TRACE(basis.type);
        // The counter is raised here and used again for the KSeF number and the correction's
        // number, so the passes do not collide.
        auto p = request("FV/" + std::to_string(++number) + "/2025");
        // A percent discount (40 × 7.50 −10 %: P_10 30.00), a discount of an amount that is no
        // round percent (3 × 33.33 less 10.00) and an exempt line with its basis.
        p.line_items = {line("Śruby", 40, 7.50), line("Usługa", 3, 33.33), line("Szkolenie", 2, 150.0, "zw"),
                        line("Kawa", 7, 0.0, "8")};
        // 40 × 7.50 is 300.00, less 10% leaves 270.00 net, the figure the correction below starts
        // from.
        p.line_items[0].discount_percent = 10;
        // 3 × 33.33 is 99.99, and 10.0010001% of it rounds to 10.00, leaving 89.99. Rounding the
        // percentage to fewer places on the way could shift such amounts.
        p.line_items[1].discount_percent = 10.0010001;
        p.line_items[2].vat_exemption_reason_type = basis.type;
        p.line_items[2].vat_exemption_reason = basis.text;
        // 7 × 12.99 is 90.93 gross, the figure expected in each later check of this line.
        p.line_items[3].unit_gross_price = 12.99;  // priced from gross: P_9B and P_11A
        p.line_items[3].calc_mode = "w_stu";
        const auto written = create(std::move(p));
        const std::string xml = document(written.invoice.id);
        // These assertions secure the reference first: if the document did not state the
        // discounts, the basis and the gross amount, the comparisons with it would prove nothing.
        ASSERT_EQ(test::fa3_schema_errors(xml), "");
        ASSERT_EQ(stated(xml, "P_10", 1), "30.00");
        ASSERT_EQ(stated(xml, "P_10", 2), "10.00");
        ASSERT_EQ(stated(xml, basis.element), basis.text);
        ASSERT_EQ(stated(xml, "P_11A", 4), "90.93");

        const std::int64_t id = synced(xml, written.invoice.id, number);
        ASSERT_GT(id, 0);
        // The sync has to recognise the company as the issuer, otherwise the rest would be testing
        // a received invoice.
        EXPECT_EQ(scalar("SELECT direction FROM invoices WHERE id = ?", {id}), "issued");
        EXPECT_EQ(scalar("SELECT vat_exemption_reason_type || ' | ' || vat_exemption_reason FROM invoice_line_items "
                         "WHERE invoice_id = ? AND line_number = 3",
                         {id}),
                  std::string(basis.type) + " | " + basis.text);

        // The detail's lines and totals.
        auto detail = commands::invoices::fetch_invoice_details(pool(), id, company_);
        ASSERT_TRUE(detail) << detail.error();
        ASSERT_EQ(detail->line_items.size(), 4u);
        // The document numbers its lines from 1 and the vector from 0. The fourth line is left out
        // because it is priced from gross and is checked by its gross amount instead.
        for (int n = 1; n <= 3; ++n)
            EXPECT_EQ(grosze(detail->line_items[n - 1].net_amount), stated(xml, "P_11", n)) << "line " << n;
        EXPECT_EQ(grosze(detail->line_items[3].gross_amount), "90.93");
        EXPECT_EQ(grosze(detail->invoice.gross_total), stated(xml, "P_15"));

        // A copy prices its lines as the document did.
        auto copy = commands::invoices::copy_invoice_core_inner(
            pool(), rates(), company_, id, {.issue_date = "2025-03-13", .sale_date = "2025-03-13"}, false);
        ASSERT_TRUE(copy) << copy.error();
        ASSERT_EQ(copy->invoice.line_items.size(), 4u);
        for (int n = 1; n <= 3; ++n)
            EXPECT_EQ(grosze(copy->invoice.line_items[n - 1].net_amount), stated(xml, "P_11", n)) << "copy line " << n;
        EXPECT_EQ(grosze(copy->invoice.line_items[3].gross_amount), "90.93");
        EXPECT_EQ(grosze(copy->invoice.invoice.net_total), grosze(detail->invoice.net_total));
        EXPECT_EQ(grosze(copy->invoice.invoice.gross_total), stated(xml, "P_15"));
        // The copy is written out as a document of its own, which shows that discounts, basis and
        // gross price were carried over as data and not only as matching totals.
        const std::string copied = document(copy->invoice.invoice.id);
        EXPECT_EQ(test::fa3_schema_errors(copied), "");
        for (int n = 1; n <= 2; ++n) EXPECT_EQ(stated(copied, "P_10", n), stated(xml, "P_10", n)) << "copy line " << n;
        EXPECT_EQ(stated(copied, basis.element), basis.text);
        EXPECT_EQ(stated(copied, "P_9B", 4), "12.99");

        // A correction starts from the lines as the document states them: its before-state is
        // taken and comes to the document's amounts.
        auto start = commands::invoices::lines_as_corrected(pool(), company_, id, std::nullopt, std::nullopt);
        ASSERT_TRUE(start) << start.error();
        auto correction = request("KOR/" + std::to_string(number) + "/2025");
        correction.invoice_type = records::InvoiceType::VAT_CORRECTING;
        correction.correction_reason = "Zmiana ilości";
        correction.correction_type = "1";
        correction.original_invoice_ids.emplace(std::vector<std::int64_t>{id});
        // The request from the helper is emptied first, so that only the pairs added below make up
        // the correction.
        correction.line_items.clear();
        for (const auto& held : start->line_items) {
            // Each line goes in twice, first as it was and then as it should be. Pairs left equal
            // cancel out in the totals.
            correction.line_items.push_back(as_request(held, true));
            correction.line_items.push_back(as_request(held, false));
        }
        // Index 1 is the state after correction of the first line, "Śruby". 30 × 7.50 less 10% is
        // 202.50 against 270.00 before, a difference of -67.50.
        correction.line_items[1].quantity = 30;
        auto corrected = commands::invoices::create_invoice_core(pool(), rates(), company_, std::move(correction));
        ASSERT_TRUE(corrected) << corrected.error();
        std::map<std::string, std::string> before;
        // Keyed by name, which works because the four lines have different names.
        for (const auto& stored : corrected->invoice.line_items)
            if (stored.is_before_correction) before[stored.name] = grosze(stored.net_amount);
        EXPECT_EQ(before["Śruby"], stated(xml, "P_11", 1));
        EXPECT_EQ(before["Usługa"], stated(xml, "P_11", 2));
        EXPECT_EQ(before["Szkolenie"], stated(xml, "P_11", 3));
        // Only the presence of this line's before-state is checked, since the document gives its
        // amount as gross and the map holds net amounts.
        EXPECT_EQ(before.count("Kawa"), 1u);
        // 10 fewer screws at 6.75 each after the discount.
        EXPECT_EQ(grosze(corrected->invoice.invoice.net_total), "-67.50");
    }
}

}  // namespace
}  // namespace fakton::ops_test
