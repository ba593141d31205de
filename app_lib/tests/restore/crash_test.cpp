// The restore as another process sees it: killed with SIGKILL at points of its transaction
// (the database and the files its rows name stay as they were), killed after the commit (all
// of it there), and while it holds the write lock (writers wait out their busy time-out and
// fail, readers see the old rows until the commit).

#include <gtest/gtest.h>

#include <set>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "app_state/app_state.hpp"
#include "backup/restore.hpp"
#include "db/pool.hpp"
#include "records/event.hpp"
#include "restore/restore_support.hpp"
#include "backup/backup.hpp"
#include "backup/interrupted.hpp"
#include "startup_fixups/fixups.hpp"
#include "support/forked.hpp"
#include "support/recording_sink.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace fakton::test {
namespace {

namespace fs = std::filesystem;
using records::KsefEnvironment;

// Says "paused" at the first progress event (of the export or the restore) of that step and count, then
// waits for the parent's next line.
class PausingSink final : public core_events::EventSink {
public:
    PausingSink(ChildLink& link, std::string step, std::uint64_t current)
        : link_(link), step_(std::move(step)), current_(current) {}
    // NOLINTNEXTLINE(bugprone-exception-escape): a throw ends the child, whose status the parent checks
    void emit(records::Event, nlohmann::json payload) noexcept override {
        if (paused_) return;
        if (payload.value("step", "") != step_ || payload.value("current", std::uint64_t{0}) != current_) return;
        paused_ = true;
        link_.send("paused");
        (void)link_.receive();
    }

private:
    ChildLink& link_;
    std::string step_;
    std::uint64_t current_;
    bool paused_ = false;
};

// `count` invoices numbered from `first`; every tenth has an attachment "2025/03/<id>.pdf"
// whose bytes name the archive (`tag`).
ArchiveData archive_of(std::int64_t first, int count, const std::string& tag) {
    auto a = ArchiveData::sample();
    for (int n = 0; n < count; ++n) {
        const std::int64_t id = first + n;
        a.invoices.push_back(ArchiveData::invoice(id, "A/" + std::to_string(id)));
        if (n % 10 != 0) continue;
        const std::string file = "2025/03/" + std::to_string(n) + ".pdf";
        a.invoices.back().attachments = {{.id = id, .invoice_id = id, .company_id = 1, .attachment_type = "supporting",
                                          .filename = file, .original_name = "x.pdf", .created_at = "2025-03-01"}};
        a.extra.push_back({.name = "attachments/" + file, .data = tag + " " + file});
    }
    return a;
}

class RestoreCrash : public ::testing::Test {
protected:
    fs::path data_dir() const { return dir_ / "data"; }
    fs::path files() const { return data_dir() / "attachments"; }
    db::Pool open() const {
        auto pool = db::create_pool(data_dir(), KsefEnvironment::test);
        EXPECT_TRUE(pool) << pool.error();
        return *pool;
    }
    // A company holding the first archive's 150 invoices and files, or an empty database.
    void prepare(bool with_company) {
        fs::create_directories(data_dir());
        auto pool = open();
        if (!with_company) return;
        archive_of(1000, 150, "stare").write(dir_ / "old.tar.gz");
        app_state::RwLocked<std::optional<std::int64_t>> slot;
        test_support::RecordingSink sink;
        auto done = backup::import_data_core(pool, slot, data_dir(), (dir_ / "old.tar.gz").string(),
                                             KsefEnvironment::test, sink);
        ASSERT_TRUE(done) << done.error();
        active_ = slot.get();
    }
    // The bytes of every file a row names.
    std::map<std::string, std::string> named_files(const db::Pool& pool) const {
        std::map<std::string, std::string> out;
        const std::string names = sql_scalar(pool, "SELECT ifnull(group_concat(filename, char(10)), '') FROM "
                                                   "invoice_attachments");
        std::size_t at = 0;
        while (at < names.size()) {
            const auto end = std::min(names.find('\n', at), names.size());
            const std::string name = names.substr(at, end - at);
            std::ifstream in(files() / name, std::ios::binary);
            out[name] = in ? std::string{std::istreambuf_iterator<char>(in), {}} : "<missing>";
            at = end + 1;
        }
        return out;
    }
    // The restore of the second archive (250 invoices, the same file names with other bytes)
    // in a child of its own, paused at the step: the parent's `at_pause` runs, then the child
    // is killed (`kill`) or let go. The pool is opened only after the fork.
    int restore_in_child(const std::string& step, std::uint64_t current, bool kill,
                         const std::function<void()>& at_pause = [] {}) {
        archive_of(5000, 250, "nowe").write(dir_ / "new.tar.gz");
        const auto active = active_;
        ForkedChild child([&](ChildLink& link) {
            auto pool = db::create_pool(data_dir(), KsefEnvironment::test);
            if (!pool) return 2;
            app_state::RwLocked<std::optional<std::int64_t>> slot;
            slot.set(active);
            PausingSink sink(link, step, current);
            auto done = backup::import_data_core(*pool, slot, data_dir(), (dir_ / "new.tar.gz").string(),
                                                 KsefEnvironment::test, sink);
            return done ? 0 : 1;
        });
        const auto said = child.receive(std::chrono::seconds(60));
        EXPECT_EQ(said, "paused") << step;
        at_pause();
        if (kill)
            child.kill(SIGKILL);
        else
            child.send("go");
        return child.wait();
    }

