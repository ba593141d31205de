/*
 * Turns an invoice and its related records into the text of an FA(3) XML document, or into a
 * Polish sentence saying why that is impossible. build_invoice_xml checks the simplified-invoice
 * limit and the buyer's units, then drives one XmlWriter through header, seller, buyer, third
 * parties and the Fa section, so the order of calls is the order of elements in the document.
 * Restricted values are normalised or refused by the fa3_ and check_ helpers first, and then pass
 * through Fa::leaf, which bounds the length of listed elements, to write_text, which rejects
 * characters XML cannot carry and escapes markup. TRY hands the first error straight to the
 * caller, and the writer, being local to build_invoice_xml, goes away with whatever was half
 * written. The rate table RATE_GROUPS also serves the public helpers, which refer to its rows by
 * index.
 */
#include "invoice_xml/builder.hpp"
#include "invoice_xml/duplicate_check.hpp"

#include <spdlog/fmt/fmt.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <limits>
#include <vector>

#include "db/models/invoice_payload.hpp"
#include "db/bank_account_kinds.hpp"
#include "db/models/additional_subject.hpp"
#include "db/models/company.hpp"
#include "db/models/invoice.hpp"
#include "db/models/line_item.hpp"
#include "db/models/links.hpp"
#include "db/models/payment_adjustment.hpp"
#include "db/models/snapshots.hpp"
#include "db/payment_methods.hpp"
#include "libxml/libxml.hpp"
#include "tables/country_codes.hpp"
#include "tables/currency_codes.hpp"
#include "tables/vat_eu.hpp"
#include "util/nip.hpp"
#include "util/text_util.hpp"
#include "util/log.hpp"
#include "util/money.hpp"

namespace fakton::invoice_xml {

namespace m = db::models;

namespace {

// The static local is created on the first call, not at program start, and C++ guarantees that
// this happens once even when several threads arrive together.
const std::shared_ptr<fakton::util::log::Logger>& logger() {
    static const auto instance = util::log::get("app_lib::invoice_xml::builder");
    return instance;
}

#ifndef FAKTON_VERSION
// Must stay a string literal, because SYSTEM_INFO joins it to the program name by literal
// concatenation. A build that defines FAKTON_VERSION has to supply the quotes too.
#define FAKTON_VERSION "0.0.0"
#endif
constexpr std::string_view SYSTEM_INFO = "Fakton/" FAKTON_VERSION;

using util::text_util::char_count;

// The first `chars` Unicode characters and the rest.
std::pair<std::string_view, std::string_view> split_chars(std::string_view text, std::size_t chars) {
    // Counts only bytes that start a character, and stops at the start of the one after the last
    // wanted. Continuation bytes are passed over without a test of the count, so a cut does not
    // fall inside a character: "żó" with one character wanted stops at byte 2, not 1. A text
    // shorter than the limit gives an empty rest.
    std::size_t pos = 0;
    for (std::size_t seen = 0; pos < text.size(); ++pos) {
        if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) {
            if (seen == chars) break;
            ++seen;
        }
    }
    return {text.substr(0, pos), text.substr(pos)};
}

// Returns an owning copy, so the result may outlive the text it was cut from.
std::string trimmed(std::string_view text) { return std::string(util::text_util::trim(text)); }
std::string trimmed(const std::string& text) { return trimmed(std::string_view(text)); }
// An absent value and a blank one both give the empty string; same_buyer_data relies on this to
// treat them as equal.
std::string trimmed_opt(const std::optional<std::string>& text) { return text ? trimmed(*text) : std::string(); }
// The text when it holds more than blanks, else null.
const std::string* present(const std::optional<std::string>& text) {
    // The pointer leads into the optional passed in, so it is valid only while that optional lives
    // and is unchanged. The text is not trimmed; callers that need it trimmed do so themselves.
    return text && !util::text_util::is_blank(*text) ? &*text : nullptr;
}

// A refusal of text the document cannot carry: nothing but tab, LF and CR below U+0020,
// no U+FFFE/U+FFFF, and valid UTF-8 (XML 1.0 character range).
util::Result<void> check_text(std::string_view name, std::string_view text) {
    // Read as unsigned bytes: where plain char is signed, every byte of a Polish letter would be
    // negative and pass for ASCII in the comparisons below.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                return std::unexpected(fmt::format(
                    "Pole {} zawiera niedozwolony znak sterujący (U+{:04X}), którego nie przyjmuje FA(3). Usuń go i "
                    "spróbuj ponownie.",
                    name, c));
            }
            ++i;
            continue;
        }
        std::size_t len = 0;
        char32_t cp = 0;
        // The lead byte gives the sequence length and the first bits of the code point. C0 and C1
        // could only begin an overlong form, and bytes above F4 would go past U+10FFFF. These, and
        // a stray continuation byte, leave len at 0 and are refused below.
        if ((c & 0xE0) == 0xC0 && c >= 0xC2) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        }
        // The length is compared with what is left of the text before any further byte is read, so
        // a sequence cut off at the end is refused without reading past it.
        bool valid = len != 0 && i + len <= n;
        // Each continuation byte adds six bits. For "ł", bytes C5 82, the lead leaves 5, and 5
        // shifted by six bits plus 2 is 0x142.
        for (std::size_t k = 1; valid && k < len; ++k) {
            valid = (p[i + k] & 0xC0) == 0x80;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (valid) {
            // Well-shaped sequences can still be illegal: a code point written in more bytes than
            // it needs, a surrogate half, or a value above U+10FFFF. E0 80 AF, for instance,
            // decodes to 0x2F, which is below 0x800 and so refused.
            valid = !(len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) &&
                    !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF));
        }
        if (!valid) {
            return std::unexpected(fmt::format("Pole {} zawiera znaki, które nie są poprawnym tekstem UTF-8.", name));
        }
        // These two are correct UTF-8 but outside the characters XML 1.0 allows, hence a message
        // of their own.
        if (cp == 0xFFFE || cp == 0xFFFF) {
            return std::unexpected(fmt::format(
                "Pole {} zawiera niedozwolony znak (U+{:04X}), którego nie przyjmuje FA(3). Usuń go i spróbuj "
                "ponownie.",
                name, static_cast<unsigned>(cp)));
        }
        i += len;
    }
    return {};
}

// Evaluates the expression once and leaves the enclosing function with its error, whatever value
// type that function's Result has. A success value is dropped, so callers that need the value test
// the Result themselves. The do/while makes it a single statement, which lets it stand after an if
// without braces.
#define TRY(expr)                                                                 \
    do {                                                                          \
        if (auto _r = (expr); !_r) return std::unexpected(std::move(_r.error())); \
    } while (0)

// The shortest text that reads back as the same double. It goes into error messages only; amounts
// in the document are formatted by fixed_amount, trimmed_amount or from whole grosze.
std::string shortest(double value) {
    std::array<char, 64> buf{};
    const auto [ptr, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    return ec == std::errc() ? std::string(buf.data(), ptr) : std::string("?");
}

// ---- writing ----

// The characters the schema counts in a text it collapses: runs of blanks, tabs and line
// breaks count as one, none at either end.
std::size_t collapsed_char_count(std::string_view text) {
    // A run of blanks is only remembered, and is counted when a further character follows. Leading
    // blanks are not remembered because count is still 0, and trailing ones are never added. For "
    // ab \n c " the count goes 1, 2, then 4 at the "c", which brings one blank with it.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t count = 0;
    bool pending_blank = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (blank(text[i])) {
            pending_blank = count > 0;
            continue;
        }
        // Continuation bytes belong to a character already counted at its lead byte.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
        count += pending_blank ? 2 : 1;
        pending_blank = false;
    }
    return count;
}

// Free-text elements and the most characters the schema takes in them, counted after its
// whitespace collapsing.
constexpr std::array<std::pair<std::string_view, std::size_t>, 25> TEXT_LIMITS{{
    {"NrID", 50},
    {"Nazwa", 512},
    {"AdresL1", 512},
    {"AdresL2", 512},
    {"P_7", 512},
    {"P_1M", 256},
    {"P_2", 256},
    {"P_8A", 256},
    {"PKWiU", 50},
    {"CN", 50},
    {"Klucz", 256},
    {"Wartosc", 256},
    {"OpisPlatnosci", 256},
    {"PrzyczynaKorekty", 256},
    {"NrFaKorygowanej", 256},
    {"OkresFaKorygowanej", 256},
    {"NrFaZaliczkowej", 256},
    {"NazwaBanku", 256},
    {"OpisRachunku", 256},
    {"Powod", 256},
    {"OpisRoli", 256},
    {"NrKlienta", 256},
    {"P_19A", 256},
    {"P_19B", 256},
    {"P_19C", 256},
}};

// Elements not in TEXT_LIMITS pass unchecked, so dates, codes and flags need their own checks
// before they are written. For a listed element a text of nothing but blanks is refused as well,
// which is why callers leave out optional elements instead of writing them empty.
util::Result<void> check_length(std::string_view name, std::string_view text) {
    for (const auto& [element, limit] : TEXT_LIMITS) {
        if (element != name) continue;
        const std::size_t chars = collapsed_char_count(text);
        if (chars == 0) {
            return std::unexpected(
                fmt::format("Pole {} jest puste, a FA(3) wymaga w nim tekstu. Uzupełnij je i spróbuj ponownie.", name));
        }
        if (chars > limit) {
            return std::unexpected(
                fmt::format("Pole {} ma {} znaków, a FA(3) przyjmuje w nim najwyżej {}. Skróć je i spróbuj ponownie.",
                            name, chars, limit));
        }
        break;
    }
    return {};
}

// ---- values the schema restricts: refused here, naming field and value, so that no invalid
// document is ever written; obvious typing variants are normalised first ----

std::unexpected<std::string> refused(std::string_view field, std::string_view value, std::string_view rule) {
    // Returns std::unexpected itself, which converts to a Result of any value type. Callers pass
    // the value as it was entered, not its normalised form, so the user recognises it in the
    // message.
    return std::unexpected(fmt::format("Pole {} ma wartość '{}', której FA(3) nie przyjmuje: {}. Popraw ją i spróbuj "
                                       "ponownie.",
                                       field, value, rule));
}

// ASCII only and independent of the locale. Unlike std::isdigit, it has a defined answer for bytes
// of a non-ASCII letter held in a signed char.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

