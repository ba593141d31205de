/*
 * Checks that an issued invoice fits what its document can state, and returns the first refusal as
 * a finished Polish sentence. `within_document_bounds` goes through a table of counts, then a
 * table of text lengths, then a list of functions for dates, shares, digits, sums by rate, amounts
 * held as doubles and the settlement. They read the request and the buyer's snapshot through one
 * `Document` and change neither. The order decides which refusal the user sees when several apply.
 * The checks on sums price the lines with `price_lines` and leave a line that cannot be priced to
 * the save.
 */
#include "commands/invoices/document_bounds.hpp"

#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <cmath>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "commands/invoices/bank_accounts.hpp"
#include "commands/invoices/calc.hpp"
#include "commands/invoices/pricing.hpp"
#include "db/bank_account_kinds.hpp"
#include "db/models/invoice_payload_parts.hpp"
#include "db/payment_adjustments.hpp"
#include "invoice_xml/builder.hpp"
#include "util/money.hpp"
#include "util/text_util.hpp"

namespace fakton::commands::invoices {

namespace {

using db::models::ContractorSnapshot;
using db::models::CreateInvoicePayload;

// Holds references, not copies, so it must not outlive the request and the snapshot it was built
// from. It lives for one call of `within_document_bounds`.
struct Document {
    const CreateInvoicePayload& request;
    const std::optional<ContractorSnapshot>& contractor;
};

// Every sentence takes {0}, what is counted or named (a line's or an entry's position), {1}, the
// bound, and {2}, what the invoice has.
using Sentence = std::string_view;

// "10 000": the digits of a bound grouped as Polish writes them.
std::string grouped(std::size_t number) {
    std::string digits = std::to_string(number);
    // Works from the right, so earlier inserts do not shift the places still to come: "1234567"
    // becomes "1234 567" at 4 and then "1 234 567" at 1. The index is signed because a short
    // number starts below zero, for example 2 - 3 = -1, and must end the loop instead of wrapping
    // round.
    for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<std::size_t>(at), 1, ' ');
    return digits;
}

// The sentence comes from a table at run time, hence `fmt::runtime`: its placeholders are not
// checked when compiling, and a malformed one throws when the refusal is formed. A sentence may
// leave out an argument, as several leave out {0}.
std::string refusal(Sentence sentence, std::string_view which, std::string_view bound, std::string_view has) {
    return fmt::format(fmt::runtime(sentence), which, bound, has);
}

// A request without a type counts as a plain VAT invoice, so it is not a correction.
bool is_correction(const CreateInvoicePayload& request) {
    return db::models::is_correcting(request.invoice_type.value_or(records::InvoiceType::VAT));
}

// Gives 0 for a list that was not sent, was sent as null or is empty. `holds_entries` has to come
// first, since it guards both dereferences.
template <class T>
std::size_t entries(const db::models::ThreeStateList<T>& list) {
    return db::models::holds_entries(list) ? (**list).size() : 0;  // NOLINT(bugprone-unchecked-optional-access)
}

// ---------------------------------------------------------------- repeated elements

struct CountBound {
    // The largest count still accepted; the caller refuses a count above it.
    std::size_t limit;
    Sentence sentence;
    // A plain function pointer, so the table entries must be lambdas without captures. That is
    // what lets the table be constexpr.
    std::size_t (*count)(const Document&);
};

// Counts by kind alone; the origin of an adjustment plays no part here, unlike in
// `settlement_refusal`.
std::size_t adjustments_of(const Document& d, records::PaymentAdjustmentKind kind) {
    return static_cast<std::size_t>(std::count_if(d.request.payment_adjustments.begin(),
                                                  d.request.payment_adjustments.end(),
                                                  [kind](const auto& a) { return a.kind == kind; }));
}

// The automatic deposit charge the lines add to the manual charges (a correction carries none).
bool has_deposit_charge(const CreateInvoicePayload& request) {
    // A line showing the state before a correction is passed over as well, and one remaining line
    // with a deposit is enough.
    if (is_correction(request)) return false;
    return std::any_of(request.line_items.begin(), request.line_items.end(), [](const auto& line) {
        return !line.is_before_correction.value_or(false) && line.deposit_per_unit.has_value();
    });
}

// The rows are tried from top to bottom and the first one exceeded gives the refusal. Where a
// bound does not concern the document, its function returns 0, which no limit here refuses.
constexpr CountBound kCountBounds[] = {
    {kMaxInvoiceLines, "Faktura może mieć najwyżej {1} pozycji (ma {2}).",
     [](const Document& d) { return d.request.line_items.size(); }},
    {100, "Faktura może wskazywać najwyżej {1} podmiotów trzecich (wskazuje {2}).",
     [](const Document& d) { return d.request.additional_subjects.size(); }},
    {100, "Faktura rozliczeniowa może wskazywać najwyżej {1} faktur zaliczkowych (wskazuje {2}).",
     [](const Document& d) -> std::size_t {
         // A list of advances left on a request of another type is not counted.
         if (d.request.invoice_type != records::InvoiceType::SETTLEMENT) return 0;
         return entries(d.request.advance_invoice_ids);
     }},
    {50'000, "Korekta może wskazywać najwyżej {1} faktur korygowanych (wskazuje {2}).",
     [](const Document& d) -> std::size_t {
         // Stored originals and references by number share one limit: 30 000 of the first and 20
         // 001 of the second make 50 001 and are refused, though each list alone would pass.
         if (!is_correction(d.request)) return 0;
         return entries(d.request.original_invoice_ids) + entries(d.request.corrected_invoice_refs);
     }},
    // The same sentence as the accounts' own check when they are resolved.
    {kMaxInvoiceBankAccounts, "Faktura może mieć maksymalnie {1} rachunków bankowych (limit FA(3))",
     [](const Document& d) -> std::size_t {
         // The list of accounts takes precedence. The single account id counts, as one, just when
         // that list is empty.
         if (!d.request.bank_accounts.empty()) return d.request.bank_accounts.size();
         return d.request.bank_account_id ? 1 : 0;
     }},
    // The same sentences as the adjustments' own check.
    {db::payment_adjustments::kMaxAdjustmentsPerKind, "Faktura może mieć najwyżej {1} obciążeń (limit FA(3)).",
     [](const Document& d) {
         // However many lines carry a deposit, they add one charge between them, so the number of
         // manual charges grows by 1 at most.
         return adjustments_of(d, records::PaymentAdjustmentKind::charge) + (has_deposit_charge(d.request) ? 1 : 0);
     }},
    {db::payment_adjustments::kMaxAdjustmentsPerKind, "Faktura może mieć najwyżej {1} odliczeń (limit FA(3)).",
     [](const Document& d) { return adjustments_of(d, records::PaymentAdjustmentKind::deduction); }},
    // The notes are cut into entries of 256 characters; only their number is bounded.
    {10'000,
     "Uwagi faktury są za długie: dokument mieści najwyżej {1} wpisów uwag po 256 znaków, a te zajęłyby {2}. Skróć "
     "uwagi.",
     [](const Document& d) -> std::size_t {
         // Blank notes take no entry. The count reported in the sentence is one of entries, not of
         // characters.
         const auto& notes = d.request.notes;
         return notes && !util::text_util::is_blank(*notes) ? invoice_xml::notes_entry_count(*notes) : 0;
     }},
};

// ---------------------------------------------------------------- texts

// One text the document states, with the position a refusal names ("" where there is one).
struct Stated {
    std::string which;
    std::string text;
};
using StatedTexts = std::vector<Stated>;

// One length limit and the function that collects the texts it applies to. The function appends
// any number of texts; appending none means the limit has nothing to check in this document.
struct TextBound {
    std::size_t limit;
    Sentence sentence;
    void (*stated)(const Document&, StatedTexts&);
};

// Returns a pointer into the optional, or null when the text is missing or blank. The pointer is
// good only while that optional lives, so callers use it at once or copy the text.
const std::string* present(const std::optional<std::string>& text) {
    return text && !util::text_util::is_blank(*text) ? &*text : nullptr;
}

// A missing or blank text adds nothing and so is not measured. A text that is present is copied as
// given, without trimming.
void add(StatedTexts& out, std::string which, const std::optional<std::string>& text) {
    if (const std::string* given = present(text)) out.push_back({std::move(which), *given});
}

// Users count entries from 1, so index 0 is named "1".
std::string position(std::size_t index) { return std::to_string(index + 1); }

// Blanks around the type are ignored, but the case is not: "other" does not match.
bool is_other_id(const std::optional<std::string>& type) { return type && util::text_util::trim(*type) == "OTHER"; }

// The buyer's street line and postal line as the document writes a structured address (free
// address lines were checked as typed).
const ContractorSnapshot* structured_buyer(const Document& d) {
    // Free address lines rule out the structured form, and so does a missing buyer.
    if (!d.contractor || d.contractor->free_address_lines()) return nullptr;
    // Both the building number and the city are required. The two address bounds below dereference
    // them without a test of their own and rely on this line for it.
    if (!present(d.contractor->building_number) || !present(d.contractor->city)) return nullptr;
    return &*d.contractor;
}

bool has_free_lines(const db::models::AdditionalSubjectPayload& s) { return present(s.address_line1) != nullptr; }

// A Podmiot3's structured address is written with its building number and a street or a city.
bool has_structured_address(const db::models::AdditionalSubjectPayload& s) {
    // True guarantees a building number but just one of street and city, which is why the callers
    // dereference the first and replace the other two with an empty text when missing.
    return !has_free_lines(s) && present(s.building_number) && (present(s.street) || present(s.city));
}

// Each entry gathers texts for one limit. Its sentence uses {0} when the text belongs to a
// numbered entry; otherwise the position is passed as an empty text. As with the counts, the order
// of the rows decides which refusal comes first.
constexpr TextBound kTextBounds[] = {
    {512, "Nazwa kontrahenta może mieć najwyżej {1} znaków (ma {2}).",
     [](const Document& d, StatedTexts& out) {
         if (d.contractor) out.push_back({"", d.contractor->name});
     }},
    {50, "Identyfikator podatkowy kontrahenta może mieć najwyżej {1} znaków (ma {2}).",
     [](const Document& d, StatedTexts& out) {
         // The length applies to an identifier of type OTHER; with another type nothing is
         // gathered here.
         if (d.contractor && is_other_id(d.contractor->tax_id_type)) add(out, "", d.contractor->tax_id_value);
     }},
    {512, "Adres kontrahenta (ulica z numerem budynku i lokalu) może mieć najwyżej {1} znaków (ma {2}).",
     [](const Document& d, StatedTexts& out) {
         // What is measured is the composed line, joined by the builder's own formatter, and not
         // the separate fields. A street that fits in 512 characters by itself can still go over
         // once the numbers are joined to it.
         if (const auto* buyer = structured_buyer(d))
             out.push_back({"", invoice_xml::format_address_l1(buyer->street.value_or(""), *buyer->building_number,
                                                               buyer->apartment_number, *buyer->city)});
     }},
    {512, "Kod pocztowy z miejscowością kontrahenta może mieć najwyżej {1} znaków (ma {2}).",
     [](const Document& d, StatedTexts& out) {
         if (const auto* buyer = structured_buyer(d))
             out.push_back({"", invoice_xml::format_address_l2(buyer->postal_code.value_or(""), *buyer->city)});
     }},
    {512, "Nazwa podmiotu trzeciego {0} może mieć najwyżej {1} znaków (ma {2}).",
     [](const Document& d, StatedTexts& out) {
         const auto& subjects = d.request.additional_subjects;
         for (std::size_t i = 0; i < subjects.size(); ++i) out.push_back({position(i), subjects[i].name});
     }},
    {50, "Identyfikator podatkowy podmiotu trzeciego {0} może mieć najwyżej {1} znaków (ma {2}).",
     [](const Document& d, StatedTexts& out) {
         const auto& subjects = d.request.additional_subjects;
         // The position comes from the index in the full list, so entries that are passed over
         // still count: if the first subject has no such identifier, the second is still named
         // "2".
         for (std::size_t i = 0; i < subjects.size(); ++i)
             if (is_other_id(subjects[i].tax_id_type)) add(out, position(i), subjects[i].tax_id_value);
     }},
    {512, "Adres podmiotu trzeciego {0} (ulica z numerem budynku i lokalu) może mieć najwyżej {1} znaków (ma {2}).",
     [](const Document& d, StatedTexts& out) {
         const auto& subjects = d.request.additional_subjects;
         for (std::size_t i = 0; i < subjects.size(); ++i) {
             const auto& s = subjects[i];
             if (has_structured_address(s))
                 out.push_back({position(i), invoice_xml::format_address_l1(s.street.value_or(""), *s.building_number,
                                                                            s.apartment_number, s.city.value_or(""))});
         }
     }},
    {512, "Kod pocztowy z miejscowością podmiotu trzeciego {0} może mieć najwyżej {1} znaków (ma {2}).",
     [](const Document& d, StatedTexts& out) {
         const auto& subjects = d.request.additional_subjects;
         for (std::size_t i = 0; i < subjects.size(); ++i) {
             const auto& s = subjects[i];
             if (has_structured_address(s))
                 out.push_back(
                     {position(i), invoice_xml::format_address_l2(s.postal_code.value_or(""), s.city.value_or(""))});
         }
     }},
    {256, "Opis roli podmiotu trzeciego {0} może mieć najwyżej {1} znaków (ma {2}).",
     [](const Document& d, StatedTexts& out) {
         const auto& subjects = d.request.additional_subjects;
         // The description is measured only for a subject whose `rola_inna` is filled in.
         for (std::size_t i = 0; i < subjects.size(); ++i)
             if (present(subjects[i].rola_inna)) add(out, position(i), subjects[i].opis_roli);
     }},
    {256, "Numer klienta podmiotu trzeciego {0} może mieć najwyżej {1} znaków (ma {2}).",
     [](const Document& d, StatedTexts& out) {
         const auto& subjects = d.request.additional_subjects;
         for (std::size_t i = 0; i < subjects.size(); ++i) add(out, position(i), subjects[i].nr_klienta);
     }},
    {256, "Numer faktury może mieć najwyżej {1} znaków (ma {2}).",
     [](const Document& d, StatedTexts& out) { add(out, "", d.request.invoice_number); }},
    {256, "Miejsce wystawienia może mieć najwyżej {1} znaków (ma {2}).",
     [](const Document& d, StatedTexts& out) { add(out, "", d.request.issue_place); }},
    {256, "Przyczyna korekty może mieć najwyżej {1} znaków (ma {2}).",
     [](const Document& d, StatedTexts& out) {
         // A reason left on a request that is not a correction is not measured. The period below
         // follows the same rule.
         if (is_correction(d.request)) add(out, "", d.request.correction_reason);
     }},
    {256, "Okres, którego dotyczy korekta, może mieć najwyżej {1} znaków (ma {2}).",
     [](const Document& d, StatedTexts& out) {
         if (is_correction(d.request)) add(out, "", d.request.correction_period);
     }},
    {256, "Numer faktury korygowanej {0} może mieć najwyżej {1} znaków (ma {2}).",
     [](const Document& d, StatedTexts& out) {
         // Returning early here also covers a null list, which makes the double dereference on the
         // next line valid.
         if (!is_correction(d.request) || !db::models::holds_entries(d.request.corrected_invoice_refs)) return;
         const auto& refs = **d.request.corrected_invoice_refs;  // NOLINT(bugprone-unchecked-optional-access)
         for (std::size_t i = 0; i < refs.size(); ++i) out.push_back({position(i), refs[i].invoice_number});
     }},
    {256, "Opis formy płatności może mieć najwyżej {1} znaków (ma {2}).",
     [](const Document& d, StatedTexts& out) {
         // The description is measured only with the payment method "other"; with any other method
         // it is passed over.
         if (d.request.payment_method == "other") add(out, "", d.request.payment_description);
     }},
    {256, "Nazwa banku rachunku {0} może mieć najwyżej {1} znaków (ma {2}).",
     [](const Document& d, StatedTexts& out) {
         const auto& accounts = d.request.bank_accounts;
         // Accounts of `KIND_OTHER` are left out of this bound and of the next one, but they keep
         // their place in the numbering.
         for (std::size_t i = 0; i < accounts.size(); ++i)
             if (accounts[i].kind != db::bank_account_kinds::KIND_OTHER) add(out, position(i), accounts[i].bank_name);
     }},
    {256, "Opis rachunku {0} może mieć najwyżej {1} znaków (ma {2}).",
     [](const Document& d, StatedTexts& out) {
         const auto& accounts = d.request.bank_accounts;
         for (std::size_t i = 0; i < accounts.size(); ++i)
             if (accounts[i].kind != db::bank_account_kinds::KIND_OTHER)
                 add(out, position(i), accounts[i].opis_rachunku);
     }},
    {512, "Nazwa pozycji {0} może mieć najwyżej {1} znaków (ma {2}).",
     [](const Document& d, StatedTexts& out) {
         const auto& lines = d.request.line_items;
         for (std::size_t i = 0; i < lines.size(); ++i) out.push_back({position(i), lines[i].name});
     }},
    {50, "Symbol PKWiU pozycji {0} może mieć najwyżej {1} znaków (ma {2}).",
     [](const Document& d, StatedTexts& out) {
         const auto& lines = d.request.line_items;
         for (std::size_t i = 0; i < lines.size(); ++i) add(out, position(i), lines[i].pkwiu);
     }},
    {50, "Kod CN pozycji {0} może mieć najwyżej {1} znaków (ma {2}).",
     [](const Document& d, StatedTexts& out) {
         const auto& lines = d.request.line_items;
         for (std::size_t i = 0; i < lines.size(); ++i) add(out, position(i), lines[i].cn_code);
     }},
    {256, "Jednostka miary pozycji {0} może mieć najwyżej {1} znaków (ma {2}).",
     [](const Document& d, StatedTexts& out) {
         const auto& lines = d.request.line_items;
         for (std::size_t i = 0; i < lines.size(); ++i) add(out, position(i), lines[i].unit);
     }},
    // The document states one basis of exemption for the whole invoice: the distinct bases of
    // its exempt lines, joined.
    {256,
     "Podstawy zwolnienia z VAT pozycji faktury mogą mieć razem najwyżej {1} znaków (mają {2}), bo dokument podaje "
     "jedną podstawę dla całej faktury. Skróć je albo ujednolić.",
     [](const Document& d, StatedTexts& out) {
         // A margin invoice is not measured for this text, whatever its lines carry.
         if (is_margin_request(d.request)) return;
         std::vector<std::string> bases;
         for (const auto& line : d.request.line_items) {
             if (line.vat_rate != "zw" || !line.vat_exemption_reason) continue;
             std::string basis(util::text_util::trim(*line.vat_exemption_reason));
             // The search keeps one copy of each basis in the order of first appearance. Bases
             // "abc", "de" and "abc" give "abc; de", which is 7 characters long. Trimming
             // beforehand makes two texts that differ only in outer blanks count as one.
             if (!basis.empty() && std::find(bases.begin(), bases.end(), basis) == bases.end())
                 bases.push_back(std::move(basis));
         }
         std::string joined;
         // The separator takes two characters of the 256, so two different bases have 254 between
         // them.
         for (const auto& basis : bases) joined += (joined.empty() ? "" : "; ") + basis;
         if (!joined.empty()) out.push_back({"", std::move(joined)});
     }},
};

// ---------------------------------------------------------------- patterns and digits

// The Podmiot3 shares the document cannot state.
std::optional<std::string> share_refusal(const Document& d) {
    // Goes through the subjects in order and names the first whose share does not pass
    // `is_share_in_percent`. A blank or missing share is accepted.
    const auto& subjects = d.request.additional_subjects;
    for (std::size_t i = 0; i < subjects.size(); ++i) {
        const std::string* share = present(subjects[i].udzial);
        if (share == nullptr || invoice_xml::is_share_in_percent(*share)) continue;
        return fmt::format(
            "Udział podmiotu trzeciego {} („{}”) musi być liczbą procent od 0 do 100, z najwyżej 6 cyframi po "
            "przecinku.",
            i + 1, util::text_util::trim(*share));
    }
    return std::nullopt;
}

// Two decimals with a comma and no grouping: 12.5 becomes "12,50".
std::string amount_text(double value) {
    std::string text = fmt::format("{:.2f}", value);
    std::replace(text.begin(), text.end(), '.', ',');
    return text;
}

// A unit price takes at most 14 digits before the point, an amount 16.
constexpr double kUnitPriceLimit = 1e14;
// Both limits are the first value with a digit too many, so they are compared with >=: 1e16 has 17
// digits before the point and is refused, while 9999999999999999 has 16 and passes. In the same
// way 1e14 is the smallest number with 15.
constexpr double kAmountLimit = 1e16;

// A number typed with more significant digits than a double carries: two such numbers can
// share one double, so what the document would state may not be what was typed.
std::optional<std::string> inexact_refusal(std::string_view what, double value) {
    // An infinite value or a NaN is passed over here, since it has no digits to count.
    if (!std::isfinite(value) || util::significant_digits(value) <= util::kExactSignificantDigits) return std::nullopt;
    return fmt::format(
        "{} ma więcej niż {} cyfr znaczących, a program przechowuje liczby dokładnie tylko do {} cyfr: dokument "
        "mógłby podać inną wartość, niż wpisano. Podaj ją z najwyżej {} cyframi znaczącymi.",
        what, util::kExactSignificantDigits, util::kExactSignificantDigits, util::kExactSignificantDigits);
}

// Checks the lines first, then the payment adjustments, and returns at the first value that does
// not fit. For one line the order is the size of its price, the precision of quantity, price and
// deposit, and then the size of its discount.
std::optional<std::string> digits_refusal(const Document& d) {
    const auto& lines = d.request.line_items;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& line = lines[i];
        // When the line has a gross unit price, that is the price judged and the net one is not
        // looked at.
        const double price = line.unit_gross_price ? *line.unit_gross_price : line.unit_net_price;
        // The absolute value makes the limit hold for negative prices too.
        if (std::isfinite(price) && std::fabs(price) >= kUnitPriceLimit)
            return fmt::format("Cena jednostkowa pozycji {} może mieć najwyżej 14 cyfr przed przecinkiem (podano {}).",
                               i + 1, amount_text(price));
        if (auto refused = inexact_refusal(fmt::format("Ilość pozycji {}", i + 1), line.quantity)) return refused;
        if (auto refused = inexact_refusal(fmt::format("Cena jednostkowa pozycji {}", i + 1), price)) return refused;
        if (line.deposit_per_unit)
            if (auto refused =
                    inexact_refusal(fmt::format("Kaucja za sztukę pozycji {}", i + 1), *line.deposit_per_unit))
                return refused;
        // A line priced from net states its discount as an amount, in the unit price's form.
        if (line.unit_gross_price || !line.discount_percent || !(*line.discount_percent > 0.0)) continue;
        // The discount can be too large even though the price passed: 20 pieces at 1e13 with 50
        // percent off give 1e14, which is refused. A percentage above 100 is counted as 100, so
        // the discount cannot exceed the value of the line.
        const double discount = line.quantity * line.unit_net_price * std::min(*line.discount_percent, 100.0) / 100.0;
        if (std::isfinite(discount) && std::fabs(discount) >= kUnitPriceLimit)
            return fmt::format("Rabat pozycji {} może mieć najwyżej 14 cyfr przed przecinkiem (wynosi {}).", i + 1,
                               amount_text(discount));
    }
    const auto& adjustments = d.request.payment_adjustments;
    for (std::size_t i = 0; i < adjustments.size(); ++i) {
        // The position named is the one in the adjustment list, counted separately from the
        // invoice lines.
        if (std::isfinite(adjustments[i].amount) && std::fabs(adjustments[i].amount) >= kAmountLimit)
            return fmt::format("Kwota pozycji rozliczenia {} może mieć najwyżej 16 cyfr przed przecinkiem (podano {}).",
                               i + 1, amount_text(adjustments[i].amount));
        if (auto refused = inexact_refusal(fmt::format("Kwota pozycji rozliczenia {}", i + 1), adjustments[i].amount))
            return refused;
    }
    return std::nullopt;
}

