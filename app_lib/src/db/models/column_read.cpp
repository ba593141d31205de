#include "db/models/column_read.hpp"

#include <exception>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>

namespace fakton::db::models {

namespace {

std::string storage_type_name(int type) {
    if (type == SQLite::INTEGER) return "INTEGER";
    if (type == SQLite::FLOAT) return "REAL";
    if (type == SQLite::TEXT) return "TEXT";
    if (type == SQLite::BLOB) return "BLOB";
    return "NULL";
}

}  // namespace

Result<std::optional<std::string>> read_text_column(SQLite::Statement& row, const char* column) {
    try {
        const SQLite::Column value = row.getColumn(column);
        const int type = value.getType();
        if (type == SQLite::Null) return std::optional<std::string>{};
        if (type != SQLite::TEXT)
            return std::unexpected("mismatched types: expected TEXT, found " + storage_type_name(type));
        return std::optional<std::string>(value.getString());
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

Result<std::optional<std::int64_t>> read_integer_column(SQLite::Statement& row, const char* column) {
    try {
        const SQLite::Column value = row.getColumn(column);
        const int type = value.getType();
        if (type == SQLite::Null) return std::optional<std::int64_t>{};
        if (type != SQLite::INTEGER)
            return std::unexpected("mismatched types: expected INTEGER, found " + storage_type_name(type));
        return std::optional<std::int64_t>(value.getInt64());
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

Result<std::optional<std::string_view>> read_text_view(SQLite::Statement& row, int index) {
    try {
        const SQLite::Column value = row.getColumn(index);
        const int type = value.getType();
        if (type == SQLite::Null) return std::optional<std::string_view>{};
        if (type != SQLite::TEXT)
            return std::unexpected("mismatched types: expected TEXT, found " + storage_type_name(type));
        return std::optional<std::string_view>(
            std::string_view(value.getText(), static_cast<std::size_t>(value.getBytes())));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

Result<std::optional<std::int64_t>> read_integer_at(SQLite::Statement& row, int index) {
    try {
        const SQLite::Column value = row.getColumn(index);
        const int type = value.getType();
        if (type == SQLite::Null) return std::optional<std::int64_t>{};
        if (type != SQLite::INTEGER)
            return std::unexpected("mismatched types: expected INTEGER, found " + storage_type_name(type));
        return std::optional<std::int64_t>(value.getInt64());
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

bool has_column(const SQLite::Statement& row, std::string_view column) {
    const int count = row.getColumnCount();
    for (int i = 0; i < count; ++i)
        if (column == row.getColumnName(i)) return true;
    return false;
}

}  // namespace fakton::db::models