// The NIP without blanks, hyphens and a leading "PL"; ten digits, not starting with 0 and
// with no "00" as the second and third digit.
util::Result<std::string> fa3_nip(std::string_view field, std::string_view value) {
    // The three characters are looked at only when normalize_nip returned a value, as the tests
    // run left to right. 1001234567 is refused because its second and third digits are both 0,
    // while 1011234567 gets past these tests. The normalised number is what callers must write,
    // not the text they passed in.
    auto nip = util::normalize_nip(value);
    if (!nip || (*nip)[0] == '0' || ((*nip)[1] == '0' && (*nip)[2] == '0')) {
        return refused(field, value,
                       "NIP to 10 cyfr (bez zera na początku i bez \"00\" na drugim i trzecim miejscu)");
    }
    return *nip;
}

// The latest date the schema takes anywhere.
constexpr std::string_view kLastDate = "2050-01-01";
// Earliest dates: invoice dates (issue, sale, period, corrected invoice) and payment dates.
constexpr std::string_view kFirstInvoiceDate = "2006-01-01";
// Applied to the payment and due dates by write_platnosc. It is later than the invoice bound, so
// an issue date can be accepted for P_1 and the same day refused as a payment date.
constexpr std::string_view kFirstPaymentDate = "2016-07-01";

// Three steps, each resting on the one before: the shape of the text, the existence of the day,
// then the range from first to kLastDate, both ends included.
util::Result<void> check_date(std::string_view field, std::string_view value, std::string_view first) {
    // The length is tested first, so the positions 4 and 7 are not read in a shorter text.
    bool shape = value.size() == 10 && value[4] == '-' && value[7] == '-';
    for (std::size_t i = 0; shape && i < value.size(); ++i) shape = i == 4 || i == 7 || is_digit(value[i]);
    if (shape) {
        auto number = [&](std::size_t pos, std::size_t len) {
            int n = 0;
            for (std::size_t i = pos; i < pos + len; ++i) n = n * 10 + (value[i] - '0');
            return n;
        };
        // Digits in the right places are not yet a date. ok() applies the calendar: 2024-02-29
        // passes and 2023-02-29 does not.
        const std::chrono::year_month_day day{std::chrono::year(number(0, 4)),
                                              std::chrono::month(static_cast<unsigned>(number(5, 2))),
                                              std::chrono::day(static_cast<unsigned>(number(8, 2)))};
        shape = day.ok();
    }
    if (!shape) return refused(field, value, "data w postaci RRRR-MM-DD");
    // Comparing as text gives the order in time only because the shape check has fixed the width
    // and the leading zeros; it must not move above that check.
    if (value < first || value > kLastDate) {
        return refused(field, value, fmt::format("data od {} do {}", first, kLastDate));
    }
    return {};
}

// The code is tested as it stands, with no trimming or upper-casing here, because write_fa writes
// the same unchanged text into the document.
util::Result<void> check_currency(std::string_view field, std::string_view code) {
    if (tables::currency_codes::is_valid_currency_code(code)) return {};
    return refused(field, code, "kod waluty ISO 4217 pisany wielkimi literami, np. PLN, EUR");
}

// A bank's SWIFT/BIC code: blanks dropped and upper-cased (the code is the same in either
// case), then 8 or 11 characters, the first six letters.
util::Result<std::string> fa3_swift(std::string_view value) {
    std::string code = util::text_util::compact_upper(value, false);
    bool ok = code.size() == 8 || code.size() == 11;
    // Stops at the first character that does not fit. ABCDPL2A passes, as a digit is allowed from
    // the seventh place on; ABC1PL2A stops at its fourth character.
    for (std::size_t i = 0; ok && i < code.size(); ++i) ok = is_upper(code[i]) || (i >= 6 && is_digit(code[i]));
    if (!ok) return refused("SWIFT", value, "8 lub 11 znaków, pierwsze sześć to litery");
    return code;
}

// An account number as written: without blanks, 10 to 34 characters.
util::Result<std::string> fa3_account(std::string_view value) {
    // Only the length is tested, so both a Polish number of 26 digits and the same number as an
    // IBAN of 28 characters fit. The compacted text is what gets written.
    std::string number = util::text_util::compact_upper(value, false);
    if (number.size() < 10 || number.size() > 34) return refused("NrRB", value, "numer rachunku ma od 10 do 34 znaków");
    return number;
}

// A share in percent: a decimal comma and a trailing "%" are taken as meant; then a number
// from 0 to 100 with at most 6 fraction digits.
util::Result<std::string> fa3_share(std::string_view value) {
    // "33,5 %" becomes "33,5 %" without outer blanks, then "33,5" once the sign and the blank
    // before it are cut, then "33.5".
    std::string text(util::text_util::trim(value));
    if (text.ends_with('%'))
        text = std::string(util::text_util::trim(std::string_view(text).substr(0, text.size() - 1)));
    std::replace(text.begin(), text.end(), ',', '.');
    const auto point = text.find('.');
    const std::string_view whole = std::string_view(text).substr(0, point);
    const std::string_view fraction =
        point == std::string::npos ? std::string_view() : std::string_view(text).substr(point + 1);
    // One to three digits, then optionally a point with one to six digits. As only digits are
    // accepted, a sign or an exponent fails here, and so does "5." with nothing after its point.
    bool ok = !whole.empty() && whole.size() <= 3 && fraction.size() <= 6 &&
              std::all_of(whole.begin(), whole.end(), is_digit) &&
              std::all_of(fraction.begin(), fraction.end(), is_digit) &&
              (point == std::string::npos || !fraction.empty());
    if (ok) {
        // The number is parsed only to test the upper bound, which the shape cannot do: "100"
        // passes and "100.5" does not. The lower bound needs no test, since a minus sign has
        // already been refused. The text is returned with its digits as typed, so nothing is
        // rounded.
        double number = 0;
        std::from_chars(text.data(), text.data() + text.size(), number);
        ok = number <= 100.0;
    }
    if (!ok) return refused("Udzial", value, "procent od 0 do 100, najwyżej 6 cyfr po przecinku");
    return text;
}

// Adds the length rule and number formatting on top of the writer. It holds a reference and owns
// nothing, so the writer must outlive it, and all section functions sharing one Fa append to the
// same document.
struct Fa {
    XmlWriter& w;

    util::Result<void> leaf(std::string_view name, std::string_view text) {
        // Checked before the element is started, so a refused text has not opened anything.
        TRY(check_length(name, text));
        return write_simple_elem(w, name, text);
    }
    util::Result<void> open(std::string_view name) { return start_elem(w, name); }
    // The name is for the reader: end_elem ignores it and closes the innermost open element. A
    // forgotten or surplus close therefore shifts the nesting without any complaint about the name
    // here.
    util::Result<void> close(std::string_view name) { return end_elem(w, name); }
    // An amount is the decimal its shortest text shows, to the grosz (the money rule), written
    // from whole grosze so no binary expansion reaches the document.
    util::Result<void> amount(std::string_view name, double value) {
        // 1e17 in whole units would be 1e19 grosze, more than the roughly 9.22e18 a signed 64-bit
        // integer holds. NaN and the infinities take this branch too, and fixed_amount turns them
        // into an error.
        if (!std::isfinite(value) || std::fabs(value) >= 1e17) {
            // Beyond whole grosze in 64 bits: as it stands, for the schema to refuse.
            auto text = fixed_amount(value, 2, name);
            if (!text) return std::unexpected(text.error());
            return leaf(name, *text);
        }
        return amount_grosze(name, util::to_grosze(value));
    }
    // Takes sums already held in grosze, which spares them a trip through double and back.
    util::Result<void> amount_grosze(std::string_view name, std::int64_t grosze) {
        return leaf(name, util::grosze_text(grosze));
    }
    // Always four fraction digits with zeros kept, so a rate of 4.25 is written as 4.2500.
    util::Result<void> rate4(std::string_view name, double value) {
        auto text = fixed_amount(value, 4, name);
        if (!text) return std::unexpected(text.error());
        return leaf(name, *text);
    }
};

// The first line is compulsory: leaf refuses a blank AdresL1. The second element is left out
// altogether when there is no second line.
util::Result<void> write_free_address_lines(Fa& out, std::string_view line1, std::optional<std::string_view> line2) {
    TRY(out.leaf("AdresL1", line1));
    if (line2) TRY(out.leaf("AdresL2", *line2));
    return {};
}

std::string incomplete_buyer(const m::ContractorSnapshot& buyer, std::string_view missing) {
    return "Kontrahent \"" + buyer.name + "\" ma niekompletne dane adresowe. Brakuje: " + std::string(missing);
}

util::Result<void> write_structured_address(Fa& out, const m::ContractorSnapshot& buyer) {
    // write_buyer_data has already refused blank values here; these tests keep the two
    // dereferences below valid should the function be reached another way. Street and postal code
    // may be absent: format_address_l1 then starts with the city, and format_address_l2 gives the
    // city alone.
    if (!buyer.building_number) return std::unexpected(incomplete_buyer(buyer, "numer budynku"));
    if (!buyer.city) return std::unexpected(incomplete_buyer(buyer, "miasto"));
    TRY(out.leaf("AdresL1", trimmed(format_address_l1(buyer.street.value_or(""), *buyer.building_number,
                                                      buyer.apartment_number, *buyer.city))));
    TRY(out.leaf("AdresL2", format_address_l2(buyer.postal_code.value_or(""), *buyer.city)));
    return {};
}

// A party's other tax identifier (type "OTHER"): the country that issued it when the party's
// country code is one of the dictionary's, and the identifier; BrakID when there is none.
util::Result<void> write_other_id(Fa& out, const std::optional<std::string>& value, std::string_view country_code) {
    // BrakID takes the place of the identifier, so the country code is not written with it.
    if (!present(value)) return out.leaf("BrakID", "1");
    const std::string country = util::text_util::to_upper_ascii(util::text_util::trim(country_code));
    // A country outside the dictionary is left out and the identifier still written, since the
    // code only adds to it.
    if (tables::country_codes::is_valid_country_code(country)) TRY(out.leaf("KodKraju", country));
    return out.leaf("NrID", trimmed_opt(value));
}