std::string rate_name(std::string_view code) {
    // A code made of digits alone is shown as a percentage, "23" as "23%". Any other code is
    // quoted, „zw” for instance. The test for an empty code is needed because `all_of` is true for
    // an empty range.
    const bool number =
        !code.empty() && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
    return number ? std::string(code) + "%" : fmt::format("„{}”", code);
}

// The sums by rate the document states: the net, the VAT and the VAT in złoty, each within 16
// digits before the point. The lines are priced as the save prices them; a line that cannot be
// priced is refused there.
std::optional<std::string> sums_refusal(const Document& d) {
    if (d.request.line_items.empty()) return std::nullopt;
    const bool margin = is_margin_request(d.request);
    // The lines are priced before the margin test, but either outcome, a pricing error or a margin
    // invoice, ends the check without a refusal.
    auto priced = price_lines(d.request.line_items, margin);
    if (!priced || margin) return std::nullopt;
    struct Sums {
        std::string code;
        double net = 0.0;
        double vat = 0.0;
    };
    // The sums are kept by field index and not by rate code, because codes that share an index are
    // stated as one sum. Two codes with 6e15 and 5e15 of net in one field come to 1.1e16 and are
    // refused, though neither exceeds the limit alone.
    std::map<std::size_t, Sums> fields;
    for (const auto& [code, amounts] : priced->vat_summary) {
        const auto index = invoice_xml::vat_rate_to_field_index(code);
        // A rate without a field of its own contributes to no sum here.
        if (!index) continue;
        auto& sums = fields[*index];
        // The first code met for a field names it in the refusal, even when other codes were added
        // to the same sums.
        if (sums.code.empty()) sums.code = code;
        sums.net += amounts.net;
        sums.vat += amounts.vat;
    }
    const bool foreign = d.request.currency_code.value_or("PLN") != "PLN";
    for (const auto& [index, sums] : fields) {
        if (std::fabs(sums.net) >= kAmountLimit)
            return fmt::format(
                "Suma netto pozycji w stawce {} może mieć najwyżej 16 cyfr przed przecinkiem (wynosi {}).",
                rate_name(sums.code), amount_text(sums.net));
        if (std::fabs(sums.vat) >= kAmountLimit)
            return fmt::format("Suma VAT pozycji w stawce {} może mieć najwyżej 16 cyfr przed przecinkiem (wynosi {}).",
                               rate_name(sums.code), amount_text(sums.vat));
        // The amount in złoty is checked separately because the conversion can push it over: VAT
        // of 3e15 at a rate of 4 gives 1.2e16. It applies only when the currency is foreign, a VAT
        // rate is given and the field has VAT in złoty.
        if (foreign && d.request.vat_exchange_rate && invoice_xml::rate_group_has_vat_in_pln(index)) {
            const double in_pln = sums.vat * *d.request.vat_exchange_rate;
            if (std::isfinite(in_pln) && std::fabs(in_pln) >= kAmountLimit)
                return fmt::format(
                    "Suma VAT w złotych w stawce {} może mieć najwyżej 16 cyfr przed przecinkiem (wynosi {}).",
                    rate_name(sums.code), amount_text(in_pln));
        }
    }
    return std::nullopt;
}

