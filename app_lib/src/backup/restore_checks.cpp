#include "backup/restore_checks.hpp"

#include <spdlog/fmt/fmt.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "backup/restore_tables.hpp"
#include "commands/invoices/numbering.hpp"
#include "records/json_record.hpp"
#include "util/amount_range.hpp"
#include "util/nip.hpp"

namespace fakton::backup {

namespace {

// The first text value of `value` longer than `limit` bytes, with its key ("" in an array).
struct LongText {
    std::string key;
    std::size_t size = 0;
};

std::optional<LongText> long_text(const nlohmann::ordered_json& value, std::size_t limit, std::string_view key = {}) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text.size() > limit) return LongText{.key = std::string(key), .size = text.size()};
        return std::nullopt;
    }
    if (value.is_object()) {
        for (const auto& [k, v] : value.items())
            if (auto found = long_text(v, limit, k)) return found;
    } else if (value.is_array()) {
        for (const auto& v : value)
            if (auto found = long_text(v, limit, key)) return found;
    }
    return std::nullopt;
}

std::string too_long(std::string_view key, std::size_t size, std::size_t limit) {
    return fmt::format("pole \"{}\" ma {} bajtów, a może mieć najwyżej {}", key, size, limit);
}

class InvoiceCheck {
public:
    InvoiceCheck(const InvoiceExport& e, const ValueLimits& limits) : e_(e), limits_(limits) {}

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
        required_date(i.issue_date, "data wystawienia");
        date(i.sale_date, "data sprzedaży");
        date(i.due_date, "termin płatności");
        date(i.payment_date, "data zapłaty");
        date(i.order_date, "data zamówienia");
        document(e_.xml_content, "xml_content");
        document(e_.upo_xml, "upo_xml");
        if (!problem_) {
            // Everything but the stored documents, as the archive writes it.
            InvoiceExport rest = e_;
            rest.xml_content.reset();
            rest.upo_xml.reset();
            if (auto found = long_text(records::to_ordered_json(rest), limits_.text))
                problem_ = too_long(found->key, found->size, limits_.text);
        }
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
        if (problem_ || commands::invoices::parse_issue_date(text)) return;
        problem_ = fmt::format("{} \"{}\" nie jest prawdziwą datą w postaci RRRR-MM-DD", label,
                               text.substr(0, std::min<std::size_t>(text.size(), 32)));
    }
    void date(const std::optional<std::string>& text, std::string_view label) {
        if (text && !text->empty()) required_date(*text, label);
    }
    void document(const std::optional<std::string>& text, std::string_view key) {
        if (!problem_ && text && text->size() > limits_.document)
            problem_ = too_long(key, text->size(), limits_.document);
    }

    const InvoiceExport& e_;
    const ValueLimits& limits_;
    std::optional<std::string> problem_;
};

}  // namespace

util::Result<void> check_restored_values(const RestoreData& data, const ValueLimits& limits) {
    if (!util::valid_nip(data.company.nip))
        return std::unexpected(fmt::format("Nieprawidłowe dane firmy: NIP \"{}\" nie jest poprawnym numerem NIP",
                                           data.company.nip.substr(0, std::min<std::size_t>(data.company.nip.size(), 32))));
    if (auto found = long_text(records::to_ordered_json(data.company), limits.text))
        return std::unexpected(
            fmt::format("Nieprawidłowe dane firmy: {}", too_long(found->key, found->size, limits.text)));
    for (const auto& e : data.invoices)
        if (auto checked = InvoiceCheck(e, limits).run(); !checked) return checked;
    return {};
}

}  // namespace fakton::backup
