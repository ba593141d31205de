/*
 * Reads single columns of a stepped SQLite row and keeps three outcomes apart: a value, NULL as an
 * empty optional, and an error text. The four readers differ in how they address the column and in
 * the storage class they demand. Each goes through read_as, which finds the column and turns
 * exceptions into errors, and then read_typed, which compares storage classes before it converts
 * anything.
 */
#include "db/models/column_read.hpp"

#include <exception>
#include <utility>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>

#include "db/models/row_reader.hpp"

namespace fakton::db::models {

namespace {

std::string storage_type_name(int type) {
    if (type == SQLite::INTEGER) return "INTEGER";
    if (type == SQLite::FLOAT) return "REAL";
    if (type == SQLite::TEXT) return "TEXT";
    if (type == SQLite::BLOB) return "BLOB";
    return "NULL";
}

// The column read by `read` when it holds `wanted`; NULL is nothing.
template <class Read>
auto read_typed(const ColumnValue& value, int wanted, Read read)
    -> util::Result<std::optional<decltype(read(std::declval<const ColumnValue&>()))>> {
    using Value = decltype(read(std::declval<const ColumnValue&>()));
    const int type = value.getType();
    if (type == SQLite::Null) return std::optional<Value>{};
    // The check comes before the getter because SQLite would otherwise convert: an INTEGER 5 asked
    // for as text would read as "5" instead of giving "expected TEXT, found INTEGER".
    if (type != wanted)
        return std::unexpected("mismatched types: expected " + storage_type_name(wanted) + ", found " +
                               storage_type_name(type));
    return std::optional<Value>(read(value));
}

// The column `key` (a name or a position) read as read_typed reads it.
template <class Key, class Read>
auto read_as(SQLite::Statement& row, Key key, int wanted, Read read)
    -> util::Result<std::optional<decltype(read(std::declval<const ColumnValue&>()))>> {
    // SQLiteCpp throws for an unknown name or a position out of range; the catch below makes both
    // an error text.
    try {
        if constexpr (std::is_same_v<Key, int>) {
            const SQLite::Column column = row.getColumn(key);
            return read_typed(ColumnValue(column), wanted, read);
        } else {
            const NamedColumn value(row, key);
            return read_typed(*value, wanted, read);
        }
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::string text_of(const ColumnValue& value) { return value.getString(); }
// Only ever of a TEXT value, so the text is the statement's own, not a conversion.
std::string_view view_of(const ColumnValue& value) {
    // Initialisers in braces run left to right, so getText comes before getBytes and the length
    // belongs to that text. Text with a zero byte inside keeps its full length.
    return {value.getText(), static_cast<std::size_t>(value.getBytes())};
}
std::int64_t integer_of(const ColumnValue& value) { return value.getInt64(); }

}  // namespace

util::Result<std::optional<std::string>> read_text_column(SQLite::Statement& row, const char* column) {
    return read_as(row, column, SQLite::TEXT, text_of);
}

util::Result<std::optional<std::int64_t>> read_integer_column(SQLite::Statement& row, const char* column) {
    return read_as(row, column, SQLite::INTEGER, integer_of);
}

util::Result<std::optional<std::string_view>> read_text_view(SQLite::Statement& row, int index) {
    return read_as(row, index, SQLite::TEXT, view_of);
}

util::Result<std::optional<std::int64_t>> read_integer_at(SQLite::Statement& row, int index) {
    return read_as(row, index, SQLite::INTEGER, integer_of);
}

bool has_column(const SQLite::Statement& row, std::string_view column) {
    // Names are compared exactly, so upper and lower case count as different here.
    const int count = row.getColumnCount();
    for (int i = 0; i < count; ++i)
        if (column == row.getColumnName(i)) return true;
    return false;
}

}  // namespace fakton::db::models