// "18000000000000000,00": whole grosze as the bounds' sentences write an amount, exactly.
std::string grosze_text(std::int64_t grosze) { return util::grosze_text(grosze, ','); }

// The amounts the lines come to are formed exactly on the decimals typed, then held as doubles.
// Below 2^46 zł a double holds every grosz; beyond it only some, so an amount a double would
// hold with other grosze is refused here rather than stored and stated otherwise.
std::optional<std::string> unheld_refusal(std::string_view what, std::int64_t exact, double held) {
    // Turning the double back into grosze shows whether it still means the same amount. From 2^46
    // on, neighbouring doubles lie 1/64 = 0.015625 apart, more than a grosz, so some amounts fall
    // between them. Just below it the gap is 1/128 = 0.0078125, and each grosz has a double of its
    // own.
    if (util::to_grosze(held) == exact) return std::nullopt;
    return fmt::format(
        "{} wynosi {}, a tak dużej kwoty program nie przechowuje dokładnie do grosza (każdą kwotę poniżej "
        "70368744177664,00 przechowuje dokładnie). Podziel pozycję na mniejsze albo wystaw kilka faktur.",
        what, grosze_text(exact));
}

// A line's or a sum's amounts in whole grosze.
struct Exact {
    std::int64_t net = 0;
    std::int64_t vat = 0;
    std::int64_t gross = 0;
};

