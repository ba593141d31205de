// The window's `import_data` row: the restore through the router, and the KSeF sessions it
// drops after a success and keeps after a failure.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "backup/backup.hpp"
#include "restore/restore_support.hpp"
#include "support/command_db.hpp"

namespace fakton::test {
namespace {

namespace fs = std::filesystem;
using ksef::SessionTokens;

// The fixture exports company a_ to an archive and seeds tokens and two companies' sessions, so
// each test starts from a known state. The tests then send `import_data` through `call` and judge
// it by three things: the reply, the progress events in sink_, and what is left in state() and the
// database.
class ImportDataCommand : public CommandDb {
protected:
    void SetUp() override {
        CommandDb::SetUp();
        archive_ = dir_.path() / "kopia.tar.gz";
        // The unsettled sends' sessions, written down before their documents left.
        run("UPDATE invoices SET ksef_session_reference_number = 'SO-' || id, ksef_document_hash = 'H-' || id "
            "WHERE company_id = ? AND ksef_status IN ('sending', 'pending')",
            {a_.id});
        // The archive is a real export taken before a test changes anything, so whatever a test
        // writes afterwards is absent from it and a restore must undo it. The UPDATE above has to
        // come first for its references to be in the exported rows.
        ASSERT_TRUE(backup::export_data_core(*sink_, pool(), a_.id, "test", data_dir(), archive_.string()));
        state().access_token.set("access-a");
        state().refresh_token.set("refresh-a");
        // Two companies hold sessions so that a test can tell dropping a_'s entry from clearing
        // the whole map.
        state().session_tokens.set({{a_.id, {"stare-a", "r"}}, {b_.id, {"access-b", "refresh-b"}}});
        // Drops the events sent during the setup, so that what a test finds in sink_ comes from
        // its own command.
        sink_->clear();
    }
    // Looks at both tokens but just the number of sessions, which is enough to notice a dropped
    // entry, not a changed one.
    bool sessions_kept() {
        return state().access_token.get() == "access-a" && state().refresh_token.get() == "refresh-a" &&
               state().session_tokens.get().size() == 2;
    }
    // The step of the last progress event, which tells how far the import got; an empty string
    // means that no such event was sent.
    std::string progress_end() const {
        const auto events = sink_->payloads("backup:import-progress");
        if (events.empty()) return "";
        return events.back()["step"].get<std::string>();
    }
    fs::path archive_;
};

TEST_F(ImportDataCommand, ASuccessDropsTheTokensAndTheActiveCompanysSession) {
    // Written after the export, so the count of 0 below shows that the rows came back from the
    // archive rather than staying as they were.
    run("UPDATE invoices SET notes = 'po kopii' WHERE company_id = ?", {a_.id});
    // The company's mail settings and KSeF token stay; the archive carries neither.
    run("INSERT INTO smtp_config (company_id, host) VALUES (?, 'smtp.example.org')", {a_.id});
    run("UPDATE company_config SET ksef_token_encrypted = 'zaszyfrowany' WHERE id = ?", {a_.id});
    auto reply = call("import_data", {{"path", archive_.string()}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->dump(), R"({"warnings":[]})");
    EXPECT_EQ(scalar("SELECT host FROM smtp_config WHERE company_id = ?", {a_.id}), "smtp.example.org");
    EXPECT_EQ(scalar("SELECT count(*) FROM invoices WHERE company_id = ? AND notes = 'po kopii'", {a_.id}), "0");
    EXPECT_EQ(progress_end(), "done");

    EXPECT_FALSE(state().access_token.get());
    EXPECT_FALSE(state().refresh_token.get());
    // A copy of the map is checked for both sides of the rule: a_'s entry is gone, b_'s is
    // unchanged to the last field.
    const auto sessions = state().session_tokens.get();
    EXPECT_FALSE(sessions.contains(a_.id));
    EXPECT_EQ(sessions.at(b_.id), (SessionTokens{"access-b", "refresh-b"}));
    EXPECT_EQ(state().active_company_id.get(), a_.id);
}

TEST_F(ImportDataCommand, AFailureKeepsTheSessions) {
    struct Case {
        nlohmann::json args;
        std::string error;
        std::string last_step;  // of the progress events; none when the core did not start
    };
    const std::string missing = (dir_.path() / "brak.tar.gz").string();
    // Refused inside the transaction, after A's rows were wiped.
    auto broken = ArchiveData::sample();
    broken.invoices = {ArchiveData::invoice(8001, "A/1"), ArchiveData::invoice(8002, "A/2")};
    // One number for both invoices, assigned right to left, makes the archive readable but its
    // invoices contradictory, so the refusal comes at the "invoices" step.
    broken.invoices[0].invoice.ksef_number = broken.invoices[1].invoice.ksef_number = "5260250274-20250301-ABCDEF-01";
    broken.write(dir_.path() / "zla.tar.gz");
    // The cases fail at increasing depth: no path in the arguments, a file that cannot be opened,
    // and data refused while rows are being written.
    const std::vector<Case> cases{
        {nlohmann::json::object(),
         "invalid args `path` for command `import_data`: command import_data missing required key path", ""},
        {{{"path", missing}}, "Nie udało się otworzyć pliku " + missing + ": plik lub folder nie istnieje", "reading"},
        {{{"path", (dir_.path() / "zla.tar.gz").string()}},
         "Kopia jest uszkodzona: faktury 'A/1' i 'A/2' mają w niej ten sam numer KSeF 5260250274-20250301-ABCDEF-01, "
         "więc aplikacja jej nie przywróciła.",
         "invoices"},
    };
    // The ids of all companies' invoices before any import; finding the same list after each case
    // shows that a wipe already done was rolled back.
    const std::string invoices = scalar("SELECT group_concat(id) FROM invoices");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        // Without this, a case that sends no event would be judged by the last step of an earlier
        // one.
        sink_->clear();
        auto reply = call("import_data", c.args);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), c.error);
        EXPECT_EQ(progress_end(), c.last_step);
        EXPECT_TRUE(sessions_kept());
        EXPECT_EQ(scalar("SELECT group_concat(id) FROM invoices"), invoices);
    }
}

}  // namespace
}  // namespace fakton::test
