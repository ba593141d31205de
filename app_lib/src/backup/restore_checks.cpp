/*
 * Checks the values of restored data and returns the first fault as a ready Polish sentence. One
 * entry point takes a single invoice and runs its amounts and then its dates through a short-lived
 * checker that remembers one problem. The other takes the whole restore data: it tests the
 * company's NIP itself, but for invoices only passes on the error their holder has already
 * recorded, so invoice values must have been checked before it is called.
 */
#include "backup/restore_checks.hpp"

#include <spdlog/fmt/fmt.h>

#include <optional>
#include <string>
#include <string_view>

#include "backup/restore_invoices.hpp"
#include "backup/restore_tables.hpp"
#include "commands/invoices/numbering.hpp"
#include "util/amount_range.hpp"
#include "util/nip.hpp"

namespace fakton::backup {

namespace {

// Built for one invoice and one run: the first problem found stays set and turns the later checks
// into no-ops.
class InvoiceCheck {
public:
    explicit InvoiceCheck(const InvoiceExport& e) : e_(e) {}

    util::Result<void> run() {
        const auto& i = e_.invoice;
        amount(i.net_total, "kwota netto");
        amount(i.vat_total, "kwota VAT");
        amount(i.gross_total, "kwota brutto");
        amount(i.amount_due, "kwota do zapłaty");
        amount(i.vat_exchange_rate, "kurs VAT");
        amount(i.nbp_rate, "kurs NBP");
        if (i.exchange_rate_info) amount(i.exchange_rate_info->rate, "kurs waluty");
        for (const auto& l : e_.line_items) {
            amount(l.quantity, "ilość w pozycji");
            amount(l.unit_net_price, "cena netto w pozycji");
            amount(l.net_amount, "wartość netto w pozycji");
            amount(l.vat_amount, "kwota VAT w pozycji");
            amount(l.gross_amount, "wartość brutto w pozycji");
            amount(l.discount_percent, "rabat w pozycji");
            amount(l.deposit_per_unit, "kaucja w pozycji");
            amount(l.unit_gross_price, "cena brutto w pozycji");
        }
        for (const auto& s : e_.vat_summary) {
            amount(s.net_amount, "netto w podsumowaniu VAT");
            amount(s.vat_amount, "VAT w podsumowaniu VAT");
            amount(s.gross_amount, "brutto w podsumowaniu VAT");
        }
        for (const auto& a : e_.payment_adjustments) amount(a.amount, "kwota rozliczenia");
        // Amounts come before dates, so an invoice with a bad net total and a bad issue date
        // reports only "kwota netto". Reordering these calls changes which fault the user sees.
        required_date(i.issue_date, "data wystawienia");
        date(i.sale_date, "data sprzedaży");
        date(i.due_date, "termin płatności");
        date(i.payment_date, "data zapłaty");
        date(i.order_date, "data zamówienia");
        if (problem_)
            return std::unexpected(
                fmt::format("Nieprawidłowe dane faktur: faktura '{}': {}", shown_number(), *problem_));
        return {};
    }

private:
    std::string shown_number() const {
        const auto& number = e_.invoice.invoice_number;
        return number.size() <= 64 ? number : number.substr(0, 64) + "…";
    }
    void amount(double value, std::string_view label) {
        if (problem_) return;
        if (auto checked = util::check_amount(value, label); !checked) problem_ = checked.error();
    }
    void amount(const std::optional<double>& value, std::string_view label) {
        if (value) amount(*value, label);
    }
    void required_date(std::string_view text, std::string_view label) {
        // An earlier problem returns before the parse, so it is not overwritten. The message
        // quotes at most 32 bytes of the text, which keeps a huge field out of it.
        if (problem_ || commands::invoices::parse_issue_date(text)) return;
        problem_ = fmt::format("{} \"{}\" nie jest prawdziwą datą w postaci RRRR-MM-DD", label,
                               text.substr(0, std::min<std::size_t>(text.size(), 32)));
    }
    void date(const std::optional<std::string>& text, std::string_view label) {
        // Both a missing date and an empty string count as not given and pass; the issue date
        // skips this test, so an empty one still reaches the parser.
        if (text && !text->empty()) required_date(*text, label);
    }
    // Held by reference, so the invoice must outlive the checker.
    const InvoiceExport& e_;
    std::optional<std::string> problem_;
};

}  // namespace

util::Result<void> check_invoice_values(const InvoiceExport& invoice) { return InvoiceCheck(invoice).run(); }

util::Result<void> check_restored_values(const RestoreData& data) {
    if (!util::valid_nip(data.company.nip))
        return std::unexpected(fmt::format("Nieprawidłowe dane firmy: NIP \"{}\" nie jest poprawnym numerem NIP",
                                           data.company.nip.substr(0, std::min<std::size_t>(data.company.nip.size(), 32))));
    // Null means there are no invoices to answer for, which is a success.
    if (data.invoices == nullptr) return {};
    if (const auto& failed = data.invoices->value_error()) return std::unexpected(*failed);
    return {};
}

}  // namespace fakton::backup
