/*
 * Fills in what an invoice document leaves implicit: rounded VAT rows, the missing amounts of a
 * line, the amount due, address parts and the internal invoice type. Text becomes a bounded number
 * in parse_field, complete_line works out a line's amounts, and the two summary builders gather
 * net and VAT per rate label through one accumulator, either from the P_13_x fields or from lines
 * whose amounts are already filled. check_parsed_amounts belongs after all of these, because a
 * derived value can leave the range even when the stated ones fit. The functions share no state
 * except a logger. peek_invoice_identity stands apart and reads the raw document text itself.
 */
#include "invoice_xml/derived.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <spdlog/spdlog.h>

#include "db/vat_rates.hpp"
#include "libxml/xml_text.hpp"
#include "util/text_util.hpp"
#include "util/log.hpp"
#include "util/amount_range.hpp"
#include "util/money.hpp"

namespace fakton::invoice_xml {

namespace {

// Looked up on the first call and kept, so later calls return the same instance by reference.
const std::shared_ptr<fakton::util::log::Logger>& derived_logger() {
    static const auto instance = util::log::get("app_lib::invoice_xml::parser");
    return instance;
}

struct RateEntry {
    std::string_view net_field;
    std::string_view vat_field;  // empty: the rate has no VAT field
    std::string_view label;
};

// The order here is the order of the rows build_vat_summary returns. Walking the field map instead
// would sort by name and put P_13_10 before P_13_2. P_13_5 and P_13_11 are left out because
// build_vat_summary treats them separately.
constexpr std::array<RateEntry, 11> RATE_TABLE{{
    {"P_13_1", "P_14_1", "23"},
    {"P_13_2", "P_14_2", "8"},
    {"P_13_3", "P_14_3", "5"},
    {"P_13_4", "P_14_4", "4"},
    {"P_13_6_1", "", "0 KR"},
    {"P_13_6_2", "", "0 WDT"},
    {"P_13_6_3", "", "0 EX"},
    {"P_13_7", "", "zw"},
    {"P_13_8", "", "np I"},
    {"P_13_9", "", "np II"},
    {"P_13_10", "", "oo"},
}};

// Running sums for one rate, unrounded until to_row. The label is an owned copy, so it doesn't
// depend on the text it was added from.
struct Accumulated {
    std::string label;
    double net = 0;
    double vat = 0;
};

// Adds to the entry with the same label or appends a new one, so labels stay unique and keep the
// order in which they were first met. The linear search suits the handful of rates an invoice has.
void add_to(std::vector<Accumulated>& acc, std::string_view label, double net, double vat) {
    for (auto& entry : acc) {
        if (entry.label == label) {
            entry.net += net;
            entry.vat += vat;
            return;
        }
    }
    acc.push_back({std::string(label), net, vat});
}

// Rounds once, after all additions, so rounding differences of single lines don't pile up. Gross
// is rounded from the unrounded sum, not added from the two rounded parts.
ParsedVatSummary to_row(const Accumulated& entry) {
    return {entry.label, util::round_money(entry.net), util::round_money(entry.vat), util::round_money(entry.net + entry.vat)};
}

// The line's VAT percentage; 0 for the codes without VAT.
double rate_percent(std::string_view code) {
    if (db::vat_rates::is_no_vat_rate(code)) return 0;
    double value = 0;
    const auto [ptr, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
    // from_chars stops at the first character it can't use, so the end pointer must be checked
    // too: "8x" would otherwise count as 8. Such a code gives 0, the same as a code without VAT.
    if (ec != std::errc() || ptr != code.data() + code.size()) return 0;
    return value;
}

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto trimmed = util::text_util::trim(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Expects the whole first address line in street and the whole second one in postal_code, and
// replaces them with their parts. "ul. Długa 12/4" becomes street "ul. Długa", building "12",
// apartment "4"; "33-300 Nowy Sącz" becomes postal code "33-300" and city "Nowy Sącz". It is a
// template because the two party types only share field names.
template <class Party>
void split_address(Party& party, bool log_heuristic) {
    const auto country = util::text_util::trim(party.country_code);
    // The full lines must be copied before the code below overwrites street and postal_code. An
    // empty country code is treated like PL and sets no free lines.
    if (!country.empty() && !util::text_util::equals_ignore_ascii_case(country, "PL")) {
        party.address_line1 = trimmed_or_none(party.street);
        party.address_line2 = trimmed_or_none(party.postal_code);
    }
    if (party.street) {
        // An owned copy, since party.street is reassigned below while parts of this text are still
        // being cut out.
        const std::string text(util::text_util::trim(*party.street));
        // The last blank separates the building number, so a street name of several words stays
        // whole. A single word has no blank and leaves the street as it was.
        const auto space = text.rfind(' ');
        if (space != std::string::npos) {
            const std::string before(util::text_util::trim(std::string_view(text).substr(0, space)));
            const std::string token(util::text_util::trim(std::string_view(text).substr(space + 1)));
            // Only the first character has to be a digit, so "12A" is accepted as a building
            // number, while in "Rynek Główny" the last word stays part of the street.
            if (!token.empty() && token.front() >= '0' && token.front() <= '9') {
                party.street = before;
                const auto slash = token.find('/');
                if (slash != std::string::npos) {
                    party.building_number = token.substr(0, slash);
                    party.apartment_number = token.substr(slash + 1);
                } else {
                    party.building_number = token;
                }
            } else {
                party.street = text;
                if (log_heuristic) {
                    derived_logger()->debug(
                        "Address heuristic: no building number found in '{}' (last token doesn't start with a digit)",
                        text);
                }
            }
        }
    }
    if (party.postal_code) {
        const std::string text(util::text_util::trim(*party.postal_code));
        // The first blank is used here, unlike in the street, because the postal code comes first
        // and the city may have several words. A line without a blank is taken as the city alone.
        const auto space = text.find(' ');
        if (space != std::string::npos) {
            party.postal_code = std::string(util::text_util::trim(std::string_view(text).substr(0, space)));
            party.city = std::string(util::text_util::trim(std::string_view(text).substr(space + 1)));
        } else {
            party.city = text;
            party.postal_code.reset();
        }
    }
}

}  // namespace

std::vector<ParsedVatSummary> build_vat_summary(const VatFieldTable& fields) {
    std::vector<Accumulated> acc;
    for (const auto& entry : RATE_TABLE) {
        // A rate gets a row when its net field is present, even with the value 0. A VAT field
        // without its net field produces nothing.
        const auto net_it = fields.find(entry.net_field);
        if (net_it == fields.end()) continue;
        const double net = net_it->second;
        double vat = 0;
        if (!entry.vat_field.empty()) {
            const auto vat_it = fields.find(entry.vat_field);
            if (vat_it != fields.end()) {
                vat = vat_it->second;
            } else {
                derived_logger()->warn("Brak pola {} dla stawki {} ({} = {}) — przyjęto VAT = 0.0", entry.vat_field,
                                       entry.label, entry.net_field, net);
            }
        }
        add_to(acc, entry.label, net, vat);
    }
    // A margin sale states no rate: its value is a row without VAT under the code a line without
    // P_12 is read with, so the margin lines and their sum agree.
    if (const auto it = fields.find("P_13_11"); it != fields.end()) add_to(acc, ParsedLineItem{}.vat_rate, it->second, 0);
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 1> UNSUMMARISED{{
        {"P_13_5", "procedura szczególna (dział XII rozdział 6a)"},
    }};
    // These fields are only logged and make no row, so the rows can add up to less than the
    // document's total.
    for (const auto& [field, description] : UNSUMMARISED) {
        if (const auto it = fields.find(field); it != fields.end()) {
            derived_logger()->warn(
                "Pominięto {} = {} ({}) — brak wewnętrznej stawki, kwota nie trafi do podsumowania VAT", field,
                it->second, description);
        }
    }
    std::vector<ParsedVatSummary> rows;
    rows.reserve(acc.size());
    for (const auto& entry : acc) rows.push_back(to_row(entry));
    return rows;
}

std::vector<ParsedVatSummary> build_vat_summary_from_line_items(std::span<const ParsedLineItem> lines) {
    std::vector<Accumulated> acc;
    for (const auto& line : lines) {
        double sign = 1;
        if (line.is_before_correction) {
            sign = -1;
            if (line.net_amount < 0 || line.vat_amount < 0) {
                derived_logger()->warn(
                    "build_vat_summary_from_line_items: StanPrzed line (rate {}) has negative amounts (net={}, "
                    "vat={}) — expected positive original values; reconstructed delta may be wrong",
                    line.vat_rate, line.net_amount, line.vat_amount);
            }
        }
        add_to(acc, line.vat_rate, sign * line.net_amount, sign * line.vat_amount);
    }
    std::vector<ParsedVatSummary> rows;
    for (const auto& entry : acc) {
        // Drops a rate whose lines cancel out, including the tiny remainders of floating-point
        // sums. Absolute values are added so that a positive net and a negative VAT can't hide
        // each other.
        if (std::abs(entry.net) + std::abs(entry.vat) > 0.005) rows.push_back(to_row(entry));
    }
    return rows;
}

// Needs the line's rate, quantity, prices and declared gross set beforehand; a price or gross of 0
// counts as not stated. With P_11 the calculation goes from net up to gross, without it from gross
// down to net.
void complete_line(ParsedLineItem& line, bool had_p9a, bool had_p11) {
    const double r = rate_percent(line.vat_rate);
    // Takes the VAT out of the gross price: 123.00 at 23% gives 123.00 / 1.23 = 100.00. A stated
    // P_9A is never replaced.
    if (!had_p9a && line.unit_gross_price != 0) {
        line.unit_net_price = r == 0 ? line.unit_gross_price : util::round_money(line.unit_gross_price / (r / 100 + 1));
    }
    // The stated net is kept and the rest follows from it: 100.00 at 23% gives 23.00 VAT and
    // 123.00 gross.
    if (had_p11) {
        line.vat_amount = util::money_product(r / 100, line.net_amount);
        line.gross_amount = util::round_money(line.vat_amount + line.net_amount);
        return;
    }
    double gross = line.declared_gross_amount;
    // A declared gross wins over price times quantity, which is only the fallback.
    if (gross == 0 && line.unit_gross_price != 0) gross = util::money_product(line.unit_gross_price, line.quantity);
    if (gross == 0) {
        line.vat_amount = 0;
        line.gross_amount = 0;
        return;
    }
    // The net is what remains after the VAT, so the parts add up to the gross: 123.00 at 23%
    // splits into 23.00 and 100.00.
    line.gross_amount = gross;
    if (r == 0) {
        line.net_amount = gross;
        line.vat_amount = 0;
    } else {
        // The VAT inside the gross, as a gross-priced line is priced; the net is the rest.
        line.vat_amount = util::money_vat_in_gross(gross, static_cast<int>(std::lround(r)));
        line.net_amount = util::round_money(gross - line.vat_amount);
    }
}

// The amount the document states wins, and the computed one serves as a check or a fallback. For a
// gross of 100.00, a charge of 20.00 and a deduction of 50.00 the computed amount is 70.00; if the
// document says 65.00, the result is 65.00 with a warning. With neither a stated amount nor
// adjustments the result is empty, not 0.
std::optional<double> parsed_amount_due(std::span<const ParsedPaymentAdjustment> adjustments, bool has_do_zaplaty,
                                        double do_zaplaty, bool has_do_rozliczenia, double do_rozliczenia,
                                        std::string_view invoice_number, double gross_total) {
    std::optional<double> stated;
    if (has_do_zaplaty) {
        stated = do_zaplaty;
    } else if (has_do_rozliczenia) {
        // An amount left to settle is carried as a negative amount due, so 30.00 becomes -30.00.
        // It counts only when no amount to pay is given.
        stated = -do_rozliczenia;
    }
    if (adjustments.empty()) return stated;
    // Summed in whole grosze so that the additions are exact. On overflow the total is set to a
    // limit of the type instead of keeping the wrapped result.
    std::int64_t total = util::to_grosze(gross_total);
    for (const auto& adjustment : adjustments) {
        const std::int64_t amount = util::to_grosze(adjustment.amount);
        if (adjustment.kind == records::PaymentAdjustmentKind::charge) {
            total = __builtin_add_overflow(total, amount, &total) ? std::numeric_limits<std::int64_t>::max() : total;
        } else {
            total = __builtin_sub_overflow(total, amount, &total) ? std::numeric_limits<std::int64_t>::min() : total;
        }
    }
    const double computed = static_cast<double>(total) / 100.0;
    if (!stated) return computed;
    if (util::to_grosze(*stated) != util::to_grosze(computed)) {
        derived_logger()->warn(
            "Faktura {}: kwota do zapłaty z Rozliczenia ({:.2f}) różni się od P_15 + obciążenia − odliczenia "
            "({:.2f}); używam kwoty z dokumentu",
            invoice_number, *stated, computed);
    }
    return stated;
}

void parse_address_lines(ParsedContractor& contractor) { split_address(contractor, true); }
void parse_address_lines(ParsedAdditionalSubject& subject) { split_address(subject, false); }

// Walks the document once with a stack of open element names and keeps the first non-empty text
// found for each field. An unreadable document gives an empty result, and one that breaks off
// midway gives what was found before the break, so callers must expect missing fields.
InvoiceIdentityPeek peek_invoice_identity(std::string_view document) {
    InvoiceIdentityPeek peek;
    auto reader = libxml::TextReader::open(document);
    if (!reader) return peek;
    std::vector<std::string> stack;
    // Compares names from the innermost element outwards and ignores what lies above them. This is
    // what tells the seller's Nazwa from the buyer's, as both sit in DaneIdentyfikacyjne.
    auto innermost = [&](std::initializer_list<std::string_view> names) {
        if (stack.size() < names.size()) return false;
        auto it = stack.rbegin();
        for (const auto name : names) {
            if (*it != name) return false;
            ++it;
        }
        return true;
    };
    while (true) {
        auto event = reader->read_event();
        if (!event) break;
        switch (event->kind) {
            case libxml::EventKind::start_element:
                stack.push_back(libxml::local_name(event->value));
                break;
            case libxml::EventKind::end_element:
                if (!stack.empty()) stack.pop_back();
                break;
            case libxml::EventKind::text: {
                const auto text = util::text_util::trim(event->value);
                if (text.empty()) break;
                auto take = [&](std::optional<std::string>& field) {
                    if (!field) field = std::string(text);
                };
                if (innermost({"P_2", "Fa"})) take(peek.invoice_number);
                else if (innermost({"Nazwa", "DaneIdentyfikacyjne", "Podmiot1"})) take(peek.seller_name);
                else if (innermost({"NIP", "DaneIdentyfikacyjne", "Podmiot1"})) take(peek.seller_nip);
                else if (innermost({"Nazwa", "DaneIdentyfikacyjne", "Podmiot2"})) take(peek.buyer_name);
                break;
            }
            case libxml::EventKind::end_of_document:
                return peek;
            default: break;
        }
    }
    return peek;
}

// The match is exact, including case. VAT_RR and FAK_RR share one type, so the original code can't
// be recovered from the result.
util::Result<records::InvoiceType> rodzaj_to_internal_type(std::string_view code) {
    using records::InvoiceType;
    static constexpr std::array<std::pair<std::string_view, InvoiceType>, 9> TABLE{{
        {"VAT", InvoiceType::VAT},
        {"KOR", InvoiceType::VAT_CORRECTING},
        {"ZAL", InvoiceType::ADVANCE},
        {"KOR_ZAL", InvoiceType::ADVANCE_CORRECTING},
        {"ROZ", InvoiceType::SETTLEMENT},
        {"KOR_ROZ", InvoiceType::SETTLEMENT_CORRECTING},
        {"VAT_RR", InvoiceType::RR},
        {"FAK_RR", InvoiceType::RR},
        {"UPR", InvoiceType::SIMPLIFIED},
    }};
    for (const auto& [name, type] : TABLE) {
        if (name == code) return type;
    }
    return std::unexpected("Nieznany RodzajFaktury '" + std::string(code) + "'");
}

util::Result<double> parse_field(std::string_view text, std::string_view label) {
    auto fail = [&](std::string_view reason) -> util::Result<double> {
        return std::unexpected("Nie udało się sparsować " + std::string(label) + " '" + std::string(text) +
                               "': " + std::string(reason));
    };
    std::string_view digits = text;
    // from_chars accepts no leading plus, so it is removed here. Without the extra check "+-5"
    // would then pass as -5.
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && digits.front() == '-') return fail("nieprawidłowa liczba");
    }
    if (digits.empty()) return fail("pusty tekst zamiast liczby");
    double value = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range) return fail("liczba poza zakresem");
    // The whole text must be used up, so "12,50" with a decimal comma or a trailing blank is
    // refused instead of being read as 12.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return fail("nieprawidłowa liczba");
    // FA(3) amounts are finite decimals; infinity or NaN would reach the database as a number.
    if (!std::isfinite(value)) return fail("wartość nieskończona lub nieokreślona");
    // A larger value is no amount of a document, and sums and products of it overflow.
    if (!util::amount_in_range(value)) return fail("liczba poza zakresem (najwyżej 16 cyfr przed przecinkiem)");
    return value;
}

