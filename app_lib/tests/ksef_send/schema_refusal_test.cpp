// KSeF refuses a document off the FA(3) schema after taking it for processing (status 450 with
// the schema's complaint); the program stores that as the invoice's rejection. The fake holds
// every document it receives to the schema, so no test is "accepted" by a laxer peer.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "ksef_send/send_core.hpp"
#include "send_fixture.hpp"

namespace fakton::send_test {
namespace {

using namespace ksef_send;

class SchemaRefusalTest : public SendFixture {
protected:
    util::Result<SendInvoiceResult> send(std::int64_t invoice_id) {
        return send_invoice_core(*state_, sink_, state_->environment_generation.load(), company_, invoice_id, true);
    }
    // The status objects of the fake's answers to the invoice's status polls, last first.
    std::vector<nlohmann::json> status_answers() const {
        std::vector<nlohmann::json> out;
        const auto requests = fake_.requests();
        for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
            static const std::regex status(R"(/sessions/[^/]+/invoices/[^/]+)");
            if (it->method != "GET" || !std::regex_match(it->path, status) || it->reply_status != 200) continue;
            const auto body = nlohmann::json::parse(it->reply_body, nullptr, false);
            if (body.is_object() && body.contains("status")) out.push_back(body["status"]);
        }
        return out;
    }
};

// A stored document the schema refuses: KSeF takes it (202), then refuses it with 450 naming
// what the schema says; the invoice is rejected with KSeF's sentence, and KSeF keeps nothing
// under its number.
TEST_F(SchemaRefusalTest, ADocumentOffTheSchemaIsRefusedWith450AndStoredAsARejection) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> spoil;
        const char* complaint;  // in the schema's complaint (where the document leaves the schema)
    };
    const std::vector<Case> cases = {
        {"a required element missing",
         [](const std::string& xml) { return std::regex_replace(xml, std::regex("<P_15>[^<]*</P_15>"), ""); },
         "Adnotacje': This element is not expected"},
        {"10,001 lines, one past the schema's bound",
         [](const std::string& xml) {
             const auto start = xml.find("<FaWiersz>");
             const auto end = xml.rfind("</FaWiersz>") + std::string("</FaWiersz>").size();
             std::string lines;
             const std::string line = std::regex_replace(xml.substr(start, end - start),
                                                         std::regex("<NrWierszaFa>[^<]*</NrWierszaFa>"), "");
             for (int n = 1; n <= 10001; ++n)
                 lines += std::regex_replace(line, std::regex("<FaWiersz>"),
                                             "<FaWiersz><NrWierszaFa>" + std::to_string(n) + "</NrWierszaFa>");
             return xml.substr(0, start) + lines + xml.substr(end);
         },
         "FaWiersz': This element is not expected"},
    };
    int year = 2020;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t id = create_invoice("Kontrahent sp. z o.o.", std::to_string(year++) + "-03-12");
        // The document as finalisation stores it, then spoilt as no valid document is.
        ASSERT_TRUE(send(id).has_value());
        const std::string valid = column(id, "xml_content");
        ASSERT_NE(valid.find("<FaWiersz>"), std::string::npos);
        run("UPDATE invoices SET ksef_status = 'draft', ksef_number = NULL, ksef_reference_number = NULL, "
            "ksef_session_reference_number = NULL, ksef_document_hash = NULL, upo_xml = NULL, invoice_number = "
            "invoice_number || '/B', xml_content = NULL WHERE id = " + std::to_string(id));
        const std::string number = column(id, "invoice_number");
        std::string spoilt = c.spoil(std::regex_replace(valid, std::regex("<P_2>[^<]*</P_2>"), "<P_2>" + number + "</P_2>"));
        {
            auto conn = state_->db().acquire();
            ASSERT_TRUE(conn.has_value());
            SQLite::Statement store(conn->db(), "UPDATE invoices SET xml_content = ? WHERE id = ?");
            store.bind(1, spoilt);
            store.bind(2, id);
            store.exec();
        }

        auto result = send(id);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->ksef_status, "rejected");
        EXPECT_EQ(status_of(id), "rejected");
        EXPECT_EQ(column(id, "ksef_number"), "NULL");
        // KSeF's own sentence, in Polish, first.
        const std::string error = column(id, "ksef_send_error");
        EXPECT_TRUE(error.starts_with("Błąd weryfikacji semantyki dokumentu faktury")) << error;
        const auto answers = status_answers();
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers.front()["code"], 450);
        EXPECT_EQ(answers.front()["description"], "Błąd weryfikacji semantyki dokumentu faktury");
        ASSERT_TRUE(answers.front().contains("details"));
        EXPECT_NE(answers.front()["details"].dump().find(c.complaint), std::string::npos) << answers.front().dump();
        // Received, refused, not held: no duplicate's original, not exported.
        EXPECT_TRUE(held_under_number(id).empty());
        EXPECT_EQ(fake_.invoices().back().xml, spoilt);
    }
}

// Each refusal of the status table answers with its own description.
TEST_F(SchemaRefusalTest, EachRefusalCodeAnswersWithItsOwnDescription) {
    const std::vector<std::pair<std::uint32_t, std::string>> table = {
        {405, "Przetwarzanie anulowane z powodu błędu sesji"},
        {410, "Nieprawidłowy zakres uprawnień"},
        {415, "Brak możliwości wysyłania faktury z załącznikiem"},
        {430, "Błąd weryfikacji pliku faktury"},
        {435, "Błąd odszyfrowania pliku"},
        {450, "Błąd weryfikacji semantyki dokumentu faktury"},
    };
    int year = 2030;
    for (const auto& [code, description] : table) {
        SCOPED_TRACE(code);
        fake_.set_invoice_status_codes({code});
        const std::int64_t id = create_invoice("Kontrahent sp. z o.o.", std::to_string(year++) + "-03-12");
        (void)send(id);
        const auto answers = status_answers();
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers.front()["code"], code);
        EXPECT_EQ(answers.front()["description"], description);
        state_->clear_rate_limits();
        state_->record_ksef_success();
        run("DELETE FROM ksef_send_queue_blockers");
    }
}

}  // namespace
}  // namespace fakton::send_test