    TempDir dir_;
    std::optional<std::int64_t> active_;
};

TEST_F(RestoreCrash, AKillInsideTheTransactionLeavesTheDatabaseAndNamedFilesAsBefore) {
    struct Case {
        std::string step;
        std::uint64_t current;
        bool with_company;
    };
    // After the wipe, at invoice 100, at the last step before the commit; and with the
    // company the restore creates for an empty database.
    const std::vector<Case> cases{
        {"company", 0, true}, {"invoices", 100, true}, {"sync_state", 0, true}, {"invoices", 100, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step + " " + std::to_string(c.current) + (c.with_company ? "" : " (new company)"));
        fs::remove_all(data_dir());
        active_.reset();
        prepare(c.with_company);
        std::string before;
        std::map<std::string, std::string> files_before;
        {
            auto pool = open();
            before = dump_tables(pool);
            files_before = named_files(pool);
        }
        EXPECT_EQ(files_before.size(), c.with_company ? 15u : 0u);

        EXPECT_EQ(restore_in_child(c.step, c.current, true), 128 + SIGKILL);

        auto pool = open();
        EXPECT_EQ(dump_tables(pool), before);
        EXPECT_EQ(named_files(pool), files_before);
        EXPECT_EQ(sql_scalar(pool, "SELECT count(*) FROM company_config"), c.with_company ? "1" : "0");
        EXPECT_EQ(sql_scalar(pool, "SELECT count(*) FROM app_preferences WHERE key = 'active_company_id'"),
                  c.with_company ? "1" : "0");
    }
}

TEST_F(RestoreCrash, AKillAfterTheCommitLeavesTheWholeRestore) {
    prepare(true);
    EXPECT_EQ(restore_in_child("attachments", 0, true), 128 + SIGKILL);

    auto pool = open();
    EXPECT_EQ(sql_scalar(pool, "SELECT count(*) || ' ' || min(id) || ' ' || max(id) FROM invoices"), "250 5000 5249");
    const auto named = named_files(pool);
    ASSERT_EQ(named.size(), 25u);
    for (const auto& [name, bytes] : named) EXPECT_TRUE(bytes.starts_with("nowe ")) << name << ": " << bytes;

    // The killed restore's staging folder goes at the next restore.
    bool staged = false;
    for (const auto& entry : fs::directory_iterator(files()))
        staged = staged || entry.path().filename().string().starts_with(".restore-");
    EXPECT_TRUE(staged);
    app_state::RwLocked<std::optional<std::int64_t>> slot;
    slot.set(active_);
    test_support::RecordingSink sink;
    ASSERT_TRUE(
        backup::import_data_core(pool, slot, data_dir(), (dir_ / "new.tar.gz").string(), KsefEnvironment::test, sink));
    for (const auto& entry : fs::directory_iterator(files()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".restore-")) << entry.path();
}

// Killed after its commit, before it took the replaced company's files away: the next start
// removes those no row names, and the restore's own files stay.
TEST_F(RestoreCrash, TheNextStartRemovesWhatARestoreKilledAfterItsCommitLeft) {
    prepare(true);
    std::set<std::string> old_files;
    {
        auto pool = open();
        for (const auto& [name, bytes] : named_files(pool)) old_files.insert(name);
    }
    ASSERT_EQ(old_files.size(), 15u);
    EXPECT_EQ(restore_in_child("attachments", 0, true), 128 + SIGKILL);

    auto pool = startup_fixups::open_environment_pool(data_dir(), KsefEnvironment::test);
    ASSERT_TRUE(pool) << pool.error();
    const auto named = named_files(*pool);
    ASSERT_EQ(named.size(), 25u);
    std::set<std::string> on_disk;
    for (const auto& entry : fs::recursive_directory_iterator(files()))
        if (!entry.is_directory()) on_disk.insert(fs::relative(entry.path(), files()).string());
    std::set<std::string> expected;
    for (const auto& [name, bytes] : named) {
        EXPECT_TRUE(bytes.starts_with("nowe ")) << name << ": " << bytes;
        expected.insert(name);
    }
    EXPECT_EQ(on_disk, expected);
}

TEST_F(RestoreCrash, WritersTimeOutAndReadersSeeTheOldRowsUntilTheCommit) {
    prepare(true);
    std::chrono::milliseconds waited{0};
    std::optional<std::string> refused;
    std::string seen;
    const int status = restore_in_child("sync_state", 0, false, [&] {
        auto pool = open();
        auto writer = db::one_shot_pool(pool, std::chrono::milliseconds(300));
        ASSERT_TRUE(writer) << writer.error();
        const auto start = std::chrono::steady_clock::now();
        try {
            sql_run(*writer, "INSERT INTO contractors (name, company_id) VALUES ('Inny proces', ?)", {*active_});
        } catch (const std::exception& e) {
            refused = e.what();
        }
        waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        seen = sql_scalar(pool, "SELECT count(*) || ' ' || min(id) FROM invoices WHERE company_id = ?", {*active_});
    });
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("database is locked"), std::string::npos) << *refused;
    EXPECT_GE(waited.count(), 300);
    EXPECT_LT(waited.count(), 5000);
    EXPECT_EQ(seen, "150 1000");

