#include "support/schema_layout.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace fakton::test {

namespace {

bool is_word_char(char c) {
    // The cast matters: isalnum is undefined for a negative char, which a byte of UTF-8 text can
    // be.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// `word` must be given in upper case, since only the text is converted. The characters on both
// sides must not belong to a word: CHECK is found in "check(" but not in "recheck" or "CHECKED".
bool keyword_at(std::string_view text, std::size_t pos, std::string_view word) {
    if (pos + word.size() > text.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(text[pos + i])) != word[i]) return false;
    }
    if (pos > 0 && is_word_char(text[pos - 1])) return false;
    return pos + word.size() == text.size() || !is_word_char(text[pos + word.size()]);
}

// Index just past a quoted literal or identifier that starts at `pos`.
std::size_t skip_quoted(std::string_view text, std::size_t pos) {
    const char quote = text[pos];
    ++pos;
    while (pos < text.size()) {
        if (text[pos] == quote) {
            // A doubled quote stands for one quote character inside the literal. For 'it''s' the
            // scan passes the pair at 3 and 4 and returns 7. Without a closing quote the result is
            // the text's length.
            if (pos + 1 < text.size() && text[pos + 1] == quote) {
                pos += 2;
                continue;
            }
            return pos + 1;
        }
        ++pos;
    }
    return pos;
}

bool is_quote(char c) { return c == '\'' || c == '"' || c == '`'; }

// Collapses white space outside literals to single blanks, drops blanks just inside
// parentheses and puts exactly one blank after each comma.
std::string normalise(std::string_view text) {
    // For example "( a  ,b )" becomes "(a, b)". Quoted parts are copied unchanged and the case of
    // letters is kept, so two clauses that differ only in case stay different.
    std::string out;
    std::size_t i = 0;
    auto trim_back = [&out] {
        while (!out.empty() && out.back() == ' ') out.pop_back();
    };
    while (i < text.size()) {
        char c = text[i];
        if (is_quote(c)) {
            std::size_t end = skip_quoted(text, i);
            out.append(text.substr(i, end - i));
            i = end;
        } else if (std::isspace(static_cast<unsigned char>(c)) != 0) {
            // Only the first blank of a run is added, and none at the start or after an opening
            // parenthesis.
            if (!out.empty() && out.back() != ' ' && out.back() != '(') out += ' ';
            ++i;
        } else if (c == ')') {
            trim_back();
            out += c;
            ++i;
        } else if (c == ',') {
            trim_back();
            out += ", ";
            ++i;
            while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) ++i;
        } else {
            out += c;
            ++i;
        }
    }
    trim_back();
    while (!out.empty() && out.front() == ' ') out.erase(out.begin());
    return out;
}

// Position of the first top-level occurrence of a keyword outside literals.
std::size_t find_keyword(std::string_view text, std::string_view word, std::size_t from = 0) {
    // Parentheses are not tracked, so a keyword nested in them is found as well. `from` must lie
    // outside a literal, or its closing quote would be taken for an opening one.
    std::size_t i = from;
    while (i < text.size()) {
        if (is_quote(text[i])) {
            i = skip_quoted(text, i);
        } else if (keyword_at(text, i, word)) {
            return i;
        } else {
            ++i;
        }
    }
    return std::string_view::npos;
}

std::string text_or_null(const SQLite::Column& column) {
    return column.isNull() ? std::string("NULL") : column.getString();
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += sep;
        out += item;
    }
    return out;
}

// Literal line breaks would split a rendered line in two.
std::string one_line(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<std::string> index_columns(SQLite::Database& db, const std::string& index) {
    std::vector<std::string> columns;
    // seqno is the position within the index, so (a, b) and (b, a) stay distinct. An indexed
    // expression has no column name and appears as NULL.
    SQLite::Statement info(db, "SELECT name FROM pragma_index_info(?) ORDER BY seqno");
    info.bind(1, index);
    while (info.executeStep()) columns.push_back(text_or_null(info.getColumn(0)));
    return columns;
}

}  // namespace