// Each of the three amounts held to the grosz, named "<opening> netto <closing>" (then VAT,
// brutto): "Kwota netto pozycji 2", "Suma VAT faktury".
std::optional<std::string> unheld_parts_refusal(std::string_view opening, std::string_view closing, const Exact& exact,
                                                double net, double vat, double gross) {
    // The net is compared first, then the VAT, then the gross, so the refusal names the first of
    // them that is not held.
    const std::tuple<std::string_view, std::int64_t, double> parts[] = {
        {"netto", exact.net, net}, {"VAT", exact.vat, vat}, {"brutto", exact.gross, gross}};
    for (const auto& [part, amount, held] : parts)
        if (auto refused = unheld_refusal(fmt::format("{} {} {}", opening, part, closing), amount, held))
            return refused;
    return std::nullopt;
}

// The line's amounts formed exactly, or the refusal of the amount they start from (the gross
// of a line priced from gross, the value before the discount) when a double holds it otherwise.
std::expected<Exact, std::string> exact_line(const db::models::CreateInvoiceLinePayload& line, const LinePrice& price,
                                             const LineAmounts& held, std::string_view rate, std::string_view which) {
    // Net plus VAT equals gross on both paths. A line priced from net with quantity 3, price
    // 10.00, discount 10 and 23 percent VAT goes 3000, 2700 net, 621 VAT, 3321 gross. A line
    // priced from gross with quantity 2 and price 61.50 goes 12300 gross, 2300 VAT, 10000 net.
    Exact exact;
    if (const auto& gross_price = price.unit_gross_price) {
        exact.gross = util::product_grosze(line.quantity, *gross_price);
        // This comparison comes before the VAT because the VAT is worked out from the held gross.
        // If that double meant another amount, the VAT and the net after it would be formed from
        // the wrong base.
        if (auto refused = unheld_refusal(fmt::format("Kwota brutto pozycji {}", which), exact.gross, held.gross))
            return std::unexpected(std::move(*refused));
        // The fraction is turned into whole percent by rounding: a product such as 0.29 * 100.0
        // comes out just under 29 in doubles, and a plain cast would cut it to 28.
        exact.vat = util::vat_in_gross_grosze(held.gross, static_cast<int>(std::lround(vat_fraction(rate) * 100.0)));
        exact.net = exact.gross - exact.vat;
        return exact;
    }
    // The value before the discount as a double. It is the base of the discount below, so with a
    // discount it must match the exact grosze first. Without one it is not used, and the net
    // itself is compared by the caller.
    const double undiscounted = util::money_product(line.quantity, price.unit_net_price);
    exact.net = util::product_grosze(line.quantity, price.unit_net_price);
    if (line.discount_percent) {
        if (auto refused =
                unheld_refusal(fmt::format("Wartość pozycji {} przed rabatem", which), exact.net, undiscounted))
            return std::unexpected(std::move(*refused));
        exact.net = util::discounted_grosze(undiscounted, *line.discount_percent);
    }
    // The VAT is taken from the net as held, not from `exact.net`. The caller compares the net
    // first, so a net that is not held exactly is refused under its own name before this VAT is
    // looked at.
    exact.vat = util::product_grosze(vat_fraction(rate), held.net);
    exact.gross = exact.net + exact.vat;
    return exact;
}

