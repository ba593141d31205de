/*
 * Builds the text lines of a postal address for an invoice PDF, with the order of parts and the
 * country's name depending on the country code. A caller gets an AddressFormat from format_for and
 * passes it to street_line and city_line, while country_name works from the code alone. The two
 * lookups use separate constant tables, and both bring the code to the same trimmed, upper-case
 * form first. An unknown code never fails: it is logged, and a default order or the bare code
 * takes its place.
 */
#include "invoice_pdf/address_format.hpp"

#include <spdlog/spdlog.h>

#include <array>

#include "tables/country_codes.hpp"
#include "db/enums.hpp"
#include "invoice_pdf/format.hpp"
#include "util/text_util.hpp"
#include "util/log.hpp"

namespace fakton::invoice_pdf::address_format {

namespace {

constexpr std::string_view kTarget = "app_lib::invoice_pdf::address_format";

// Ties a country code to its address order; the code must be in upper case, since format_for
// compares it with a normalized one.
struct CountryFormat {
    std::string_view code;
    AddressFormat format;
};

// Holds the countries that depart from the default AddressFormat; a country without a row, such as
// DE or PL, gets that default. The first value is the word put before an apartment number, and
// nullopt means none. The array's size is written out, so a new row needs the count raised as
// well.
constexpr std::array<CountryFormat, 15> kFormats{{
    {"AU", {"Unit", true, true}},
    {"CA", {"Apt", true, true}},
    {"CN", {std::nullopt, true, true}},
    {"FR", {"Appt", true, false}},
    {"GB", {"Flat", true, true}},
    {"HK", {std::nullopt, true, true}},
    {"IE", {"Flat", true, true}},
    {"IN", {std::nullopt, true, true}},
    {"LU", {"Appt", true, false}},
    {"MC", {"Appt", true, false}},
    {"NZ", {"Unit", true, true}},
    {"PH", {std::nullopt, true, true}},
    {"SG", {std::nullopt, true, true}},
    {"US", {"Apt", true, true}},
    {"ZA", {std::nullopt, true, true}},
}};

// Each row gives the Polish, English and German name, in that order. A country added to kFormats
// needs its own row here too, or its addresses end in the bare code.
constexpr std::array<Translated, 51> kCountryNames{{
    {"AE", {"ZJEDNOCZONE EMIRATY ARABSKIE", "UNITED ARAB EMIRATES", "VEREINIGTE ARABISCHE EMIRATE"}},
    {"AT", {"AUSTRIA", "AUSTRIA", "ÖSTERREICH"}},
    {"AU", {"AUSTRALIA", "AUSTRALIA", "AUSTRALIEN"}},
    {"BE", {"BELGIA", "BELGIUM", "BELGIEN"}},
    {"BG", {"BUŁGARIA", "BULGARIA", "BULGARIEN"}},
    {"BR", {"BRAZYLIA", "BRAZIL", "BRASILIEN"}},
    {"CA", {"KANADA", "CANADA", "KANADA"}},
    {"CH", {"SZWAJCARIA", "SWITZERLAND", "SCHWEIZ"}},
    {"CN", {"CHINY", "CHINA", "CHINA"}},
    {"CY", {"CYPR", "CYPRUS", "ZYPERN"}},
    {"CZ", {"CZECHY", "CZECHIA", "TSCHECHIEN"}},
    {"DE", {"NIEMCY", "GERMANY", "DEUTSCHLAND"}},
    {"DK", {"DANIA", "DENMARK", "DÄNEMARK"}},
    {"EE", {"ESTONIA", "ESTONIA", "ESTLAND"}},
    {"ES", {"HISZPANIA", "SPAIN", "SPANIEN"}},
    {"FI", {"FINLANDIA", "FINLAND", "FINNLAND"}},
    {"FR", {"FRANCJA", "FRANCE", "FRANKREICH"}},
    {"GB", {"WIELKA BRYTANIA", "UNITED KINGDOM", "VEREINIGTES KÖNIGREICH"}},
    {"GR", {"GRECJA", "GREECE", "GRIECHENLAND"}},
    {"HK", {"HONGKONG", "HONG KONG", "HONGKONG"}},
    {"HR", {"CHORWACJA", "CROATIA", "KROATIEN"}},
    {"HU", {"WĘGRY", "HUNGARY", "UNGARN"}},
    {"IE", {"IRLANDIA", "IRELAND", "IRLAND"}},
    {"IL", {"IZRAEL", "ISRAEL", "ISRAEL"}},
    {"IN", {"INDIE", "INDIA", "INDIEN"}},
    {"IS", {"ISLANDIA", "ICELAND", "ISLAND"}},
    {"IT", {"WŁOCHY", "ITALY", "ITALIEN"}},
    {"JP", {"JAPONIA", "JAPAN", "JAPAN"}},
    {"KR", {"KOREA POŁUDNIOWA", "SOUTH KOREA", "SÜDKOREA"}},
    {"LI", {"LIECHTENSTEIN", "LIECHTENSTEIN", "LIECHTENSTEIN"}},
    {"LT", {"LITWA", "LITHUANIA", "LITAUEN"}},
    {"LU", {"LUKSEMBURG", "LUXEMBOURG", "LUXEMBURG"}},
    {"LV", {"ŁOTWA", "LATVIA", "LETTLAND"}},
    {"MC", {"MONAKO", "MONACO", "MONACO"}},
    {"MT", {"MALTA", "MALTA", "MALTA"}},
    {"MX", {"MEKSYK", "MEXICO", "MEXIKO"}},
    {"NL", {"HOLANDIA", "NETHERLANDS", "NIEDERLANDE"}},
    {"NO", {"NORWEGIA", "NORWAY", "NORWEGEN"}},
    {"NZ", {"NOWA ZELANDIA", "NEW ZEALAND", "NEUSEELAND"}},
    {"PH", {"FILIPINY", "PHILIPPINES", "PHILIPPINEN"}},
    {"PL", {"POLSKA", "POLAND", "POLEN"}},
    {"PT", {"PORTUGALIA", "PORTUGAL", "PORTUGAL"}},
    {"RO", {"RUMUNIA", "ROMANIA", "RUMÄNIEN"}},
    {"SE", {"SZWECJA", "SWEDEN", "SCHWEDEN"}},
    {"SG", {"SINGAPUR", "SINGAPORE", "SINGAPUR"}},
    {"SI", {"SŁOWENIA", "SLOVENIA", "SLOWENIEN"}},
    {"SK", {"SŁOWACJA", "SLOVAKIA", "SLOWAKEI"}},
    {"TR", {"TURCJA", "TÜRKIYE", "TÜRKEI"}},
    {"UA", {"UKRAINA", "UKRAINE", "UKRAINE"}},
    {"US", {"STANY ZJEDNOCZONE", "UNITED STATES", "VEREINIGTE STAATEN"}},
    {"ZA", {"REPUBLIKA POŁUDNIOWEJ AFRYKI", "SOUTH AFRICA", "SÜDAFRIKA"}},
}};

// Codes may arrive with blanks or in lower case: " gb " becomes "GB", and a blank text becomes the
// empty string that both lookups treat as no country given.
std::string normalized(std::string_view code) { return util::text_util::to_upper_ascii(util::text_util::trim(code)); }

// An empty part adds nothing, not even the blank, so a missing number or postal code leaves no
// stray space at either end.
void join_with_blank(std::string& out, std::string_view part) {
    if (part.empty()) return;
    if (!out.empty()) out += ' ';
    out += part;
}

}  // namespace

AddressFormat format_for(std::string_view country_code) {
    const std::string code = normalized(country_code);
    // An empty code is a missing country, not a wrong one, so it gets the default without a
    // warning. A code outside the dictionary is reported, but the lookup still goes on.
    if (!code.empty() && !tables::country_codes::is_valid_country_code(code)) {
        util::log::get(kTarget)->warn(
            "Kod kraju {} nie należy do słownika FA(3) — adres na PDF dostaje domyślny, polski porządek członów. "
            "Wartość pochodzi zwykle z synchronizacji KSeF, kopii zapasowej albo importu konfiguracji, które "
            "normalizację pomijają (#1115).",
            records::quote_text(code));
    }
    // The table's codes all have two letters, so a text of any other length skips the search.
    if (code.size() == 2)
        for (const auto& row : kFormats)
            if (row.code == code) return row.format;
    return AddressFormat{};
}

// With number_before_street and the prefix "Flat", the parts "Baker Street", "10" and "5" give "10
// Baker Street, Flat 5"; without number_before_street, "Polna", "10" and "5" give "Polna 10/5".
std::string street_line(const AddressFormat& format, std::string_view street, std::string_view building_number,
                        std::optional<std::string_view> apartment) {
    const std::string_view s = util::text_util::trim(street);
    const std::string_view number = util::text_util::trim(building_number);
    const std::string_view apt = apartment ? util::text_util::trim(*apartment) : std::string_view{};
    // With neither street nor number, the apartment stands alone, without the comma, slash or
    // prefix that would otherwise lead it; if it is missing too, the line is empty.
    if (s.empty() && number.empty()) return std::string(apt);
    std::string out;
    if (format.number_before_street) {
        join_with_blank(out, number);
        join_with_blank(out, s);
        if (!apt.empty()) {
            out += ", ";
            // The prefix goes before a value that starts with a digit. One that starts with a
            // letter, such as "Flat 5", may already carry its own word and is kept as it is, so it
            // does not become "Flat Flat 5".
            if (format.apartment_prefix && apt.front() >= '0' && apt.front() <= '9') {
                out += *format.apartment_prefix;
                out += ' ';
            }
            out += apt;
        }
    } else {
        join_with_blank(out, s);
        join_with_blank(out, number);
        if (!apt.empty()) {
            out += '/';
            out += apt;
        }
    }
    return out;
}

// The same two parts are joined in either order: "London SW1A 1AA" with city_before_postal_code,
// "00-950 Warszawa" without it.
std::string city_line(const AddressFormat& format, std::string_view postal_code, std::string_view city) {
    const std::string_view postal = util::text_util::trim(postal_code);
    const std::string_view town = util::text_util::trim(city);
    std::string out;
    join_with_blank(out, format.city_before_postal_code ? town : postal);
    join_with_blank(out, format.city_before_postal_code ? postal : town);
    return out;
}

std::string country_name(std::string_view country_code, PdfLanguage language) {
    std::string code = normalized(country_code);
    if (const auto name = translate(kCountryNames, code, language)) return std::string(*name);
    if (!code.empty()) {
        util::log::get(kTarget)->warn(
            "Kraj {} nie ma nazwy w tabeli PDF — pod adresem stanie sam kod ISO. Nazwę dopisuje się wierszem w "
            "COUNTRY_NAMES (invoice_pdf/address_format).",
            records::quote_text(code));
    }
    // Returns the normalized code, not the caller's text: an unlisted " xx " prints as "XX", and
    // an empty code gives an empty line with no warning.
    return code;
}

}  // namespace fakton::invoice_pdf::address_format
