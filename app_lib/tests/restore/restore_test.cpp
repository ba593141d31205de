// The restore into a real environment database: the frame (messages, progress, target
// company), the tables, the attachment files and hostile archives.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "app_state/app_state.hpp"
#include "backup/backup_archive.hpp"
#include "backup/restore.hpp"
#include "commands/restore_rows.hpp"
#include "records/json_record.hpp"
#include "db/pool.hpp"
#include "restore/restore_support.hpp"
#include "support/recording_sink.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace fakton::test {
namespace {

namespace b = fakton::backup;
namespace m = fakton::db::models;
using records::KsefEnvironment;

// The last sentence of a restore into a company without mail settings and KSeF token.
const std::string kNotCarried =
    "Kopia nie zawiera ustawień poczty (SMTP) ani tokenu KSeF: ustaw je ponownie w ustawieniach firmy.";

// A file that cannot be opened reads as empty text, so a comparison with expected content fails
// instead of throwing.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Makes the missing folders above the file first, since an ofstream creates the file but not its
// folders. A file already there is replaced.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Gives each test its own temporary folder with a new database in it, and runs the restore against
// that database. The slot holds the active company, which is the target of the restore, and the
// sink collects the progress events. A test usually edits `ArchiveData::sample()`, calls `restore`
// and then looks at the report, the tables and the attachments folder.
class Restore : public ::testing::Test {
protected:
    // May be called again to move a test to another environment. The new pool replaces the old
    // one, so companies added before the call are not in the database used after it. `env_` has to
    // change along with the pool, because `restore_file` hands both to the restore.
    void open(KsefEnvironment env) {
        std::filesystem::create_directories(data_dir());
        auto pool = db::create_pool(data_dir(), env);
        ASSERT_TRUE(pool) << pool.error();
        pool_.emplace(*pool);
        env_ = env;
    }
    // A fatal failure in SetUp keeps the test body from running, so `pool()` is not reached there
    // while `pool_` is still empty.
    void SetUp() override { open(KsefEnvironment::test); }

    std::filesystem::path data_dir() const { return dir_ / "data"; }
    std::filesystem::path files() const { return data_dir() / "attachments"; }
    const db::Pool& pool() const { return *pool_; }
    // The result is used as the new row's id, which the tests put into the slot or bind in
    // queries.
    std::int64_t add_company(const std::string& name, const std::string& nip) {
        return sql_run(pool(), "INSERT INTO company_config (company_name, nip) VALUES (?, ?)", {name, nip});
    }
    // A NULL comes back as the text "NULL", which is what the tests compare with.
    std::string scalar(const std::string& sql, const std::vector<SqlValue>& values = {}) const {
        return sql_scalar(pool(), sql, values);
    }
    // The archive lies beside the data folder, not in it, so a listing of the data folder doesn't
    // show it. A second call in the same test overwrites the first archive.
    util::Result<commands::ImportDataReport> restore(const ArchiveData& archive) {
        archive.write(dir_ / "in.tar.gz");
        return restore_file(dir_ / "in.tar.gz");
    }
    // The way in for archives that are not built from an `ArchiveData`: edited member lists and
    // the one kept as a file.
    util::Result<commands::ImportDataReport> restore_file(const std::filesystem::path& path) {
        return b::import_data_core(pool(), slot_, data_dir(), path.string(), env_, sink_);
    }
    std::string dump() const { return dump_tables(pool()); }
    // The page cache of every connection the pool lends, as a connection of its own starts.
    void expect_pool_cache_as_opened() const {
        // The connections are kept until the end, because one that was given back at once could be
        // lent again, and the loop would look at the same connection five times.
        std::vector<db::PooledConnection> held;
        for (int n = 0; n < 5; ++n) {
            auto conn = pool().acquire();
            ASSERT_TRUE(conn) << conn.error();
            held.push_back(std::move(*conn));
        }
        // A separate pool on the same database file shows the value a connection starts with.
        // cache_size belongs to a connection, so a value raised on one of the pool's connections
        // doesn't show here and the comparison can tell the two apart.
        auto fresh = db::Pool::open({.path = db::db_path_for_env(data_dir(), env_)});
        ASSERT_TRUE(fresh) << fresh.error();
        const std::string opened = sql_scalar(*fresh, "PRAGMA cache_size");
        for (auto& conn : held) EXPECT_EQ(std::to_string(conn->db().execAndGet("PRAGMA cache_size").getInt64()), opened);
    }