// KodUE and NrVatUE of an EU VAT identifier, normalised and checked against FA(3)'s lists.
util::Result<void> write_vat_eu_id(Fa& out, std::string_view value) {
    // The normalised parts are written, not the text as entered, and the parser's own message is
    // handed on when it refuses the value.
    auto id = tables::vat_eu::parse_vat_eu_id(value);
    if (!id) return std::unexpected(std::move(id.error()));
    TRY(out.leaf("KodUE", id->code));
    return out.leaf("NrVatUE", id->number);
}

// A buyer's identification and address (DaneIdentyfikacyjne, Adres): those of Podmiot2, and of
// a Podmiot2K stating the buyer as on the corrected invoice.
util::Result<void> write_buyer_data(Fa& out, const m::ContractorSnapshot& buyer) {
    const std::string country = trimmed(buyer.country_code);
    const auto free_lines = buyer.free_address_lines();
    // Gathers the gaps of a structured address first, so the user sees them in one message instead
    // of one per attempt. The views point at string literals and so stay valid until the message
    // is built.
    std::vector<std::string_view> missing;
    if (country.empty()) missing.emplace_back("kod kraju");
    if (!free_lines) {
        if (!present(buyer.building_number)) missing.emplace_back("numer budynku");
        // A postal code is demanded of Polish addresses only; "pl" and "PL" count alike.
        if (util::text_util::equals_ignore_ascii_case(country, "pl") && !present(buyer.postal_code)) {
            missing.emplace_back("kod pocztowy");
        }
        if (!present(buyer.city)) missing.emplace_back("miasto");
    } else {
        missing.clear();
    }
    if (!missing.empty()) {
        std::string list;
        for (const auto part : missing) list += (list.empty() ? "" : ", ") + std::string(part);
        return std::unexpected(incomplete_buyer(buyer, list));
    }

    TRY(out.open("DaneIdentyfikacyjne"));
    // NIP has a field of its own, while VAT_EU and OTHER share tax_id_value. The last branch takes
    // any remaining type as a buyer without an identifier, whereas write_podmiot3 accepts only
    // NONE for that and refuses types it does not know.
    if (buyer.tax_id_type == "VAT_EU") {
        if (!buyer.tax_id_value) return std::unexpected(std::string("Kontrahent UE musi mieć wypełniony numer VAT"));
        TRY(write_vat_eu_id(out, *buyer.tax_id_value));
    } else if (buyer.tax_id_type == "NIP") {
        if (!buyer.nip) return std::unexpected(std::string("Kontrahent z typem NIP musi mieć wypełniony numer NIP"));
        auto nip = fa3_nip("NIP nabywcy", *buyer.nip);
        if (!nip) return std::unexpected(std::move(nip.error()));
        TRY(out.leaf("NIP", *nip));
    } else if (buyer.tax_id_type == "OTHER") {
        TRY(write_other_id(out, buyer.tax_id_value, country));
    } else {
        TRY(out.leaf("BrakID", "1"));
    }
    TRY(out.leaf("Nazwa", buyer.name));
    TRY(out.close("DaneIdentyfikacyjne"));
    TRY(out.open("Adres"));
    TRY(out.leaf("KodKraju", country));
    // The same free_lines value decided above which fields had to be present, so both places must
    // keep choosing the form of address in the same way.
    if (free_lines) {
        TRY(write_free_address_lines(out, free_lines->line1, free_lines->line2));
    } else {
        TRY(write_structured_address(out, buyer));
    }
    return out.close("Adres");
}

util::Result<void> write_podmiot2(Fa& out, const m::ContractorSnapshot* buyer_ptr) {
    if (buyer_ptr == nullptr) {
        // The schema requires a buyer section; an invoice without a buyer (a simplified one)
        // names none.
        TRY(out.open("Podmiot2"));
        TRY(out.open("DaneIdentyfikacyjne"));
        TRY(out.leaf("BrakID", "1"));
        TRY(out.close("DaneIdentyfikacyjne"));
        TRY(out.leaf("JST", "2"));
        TRY(out.leaf("GV", "2"));
        return out.close("Podmiot2");
    }
    const auto& buyer = *buyer_ptr;
    TRY(out.open("Podmiot2"));
    TRY(write_buyer_data(out, buyer));
    // The document's yes/no flags are 1 for yes and 2 for no, not 1 and 0.
    TRY(out.leaf("JST", buyer.is_jst ? "1" : "2"));
    TRY(out.leaf("GV", buyer.is_gv ? "1" : "2"));
    return out.close("Podmiot2");
}

// What Podmiot2 and Podmiot2K state of a buyer: its identifier, name and address.
bool same_buyer_data(const m::ContractorSnapshot& a, const m::ContractorSnapshot& b) {
    // Compares after trimming, with absent and blank alike, so a stray space does not count as a
    // change of buyer. Case matters except in the country code. A field that write_buyer_data
    // starts to write must be added here, or a correction changing only that field would produce
    // no Podmiot2K. The JST and GV marks are left out because write_buyer_data does not write
    // them.
    const auto text = [](const std::optional<std::string>& value) { return trimmed_opt(value); };
    return trimmed(a.name) == trimmed(b.name) && a.tax_id_type == b.tax_id_type && text(a.nip) == text(b.nip) &&
           text(a.tax_id_value) == text(b.tax_id_value) && text(a.street) == text(b.street) &&
           text(a.building_number) == text(b.building_number) &&
           text(a.apartment_number) == text(b.apartment_number) && text(a.postal_code) == text(b.postal_code) &&
           text(a.city) == text(b.city) && util::text_util::equals_ignore_ascii_case(trimmed(a.country_code),
                                                                                      trimmed(b.country_code)) &&
           text(a.address_line1) == text(b.address_line1) && text(a.address_line2) == text(b.address_line2);
}

// A correction that changes the buyer's data states the buyer as on each corrected invoice
// (Podmiot2K), once for each buyer it differs from.
util::Result<void> write_podmiot2k(Fa& out, const m::ContractorSnapshot* buyer,
                                   std::span<const m::InvoiceCorrectionLink> corrections) {
    // With no present buyer there is nothing for the earlier ones to differ from.
    if (buyer == nullptr) return {};
    // Holds pointers into the corrections span, which stays unchanged while this runs.
    std::vector<const m::ContractorSnapshot*> written;
    for (const auto& link : corrections) {
        if (!link.original_buyer || same_buyer_data(*link.original_buyer, *buyer)) continue;
        // Buyers already stated are skipped. With corrected invoices for buyers A, A and B and a
        // present buyer B, the first A is written, the second is found in the list, and B equals
        // the present buyer, so one Podmiot2K results.
        if (std::any_of(written.begin(), written.end(),
                        [&](const auto* done) { return same_buyer_data(*done, *link.original_buyer); }))
            continue;
        TRY(out.open("Podmiot2K"));
        TRY(write_buyer_data(out, *link.original_buyer));
        TRY(out.close("Podmiot2K"));
        written.push_back(&*link.original_buyer);
    }
    return {};
}

util::Result<void> write_podmiot3(Fa& out, const m::AdditionalSubject& s) {
    TRY(out.open("Podmiot3"));
    TRY(out.open("DaneIdentyfikacyjne"));
    if (s.tax_id_type == "NIP") {
        if (!s.nip)
            return std::unexpected(
                std::string("Dodatkowy podmiot z identyfikatorem NIP musi mieć wypełniony numer NIP"));
        auto nip = fa3_nip(fmt::format("NIP podmiotu trzeciego \"{}\"", s.name), *s.nip);
        if (!nip) return std::unexpected(std::move(nip.error()));
        TRY(out.leaf("NIP", *nip));
    } else if (s.tax_id_type == "IDWEW") {
        if (!s.tax_id_value) {
            return std::unexpected(
                std::string("Dodatkowy podmiot musi mieć wypełniony identyfikator wewnętrzny jednostki"));
        }
        // Unlike the NIP, this identifier is not normalised: it must already fit the format,
        // because it is written exactly as given.
        if (!is_valid_idwew(*s.tax_id_value)) {
            return std::unexpected("Identyfikator wewnętrzny jednostki '" + *s.tax_id_value +
                                   "' nie pasuje do formatu NIP-XXXXX (np. 1234567890-00001)");
        }
        TRY(out.leaf("IDWew", *s.tax_id_value));
    } else if (s.tax_id_type == "VAT_EU") {
        if (!s.tax_id_value)
            return std::unexpected(std::string("Dodatkowy podmiot z UE musi mieć wypełniony numer VAT UE"));
        TRY(write_vat_eu_id(out, *s.tax_id_value));
    } else if (s.tax_id_type == "OTHER") {
        TRY(write_other_id(out, s.tax_id_value, s.country_code));
    } else if (s.tax_id_type == "NONE") {
        TRY(out.leaf("BrakID", "1"));
    } else {
        // An unknown type is an error here, so a new identifier type has to get a branch above
        // before a third party can use it.
        return std::unexpected("Nieobsługiwany typ identyfikatora podatkowego dla Podmiot3: '" + s.tax_id_type + "'");
    }
    TRY(out.leaf("Nazwa", s.name));
    TRY(out.close("DaneIdentyfikacyjne"));

    const std::string country = trimmed(s.country_code);
    // A third party's address is optional. Free lines win; otherwise a building number with a
    // street or a city is enough, and with less than that the Adres element is omitted without an
    // error. write_buyer_data, by contrast, refuses a buyer with an incomplete structured address.
    if (const auto free_lines = s.free_address_lines()) {
        TRY(out.open("Adres"));
        TRY(out.leaf("KodKraju", country));
        TRY(write_free_address_lines(out, free_lines->line1, free_lines->line2));
        TRY(out.close("Adres"));
    } else if (const std::string* building = present(s.building_number);
               building != nullptr && (present(s.street) || present(s.city))) {
        TRY(out.open("Adres"));
        TRY(out.leaf("KodKraju", country));
        // With no street the city opens the line, which is why the condition above asks for one of
        // the two.
        TRY(out.leaf("AdresL1", trimmed(format_address_l1(s.street.value_or(""), *building, s.apartment_number,
                                                          s.city.value_or("")))));
        // Empty when neither postal code nor city is known. The element is then left out, as leaf
        // would refuse a blank AdresL2.
        const std::string l2 = format_address_l2(s.postal_code.value_or(""), s.city.value_or(""));
        if (!l2.empty()) TRY(out.leaf("AdresL2", l2));
        TRY(out.close("Adres"));
    }
    // The schema takes either Rola or the pair RolaInna (fixed "1") with OpisRoli.
    if (present(s.rola_inna) && present(s.opis_roli)) {
        TRY(out.leaf("RolaInna", "1"));
        TRY(out.leaf("OpisRoli", trimmed_opt(s.opis_roli)));
    } else {
        // The number counts only when no other role with a description is given, so its range is
        // tested here and not earlier.
        if (s.rola < 1 || s.rola > 11) {
            return refused(fmt::format("Rola podmiotu trzeciego \"{}\"", s.name), std::to_string(s.rola),
                           "rola od 1 do 11 albo rola inna z opisem");
        }
        TRY(out.leaf("Rola", std::to_string(s.rola)));
    }
    if (const std::string* udzial = present(s.udzial)) {
        // The normalised share is written, with a point and no percent sign, not the text as
        // entered.
        auto share = fa3_share(*udzial);
        if (!share) return std::unexpected(std::move(share.error()));
        TRY(out.leaf("Udzial", *share));
    }
    if (present(s.nr_klienta)) TRY(out.leaf("NrKlienta", trimmed_opt(s.nr_klienta)));
    return out.close("Podmiot3");
}

