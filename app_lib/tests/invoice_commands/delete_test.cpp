// Deleting an invoice from the window: which statuses may go, what goes with them (attachment
// files, the pro-forma link), what a linked invoice keeps, and that a finalisation racing the
// deletion never loses a queued invoice.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "commands/proformas.hpp"
#include "support/command_db.hpp"
#include "support/log_capture.hpp"

namespace fakton::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// Tests compare this sentence for equality, so a change of wording in the command has to be
// repeated here. Adjacent literals join into one string, and the space before the closing quote
// keeps "najpierw" and "cofnąć" apart.
constexpr const char* kNotDeletable =
    "Można usunąć tylko faktury w statusie szkic, zewnętrzna lub odrzucone. Faktury do wysłania należy najpierw "
    "cofnąć do szkicu.";

// Tests here run delete_invoice through call() and then look at the row, the attachment files and
// the messages recorded by window_, because a successful answer is just null and tells nothing
// about the side effects.
class DeleteTest : public CommandDb {
protected:
    // COUNT(*) yields a row even when nothing matches, so a deleted invoice reads as "0" instead
    // of as an empty result.
    bool exists(std::int64_t id) const { return scalar("SELECT COUNT(*) FROM invoices WHERE id = ?", {id}) == "1"; }

    // A stored attachment of the invoice with its file under the default folder.
    fs::path attach(std::int64_t invoice, const std::string& name, const std::string& type = "supporting") {
        // The folder has to agree with the relative name stored below: skan.pdf lies in
        // attachments/2025/03/skan.pdf and its row says 2025/03/skan.pdf. If the two differ, the
        // deletion looks for the file elsewhere.
        const fs::path file = data_dir() / "attachments" / "2025" / "03" / name;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "%PDF-1.4";
        // The row is inserted directly, not through the attach command, so neither the file's
        // content nor its type is checked on the way in.
        run("INSERT INTO invoice_attachments (invoice_id, company_id, attachment_type, filename, original_name) "
            "VALUES (?, ?, ?, ?, ?)",
            {invoice, a_.id, type, "2025/03/" + name, name});
        return file;
    }
};

TEST_F(DeleteTest, OnlyInvoicesKsefNeverTookGo) {
    for (std::string_view status : kStatuses) {
        const auto id = a_.issued.at(std::string(status));
        const bool deletable = status == "draft" || status == "local" || status == "rejected";
        // Success is an answer holding JSON null and a refusal is an unexpected holding the
        // sentence. Comparing the whole CommandResult checks both which of the two came back and
        // what it carries.
        auto answer = call("delete_invoice", {{"id", id}});
        if (deletable) {
            EXPECT_EQ(answer, app_shell::CommandResult(ordered_json(nullptr))) << status;
            EXPECT_FALSE(exists(id)) << status;
        } else {
            EXPECT_EQ(answer, app_shell::CommandResult(std::unexpected(ordered_json(kNotDeletable)))) << status;
            EXPECT_TRUE(exists(id)) << status;
        }
    }
    // A pending pro-forma is a draft-status document too.
    EXPECT_EQ(call("delete_invoice", {{"id", a_.proforma}}), app_shell::CommandResult(ordered_json(nullptr)));
    // Payloads are compared in order of sending. The loop deletes in the order of kStatuses, so
    // that list must name draft, local and rejected in this order, and a refused deletion must add
    // no entry.
    const json deleted[] = {a_.issued.at("draft"), a_.issued.at("local"), a_.issued.at("rejected"), a_.proforma};
    EXPECT_EQ(window_->payloads("invoice:deleted"), std::vector<json>(std::begin(deleted), std::end(deleted)));
    // The deletion is announced through window_, not through sink_, which stays empty for accepted
    // and refused calls alike.
    EXPECT_TRUE(sink_->events().empty());
}

TEST_F(DeleteTest, AttachmentFilesGoAfterTheRowAndAMissingOneIsSkipped) {
    const auto id = a_.issued.at("draft");
    const fs::path kept = attach(id, "skan.pdf", "invoice");
    const fs::path gone = attach(id, "gone.pdf");
    // The row of gone.pdf stays while its file disappears, so the command meets a stored name with
    // nothing behind it.
    fs::remove(gone);
    test::LogCapture capture;
    EXPECT_EQ(call("delete_invoice", {{"id", id}}), app_shell::CommandResult(ordered_json(nullptr)));
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoice_attachments WHERE invoice_id = ?", {id}), "0");
    // A file that is already missing is the state the deletion wants, so it must not show up in
    // the log as a failure.
    EXPECT_FALSE(capture.contains("app_lib::commands::invoices::update", "gone.pdf"));
}

