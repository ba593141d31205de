#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/error.hpp"

// Payment methods of invoices and their FA(3) forms. The CHECK constraints of the schema list
// the same codes.
namespace fakton::db::payment_methods {

// In the order the refusal message lists them.
inline constexpr std::array<std::string_view, 9> VALID_PAYMENT_METHODS = {
    "transfer", "cash", "card", "voucher", "cheque", "credit", "mobile", "compensation", "other",
};

// The payment description that stands for a compensation in FA(3).
inline constexpr std::string_view COMPENSATION_DESCRIPTION = "Kompensata";

// FA(3) FormaPlatnosci: one of the codes "1" to "7".
struct FormaPlatnosci {
    std::string_view code;
    bool operator==(const FormaPlatnosci&) const = default;
};

// FA(3) PlatnoscInna: a free payment, carried with its description (OpisPlatnosci).
struct PlatnoscInna {
    std::string description;
    bool operator==(const PlatnoscInna&) const = default;
};

using Fa3PaymentForm = std::variant<FormaPlatnosci, PlatnoscInna>;

// The FormaPlatnosci code of one of the seven coded methods; none for "compensation", "other"
// and unknown texts.
std::optional<std::string_view> fa3_code(std::string_view method);

// The stored method of a FormaPlatnosci text ("1" to "7", surrounding blanks allowed).
std::optional<std::string_view> method_from_fa3_code(std::string_view code);

// "other" needs a description that is not blank; "compensation" always carries "Kompensata".
util::Result<Fa3PaymentForm> to_fa3_form(std::string_view method, std::optional<std::string_view> description);

// to_fa3_form without its result.
util::Result<void> validate_payment_method(std::string_view method, std::optional<std::string_view> description);

// "kompensata" in any ASCII case, surrounding blanks allowed.
bool is_compensation_description(std::string_view description);

}  // namespace fakton::db::payment_methods
