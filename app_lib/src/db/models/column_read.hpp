#pragma once

// Strict reads of single columns, for the few columns whose mappers tell an unreadable
// value (a BLOB where text belongs, text where a flag belongs) from NULL.

#include <cstdint>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace SQLite {
class Statement;
}

namespace fakton::db::models {

// NULL: no value; TEXT: its text; anything else, or an unknown column: an error text.
Result<std::optional<std::string>> read_text_column(SQLite::Statement& row, const char* column);

// NULL: no value; INTEGER: its value; anything else, or an unknown column: an error text.
Result<std::optional<std::int64_t>> read_integer_column(SQLite::Statement& row, const char* column);

// Whether the row has a column of that name.
bool has_column(const SQLite::Statement& row, std::string_view column);

}  // namespace fakton::db::models