// Repeats the document's amounts in whole grosze beside the priced doubles, at three levels: the
// line, the sum of each rate and the whole invoice. The sums need their own comparison, since
// lines that are each held exactly can add up to an amount that is not.
std::optional<std::string> held_amounts_refusal(const Document& d) {
    if (d.request.line_items.empty()) return std::nullopt;
    const bool margin = is_margin_request(d.request);
    auto priced = price_lines(d.request.line_items, margin);
    if (!priced) return std::nullopt;  // the save refuses the line itself
    std::map<std::string, Exact, std::less<>> by_rate;
    Exact total;
    const auto& lines = d.request.line_items;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& line = lines[i];
        const LineAmounts& held = priced->amounts[i];
        // For a margin invoice the VAT is worked out as for "zw", whatever rate the line names.
        // The sums below are still kept under the line's own code.
        const std::string_view rate = margin ? std::string_view("zw") : std::string_view(line.vat_rate);
        const std::string which = position(i);
        auto exact = exact_line(line, priced->prices[i], held, rate, which);
        // An error here is already a finished refusal about the amount the line starts from.
        if (!exact) return std::move(exact.error());
        if (auto refused = unheld_parts_refusal("Kwota", "pozycji " + which, *exact, held.net, held.vat, held.gross))
            return refused;
        // A line with the state before a correction is subtracted, so the sums hold the change:
        // 100.00 net before and 120.00 after give -10000 + 12000 = 2000 grosze.
        const std::int64_t sign = line.is_before_correction.value_or(false) ? -1 : 1;
        auto& sums = by_rate[line.vat_rate];
        // The pairs hold pointers into the map entry, so the loop updates the stored sums
        // themselves. The additions go through `add_saturating` because overflow of a signed
        // integer is undefined in C++.
        for (auto [sum, part] :
             {std::pair{&sums.net, exact->net}, std::pair{&sums.vat, exact->vat}, std::pair{&sums.gross, exact->gross}})
            *sum = util::add_saturating(*sum, sign * part);
        total.net = util::add_saturating(total.net, sign * exact->net);
        total.vat = util::add_saturating(total.vat, sign * exact->vat);
    }
    for (const auto& [code, exact] : by_rate) {
        const auto held = priced->vat_summary.find(code);
        // A code that the priced summary does not list has no held amount to compare with, so it
        // is passed over.
        if (held == priced->vat_summary.end()) continue;
        if (auto refused = unheld_parts_refusal("Suma", "pozycji w stawce " + rate_name(code), exact, held->second.net,
                                                held->second.vat, held->second.gross))
            return refused;
    }
    // The total gross is formed from the net and VAT totals instead of being added up line by
    // line, so the three totals agree by construction.
    total.gross = util::add_saturating(total.net, total.vat);
    return unheld_parts_refusal("Suma", "faktury", total, priced->net_total, priced->vat_total, priced->gross_total);
}