    // Declared before the pool and so destroyed after it: the database is closed while its folder
    // still exists.
    TempDir dir_;
    // Empty until `open` has made the pool, and refilled when a test opens another environment.
    std::optional<db::Pool> pool_;
    KsefEnvironment env_ = KsefEnvironment::test;
    // Empty means that no company is active; the restore then creates the archive's company and
    // puts its id here. A test that wants to restore into an existing company sets the slot first.
    app_state::RwLocked<std::optional<std::int64_t>> slot_;
    test_support::RecordingSink sink_;
};

// Neither the database nor the slot holds a company here, so the restore has to create one, make
// it active in the slot and in the preferences, and put the archive's rows under its new id.
TEST_F(Restore, AnEmptyDatabaseGetsTheArchivesCompanyWithEveryRow) {
    auto archive = ArchiveData::sample();
    archive.invoices = {ArchiveData::invoice(8001, "A/2025/001"), ArchiveData::invoice(8002, "A/2025/002")};
    archive.invoices[0].invoice.qr_code_url = "https://example.org/client-app/invoice/x";
    // The file name is relative to the attachments folder, and the bytes travel in the member
    // "attachments/" followed by that name. The company id 1 is the one of the archive, not of the
    // database.
    archive.invoices[0].attachments = {{.id = 8501, .invoice_id = 8001, .company_id = 1, .attachment_type = "supporting",
                                        .filename = "2025/03/8001_umowa.pdf", .original_name = "umowa.pdf",
                                        .created_at = "2025-03-01 10:00:00"}};
    archive.extra = {{.name = "attachments/2025/03/8001_umowa.pdf", .data = "%PDF umowa"}};
    auto report = restore(archive);
    ASSERT_TRUE(report) << report.error();
    // The whole list is compared, so a further warning about this ordinary archive would fail the
    // test too.
    EXPECT_EQ(report->warnings, std::vector<std::string>{kNotCarried});

    ASSERT_TRUE(slot_.get());
    const std::string company = std::to_string(*slot_.get());
    EXPECT_EQ(scalar("SELECT count(*) || ' ' || company_name FROM company_config"), "1 Archiwum Sp. z o.o.");
    EXPECT_EQ(scalar("SELECT value FROM app_preferences WHERE key = 'active_company_id'"), company);
    // group_concat follows the order in which rows reach it, so the rows are sorted in the inner
    // query.
    EXPECT_EQ(scalar("SELECT group_concat(v) FROM (SELECT id || ':' || company_id || ':' || period_start || ':' || "
                     "period_end AS v FROM invoices ORDER BY id)"),
              "8001:" + company + ":2025-02-01:2025-02-28,8002:" + company + ":2025-02-01:2025-02-28");
    EXPECT_EQ(scalar("SELECT qr_code_url FROM invoices WHERE id = 8001"), "NULL");  // another host's link
    // The contractor without a company stays shared, while the other one moves from the archive's
    // company 1 to the new company.
    EXPECT_EQ(scalar("SELECT group_concat(v) FROM (SELECT id || ':' || ifnull(company_id, 'shared') AS v FROM contractors "
                     "ORDER BY id)"),
              "7001:" + company + ",7002:shared");
    EXPECT_EQ(scalar("SELECT count(*) FROM invoice_line_items WHERE invoice_id IN (8001, 8002)"), "2");
    EXPECT_EQ(scalar("SELECT filename FROM invoice_attachments WHERE id = 8501"), "2025/03/8001_umowa.pdf");
    EXPECT_EQ(read_file(files() / "2025/03/8001_umowa.pdf"), "%PDF umowa");
    // Nothing of the staging folder stays, nor the restore's larger page cache.
    for (const auto& entry : std::filesystem::directory_iterator(files()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".restore-")) << entry.path();
    expect_pool_cache_as_opened();

    std::vector<std::string> steps;
    for (const auto& p : sink_.payloads("backup:import-progress"))
        steps.push_back(p["step"].get<std::string>() + " " + std::to_string(p["current"].get<int>()) + "/" +
                        std::to_string(p["total"].get<int>()));
    // The totals come from the archive: two contractors and two invoices give 0/2, one bank
    // account and one attachment 0/1, and the empty products 0/0. The list is compared whole, so a
    // step added, dropped or moved in the restore has to be changed here as well.
    EXPECT_EQ(steps, (std::vector<std::string>{"reading 0/1", "validating 1/1", "wiping 0/1", "company 0/1",
                                               "contractors 0/2", "bank_accounts 0/1", "invoices 0/2", "invoices 0/2",
                                               "products 0/0", "templates 0/0", "recurring 0/0", "upo_data 0/0",
                                               "sync_state 0/1", "attachments 0/1", "attachments 0/1", "done 1/1"}));
}

// A file from before issued numbers were unique may hold a number twice in a year; its backup
// restores, the later holder set apart and listed as the database's own migration does, and
// the numbers stay as they were.
TEST_F(Restore, AnArchiveHoldingANumberTwiceInAYearRestoresWithTheRepeatSetApart) {
    auto archive = ArchiveData::sample();
    // The second number differs from the first by a trailing space and still counts as the same
    // number. The three invoices share the issue date 2025-03-01 and with it the year.
    archive.invoices = {ArchiveData::invoice(8001, "A/2025/001"), ArchiveData::invoice(8002, "A/2025/001 "),
                        ArchiveData::invoice(8003, "A/2025/002")};
    auto report = restore(archive);
    ASSERT_TRUE(report) << report.error();
    // Ordinal 0 marks a number's first holder and 1 its repeat. The trailing space of 8002 is
    // expected back, so the restore must not trim numbers while it compares them.
    EXPECT_EQ(scalar("SELECT group_concat(v) FROM (SELECT id || ':' || invoice_number || ':' || number_clash_ordinal AS v "
                     "FROM invoices ORDER BY id)"),
              "8001:A/2025/001:0,8002:A/2025/001 :1,8003:A/2025/002:0");
    // The clash is listed once, from the later invoice to the first holder; 8003 has a number of
    // its own and does not appear.
    EXPECT_EQ(scalar("SELECT group_concat(invoice_id || '>' || first_invoice_id) FROM invoice_number_clashes"),
              "8002>8001");
}

TEST_F(Restore, RefusedArchivesChangeNothing) {
    // Stored with dashes, while the archive has the bare digits; the refusal of another taxpayer's
    // archive quotes the NIP in this dashed form.
    const auto a = add_company("Firma A", "526-025-02-74");
    slot_.set(a);
    // Taken after the company was added, so that each refused case is compared with the same
    // starting state.
    const std::string before = dump();
    using Members = std::vector<Member>;
    struct Case {
        // Gets a fresh sample and returns the members to write. A case can therefore change the
        // records before they become JSON, or replace, rename or drop a finished member.
        std::function<Members(ArchiveData&)> change;
        std::string error;
    };
    // UPO data read as it arrives, its fault told in its turn: after the schedules', before the
    // legacy receipts'.
    const std::string bad_upo = "[\n  {\"ksef_number\": 5}\n]";
    const auto upo_fault = records::read_json_text<std::vector<backup::UpoDataExport>>(bad_upo, 100);
    ASSERT_FALSE(upo_fault);
    ASSERT_TRUE(upo_fault.error().ends_with("at line 2 column 19")) << upo_fault.error();
    // Takes out the members of that name and puts the new text at the end of the list, so a
    // replaced member arrives last in the archive. Cases with two faults depend on this: the order
    // in which the restore tells them is not the order in which they arrive.
    const auto with = [](Members m, const std::string& name, const std::string& data) {
        std::erase_if(m, [&](auto& x) { return x.name == name; });
        m.push_back({.name = name, .data = data});
        return m;
    };
    // Products read as they arrive: a fault deep in the member is told where the whole
    // member's reader finds it.
    std::string bad_products = "[\n";
    for (int n = 1; n <= 45; ++n) bad_products += "  {\n    \"id\": " + std::to_string(n) + "\n  },\n";
    bad_products += "  {\"id\": 46, \"name\": \"a\", \"name\": \"b\"}\n]";
    const auto products_fault = commands::parse_record_text(bad_products);
    ASSERT_FALSE(products_fault);
    // Checks the numbers on the reader of whole text first. If that reader changed its way of
    // counting, this line would fail before the cases are tried.
    ASSERT_TRUE(products_fault.error().ends_with("at line 137 column 32")) << products_fault.error();
    // A record with one value more than one record may hold, wherever it stands.
    const auto over_bound = [](const auto& record) {
        nlohmann::json value = records::to_json_value(record);
        // The zeros alone use up the number of values one record may hold, so the record's own
        // fields take it over the limit.
        value["extra"] = std::vector<int>(b::kMaxRecordValues, 0);
        return value.dump();
    };
    const auto too_large = [](std::string_view invalid, int line, int column) {
        return fmt::format("{}: zapis od wiersza {}, kolumny {} ma ponad {} bajtów albo {} wartości, a kopia zapisana "
                           "przez aplikację nie ma większych",
                           invalid, line, column, b::kMaxRecordBytes, b::kMaxRecordValues);
    };
    const auto sample = ArchiveData::sample();
    const std::vector<Case> cases{
        {[&](ArchiveData& d) { return with(d.members(), "bank_accounts.json", "[\n  " + over_bound(sample.bank_accounts[0]) + "\n]"); },
         too_large("Nieprawidłowe dane kont bankowych", 2, 3)},
        {[&](ArchiveData& d) {
             const std::string link = over_bound(m::InvoiceAdvanceLink{.id = 1, .settlement_invoice_id = 8001});
             return with(d.members(), "invoice_links.json",
                         "{\n  \"advance_links\": [\n    " + link + "\n  ],\n  \"correction_links\": []\n}");
         },
         too_large("Nieprawidłowe dane powiązań faktur", 3, 5)},
        {[&](ArchiveData& d) {
             return with(d.members(), "upo.json", "[\n  " + over_bound(b::UpoRow{.id = 1, .invoice_id = 8001}) + "\n]");
         },
         too_large("Nieprawidłowe dane UPO (legacy)", 2, 3)},
        {[&](ArchiveData& d) {
             const std::string number = over_bound(b::SyncedNumberRow{.company_id = 1, .ksef_number = "K"});
             return with(d.members(), "sync_state.json",
                         "{\n  \"sync_state\": [],\n  \"synced_numbers\": [\n    " + number + "\n  ]\n}");
         },
         too_large("Nieprawidłowe dane synchronizacji", 4, 5)},
        {[&](ArchiveData& d) {
             // On a single line the column does the work: {"subjects": [], "accounts": [ is 30
             // characters long, so the row starts at column 31.
             const std::string row = over_bound(whitelist::store::AccountCheckRow{.nip = "5260250274", .source = "auto"});
             return with(d.members(), "whitelist_checks.json",
                         "{\"subjects\": [], \"accounts\": [" + row + "]}");
         },
         too_large("Nieprawidłowy dziennik białej listy VAT", 1, 31)},
        // A member not in its form is read whole, so it is held to what one record may hold.
        {[&](ArchiveData& d) {
             // An object where a list belongs. There is no element to point at, so the place is
             // the start of the member.
             return with(d.members(), "products.json",
                         nlohmann::json{{"a", std::vector<int>(b::kMaxRecordValues, 0)}}.dump());
         },
         too_large("Nieprawidłowe dane produktów", 1, 1)},
        // The records held as text are held to the values of one record too, before they are read.
        {[&](ArchiveData& d) {
             return with(d.members(), "company.json",
                         nlohmann::json{{"x", std::vector<int>(b::kMaxRecordValues, 0)}}.dump());
         },
         too_large("Nieprawidłowe dane firmy", 1, 1)},
        {[&](ArchiveData& d) {
             return with(d.members(), "manifest.json",
                         nlohmann::json{{"x", std::vector<int>(b::kMaxRecordValues, 0)}}.dump());
         },
         too_large("Nieprawidłowy manifest", 1, 1)},
        {[&](ArchiveData& d) { return with(d.members(), "company.json", std::string(b::kMaxRecordBytes + 1, ' ')); },
         fmt::format("Błąd odczytu 'company.json': wpis ma {} bajtów, a kopia może mieć najwyżej {}",
                     b::kMaxRecordBytes + 1, b::kMaxRecordBytes)},
        {[&](ArchiveData& d) { return with(d.members(), "products.json", bad_products); },
         "Nieprawidłowe dane produktów: pole „name” podano dwa razy (wiersz 137, kolumna 32)."},
        // Contractors read as they arrive too.
        {[&](ArchiveData& d) {
             // The first contractor is a valid one and the empty list after it is the second
             // element, so elements are counted from 1.
             return with(d.members(), "contractors.json",
                         "[" + records::write_json_compact(d.contractors[0]) + ",\n[], {\"id\": 3}]");
         },
         "Nieprawidłowe dane kontrahentów: element 2 nie jest obiektem"},
        {[&](ArchiveData& d) { return with(d.members(), "contractors.json", R"({"id": 1})"); },
         "Nieprawidłowe dane kontrahentów: oczekiwano listy w nawiasach [ ], a podano obiekt."},
        {[](ArchiveData& d) {
             // The ids of additional subjects have to be unique across the templates, not just
             // within one: 9501 is in the first template and again in the second.
             d.templates = nlohmann::json::parse(R"([{"id": 1, "additional_subjects": [{"id": 9501}]},
                 {"id": 2, "additional_subjects": [{"id": 9502}, {"id": 9501}]}])");
             return d.members();
         },
         "Kopia jest uszkodzona: podmiot dodatkowy szablonu o id 9501 występuje w niej dwa razy, więc aplikacja jej "
         "nie przywróciła."},
        {[&](ArchiveData& d) { return with(with(d.members(), "upo_data.json", bad_upo), "upo.json", "{}"); },
         "Nieprawidłowe dane UPO: oczekiwano tekstu w cudzysłowie, a podano liczbę 5 (wiersz 2, kolumna 19)."},
        {[&](ArchiveData& d) { return with(with(d.members(), "upo_data.json", bad_upo), "recurring.json", "{}"); },
         "Nieprawidłowe dane faktur cyklicznych: oczekiwano listy w nawiasach [ ], a podano obiekt."},
        {[](ArchiveData& d) { d.manifest.format_version = "1.1"; return d.members(); },
         "Nieobsługiwana wersja formatu: 1.1. Wymagana: 1.0"},
        {[](ArchiveData& d) {
             auto m = d.members();
             // No records at all is not the same as no member: with an empty list "invoices.json"
             // is still in the archive, and it is its absence that is refused.
             std::erase_if(m, [](auto& x) { return x.name == "invoices.json"; });
             return m;
         },
         "Brak invoices.json w archiwum"},
        {[](ArchiveData& d) {
             auto m = d.members();
             // The manifest is the first of the members. Its name has to match as it stands; with
             // "./" in front it doesn't count as the manifest.
             m[0].name = "./manifest.json";
             return m;
         },
         "Brak manifest.json w archiwum"},
        {[](ArchiveData& d) {
             auto m = d.members();
             // 0xC3 opens a two-byte UTF-8 character and the second byte is missing. The member is
             // none of those that `ArchiveData` writes, and its text is checked all the same.
             m.push_back({.name = "notes.bin", .data = "\xc3"});
             return m;
         },
         "Błąd odczytu 'notes.bin': zawartość nie jest poprawnym tekstem UTF-8"},
        {[](ArchiveData& d) {
             // The numbers differ, so the repeated id is the one thing the restore can object to.
             d.invoices = {ArchiveData::invoice(8001, "A/1"), ArchiveData::invoice(8001, "A/2")};
             return d.members();
         },
         "Kopia jest uszkodzona: faktura o id 8001 występuje w niej dwa razy, więc aplikacja jej nie przywróciła."},
        {[](ArchiveData& d) {
             d.invoices = {ArchiveData::invoice(8001, "A/1"), ArchiveData::invoice(8002, "A/2")};
             // The second invoice's line goes from 80020 to 80010, the id of the first one's line.
             // The invoices themselves keep different ids.
             d.invoices[1].line_items[0].id = d.invoices[0].line_items[0].id;
             return d.members();
         },
         "Kopia jest uszkodzona: pozycja faktury o id " + std::to_string(ArchiveData::invoice(8001, "A/1").line_items[0].id) +
             " występuje w niej dwa razy, więc aplikacja jej nie przywróciła."},
        // One line more than one record may hold: refused before it is read, not read whole.
        {[](ArchiveData& d) {
             // The smallest invoice that goes over the limit by its number of lines. The id
             // differs from the one the limit was measured with, which changes no count of values.
             d.invoices = {invoice_of_lines(8001, lines_at_the_limit() + 1)};
             return d.members();
         },
         fmt::format("Nieprawidłowe dane faktur: zapis od wiersza 2, kolumny 3 ma ponad {} bajtów albo {} wartości, a "
                     "kopia zapisana przez aplikację nie ma większych",
                     backup::kMaxRecordBytes, backup::kMaxRecordValues)},
        {[](ArchiveData& d) {
             // The names differ, so the refusal is for the id alone.
             d.products = nlohmann::json::array({{{"id", 7}, {"name", "a"}}, {{"id", 7}, {"name", "b"}}});
             return d.members();
         },
         "Kopia jest uszkodzona: produkt o id 7 występuje w niej dwa razy, więc aplikacja jej nie przywróciła."},
        // Another taxpayer's archive.
        {[](ArchiveData& d) { d.company.nip = "1234563218"; return d.members(); },
         "Kopia pochodzi z firmy o NIP 1234563218, a aktywna firma ma NIP 526-025-02-74, więc aplikacja jej nie "
         "przywróciła. Wybierz firmę o NIP 1234563218 (albo dodaj ją w ustawieniach) i przywróć kopię jeszcze raz."},
        // Values no invoice of this program holds.
        {[](ArchiveData& d) { d.company.nip = "ABC"; return d.members(); },
         "Nieprawidłowe dane firmy: NIP \"ABC\" nie jest poprawnym numerem NIP"},
        {[](ArchiveData& d) { d.company.nip = "5260250275"; return d.members(); },
         "Nieprawidłowe dane firmy: NIP \"5260250275\" nie jest poprawnym numerem NIP"},
        {[](ArchiveData& d) {
             d.invoices = {ArchiveData::invoice(8001, "A/1")};
             // A finite number that a double can hold, but with far more than 16 digits before the
             // decimal point.
             d.invoices[0].invoice.gross_total = 1e308;
             return d.members();
         },
         "Nieprawidłowe dane faktur: faktura 'A/1': kwota brutto ma nieprawidłową wartość (1e+308) — dozwolona jest "
         "liczba skończona, najwyżej 16 cyfr przed przecinkiem"},
        {[](ArchiveData& d) {
             d.invoices = {ArchiveData::invoice(8001, "A/1")};
             // 1e17 has 18 digits before the point, so the limit holds for negative amounts too.
             d.invoices[0].line_items[0].quantity = -1e17;
             return d.members();
         },
         "Nieprawidłowe dane faktur: faktura 'A/1': ilość w pozycji ma nieprawidłową wartość (-100000000000000000,00) — dozwolona "
         "jest liczba skończona, najwyżej 16 cyfr przed przecinkiem"},
        {[](ArchiveData& d) {
             d.invoices = {ArchiveData::invoice(8001, "A/1")};
             // The form is right but February has no 30th day, so a check of the pattern alone
             // would let it through.
             d.invoices[0].invoice.issue_date = "2025-02-30";
             return d.members();
         },
         "Nieprawidłowe dane faktur: faktura 'A/1': data wystawienia \"2025-02-30\" nie jest prawdziwą datą w "
         "postaci RRRR-MM-DD"},
        {[](ArchiveData& d) {
             d.invoices = {ArchiveData::invoice(8001, "A/1")};
             // Over the limit of 65536 bytes for a single field, which is separate from the limits
             // for a whole record.
             d.invoices[0].line_items[0].name = std::string(70'000, 'x');
             return d.members();
         },
         "Nieprawidłowe dane faktur: pole \"name\" ma 70000 bajtów, a może mieć najwyżej 65536"},
        {[](ArchiveData& d) {
             d.invoices = {ArchiveData::invoice(8001, "A/1")};
             // 17 << 20 is 17825792 bytes, one mebibyte over this field's own limit of 16777216.
             // The XML has a larger allowance than a name, whose limit is 65536.
             d.invoices[0].xml_content = std::string(17 << 20, 'x');
             return d.members();
         },
         "Nieprawidłowe dane faktur: pole \"xml_content\" ma 17825792 bajtów, a może mieć najwyżej 16777216"},
        {[](ArchiveData& d) {
             // The company's fields are held to the same 65536 bytes as an invoice's names.
             d.company.city = std::string(70'000, 'x');
             return d.members();
         },
         "Nieprawidłowe dane firmy: pole \"city\" ma 70000 bajtów, a może mieć najwyżej 65536"},
    };
    for (const auto& c : cases) {
        // A new sample for each case, so that the edits of one don't reach the next.
        auto archive = ArchiveData::sample();
        // Written directly rather than through `restore`, which would build the members from the
        // records again and lose the changes made to the members.
        write_archive(dir_ / "in.tar.gz", c.change(archive));
        auto report = restore_file(dir_ / "in.tar.gz");
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error(), c.error);
        // Covers cases refused at the manifest as well as those refused deep in the data:
        // whichever step finds the fault, the tables have to read as before.
        EXPECT_EQ(dump(), before) << c.error;
    }
}

// A member whose text is no JSON is refused in one Polish sentence whichever member it is and
// whichever reader meets it: the member in words, the fault, and its line and column.
TEST_F(Restore, EveryMembersSyntaxFaultIsAPolishSentenceWithItsPlace) {
    // No company has been added and the slot is empty, so the comparison also shows that a refused
    // archive creates no company.
    const std::string before = dump();
    const std::string lead = ": tekst nie jest poprawnym dokumentem JSON: ";
    const std::string sign = "nieoczekiwany znak — sprawdź przecinki, dwukropki i nawiasy";
    struct Case {
        std::string_view member;
        std::string words;
    };
    // Pairs each JSON member with the words its faults begin with. A new member of the archive
    // needs a row here to be covered.
    const Case cases[] = {
        {b::kManifestMember, "Nieprawidłowy manifest"},
        {b::kCompanyMember, "Nieprawidłowe dane firmy"},
        {b::kContractorsMember, "Nieprawidłowe dane kontrahentów"},
        {b::kBankAccountsMember, "Nieprawidłowe dane kont bankowych"},
        {b::kInvoicesMember, "Nieprawidłowe dane faktur"},
        {b::kInvoiceLinksMember, "Nieprawidłowe dane powiązań faktur"},
        {b::kProductsMember, "Nieprawidłowe dane produktów"},
        {b::kTemplatesMember, "Nieprawidłowe dane szablonów"},
        {b::kRecurringMember, "Nieprawidłowe dane faktur cyklicznych"},
        {b::kUpoDataMember, "Nieprawidłowe dane UPO"},
        {b::kUpoMember, "Nieprawidłowe dane UPO (legacy)"},
        {b::kSyncStateMember, "Nieprawidłowe dane synchronizacji"},
        {b::kWhitelistMember, "Nieprawidłowy dziennik białej listy VAT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.member));
        auto members = ArchiveData::sample().members();
        // Guards the test itself: if a name in the table matched no member, the archive would be
        // written unchanged and the case would not test what it says.
        bool found = false;
        bool array = false;
        for (Member& m : members) {
            if (m.name != c.member) continue;
            found = true;
            // The same fault in the form of the member: a key without its colon on line 2.
            array = m.data.starts_with('[');
            // In the list the line is two spaces and {"id" 1}, and the 1 that stands where a colon
            // belongs is at column 9. In the object there is no brace before the key, so the 1 is
            // at column 8. The kind is noted before the text is replaced, because the expected
            // column depends on it.
            m.data = array ? "[\n  {\"id\" 1}\n]" : "{\n  \"id\" 1\n}";
        }
        ASSERT_TRUE(found);
        write_archive(dir_ / "in.tar.gz", members);
        auto report = restore_file(dir_ / "in.tar.gz");
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error(), c.words + lead + sign + (array ? " (wiersz 2, kolumna 9)." : " (wiersz 2, kolumna 8)."));
        EXPECT_EQ(dump(), before);
    }
}

// The slot is empty, so the new company is part of the same transaction as the invoices and has to
// vanish with them when an invoice is refused.
TEST_F(Restore, AFailureInsideTheTransactionLeavesNoCompanyAndNoFile) {
    auto archive = ArchiveData::sample();
    archive.invoices = {ArchiveData::invoice(8001, "A/1"), ArchiveData::invoice(8002, "A/2")};
    archive.invoices[0].attachments = {{.id = 8501, .invoice_id = 8001, .company_id = 1, .attachment_type = "invoice",
                                        .filename = "2025/03/a.pdf", .original_name = "a.pdf",
                                        .created_at = "2025-03-01"}};
    // A KSeF number twice: the database refuses the second invoice, after the first one's file.
    archive.invoices[0].invoice.ksef_number = archive.invoices[1].invoice.ksef_number = "5260250274-20250301-ABCDEF-01";
    // The bytes for the first invoice's attachment. Without this member there would be no file to
    // take back after the failure.
    archive.extra = {{.name = "attachments/2025/03/a.pdf", .data = "a"}};
    auto report = restore(archive);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), "Kopia jest uszkodzona: faktury 'A/1' i 'A/2' mają w niej ten sam numer KSeF "
                              "5260250274-20250301-ABCDEF-01, więc aplikacja jej nie przywróciła.");
    // The cache size has to be set back on the way out of a failure too, or a connection would go
    // back to the pool with the larger one.
    expect_pool_cache_as_opened();
    // The slot lies in memory, outside the database, so rolling the transaction back doesn't clear
    // it. It must not name a company that is gone.
    EXPECT_FALSE(slot_.get());
    EXPECT_EQ(scalar("SELECT count(*) FROM company_config"), "0");
    EXPECT_EQ(scalar("SELECT count(*) FROM app_preferences WHERE key = 'active_company_id'"), "0");
    // A file is not part of the transaction either, so the restore has to remove it by itself.
    EXPECT_FALSE(std::filesystem::exists(files() / "2025/03/a.pdf"));
}

