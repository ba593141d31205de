// Export, then restore: a company of two made by our own cores goes into an empty database
// and back over itself; every restored table is compared column by column with its source.

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "commands/backup.hpp"
#include "commands/restore.hpp"
#include "support/command_db.hpp"

namespace fakton::test {
namespace {

namespace fs = std::filesystem;
namespace b = commands::backup;

// The company's rows of one table; `drop` are the columns the archive does not carry (each
// with its reason below), company ids become "C".
struct TableCut {
    std::string table;
    std::string where;  // ?1 is the company id
    std::set<std::string> drop;
};

const std::vector<TableCut>& cuts() {
    static const std::string invoices = "invoice_id IN (SELECT id FROM invoices WHERE company_id = ?1)";
    static const std::vector<TableCut> list{
        // own_party_name: not in the invoice record.
        {"invoices", "company_id = ?1", {"own_party_name"}},
        {"invoice_line_items", invoices, {}},
        {"invoice_vat_summary", invoices, {}},
        // The archive keeps the accounts printed on the invoice, not their row ids or the
        // company account they were taken from.
        {"invoice_bank_accounts", invoices, {"id", "bank_account_id"}},
        // Re-numbered by the adjustments' own writer.
        {"invoice_payment_adjustments", invoices, {"id"}},
        {"invoice_attachments", invoices, {}},
        {"invoice_additional_subjects", invoices, {}},
        {"invoice_correction_links",
         "correction_invoice_id IN (SELECT id FROM invoices WHERE company_id = ?1)", {}},
        {"invoice_advance_links", "settlement_invoice_id IN (SELECT id FROM invoices WHERE company_id = ?1)", {}},
        {"invoice_upo", invoices, {}},
        // created_at: the receipt row's own stamp is not in the archive.
        {"invoice_upo_data", "company_id = ?1", {"created_at"}},
        {"contractors", "company_id = ?1 OR company_id IS NULL", {}},
        {"bank_accounts", "company_id = ?1", {}},
        {"products", "company_id = ?1", {}},
        {"ksef_synced_numbers", "company_id = ?1", {}},
        // oldest_synced_date: not in the synchronisation record.
        {"ksef_sync_state", "company_id = ?1", {"oldest_synced_date"}},
    };
    return list;
}

std::vector<std::string> rows_of(const db::Pool& pool, const TableCut& cut, std::int64_t company) {
    auto conn = pool.acquire();
    SQLite::Statement st(conn->db(), fmt::format("SELECT * FROM {} WHERE {}", cut.table, cut.where));
    st.bind(1, company);
    std::vector<std::string> out;
    while (st.executeStep()) {
        std::string line;
        for (int c = 0; c < st.getColumnCount(); ++c) {
            const std::string name = st.getColumnName(c);
            if (cut.drop.contains(name)) continue;
            const auto column = st.getColumn(c);
            std::string value = column.isNull() ? "NULL" : column.getString();
            if (name == "company_id" && !column.isNull()) value = "C";
            line += name + "=" + value + "|";
        }
        out.push_back(std::move(line));
    }
    std::ranges::sort(out);
    return out;
}

std::map<std::string, std::string> files_under(const fs::path& dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        out[fs::relative(entry.path(), dir).string()] = {std::istreambuf_iterator<char>(in), {}};
    }
    return out;
}

class RoundTrip : public CommandDb {};

TEST_F(RoundTrip, ExportThenRestoreGivesTheSameRowsAndFiles) {
    // Shared contractor, a correction link, a receipt, an attachment with a long Polish name.
    run("INSERT INTO contractors (id, name, company_id) VALUES (9001, 'Wspólny', NULL)");
    const std::int64_t accepted = a_.issued.at("accepted");
    run("UPDATE invoices SET xml_content = '<Faktura>zażółć</Faktura>', upo_xml = '<UPO/>', ksef_number = 'K-1', "
        "period_start = '2025-02-01', period_end = '2025-02-28' WHERE id = ?",
        {accepted});
    run("INSERT INTO invoice_upo (invoice_id, ksef_reference_number, upo_xml, downloaded_at) VALUES (?, 'R-1', "
        "'<UPO/>', 'd')",
        {accepted});
    run("INSERT INTO invoice_upo_data (ksef_number, company_id, verification_code, upo_timestamp, upo_xml) VALUES "
        "('K-1', ?, 'kod', '2025-03-01T10:00:00', '<UPO/>')",
        {a_.id});
    run("INSERT INTO invoice_correction_links (correction_invoice_id, original_invoice_id, original_invoice_number, "
        "original_issue_date, created_at) VALUES (?, ?, 'FV/1', '2025-03-01', 'c')",
        {a_.issued.at("draft"), accepted});
    const std::string name = "2025/03/" + std::to_string(accepted) + "_zażółć_gęślą_jaźń_" + std::string(110, 'p') +
                             ".pdf";
    run("INSERT INTO invoice_attachments (invoice_id, company_id, attachment_type, filename, original_name) VALUES "
        "(?, ?, 'supporting', ?, 'zażółć.pdf')",
        {accepted, a_.id, name});
    const fs::path source_files = data_dir() / "attachments";
    fs::create_directories((source_files / name).parent_path());
    std::ofstream(source_files / name, std::ios::binary) << "%PDF zażółć";

    const fs::path archive = dir_.path() / "kopia.tar.gz";
    ASSERT_TRUE(b::export_data_core(*sink_, pool(), a_.id, "test", data_dir(), archive.string()));

    // Into an empty database.
    TempDir other;
    fs::create_directories(other / "data");
    auto empty = db::create_pool(other / "data", db::KsefEnvironment::test);
    ASSERT_TRUE(empty) << empty.error();
    RwLocked<std::optional<std::int64_t>> slot;
    test_support::RecordingSink sink;
    auto report = b::import_data_core(*empty, slot, other / "data", archive.string(), db::KsefEnvironment::test, sink);
    ASSERT_TRUE(report) << report.error();
    ASSERT_TRUE(slot.get());
    ASSERT_GE(rows_of(pool(), cuts()[0], a_.id).size(), 10u);
    ASSERT_EQ(files_under(source_files).size(), 1u);
    for (const auto& cut : cuts())
        EXPECT_EQ(rows_of(*empty, cut, *slot.get()), rows_of(pool(), cut, a_.id)) << cut.table;
    EXPECT_EQ(files_under(other / "data/attachments"), files_under(source_files));

    // Over itself in the source database: B's rows, files and the shared contractors stay.
    std::map<std::string, std::vector<std::string>> before_a;
    std::map<std::string, std::vector<std::string>> before_b;
    for (const auto& cut : cuts()) {
        before_a[cut.table] = rows_of(pool(), cut, a_.id);
        before_b[cut.table] = rows_of(pool(), cut, b_.id);
    }
    const auto files_before = files_under(source_files);
    report = b::import_data_core(pool(), state().active_company_id, data_dir(), archive.string(),
                                 db::KsefEnvironment::test, sink);
    ASSERT_TRUE(report) << report.error();
    for (const auto& cut : cuts()) {
        EXPECT_EQ(rows_of(pool(), cut, b_.id), before_b[cut.table]) << cut.table;
        EXPECT_EQ(rows_of(pool(), cut, a_.id), before_a[cut.table]) << cut.table;
    }
    EXPECT_EQ(files_under(source_files), files_before);
}

}  // namespace
}  // namespace fakton::test