// The settlement the document states (Rozliczenie): the sum of the charges, with the deposit
// charge the lines add, the sum of the deductions and the amount due or to settle, each within
// 16 digits before the point. The sums are formed in whole grosze, as the writer forms them.
std::optional<std::string> settlement_refusal(const Document& d) {
    // 10^16 zł times 100 is 10^18 grosze. It fits in a signed 64-bit integer, which reaches about
    // 9.2 * 10^18, so the limit can be compared without leaving whole numbers.
    constexpr std::int64_t kLimit = 1'000'000'000'000'000'000;  // 10^16 zł in grosze
    std::int64_t charges = 0;
    std::int64_t deductions = 0;
    bool any = false;
    for (const auto& a : d.request.payment_adjustments) {
        // Adjustments of another origin are left out. The deposit charge is formed afresh from the
        // lines below, and counting a stored one as well would add it twice.
        if (a.origin != records::PaymentAdjustmentOrigin::manual) continue;
        any = true;
        // The kind picks which of the two sums the reference points to; whatever is not a charge
        // is added to the deductions.
        auto& sum = a.kind == records::PaymentAdjustmentKind::charge ? charges : deductions;
        sum = util::add_saturating(sum, util::to_grosze(a.amount));
    }
    if (!is_correction(d.request)) {
        std::vector<db::models::LineDeposit> deposits;
        for (const auto& line : d.request.line_items) {
            if (line.is_before_correction.value_or(false)) continue;
            const auto deposit = line.deposit_per_unit;
            if (!deposit) continue;
            deposits.push_back({*deposit, line.quantity});
        }
        // The deposits are handed over together and may come to no charge at all, in which case
        // `any` stays as it was.
        if (const auto charge = db::payment_adjustments::line_deposits_charge(deposits)) {
            any = true;
            charges = util::add_saturating(charges, util::to_grosze(charge->amount));
        }
    }
    // With neither a manual adjustment nor a deposit charge there is no settlement to state, so
    // the balance is not checked either.
    if (!any) return std::nullopt;
    if (charges >= kLimit)
        return fmt::format("Suma obciążeń może mieć najwyżej 16 cyfr przed przecinkiem (wynosi {}).",
                           grosze_text(charges));
    if (deductions >= kLimit)
        return fmt::format("Suma odliczeń może mieć najwyżej 16 cyfr przed przecinkiem (wynosi {}).",
                           grosze_text(deductions));
    // A request without lines has a gross of 0, and its adjustments alone then make up the
    // balance.
    std::int64_t gross = 0;
    if (!d.request.line_items.empty()) {
        auto priced = price_lines(d.request.line_items, is_margin_request(d.request));
        if (!priced) return std::nullopt;  // the save refuses the line itself
        gross = util::to_grosze(priced->gross_total);
    }
    // Gross 1000.00, charges 50.00 and deductions 1200.00 give 100000 + 5000 - 120000 = -15000
    // grosze, an amount of 150.00 to settle. Charges and deductions are already known to be below
    // the limit here, so negating the deductions cannot overflow.
    const std::int64_t balance = util::add_saturating(util::add_saturating(gross, charges), -deductions);
    if (balance >= kLimit)
        return fmt::format("Kwota do zapłaty może mieć najwyżej 16 cyfr przed przecinkiem (wynosi {}).",
                           grosze_text(balance));
    // A negative balance is stated as a positive amount to settle, so the limit is mirrored and
    // the sign is turned in the sentence.
    if (balance <= -kLimit)
        return fmt::format("Kwota do rozliczenia może mieć najwyżej 16 cyfr przed przecinkiem (wynosi {}).",
                           grosze_text(-balance));
    return std::nullopt;
}

