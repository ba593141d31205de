// Reads by name through a statement's ColumnNames against SQLiteCpp's own lookup of the same row.

#include "db/models/row_reader.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/models/column_read.hpp"
#include "db/models/row_copy.hpp"

namespace fakton::db::models {
namespace {

// Each read as the row's own map answers it: the value, or the exception's text.
std::string by_map(SQLite::Statement& row, const char* column) {
    try {
        return row.getColumn(column).getString();
    } catch (const std::exception& e) {
        return std::string("throws: ") + e.what();
    }
}

std::string by_reader(SQLite::Statement& row, const char* column) {
    try {
        return RowReader(row).opt_text(column).value_or("NULL");
    } catch (const std::exception& e) {
        return std::string("throws: ") + e.what();
    }
}

TEST(ColumnNames, EveryReadGivesWhatTheStatementsOwnLookupGives) {
    SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE t (id INTEGER, a TEXT, b TEXT); INSERT INTO t VALUES (1, 'a1', 'b1'), (2, 'a2', 'b2'), "
            "(3, 'a3', 'b3')");
    // "a" twice: the later one counts; "zz" is no column.
    const char* sql = "SELECT id, a, b, 'second a ' || id AS a, 'c' || id AS c FROM t ORDER BY id";
    // The orders a mapper might read in, changing from row to row, and a missing name.
    const std::vector<std::vector<const char*>> orders = {
        {"id", "a", "b", "c"}, {"c", "b", "a", "id"}, {"a", "a", "zz", "b"}, {"id", "c"}, {"b", "id", "a", "c"}};
    for (const bool with_names : {false, true}) {
        SQLite::Statement row(db, sql);
        std::optional<ColumnNames> names;
        if (with_names) names.emplace(row);
        std::size_t step = 0;
        while (row.executeStep()) {
            for (std::size_t pass = 0; pass < orders.size(); ++pass) {
                for (const char* column : orders[(step + pass) % orders.size()]) {
                    EXPECT_EQ(by_reader(row, column), by_map(row, column))
                        << column << " row " << step << (with_names ? " with names" : "");
                }
            }
            ++step;
        }
        EXPECT_EQ(step, 3U);
    }
}

TEST(ColumnNames, ANameIsMatchedByItsTextAndEachStatementByItsOwnNames) {
    SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // The same names at other positions in the second statement.
    SQLite::Statement first(db, "SELECT 'first a' AS a, 'first b' AS b");
    SQLite::Statement second(db, "SELECT 'second b' AS b, 'second a' AS a, 'second c' AS c");
    ASSERT_TRUE(first.executeStep());
    ASSERT_TRUE(second.executeStep());
    const ColumnNames first_names(first);
    auto second_names = std::make_unique<ColumnNames>(second);
    // One buffer for every name, as a caller building names in place passes them.
    char name[8] = {};
    const auto read = [&](SQLite::Statement& row, const char* text) {
        std::strcpy(name, text);
        return by_reader(row, name);
    };
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(read(first, "a"), "first a");
        EXPECT_EQ(read(second, "a"), "second a");
        EXPECT_EQ(read(first, "b"), "first b");
        EXPECT_EQ(read(second, "b"), "second b");
        EXPECT_EQ(read(second, "c"), "second c");
        EXPECT_EQ(read(first, "c"), by_map(first, "c"));
        EXPECT_EQ(read(first, "a"), "first a");
    }
    // Gone, its statement is read through its own map again.
    second_names.reset();
    EXPECT_EQ(read(second, "a"), "second a");
    EXPECT_EQ(read(second, "zz"), by_map(second, "zz"));
    // The strict reads go the same way.
    auto text = read_text_column(first, "b");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, std::optional<std::string>("first b"));
    EXPECT_FALSE(read_text_column(first, "zz"));
}