// Every path below `root` with its kind, a folder's ending in "/".
std::vector<std::string> tree_of(const std::filesystem::path& root) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        out.push_back(std::filesystem::relative(entry.path(), root).string() + (entry.is_directory() ? "/" : ""));
    // The order in which a folder is walked is unspecified; sorted, two listings can be compared.
    std::ranges::sort(out);
    return out;
}

TEST_F(Restore, ARefusedRestoreLeavesTheDataFolderAsItFoundIt) {
    const auto a = add_company("Firma A", "5260250274");
    slot_.set(a);
    // Gives the archive the three parts a stored file needs: the invoice, the attachment row that
    // names the file and the member with its bytes.
    const auto with_file = [](ArchiveData& d) {
        d.invoices = {ArchiveData::invoice(8001, "A/1"), ArchiveData::invoice(8002, "A/2")};
        d.invoices[0].attachments = {{.id = 8501, .invoice_id = 8001, .company_id = 1, .attachment_type = "invoice",
                                      .filename = "2025/03/a.pdf", .original_name = "a.pdf",
                                      .created_at = "2025-03-01"}};
        d.extra = {{.name = "attachments/2025/03/a.pdf", .data = "a"}};
    };
    const struct {
        const char* name;
        std::function<void(ArchiveData&)> change;
    } cases[] = {
        {"refused before any file", [](ArchiveData& d) { d.manifest.format_version = "1.1"; }},
        {"refused once its file was staged",
         [&](ArchiveData& d) {
             with_file(d);
             // Adds a second "upo.json" after the attachment. The fault, a number where a receipt
             // belongs, is therefore met when the attachment has already been read from the
             // archive.
             d.extra.push_back({.name = "upo.json", .data = "[5]"});
         }},
        {"refused inside the transaction, after its file was placed",
         [&](ArchiveData& d) {
             with_file(d);
             // Both invoices get one KSeF number, which the database refuses when the second is
             // written.
             d.invoices[0].invoice.ksef_number = d.invoices[1].invoice.ksef_number = "5260250274-20250301-ABCDEF-01";
         }},
    };
    // The attachments folder missing, or holding a folder of the year the archive's file is of.
    for (const bool existing : {false, true}) {
        // Brings both rounds to a known start; remove_all accepts a path that doesn't exist.
        std::filesystem::remove_all(files());
        if (existing) write_file(files() / "2025/01/old.pdf", "stary");
        // The listing holds the paths in the data folder, the database's own files included, and
        // not their contents. A folder that a refused restore left behind would show even when it
        // is empty.
        const auto before = tree_of(data_dir());
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (existing ? ", a folder there" : ", no folder"));
            auto archive = ArchiveData::sample();
            c.change(archive);
            ASSERT_FALSE(restore(archive));
            std::filesystem::remove(dir_ / "in.tar.gz");
            EXPECT_EQ(tree_of(data_dir()), before);
        }
    }
    // A folder of the user's choice, missing with the one above it: neither is left.
    sql_run(pool(), "INSERT INTO app_preferences (key, value) VALUES ('attachments_dir', ?)",
            {(dir_ / "own" / "files").string()});
    // The same three failures once more, now with the attachments folder set by the preference to
    // a place where two levels are missing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto archive = ArchiveData::sample();
        c.change(archive);
        ASSERT_FALSE(restore(archive));
        // Looks at the upper of the two folders, so it fails if either of them was left.
        EXPECT_FALSE(std::filesystem::exists(dir_ / "own"));
    }
}

