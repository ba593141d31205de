// Storing a fetched rate on invoice rows of a real, fully migrated database.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "nbp/rates.hpp"
#include "db/pool.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace nbp = fakton::nbp;
using fakton::records::KsefEnvironment;

namespace {

// Has to equal the updated_at literal in the fixture and in the reset UPDATE below. Rows the store
// should leave alone are compared with it, and updated rows must differ from it.
constexpr const char* stale = "2000-01-01 00:00:00";

// Two companies; invoice 1 and 2 share a KSeF number across them, 3 has none.
constexpr const char* fixture = R"(
INSERT INTO company_config (id, company_name, nip) VALUES (2, 'Firma A', '5260250274'), (3, 'Firma B', '7740001454');
INSERT INTO invoices (id, company_id, direction, invoice_number, issue_date, currency_code, ksef_number, updated_at)
VALUES (1, 2, 'issued', 'FV/1', '2025-03-10', 'EUR', 'KSEF-1', '2000-01-01 00:00:00'),
       (2, 3, 'received', 'FV/2', '2025-03-10', 'EUR', 'KSEF-1', '2000-01-01 00:00:00'),
       (3, 2, 'issued', 'FV/3', '2025-03-10', 'USD', NULL, '2000-01-01 00:00:00');
)";

const nbp::NbpExchangeRate rate{4.1705, "2025-03-07", "046/A/NBP/2025"};

// GoogleTest builds a new fixture object for each test, so every test has its own directory and
// pool, and the trigger that one test installs does not reach the others.
class NbpStore : public testing::Test {
protected:
    void SetUp() override {
        auto opened = fakton::db::create_pool(dir.path(), KsefEnvironment::test);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can
        // dereference pool without checking it.
        ASSERT_TRUE(opened.has_value()) << opened.error();
        pool.emplace(std::move(*opened));
        auto conn = pool->acquire();
        ASSERT_TRUE(conn.has_value()) << conn.error();
        conn->db().exec(fixture);
    }

    // The optionals keep SQL NULL apart from a real value; read directly, a NULL rate would come
    // back as 0.0.
    struct Row {
        std::int64_t id;
        std::optional<double> rate;
        std::optional<std::string> date;
        std::optional<std::string> table_no;
        std::string updated_at;
    };

    // Sorted by id, so rows()[0] is invoice 1. Column numbers below follow the order of the SELECT
    // list.
    std::vector<Row> rows() {
        auto conn = pool->acquire();
        SQLite::Statement query(conn->db(),
                                "SELECT id, nbp_rate, nbp_rate_date, nbp_rate_table_no, updated_at FROM invoices "
                                "ORDER BY id");
        std::vector<Row> out;
        while (query.executeStep()) {
            Row row{query.getColumn(0).getInt64(), std::nullopt, std::nullopt, std::nullopt,
                    query.getColumn(4).getString()};
            if (!query.getColumn(1).isNull()) row.rate = query.getColumn(1).getDouble();
            if (!query.getColumn(2).isNull()) row.date = query.getColumn(2).getString();
            if (!query.getColumn(3).isNull()) row.table_no = query.getColumn(3).getString();
            out.push_back(row);
        }
        return out;
    }

    // Declared before pool on purpose of lifetime: members are destroyed in reverse order, so the
    // pool goes first, while its directory object still exists.
    fakton::test::TempDir dir;
    std::optional<fakton::db::Pool> pool;
};

// params follow the order in the target's name, such as id and then company. changed checks the
// count the call returns and updated_ids checks the rows really written, so a wrong count and a
// wrong row are caught separately.
struct StoreCase {
    const char* name;
    nbp::NbpRateTarget target;
    std::vector<nbp::NbpConditionParam> params;
    int changed;
    std::vector<std::int64_t> updated_ids;
};

