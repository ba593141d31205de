// The frame of the invoice commands: every row that takes an id answers another company's
// invoice or attachment exactly like a missing one and changes nothing.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/command_db.hpp"

namespace fakton::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// These tests look at refusals. One sends ids of company b_ and checks the error text, then that
// rows, files, events and the opener are as before. The other sends arguments with a missing key
// or a bad value and checks that the error names the key.
class FrameTest : public CommandDb {
protected:
    // What a refused call must leave as it was: every invoice's status, document, pro-forma
    // state and stamp, and the attachment rows.
    std::string snapshot() const {
        // coalesce keeps each invoice in the string: joining with NULL gives NULL, and
        // group_concat skips NULLs, so an invoice without a document or pro-forma state would drop
        // out unnoticed. A draft 7 without either reads "7:draft:0::" and then its stamp. The
        // document counts by its length alone.
        return scalar(
                   "SELECT group_concat(id || ':' || ksef_status || ':' || coalesce(length(xml_content), 0) || ':' || "
                   "coalesce(proforma_status, '') || ':' || updated_at, ',') FROM invoices") +
               "|" + scalar("SELECT group_concat(id || ':' || filename, ',') FROM invoice_attachments");
    }
};

TEST_F(FrameTest, AnotherCompanysIdIsAnsweredAsMissing) {
    // An attachment of company B, with its file, so a wrong lookup would have something to act on.
    const auto b_draft = b_.issued.at("draft");
    // The path below attachments is the same as the filename stored in the row below; the two must
    // stay equal for the row to lead to this file.
    const fs::path stored = data_dir() / "attachments" / "2025" / "03" / "b.pdf";
    fs::create_directories(stored.parent_path());
    // The unnamed stream closes at the end of the statement, so the content is written before a
    // command runs.
    std::ofstream(stored) << "%PDF-1.4";
    const auto b_attachment = run(
        "INSERT INTO invoice_attachments (invoice_id, company_id, attachment_type, filename, original_name, mime_type) "
        "VALUES (?, ?, 'supporting', '2025/03/b.pdf', 'b.pdf', 'application/pdf')",
        {b_draft, b_.id});
    // The file to attach really exists, so the refusal expected below comes from the invoice and
    // not from an absent source.
    const fs::path source = data_dir() / "skan.pdf";
    std::ofstream(source) << "%PDF-1.4";

    const std::string gone = "Faktura nie istnieje lub nie należy do aktywnej firmy";
    const std::string gone_details =
        "Faktura o id=" + std::to_string(b_draft) + " nie istnieje lub nie należy do tej firmy";
    // error is JSON and not a string because attach_file_to_invoice answers an object with code
    // and message, where the others answer plain text.
    struct Case {
        const char* command;
        json args;
        ordered_json error;
    };
    // The wording differs by command: gone carries no id, while gone_details and the text of
    // get_xml_content do. Key names differ as well, id for some and invoiceId for others.
    const Case cases[] = {
        {"delete_invoice", {{"id", b_draft}}, gone},
        {"finalize_invoice", {{"invoiceId", b_draft}}, gone},
        {"unfinalize_invoice", {{"invoiceId", b_.issued.at("ready_to_send")}}, gone},
        {"copy_invoice", {{"invoiceId", b_draft}}, gone_details},
        {"get_invoice_upo_file", {{"invoiceId", b_.issued.at("accepted")}}, gone},
        {"get_xml_content", {{"id", b_draft}}, "Faktura o id " + std::to_string(b_draft) + " nie istnieje"},
        {"generate_invoice_xml", {{"id", b_draft}}, gone_details},
        {"generate_invoice_pdf", {{"id", b_draft}, {"language", "pl"}}, gone_details},
        {"preview_invoice_pdf", {{"id", b_draft}, {"language", "pl"}}, gone_details},
        {"attach_file_to_invoice",
         {{"invoiceId", b_draft}, {"sourcePath", source.string()}},
         ordered_json{{"code", "UNKNOWN"}, {"message", gone}}},
        {"open_attachment", {{"attachmentId", b_attachment}}, "Załącznik nie istnieje"},
        {"remove_attachment", {{"attachmentId", b_attachment}}, "Załącznik nie istnieje"},
    };
    // Taken after the attachment row is inserted, so that its removal would show.
    const std::string before = snapshot();
    for (const Case& c : cases) {
        auto answer = call(c.command, c.args);
        ASSERT_FALSE(answer.has_value()) << c.command;
        EXPECT_EQ(answer.error(), c.error) << c.command;
        EXPECT_EQ(snapshot(), before) << c.command;
    }
    // Effects outside the database: remove_attachment must leave the file, open_attachment must
    // open nothing, and preview_invoice_pdf must not even create its folder.
    EXPECT_TRUE(fs::exists(stored));
    EXPECT_TRUE(window_->sent().empty());
    EXPECT_TRUE(sink_->events().empty());
    EXPECT_TRUE(opener_->opened().empty());
    EXPECT_FALSE(fs::exists(cache_dir() / "preview"));
}

TEST_F(FrameTest, ArgumentsAreReadBeforeTheBody) {
    struct Case {
        const char* command;
        json args;
        const char* expected;
    };
    // The cases cover a key under the wrong name (invoiceId where id is read), a value of the
    // wrong type ("1" for a number, 5 for a path) and a language in the wrong case, "EN" where the
    // test above passes "pl".
    const Case cases[] = {
        {"delete_invoice", {{"invoiceId", 1}}, "missing required key id"},
        {"generate_invoice_pdf", {{"id", a_.issued.at("draft")}}, "missing required key language"},
        {"generate_invoice_pdf", {{"id", a_.issued.at("draft")}, {"language", "EN"}}, "`language`"},
        {"preview_invoice_pdf", {{"id", "1"}, {"language", "pl"}}, "`id`"},
        {"attach_file_to_invoice", {{"invoiceId", 1}}, "missing required key sourcePath"},
        {"set_attachments_dir", {{"dir", 5}}, "`dir`"},
        {"parse_invoice_xml", json::object(), "missing required key xmlContent"},
        {"open_file_in_viewer", json::object(), "missing required key path"},
    };
    for (const Case& c : cases) {
        auto answer = call(c.command, c.args);
        ASSERT_FALSE(answer.has_value()) << c.command;
        // Only a part of the message is compared. get<std::string>() also requires a plain text
        // error, even from attach_file_to_invoice, whose refusal of an invoice is an object.
        EXPECT_NE(answer.error().get<std::string>().find(c.expected), std::string::npos) << answer.error();
    }
    EXPECT_TRUE(opener_->opened().empty());
}

}  // namespace
}  // namespace fakton::test