// ---------------------------------------------------------------- dates

// The document's dates lie from 2006-01-01 (the invoice's own dates and those of the invoices
// it names) or 2016-07-01 (payment dates) to 2050-01-01. A text that is no date is the form
// checks' to refuse.
constexpr std::string_view kFirstInvoiceDate = "2006-01-01";
// The earliest day for the due date and for the date of payment; it is later than the one for the
// invoice's own dates.
constexpr std::string_view kFirstPaymentDate = "2016-07-01";
constexpr std::string_view kLastDate = "2050-01-01";

std::optional<std::string> date_refusal(std::string_view what, const std::optional<std::string>& value,
                                        std::string_view first) {
    if (!value) return std::nullopt;
    const auto day = db::models::canonical_date(util::text_util::trim(*value));
    // Dates are compared as text, which follows the calendar because the constants have the year
    // first and zero-padded parts; the canonical form must keep that shape. Both ends are allowed:
    // 2050-01-01 passes and 2050-01-02 is refused. A missing value or a text that is no date gives
    // no refusal.
    if (!day || (*day >= first && *day <= kLastDate)) return std::nullopt;
    return fmt::format("{} musi przypadać od {} do {} (podano {}).", what, first, kLastDate, *day);
}

std::optional<std::string> dates_refusal(const Document& d) {
    const auto& r = d.request;
    // The table points at the request's optionals to avoid copying them, and it is used up within
    // this function.
    const std::pair<std::string_view, const std::optional<std::string>*> invoice_dates[] = {
        {"Data sprzedaży", &r.sale_date},
        {"Początek okresu dostawy", &r.period_start},
        {"Koniec okresu dostawy", &r.period_end},
    };
    if (auto refused = date_refusal("Data wystawienia faktury", r.issue_date, kFirstInvoiceDate)) return refused;
    for (const auto& [what, value] : invoice_dates)
        if (auto refused = date_refusal(what, *value, kFirstInvoiceDate)) return refused;
    if (auto refused = date_refusal("Termin płatności", r.due_date, kFirstPaymentDate)) return refused;
    // The payment date is looked at only when the invoice is marked as paid. A date left on an
    // unpaid one is passed over.
    if (r.is_paid)
        if (auto refused = date_refusal("Data zapłaty", r.payment_date, kFirstPaymentDate)) return refused;
    // These refusals name the corrected invoice by its number rather than by its position in the
    // list.
    if (db::models::holds_entries(r.corrected_invoice_refs))
        for (const auto& ref : **r.corrected_invoice_refs)  // NOLINT(bugprone-unchecked-optional-access)
            if (auto refused = date_refusal(fmt::format("Data wystawienia faktury korygowanej {}", ref.invoice_number),
                                            ref.issue_date, kFirstInvoiceDate))
                return refused;
    return std::nullopt;
}

}  // namespace

