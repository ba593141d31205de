#pragma once

// Shared by the master-record tests: tables of JSON input against the expected outcome,
// and a real environment database in a temporary folder.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "records/json_record.hpp"
#include "db/pool.hpp"
#include "support/temp_dir.hpp"

namespace fakton::test {

// "ok <compact output>" or "error <message>", so one table holds both outcomes.
template <class T>
std::string outcome(const util::Result<T>& result) {
    return result ? "ok " + records::write_json_compact(*result) : "error " + result.error();
}
template <class T>
std::string via_value(std::string_view input) {
    return outcome(records::read_json_value<T>(nlohmann::json::parse(input)));
}
template <class T>
std::string via_text(std::string_view input) {
    return outcome(records::read_json_text<T>(input));
}
// Only whether it reads, and the error when it does not: for records without a writer.
template <class T>
std::string reads(std::string_view input) {
    auto r = records::read_json_value<T>(nlohmann::json::parse(input));
    return r ? std::string("ok") : "error " + r.error();
}

struct Case {
    std::string (*read)(std::string_view);
    std::string input;
    std::string expected;
};

inline void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << "input: " << c.input;
}

// A JSON array of `n` copies of `element`.
inline std::string array_of(std::size_t n, std::string_view element = "null") {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        out += element;
    }
    return out + "]";
}

// A migrated environment database of its own.
class MasterDb {
public:
    MasterDb();
    db::Pool& pool() { return pool_; }
    db::PooledConnection conn();

    // Executes one statement with text parameters bound in order.
    void exec(const std::string& sql, const std::vector<std::string>& params = {});
    // The id of a new active company with the given NIP and name.
    std::int64_t add_company(const std::string& name = "Firma", const std::string& nip = "5260250274");

private:
    TempDir dir_;
    db::Pool pool_;
};

}  // namespace fakton::test
