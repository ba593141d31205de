// Reads by name through a statement's ColumnNames against SQLiteCpp's own lookup of the same row.

#include "db/models/row_reader.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/models/column_read.hpp"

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

}  // namespace
}  // namespace fakton::db::models