// A key the database holds once per company, invoice or template, held twice in the archive.
TEST_F(Restore, AKeyHeldTwiceIsNamedInWords) {
    const auto a = add_company("Firma A", "5260250274");
    slot_.set(a);
    const std::string before = dump();
    // The two invoices have different ids and numbers, so in the cases built on them the key added
    // by the case is the one repeated.
    const auto two_invoices = [](ArchiveData& d) {
        d.invoices = {ArchiveData::invoice(8001, "A/1"), ArchiveData::invoice(8002, "A/2")};
    };
    // Both the kind and the invoice are fixed. Two attachments made here clash on that pair
    // although their ids and files differ.
    const auto attachment = [](std::int64_t id, const std::string& name) {
        return b::AttachmentMetadata{.id = id, .invoice_id = 8001, .company_id = 1, .attachment_type = "supporting",
                                    .filename = "2025/03/" + name, .original_name = name,
                                    .created_at = "2025-03-01"};
    };
    const struct {
        std::function<void(ArchiveData&)> change;
        std::string error;
    } cases[] = {
        {[](ArchiveData& d) {
             // Different ids with one name, so what is refused here is the name and not an id held
             // twice.
             d.templates = nlohmann::json::parse(
                 R"([{"id": 9101, "name": "Miesięczna", "created_at": "c", "updated_at": "u"},
                      {"id": 9102, "name": "Miesięczna", "created_at": "c", "updated_at": "u"}])");
         },
         "Kopia jest uszkodzona: szablon \"Miesięczna\" ma w niej tę samą nazwę co inny szablon, więc aplikacja jej "
         "nie przywróciła."},
        {[&](ArchiveData& d) {
             two_invoices(d);
             auto line = d.invoices[1].line_items[0];
             // A new id, 80021 instead of 80020, while the line number stays 1. With the id
             // unchanged the archive would be refused for the repeated id instead, and this key
             // would go untested.
             line.id += 1;
             d.invoices[1].line_items.push_back(line);
         },
         "Kopia jest uszkodzona: faktura 'A/2' ma w niej dwie pozycje o tym samym numerze, więc aplikacja jej nie "
         "przywróciła."},
        {[&](ArchiveData& d) {
             two_invoices(d);
             auto rate = d.invoices[0].vat_summary[0];
             // Again just the id changes, from 80010 to 80011, which leaves two rows for the rate
             // "23" on one invoice.
             rate.id += 1;
             d.invoices[0].vat_summary.push_back(rate);
         },
         "Kopia jest uszkodzona: faktura 'A/1' ma w niej dwa podsumowania tej samej stawki VAT, więc aplikacja jej "
         "nie przywróciła."},
        {[&](ArchiveData& d) {
             two_invoices(d);
             // The archive has no members for these two files, so the refusal comes from the rows
             // alone.
             d.invoices[0].attachments = {attachment(8501, "a.pdf"), attachment(8502, "b.pdf")};
         },
         "Kopia jest uszkodzona: faktura 'A/1' ma w niej dwa załączniki tego samego rodzaju, więc aplikacja jej nie "
         "przywróciła."},
        {[&](ArchiveData& d) {
             two_invoices(d);
             m::InvoiceAdvanceLink link{.id = 8601, .settlement_invoice_id = 8002, .advance_invoice_id = 8001,
                                        .advance_vat_summary = "[]", .advance_invoice_number = "A/1",
                                        .created_at = "2025-03-01"};
             // Both links join the same two invoices; the next line gives the second one its own
             // id.
             d.links.advance_links = {link, link};
             d.links.advance_links[1].id = 8602;
         },
         "Kopia jest uszkodzona: faktura zaliczkowa 'A/1' jest w niej dwa razy powiązana z tą samą fakturą "
         "rozliczającą, więc aplikacja jej nie przywróciła."},
        {[&](ArchiveData& d) {
             two_invoices(d);
             m::InvoiceCorrectionLink link{.id = 8701, .correction_invoice_id = 8002, .original_invoice_id = 8001,
                                           .original_invoice_number = "A/1", .original_issue_date = "2025-03-01",
                                           .created_at = "2025-03-01"};
             // The repeated key is made of the correction, the original's number and its issue
             // date, which the copy keeps.
             d.links.correction_links = {link, link};
             d.links.correction_links[1].id = 8702;
         },
         "Kopia jest uszkodzona: korekta wskazuje w niej dwa razy fakturę korygowaną 'A/1' z tą samą datą "
         "wystawienia, więc aplikacja jej nie przywróciła."},
        {[](ArchiveData& d) {
             b::SyncStateRow row{.id = 8801, .company_id = 1, .subject_type = "Subject1", .created_at = "c",
                                 .updated_at = "u"};
             // One company and one subject type twice. The message tells it in words and leaves
             // out the stored value "Subject1".
             d.sync_state.sync_state = {row, row};
             d.sync_state.sync_state[1].id = 8802;
         },
         "Kopia jest uszkodzona: stan pobierania faktur z KSeF jest w niej dwa razy dla tych samych faktur "
         "(wystawionych albo otrzymanych), więc aplikacja jej nie przywróciła."},
    };
    for (const auto& c : cases) {
        auto archive = ArchiveData::sample();
        c.change(archive);
        auto report = restore(archive);
        ASSERT_FALSE(report) << c.error;
        EXPECT_EQ(report.error(), c.error);
        // These repeats may come to light while rows are already being written, so the dump shows
        // that nothing of them stayed.
        EXPECT_EQ(dump(), before) << c.error;
    }
}

