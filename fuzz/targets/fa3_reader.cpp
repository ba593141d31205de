// The FA(3) reader and the create request an import builds from what it read. Properties: a
// document the reader takes never yields an amount out of range (non-finite or ≥ 1e16), and
// when the writer takes what was read, reading its document gives the same substance back.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/models/company.hpp"
#include "db/models/invoice.hpp"
#include "db/models/line_item.hpp"
#include "db/models/links.hpp"
#include "db/models/snapshots.hpp"
#include "fuzz.hpp"
#include "invoice_xml/builder.hpp"
#include "invoice_xml/import_payload.hpp"
#include "invoice_xml/xml_parser.hpp"
#include "util/amount_range.hpp"
#include "util/money.hpp"

namespace {

// The trap kills the process, which is how a broken property reaches the fuzz driver; nothing is
// returned or logged.
void require(double value) {
    if (!fakton::util::amount_in_range(value)) __builtin_trap();
}

// An absent value passes, since a field the document leaves out breaks no range rule. The
// dereferenced value is a plain double, so the call goes to the overload above and does not
// recurse.
void require(const std::optional<double>& value) {
    if (value) require(*value);
}

// Runs on the document as read and again on the one written from it. Exchange rates are held to
// the same bound as money, and the first value out of range traps.
void check_amounts(const fakton::invoice_xml::ParsedInvoice& parsed) {
    for (const double total : {parsed.gross_total, parsed.net_total, parsed.vat_total}) require(total);
    require(parsed.exchange_rate);
    require(parsed.vat_exchange_rate);
    require(parsed.amount_due);
    for (const auto& row : parsed.vat_summary)
        for (const double amount : {row.net_amount, row.vat_amount, row.gross_amount}) require(amount);
    for (const auto& line : parsed.line_items) {
        for (const double amount : {line.quantity, line.unit_net_price, line.unit_gross_price, line.net_amount,
                                    line.declared_gross_amount, line.vat_amount, line.gross_amount})
            require(amount);
        require(line.discount_amount);
    }
    for (const auto& adjustment : parsed.payment_adjustments) require(adjustment.amount);
}

using namespace fakton;

// What was read, in the records the writer takes, as an invoice stored from it would hold it.
std::optional<std::string> write_back(const invoice_xml::ParsedInvoice& read) {
    // Only what is copied here can survive the round trip. The plain exchange rate, line
    // discounts, gross unit prices and payment adjustments are range-checked after reading but not
    // handed to the writer.
    db::models::Invoice invoice;
    invoice.invoice_type = read.invoice_type;
    invoice.invoice_number = read.invoice_number;
    invoice.issue_date = read.issue_date;
    invoice.sale_date = read.sale_date;
    invoice.period_start = read.period_start;
    invoice.period_end = read.period_end;
    invoice.issue_place = read.issue_place;
    invoice.currency_code = read.currency_code;
    invoice.vat_exchange_rate = read.vat_exchange_rate;
    invoice.net_total = read.net_total;
    invoice.vat_total = read.vat_total;
    invoice.gross_total = read.gross_total;
    invoice.amount_due = read.amount_due;
    invoice.payment_method = read.payment_method;
    invoice.due_date = read.due_date;
    invoice.is_split_payment = read.is_split_payment;
    invoice.is_cash_accounting = read.is_cash_accounting;
    invoice.is_self_billing = read.is_self_billing;
    invoice.is_reverse_charge = read.is_reverse_charge;
    invoice.margin_procedure_type = read.margin_procedure_type;
    invoice.correction_reason = read.correction_reason;
    invoice.correction_type = read.correction_type;
    std::vector<db::models::InvoiceLineItem> lines;
    for (const auto& line : read.line_items) {
        db::models::InvoiceLineItem item;
        // Numbers are kept as read, not reassigned, and lines are pushed in reading order, which
        // the later comparison by position depends on.
        item.line_number = line.line_number;
        item.is_before_correction = line.is_before_correction;
        item.name = line.name;
        item.unit = line.unit;
        item.quantity = line.quantity;
        item.unit_net_price = line.unit_net_price;
        item.net_amount = line.net_amount;
        item.vat_rate = line.vat_rate;
        item.vat_amount = line.vat_amount;
        item.gross_amount = line.gross_amount;
        lines.push_back(std::move(item));
    }
    std::vector<db::models::InvoiceVatSummary> summary;
    summary.reserve(read.vat_summary.size());
    for (const auto& row : read.vat_summary)
        summary.push_back({.id = 0, .invoice_id = 0, .vat_rate = row.vat_rate, .net_amount = row.net_amount,
                           .vat_amount = row.vat_amount, .gross_amount = row.gross_amount});
    std::vector<db::models::InvoiceCorrectionLink> corrected;
    for (const auto& original : read.corrected_invoices) {
        // An empty DaneFaKorygowanej is read, but no stored invoice keeps such a link.
        if (!original.invoice_number || !original.issue_date) continue;
        db::models::InvoiceCorrectionLink link;
        // The check above has already skipped links lacking a number or date, so these fallbacks
        // never apply. The KSeF number may still be absent and is passed on as it is.
        link.original_invoice_number = original.invoice_number.value_or("");
        link.original_issue_date = original.issue_date.value_or("");
        link.original_ksef_number = original.ksef_number;
        corrected.push_back(std::move(link));
    }
    // Absent tax id and address parts become empty strings here, so the writer cannot tell a
    // missing one from an empty one. The two free address lines are passed on as read.
    db::models::CompanyConfig seller;
    seller.company_name = read.seller.name;
    seller.nip = read.seller.tax_id_value.value_or("");
    seller.street = read.seller.street.value_or("");
    seller.building_number = read.seller.building_number.value_or("");
    seller.postal_code = read.seller.postal_code.value_or("");
    seller.city = read.seller.city.value_or("");
    seller.country_code = read.seller.country_code;
    seller.address_line1 = read.seller.address_line1;
    seller.address_line2 = read.seller.address_line2;
    // Stays empty when the document names no buyer, and the writer then gets a null pointer
    // instead of a blank record.
    std::optional<db::models::ContractorSnapshot> buyer;
    if (read.buyer) {
        buyer.emplace();
        buyer->name = read.buyer->name;
        buyer->tax_id_type = std::string(invoice_xml::tax_id_type_code(read.buyer->tax_id_type));
        buyer->tax_id_value = read.buyer->tax_id_value;
        // Only an identifier read as a NIP fills this field; one of another type reaches the
        // writer through the type and value pair alone.
        if (read.buyer->tax_id_type == invoice_xml::TaxIdType::NIP) buyer->nip = read.buyer->tax_id_value;
        buyer->street = read.buyer->street;
        buyer->building_number = read.buyer->building_number;
        buyer->postal_code = read.buyer->postal_code;
        buyer->city = read.buyer->city;
        buyer->country_code = read.buyer->country_code;
        buyer->address_line1 = read.buyer->address_line1;
        buyer->address_line2 = read.buyer->address_line2;
    }
    // The buyer pointer refers to the local optional, so it is valid only for the duration of this
    // call.
    auto written = invoice_xml::build_invoice_xml(invoice, lines, summary, seller, buyer ? &*buyer : nullptr, {}, {},
                                                  corrected, {}, {});
    // A refusal by the writer is an accepted outcome: the caller ends the run without a trap.
    if (!written) return std::nullopt;
    return std::move(*written);
}

// Compares a chosen subset: parties, payment data and the net and VAT totals may differ without a
// trap. Both arguments should have passed check_amounts first: amounts below 1e16 stay below 1e18
// in grosze, which a signed 64-bit integer can hold (about 9.2e18).
void require_same_substance(const invoice_xml::ParsedInvoice& first, const invoice_xml::ParsedInvoice& again) {
    // Differences that vanish in whole grosze do not count: 100.00 and 100.001 both give 10000.
    const auto same_money = [](double a, double b) { return util::to_grosze(a) == util::to_grosze(b); };
    // The writer states a rate by its P_12 code: a line read without one ("0") comes back "0 KR".
    const auto same_rate = [](const std::string& a, const std::string& b) {
        const auto code_a = invoice_xml::vat_rate_to_p12(a);
        const auto code_b = invoice_xml::vat_rate_to_p12(b);
        // Codes decide only when both rates have one; otherwise the texts must match exactly, so a
        // rate with a code and a differing one without are unequal.
        return code_a && code_b ? *code_a == *code_b : a == b;
    };
    bool same = again.invoice_number == first.invoice_number && again.issue_date == first.issue_date &&
                again.currency_code == first.currency_code && same_money(again.gross_total, first.gross_total) &&
                again.line_items.size() == first.line_items.size();
    // Testing `same` before each step also guards the indexing: with unequal line counts it is
    // already false, so the loop never reads past the shorter list. Lines are paired by position,
    // so a writer that reordered them would trap here.
    for (std::size_t i = 0; same && i < first.line_items.size(); ++i) {
        const auto& a = first.line_items[i];
        const auto& b = again.line_items[i];
        // A margin invoice's lines carry no rate in the document.
        same = (first.margin_procedure_type || same_rate(b.vat_rate, a.vat_rate)) && same_money(b.net_amount, a.net_amount) &&
               b.is_before_correction == a.is_before_correction;
    }
    if (!same) __builtin_trap();
}

}  // namespace

// Input the reader rejects ends the run quietly. Accepted input is range-checked, turned into a
// create request whose result is ignored, then written, read again and compared.
void fuzz_one(std::string_view input) {
    auto parsed = invoice_xml::parse_fa3_xml(input);
    if (!parsed) return;
    check_amounts(*parsed);
    (void)invoice_xml::parsed_invoice_to_create_payload(*parsed, "5260250274", {}, {});
    const auto written = write_back(*parsed);
    if (!written) return;
    auto again = invoice_xml::parse_fa3_xml(*written);
    // What the writer made must read: a document it cannot read back is a fault of one of them.
    if (!again) __builtin_trap();
    // Has to precede the comparison, which converts the amounts to grosze and counts on them being
    // in range.
    check_amounts(*again);
    require_same_substance(*parsed, *again);
}