// Every reader of one column: its value as each reader gives it, or what it throws or answers.
std::string every_read(SQLite::Statement& row, const char* column) {
    const auto guard = [](auto read) -> std::string {
        try {
            return read();
        } catch (const std::exception& e) {
            return std::string("throws: ") + e.what();
        }
    };
    const RowReader r(row);
    std::string out;
    out += guard([&] { return r.opt_text(column).value_or("NULL"); }) + " | ";
    out += guard([&] { return r.opt_i64(column) ? std::to_string(*r.opt_i64(column)) : "NULL"; }) + " | ";
    out += guard([&] { return r.opt_f64(column) ? std::to_string(*r.opt_f64(column)) : "NULL"; }) + " | ";
    out += guard([&] { return std::to_string(NamedColumn(row, column)->getType()); }) + " | ";
    const auto text = read_text_column(row, column);
    out += text ? text->value_or("NULL") : "error: " + text.error();
    out += " | ";
    const auto integer = read_integer_column(row, column);
    out += integer ? (*integer ? std::to_string(**integer) : "NULL") : "error: " + integer.error();
    return out;
}

// The same reads of the same row from SQLiteCpp's own Column, made by name for each read.
std::string every_read_by_map(SQLite::Statement& row, const char* column) {
    const auto guard = [](auto read) -> std::string {
        try {
            return read();
        } catch (const std::exception& e) {
            return std::string("throws: ") + e.what();
        }
    };
    const auto value = [&] { return row.getColumn(column); };
    const auto typed = [&](int wanted, auto read) -> std::string {
        const char* kinds[] = {"", "INTEGER", "REAL", "TEXT", "BLOB", "NULL"};
        try {
            const SQLite::Column c = value();
            if (c.isNull()) return "NULL";
            if (c.getType() != wanted)
                return std::string("error: mismatched types: expected ") + kinds[wanted] + ", found " +
                       kinds[c.getType()];
            return read(c);
        } catch (const std::exception& e) {
            return std::string("error: ") + e.what();
        }
    };
    std::string out;
    out += guard([&] { return value().isNull() ? std::string("NULL") : value().getString(); }) + " | ";
    out += guard([&] { return value().isNull() ? std::string("NULL") : std::to_string(value().getInt64()); }) + " | ";
    out += guard([&] { return value().isNull() ? std::string("NULL") : std::to_string(value().getDouble()); }) + " | ";
    out += guard([&] { return std::to_string(value().getType()); }) + " | ";
    out += typed(SQLite::TEXT, [](const SQLite::Column& c) { return c.getString(); }) + " | ";
    out += typed(SQLite::INTEGER, [](const SQLite::Column& c) { return std::to_string(c.getInt64()); });
    return out;
}

// The columns the table holds for a position are read live on each row: values of every
// storage kind, NULL, a reset statement stepped again and a statement past its last row answer
// as a Column made for the read.
TEST(ColumnNames, HeldColumnsReadEachRowAsTheStatementsOwnColumns) {
    SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE t (id INTEGER, v)");
    db.exec("INSERT INTO t VALUES (1, 42), (2, 2.5), (3, 'tekst ą'), (4, NULL), (5, x'00ff'), (6, '17')");
    SQLite::Statement row(db, "SELECT id, v, v AS again FROM t ORDER BY id");
    const ColumnNames names(row);
    const char* columns[] = {"v", "again", "id", "nie_ma"};
    for (int pass = 0; pass < 2; ++pass) {
        // Before the first step, then every row, then past the last one.
        for (const char* column : columns)
            EXPECT_EQ(every_read(row, column), every_read_by_map(row, column))
                << column << " before the first row, pass " << pass;
        int rows = 0;
        while (row.executeStep()) {
            ++rows;
            for (const char* column : columns)
                EXPECT_EQ(every_read(row, column), every_read_by_map(row, column))
                    << column << " row " << rows << ", pass " << pass;
        }
        EXPECT_EQ(rows, 6);
        for (const char* column : columns)
            EXPECT_EQ(every_read(row, column), every_read_by_map(row, column))
                << column << " past the last row, pass " << pass;
        row.reset();
    }
    // A few answers spelled out, so that both sides agreeing on a wrong one shows too.
    row.reset();
    ASSERT_TRUE(row.executeStep());
    EXPECT_EQ(RowReader(row).opt_text("v"), std::optional<std::string>("42"));
    EXPECT_EQ(RowReader(row).opt_i64("v"), std::optional<std::int64_t>(42));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(row.executeStep());
    EXPECT_EQ(RowReader(row).opt_text("again"), std::nullopt);
    EXPECT_FALSE(read_text_column(row, "nie_ma"));
}

