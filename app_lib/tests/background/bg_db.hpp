/*
 * Gives each test its own temporary directory and SQLite database, plus helpers to fill it, query
 * it and build an app state on the same pool.
 */
#pragma once

// An environment database with companies, for the background tasks.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "app_state/app_state.hpp"
#include "db/pool.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"

namespace fakton::background {

struct BgDb {
    test::TempDir dir;
    // Opened from the directory, which must therefore be declared first.
    db::Pool pool = open();
    std::shared_ptr<test_support::RecordingSink> sink = std::make_shared<test_support::RecordingSink>();

    db::Pool open() const {
        auto pool = db::create_pool(dir.path(), records::KsefEnvironment::test);
        EXPECT_TRUE(pool) << pool.error();
        return *pool;
    }
    void exec(const std::string& sql) const { (*pool.acquire()).db().exec(sql); }
    // Returns the first column of the first row; no row and a NULL value both come back as
    // nullopt.
    std::optional<std::string> text(const std::string& sql) const {
        auto conn = *pool.acquire();
        SQLite::Statement q(conn.db(), sql);
        if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
        return q.getColumn(0).getString();
    }
    // A company with a stored token, so it qualifies for background work.
    void company(std::int64_t id, const std::string& extra_columns = "", const std::string& extra_values = "") const {
        // Extra columns and values are appended as they are, so both must begin with a comma. The
        // NIP ends in the id's last digit: company 1 gets 5260250271, and ids 1 and 11 would share
        // it.
        exec("INSERT INTO company_config (id, company_name, nip, ksef_token_encrypted" + extra_columns + ") VALUES (" +
             std::to_string(id) + ", 'Firma " + std::to_string(id) + " sp. z o.o.', '526025027" +
             std::to_string(id % 10) + "', 'enc'" + extra_values + ")");
    }
    std::shared_ptr<app_state::AppState> state(std::optional<std::int64_t> active = 1) const {
        return std::shared_ptr<app_state::AppState>(
            app_state::AppState::create(pool, records::KsefEnvironment::test, dir.path(), active));
    }
};

}  // namespace fakton::background
