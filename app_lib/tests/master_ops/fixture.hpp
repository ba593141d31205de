#pragma once

// A migrated environment database in a temporary data directory, with helpers that seed rows
// by plain SQL and read single values back, for the master-data operation tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "support/temp_dir.hpp"

namespace fakton::test {

// A bound value of `exec`: text, integer or NULL.
struct SqlValue {
    enum class Kind { text, integer, null } kind = Kind::null;
    std::string text;
    std::int64_t integer = 0;
    SqlValue(const char* t) : kind(Kind::text), text(t) {}           // NOLINT
    SqlValue(std::string t) : kind(Kind::text), text(std::move(t)) {}  // NOLINT
    SqlValue(std::int64_t i) : kind(Kind::integer), integer(i) {}      // NOLINT
    SqlValue(int i) : kind(Kind::integer), integer(i) {}               // NOLINT
    SqlValue(std::nullopt_t) {}                                        // NOLINT
};

class MasterOpsDb {
public:
    MasterOpsDb();
    db::Pool& pool() { return pool_; }
    [[nodiscard]] const std::filesystem::path& data_dir() const { return dir_.path(); }

    // Runs one statement; gives the last inserted row id.
    std::int64_t exec(const std::string& sql, const std::vector<SqlValue>& params = {});
    // The same with CHECK constraints off, to store what the schema would refuse (rows from
    // damaged or foreign files).
    void exec_unchecked(const std::string& sql, const std::vector<SqlValue>& params = {});
    // The first column of the first row as text; none for NULL or no row.
    std::optional<std::string> text(const std::string& sql, const std::vector<SqlValue>& params = {});
    std::int64_t count(const std::string& sql, const std::vector<SqlValue>& params = {});

    // A new company profile.
    std::int64_t add_company(const std::string& name = "Firma", bool active = true);

private:
    TempDir dir_;
    db::Pool pool_;
};

}  // namespace fakton::test