// Unlike a fault in the data, an attachment that cannot be stored does not refuse the archive: the
// rows are restored and the file is named in a warning. The test sets up the three ways a path can
// meet something already there, which are another company's file, an equal file and a link to a
// folder outside.
TEST_F(Restore, HostileAttachmentsNeverLandOutsideOrReplaceAFile) {
    const auto a = add_company("Firma A", "5260250274");
    const auto other = add_company("Firma B", "1111111111");
    slot_.set(a);
    // Company B's file, and a file equal to the archive's.
    write_file(files() / "2025/03/b.pdf", "plik firmy B");
    write_file(files() / "2025/03/same.pdf", "ten sam");
    std::filesystem::create_directories(dir_ / "outside");
    // The link sits where the folder of the year 2024 would be. The path "2024/x.pdf" looks
    // harmless as text, so it has to be judged on disk, by what the folder really is.
    std::filesystem::create_symlink(dir_ / "outside", files() / "2024");

    auto archive = ArchiveData::sample();
    archive.invoices = {ArchiveData::invoice(8001, "A/1")};
    auto& attachments = archive.invoices[0].attachments;
    // The type is a parameter because an invoice may hold one attachment of a type; three rows of
    // one type would get the archive refused.
    const auto row = [&](std::int64_t id, std::string name, std::string type) {
        attachments.push_back({.id = id, .invoice_id = 8001, .company_id = 1, .attachment_type = std::move(type),
                               .filename = std::move(name), .original_name = "x.pdf", .created_at = "2025-03-01"});
    };
    row(8501, "2025/03/b.pdf", "invoice");
    row(8502, "2025/03/same.pdf", "supporting");
    row(8503, "2024/x.pdf", "other");
    // After the first three, which have rows, come paths that climb out, start at the root or use
    // backslashes, and a link entry. None of these four has a row in the archive.
    archive.extra = {{.name = "attachments/2025/03/b.pdf", .data = "podmiana"},
                     {.name = "attachments/2025/03/same.pdf", .data = "ten sam"},
                     {.name = "attachments/2024/x.pdf", .data = "przez link"},
                     {.name = "attachments/../../x", .data = "x"},
                     {.name = "attachments//abs", .data = "x"},
                     {.name = "attachments/a\\..\\b", .data = "x"},
                     {.name = "attachments/link.pdf", .kind = "symlink", .target = "/etc/passwd"}};
    auto report = restore(archive);
    ASSERT_TRUE(report) << report.error();

    EXPECT_EQ(read_file(files() / "2025/03/b.pdf"), "plik firmy B");
    // The archive's file gets a free name next to the one it would have replaced, and its row is
    // changed to that name.
    EXPECT_EQ(read_file(files() / "2025/03/b-1.pdf"), "podmiana");
    // A file with the same bytes is used as it is, so no second copy is made.
    EXPECT_FALSE(std::filesystem::exists(files() / "2025/03/same-1.pdf"));
    // The row for "2024/x.pdf" is kept though its file was not written, so the invoice still shows
    // what was attached.
    EXPECT_EQ(scalar("SELECT group_concat(filename) FROM (SELECT filename FROM invoice_attachments ORDER BY id)"),
              "2025/03/b-1.pdf,2025/03/same.pdf,2024/x.pdf");
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "outside"));
    // From the attachments folder "../../x" leads two levels up, past the data folder, to this
    // path.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "x"));
    // Four files were not written: the three bad paths and the one behind the link. They are
    // quoted without the "attachments/" prefix, so "attachments//abs" reads "/abs". The link entry
    // is counted in a warning of its own, under its full name.
    EXPECT_EQ(report->warnings,
              (std::vector<std::string>{
                  "Aplikacja przywróciła dane, ale nie zapisała załączników (4): \"../../x\", \"/abs\", "
                  "\"a\\..\\b\", \"2024/x.pdf\". Pierwszy błąd: nieprawidłowa ścieżka załącznika",
                  "Aplikacja zapisała załączniki pod nowymi nazwami, bo w folderze załączników były już inne pliki o "
                  "tych nazwach (1): \"2025/03/b.pdf\" jako \"2025/03/b-1.pdf\".",
                  "Aplikacja pominęła wpisy kopii, które nie są zwykłymi plikami (1): \"attachments/link.pdf\".",
                  kNotCarried}));
    EXPECT_EQ(scalar("SELECT company_name FROM company_config WHERE id = ?", {other}), "Firma B");
}

