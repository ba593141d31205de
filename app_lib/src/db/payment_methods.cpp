/*
 * Translates stored payment methods to FA(3) payment forms and back through one table that both
 * lookups scan. A method outside the table becomes a free payment with a description or is refused
 * with the allowed codes; validation runs the same conversion and keeps only its error.
 */
#include "db/payment_methods.hpp"

#include <utility>

#include "util/text_util.hpp"

namespace fakton::db::payment_methods {

namespace {

// Both lookups return views of these literals, so a result outlives the argument it was found by.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> CODED_METHODS = {{
    {"cash", "1"},
    {"card", "2"},
    {"voucher", "3"},
    {"cheque", "4"},
    {"credit", "5"},
    {"transfer", "6"},
    {"mobile", "7"},
}};

std::string allowed_list() {
    std::string out;
    for (std::string_view method : VALID_PAYMENT_METHODS) {
        if (!out.empty()) out += ", ";
        out += method;
    }
    return out;
}

}  // namespace

std::optional<std::string_view> fa3_code(std::string_view method) {
    for (const auto& [stored, code] : CODED_METHODS) {
        if (stored == method) return code;
    }
    return std::nullopt;
}

std::optional<std::string_view> method_from_fa3_code(std::string_view code) {
    // Codes compare as text after trimming: " 6 " gives "transfer", "06" gives none.
    const std::string_view trimmed = util::text_util::trim(code);
    for (const auto& [stored, fa3] : CODED_METHODS) {
        if (fa3 == trimmed) return stored;
    }
    return std::nullopt;
}

util::Result<Fa3PaymentForm> to_fa3_form(std::string_view method, std::optional<std::string_view> description) {
    // Coded methods return before the description is read, so one given with "transfer" is
    // dropped.
    if (auto code = fa3_code(method)) return FormaPlatnosci{*code};
    if (method == "other") {
        if (!description || util::text_util::is_blank(*description)) {
            return std::unexpected(
                std::string("Forma płatności \"Inne\" wymaga opisu płatności (OpisPlatnosci w FA(3))"));
        }
        return PlatnoscInna{std::string(util::text_util::trim(*description))};
    }
    if (method == "compensation") return PlatnoscInna{std::string(COMPENSATION_DESCRIPTION)};
    return std::unexpected("Nieznana forma płatności '" + std::string(method) + "'. Dozwolone: " + allowed_list());
}

util::Result<void> validate_payment_method(std::string_view method, std::optional<std::string_view> description) {
    auto form = to_fa3_form(method, description);
    if (!form) return std::unexpected(std::move(form.error()));
    return {};
}

bool is_compensation_description(std::string_view description) {
    // The whole trimmed text must match. The literal repeats COMPENSATION_DESCRIPTION in lower
    // case, so the two must change together.
    return util::text_util::equals_ignore_ascii_case(util::text_util::trim(description), "kompensata");
}

}  // namespace fakton::db::payment_methods
