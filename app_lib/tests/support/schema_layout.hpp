#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace SQLite {
class Database;
}

namespace fakton::test {

// A comparable description of a SQLite schema: what PRAGMA table_info, foreign_key_list and
// index_list report, plus the CHECK clauses and partial-index conditions of the stored SQL.

struct ColumnSpec {
    std::string name;
    std::string type;                 // declared type as written
    bool not_null = false;
    std::optional<std::string> dflt;  // default text as written; nullopt: none declared
    int pk = 0;                       // position in the primary key, 0 when not part of it
};

struct ForeignKeySpec {
    std::string from;
    std::string table;
    std::string to;
    std::string on_delete = "NO ACTION";
};

struct TableSpec {
    std::string name;
    bool autoincrement = false;
    std::vector<ColumnSpec> columns;
    std::vector<std::string> checks;                // CHECK expressions, whitespace normalised
    std::vector<ForeignKeySpec> foreign_keys;
    std::vector<std::vector<std::string>> unique;   // UNIQUE constraints (not named indexes)
};

struct IndexSpec {
    std::string name;
    std::string table;
    std::vector<std::string> columns;
    bool unique = false;
    std::string where;  // partial-index condition, whitespace normalised; empty for none
};

struct SchemaSpec {
    std::vector<TableSpec> tables;
    std::vector<IndexSpec> indexes;
};

// Every table except SQLite's own, and every index created by name.
SchemaSpec read_schema(SQLite::Database& db);

// One line per fact, tables and indexes sorted by name, columns in table order.
std::string render_schema(const SchemaSpec& schema);

// Lines only in `expected` ("- ") and only in `actual` ("+ "), each group headed by the table
// or index it belongs to; empty when the texts are equal.
std::string line_diff(std::string_view expected, std::string_view actual);

// The CHECK expressions of a CREATE statement in order of appearance.
std::vector<std::string> check_clauses(std::string_view create_sql);

// The rows of a query, one line each, columns joined by '|', NULL written as "NULL".
std::string query_rows(SQLite::Database& db, const std::string& sql);

}  // namespace fakton::test