// Link entries of long names (a GNU long name may run to a megabyte) are skipped: the warning
// counts them all and quotes the first five, each cut to a few hundred bytes.
TEST_F(Restore, LinkEntriesOfLongNamesAreCountedAndQuotedCut) {
    auto archive = ArchiveData::sample();
    // Far longer than the 100 bytes a plain tar header has for a name, so the archive has to carry
    // it as a GNU long name.
    const std::string long_name = "attachments/" + std::string(300'000, 'l') + ".pdf";
    for (int n = 0; n < 7; ++n)
        archive.extra.push_back({.name = std::to_string(n) + long_name, .kind = n % 2 == 0 ? "symlink" : "hardlink",
                                 .target = std::string(200'000, 't')});
    auto report = restore(archive);
    ASSERT_TRUE(report) << report.error();
    const auto cut = [&](int n) {
        // The number stands at the front of the name, so the quoted names can still be told apart
        // after the cut.
        return "\"" + (std::to_string(n) + long_name).substr(0, backup::ArchiveMembers::kNameKept) + "…\"";
    };
    // Of the seven entries five are quoted and "i jeszcze 2" stands for the rest. Symbolic and
    // hard links alternate in the archive and are counted together.
    EXPECT_EQ(report->warnings.at(0), fmt::format("Aplikacja pominęła wpisy kopii, które nie są zwykłymi plikami (7): "
                                                  "{}, {}, {}, {}, {} i jeszcze 2.",
                                                  cut(0), cut(1), cut(2), cut(3), cut(4)));
}

// Company B holds rows under every id the archive uses. The restore into A moves the archive's
// ids past B's, follows every link to the rows restored with it, and leaves B as it was.
TEST_F(Restore, CollidingIdsOfAnotherCompanyAreMovedAndEveryLinkFollowed) {
    const auto a = add_company("Firma A", "5260250274");
    const auto other = add_company("Firma B", "1111111111");
    slot_.set(a);
    // The ids of the sample's contractors. 7002 is B's own here, not shared, so the restore can't
    // take it for the sample's shared contractor.
    sql_run(pool(), "INSERT INTO contractors (id, name, company_id) VALUES (7001, 'Kontrahent B', ?), "
                    "(7002, 'Drugi kontrahent B', ?)", {other, other});
    sql_run(pool(), "INSERT INTO bank_accounts (id, account_name, account_number, iban, company_id) VALUES "
                    "(7101, 'Konto B', '1', '1', ?)", {other});
    // The ids that the archive's two invoices carry, taken by invoices of B.
    for (const std::int64_t id : {8001, 8002})
        sql_run(pool(), "INSERT INTO invoices (id, invoice_number, issue_date, contractor_id, company_id, direction, "
                        "invoice_type, currency_code, net_total, vat_total, gross_total, ksef_status) VALUES "
                        "(?, 'B/' || ?, '2025-01-01', 7001, ?, 'issued', 'VAT', 'PLN', 1, 0, 1, 'draft')", {id, id, other});
    // 80010 is the line id that `ArchiveData::invoice` gives to invoice 8001, and the id of its
    // VAT row as well; the next statement takes that one.
    sql_run(pool(), "INSERT INTO invoice_line_items (id, invoice_id, line_number, name, quantity, unit_net_price, "
                    "net_amount, vat_rate, vat_amount, gross_amount) VALUES (80010, 8001, 1, 'Linia B', 1, 1, 1, "
                    "'23', 0, 1)");
    sql_run(pool(), "INSERT INTO invoice_vat_summary (id, invoice_id, vat_rate, net_amount, vat_amount, gross_amount) "
                    "VALUES (80010, 8001, '23', 1, 0, 1)");
    sql_run(pool(), "INSERT INTO products (id, company_id, name, unit_net_price, vat_rate) VALUES (9001, ?, "
                    "'Produkt B', 1, '23')", {other});
    sql_run(pool(), "INSERT INTO invoice_templates (id, company_id, name) VALUES (9101, ?, 'Szablon B')", {other});
    sql_run(pool(), "INSERT INTO invoice_advance_links (id, settlement_invoice_id, advance_invoice_id, "
                    "advance_vat_summary, advance_invoice_number, advance_net_total, advance_vat_total, "
                    "advance_gross_total, created_at) VALUES (9301, 8002, 8001, '[]', 'B/8001', 1, 0, 1, 'c')");
    // Writes out B's rows, so that a row of B changed, lost or added shows as a different text. It
    // runs before the first restore and after both.
    const auto company_b = [&] {
        std::string out;
        // Invoices and bank accounts call their name column something else, so they are wrapped in
        // a query that renames it and the rest of the statement fits the five tables.
        for (const char* table : {"contractors", "bank_accounts", "invoices", "products", "invoice_templates"})
            out += scalar(std::string("SELECT group_concat(id || ':' || ifnull(name, '')) FROM (SELECT * FROM ") +
                          (std::string_view(table) == "invoices"
                               ? "(SELECT id, invoice_number AS name, company_id FROM invoices)"
                               : std::string(table) == "bank_accounts"
                                     ? "(SELECT id, account_name AS name, company_id FROM bank_accounts)"
                                     : std::string(table)) +
                          " WHERE company_id = ? ORDER BY id)",
                          {other}) + "\n";
        out += scalar("SELECT group_concat(id || ':' || invoice_id) FROM invoice_line_items WHERE invoice_id IN "
                      "(SELECT id FROM invoices WHERE company_id = ?)",
                      {other}) + "\n";
        // Picks the links by B's own invoice ids. A's restored invoices have other ids, so a link
        // of theirs would show here only if it had been left on the old ones.
        out += scalar("SELECT group_concat(id || ':' || settlement_invoice_id || ':' || advance_invoice_id) FROM "
                      "invoice_advance_links WHERE settlement_invoice_id IN (8001, 8002)");
        return out;
    };
    const std::string b_before = company_b();

    auto archive = ArchiveData::sample();
    archive.invoices = {ArchiveData::invoice(8001, "A/1"), ArchiveData::invoice(8002, "A/2")};
    // A link from one invoice to another in the same table, so both ids have to be moved by the
    // same rule.
    archive.invoices[1].invoice.parent_proforma_id = 8001;
    archive.links.advance_links = {{.id = 9301, .settlement_invoice_id = 8002, .advance_invoice_id = 8001,
                                    .advance_vat_summary = "[]", .advance_invoice_number = "A/1",
                                    .advance_net_total = 100.0, .advance_vat_total = 23.0,
                                    .advance_gross_total = 123.0, .created_at = "c"}};
    archive.links.correction_links = {{.id = 9401, .correction_invoice_id = 8002, .original_invoice_id = 8001,
                                       .original_invoice_number = "A/1", .original_issue_date = "2025-03-01",
                                       .created_at = "c"}};
    archive.products = nlohmann::json::parse(R"([{"id": 9001, "name": "Produkt A", "unit_net_price": 10,
        "vat_rate": "23", "currency_code": "PLN", "is_active": true, "created_at": "c", "updated_at": "u"}])");
    archive.templates = nlohmann::json::parse(R"([{"id": 9101, "name": "Szablon A", "contractor_id": 7001,
        "bank_account_id": 7101, "currency_code": "PLN", "line_items": [], "is_split_payment": false,
        "created_at": "c", "updated_at": "u",
        "additional_subjects": [{"id": 9501, "name": "Podmiot", "contractor_id": 7002, "rola": 2}]}])");
    // The schedule refers to a contractor, a bank account and the invoice it made last, so it can
    // be written correctly only with the new ids of those three known.
    archive.recurring = nlohmann::json::parse(R"([{"id": 9201, "name": "Co miesiąc", "contractor_id": 7001,
        "bank_account_id": 7101, "last_generated_invoice_id": 8002, "interval_type": "monthly", "interval_value": 1,
        "day_of_month": 1, "line_items": [], "status": "active", "mode": "draft", "currency_code": "PLN",
        "created_at": "c", "updated_at": "u"}])");
    auto report = restore(archive);
    ASSERT_TRUE(report) << report.error();

    EXPECT_EQ(company_b(), b_before);
    // Bound as ?1, which lets a query use the company's id in more than one place.
    const std::vector<SqlValue> of_a{a};
    // Every link of A's rows leads to a row of A restored from the archive.
    const std::vector<std::pair<std::string, std::string>> links{
        {"SELECT group_concat(i.invoice_number || '>' || c.name || '/' || ifnull(c.company_id, 'shared')) FROM "
         "invoices i JOIN contractors c ON c.id = i.contractor_id WHERE i.company_id = ?1 ORDER BY i.invoice_number",
         "A/1>Odbiorca Własny/" + std::to_string(a) + ",A/2>Odbiorca Własny/" + std::to_string(a)},
        {"SELECT group_concat(l.name || '>' || i.invoice_number) FROM invoice_line_items l JOIN invoices i ON "
         "i.id = l.invoice_id WHERE i.company_id = ?1",
         "Usługa>A/1,Usługa>A/2"},
        {"SELECT count(*) FROM invoice_vat_summary v JOIN invoices i ON i.id = v.invoice_id WHERE i.company_id = ?1",
         "2"},
        {"SELECT p.invoice_number || '<' || i.invoice_number FROM invoices i JOIN invoices p ON p.id = "
         "i.parent_proforma_id WHERE i.company_id = ?1",
         "A/1<A/2"},
        {"SELECT s.invoice_number || '<' || v.invoice_number FROM invoice_advance_links l JOIN invoices s ON s.id = "
         "l.settlement_invoice_id JOIN invoices v ON v.id = l.advance_invoice_id WHERE s.company_id = ?1",
         "A/2<A/1"},
        {"SELECT c.invoice_number || '<' || o.invoice_number FROM invoice_correction_links l JOIN invoices c ON "
         "c.id = l.correction_invoice_id JOIN invoices o ON o.id = l.original_invoice_id WHERE c.company_id = ?1",
         "A/2<A/1"},
        {"SELECT t.name || '>' || c.name || '>' || b.account_name FROM invoice_templates t JOIN contractors c ON "
         "c.id = t.contractor_id JOIN template_bank_accounts tb ON tb.template_id = t.id JOIN bank_accounts b ON "
         "b.id = tb.bank_account_id WHERE t.company_id = ?1",
         "Szablon A>Odbiorca Własny>Główne"},
        {"SELECT s.name || '>' || c.name FROM template_additional_subjects s JOIN contractors c ON c.id = "
         "s.contractor_id JOIN invoice_templates t ON t.id = s.template_id WHERE t.company_id = ?1",
         "Podmiot>Kontrahent Wspólny"},
        {"SELECT r.name || '>' || c.name || '>' || b.account_name || '>' || i.invoice_number FROM recurring_invoices r "
         "JOIN contractors c ON c.id = r.contractor_id JOIN bank_accounts b ON b.id = r.bank_account_id JOIN "
         "invoices i ON i.id = r.last_generated_invoice_id WHERE r.company_id = ?1",
         "Co miesiąc>Odbiorca Własny>Główne>A/2"},
        {"SELECT group_concat(name || '/' || ifnull(company_id, 'shared')) FROM contractors WHERE id > 7002 AND company_id = ?1",
         "Odbiorca Własny/" + std::to_string(a) + ",Kontrahent Wspólny/" + std::to_string(a)},
        {"SELECT group_concat(name) FROM products WHERE company_id = ?1", "Produkt A"},
    };
    // The queries follow the links by join and compare names and numbers, not ids, because the new
    // ids are for the restore to choose. A link left on an old id would lead to a row of B and
    // show B's name. The sample's shared contractor is expected under company A here, since 7002
    // belongs to B.
    for (const auto& [sql, expected] : links) EXPECT_EQ(scalar(sql, of_a), expected) << sql;
    // The fixture's loose records leave out keys (warned about); no link was left empty.
    for (const auto& w : report->warnings) EXPECT_EQ(w.find("wskazanego wiersza"), std::string::npos) << w;

    // The same archive again: A's rows are replaced, B's stay.
    report = restore(archive);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(company_b(), b_before);
    // Two and not four: the second restore takes the place of the first one's rows instead of
    // adding to them.
    EXPECT_EQ(scalar("SELECT count(*) FROM invoices WHERE company_id = ?", of_a), "2");
    // The invoices have to lead to the contractors written by the second restore, as the first
    // run's rows are gone.
    EXPECT_EQ(scalar(links[0].first, of_a), links[0].second);
}

