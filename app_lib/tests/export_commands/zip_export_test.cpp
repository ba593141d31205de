// The ZIP export of invoice documents as the window runs it: entry names, month folders and
// counters, the entries' mode and the archive's bytes read back with the archive library, the
// same bytes in every time zone, an earlier file at the destination kept when an export fails
// or has nothing to write, and the attachment count over a long selection.

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "backup/export_zip.hpp"
#include "commands/invoices/create.hpp"
#include "commands/invoices/numbering.hpp"
#include "support/command_db.hpp"
#include "support/scoped_env.hpp"

namespace fakton::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Entry {
    std::string name;
    unsigned mode = 0;
    std::string bytes;
    bool operator==(const Entry&) const = default;
};

std::vector<Entry> read_zip(const fs::path& path) {
    std::vector<Entry> entries;
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK) << archive_error_string(a);
    archive_entry* entry = nullptr;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        Entry e{archive_entry_pathname(entry), static_cast<unsigned>(archive_entry_mode(entry)), {}};
        char buffer[4096];
        for (la_ssize_t n; (n = archive_read_data(a, buffer, sizeof buffer)) > 0;) e.bytes.append(buffer, n);
        entries.push_back(std::move(e));
    }
    archive_read_free(a);
    return entries;
}

std::vector<std::string> names(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

std::string zip_file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void put_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

class ZipExportTest : public CommandDb {
protected:
    void SetUp() override {
        CommandDb::SetUp();
        issued_ = a_.issued.at("accepted");
        run("UPDATE invoices SET invoice_number = 'FV/1/2025', ksef_number = 'KSEF-1', xml_content = '<Faktura/>' "
            "WHERE id = ?",
            {issued_});
        run("UPDATE invoices SET invoice_number = 'ZAK/7' WHERE id = ?", {a_.received});
        auto twin = request();
        twin.direction = records::Direction::received;
        twin.invoice_number = "ZAK/8";
        auto made = commands::invoices::create_invoice_core(pool(), state().nbp, a_.id, twin);
        ASSERT_TRUE(made) << made.error();
        twin_ = made->invoice.invoice.id;
        // Another seller's invoice of the same number and date.
        run("UPDATE invoices SET invoice_number = 'ZAK/7', contractor_name = 'Inny Dostawca' WHERE id = ?", {twin_});
        put_file(data_dir() / "attachments" / "2025" / "03" / "a1.pdf", "%PDF skan");
        run("INSERT INTO invoice_attachments (invoice_id, company_id, filename, original_name) VALUES (?, ?, ?, ?)",
            {a_.received, a_.id, std::string("2025/03/a1.pdf"), std::string("skan faktury.pdf")});
        dest_ = dir_.path() / "out" / "eksport.zip";
        fs::create_directories(dest_.parent_path());
    }

    app_shell::CommandResult export_zip(const std::vector<std::int64_t>& ids, const json& formats) {
        return call("export_to_zip", {{"invoiceIds", ids}, {"formats", formats}, {"destPath", dest_.string()}});
    }
    // Everything in the destination's folder but the destination: no sibling may stay behind.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (const auto& item : fs::directory_iterator(dest_.parent_path()))
            if (item.path() != dest_) out.push_back(item.path().filename().string());
        return out;
    }

    std::int64_t issued_ = 0;
    std::int64_t twin_ = 0;
    fs::path dest_;
};

TEST_F(ZipExportTest, EntriesAreNamedCountedAndFoldedByMonth) {
    auto summary =
        export_zip({issued_, a_.received, twin_, a_.proforma, issued_}, {"pdf", "xml", "pdf", "attachments"});
    ASSERT_TRUE(summary) << summary.error().dump();
    EXPECT_EQ(summary->dump(),
              fmt::format(R"({{"pdfs_written":3,"xmls_written":1,"attachments_written":1,"invoices_processed":3,)"
                          R"("skipped_invoice_ids":[{}],"missing_xml_invoice_ids":[{},{}]}})",
                          a_.proforma, a_.received, twin_));

    const auto entries = read_zip(dest_);
    EXPECT_EQ(names(entries), (std::vector<std::string>{
                                  "test-5260250274-wychodzaca-2025-03-12-FV-1-2025.pdf",
                                  "test-5260250274-wychodzaca-2025-03-12-FV-1-2025.xml",
                                  "test-5260250274-przychodzaca-2025-03-12-ZAK-7.pdf",
                                  "test-5260250274-przychodzaca-2025-03-12-ZAK-7-skan_faktury.pdf",
                                  "test-5260250274-przychodzaca-2025-03-12-ZAK-7-1.pdf",
                              }));
    for (const auto& e : entries) EXPECT_EQ(e.mode, 0100644u) << e.name;
    EXPECT_TRUE(entries[0].bytes.starts_with("%PDF-"));
    EXPECT_EQ(entries[1].bytes, "<Faktura/>");
    EXPECT_EQ(entries[3].bytes, "%PDF skan");
    EXPECT_TRUE(leftovers().empty());

    // One invoice of February: every entry goes into its month's folder.
    run("UPDATE invoices SET issue_date = '2025-02-27' WHERE id = ?", {twin_});
    ASSERT_TRUE(export_zip({issued_, twin_}, {"pdf"}));
    EXPECT_EQ(names(read_zip(dest_)), (std::vector<std::string>{
                                          "2025-03/test-5260250274-wychodzaca-2025-03-12-FV-1-2025.pdf",
                                          "2025-02/test-5260250274-przychodzaca-2025-02-27-ZAK-7.pdf",
                                      }));
    // A single invoice whose sale date puts it into another month than its issue date.
    run("UPDATE invoices SET sale_date = '2025-02-28' WHERE id = ?", {issued_});
    ASSERT_TRUE(call("set_invoice_month_date", {{"mode", "sale"}}));
    ASSERT_TRUE(export_zip({issued_}, {"xml"}));
    EXPECT_EQ(names(read_zip(dest_)),
              std::vector<std::string>{"2025-02/test-5260250274-wychodzaca-2025-03-12-FV-1-2025.xml"});
}

