/*
 * Turns stored enumeration codes into indexes into a code table and back into bound SQL text, and
 * builds the SQL expression for an invoice's date. The strict path runs through read_code, which
 * accepts only TEXT that equals one of the codes; the templates in the header cast the resulting
 * index to the enumeration. The tolerant path wraps the same strict decoding: when it fails, the
 * column is read a second time as a RawColumn so that the log and the user see what was stored.
 * From there try_get_code returns an error, while decode_code_column returns a displayable
 * placeholder.
 */
#include "db/enums.hpp"

#include <exception>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>

#include "db/models/row_reader.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"

namespace fakton::db {

namespace {

constexpr const char* kDbTarget = "app_lib::db";
constexpr std::string_view kUnreadableDisplay = "<nieczytelna>";

// Serves error texts only. Any type not tested here falls through to "TEXT".
std::string storage_type_name(int type) {
    if (type == SQLite::INTEGER) return "INTEGER";
    if (type == SQLite::FLOAT) return "REAL";
    if (type == SQLite::BLOB) return "BLOB";
    if (type == SQLite::Null) return "NULL";
    return "TEXT";
}

// A column read as a live SQLite::Column or through models::ColumnValue alike.
template <class Column>
util::Result<std::size_t> read_code(const Column& column, std::string_view enum_name,
                                    std::span<const std::string_view> codes) {
    // The storage type must be asked before the text: reading text converts the value.
    const int type = column.getType();
    // NULL is an error at this level. Callers that allow NULL must test for it first, as
    // decode_column does.
    if (type == SQLite::Null) return std::unexpected(std::string("unexpected NULL, expected TEXT"));
    if (type != SQLite::TEXT)
        return std::unexpected("mismatched types: expected TEXT, found " + storage_type_name(type));
    // The text is fetched before its byte count, so the count describes the UTF-8 form. Taking the
    // length from getBytes also keeps any embedded zero byte in the comparison, so a code followed
    // by extra bytes does not match.
    const char* data = column.getText();
    std::string_view text(data, static_cast<std::size_t>(column.getBytes()));
    if (!util::text_util::is_valid_utf8(text)) return std::unexpected(std::string("invalid UTF-8 in TEXT value"));
    // The match is exact, including case. The position found becomes the enumerator's value
    // through a static_cast in the header, so the order of the codes must follow the order of the
    // enumerators.
    for (std::size_t i = 0; i < codes.size(); ++i)
        if (codes[i] == text) return i;
    return std::unexpected("invalid value " + records::quote_text(text) + " for enum " + std::string(enum_name));
}

// The column's value decoded through the strict reader; NULL is no value only where the
// column is nullable.
util::Result<std::optional<std::size_t>> decode_column(SQLite::Statement& row, std::string_view column,
                                                       const detail::EnumColumnInfo& info) {
    // Exceptions thrown while the column is looked up or read become an ordinary error result, so
    // both callers handle one kind of failure.
    try {
        const models::NamedColumn value(row, std::string(column).c_str());
        if (info.nullable && value->isNull()) return std::optional<std::size_t>{};
        auto index = read_code(*value, info.name, info.codes);
        if (!index) return std::unexpected(std::move(index.error()));
        return std::optional<std::size_t>(*index);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

std::string date_expr(records::MonthDateMode mode, std::string_view prefix) {
    const std::string p(prefix);
    // SQLite's two-argument MIN gives NULL when either argument is NULL, so a missing period end
    // falls through to the issue date. Without a sale date, a period end of 2024-04-30 and an
    // issue date of 2024-05-03 give 2024-04-30, which places the invoice in April rather than May.
    if (mode == records::MonthDateMode::sale)
        return "COALESCE(" + p + "sale_date, MIN(" + p + "period_end, " + p + "issue_date), " + p + "issue_date)";
    return p + "issue_date";
}

// ---------------------------------------------------------------- database

util::Result<std::size_t> detail::read_code_column(const SQLite::Column& column, std::string_view enum_name,
                                                   std::span<const std::string_view> codes) {
    return read_code(column, enum_name, codes);
}

bool detail::column_is_null(const SQLite::Column& column) { return column.isNull(); }

void detail::bind_code(SQLite::Statement& statement, int index, std::optional<std::string_view> code) {
    // The view is copied into a std::string because it need not end in a zero byte. Calling bind
    // with the index alone binds NULL.
    if (code)
        statement.bind(index, std::string(*code));
    else
        statement.bind(index);
}

// ---------------------------------------------------------------- tolerant reading

std::string RawColumn::for_log() const {
    switch (kind) {
        case Kind::null: return "SQL NULL w kolumnie NOT NULL (uszkodzony zapis, import lub odtworzenie kopii)";
        case Kind::empty: return "pusty łańcuch zamiast wartości słownikowej";
        case Kind::not_text: return "wartość nie do odczytania jako tekst (BLOB lub błędne UTF-8)";
        case Kind::text: return "'" + text + "'";
    }
    return {};
}

// The null, empty and not_text kinds all show the same placeholder; only for_log tells them apart.
std::string RawColumn::for_display() const {
    return kind == Kind::text ? text : std::string(kUnreadableDisplay);
}

RawColumn read_raw_column(SQLite::Statement& row, std::string_view column) {
    try {
        const models::NamedColumn value(row, std::string(column).c_str());
        const int type = value->getType();
        if (type == SQLite::Null) return {RawColumn::Kind::null, {}};
        // Numbers stop here instead of being converted to text, so a stored 5 is reported as
        // not_text and not as "5".
        if (type != SQLite::TEXT) return {RawColumn::Kind::not_text, {}};
        const char* data = value->getText();
        std::string_view text(data, static_cast<std::size_t>(value->getBytes()));
        if (!util::text_util::is_valid_utf8(text)) return {RawColumn::Kind::not_text, {}};
        if (text.empty()) return {RawColumn::Kind::empty, {}};
        return {RawColumn::Kind::text, std::string(text)};
    } catch (const std::exception&) {
        return {RawColumn::Kind::not_text, {}};
    }
}

util::Result<std::optional<std::size_t>> detail::try_get_code(SQLite::Statement& row, std::string_view column,
                                                              const EnumColumnInfo& info) {
    auto decoded = decode_column(row, column, info);
    if (decoded) return decoded;
    // The strict decoder's error does not carry the raw content in a usable form, so the column is
    // read again. This happens only on failure.
    RawColumn raw = read_raw_column(row, column);
    util::log::get(kDbTarget)->error("Nieprawidłowa wartość {}: {} ({})", column, raw.for_log(), decoded.error());
    std::string shown = raw.kind == RawColumn::Kind::text ? raw.text : std::string(kUnreadableDisplay);
    return std::unexpected("Nieprawidłowa wartość " + std::string(column) + ": '" + shown + "' (" + decoded.error() +
                           ")");
}

std::variant<std::optional<std::size_t>, records::Unreadable> detail::decode_code_column(SQLite::Statement& row,
                                                                                         std::string_view column,
                                                                                         std::int64_t row_id,
                                                                                         const EnumColumnInfo& info) {
    auto decoded = decode_column(row, column, info);
    // Holds an empty optional when a nullable column was NULL, which is a valid value and not an
    // unreadable one.
    if (decoded) return *decoded;
    RawColumn raw = read_raw_column(row, column);
    util::log::get(kDbTarget)->error("Nieczytelna wartość {}: {} w wierszu id={}: {}", column, raw.for_log(), row_id,
                                     decoded.error());
    return records::Unreadable{raw.for_display()};
}

}  // namespace fakton::db