// The database's shared contractor that the archive names under the same id, name and NIP is
// the same one: the archive's invoices lead to it and it is not written twice. A reference the
// archive cannot follow leaves the invoice without its contractor link, with a warning.
TEST_F(Restore, SharedContractorsOfTheDatabaseAreReusedAndDanglingLinksDropped) {
    const auto a = add_company("Firma A", "5260250274");
    const auto other = add_company("Firma B", "1111111111");
    slot_.set(a);
    // The same id, name and NIP as the shared contractor of the sample. Contrast the previous
    // test, where another company held the id.
    sql_run(pool(), "INSERT INTO contractors (id, name, nip, company_id) VALUES (7002, 'Kontrahent Wspólny', "
                    "'1234563218', NULL)");
    // Another company's template uses the shared contractor. Deleting and writing that contractor
    // anew could take this link or the template with it.
    sql_run(pool(), "INSERT INTO invoice_templates (company_id, name, contractor_id) VALUES (?, 'Szablon B', 7002)",
            {other});
    auto archive = ArchiveData::sample();
    archive.invoices = {ArchiveData::invoice(8001, "A/1"), ArchiveData::invoice(8002, "A/2")};
    archive.invoices[0].invoice.contractor_id = 7002;
    // No contractor of the archive has the id 99.
    archive.invoices[1].invoice.contractor_id = 99;
    auto report = restore(archive);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(scalar("SELECT count(*) FROM contractors WHERE name = 'Kontrahent Wspólny'"), "1");
    // The id is unchanged, which shows that the archive's invoice was led to the row already
    // there.
    EXPECT_EQ(scalar("SELECT contractor_id FROM invoices WHERE invoice_number = 'A/1'"), "7002");
    EXPECT_EQ(scalar("SELECT contractor_id FROM invoices WHERE invoice_number = 'A/2'"), "NULL");
    // The buyer's name comes from the snapshot stored with the invoice, so it stays when the link
    // to the contractor is dropped.
    EXPECT_EQ(scalar("SELECT contractor_name FROM invoices WHERE invoice_number = 'A/2'"), "Odbiorca Własny");
    EXPECT_EQ(scalar("SELECT count(*) FROM invoice_templates WHERE company_id = ?", {other}), "1");
    EXPECT_EQ(report->warnings,
              (std::vector<std::string>{"Aplikacja przywróciła faktury bez powiązania z kontrahentem, którego nie ma "
                                        "w kopii; dane nabywcy zostają na fakturach (1): \"A/2\".",
                                        kNotCarried}));
}

