#pragma once

// Reading the named columns of the current row into record fields. SQLite's own
// conversions apply (an INTEGER column read as text gives its digits); a NULL in a column
// that the record holds without an optional reads as the empty value. Every getter throws
// (SQLite::Exception for an unknown column, std::out_of_range for a value that does not fit),
// so a row mapper catches once at its boundary and turns the failure into its result.

#include <SQLiteCpp/Column.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace SQLite {
class Statement;
}

namespace fakton::db::models {

class RowCopies;
struct CopiedValue;

// One value of a row as the readers take it: a column of a statement's current row, or a
// value copied out of one (RowCopies) and read after the statement has moved on. Its reads
// are named and answer as SQLite::Column's do, SQLite's own conversions included, so a reader
// gives the same from either.
class ColumnValue {
public:
    ColumnValue() = default;
    explicit ColumnValue(const SQLite::Column& live) : live_(&live) {}
    ColumnValue(const CopiedValue& copied, const char* bytes) : copied_(&copied), bytes_(bytes) {}

    [[nodiscard]] int getType() const;
    [[nodiscard]] bool isNull() const;
    [[nodiscard]] std::int64_t getInt64() const;
    [[nodiscard]] double getDouble() const;
    [[nodiscard]] std::string getString() const;
    // Valid while this value lives (and, for a live column, until the statement steps on).
    [[nodiscard]] const char* getText() const;
    [[nodiscard]] int getBytes() const;

private:
    // A copied value read as another kind, in SQLite's words (its text of a number).
    [[nodiscard]] const std::string& converted_text() const;

    const SQLite::Column* live_ = nullptr;
    const CopiedValue* copied_ = nullptr;
    const char* bytes_ = nullptr;  // a copied text's or blob's bytes, NUL-terminated
    mutable std::optional<std::string> converted_;
};

// The column names of one statement, for a loop that maps many of its rows: while it lives,
// every read by name on that statement from this thread (`named_column`, so the readers
// below, the strict column reads and the stored-code reads) finds the column here instead
// of in SQLiteCpp's map, which builds a string and walks a tree for each read. The answer
// is the same: for a name given twice, the last column of that name. Make it after the
// statement is prepared, on the thread that reads, and drop it there before the statement goes.
class ColumnNames {
public:
    explicit ColumnNames(const SQLite::Statement& statement);
    ~ColumnNames();
    ColumnNames(const ColumnNames&) = delete;
    ColumnNames& operator=(const ColumnNames&) = delete;

    // The position of `column`, or -1 when the statement has no column of that name.
    [[nodiscard]] int find(const char* column) const;

    [[nodiscard]] const SQLite::Statement* statement() const { return statement_; }

    // From now on reads on the statement give row `row` of `rows` (copied out of a statement
    // of the same columns): the statement is then a stand-in that never steps.
    void show(const RowCopies& rows, std::size_t row);
    [[nodiscard]] bool copied() const { return copies_ != nullptr; }

    // Whether there is a row to read: the statement's own, or the copied row shown.
    [[nodiscard]] bool has_row() const;
    // The value at `index` (a position of the statement) of the row there is: the statement's
    // column read in place on each row instead of made anew for every read, or the copied value.
    [[nodiscard]] ColumnValue value(int index) const;

private:
    static constexpr std::size_t kSlots = 256;  // a power of two, for rows of up to half as many columns
    static std::size_t hash(const char* column);

    [[nodiscard]] int lookup(const char* column) const;

    const SQLite::Statement* statement_;
    std::vector<std::string> names_;
    // Open addressing by the name's hash: each slot the position + 1 of a distinct name, 0 empty.
    std::vector<std::uint16_t> slots_;
    // A mapper reads a row's columns in the same order every row: after position i came
    // position follows_[i + 1] last time (follows_[0] first of all), checked by its name first.
    mutable std::vector<int> follows_;
    mutable std::size_t after_ = 0;  // the last position read + 1
    // One column per position, made at the first read of a row.
    mutable std::vector<SQLite::Column> columns_;
    const RowCopies* copies_ = nullptr;
    std::size_t copied_row_ = 0;
};

// The named column of the current row, as `row.getColumn(column)` gives it (throwing for an
// unknown name or a statement without a row alike): through the statement's live ColumnNames
// the column it holds or the copied value it shows, else one made for this read. Read it
// before the row moves on.
class NamedColumn {
public:
    NamedColumn(SQLite::Statement& row, const char* column);
    NamedColumn(const NamedColumn&) = delete;
    NamedColumn& operator=(const NamedColumn&) = delete;
    NamedColumn(NamedColumn&&) = delete;
    NamedColumn& operator=(NamedColumn&&) = delete;
    ~NamedColumn() = default;

    const ColumnValue& operator*() const { return value_; }
    const ColumnValue* operator->() const { return &value_; }

private:
    std::optional<SQLite::Column> made_;
    ColumnValue value_;
};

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
