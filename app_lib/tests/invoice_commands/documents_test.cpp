// The documents of an invoice as the window gets them: the stored and the generated FA(3)
// XML by status, the PDF in Base64, the preview file handed to the viewer, the offline code
// of an expired certificate, and the import of a written document back into the editor.

#include "commands/invoices/documents.hpp"

#include <fmt/chrono.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <regex>
#include <string>

#include "crypto/base64.hpp"
#include "crypto/token_crypto.hpp"
#include "support/command.hpp"
#include "support/command_db.hpp"
#include "support/fa3_schema.hpp"

namespace fakton::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// This refusal concerns the kind of document, the next one its status. Both are compared letter
// for letter with the command's answer.
constexpr const char* kProformaRefusal =
    "Pro-forma nie jest fakturą ustrukturyzowaną, więc nie ma dla niej XML-a w formacie FA(3). Użyj akcji "
    "\"Otrzymano wpłatę\", aby przekształcić ją w fakturę VAT lub zaliczkową.";
constexpr const char* kStatusRefusal =
    "Generowanie XML dozwolone tylko dla faktur w statusie szkic, do wysłania lub odrzucone";

// "YYYY-MM-DDTHH:MM:SSZ", the form certificates store their validity in.
std::string utc_in(std::chrono::seconds offset) {
    // A negative offset gives a moment in the past: with minus one hour at 10:30:00 UTC the result
    // ends in T09:30:00Z.
    const std::time_t at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
    // The trailing Z is literal text in the format, so the time has to be broken down with gmtime.
    // Local time would be mislabelled by the zone's offset.
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(at));
}

// The helpers read back what a command left behind: the stored XML, the invoice number that names
// files and imports, and the words inside a PDF. Tests compare these with the answer that call()
// returned.
class DocumentsTest : public CommandDb {
protected:
    std::string stored_xml(std::int64_t id) const {
        // The coalesce turns SQL NULL into the text "NULL", so a document that was not written can
        // be told from an empty one.
        return scalar("SELECT coalesce(xml_content, 'NULL') FROM invoices WHERE id = ?", {id});
    }
    std::string number_of(std::int64_t id) const {
        return scalar("SELECT invoice_number FROM invoices WHERE id = ?", {id});
    }
    std::string pdf_text(const std::vector<std::uint8_t>& pdf) const {
        // The file name is fixed, so a later call in the same test overwrites the earlier PDF. The
        // text is taken from pdftotext's standard output, which the final "-" asks for, and the
        // tool has to be installed where the tests run.
        const fs::path path = data_dir() / "document.pdf";
        write_bytes(path, pdf);
        auto text = run_command("pdftotext -enc UTF-8 " + path.string() + " -");
        EXPECT_EQ(text.status, 0);
        return text.out;
    }
};

TEST_F(DocumentsTest, XmlIsWrittenOnlyForDraftQueuedAndRejectedInvoices) {
    for (std::string_view status : kStatuses) {
        const auto id = a_.issued.at(std::string(status));
        auto answer = call("generate_invoice_xml", {{"id", id}});
        if (status == "draft" || status == "ready_to_send" || status == "rejected") {
            ASSERT_TRUE(answer.has_value()) << status << ": " << answer.error();
            const auto xml = answer->get<std::string>();
            EXPECT_EQ(fa3_schema_errors(xml), "") << status;
            // The answer, the stored column and a later get_xml_content must be the same text. If
            // the command returned one document and stored another, the window would show
            // something other than what is kept.
            EXPECT_EQ(stored_xml(id), xml) << status;
            EXPECT_EQ(call("get_xml_content", {{"id", id}}), app_shell::CommandResult(ordered_json(xml))) << status;
        } else {
            EXPECT_EQ(answer, app_shell::CommandResult(std::unexpected(ordered_json(kStatusRefusal)))) << status;
            // A refused call must leave the column as it was, and reading it then answers null
            // instead of an error.
            EXPECT_EQ(stored_xml(id), "NULL") << status;
            EXPECT_EQ(call("get_xml_content", {{"id", id}}), app_shell::CommandResult(ordered_json(nullptr))) << status;
        }
    }
    // The size is counted in UTF-8 bytes, where a letter such as "ż" takes two. It pins this
    // file's own copy of the sentence, so a slip made while editing it shows here first.
    EXPECT_EQ(std::string(kProformaRefusal).size(), 182u);
    // A pending pro-forma has draft status and would pass the status check, so its refusal has to
    // come from the kind of document.
    EXPECT_EQ(call("generate_invoice_xml", {{"id", a_.proforma}}),
              app_shell::CommandResult(std::unexpected(ordered_json(kProformaRefusal))));
    EXPECT_EQ(stored_xml(a_.proforma), "NULL");
}