util::Result<void> within_document_bounds(const CreateInvoicePayload& request,
                                          const std::optional<ContractorSnapshot>& contractor) {
    // Received invoices and pro-formas pass without a check. A request that states no direction is
    // taken as issued and is checked.
    if (request.direction.value_or(records::Direction::issued) != records::Direction::issued || request.is_proforma)
        return {};
    const Document document{.request = request, .contractor = contractor};
    for (const auto& bound : kCountBounds) {
        const std::size_t count = bound.count(document);
        // The limit itself is allowed: 100 third parties pass and 101 are refused.
        if (count > bound.limit)
            return std::unexpected(refusal(bound.sentence, "", grouped(bound.limit), grouped(count)));
    }
    StatedTexts stated;
    for (const auto& bound : kTextBounds) {
        // One list serves all the text bounds. Without clearing it, texts gathered for an earlier
        // bound would be measured again against this limit and refused with the wrong sentence.
        stated.clear();
        bound.stated(document, stated);
        for (const auto& [which, text] : stated) {
            // `text.size()` would count bytes, and a Polish letter such as „ł” takes two of them
            // in UTF-8, so the count comes from `schema_char_count`.
            const std::size_t chars = invoice_xml::schema_char_count(text);
            if (chars > bound.limit)
                return std::unexpected(refusal(bound.sentence, which, grouped(bound.limit), grouped(chars)));
        }
    }
    // The checks share one signature, which lets them stand in a list; a new one has to follow it.
    // `digits_refusal` comes before the functions that add amounts up, so an oversized single
    // price or adjustment is reported for itself and not as a sum that is too large.
    for (const auto check :
         {dates_refusal, share_refusal, digits_refusal, sums_refusal, held_amounts_refusal, settlement_refusal})
        if (auto refused = check(document)) return std::unexpected(std::move(*refused));
    return {};
}

}  // namespace fakton::commands::invoices
