/*
 * Copies the rows of a stepping SQLite statement into flat buffers and later answers reads of them
 * as SQLite would have. RowCopies::add appends one CopiedValue per column, with text and blob
 * bytes gathered in a shared string and found again by offset. CopiedRowReader prepares a
 * statement with the same column names, so that mappers can look columns up without the source
 * statement. When a value is read as a kind other than its own, a private in-memory database on
 * the reading thread does the conversion.
 */
#include "db/models/row_copy.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <cstring>
#include <stdexcept>
#include <string_view>

namespace fakton::db::models {

namespace {

// "SELECT ?1" on a database of this thread's own: a copied value bound to it and read back
// as another kind goes through the same conversion as the column it came from.
class Converter {
public:
    Converter() {
        if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(db_, "SELECT ?1", -1, &select_, nullptr) != SQLITE_OK)
            throw std::runtime_error("Nie udało się przygotować konwersji wartości kolumny");
    }
    ~Converter() {
        // The statement goes first: sqlite3_close refuses to close a connection that still has a
        // prepared statement.
        sqlite3_finalize(select_);
        sqlite3_close(db_);
    }
    // The two raw handles have one owner; a copy would finalize and close them a second time.
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // The value selected: the statement's column 0 to read, until the next call.
    sqlite3_stmt* select(const CopiedValue& value, const char* bytes) {
        // A statement that has been stepped cannot take new bindings until it is reset. The reset
        // also ends the life of any column pointer from the previous call.
        sqlite3_reset(select_);
        switch (value.type) {
            case SQLITE_INTEGER: sqlite3_bind_int64(select_, 1, value.integer); break;
            case SQLITE_FLOAT: sqlite3_bind_double(select_, 1, value.real); break;
            case SQLITE_TEXT:
                // The length is passed explicitly, so text with a NUL inside is bound whole, and
                // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes.
                sqlite3_bind_text(select_, 1, bytes, static_cast<int>(value.size), SQLITE_TRANSIENT);
                break;
            case SQLITE_BLOB:
                sqlite3_bind_blob(select_, 1, bytes, static_cast<int>(value.size), SQLITE_TRANSIENT);
                break;
            default: sqlite3_bind_null(select_, 1); break;
        }
        // A SELECT without a table gives exactly one row, so any result other than SQLITE_ROW is
        // an error. The statement is left on that row for the caller to read.
        if (sqlite3_step(select_) != SQLITE_ROW)
            throw std::runtime_error(std::string("Nie udało się przekształcić wartości kolumny: ") + sqlite3_errmsg(db_));
        return select_;
    }

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* select_ = nullptr;
};

Converter& converter() {
    // Built on a thread's first conversion and closed when the thread ends, so no lock is needed
    // between threads.
    thread_local Converter one;
    return one;
}

// A name as an SQL identifier.
std::string sql_identifier(std::string_view name) {
    // A quote inside the name is doubled: a"b becomes "a""b". Aliases such as count(*) survive
    // because the whole name is quoted.
    std::string out = "\"";
    for (const char c : name) {
        out += c;
        if (c == '"') out += '"';
    }
    out += '"';
    return out;
}

}  // namespace

void RowCopies::add(sqlite3_stmt* statement) {
    const int count = sqlite3_column_count(statement);
    // The names are taken once and clear() keeps them, so rows added after a clear must still have
    // the same columns.
    if (names_.empty()) {
        names_.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) names_.emplace_back(sqlite3_column_name(statement, i));
    }
    // Rows lie one after another: with 3 columns and 2 rows held, the new row takes positions 6 to
    // 8. The pointer is taken after the resize because growing may move the values.
    const std::size_t first = values_.size();
    values_.resize(first + static_cast<std::size_t>(count));
    CopiedValue* out = values_.data() + first;
    for (int i = 0; i < count; ++i, ++out) {
        // One call into the statement for each value (each takes the connection's lock); the
        // value itself is read as the statement's own: only this thread uses the connection
        // while it copies.
        sqlite3_value* value = sqlite3_column_value(statement, i);
        // The type is read before the value, since asking SQLite for another kind may convert the
        // value in place.
        out->type = sqlite3_value_type(value);
        switch (out->type) {
            case SQLITE_INTEGER: out->integer = sqlite3_value_int64(value); break;
            case SQLITE_FLOAT: out->real = sqlite3_value_double(value); break;
            case SQLITE_TEXT:
            case SQLITE_BLOB: {
                // The pointer first, then the length, as SQLite asks.
                const void* data = out->type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(value))
                                                            : sqlite3_value_blob(value);
                const int size = sqlite3_value_bytes(value);
                // An offset is kept instead of a pointer, because the buffer may move as it grows.
                // After "abc" at offset 0 and its NUL, the next value starts at 4.
                out->integer = static_cast<std::int64_t>(bytes_.size());
                out->size = static_cast<std::uint32_t>(size);
                // An empty blob comes back as a null pointer, so nothing is appended; the NUL
                // below still gives it a valid offset.
                if (size > 0) bytes_.append(static_cast<const char*>(data), static_cast<std::size_t>(size));
                bytes_.push_back('\0');
                break;
            }
            default: break;
        }
    }
    ++rows_;
}