    auto pool = open();
    EXPECT_EQ(sql_scalar(pool, "SELECT count(*) || ' ' || min(id) FROM invoices WHERE company_id = ?", {*active_}),
              "250 5000");
    EXPECT_EQ(sql_scalar(pool, "SELECT count(*) FROM contractors WHERE name = 'Inny proces'"), "0");
}

// Exports and restores killed at their points leave nothing once a program opens the database
// again: no unfinished archive beside the destination, no note of it, no staging folder, and
// no attachment file that no row names.
TEST_F(RestoreCrash, KilledExportsAndRestoresLeaveNothingAfterTheNextStart) {
    struct Case {
        std::string operation;  // "export" or "restore"
        std::string step;
        std::uint64_t current;
    };
    const std::vector<Case> cases{{"restore", "invoices", 100},
                                  {"restore", "sync_state", 0},
                                  {"export", "attachments", 10},
                                  {"export", "archive", 0}};
    const fs::path out = dir_ / "kopie";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation + " " + c.step + " " + std::to_string(c.current));
        fs::remove_all(data_dir());
        fs::remove_all(out);
        fs::create_directories(out);
        active_.reset();
        prepare(true);
        if (c.operation == "restore") {
            EXPECT_EQ(restore_in_child(c.step, c.current, true), 128 + SIGKILL);
        } else {
            const auto company = *active_;
            ForkedChild child([&](ChildLink& link) {
                auto pool = db::create_pool(data_dir(), KsefEnvironment::test);
                if (!pool) return 2;
                PausingSink sink(link, c.step, c.current);
                return backup::export_data_core(sink, *pool, company, "test", data_dir(), (out / "kopia.tar.gz").string())
                           ? 0
                           : 1;
            });
            EXPECT_EQ(child.receive(std::chrono::seconds(60)), "paused");
            child.kill(SIGKILL);
            EXPECT_EQ(child.wait(), 128 + SIGKILL);
        }

        // The next start.
        auto pool = startup_fixups::open_environment_pool(data_dir(), KsefEnvironment::test);
        ASSERT_TRUE(pool) << pool.error();
        const auto named = named_files(*pool);
        std::vector<std::string> unnamed;
        for (const auto& entry : fs::recursive_directory_iterator(files())) {
            const std::string name = fs::relative(entry.path(), files()).string();
            const bool staging = name.starts_with(".restore-");
            if (staging || (entry.is_regular_file() && !named.contains(name))) unnamed.push_back(name);
        }
        EXPECT_EQ(unnamed, std::vector<std::string>{});
        EXPECT_EQ(named.size(), 15u);
        for (const auto& [name, bytes] : named) EXPECT_TRUE(bytes.starts_with("stare ")) << name;
        for (const auto& entry : fs::directory_iterator(out)) ADD_FAILURE() << "left: " << entry.path();
        for (const auto& entry : fs::directory_iterator(data_dir()))
            EXPECT_FALSE(entry.path().filename().string().ends_with(".pending")) << entry.path();
    }
}