// The page's count moves with the invoices written, not with the one archive: 0 of the
// exportable ones before the first, the last when all are in (the pro-forma is not one).
TEST_F(ZipExportTest, ProgressCountsTheInvoicesWritten) {
    ASSERT_TRUE(export_zip({issued_, a_.received, twin_, a_.proforma}, {"pdf"}));
    const auto shown = sink_->payloads("export:zip-progress");
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown.front(), (json{{"done", 0}, {"total", 3}}));
    EXPECT_EQ(shown.back(), (json{{"done", 3}, {"total", 3}}));
}

TEST_F(ZipExportTest, SameArchiveInEveryTimeZone) {
    std::vector<std::string> archives;
    for (const char* zone : {"UTC", "Pacific/Kiritimati", "America/New_York"}) {
        const test::ScopedTimeZone local(zone);
        auto summary = export_zip({issued_, a_.received}, {"pdf", "xml", "attachments"});
        ASSERT_TRUE(summary) << summary.error().dump();
        archives.push_back(zip_file_bytes(dest_));
    }
    EXPECT_GT(archives[0].size(), 1000u);
    EXPECT_EQ(archives[0], archives[1]);
    EXPECT_EQ(archives[0], archives[2]);
}

TEST_F(ZipExportTest, FailedOrEmptyExportKeepsTheEarlierFile) {
    const std::string earlier = "earlier archive, kept byte for byte";
    // The third invoice names a contractor whose snapshot is gone: its PDF cannot be made.
    const auto third = a_.issued.at("synced");
    const auto contractor = run("INSERT INTO contractors (name, company_id) VALUES ('Znikający', ?)", {a_.id});
    run("UPDATE invoices SET contractor_name = NULL, contractor_id = ? WHERE id = ?", {contractor, third});
    struct Case {
        std::vector<std::int64_t> ids;
        json formats;
        std::string error;
    };
    const std::vector<Case> cases{
        {{issued_, a_.received, third}, {"pdf"}, "Faktura " + std::to_string(third) + " ma kontrahenta, ale brakuje"},
        {{a_.proforma}, {"pdf", "xml"}, "Brak danych do eksportu — pominięto 1 faktur (szczegóły w logu aplikacji)"},
        {{a_.received}, {"xml"}, "Brak danych do eksportu"},
        {{issued_}, json::array(), "Nie wybrano żadnego formatu"},
        {{issued_, b_.received}, {"pdf"}, "Faktura " + std::to_string(b_.received) + " nie należy do aktywnej firmy"},
        {{999999}, {"pdf"}, "Faktura 999999 nie istnieje"},
    };
    for (const auto& c : cases) {
        put_file(dest_, earlier);
        auto result = export_zip(c.ids, c.formats);
        ASSERT_FALSE(result) << c.error;
        EXPECT_TRUE(result.error().get<std::string>().starts_with(c.error)) << result.error().dump();
        EXPECT_EQ(zip_file_bytes(dest_), earlier) << c.error;
        EXPECT_TRUE(leftovers().empty()) << c.error;
    }
    // An unknown format is refused before the body runs.
    auto refused = export_zip({issued_}, {"pdf", "csv"});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().get<std::string>().find("formats"), std::string::npos);
}

TEST_F(ZipExportTest, AttachmentCountAndArchiveName) {
    run("INSERT INTO invoice_attachments (invoice_id, company_id, filename, original_name) VALUES (?, ?, 'x', 'x')",
        {b_.received, b_.id});
    // More ids than SQLite takes as separate parameters, repeats and another company's among them.
    std::vector<std::int64_t> ids;
    ids.reserve(50'004);
    for (std::int64_t i = 0; i < 50'000; ++i) ids.push_back(100'000 + i);
    for (std::int64_t id : {a_.received, a_.received, issued_, b_.received}) ids.push_back(id);
    auto count = call("count_invoices_with_attachments", {{"invoiceIds", ids}});
    ASSERT_TRUE(count) << count.error().dump();
    EXPECT_EQ(*count, 1);

    // No active company: an empty selection still answers 0, any other the refusal.
    state().active_company_id.set(std::nullopt);
    EXPECT_EQ(call("count_invoices_with_attachments", {{"invoiceIds", json::array()}}), 0);
    EXPECT_EQ(call("count_invoices_with_attachments", {{"invoiceIds", {a_.received}}}).error(),
              "Brak aktywnej firmy. Utwórz firmę w ustawieniach.");
    state().active_company_id.set(a_.id);

    const auto today = commands::invoices::today_local();
    const std::string date = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(today.year()),
                                         static_cast<unsigned>(today.month()), static_cast<unsigned>(today.day()));
    EXPECT_EQ(call("default_zip_archive_name"), "test-5260250274-eksport-" + date + ".zip");
}

}  // namespace
}  // namespace fakton::test