// ---- Fa ----

struct RateGroup {
    // One group of VAT rates and the elements its sums go into. An empty second code means the
    // group has a single rate; an empty vat or vat_pln means it has no such element, and write_fa
    // tests for that before writing.
    std::string_view codes[2];
    std::string_view net;
    std::string_view vat;
    std::string_view vat_pln;
};

// The row order is the order in which write_fa writes the sums, because rate_fields returns the
// groups by index. The same indices go to callers of the rate_group_ functions, so moving a row
// changes both. A row for rate "8" is at index 1 and leads to P_13_2, P_14_2 and P_14_2W.
constexpr std::array<RateGroup, 11> RATE_GROUPS{{
    {{"23", "22"}, "P_13_1", "P_14_1", "P_14_1W"},
    {{"8", "7"}, "P_13_2", "P_14_2", "P_14_2W"},
    {{"5", ""}, "P_13_3", "P_14_3", "P_14_3W"},
    {{"4", "3"}, "P_13_4", "P_14_4", "P_14_4W"},
    {{"0", "0 KR"}, "P_13_6_1", "", ""},
    {{"0 WDT", ""}, "P_13_6_2", "", ""},
    {{"0 EX", ""}, "P_13_6_3", "", ""},
    {{"zw", ""}, "P_13_7", "", ""},
    {{"np", "np I"}, "P_13_8", "", ""},
    {{"np II", ""}, "P_13_9", "", ""},
    {{"oo", ""}, "P_13_10", "", ""},
}};

// Decides whether write_fa demands and writes the correction block. A new correcting type must be
// added here as well as in rodzaj_faktury.
bool is_correcting(records::InvoiceType type) {
    return type == records::InvoiceType::VAT_CORRECTING || type == records::InvoiceType::ADVANCE_CORRECTING ||
           type == records::InvoiceType::SETTLEMENT_CORRECTING;
}

util::Result<std::string_view> rodzaj_faktury(records::InvoiceType type) {
    using T = records::InvoiceType;
    // There is no default label, so a compiler that warns about unhandled enumerators will point
    // here when a type is added. MARGIN shares the kind VAT; what sets such an invoice apart is
    // stated in PMarzy and in the P_13_11 sum.
    switch (type) {
        case T::VAT:
        case T::MARGIN:
            return std::string_view("VAT");
        case T::VAT_CORRECTING:
            return std::string_view("KOR");
        case T::ADVANCE:
            return std::string_view("ZAL");
        case T::ADVANCE_CORRECTING:
            return std::string_view("KOR_ZAL");
        case T::SETTLEMENT:
            return std::string_view("ROZ");
        case T::SETTLEMENT_CORRECTING:
            return std::string_view("KOR_ROZ");
        case T::SIMPLIFIED:
            return std::string_view("UPR");
        case T::RR:
            break;
    }
    // FA(3) has no kind for a VAT RR invoice (it has a form of its own, FA_RR).
    return std::unexpected(
        std::string("Faktura VAT RR nie ma postaci FA(3): KSeF przyjmuje ją w osobnej strukturze FA_RR, której "
                    "program nie wysyła. Nie można wygenerować XML."));
}

// Under the margin procedure the document shows neither rate nor VAT: only the sale value.
bool is_margin(const m::Invoice& inv) { return m::is_margin(inv.invoice_type, inv.margin_procedure_type); }

// The elements go out in the fixed order of the calls. rate is null for an invoice in PLN. margin
// suppresses P_12 and forces the net pricing branch, even for a line that has a unit gross price.
util::Result<void> write_fa_wiersz_impl(Fa& out, const m::InvoiceLineItem& line, std::optional<double> rate,
                                        bool margin) {
    TRY(out.open("FaWiersz"));
    TRY(out.leaf("NrWierszaFa", std::to_string(line.line_number)));
    // The same limit as P_7 has in TEXT_LIMITS, tested earlier for a message that speaks of the
    // item's name instead of the element. The two limits must change together. A blank name is
    // still left to leaf to refuse.
    if (const auto chars = collapsed_char_count(line.name); chars > 512) {
        return std::unexpected(
            fmt::format("Nazwa pozycji {} może mieć najwyżej 512 znaków (ma {}).", line.line_number, chars));
    }
    TRY(out.leaf("P_7", line.name));
    // Blank optional codes (older rows and products hold '') are left out: the schema takes no
    // empty element.
    if (const std::string* pkwiu = present(line.pkwiu)) TRY(out.leaf("PKWiU", *pkwiu));
    if (const std::string* cn_code = present(line.cn_code)) TRY(out.leaf("CN", *cn_code));
    if (const std::string* unit = present(line.unit)) TRY(out.leaf("P_8A", *unit));
    // Quantities keep up to 6 fraction digits and unit prices up to 8, as FA(3) allows.
    auto quantity = exact_trimmed_amount(line.quantity, QUANTITY_MAX_DIGITS, "P_8B");
    if (!quantity) return std::unexpected(quantity.error());
    TRY(out.leaf("P_8B", *quantity));
    // A line states one of two sets: P_9B with P_11A when priced from gross, or P_9A, perhaps
    // P_10, and P_11 when priced from net.
    if (line.unit_gross_price && !margin) {
        // Priced from gross: the document states the unit gross price and the gross value, which
        // the line's amounts come from (any discount is inside the unit gross price).
        auto price = exact_trimmed_amount(*line.unit_gross_price, UNIT_PRICE_MAX_DIGITS, "P_9B");
        if (!price) return std::unexpected(price.error());
        TRY(out.leaf("P_9B", *price));
        TRY(out.amount("P_11A", line.gross_amount));
    } else {
        auto price = exact_trimmed_amount(line.unit_net_price, UNIT_PRICE_MAX_DIGITS, "P_9A");
        if (!price) return std::unexpected(price.error());
        TRY(out.leaf("P_9A", *price));
        // P_9A is the price before the discount: the discount goes into P_10 as an amount.
        // P_10 is what the discount took: the undiscounted net less P_11, so the two add up
        // (a full discount took all of it).
        if (line.discount_percent && *line.discount_percent > 0 && *line.discount_percent <= 100) {
            // Taken as a difference rather than worked out from the percentage, so rounding cannot
            // pull P_10 and P_11 apart. With quantity 2, price 100.00 and a net amount of 180.00
            // after 10 percent, 20000 less 18000 grosze gives 20.00. A percentage of 0, or one
            // outside the range, writes no P_10.
            const std::int64_t undiscounted = util::product_grosze(line.quantity, line.unit_net_price);
            TRY(out.amount_grosze("P_10", undiscounted - util::to_grosze(line.net_amount)));
        }
        TRY(out.amount("P_11", line.net_amount));
    }
    if (!margin) {
        auto p12 = vat_rate_to_p12(line.vat_rate);
        if (!p12) return std::unexpected(p12.error());
        TRY(out.leaf("P_12", *p12));
    }
    if (const std::string* gtu_code = present(line.gtu_code)) TRY(out.leaf("GTU", *gtu_code));
    // The invoice's one VAT rate of exchange, repeated on each line of a foreign-currency invoice
    // that has one.
    if (rate) TRY(out.rate4("KursWaluty", *rate));
    // Marks a line showing the state before the correction; write_adnotacje likewise ignores such
    // lines when it looks for reverse charge.
    if (line.is_before_correction) TRY(out.leaf("StanPrzed", "1"));
    return out.close("FaWiersz");
}

util::Result<void> write_fa_wiersz(Fa& out, const m::InvoiceLineItem& line, std::optional<double> rate, bool margin) {
    // Messages about an element begin with "Pole " and do not say which line they concern, so the
    // number is put in front: "Pozycja 3: Pole P_8A ...". The test depends on that exact wording
    // in check_text, check_length and the number formatters. The name-length message already
    // carries the line number and passes unchanged.
    auto done = write_fa_wiersz_impl(out, line, rate, margin);
    if (!done && done.error().starts_with("Pole ")) {
        return std::unexpected(fmt::format("Pozycja {}: {}", line.line_number, done.error()));
    }
    return done;
}

