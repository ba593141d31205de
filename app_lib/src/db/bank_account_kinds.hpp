#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.hpp"

namespace SQLite {
class Statement;
}

// Kinds of a company's payment positions: a bank account, or another payment channel named by
// an identifier (a payment service, an e-mail, a tag) instead of an account number.
namespace fakton::db::bank_account_kinds {

inline constexpr std::string_view KIND_BANK = "bank";
inline constexpr std::string_view KIND_OTHER = "other";

// The parts of a payment position that describe a position of kind "other".
struct PositionParts {
    std::string kind;
    std::string account_name;
    std::optional<std::string> identifier;
};

// Reads the columns "kind", "account_name" and "identifier" of the current row; NULL kind and
// name read as empty texts.
util::Result<PositionParts> read_position_parts(const SQLite::Statement& row);

// Exactly "bank" or "other".
bool is_valid_kind(std::string_view kind);

// "name: identifier" of the trimmed parts, or the one that is not empty, or none.
std::optional<std::string> describe_other_position(std::string_view account_name,
                                                   std::optional<std::string_view> identifier);

namespace detail {
std::optional<std::string> describe_if_other(std::string_view kind, std::string_view account_name,
                                             std::optional<std::string_view> identifier);
// Whether the method "other" lacks a description that the positions must supply.
bool needs_position_description(std::string_view method, std::optional<std::string_view> description);
util::Result<std::optional<std::string>> checked_description(std::string_view method,
                                                             std::optional<std::string> description);
}  // namespace detail

// The description of the first position of kind "other" that yields one. `positions` is any
// range of records with `kind`, `account_name` and optional `identifier` (bank accounts, the
// bank-account snapshots of an invoice, PositionParts).
template <class Positions>
std::optional<std::string> other_position_description(const Positions& positions) {
    for (const auto& position : positions) {
        std::optional<std::string_view> identifier;
        if (position.identifier) identifier = *position.identifier;
        if (auto text = detail::describe_if_other(position.kind, position.account_name, identifier)) return text;
    }
    return std::nullopt;
}

// The payment description an invoice stores: for the method "other" without a usable
// description, that of its first position of kind "other"; then the method and description
// must form an FA(3) payment form. Any other description is returned unchanged.
template <class Positions>
util::Result<std::optional<std::string>> effective_payment_description(std::string_view method,
                                                                       std::optional<std::string_view> description,
                                                                       const Positions& positions) {
    if (detail::needs_position_description(method, description)) {
        return detail::checked_description(method, other_position_description(positions));
    }
    std::optional<std::string> kept;
    if (description) kept = std::string(*description);
    return detail::checked_description(method, std::move(kept));
}

// The same rule over positions read from the database (templates, recurring schedules).
util::Result<std::optional<std::string>> effective_payment_description_from_parts(
    std::string_view method, std::optional<std::string_view> description, std::span<const PositionParts> positions);

}  // namespace fakton::db::bank_account_kinds