// Rows copied out of a statement and read later through a stand-in answer every read as the
// statement's own column did on that row: each storage kind, NULL, SQLite's conversions
// between them (a number read as text, text and blobs read as numbers), a name given twice
// and a name the statement lacks.
TEST(RowCopies, EveryReadOfACopiedRowGivesWhatTheStatementsColumnGave) {
    SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE t (id INTEGER, v)");
    db.exec("INSERT INTO t VALUES (1, 42), (2, 2.5), (3, 'tekst ą'), (4, NULL), (5, x'00ff'), (6, '17'), "
            "(7, 1e20), (8, -0.0), (9, ' 3.7e2 x'), (10, 9223372036854775807), (11, x''), (12, ''), "
            "(13, 0.1), (14, '12abc'), (15, 1e400), (16, x'3132')");
    const char* sql = "SELECT id, v, v AS again, 'first' AS a, v AS a FROM t ORDER BY id";
    const char* columns[] = {"v", "again", "id", "a", "nie_ma"};
    // Every row copied first, the statement gone before any is read.
    RowCopies copies;
    {
        sqlite3_stmt* raw = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db.getHandle(), sql, -1, &raw, nullptr), SQLITE_OK);
        while (sqlite3_step(raw) == SQLITE_ROW) copies.add(raw);
        sqlite3_finalize(raw);
    }
    ASSERT_EQ(copies.size(), 16U);
    SQLite::Database scratch(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    CopiedRowReader copied(scratch, copies);
    SQLite::Statement live(db, sql);
    std::size_t row = 0;
    while (live.executeStep()) {
        copied.show(copies, row);
        for (const char* column : columns) {
            EXPECT_EQ(every_read(copied.row(), column), every_read_by_map(live, column))
                << column << " row " << row + 1;
            EXPECT_EQ(has_column(copied.row(), column), has_column(live, column)) << column;
        }
        ++row;
    }
    EXPECT_EQ(row, copies.size());
    // A few answers spelled out, so that both sides agreeing on a wrong one shows too.
    copied.show(copies, 0);
    EXPECT_EQ(RowReader(copied.row()).opt_text("v"), std::optional<std::string>("42"));
    copied.show(copies, 6);
    EXPECT_EQ(RowReader(copied.row()).opt_text("v"), std::optional<std::string>("1.0e+20"));
    copied.show(copies, 8);
    EXPECT_EQ(RowReader(copied.row()).opt_f64("v"), std::optional<double>(370.0));
    EXPECT_EQ(RowReader(copied.row()).text("a"), " 3.7e2 x");
    copied.show(copies, 3);
    EXPECT_EQ(RowReader(copied.row()).opt_text("again"), std::nullopt);
    EXPECT_FALSE(read_text_column(copied.row(), "nie_ma"));
}

// Two rows are the same at a column only for the same storage type and the same content.
TEST(RowCopies, RowsAreTheSameOnlyForTheSameTypeAndContent) {
    SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    RowCopies copies;
    sqlite3_stmt* raw = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.getHandle(),
                                 "SELECT column1 FROM (VALUES (1), (1), ('1'), ('1'), (1.0), (NULL), (NULL), (x'31'), "
                                 "('ab'), ('abc'))",
                                 -1, &raw, nullptr),
              SQLITE_OK);
    while (sqlite3_step(raw) == SQLITE_ROW) copies.add(raw);
    sqlite3_finalize(raw);
    ASSERT_EQ(copies.size(), 10U);
    const std::vector<std::pair<std::size_t, std::size_t>> same = {{0, 1}, {2, 3}, {5, 6}};
    for (std::size_t a = 0; a < copies.size(); ++a)
        for (std::size_t b = 0; b < copies.size(); ++b) {
            const bool expected = a == b || std::ranges::find(same, std::pair{std::min(a, b), std::max(a, b)}) !=
                                                same.end();
            EXPECT_EQ(copies.same(a, b, 0), expected) << a << " " << b;
        }
}

}  // namespace
}  // namespace fakton::db::models