util::Result<void> write_adnotacje(Fa& out, const m::Invoice& inv, std::span<const m::InvoiceVatSummary> summary,
                                   std::span<const m::InvoiceLineItem> lines) {
    TRY(out.open("Adnotacje"));
    // Here, as in Podmiot2, 1 means yes and 2 means no.
    TRY(out.leaf("P_16", inv.is_cash_accounting ? "1" : "2"));
    TRY(out.leaf("P_17", inv.is_self_billing ? "1" : "2"));
    // Lines the buyer accounts for ("oo" at home, "np II" services in the EU) make the invoice
    // a reverse-charge one even when the flag was not set; a self-billed invoice cannot be one.
    const bool buyer_accounts = std::any_of(lines.begin(), lines.end(), [](const auto& line) {
        // A line showing the state before a correction says nothing about how the corrected sale
        // is taxed.
        return !line.is_before_correction && (line.vat_rate == "oo" || line.vat_rate == "np II");
    });
    // An explicit flag always counts; self-billing only stops the conclusion drawn from the lines.
    const bool reverse_charge = inv.is_reverse_charge || (buyer_accounts && !inv.is_self_billing);
    TRY(out.leaf("P_18", reverse_charge ? "1" : "2"));
    TRY(out.leaf("P_18A", inv.is_split_payment ? "1" : "2"));
    TRY(out.open("Zwolnienie"));
    // A margin sale shows no rate, so no exemption either.
    const bool has_exempt = !is_margin(inv) && std::any_of(summary.begin(), summary.end(),
                                                           [](const auto& row) { return row.vat_rate == "zw"; });
    // The summary decides that there is an exemption, and the lines must then explain it. Both
    // have to agree, or one of the errors below results.
    if (has_exempt) {
        TRY(out.leaf("P_19", "1"));
        // FA(3) takes one basis (P_19A statute, P_19B directive, P_19C other) in one field of up
        // to 256 characters: distinct texts of one kind are joined, two kinds cannot be stated.
        static constexpr std::array<std::string_view, 3> TYPES{"statute", "directive", "other"};
        // Runs parallel to TYPES and KINDS: the position found in TYPES picks the element and the
        // words for the message, so the three must keep the same order.
        static constexpr std::array<std::string_view, 3> ELEMENTS{"P_19A", "P_19B", "P_19C"};
        static constexpr std::array<std::string_view, 3> KINDS{"przepis ustawy", "przepis dyrektywy", "inna podstawa"};
        std::optional<std::size_t> kind;
        std::vector<std::string> bases;
        // Lines from before a correction are not skipped here, so an exempt one must state its
        // basis too.
        for (const auto& line : lines) {
            if (line.vat_rate != "zw") continue;
            const std::string basis = line.vat_exemption_reason ? trimmed(*line.vat_exemption_reason) : std::string();
            if (basis.empty() || !line.vat_exemption_reason_type) {
                return std::unexpected(fmt::format(
                    "Pozycja {} jest zwolniona z VAT (zw), ale nie podaje podstawy zwolnienia (jej rodzaju: przepis "
                    "ustawy, dyrektywy albo inna podstawa, i treści). Uzupełnij podstawę zwolnienia.",
                    line.line_number));
            }
            const auto it = std::find(TYPES.begin(), TYPES.end(), *line.vat_exemption_reason_type);
            if (it == TYPES.end()) {
                return std::unexpected("Nieznany typ podstawy zwolnienia z VAT: '" + *line.vat_exemption_reason_type +
                                       "'. Dozwolone wartości: statute, directive, other.");
            }
            const auto index = static_cast<std::size_t>(it - TYPES.begin());
            // The first exempt line fixes the kind, and a later line of another kind is refused: a
            // statute on one line and a directive on the next cannot share one element.
            if (kind && *kind != index) {
                return std::unexpected(fmt::format(
                    "Pozycje zwolnione z VAT podają podstawy różnych rodzajów ({} i {}), a faktura może wskazać "
                    "tylko jeden rodzaj podstawy zwolnienia. Wystaw osobne faktury albo ujednolić podstawę.",
                    KINDS[*kind], KINDS[index]));
            }
            kind = index;
            // Keeps the order in which the texts first appear, so bases A, B, A become "A; B".
            if (std::find(bases.begin(), bases.end(), basis) == bases.end()) bases.push_back(basis);
        }
        // Reached when the summary holds a "zw" row but no line has that rate.
        if (!kind) {
            return std::unexpected(std::string(
                "Faktura wykazuje sprzedaż zwolnioną z VAT (zw), ale żadna pozycja nie podaje podstawy zwolnienia "
                "(przepisu ustawy, dyrektywy albo innej podstawy). Uzupełnij podstawę zwolnienia."));
        }
        std::string joined;
        for (const auto& basis : bases) joined += (joined.empty() ? "" : "; ") + basis;
        // leaf would apply the same limit, but its message would name only the element; this one
        // says that the texts of several lines have been put together.
        if (const auto chars = collapsed_char_count(joined); chars > 256) {
            return std::unexpected(
                fmt::format("Podstawy zwolnienia z VAT pozycji faktury mogą mieć razem najwyżej 256 znaków (mają {}), "
                            "bo dokument podaje jedną podstawę dla całej faktury. Skróć je albo ujednolić.",
                            chars));
        }
        TRY(out.leaf(ELEMENTS[*kind], joined));
    } else {
        TRY(out.leaf("P_19N", "1"));
    }
    TRY(out.close("Zwolnienie"));
    TRY(out.open("NoweSrodkiTransportu"));
    // These entries are fixed: no field of the invoice feeds P_22N or P_23.
    TRY(out.leaf("P_22N", "1"));
    TRY(out.close("NoweSrodkiTransportu"));
    TRY(out.leaf("P_23", "2"));
    TRY(out.open("PMarzy"));
    if (inv.margin_procedure_type) {
        const auto& type = *inv.margin_procedure_type;
        // The procedure picks the flag that goes with P_PMarzy. An unknown one is refused before
        // anything is written for it, since the block would otherwise claim a margin procedure
        // without naming it.
        const char* flag = type == "TRAVEL"         ? "P_PMarzy_2"
                           : type == "USED_GOODS"   ? "P_PMarzy_3_1"
                           : type == "ART"          ? "P_PMarzy_3_2"
                           : type == "COLLECTIBLES" ? "P_PMarzy_3_3"
                                                    : nullptr;
        if (flag == nullptr) return std::unexpected("Nieznany typ procedury marży: '" + type + "'");
        TRY(out.leaf("P_PMarzy", "1"));
        TRY(out.leaf(flag, "1"));
    } else {
        TRY(out.leaf("P_PMarzyN", "1"));
    }
    TRY(out.close("PMarzy"));
    return out.close("Adnotacje");
}

util::Result<void> write_rozliczenie(Fa& out, std::span<const m::PaymentAdjustment> adjustments, double gross_total) {
    if (adjustments.empty()) return {};
    // Added up as whole grosze, so no binary fractions build up, and with saturating addition, so
    // an extreme sum stops at the limit instead of wrapping round.
    std::int64_t charges = 0;
    std::int64_t deductions = 0;
    for (const auto& a : adjustments) {
        if (a.kind == records::PaymentAdjustmentKind::charge) {
            charges = util::add_saturating(charges, util::to_grosze(a.amount));
        } else {
            deductions = util::add_saturating(deductions, util::to_grosze(a.amount));
        }
    }
    // Charges plus gross less deductions. The smallest 64-bit value has no positive counterpart
    // and negating it is undefined, so it is replaced by the largest. With a gross total of
    // 100.00, a charge of 5.00 and deductions of 120.00 the balance is 500 + 10000 - 12000 = -1500
    // grosze.
    const std::int64_t balance = util::add_saturating(util::add_saturating(charges, util::to_grosze(gross_total)),
                                                      deductions == std::numeric_limits<std::int64_t>::min()
                                                          ? std::numeric_limits<std::int64_t>::max()
                                                          : -deductions);
    TRY(out.open("Rozliczenie"));
    // A blank reason would leave Powod empty, which the schema refuses.
    auto reason = [](const std::string& text) {
        const std::string t = trimmed(text);
        return t.empty() ? std::string("(brak powodu)") : t;
    };
    // Charges come before deductions whatever their order in the input, each kind followed by its
    // own sum. A kind without entries gets no sum either.
    for (const auto& kind : {records::PaymentAdjustmentKind::charge, records::PaymentAdjustmentKind::deduction}) {
        const bool charge = kind == records::PaymentAdjustmentKind::charge;
        bool any = false;
        for (const auto& a : adjustments) {
            if (a.kind != kind) continue;
            any = true;
            TRY(out.open(charge ? "Obciazenia" : "Odliczenia"));
            TRY(out.amount("Kwota", a.amount));
            TRY(out.leaf("Powod", reason(a.reason)));
            TRY(out.close(charge ? "Obciazenia" : "Odliczenia"));
        }
        if (any) {
            TRY(out.amount_grosze(charge ? "SumaObciazen" : "SumaOdliczen", charge ? charges : deductions));
        }
    }
    // The sign chooses the element and the amount is written positive: -1500 becomes DoRozliczenia
    // 15.00. A balance of exactly zero goes out as DoZaplaty.
    if (balance < 0) {
        TRY(out.amount_grosze("DoRozliczenia", -balance));
    } else {
        TRY(out.amount_grosze("DoZaplaty", balance));
    }
    return out.close("Rozliczenie");
}

util::Result<void> write_platnosc(Fa& out, const m::Invoice& inv, std::span<const m::BankAccountSnapshot> accounts) {
    if (accounts.empty() && !inv.due_date && !inv.payment_method) return {};
    TRY(out.open("Platnosc"));
    if (inv.is_paid) {
        // Without a recorded payment date the invoice counts as paid on the day of issue, and that
        // day must then meet the bound for payment dates.
        const std::string& paid_on = inv.payment_date ? *inv.payment_date : inv.issue_date;
        TRY(check_date("DataZaplaty", paid_on, kFirstPaymentDate));
        TRY(out.leaf("Zaplacono", "1"));
        TRY(out.leaf("DataZaplaty", paid_on));
    }
    if (inv.due_date) {
        TRY(check_date("Termin", *inv.due_date, kFirstPaymentDate));
        TRY(out.open("TerminPlatnosci"));
        TRY(out.leaf("Termin", *inv.due_date));
        TRY(out.close("TerminPlatnosci"));
    }
    if (inv.payment_method) {
        std::optional<std::string> description;
        // The invoice's own description comes first. Only the method "other" falls back on a
        // description drawn from the bank accounts.
        if (present(inv.payment_description)) {
            description = inv.payment_description;
        } else if (*inv.payment_method == "other") {
            description = db::bank_account_kinds::other_position_description(accounts);
        }
        std::optional<std::string_view> desc_view;
        // A view into description, which therefore has to stay alive and unchanged until
        // to_fa3_form has returned.
        if (description) desc_view = *description;
        auto form = db::payment_methods::to_fa3_form(*inv.payment_method, desc_view);
        if (!form) return std::unexpected(form.error());
        // The method becomes either a code from the schema's list or, for one without a code, the
        // mark PlatnoscInna with a description. leaf refuses that description when it is blank.
        if (const auto* code = std::get_if<db::payment_methods::FormaPlatnosci>(&*form)) {
            TRY(out.leaf("FormaPlatnosci", code->code));
        } else {
            TRY(out.leaf("PlatnoscInna", "1"));
            TRY(out.leaf("OpisPlatnosci", std::get<db::payment_methods::PlatnoscInna>(*form).description));
        }
    }
    for (const auto& account : accounts) {
        // Entries of this kind get no RachunekBankowy; they can still supply the payment
        // description above.
        if (account.kind == db::bank_account_kinds::KIND_OTHER) continue;
        auto filled = [](const std::optional<std::string>& v) { return v && !v->empty() ? &*v : nullptr; };
        const std::string* iban = filled(account.iban);
        const std::string* account_number = filled(account.account_number);
        // use_iban states a preference, not a requirement: if the preferred number is empty, the
        // other one is used.
        const std::string* number = inv.use_iban ? (iban != nullptr ? iban : account_number)
                                                 : (account_number != nullptr ? account_number : iban);
        // An account with neither number is logged and passed over, and the invoice is still
        // written. A number that is present but malformed fails the whole document instead.
        if (number == nullptr) {
            logger()->warn("Bank account snapshot '{}' has no account_number or iban; skipping RachunekBankowy in XML",
                           account.account_name);
            continue;
        }
        auto nrb = fa3_account(*number);
        if (!nrb) return std::unexpected(std::move(nrb.error()));
        std::optional<std::string> swift;
        if (const std::string* swift_code = present(account.swift)) {
            auto code = fa3_swift(*swift_code);
            if (!code) return std::unexpected(std::move(code.error()));
            swift = std::move(*code);
        }
        TRY(out.open("RachunekBankowy"));
        TRY(out.leaf("NrRB", *nrb));
        if (swift) TRY(out.leaf("SWIFT", *swift));
        if (const std::string* bank_name = present(account.bank_name)) TRY(out.leaf("NazwaBanku", *bank_name));
        if (const std::string* description = present(account.opis_rachunku))
            TRY(out.leaf("OpisRachunku", *description));
        TRY(out.close("RachunekBankowy"));
    }
    return out.close("Platnosc");
}