// An invoice's send comes back as far as this database can follow it. From another
// environment's archive, whatever was queued for KSeF or sent without a known outcome is a draft,
// without what its sends wrote down there. In its own environment an unsettled send keeps the
// session KSeF is asked in; one without a session cannot be asked about and waits 'pending',
// named, for nothing sends it again on its own.
TEST_F(Restore, EachInvoicesSendComesBackAsFarAsThisDatabaseCanFollowIt) {
    // Replaces the test database that SetUp opened. The company is added after this line because
    // the new database starts without one.
    open(KsefEnvironment::production);
    slot_.set(add_company("Firma A", "5260250274"));
    // 44 characters ending in "=", which is the form of 32 bytes in Base64.
    const std::string hash = std::string(43, 'H') + "=";
    // Builds an invoice as it looks after a send, with a reference number and an error text.
    // `session` decides whether the session's number and the document's hash are there too, which
    // is what the restore needs to ask KSeF about the outcome.
    const auto sent = [&](std::int64_t id, std::string number, records::KsefStatus status, bool session) {
        auto e = ArchiveData::invoice(id, std::move(number), status);
        e.invoice.ksef_reference_number = "20250301-EE-" + std::to_string(id);
        e.invoice.ksef_send_error = "KSeF jeszcze przetwarza fakturę";
        if (session) {
            e.ksef_session_reference_number = "20250301-SO-" + std::to_string(id);
            e.ksef_document_hash = hash;
        }
        // One entry that has not the form of a hash and one hash given twice. A restore that keeps
        // these has to end up with a single one.
        e.ksef_sent_document_hashes = {"za krótki", hash, hash};
        return e;
    };
    using enum records::KsefStatus;
    auto archive = ArchiveData::sample();
    // Covers the states with and without a session: 8002 and 8005 are both sending and 8003 and
    // 8006 both pending, and the session is the difference within each pair.
    archive.invoices = {sent(8001, "A/1", ready_to_send, false), sent(8002, "A/2", sending, true),
                        sent(8003, "A/3", pending, true),        sent(8004, "A/4", accepted, true),
                        sent(8005, "A/5", sending, false),       sent(8006, "A/6", pending, false)};
    const auto rows = [&] {
        // One group per invoice: status, reference, session, document hash and the list of sent
        // hashes, with "-" for a NULL. A stored hash with its line feed is shortened to "h", so a
        // lone "h" means that the malformed entry and the repeat were both left out.
        return scalar("SELECT group_concat(r, ' ') FROM (SELECT ksef_status || ',' || ifnull(ksef_reference_number, "
                      "'-') || ',' || ifnull(ksef_session_reference_number, '-') || ',' || "
                      "ifnull(ksef_document_hash, '-') || ',' || ifnull(replace(ksef_sent_document_hashes, '" +
                      hash + "' || char(10), 'h'), '-') AS r FROM invoices ORDER BY id)");
    };
    const std::string unaskable =
        "Kopia nie zawiera sesji wysyłki do KSeF faktur, których wysyłka nie miała jeszcze wyniku, więc aplikacja nie "
        "może zapytać KSeF o ich wynik; faktury czekają na wynik i nie zostaną wysłane ponownie same (2): \"A/5\", "
        "\"A/6\". Sprawdź je w KSeF, zanim użyjesz „Ponów wysyłanie”.";

    auto report = restore(archive);
    ASSERT_TRUE(report) << report.error();
    // The sample's manifest says "test" and the database is for production. The unsettled sends
    // become drafts without any trace of the send; 8001 becomes a draft but keeps its reference,
    // and 8004 stays accepted with its reference alone.
    EXPECT_EQ(rows(), "draft,20250301-EE-8001,-,-,- draft,-,-,-,- draft,-,-,-,- accepted,20250301-EE-8004,-,-,- "
                      "draft,-,-,-,- draft,-,-,-,-");
    // Four of the six have lost the error text, as many as the second warning names as sends
    // without an outcome.
    EXPECT_EQ(scalar("SELECT count(*) FROM invoices WHERE ksef_send_error IS NULL"), "4");
    // Five invoices became drafts, which is all but the accepted one. Four of these had a send
    // without an outcome; "A/1" was still waiting to be sent, so it is counted in the first
    // warning and not named in the second.
    EXPECT_EQ(report->warnings,
              (std::vector<std::string>{
                  "Kopia pochodzi ze środowiska KSeF \"test\", a baza należy do środowiska \"production\"; aplikacja "
                  "przywróciła faktury czekające na wysyłkę do KSeF jako szkice (5).",
                  "Wysyłka tych faktur do KSeF środowiska \"test\" nie miała jeszcze wyniku, więc mogą one już być w "
                  "KSeF tamtego środowiska; sprawdź je tam, zanim wyślesz je tutaj (4): \"A/2\", \"A/3\", \"A/5\", "
                  "\"A/6\".",
                  kNotCarried}));

    // The same records again, now from the database's own environment, restored over the rows of
    // the first run.
    archive.manifest.environment = "production";
    report = restore(archive);
    ASSERT_TRUE(report) << report.error();
    // 8002 and 8003 keep their status with the session and the hash. 8005 was sending without a
    // session and becomes pending, like 8006. The list of sent hashes is kept on each of the six.
    EXPECT_EQ(rows(),
              "ready_to_send,20250301-EE-8001,-,-,h sending,20250301-EE-8002,20250301-SO-8002," + hash +
                  ",h pending,20250301-EE-8003,20250301-SO-8003," + hash + ",h accepted,20250301-EE-8004,20250301-SO-8004," +
                  hash + ",h pending,20250301-EE-8005,-,-,h pending,20250301-EE-8006,-,-,h");
    // The error text that came with the two invoices gives way to one that tells the user why they
    // wait and what to check first.
    EXPECT_EQ(scalar("SELECT group_concat(ksef_send_error, '|') FROM invoices WHERE id IN (8005, 8006)"),
              "Faktura wróciła z kopii bez zapisanej sesji wysyłki do KSeF, więc aplikacja nie może zapytać KSeF o "
              "wynik tej wysyłki. Sprawdź fakturę w KSeF, zanim użyjesz „Ponów wysyłanie”.|Faktura wróciła z kopii bez "
              "zapisanej sesji wysyłki do KSeF, więc aplikacja nie może zapytać KSeF o wynik tej wysyłki. Sprawdź "
              "fakturę w KSeF, zanim użyjesz „Ponów wysyłanie”.");
    EXPECT_EQ(report->warnings, (std::vector<std::string>{unaskable, kNotCarried}));
}

// An archive the export wrote before (kept as a file): it restores into an empty database, and
// again into a second profile of the same NIP, where every id it holds is taken by the first.
TEST_F(Restore, AnEarlierArchiveRestoresIntoEmptyAndIntoTakenIds) {
    // Kept as a file rather than built here, so it holds the format as it was written and doesn't
    // follow later changes to the records.
    const std::filesystem::path archive = std::filesystem::path(FAKTON_TEST_DATA_DIR) / "backup/company_of_every_kind.tar.gz";
    auto first = restore_file(archive);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(slot_.get());
    const std::int64_t one = *slot_.get();
    // Counts lines, VAT rows and attachments through their invoice, so a row left on a wrong
    // invoice is missing from the sum. The correction link counts only if both of its ends belong
    // to the company.
    const auto rows_of = [&](std::int64_t company) {
        const std::vector<SqlValue> c{company};
        return scalar("SELECT count(*) FROM invoices WHERE company_id = ?1", c) + " " +
               scalar("SELECT count(*) FROM invoice_line_items l JOIN invoices i ON i.id = l.invoice_id WHERE "
                      "i.company_id = ?1", c) + " " +
               scalar("SELECT count(*) FROM invoice_vat_summary v JOIN invoices i ON i.id = v.invoice_id WHERE "
                      "i.company_id = ?1", c) + " " +
               scalar("SELECT count(*) FROM invoice_correction_links l JOIN invoices o ON o.id = "
                      "l.original_invoice_id JOIN invoices k ON k.id = l.correction_invoice_id WHERE o.company_id = "
                      "?1 AND k.company_id = ?1", c) + " " +
               scalar("SELECT group_concat(a.original_name) FROM invoice_attachments a JOIN invoices i ON i.id = "
                      "a.invoice_id WHERE i.company_id = ?1 ORDER BY a.original_name", c);
    };
    const std::string restored = rows_of(one);
    // Ten invoices with ten lines and ten VAT rows, one correction link between two of them, and
    // two attachments by name.
    EXPECT_EQ(restored, "10 10 10 1 brak.pdf,zażółć.pdf");
    // It carries no sessions of sends: its unsettled invoices cannot be asked about, so they
    // wait, named, and nothing sends them again on its own.
    EXPECT_EQ(scalar("SELECT group_concat(invoice_number || ':' || ksef_status, ' ') FROM (SELECT * FROM invoices "
                     "WHERE ksef_status IN ('sending', 'pending') ORDER BY invoice_number)"),
              "FV/004/2025:pending FV/005/2025:pending");
    // Looks for the end of the warning among others, since the list may hold more than this one.
    EXPECT_THAT(first->warnings, testing::Contains(testing::HasSubstr(
                                     "nie zostaną wysłane ponownie same (2): \"FV/004/2025\", \"FV/005/2025\".")));

    const auto two = add_company("Firma A (drugi profil)", "5260250274");
    // Two companies now have the archive's NIP, and the slot decides which of them the restore
    // writes to.
    slot_.set(two);
    auto second = restore_file(archive);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(rows_of(two), restored);
    // Checked after the second restore: the first profile must keep its rows although the archive
    // names the same ids.
    EXPECT_EQ(rows_of(one), restored);
    EXPECT_NE(scalar("SELECT min(id) FROM invoices WHERE company_id = ?", {two}),
              scalar("SELECT min(id) FROM invoices WHERE company_id = ?", {one}));
}

}  // namespace
}  // namespace fakton::test
