#pragma once

// Rows of a statement copied out as it steps, to be turned into records elsewhere (on another
// thread) by the same row mappers: every column's storage type and value, the bytes of texts
// and blobs in one buffer, so a copy costs no allocation once the buffers have grown. The
// mappers read a copied row through a stand-in statement of the same column names that never
// steps (CopiedRowReader); every read by name gives what the source statement's column gave,
// SQLite's conversions included.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/models/row_reader.hpp"

struct sqlite3_stmt;

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace fakton::db::models {

// One copied value: INTEGER in `integer`, REAL in `real`, TEXT and BLOB as `size` bytes at
// offset `integer` of the copies' buffer (followed by a NUL).
struct CopiedValue {
    std::int64_t integer = 0;
    double real = 0;
    std::uint32_t size = 0;
    int type = 0;  // SQLITE_INTEGER ... SQLITE_NULL
};

class RowCopies {
public:
    // The statement's current row, every column. The first row copied fixes the columns;
    // every later one must come from the same statement. No other thread may use the
    // statement's connection meanwhile.
    void add(sqlite3_stmt* row);
    // No rows; the buffers keep their room for the next ones.
    void clear();

    [[nodiscard]] std::size_t size() const { return rows_; }
    [[nodiscard]] const std::vector<std::string>& names() const { return names_; }
    // Row `row`'s value at position `column`, valid while these copies are neither added to
    // nor cleared.
    [[nodiscard]] ColumnValue value(std::size_t row, int column) const;
    // Whether two rows hold the same value (storage type and content) at `column`.
    [[nodiscard]] bool same(std::size_t a, std::size_t b, int column) const;

private:
    [[nodiscard]] const CopiedValue& at(std::size_t row, int column) const;

    std::vector<std::string> names_;
    std::size_t rows_ = 0;
    std::vector<CopiedValue> values_;
    std::string bytes_;
};

// Copied rows of one statement read by the mappers on the thread that holds this: hand `row()`
// to a mapper in place of the statement the rows came from, after `show` chose the row.
class CopiedRowReader {
public:
    // `scratch` (a database of this thread's own, any will do) prepares the stand-in; `like`
    // gives the names, from any copies of the same statement.
    CopiedRowReader(SQLite::Database& scratch, const RowCopies& like);
    ~CopiedRowReader();
    CopiedRowReader(const CopiedRowReader&) = delete;
    CopiedRowReader& operator=(const CopiedRowReader&) = delete;

    void show(const RowCopies& rows, std::size_t row) { names_->show(rows, row); }
    [[nodiscard]] SQLite::Statement& row() const { return *stand_in_; }

private:
    std::unique_ptr<SQLite::Statement> stand_in_;
    std::unique_ptr<ColumnNames> names_;  // registered for this thread, dropped before the stand-in
};

// A copied TEXT, BLOB or REAL read as another kind, converted by SQLite itself (a statement of
// this thread's own selects the value), so the answer is the one the source column gave.
std::string converted_text(const CopiedValue& value, const char* bytes);
std::int64_t converted_integer(const CopiedValue& value, const char* bytes);
double converted_real(const CopiedValue& value, const char* bytes);

}  // namespace fakton::db::models