// The text in pieces of at most 256 characters, each ending after a blank where one lies in
// its second half, none of them blank.
std::vector<std::string> note_parts(std::string_view text) {
    // A text of 300 characters whose 201st is a blank is first cut at 256. The blank has 200
    // characters before it, at least 128, so the first piece has 200 characters and the second the
    // remaining 99. With its last blank in the first half, the text is cut in mid-word at 256.
    constexpr std::size_t kMax = 256;
    std::vector<std::string> parts;
    while (!text.empty()) {
        auto [head, rest] = split_chars(text, kMax);
        if (!rest.empty()) {
            // A search by bytes is sound here, because an ASCII blank cannot occur inside a
            // multi-byte UTF-8 character. The position is in bytes, hence the separate count of
            // characters after it.
            const auto blank = head.find_last_of(" \n\t");
            if (blank != std::string_view::npos && char_count(head.substr(0, blank)) >= kMax / 2) {
                rest = text.substr(blank + 1);
                head = head.substr(0, blank);
            }
        }
        const std::string piece = trimmed(head);
        if (!piece.empty()) parts.push_back(piece);
        // Each round takes at least one character off, so the loop ends. Trimming the rest also
        // keeps blanks at the cut from using up room in the next piece.
        text = util::text_util::trim(rest);
    }
    return parts;
}

util::Result<void> write_fa(Fa& out, const m::Invoice& inv, const m::ContractorSnapshot* buyer,
                            std::span<const m::InvoiceLineItem> lines, std::span<const m::InvoiceVatSummary> summary,
                            std::span<const m::BankAccountSnapshot> accounts,
                            std::span<const m::InvoiceAdvanceLink> advances,
                            std::span<const m::InvoiceCorrectionLink> corrections,
                            std::span<const m::PaymentAdjustment> adjustments) {
    // leaf knows nothing of currencies or dates, since their elements are not in TEXT_LIMITS, so
    // such values are checked just before they are written, here and further down.
    TRY(check_currency("KodWaluty", inv.currency_code));
    TRY(check_date("P_1", inv.issue_date, kFirstInvoiceDate));
    TRY(out.open("Fa"));
    TRY(out.leaf("KodWaluty", inv.currency_code));
    TRY(out.leaf("P_1", inv.issue_date));
    if (present(inv.issue_place)) TRY(out.leaf("P_1M", trimmed_opt(inv.issue_place)));
    TRY(out.leaf("P_2", inv.invoice_number));
    // A delivery period without a single sale date is written as the period.
    if (!inv.sale_date && present(inv.period_start) && present(inv.period_end)) {
        // Taken only when there is no sale date and both ends of the period are filled in. With
        // just one end given, the branch below writes a single date.
        const std::string from = trimmed_opt(inv.period_start);
        const std::string to = trimmed_opt(inv.period_end);
        TRY(check_date("P_6_Od", from, kFirstInvoiceDate));
        TRY(check_date("P_6_Do", to, kFirstInvoiceDate));
        TRY(out.open("OkresFa"));
        TRY(out.leaf("P_6_Od", from));
        TRY(out.leaf("P_6_Do", to));
        TRY(out.close("OkresFa"));
    } else {
        // A sale without a date of its own is taken to have happened on the day of issue.
        const std::string& sold_on = inv.sale_date ? *inv.sale_date : inv.issue_date;
        TRY(check_date("P_6", sold_on, kFirstInvoiceDate));
        TRY(out.leaf("P_6", sold_on));
    }

    // Null for PLN even if a rate is stored. The same value decides on the P_14_xW elements and on
    // KursWaluty in the lines.
    const std::optional<double> rate = inv.currency_code == "PLN" ? std::nullopt : inv.vat_exchange_rate;
    // VAT of a foreign-currency invoice must also be stated in PLN (P_14_xW), which takes a rate.
    if (inv.currency_code != "PLN" && !rate && !is_margin(inv)) {
        // A rate the table does not know counts as bearing no VAT here; the loop over the groups
        // below refuses it by name.
        const bool bears_vat = std::any_of(summary.begin(), summary.end(), [](const auto& row) {
            const auto index = vat_rate_to_field_index(row.vat_rate);
            return index && !RATE_GROUPS[*index].vat_pln.empty();
        });
        if (bears_vat) {
            return std::unexpected(fmt::format(
                "Faktura w walucie {} z podatkiem VAT nie ma kursu do przeliczenia VAT na złote. Kurs pobiera się z "
                "NBP — spróbuj ponownie, gdy NBP będzie dostępny, albo wpisz kurs VAT w edycji faktury.",
                inv.currency_code));
        }
    }

    if (is_margin(inv)) {
        // Under the margin procedure one element carries the gross sum of all summary rows, and
        // the group sums below are skipped because fields is then empty.
        std::int64_t value = 0;
        for (const auto& row : summary) value = util::add_saturating(value, util::to_grosze(row.gross_amount));
        TRY(out.amount_grosze("P_13_11", value));
    }
    const auto fields = is_margin(inv) ? std::vector<RateField>{} : rate_fields(summary);
    for (const auto& g : fields) {
        // rate_fields leaves the index empty for a rate it does not know. Asking again for that
        // code yields the message; front() is valid because rate_fields stores a code in each
        // field it returns.
        if (!g.index) return std::unexpected(vat_rate_to_field_index(g.codes.front()).error());
        const auto& spec = RATE_GROUPS[*g.index];
        TRY(out.amount(spec.net, g.net));
        if (!spec.vat.empty()) TRY(out.amount(spec.vat, g.vat));
        if (!spec.vat_pln.empty() && rate) {
            // The VAT is rounded to grosze before conversion, so the PLN amount follows from the
            // figure shown in P_14_x: 23.00 at a rate of 4.25 gives 97.75.
            const double w = util::money_product(util::round_money(g.vat), *rate);
            if (!std::isfinite(w)) {
                return std::unexpected(fmt::format(
                    "Nieprawidłowa wartość {} (faktura id={}, pole {}): vat_amount={}, kurs={} — wynik nie jest "
                    "liczbą skończoną",
                    spec.vat_pln, inv.id, spec.net, shortest(g.vat), shortest(*rate)));
            }
            TRY(out.amount(spec.vat_pln, w));
        }
    }
    TRY(out.amount("P_15", inv.gross_total));
    TRY(write_adnotacje(out, inv, summary, lines));
    auto rodzaj = rodzaj_faktury(inv.invoice_type);
    if (!rodzaj) return std::unexpected(rodzaj.error());
    TRY(out.leaf("RodzajFaktury", *rodzaj));
    if (is_correcting(inv.invoice_type)) {
        // Reason, type and at least one corrected invoice are all demanded before any element of
        // the correction block is written.
        if (!inv.correction_reason) {
            return std::unexpected(std::string("Faktura korygująca wymaga PrzyczynaKorekty do wygenerowania XML"));
        }
        if (!inv.correction_type) {
            return std::unexpected(std::string("Faktura korygująca wymaga TypKorekty do wygenerowania XML"));
        }
        if (corrections.empty()) {
            return std::unexpected(std::string(
                "Faktura korygująca wymaga przynajmniej jednej referencji do faktury korygowanej (DaneFaKorygowanej)"));
        }
        TRY(out.leaf("PrzyczynaKorekty", *inv.correction_reason));
        TRY(out.leaf("TypKorekty", *inv.correction_type));
        for (const auto& link : corrections) {
            TRY(check_date("DataWystFaKorygowanej", link.original_issue_date, kFirstInvoiceDate));
            TRY(out.open("DaneFaKorygowanej"));
            TRY(out.leaf("DataWystFaKorygowanej", link.original_issue_date));
            TRY(out.leaf("NrFaKorygowanej", link.original_invoice_number));
            // A corrected invoice with a KSeF number gets the mark NrKSeF and the number; one
            // without gets NrKSeFN instead. Its ordinary number is written in both cases.
            if (link.original_ksef_number) {
                TRY(out.leaf("NrKSeF", "1"));
                TRY(out.leaf("NrKSeFFaKorygowanej", *link.original_ksef_number));
            } else {
                TRY(out.leaf("NrKSeFN", "1"));
            }
            TRY(out.close("DaneFaKorygowanej"));
        }
        if (present(inv.correction_period)) TRY(out.leaf("OkresFaKorygowanej", trimmed_opt(inv.correction_period)));
        // Comes after the list of corrected invoices, and writes nothing when the buyer's data has
        // not changed.
        TRY(write_podmiot2k(out, buyer, corrections));
    }
    if (present(inv.notes)) {
        // One entry takes 256 characters; longer notes go on in further entries.
        for (const auto& part : note_parts(trimmed_opt(inv.notes))) {
            // All entries carry the same key and follow the order of the text, so a reader can put
            // the note together again.
            TRY(out.open("DodatkowyOpis"));
            TRY(out.leaf("Klucz", "Uwagi"));
            TRY(out.leaf("Wartosc", part));
            TRY(out.close("DodatkowyOpis"));
        }
    }
    if (inv.invoice_type == records::InvoiceType::SETTLEMENT) {
        for (const auto& link : advances) {
            TRY(out.open("FakturaZaliczkowa"));
            // A KSeF number is enough to name the advance invoice; its ordinary number is written
            // only in the other branch.
            if (link.advance_ksef_number) {
                TRY(out.leaf("NrKSeFFaZaliczkowej", *link.advance_ksef_number));
            } else {
                // Outside KSeF the advance is named by its number, which the schema requires.
                TRY(out.leaf("NrKSeFZN", "1"));
                TRY(out.leaf("NrFaZaliczkowej", link.advance_invoice_number));
            }
            TRY(out.close("FakturaZaliczkowa"));
        }
    }
    for (const auto& line : lines) TRY(write_fa_wiersz(out, line, rate, is_margin(inv)));
    TRY(write_rozliczenie(out, adjustments, inv.gross_total));
    TRY(write_platnosc(out, inv, accounts));
    // This is the rate held in exchange_rate_info, separate from vat_exchange_rate, which converts
    // the VAT above. An invoice may have either, both or neither.
    if (inv.currency_code != "PLN" && inv.exchange_rate_info) {
        TRY(check_currency("WalutaUmowna", inv.currency_code));
        TRY(out.open("WarunkiTransakcji"));
        TRY(out.rate4("KursUmowny", inv.exchange_rate_info->rate));
        TRY(out.leaf("WalutaUmowna", inv.currency_code));
        TRY(out.close("WarunkiTransakcji"));
    }
    return out.close("Fa");
}