std::vector<std::string> check_clauses(std::string_view create_sql) {
    std::vector<std::string> checks;
    std::size_t pos = 0;
    while ((pos = find_keyword(create_sql, "CHECK", pos)) != std::string_view::npos) {
        // Steps over the five letters of CHECK.
        std::size_t open = pos + 5;
        while (open < create_sql.size() && std::isspace(static_cast<unsigned char>(create_sql[open])) != 0) ++open;
        // The word without a parenthesis after it is no clause; the search goes on behind it.
        if (open >= create_sql.size() || create_sql[open] != '(') {
            pos = open;
            continue;
        }
        int depth = 0;
        std::size_t i = open;
        while (i < create_sql.size()) {
            char c = create_sql[i];
            if (is_quote(c)) {
                i = skip_quoted(create_sql, i);
                continue;
            }
            if (c == '(') ++depth;
            // The depth drops only on a closing parenthesis, and the loop stops at the one that
            // matches the first. In "CHECK (a IN (1, 2))" it goes 1, 2, 1, 0, which leaves "a IN
            // (1, 2)".
            if (c == ')' && --depth == 0) break;
            ++i;
        }
        checks.push_back(normalise(create_sql.substr(open + 1, i - open - 1)));
        pos = i;
    }
    return checks;
}

SchemaSpec read_schema(SQLite::Database& db) {
    SchemaSpec schema;
    // The underscore is escaped because LIKE treats it as a wildcard. SQLite's internal tables,
    // such as sqlite_sequence, are left out.
    SQLite::Statement tables(db,
                             "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
                             "ESCAPE '\\' ORDER BY name");
    while (tables.executeStep()) {
        TableSpec table;
        table.name = tables.getColumn(0).getString();
        const std::string sql = tables.getColumn(1).getString();
        table.autoincrement = find_keyword(sql, "AUTOINCREMENT") != std::string::npos;
        table.checks = check_clauses(sql);

        // notnull is quoted because it is also an SQL keyword. pk is 0 outside the primary key and
        // otherwise the column's position in it, counted from 1.
        SQLite::Statement columns(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)");
        columns.bind(1, table.name);
        while (columns.executeStep()) {
            ColumnSpec column{
                .name = columns.getColumn(0).getString(),
                .type = columns.getColumn(1).getString(),
                .not_null = columns.getColumn(2).getInt() != 0,
                .dflt = std::nullopt,
                .pk = columns.getColumn(4).getInt(),
            };
            // A null here means that the column has no default, which is kept apart from a default
            // with empty text.
            if (!columns.getColumn(3).isNull()) column.dflt = columns.getColumn(3).getString();
            table.columns.push_back(std::move(column));
        }

        SQLite::Statement keys(db, "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?)");
        keys.bind(1, table.name);
        while (keys.executeStep()) {
            table.foreign_keys.push_back(ForeignKeySpec{
                .from = text_or_null(keys.getColumn(0)),
                .table = text_or_null(keys.getColumn(1)),
                .to = text_or_null(keys.getColumn(2)),
                .on_delete = text_or_null(keys.getColumn(3)),
            });
        }

        // Origin 'u' marks indexes that SQLite made for UNIQUE constraints. Their names are
        // generated, so only their columns are kept; those from CREATE INDEX are read further
        // down.
        SQLite::Statement constraints(db, "SELECT name FROM pragma_index_list(?) WHERE origin = 'u'");
        constraints.bind(1, table.name);
        while (constraints.executeStep()) {
            table.unique.push_back(index_columns(db, constraints.getColumn(0).getString()));
        }
        schema.tables.push_back(std::move(table));
    }

    // Indexes that SQLite makes for constraints have no SQL text, so this leaves the ones created
    // by a statement.
    SQLite::Statement indexes(db,
                              "SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                              "ORDER BY name");
    while (indexes.executeStep()) {
        IndexSpec index;
        index.name = indexes.getColumn(0).getString();
        index.table = indexes.getColumn(1).getString();
        const std::string sql = indexes.getColumn(2).getString();
        index.columns = index_columns(db, index.name);
        index.unique = find_keyword(sql, "UNIQUE") != std::string::npos;
        if (auto where = find_keyword(sql, "WHERE"); where != std::string::npos) {
            // Keeps what follows the five letters of WHERE. An index over the whole table leaves
            // the field empty, and no condition is rendered.
            index.where = normalise(std::string_view(sql).substr(where + 5));
        }
        schema.indexes.push_back(std::move(index));
    }
    return schema;
}

std::string render_schema(const SchemaSpec& schema) {
    std::ostringstream out;
    // Works on copies so that the caller's schema keeps its order. Tables, indexes, foreign keys
    // and unique constraints are sorted, so the order in which they were read does not show;
    // columns and checks keep theirs, so moving one is a visible change.
    auto tables = schema.tables;
    std::ranges::sort(tables, {}, &TableSpec::name);
    for (const auto& table : tables) {
        out << "table " << table.name << (table.autoincrement ? " AUTOINCREMENT" : "") << "\n";
        for (const auto& column : table.columns) {
            out << "  column " << column.name << " " << column.type;
            // A key over two columns renders as PRIMARY KEY(1) on one and PRIMARY KEY(2) on the
            // other.
            if (column.pk > 0) out << " PRIMARY KEY(" << column.pk << ")";
            if (column.not_null) out << " NOT NULL";
            if (column.dflt) out << " DEFAULT " << one_line(*column.dflt);
            out << "\n";
        }
        for (const auto& check : table.checks) out << "  check " << one_line(check) << "\n";
        std::vector<std::string> keys;
        keys.reserve(table.foreign_keys.size());
        for (const auto& key : table.foreign_keys) {
            keys.push_back("  foreign key " + key.from + " -> " + key.table + "(" + key.to + ") ON DELETE " +
                           key.on_delete);
        }
        std::ranges::sort(keys);
        for (const auto& key : keys) out << key << "\n";
        std::vector<std::string> unique;
        unique.reserve(table.unique.size());
        for (const auto& columns : table.unique) unique.push_back("  unique (" + join(columns, ", ") + ")");
        std::ranges::sort(unique);
        for (const auto& line : unique) out << line << "\n";
    }
    auto indexes = schema.indexes;
    std::ranges::sort(indexes, {}, &IndexSpec::name);
    for (const auto& index : indexes) {
        out << "index " << index.name << (index.unique ? " UNIQUE" : "") << " ON " << index.table << " ("
            << join(index.columns, ", ") << ")";
        if (!index.where.empty()) out << " WHERE " << index.where;
        out << "\n";
    }
    return out.str();
}

std::string line_diff(std::string_view expected, std::string_view actual) {
    auto split = [](std::string_view text) {
        std::vector<std::string> lines;
        std::size_t start = 0;
        // A final line break adds no empty line: "a\nb\n" gives two lines. Empty lines in between
        // are kept.
        while (start < text.size()) {
            auto end = text.find('\n', start);
            if (end == std::string_view::npos) end = text.size();
            lines.emplace_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    };
    const auto a = split(expected);
    const auto b = split(actual);
    // Longest common subsequence, filled from the end so the walk below goes forwards.
    std::vector<std::vector<std::size_t>> lcs(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
    for (std::size_t i = a.size(); i-- > 0;) {
        for (std::size_t j = b.size(); j-- > 0;) {
            // lcs[i][j] is the length of the longest common subsequence of a from i on and b from
            // j on. The extra last row and column stay 0, so i + 1 and j + 1 are valid indexes.
            // Time and memory grow with the product of the two line counts.
            lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
        }
    }
    std::string out;
    std::string header;
    bool header_shown = false;
    // Remembers the table or index whose lines are being walked, so that a changed line can be
    // shown with its context.
    auto note_header = [&](const std::string& line) {
        if (line.starts_with("table ") || line.starts_with("index ")) {
            header = line;
            header_shown = false;
        }
    };
    auto emit = [&](char sign, const std::string& line) {
        // The heading is printed once, before the first change below it, and not when the heading
        // itself is the changed line. If "column x INTEGER" under "table a" becomes "column x
        // TEXT", the output is "@ table a", then the '-' line, then the '+' line.
        if (!header_shown && !header.empty() && line != header) out += "@ " + header + "\n";
        header_shown = true;
        out += sign;
        out += ' ';
        out += line;
        out += '\n';
    };
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() || j < b.size()) {
        if (i < a.size() && j < b.size() && a[i] == b[j]) {
            note_header(a[i]);
            ++i;
            ++j;
        } else if (i < a.size() && (j == b.size() || lcs[i + 1][j] >= lcs[i][j + 1])) {
            note_header(a[i]);
            emit('-', a[i]);
            ++i;
        } else {
            note_header(b[j]);
            emit('+', b[j]);
            ++j;
        }
    }
    // Empty when both texts have the same lines.
    return out;
}

std::string query_rows(SQLite::Database& db, const std::string& sql) {
    // Rows come in the order the query yields them, so a comparison needs an ORDER BY in `sql`. No
    // rows give an empty string, and a null value reads the same as the text NULL.
    SQLite::Statement query(db, sql);
    std::vector<std::string> rows;
    while (query.executeStep()) {
        std::vector<std::string> values;
        values.reserve(static_cast<std::size_t>(query.getColumnCount()));
        for (int c = 0; c < query.getColumnCount(); ++c) values.push_back(text_or_null(query.getColumn(c)));
        rows.push_back(join(values, "|"));
    }
    return join(rows, "\n");
}

}  // namespace fakton::test
