#pragma once

// The stored enumerations' database side: strict and tolerant column readers and binding.
// The enumerations and their codes are records/enum_codes.hpp.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "records/enum_codes.hpp"
#include "util/error.hpp"

namespace SQLite {
class Column;
class Statement;
}  // namespace SQLite

namespace fakton::db {

// SQL expression of the date that places an invoice in a month; `prefix` is a table alias
// with its dot, or empty. Only ever called with prefixes written in our own SQL.
std::string date_expr(records::MonthDateMode mode, std::string_view prefix);

// ---------------------------------------------------------------- database

namespace detail {
util::Result<std::size_t> read_code_column(const SQLite::Column& column, std::string_view enum_name,
                                           std::span<const std::string_view> codes);
bool column_is_null(const SQLite::Column& column);
void bind_code(SQLite::Statement& statement, int index, std::optional<std::string_view> code);
}  // namespace detail

// The strict column reader: the value must be TEXT holding one of the codes; any other text
// fails with "invalid value \"<text>\" for enum <Name>".
template <records::StoredEnum E>
util::Result<E> read_enum_column(const SQLite::Column& column) {
    auto index = detail::read_code_column(column, records::EnumSpec<E>::name, records::EnumSpec<E>::codes);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<E>(*index);
}

// The same for a nullable column: NULL reads as no value.
template <records::StoredEnum E>
util::Result<std::optional<E>> read_optional_enum_column(const SQLite::Column& column) {
    if (detail::column_is_null(column)) return std::optional<E>{};
    auto member = read_enum_column<E>(column);
    if (!member) return std::unexpected(std::move(member.error()));
    return std::optional<E>(*member);
}

// Binds the member's code as a TEXT parameter (no value binds NULL). Throws like
// `SQLite::Statement::bind`.
template <records::StoredEnum E>
void bind_enum(SQLite::Statement& statement, int index, E value) {
    detail::bind_code(statement, index, records::to_code(value));
}
template <records::StoredEnum E>
void bind_enum(SQLite::Statement& statement, int index, std::optional<E> value) {
    detail::bind_code(statement, index, value ? std::optional(records::to_code(*value)) : std::nullopt);
}

// ---------------------------------------------------------------- tolerant reading

// The raw content of a column, read as optional text.
struct RawColumn {
    enum class Kind : std::uint8_t { null, empty, not_text, text };
    Kind kind = Kind::null;
    std::string text;  // for `Kind::text`

    [[nodiscard]] std::string for_log() const;
    [[nodiscard]] std::string for_display() const;
    bool operator==(const RawColumn&) const = default;
};

// Never fails: a column that cannot be read as text (BLOB, a number, bad UTF-8, an unknown
// column name) is `not_text`.
RawColumn read_raw_column(SQLite::Statement& row, std::string_view column);

// What the tolerant readers need of a column type: an enumeration, or an optional one for
// a nullable column.
template <class T>
struct EnumColumn;
template <records::StoredEnum E>
struct EnumColumn<E> {
    using Enum = E;
    static constexpr bool nullable = false;
    static E from_index(std::optional<std::size_t> index) { return static_cast<E>(index.value_or(0)); }
};
template <records::StoredEnum E>
struct EnumColumn<std::optional<E>> {
    using Enum = E;
    static constexpr bool nullable = true;
    static std::optional<E> from_index(std::optional<std::size_t> index) {
        return index ? std::optional<E>(static_cast<E>(*index)) : std::nullopt;
    }
};

namespace detail {
struct EnumColumnInfo {
    std::string_view name;
    std::span<const std::string_view> codes;
    bool nullable;
};
template <class T>
constexpr EnumColumnInfo enum_column_info() {
    using Enum = typename EnumColumn<T>::Enum;
    return {records::EnumSpec<Enum>::name, records::EnumSpec<Enum>::codes, EnumColumn<T>::nullable};
}
// The code's index, or no value for NULL in a nullable column.
util::Result<std::optional<std::size_t>> try_get_code(SQLite::Statement& row, std::string_view column,
                                                      const EnumColumnInfo& info);
std::variant<std::optional<std::size_t>, records::Unreadable> decode_code_column(SQLite::Statement& row,
                                                                                 std::string_view column,
                                                                                 std::int64_t row_id,
                                                                                 const EnumColumnInfo& info);
}  // namespace detail

// A single-record read: the decoded value, or (after an error log line naming the column
// and its raw content) "Nieprawidłowa wartość <column>: '<text>' (<decoding error>)".
template <class T>
util::Result<T> try_get_enum(SQLite::Statement& row, std::string_view column) {
    auto index = detail::try_get_code(row, column, detail::enum_column_info<T>());
    if (!index) return std::unexpected(std::move(index.error()));
    return EnumColumn<T>::from_index(*index);
}

// A list-row read: never fails; an undecodable value is logged with the row id and kept as
// its display text.
template <class T>
records::Decoded<T> decode_enum_column(SQLite::Statement& row, std::string_view column, std::int64_t row_id) {
    auto decoded = detail::decode_code_column(row, column, row_id, detail::enum_column_info<T>());
    if (auto* unreadable = std::get_if<records::Unreadable>(&decoded))
        return records::Decoded<T>(std::move(*unreadable));
    return records::Decoded<T>(EnumColumn<T>::from_index(std::get<0>(decoded)));
}

}  // namespace fakton::db