std::string utc_now_text() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    // The format ends in a literal Z, which is true only of UTC; local time here would give a
    // wrong moment. gmtime_r fills the caller's struct, so threads do not share a buffer.
    gmtime_r(&now, &tm);
    std::array<char, 32> buf{};
    const auto n = std::strftime(buf.data(), buf.size(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(buf.data(), n);
}

}  // namespace

// ---- public helpers ----

std::size_t schema_char_count(std::string_view text) { return collapsed_char_count(text); }

// Trims and splits just as write_fa does for the notes, so the count equals the number of
// DodatkowyOpis entries the document will have. Both uses must stay in step.
std::size_t notes_entry_count(std::string_view notes) { return note_parts(trimmed(notes)).size(); }

// Runs the same check as the writer, so a share accepted here is not refused later in
// write_podmiot3.
bool is_share_in_percent(std::string_view text) { return fa3_share(text).has_value(); }

// Replaces XML's five reserved characters in a single pass, so the ampersand of an entity just
// added is not escaped again. Text that already holds "&amp;" comes out as "&amp;amp;", so it must
// be applied exactly once. Bytes of non-ASCII characters go through unchanged.
std::string escaped_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "&quot;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// The index is a row of RATE_GROUPS and fits the rate_group_ functions. Codes must match exactly,
// blanks included. Both rates of a group give the same index: "23" and "22" are 0.
util::Result<std::size_t> vat_rate_to_field_index(std::string_view code) {
    for (std::size_t i = 0; i < RATE_GROUPS.size(); ++i) {
        for (const auto c : RATE_GROUPS[i].codes) {
            // An unused second code is empty; without this test an empty rate would match the
            // first group that has only one.
            if (!c.empty() && c == code) return i;
        }
    }
    return std::unexpected("Nierozpoznana stawka VAT: '" + std::string(code) + "'. Nie można wygenerować XML.");
}

// Adds the summary rows up by group. Rows "8", "23" and "22" give two fields: index 0 with codes
// 23 and 22, then index 1 with code 8.
std::vector<RateField> rate_fields(std::span<const m::InvoiceVatSummary> vat_summary) {
    std::vector<RateField> known(RATE_GROUPS.size());
    std::vector<RateField> unknown;
    for (const auto& row : vat_summary) {
        const auto index = vat_rate_to_field_index(row.vat_rate);
        RateField* field = nullptr;
        if (index) {
            field = &known[*index];
            field->index = *index;
        } else {
            // Each unknown rate gets a field of its own, with no index, so the caller can show it
            // or refuse it. Adding to unknown may move its elements, but the pointer is used only
            // within this round of the loop.
            auto same = std::find_if(unknown.begin(), unknown.end(),
                                     [&](const RateField& f) { return f.codes.front() == row.vat_rate; });
            field = same != unknown.end() ? &*same : &unknown.emplace_back();
        }
        if (std::find(field->codes.begin(), field->codes.end(), row.vat_rate) == field->codes.end())
            field->codes.push_back(row.vat_rate);
        field->net += row.net_amount;
        field->vat += row.vat_amount;
        field->gross += row.gross_amount;
    }
    // Known groups come in table order, whatever the order of the rows, and groups without a row
    // are dropped. Unknown rates follow in the order first seen.
    std::vector<RateField> out;
    for (auto& field : known)
        if (field.index) out.push_back(std::move(field));
    for (auto& field : unknown) out.push_back(std::move(field));
    return out;
}

// at() throws std::out_of_range for an index outside the table, so pass only indices obtained from
// vat_rate_to_field_index or rate_fields.
bool rate_group_has_vat_in_pln(std::size_t index) { return !RATE_GROUPS.at(index).vat_pln.empty(); }

// The view points at a string literal and stays valid for the life of the program;
// rate_group_vat_field returns an empty one for a group without a VAT element.
std::string_view rate_group_net_field(std::size_t index) { return RATE_GROUPS.at(index).net; }
std::string_view rate_group_vat_field(std::size_t index) { return RATE_GROUPS.at(index).vat; }

util::Result<std::string_view> vat_rate_to_p12(std::string_view code) {
    static constexpr std::array<std::string_view, 14> SAME{"23",   "22",    "8",    "7",  "5",  "4",    "3",
                                                           "0 KR", "0 WDT", "0 EX", "zw", "oo", "np I", "np II"};
    for (const auto c : SAME) {
        // Returns the entry of the table and not the argument, so the view stays valid after the
        // caller's string is gone.
        if (c == code) return c;
    }
    // These two short codes have no P_12 value of the same spelling. Each becomes the code it
    // shares a RATE_GROUPS row with, so the line and the sums agree.
    if (code == "0") return std::string_view("0 KR");
    if (code == "np") return std::string_view("np I");
    return std::unexpected("Nierozpoznana stawka VAT dla P_12: '" + std::string(code) + "'");
}

std::string format_address_l1(std::string_view street, std::string_view building,
                              const std::optional<std::string>& apartment, std::string_view city) {
    // Street "Polna", building "5" and apartment "3" give "Polna 5/3"; without a street, the city
    // "Lipno" gives "Lipno 5/3". With neither, the line starts with a blank, which callers in this
    // code trim off.
    std::string line(util::text_util::trim(street));
    if (line.empty()) line = util::text_util::trim(city);
    line += ' ';
    line += util::text_util::trim(building);
    if (apartment) {
        const auto apt = util::text_util::trim(*apartment);
        if (!apt.empty()) {
            line += '/';
            line += apt;
        }
    }
    return line;
}

// Joins the two with one blank when both are there, otherwise returns whichever is filled. Both
// blank give an empty text, which write_podmiot3 tests for.
std::string format_address_l2(std::string_view postal_code, std::string_view city) {
    const auto postal = util::text_util::trim(postal_code);
    const auto town = util::text_util::trim(city);
    if (!postal.empty() && !town.empty()) return std::string(postal) + " " + std::string(town);
    return std::string(postal.empty() ? town : postal);
}

// Rounds the exact binary value, so 2.675 with two digits gives 2.67, because the stored double
// lies just below. Fa::amount therefore goes through whole grosze for ordinary amounts and comes
// here only for values beyond them.
util::Result<std::string> fixed_amount(double value, int digits, std::string_view field) {
    if (!std::isfinite(value)) {
        return std::unexpected(fmt::format("Pole {} ma nieprawidłową wartość liczbową ({}). Nie można wygenerować XML.",
                                           field, shortest(value)));
    }
    // Large enough for any double with the few fraction digits used here, since the largest has
    // 309 digits before the point.
    std::array<char, 400> buf{};
    const auto [ptr, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, digits);
    if (ec != std::errc()) return std::unexpected(fmt::format("Pole {} ma zbyt dużą wartość", field));
    std::string text(buf.data(), ptr);
    // A small negative value can round to zero and keep its sign: -0.001 with two digits gives
    // "-0.00", which becomes "0.00".
    if (text.front() == '-' && text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);
    return text;
}

