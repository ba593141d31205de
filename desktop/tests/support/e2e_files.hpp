#pragma once

// The files an end-to-end test shares with the program: its database, read through the
// sqlite3 command line, and the queue of answers its file dialogs take in turn.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/command.hpp"

namespace fakton::e2e {

// The sqlite3 command line, waiting as the program's own connections do while the program
// writes (a sync, a send) rather than failing at once with "database is locked".
inline const char* const kSqlite3 = "sqlite3 -cmd '.timeout 15000' ";

// What sqlite3 prints for `statement` on `db`, without the trailing newlines.
inline std::string sqlite_text(const std::filesystem::path& db, const std::string& statement) {
    const auto out = test::run_command(kSqlite3 + db.string() + " \"" + statement + "\"");
    EXPECT_EQ(out.status, 0) << out.out;
    std::string text = out.out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// The answers the next file dialogs give, one a line, in the order they open.
inline void write_dialog_answers(const std::filesystem::path& queue, const std::vector<nlohmann::json>& answers) {
    std::ofstream out(queue, std::ios::trunc);
    for (const auto& answer : answers) out << answer.dump() << "\n";
}

}  // namespace fakton::e2e
