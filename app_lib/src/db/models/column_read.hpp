#pragma once

// Strict reads of single columns, for the few columns whose mappers tell an unreadable
// value (a BLOB where text belongs, text where a flag belongs) from NULL.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace SQLite {
class Statement;
}

namespace fakton::db::models {

// NULL: no value; TEXT: its text; anything else, or an unknown column: an error text.
util::Result<std::optional<std::string>> read_text_column(SQLite::Statement& row, const char* column);

// NULL: no value; INTEGER: its value; anything else, or an unknown column: an error text.
util::Result<std::optional<std::int64_t>> read_integer_column(SQLite::Statement& row, const char* column);

// The same reads by position, for statements stepped over many rows; the text stays valid
// until the statement steps on.
util::Result<std::optional<std::string_view>> read_text_view(SQLite::Statement& row, int index);
util::Result<std::optional<std::int64_t>> read_integer_at(SQLite::Statement& row, int index);

// Whether the row has a column of that name.
bool has_column(const SQLite::Statement& row, std::string_view column);

}  // namespace fakton::db::models