// Stops nothing midway: the lambda skips further checks once failure holds a text, so the first
// bad value in the order below is the one reported.
util::Result<void> check_parsed_amounts(const ParsedInvoice& invoice) {
    std::string failure;
    auto check = [&](double value, const std::string& what) {
        if (!failure.empty()) return;
        if (auto ok = util::check_amount(value, what); !ok)
            failure = "Faktura " + invoice.invoice_number + ": " + ok.error();
    };
    for (const auto& line : invoice.line_items) {
        const std::string where = "Wiersz " + std::to_string(line.line_number) + ": ";
        check(line.quantity, where + "P_8B (ilość)");
        check(line.unit_net_price, where + "cena netto (P_9A lub z P_9B)");
        check(line.unit_gross_price, where + "P_9B (cena brutto)");
        check(line.net_amount, where + "kwota netto (P_11 lub z brutto)");
        check(line.vat_amount, where + "kwota VAT");
        check(line.gross_amount, where + "kwota brutto (P_11A lub P_8B × P_9B)");
    }
    for (const auto& row : invoice.vat_summary) {
        const std::string where = "Podsumowanie VAT stawki " + row.vat_rate + ": ";
        check(row.net_amount, where + "netto");
        check(row.vat_amount, where + "VAT");
        check(row.gross_amount, where + "brutto");
    }
    check(invoice.net_total, "Suma netto");
    check(invoice.vat_total, "Suma VAT");
    check(invoice.gross_total, "P_15 (brutto)");
    if (invoice.amount_due) check(*invoice.amount_due, "Kwota do zapłaty");
    for (const auto& adjustment : invoice.payment_adjustments) check(adjustment.amount, "Rozliczenie/Kwota");
    if (!failure.empty()) return std::unexpected(std::move(failure));
    return {};
}

}  // namespace fakton::invoice_xml