TEST_F(NbpStore, UpdatesExactlyTheSelectedRows) {
    using T = nbp::NbpRateTarget;
    // Matching nothing is a success with 0 changes, not an error. Invoice 1 belongs to company 2,
    // so {1, 3} selects no row. KSEF-1 is on invoices 1 and 2, and company 3 narrows it to invoice
    // 2.
    const StoreCase cases[] = {
        {"id and company", T::IdAndCompany, {std::int64_t{1}, std::int64_t{2}}, 1, {1}},
        {"id of another company", T::IdAndCompany, {std::int64_t{1}, std::int64_t{3}}, 0, {}},
        {"id alone", T::Id, {std::int64_t{2}}, 1, {2}},
        {"missing id", T::Id, {std::int64_t{999}}, 0, {}},
        {"KSeF number within a company", T::KsefNumberAndCompany, {std::string("KSEF-1"), std::int64_t{3}}, 1, {2}},
        // Parameters are bound, never read as SQL.
        {"KSeF number holding SQL", T::KsefNumberAndCompany, {std::string("x' OR '1'='1"), std::int64_t{2}}, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the previous case; without it, a rate stored earlier would look like a write by
        // this one.
        ASSERT_NO_THROW(pool->acquire()->db().exec(
            "UPDATE invoices SET nbp_rate = NULL, nbp_rate_date = NULL, nbp_rate_table_no = NULL, "
            "updated_at = '2000-01-01 00:00:00'"));

        auto changed = nbp::store_invoice_nbp_rate(*pool, c.target, rate, c.params);

        ASSERT_TRUE(changed.has_value()) << changed.error();
        EXPECT_EQ(*changed, c.changed);
        // Goes through the untouched invoices as well, so a condition that selects too much fails
        // here.
        for (const auto& row : rows()) {
            const bool expected = std::find(c.updated_ids.begin(), c.updated_ids.end(), row.id) != c.updated_ids.end();
            SCOPED_TRACE(row.id);
            if (expected) {
                EXPECT_EQ(row.rate, rate.rate);
                EXPECT_EQ(row.date, rate.date);
                EXPECT_EQ(row.table_no, rate.table_no);
                EXPECT_NE(row.updated_at, stale);
            } else {
                EXPECT_EQ(row.rate, std::nullopt);
                EXPECT_EQ(row.date, std::nullopt);
                EXPECT_EQ(row.table_no, std::nullopt);
                EXPECT_EQ(row.updated_at, stale);
            }
        }
    }
}

TEST_F(NbpStore, DatabaseFailureIsReportedAndLogged) {
    // The trigger makes the UPDATE itself fail, after the connection and the statement have
    // worked. Its text "zablokowane" should turn up in the log line and not in the returned error.
    pool->acquire()->db().exec(
        "CREATE TRIGGER refuse_nbp BEFORE UPDATE OF nbp_rate ON invoices BEGIN SELECT RAISE(ABORT, 'zablokowane'); "
        "END;");
    fakton::test::LogCapture logs;
    const std::vector<nbp::NbpConditionParam> params{std::int64_t{1}, std::int64_t{2}};

    auto result = nbp::store_invoice_nbp_rate(*pool, nbp::NbpRateTarget::IdAndCompany, rate, params);

    ASSERT_FALSE(result.has_value());
    // The database's words go to the log, the user reads a sentence of the program's own.
    EXPECT_EQ(result.error(), "Nie udało się zapisać kursu NBP w bazie danych. Spróbuj ponownie.");
    auto lines = logs.lines("app_lib::commands::invoices::nbp");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    EXPECT_EQ(lines[0].message, "Nie udało się zapisać kursu NBP: zablokowane");
    // Invoice 1 is the row that the parameters select, so it is the one that could have been
    // written.
    EXPECT_EQ(rows()[0].rate, std::nullopt);
}

// Id takes one parameter. The first value here is an existing invoice, so ignoring the extra one
// would update invoice 1, and the loop over the rows would show it.
TEST_F(NbpStore, WrongNumberOfParametersChangesNothing) {
    const std::vector<nbp::NbpConditionParam> too_many{std::int64_t{1}, std::int64_t{2}};
    auto result = nbp::store_invoice_nbp_rate(*pool, nbp::NbpRateTarget::Id, rate, too_many);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Nie udało się zapisać kursu NBP w bazie danych. Spróbuj ponownie.");
    for (const auto& row : rows()) EXPECT_EQ(row.rate, std::nullopt);
}

}  // namespace
