// fakton-app driven end to end: answers of more than a mebibyte (the contractors of a large
// company) reach the page whole, call after call and across reloads, and the page's process
// lives on.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/desktop_session.hpp"

namespace fakton::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kContractors = 10000;

class LongAnswers : public DesktopSession {
protected:
    static void SetUpTestSuite() {
        start([](const fs::path& dir) {
            seed_company(dir, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                  std::to_string(kContractors) +
                                  ") INSERT INTO contractors (company_id, name, nip, city, country_code) SELECT 1, "
                                  "printf('Kontrahent %05d', i), printf('%010d', 1000000000 + i), 'Kraków', 'PL' FROM n;");
        });
    }
    static void TearDownTestSuite() { stop(); }
};

TEST_F(LongAnswers, ReachThePageWholeCallAfterCallAndAcrossReloads) {
    for (int round = 0; round < 3; ++round) {
        reload_page();
        // Two calls at a time, as a search box and a list ask together, eight times over: the
        // size of each answer's text, the rows it held and the last row's name.
        const json seen = async_script(
            "const done = arguments[arguments.length - 1];"
            "const call = () => window.__faktonIpc.invokeCommand('list_contractors', {search: '', activeOnly: true})"
            "  .then(rows => ({bytes: JSON.stringify(rows).length, rows: rows.length,"
            "                  last: rows.map(r => r.name).sort().at(-1)}));"
            "(async () => { const all = [];"
            "  for (let i = 0; i < 8; ++i) all.push(...await Promise.all([call(), call()]));"
            "  return all; })().then(done, e => done({error: String(e)}));");
        ASSERT_TRUE(seen.is_array()) << "round " << round << ": " << seen;
        ASSERT_EQ(seen.size(), 16u);
        for (const json& answer : seen) {
            EXPECT_GT(answer["bytes"].get<std::int64_t>(), 1 << 20) << "the answers are long ones";
            EXPECT_EQ(answer["rows"], kContractors) << answer;
            EXPECT_EQ(answer["last"], "Kontrahent 10000") << answer;
        }
    }
}

}  // namespace
}  // namespace fakton::e2e