// A successful restore takes the replaced company's files away once no row names them; the
// files of another company and files no restore placed stay.
TEST_F(RestoreCrash, ARestoreRemovesTheReplacedCompanysFiles) {
    prepare(true);
    {
        auto pool = open();
        sql_run(pool, "INSERT INTO company_config (company_name, nip) VALUES ('Firma B', '1111111111')");
        const auto other = sql_scalar(pool, "SELECT max(id) FROM company_config");
        sql_run(pool, "INSERT INTO invoices (id, invoice_number, issue_date, company_id, direction, invoice_type, "
                      "currency_code, net_total, vat_total, gross_total, ksef_status) VALUES (90000, 'B/1', "
                      "'2025-01-01', ?, 'issued', 'VAT', 'PLN', 1, 0, 1, 'draft')",
                {std::stoll(other)});
        // Company B names one of A's files too.
        sql_run(pool, "INSERT INTO invoice_attachments (invoice_id, company_id, attachment_type, filename, "
                      "original_name) VALUES (90000, ?, 'supporting', '2025/03/10.pdf', 'b.pdf')",
                {std::stoll(other)});
    }
    std::ofstream(files() / "2025/03/obcy.txt") << "plik bez wiersza";
    EXPECT_EQ(restore_in_child("done", 1, false), 0);

    auto pool = open();
    const auto named = named_files(pool);
    EXPECT_EQ(named.size(), 26u);  // A's 25 new files and B's one
    std::set<std::string> on_disk;
    for (const auto& entry : fs::recursive_directory_iterator(files()))
        if (entry.is_regular_file()) on_disk.insert(fs::relative(entry.path(), files()).string());
    std::set<std::string> expected{"2025/03/obcy.txt"};
    for (const auto& [name, bytes] : named) expected.insert(name);
    EXPECT_EQ(on_disk, expected);
    EXPECT_EQ(named.at("2025/03/10.pdf"), "stare 2025/03/10.pdf");
}

// A restore whose process has ended but was not reaped by its parent (a zombie) holds nothing:
// its staging folder goes at the next start like that of a process that is gone.
TEST_F(RestoreCrash, TheStagingFolderOfAnUnreapedProcessGoesAtTheNextStart) {
    prepare(false);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    // Not reaped until the check is done: /proc shows it as a zombie meanwhile.
    for (int i = 0; i < 200; ++i) {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string text{std::istreambuf_iterator<char>(stat), {}};
        const auto paren = text.rfind(')');
        if (paren != std::string::npos && text.size() > paren + 2 && text[paren + 2] == 'Z') break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const fs::path staging = files() / (".restore-" + std::to_string(child) + "-0");
    fs::create_directories(staging);
    std::ofstream(staging / "placed") << "";
    {
        auto pool = startup_fixups::open_environment_pool(data_dir(), KsefEnvironment::test);
        ASSERT_TRUE(pool) << pool.error();
    }
    EXPECT_FALSE(fs::exists(staging));
    int status = 0;
    ::waitpid(child, &status, 0);
}

}  // namespace
}  // namespace fakton::test