// The queued document is the one the send carries and the offline code hashes: asking for the
// XML again must not write a new one (with a new creation time).
TEST_F(DocumentsTest, AQueuedInvoiceKeepsItsStoredDocument) {
    const auto queued = a_.issued.at("ready_to_send");
    // The marker is not a valid FA(3) document, so the generator could not have produced it.
    // Getting it back proves that the stored text was returned.
    run("UPDATE invoices SET xml_content = '<Faktura>zapisana</Faktura>' WHERE id = ?", {queued});
    EXPECT_EQ(call("generate_invoice_xml", {{"id", queued}}),
              app_shell::CommandResult(ordered_json("<Faktura>zapisana</Faktura>")));
    EXPECT_EQ(stored_xml(queued), "<Faktura>zapisana</Faktura>");

    // A draft is rebuilt each time and the last one stays.
    const auto draft = a_.issued.at("draft");
    ASSERT_TRUE(call("generate_invoice_xml", {{"id", draft}}));
    // The placeholder shows that the second call writes the column again. If the command handed
    // back what was stored, as it does for a queued invoice, the answer would be "stary".
    run("UPDATE invoices SET xml_content = 'stary' WHERE id = ?", {draft});
    auto second = call("generate_invoice_xml", {{"id", draft}});
    ASSERT_TRUE(second);
    EXPECT_EQ(stored_xml(draft), second->get<std::string>());
}

// Only a simplified invoice may name no buyer: its document says the buyer has no identifier.
TEST_F(DocumentsTest, ASimplifiedInvoiceWithoutABuyerGetsItsDocument) {
    const auto draft = a_.issued.at("draft");
    // The same draft is refused first and accepted after the change of type below, so the invoice
    // type alone decides whether a missing buyer is allowed.
    run("UPDATE invoices SET contractor_name = NULL WHERE id = ?", {draft});
    EXPECT_EQ(call("generate_invoice_xml", {{"id", draft}}),
              app_shell::CommandResult(std::unexpected(
                  ordered_json("Faktura musi mieć przypisanego kontrahenta, aby wygenerować XML"))));

    run("UPDATE invoices SET invoice_type = 'SIMPLIFIED' WHERE id = ?", {draft});
    auto xml = call("generate_invoice_xml", {{"id", draft}});
    ASSERT_TRUE(xml.has_value()) << xml.error();
    const std::string text = xml->get<std::string>();
    EXPECT_NE(text.find("<BrakID>1</BrakID>"), std::string::npos) << text;
    EXPECT_EQ(fa3_schema_errors(text), "");
}

TEST_F(DocumentsTest, PdfInBase64CarriesTheLabelsOfItsLanguage) {
    auto answer = call("generate_invoice_pdf", {{"id", a_.issued.at("draft")}, {"language", "de"}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    auto bytes = crypto::base64_decode(answer->get<std::string>());
    ASSERT_TRUE(bytes) << bytes.error();
    // The next line reads four bytes through iterators, which is undefined on a shorter vector, so
    // the test has to stop here and not merely record a failure.
    ASSERT_GE(bytes->size(), 4u);
    EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 4), "%PDF");
    const auto text = pdf_text(*bytes);
    // The German labels are looked for in the extracted text, since the language argument leaves
    // no trace in the Base64 answer itself.
    EXPECT_NE(text.find("Rechnung Nr."), std::string::npos) << text;
    EXPECT_NE(text.find("Verkäufer"), std::string::npos);
}

TEST_F(DocumentsTest, APreviewGoesToAPrivateFolderUnderItsDownloadName) {
    const auto id = a_.issued.at("draft");
    auto first = call("preview_invoice_pdf", {{"id", id}, {"language", "en"}});
    // The same invoice is previewed twice on purpose: the file name repeats, so the folder alone
    // can keep the second preview from replacing the first.
    auto second = call("preview_invoice_pdf", {{"id", id}, {"language", "en"}});
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value()) << second.error();
    const fs::path path = first->get<std::string>();
    std::string expected_name = "test-wystawiona-" + number_of(id) + "-en.pdf";
    // Slashes in an invoice number would split the name into folders. The number FV/1 therefore
    // gives test-wystawiona-FV-1-en.pdf.
    std::replace(expected_name.begin(), expected_name.end(), '/', '-');
    EXPECT_EQ(path.filename(), expected_name);
    // The layout is preview, then a folder named with 32 hexadecimal digits, then the file, which
    // is why the parent is taken twice.
    EXPECT_EQ(path.parent_path().parent_path(), cache_dir() / "preview");
    EXPECT_TRUE(std::regex_match(path.parent_path().filename().string(), std::regex("[0-9a-f]{32}")));
    struct stat info {};
    ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries. What remains must be 0700, so
    // other users of the machine cannot list or enter the folder.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_NE(second->get<std::string>(), path.string());
    EXPECT_EQ(fs::path(second->get<std::string>()).filename(), expected_name);
    // The viewer must have been given exactly the paths the window was told, in the order of the
    // calls.
    EXPECT_EQ(opener_->opened(), (std::vector<std::string>{path.string(), second->get<std::string>()}));

    // Company B works in production: no prefix, Polish adds no suffix.
    state().active_company_id.set(b_.id);
    // The active company was switched first, because the command works on that company's invoices
    // and this draft belongs to B.
    auto production = call("preview_invoice_pdf", {{"id", b_.issued.at("draft")}, {"language", "pl"}});
    ASSERT_TRUE(production.has_value()) << production.error();
    EXPECT_TRUE(fs::path(production->get<std::string>()).filename().string().starts_with("wystawiona-FV-"));
}

