/*
 * Reads the parts of a bank account position from a query row and derives from them the text that
 * describes a payment by other means. Descriptions are built from the position's trimmed name and
 * identifier, and only for positions of the other kind; a payment method is checked together with
 * its description before that description is passed on.
 */
#include "db/bank_account_kinds.hpp"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include "db/payment_methods.hpp"
#include "util/text_util.hpp"

namespace fakton::db::bank_account_kinds {

// Columns are found by name, so the query must supply kind, account_name and identifier under
// these names; a missing one throws and becomes the error result. A NULL leaves the member at its
// initial value.
util::Result<PositionParts> read_position_parts(const SQLite::Statement& row) {
    try {
        PositionParts parts;
        const SQLite::Column kind = row.getColumn("kind");
        if (!kind.isNull()) parts.kind = kind.getString();
        const SQLite::Column name = row.getColumn("account_name");
        if (!name.isNull()) parts.account_name = name.getString();
        const SQLite::Column identifier = row.getColumn("identifier");
        if (!identifier.isNull()) parts.identifier = identifier.getString();
        return parts;
    } catch (const SQLite::Exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// An exact comparison: differing case or surrounding blanks make a kind invalid.
bool is_valid_kind(std::string_view kind) { return kind == KIND_BANK || kind == KIND_OTHER; }

std::optional<std::string> describe_other_position(std::string_view account_name,
                                                   std::optional<std::string_view> identifier) {
    // The trimmed views point into the caller's text, so the results below are copied into strings
    // of their own.
    const std::string_view name = util::text_util::trim(account_name);
    const std::string_view id = identifier ? util::text_util::trim(*identifier) : std::string_view{};
    // The name "Kasa" with the identifier " 12 " gives "Kasa: 12"; with a blank identifier it
    // gives just "Kasa".
    if (!name.empty() && !id.empty()) return std::string(name) + ": " + std::string(id);
    if (!name.empty()) return std::string(name);
    if (!id.empty()) return std::string(id);
    return std::nullopt;
}

namespace detail {

std::optional<std::string> describe_if_other(std::string_view kind, std::string_view account_name,
                                             std::optional<std::string_view> identifier) {
    if (kind != KIND_OTHER) return std::nullopt;
    return describe_other_position(account_name, identifier);
}

bool needs_position_description(std::string_view method, std::optional<std::string_view> description) {
    // A description of blanks counts as missing, and other methods never need one.
    return method == "other" && (!description || util::text_util::is_blank(*description));
}

util::Result<std::optional<std::string>> checked_description(std::string_view method,
                                                             std::optional<std::string> description) {
    std::optional<std::string_view> view;
    if (description) view = *description;
    // The view borrows from `description`, which therefore stays untouched until validation is
    // over and is then returned unchanged.
    if (auto ok = payment_methods::validate_payment_method(method, view); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    return description;
}

}  // namespace detail

util::Result<std::optional<std::string>> effective_payment_description_from_parts(
    std::string_view method, std::optional<std::string_view> description, std::span<const PositionParts> positions) {
    return effective_payment_description(method, description, positions);
}

}  // namespace fakton::db::bank_account_kinds