util::Result<std::string> trimmed_amount(double value, int max_digits, std::string_view field) {
    // Handed over only for its error message; past this line the value is finite.
    if (!std::isfinite(value)) return fixed_amount(value, max_digits, field);
    // The decimal the value stands for is its shortest round-trip text (the money rule): the
    // binary expansion would turn a typed 98765432.10 into 98765432.09999999.
    std::array<char, 400> buf{};
    const auto [ptr, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
    if (ec != std::errc()) return std::unexpected(fmt::format("Pole {} ma zbyt dużą wartość", field));
    std::string text(buf.data(), ptr);
    // Three cases follow: too many fraction digits are rounded, a whole number gets a point, and
    // anything else stays. With at most six digits 1.2345678 becomes 1.234568, and 2 becomes "2."
    // and is then padded to "2.00".
    auto point = text.find('.');
    if (point != std::string::npos && text.size() - point - 1 > static_cast<std::size_t>(max_digits)) {
        // More fraction digits than the document takes: rounded to its last one.
        auto rounded = fixed_amount(value, max_digits, field);
        if (!rounded) return rounded;
        text = std::move(*rounded);
    } else if (point == std::string::npos) {
        text += ".";
    }
    // Searched again because the text may have been replaced or extended. At least two fraction
    // digits are kept, so 1.5 is written as 1.50.
    point = text.find('.');
    while (text.size() < point + 3) text.push_back('0');
    // Rounding can leave zeros at the end: 1.2999999 with six digits becomes 1.300000, and is cut
    // back to 1.30.
    std::size_t keep = text.size();
    while (keep > point + 3 && text[keep - 1] == '0') --keep;
    text.resize(keep);
    if (text.front() == '-' && text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);
    return text;
}

util::Result<std::string> exact_trimmed_amount(double value, int max_digits, std::string_view field) {
    // Refuses a value with more digits than a double is trusted to keep, rather than writing one
    // that may differ from what was typed. NaN and the infinities skip this test and get their
    // message from trimmed_amount.
    if (std::isfinite(value) && util::significant_digits(value) > util::kExactSignificantDigits) {
        return std::unexpected(fmt::format(
            "Pole {} ma więcej niż {} cyfr znaczących ({}), a program przechowuje dokładnie najwyżej {}: wartość "
            "mogłaby trafić do dokumentu inna, niż ją podano. Podaj ją z najwyżej {} cyframi znaczącymi.",
            field, util::kExactSignificantDigits, shortest(value), util::kExactSignificantDigits,
            util::kExactSignificantDigits));
    }
    return trimmed_amount(value, max_digits, field);
}

util::Result<void> start_elem(XmlWriter& writer, std::string_view name) { return writer.start_element(name); }

// Closes the innermost open element, whatever name is passed, so calls must mirror the order in
// which elements were opened.
util::Result<void> end_elem(XmlWriter& writer, std::string_view /*name*/) { return writer.end_element(); }

util::Result<void> write_text(XmlWriter& writer, std::string_view name, std::string_view text) {
    // Comes before any output of the text. write_raw is given text that is ready for the document,
    // so text content has to come through this function to be both checked and escaped.
    TRY(check_text(name, text));
    // Text without reserved characters, the common case for numbers and codes, is written without
    // making a copy.
    if (text.find_first_of("\"&'<>") == std::string_view::npos) return writer.write_raw(text);
    return writer.write_raw(escaped_text(text));
}

util::Result<void> write_simple_elem(XmlWriter& writer, std::string_view name, std::string_view text) {
    TRY(writer.start_element(name));
    TRY(write_text(writer, name, text));
    return writer.end_element();
}

// Applies the rules write_buyer_data has for a structured address to the company's own data, with
// messages that send the user to the settings. build_invoice_xml relies on it before writing the
// seller's address.
util::Result<void> validate_seller(const m::CompanyConfig& config) {
    const std::string country = trimmed(config.country_code);
    if (country.empty()) {
        return std::unexpected(
            std::string("Brak kodu kraju sprzedawcy. Uzupełnij kraj w Ustawieniach, w danych firmy."));
    }
    // Free address lines replace the structured fields, so those are not asked for.
    if (config.free_address_lines()) return {};
    std::string missing;
    auto add = [&](std::string_view part) { missing += (missing.empty() ? "" : ", ") + std::string(part); };
    if (util::text_util::is_blank(config.building_number)) add("numer budynku");
    if (util::text_util::equals_ignore_ascii_case(country, "pl") && util::text_util::is_blank(config.postal_code)) {
        add("kod pocztowy");
    }
    if (util::text_util::is_blank(config.city)) add("miasto");
    if (!missing.empty()) {
        return std::unexpected("Dane firmy mają niekompletny adres. Brakuje: " + missing +
                               ". Uzupełnij adres w Ustawieniach, w danych firmy.");
    }
    return {};
}

// A simplified invoice documents a sale of at most 450 zł gross, or 100 euro.
util::Result<void> check_simplified_limit(const m::Invoice& inv) {
    // Works in whole grosze, so a total of exactly 450.00 or 100.00 is still within the limit.
    if (inv.invoice_type != records::InvoiceType::SIMPLIFIED) return {};
    const std::int64_t gross = util::to_grosze(inv.gross_total);
    // Up to 100 euro passes without any rate. A larger euro amount may still pass by its value in
    // PLN: 101.00 at 4.30 is 434.30.
    if (inv.currency_code == "EUR" && gross <= 100'00) return {};
    std::optional<double> rate;
    if (inv.currency_code != "PLN") {
        // The rate in exchange_rate_info takes precedence over the VAT rate when both exist.
        if (inv.exchange_rate_info) rate = inv.exchange_rate_info->rate;
        else if (inv.vat_exchange_rate) rate = inv.vat_exchange_rate;
        // Without a rate the PLN value is unknown: the limit cannot be checked.
        if (!rate) return {};
    }
    const std::int64_t gross_pln = rate ? util::to_grosze(util::money_product(inv.gross_total, *rate)) : gross;
    if (gross_pln <= 450'00) return {};
    return std::unexpected(fmt::format(
        "Faktura uproszczona może dokumentować sprzedaż do 450 zł brutto (lub 100 euro), a ta wynosi {} zł. Wystaw "
        "zwykłą fakturę VAT.",
        polish_amount(gross_pln)));
}

// A buyer marked as a local-government unit (JST) or a VAT-group member (GV) names the unit or
// member that receives the invoice as a third party of role 8 or 10.
util::Result<void> check_buyer_units(const m::ContractorSnapshot* buyer,
                                     std::span<const m::AdditionalSubject> subjects) {
    // An invoice that names no buyer has no marks to back up.
    if (buyer == nullptr) return {};
    auto has_role = [&](std::int64_t role) {
        return std::any_of(subjects.begin(), subjects.end(), [role](const auto& s) { return s.rola == role; });
    };
    // The two marks are tested separately: a buyer with both needs a third party in role 8 and
    // another in role 10, as one subject holds a single role number.
    if (buyer->is_jst && !has_role(8)) {
        return std::unexpected(std::string(
            "Nabywca jest oznaczony jako jednostka samorządu terytorialnego (JST), ale faktura nie wskazuje jednostki "
            "podrzędnej JST jako podmiotu trzeciego w roli 8 (JST - odbiorca). Dodaj ten podmiot albo zdejmij "
            "oznaczenie JST."));
    }
    if (buyer->is_gv && !has_role(10)) {
        return std::unexpected(std::string(
            "Nabywca jest oznaczony jako grupa VAT (GV), ale faktura nie wskazuje członka grupy VAT jako podmiotu "
            "trzeciego w roli 10 (członek grupy VAT - odbiorca). Dodaj ten podmiot albo zdejmij oznaczenie GV."));
    }
    return {};
}

util::Result<std::string> build_invoice_xml(const m::Invoice& invoice, std::span<const m::InvoiceLineItem> lines,
                                            std::span<const m::InvoiceVatSummary> vat_summary,
                                            const m::CompanyConfig& config, const m::ContractorSnapshot* buyer,
                                            std::span<const m::BankAccountSnapshot> bank_accounts,
                                            std::span<const m::InvoiceAdvanceLink> advance_links,
                                            std::span<const m::InvoiceCorrectionLink> correction_links,
                                            std::span<const m::AdditionalSubject> additional_subjects,
                                            std::span<const m::PaymentAdjustment> payment_adjustments) {
    // Refused before any other check, since the rest of the document is written from at least one
    // line.
    if (lines.empty()) {
        return std::unexpected(std::string("Faktura musi mieć co najmniej jedną pozycję, aby wygenerować XML"));
    }
    TRY(check_simplified_limit(invoice));
    TRY(check_buyer_units(buyer, additional_subjects));
    // Lives only in this call. A return with an error destroys it, so callers receive either the
    // finished text or a message, not a fragment.
    XmlWriter writer;
    Fa out{writer};
    TRY(writer.start_document());
    TRY(out.open("Faktura"));
    // Attributes belong to the element just opened, so they have to be written before any child or
    // text.
    TRY(writer.attribute("xmlns", FA3_NAMESPACE));

    TRY(out.open("Naglowek"));
    TRY(out.open("KodFormularza"));
    TRY(writer.attribute("kodSystemowy", "FA (3)"));
    TRY(writer.attribute("wersjaSchemy", "1-0E"));
    // Written step by step rather than with leaf, because leaf puts the text right after the start
    // tag and leaves no place for the attributes.
    TRY(write_text(writer, "KodFormularza", "FA"));
    TRY(out.close("KodFormularza"));
    TRY(out.leaf("WariantFormularza", "3"));
    TRY(out.leaf("DataWytworzeniaFa", utc_now_text()));
    TRY(out.leaf("SystemInfo", SYSTEM_INFO));
    TRY(out.close("Naglowek"));

    // Must precede the seller's address below, which takes the building number, city and postal
    // code as already checked.
    TRY(validate_seller(config));
    TRY(out.open("Podmiot1"));
    TRY(out.open("DaneIdentyfikacyjne"));
    auto seller_nip = fa3_nip("NIP sprzedawcy", config.nip);
    if (!seller_nip) return std::unexpected(std::move(seller_nip.error()));
    TRY(out.leaf("NIP", *seller_nip));
    TRY(out.leaf("Nazwa", config.company_name));
    TRY(out.close("DaneIdentyfikacyjne"));
    TRY(out.open("Adres"));
    TRY(out.leaf("KodKraju", trimmed(config.country_code)));
    if (const auto free_lines = config.free_address_lines()) {
        TRY(write_free_address_lines(out, free_lines->line1, free_lines->line2));
    } else {
        TRY(out.leaf("AdresL1", trimmed(format_address_l1(config.street, config.building_number,
                                                          config.apartment_number, config.city))));
        TRY(out.leaf("AdresL2", format_address_l2(config.postal_code, config.city)));
    }
    TRY(out.close("Adres"));
    TRY(out.close("Podmiot1"));

    TRY(write_podmiot2(out, buyer));

    // Sorted through pointers because the span is read-only and the subjects need not be copied.
    // The stable sort keeps subjects with equal sort_order in the order they were passed.
    std::vector<const m::AdditionalSubject*> subjects;
    subjects.reserve(additional_subjects.size());
    for (const auto& s : additional_subjects) subjects.push_back(&s);
    std::stable_sort(subjects.begin(), subjects.end(),
                     [](const auto* a, const auto* b) { return a->sort_order < b->sort_order; });
    for (const auto* s : subjects) TRY(write_podmiot3(out, *s));

    // The invoice body comes after all the parties. The buyer is passed once more because a
    // correction compares it with the buyers on the corrected invoices.
    TRY(write_fa(out, invoice, buyer, lines, vat_summary, bank_accounts, advance_links, correction_links,
                 payment_adjustments));
    TRY(out.close("Faktura"));
    // Called only after the root element has been closed; its result is the document's text or the
    // writer's error.
    return writer.finish();
}

}  // namespace fakton::invoice_xml