TEST_F(DocumentsTest, APreviewTheViewerCannotShowIsStillWritten) {
    opener_->fail_with("brak przeglądarki");
    auto answer = call("preview_invoice_pdf", {{"id", a_.issued.at("draft")}, {"language", "pl"}});
    EXPECT_EQ(answer, app_shell::CommandResult(
                          std::unexpected(ordered_json("Nie udało się otworzyć pliku: brak przeglądarki"))));
    // The answer holds just the error, so the path is taken from the opener, which records it even
    // when it is set to fail.
    ASSERT_EQ(opener_->opened().size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(opener_->opened()[0]));
}

// A certificate stores its end as "…T…Z"; compared as text with "… …" it stayed valid until
// the end of its UTC day.
TEST_F(DocumentsTest, AnOfflineCertificateExpiredAnHourAgoSignsNothing) {
    const std::string key = crypto::encrypt_token("AQID");
    // A text comparison goes wrong here because "T" sorts after a space: an end of
    // 2025-03-12T09:00:00Z would count as later than a present of 2025-03-12 10:00:00. The two
    // have to be compared as times.
    run("INSERT INTO ksef_certificates (company_id, certificate_type, enrollment_status, serial_number, "
        "private_key_encrypted, valid_to) VALUES (?, 'offline', 'active', 'SN-1', ?, ?)",
        {a_.id, key, utc_in(-std::chrono::hours(1))});
    const auto draft = a_.issued.at("draft");
    EXPECT_EQ(
        call("finalize_invoice", {{"invoiceId", draft}}),
        app_shell::CommandResult(std::unexpected(ordered_json(
            "Finalizacja faktury wymaga aktywnego certyfikatu offline (typ 2). Wgraj certyfikat w Ustawieniach."))));
    // A refused finalisation must not move the invoice, so it can be finalised further down once
    // the certificate is valid.
    EXPECT_EQ(status_of(draft), "draft");
    EXPECT_FALSE(commands::invoices::load_offline_certificate(pool(), a_.id));

    // Just the end date changes, from an hour ago to an hour ahead, so the different outcome below
    // can come from nothing else.
    run("UPDATE ksef_certificates SET valid_to = ?", {utc_in(std::chrono::hours(1))});
    EXPECT_TRUE(commands::invoices::load_offline_certificate(pool(), a_.id));
    EXPECT_TRUE(call("finalize_invoice", {{"invoiceId", draft}}));
}

TEST_F(DocumentsTest, AWrittenDocumentImportsBackIntoTheEditor) {
    const auto draft = a_.issued.at("draft");
    auto xml = call("generate_invoice_xml", {{"id", draft}});
    ASSERT_TRUE(xml);
    auto parsed = call("parse_invoice_xml", {{"xmlContent", xml->get<std::string>()}});
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ((*parsed)["payload"]["invoice_number"], number_of(draft));
    // The draft that produced this XML is still in the database under the same number, so its own
    // document counts as a duplicate. The import reports this and does not fail.
    EXPECT_EQ((*parsed)["duplicate_exists"], true);
    // The ordered JSON keeps keys as they were inserted, so the first key seen here is the first
    // one the command wrote.
    EXPECT_EQ(parsed->begin().key(), "payload");

    // A broken document fails with the parser's sentence, with or without an active company.
    auto broken = call("parse_invoice_xml", {{"xmlContent", "<Faktura>"}});
    ASSERT_FALSE(broken.has_value());
    state().active_company_id.set(std::nullopt);
    // Parsing comes before the company is looked up. Broken text therefore gives the same error
    // without a company, while the valid document below gets past the parser and fails on the
    // missing company.
    EXPECT_EQ(call("parse_invoice_xml", {{"xmlContent", "<Faktura>"}}), broken);
    EXPECT_EQ(
        call("parse_invoice_xml", {{"xmlContent", xml->get<std::string>()}}),
        app_shell::CommandResult(std::unexpected(ordered_json("Brak aktywnej firmy. Utwórz firmę w ustawieniach."))));
}

}  // namespace
}  // namespace fakton::test