TEST_F(DeleteTest, ALinkedInvoiceStaysWithItsFiles) {
    const auto advance = a_.issued.at("draft");
    const fs::path file = attach(advance, "zaliczka.pdf");
    // The invoice to be deleted stands on the advance side of the link and a rejected one on the
    // settlement side. A draft may otherwise go, so the link is the one reason left for the
    // refusal.
    run("INSERT INTO invoice_advance_links (settlement_invoice_id, advance_invoice_id, advance_vat_summary, "
        "advance_invoice_number, advance_net_total, advance_vat_total, advance_gross_total) "
        "VALUES (?, ?, '[]', 'FV/1', 100, 23, 123)",
        {a_.issued.at("rejected"), advance});
    EXPECT_EQ(call("delete_invoice", {{"id", advance}}),
              app_shell::CommandResult(std::unexpected(ordered_json(
                  "Nie można usunąć faktury powiązanej z inną fakturą (rozliczeniową lub korektą). Najpierw usuń lub "
                  "edytuj powiązaną fakturę."))));
    EXPECT_TRUE(exists(advance));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(window_->sent().empty());
}

TEST_F(DeleteTest, TheInvoiceOfAProformaHandsItBack) {
    auto made = commands::proformas::convert_proforma_to_invoice_core(pool(), state().nbp, a_.id, a_.proforma, {});
    ASSERT_TRUE(made) << made.error();
    // Without this check the test could pass on a pro-forma that had been "pending" all along and
    // was not handed back by the deletion.
    ASSERT_EQ(scalar("SELECT proforma_status FROM invoices WHERE id = ?", {a_.proforma}), "realized");
    test::LogCapture capture;
    EXPECT_EQ(call("delete_invoice", {{"id", made->invoice.invoice.id}}), app_shell::CommandResult(ordered_json(nullptr)));
    // In SQL, joining text with NULL gives NULL, so the coalesce is what lets a cleared link read
    // as "pending|none".
    EXPECT_EQ(
        scalar("SELECT proforma_status || '|' || coalesce(realized_as_invoice_id, 'none') FROM invoices WHERE id = ?",
               {a_.proforma}),
        "pending|none");
    EXPECT_TRUE(capture.contains("app_lib::commands::proformas", "wróciła do statusu 'pending'"));
}

TEST_F(DeleteTest, AFailedEventLeavesTheDeletionDone) {
    // Sending to the window fails from here on. The answer must still be a success, because the
    // row is already gone and an error would tell the user otherwise.
    window_->fail_with("okno zostało zamknięte");
    test::LogCapture capture;
    const auto id = a_.issued.at("draft");
    EXPECT_EQ(call("delete_invoice", {{"id", id}}), app_shell::CommandResult(ordered_json(nullptr)));
    EXPECT_FALSE(exists(id));
    EXPECT_TRUE(capture.contains("app_lib::commands::invoices::update",
                                 "Nie udało się wyemitować zdarzenia invoice:deleted: okno zostało zamknięte"));
}

// Finalisation moves a draft to the queue while a deletion of the same draft runs: one of the
// two wins, and a queued invoice is never the one deleted.
TEST_F(DeleteTest, ARacingFinalisationNeverLosesAQueuedInvoice) {
    // Finalising needs an active offline certificate that is still valid. Without this row each
    // finalisation would be refused and there would be no race to watch.
    run("INSERT INTO ksef_certificates (company_id, serial_number, certificate_type, enrollment_status, valid_to) "
        "VALUES (?, 'SN-1', 'offline', 'active', '2099-12-31T00:00:00Z')",
        {a_.id});
    int finalised = 0;
    int deleted = 0;
    for (int round = 0; round < 200; ++round) {
        const auto id = add_draft(a_.id);
        // Both threads spin on this flag, so that their calls start close together and not in the
        // order the threads were created.
        std::atomic<bool> go = false;
        // Each thread writes its own answer and the test reads both after the joins, so they need
        // no lock.
        app_shell::CommandResult finalise_answer;
        app_shell::CommandResult delete_answer;
        std::thread finaliser([&] {
            while (!go) std::this_thread::yield();
            finalise_answer = call("finalize_invoice", {{"invoiceId", id}});
        });
        std::thread deleter([&] {
            while (!go) std::this_thread::yield();
            delete_answer = call("delete_invoice", {{"id", id}});
        });
        go = true;
        finaliser.join();
        deleter.join();
        // The two must differ: both true would mean that a queued invoice was deleted, both false
        // that neither call got the draft. The assertion comes after the joins, so leaving the
        // test here abandons no running thread.
        ASSERT_NE(finalise_answer.has_value(), delete_answer.has_value())
            << "round " << round << ": " << (finalise_answer ? "" : finalise_answer.error().dump()) << " / "
            << (delete_answer ? "" : delete_answer.error().dump());
        if (finalise_answer) {
            ++finalised;
            ASSERT_EQ(status_of(id), "ready_to_send") << round;
        } else {
            ++deleted;
            ASSERT_FALSE(exists(id)) << round;
        }
    }
    // Which side wins a round is up to the scheduler, so the sum is checked and not the split.
    EXPECT_EQ(finalised + deleted, 200);
}

}  // namespace
}  // namespace fakton::test