void RowCopies::clear() {
    rows_ = 0;
    values_.clear();
    bytes_.clear();
}

const CopiedValue& RowCopies::at(std::size_t row, int column) const {
    // No bounds check: row must be below size() and column within the names. With 3 columns, row 2
    // and column 1 give position 7.
    return values_[row * names_.size() + static_cast<std::size_t>(column)];
}

ColumnValue RowCopies::value(std::size_t row, int column) const {
    const CopiedValue& v = at(row, column);
    // Only for these two types is `integer` an offset; for an INTEGER it is the number itself and
    // must not be added to the buffer's address.
    const bool has_bytes = v.type == SQLITE_TEXT || v.type == SQLITE_BLOB;
    return {v, has_bytes ? bytes_.data() + v.integer : nullptr};
}

bool RowCopies::same(std::size_t a, std::size_t b, int column) const {
    const CopiedValue& x = at(a, column);
    const CopiedValue& y = at(b, column);
    // Types are compared without conversion, so INTEGER 1 and REAL 1.0 differ, while two NULLs
    // count as the same, unlike in SQL.
    if (x.type != y.type) return false;
    switch (x.type) {
        case SQLITE_INTEGER: return x.integer == y.integer;
        case SQLITE_FLOAT: return x.real == y.real;
        case SQLITE_TEXT:
        case SQLITE_BLOB:
            return x.size == y.size && std::memcmp(bytes_.data() + x.integer, bytes_.data() + y.integer, x.size) == 0;
        default: return true;
    }
}

// For the columns id and name this prepares SELECT NULL AS "id", NULL AS "name". The copies must
// already hold the names, so at least one row has to have been added to them before.
CopiedRowReader::CopiedRowReader(SQLite::Database& scratch, const RowCopies& like) {
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < like.names().size(); ++i) {
        if (i > 0) sql += ", ";
        sql += "NULL AS ";
        sql += sql_identifier(like.names()[i]);
    }
    stand_in_ = std::make_unique<SQLite::Statement>(scratch, sql);
    names_ = std::make_unique<ColumnNames>(*stand_in_);
}

// Defined here, where SQLite::Statement is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it.
CopiedRowReader::~CopiedRowReader() = default;

std::string converted_text(const CopiedValue& value, const char* bytes) {
    sqlite3_stmt* selected = converter().select(value, bytes);
    // As SQLiteCpp reads a text: the length first, then the bytes.
    const int size = sqlite3_column_bytes(selected, 0);
    // A number has been turned into its text by now, so REAL 2.0 gives "2.0". The result is copied
    // into the string because the pointer lasts only until the next conversion on this thread.
    const void* data = sqlite3_column_blob(selected, 0);
    if (data == nullptr) return {};
    return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

std::int64_t converted_integer(const CopiedValue& value, const char* bytes) {
    // SQLite's rules apply: the text "12abc" gives 12, "abc" gives 0 and REAL 3.9 gives 3.
    return sqlite3_column_int64(converter().select(value, bytes), 0);
}

double converted_real(const CopiedValue& value, const char* bytes) {
    return sqlite3_column_double(converter().select(value, bytes), 0);
}

}  // namespace fakton::db::models
