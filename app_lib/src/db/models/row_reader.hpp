#pragma once

// Reading the named columns of the current row into record fields. SQLite's own
// conversions apply (an INTEGER column read as text gives its digits); a NULL in a column
// that the record holds without an optional reads as the empty value. Every getter throws
// (SQLite::Exception for an unknown column, std::out_of_range for a value that does not fit),
// so a row mapper catches once at its boundary and turns the failure into its result.

#include <cstdint>
#include <optional>
#include <string>

namespace SQLite {
class Statement;
}

namespace fakton::db::models {

class RowReader {
public:
    explicit RowReader(SQLite::Statement& row) : row_(&row) {}

    [[nodiscard]] std::string text(const char* column) const;
    [[nodiscard]] std::optional<std::string> opt_text(const char* column) const;
    [[nodiscard]] std::int64_t i64(const char* column) const;
    [[nodiscard]] std::optional<std::int64_t> opt_i64(const char* column) const;
    [[nodiscard]] std::int32_t i32(const char* column) const;
    [[nodiscard]] std::optional<std::int32_t> opt_i32(const char* column) const;
    [[nodiscard]] double f64(const char* column) const;
    [[nodiscard]] std::optional<double> opt_f64(const char* column) const;
    // 0 is false, any other number true.
    [[nodiscard]] bool flag(const char* column) const;
    [[nodiscard]] std::optional<bool> opt_flag(const char* column) const;

    [[nodiscard]] SQLite::Statement& row() const { return *row_; }

private:
    SQLite::Statement* row_;
};

}  // namespace fakton::db::models
