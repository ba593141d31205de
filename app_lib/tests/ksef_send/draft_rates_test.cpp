// A foreign-currency draft saved while NBP could not be reached, once NBP answers again: every
// way from the draft to its document fetches what the draft owes before the document is
// built, and no sentence on the way names a field of FA(3).

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "commands/invoices/create.hpp"
#include "commands/invoices/finalize.hpp"
#include "ksef_send/ready_queue.hpp"
#include "ksef_send/send_core.hpp"
#include "send_fixture.hpp"
#include "support/fake_nbp.hpp"

namespace fakton::send_test {
namespace {

// A user text that names an element of the FA(3) schema ("P_14_1W", "KursWaluty", …).
bool names_fa3_field(const std::string& text) {
    static const std::regex field(R"(\bP_\d|Kurs(Waluty|Umowny)|WalutaUmowna|FaWiersz)");
    return std::regex_search(text, field);
}

class DraftRatesTest : public SendFixture {
public:
    void SetUp() override {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): before the state reads it; nothing else runs yet
        ::setenv("FAKTON_NBP_BASE_URL", nbp_.base_address().c_str(), 1);
        SendFixture::SetUp();
        ::unsetenv("FAKTON_NBP_BASE_URL");  // NOLINT(concurrency-mt-unsafe): the state has read it
        run("INSERT INTO ksef_certificates (company_id, serial_number, certificate_type, enrollment_status, "
            "valid_to) VALUES (1, 'SN-1', 'offline', 'active', '2099-01-01 00:00:00')");
    }

    test::FakeNbp nbp_;
};

TEST_F(DraftRatesTest, EveryWayFromTheDraftFetchesWhatItOwesBeforeBuilding) {
    enum class Door { SendDraft, Finalise, Queue };
    struct Owed {
        const char* name;
        std::optional<double> agreed;    // the exchange rate typed, if any
        std::optional<double> vat_rate;  // the VAT rate typed, if any
        const char* rates_after;         // exchange rate and VAT rate once filled
    };
    // NBP's rate for every day from 2025-03-11 to 2025-03-19 is that of 2025-03-10 (its tables
    // here end there); each case has a day of its own, which the rate client has not cached.
    const Owed owed[] = {
        {"exchange rate missing", std::nullopt, 4.18, "4.1778 4.18"},
        {"VAT rate missing", 4.25, std::nullopt, "4.25 4.1778"},
        {"both missing", std::nullopt, std::nullopt, "4.1778 4.1778"},
    };
    const std::pair<Door, const char*> doors[] = {
        {Door::SendDraft, "send from the draft"}, {Door::Finalise, "finalise"}, {Door::Queue, "the queue"}};
    int n = 0;
    for (const auto& [door, door_name] : doors) {
        for (const Owed& c : owed) {
            SCOPED_TRACE(std::string(door_name) + ", " + c.name);
            const std::string day = "2025-03-" + std::to_string(11 + n);
            auto p = request("Kontrahent sp. z o.o.", day);
            p.sale_date = day;
            p.invoice_number = "FV/EUR/" + std::to_string(++n);
            p.currency_code = "EUR";
            if (c.agreed) p.exchange_rate_info = db::models::ExchangeRateInfo{*c.agreed, "2025-03-10", std::nullopt};
            p.vat_exchange_rate = c.vat_rate;
            nbp_.go_down(400);
            auto created = commands::invoices::create_invoice_core(state_->db(), state_->nbp, company_, p);
            ASSERT_TRUE(created) << created.error();
            const std::int64_t id = created->invoice.invoice.id;
            ASSERT_TRUE(created->nbp_rate_error);
            EXPECT_FALSE(names_fa3_field(*created->nbp_rate_error)) << *created->nbp_rate_error;
            nbp_.come_back();

            if (door == Door::SendDraft) {
                auto sent = ksef_send::send_invoice_core(*state_, sink_, state_->environment_generation.load(),
                                                         company_, id, false);
                ASSERT_TRUE(sent) << sent.error();
                EXPECT_EQ(sent->ksef_status, "accepted") << sent->error.value_or("");
            } else {
                auto finalised = commands::invoices::finalize_invoice_core(state_->db(), state_->nbp, company_, id);
                ASSERT_TRUE(finalised) << finalised.error();
                EXPECT_EQ(status_of(id), "ready_to_send");
                if (door == Door::Queue) {
                    auto outcome = ksef_send::run_ready_to_send_queue(*state_, sink_, company_);
                    ASSERT_TRUE(outcome) << outcome.error();
                    EXPECT_EQ(status_of(id), "accepted");
                }
            }
            const std::string where = " FROM invoices WHERE id = " + std::to_string(id);
            EXPECT_EQ(scalar("SELECT exchange_rate || ' ' || vat_exchange_rate" + where), c.rates_after);
            // NBP's rate is kept beside them, for the next judgement while NBP is away.
            EXPECT_EQ(scalar("SELECT nbp_rate || ' ' || nbp_rate_table_no" + where), "4.1778 047/A/NBP/2025");
            if (door == Door::Finalise) continue;
            const auto sent = held_under_number(id);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_NE(sent[0].xml.find("<P_14_1W>"), std::string::npos);
            EXPECT_NE(sent[0].xml.find("<KursUmowny>" + scalar("SELECT printf('%.4f', exchange_rate)" + where)),
                      std::string::npos);
        }
    }
}

// A document stored for the draft before its rate came (its XML saved) does not state the rate
// the draft now has: the fill drops it, and the send builds the document again.
TEST_F(DraftRatesTest, ADocumentStoredBeforeTheRateCameIsBuiltAgain) {
    auto p = request("Kontrahent sp. z o.o.", "2025-03-11");
    p.currency_code = "EUR";
    p.vat_exchange_rate = 4.18;
    nbp_.go_down(400);
    auto created = commands::invoices::create_invoice_core(state_->db(), state_->nbp, company_, p);
    ASSERT_TRUE(created) << created.error();
    nbp_.come_back();
    const std::int64_t id = created->invoice.invoice.id;
    run("UPDATE invoices SET xml_content = '<Faktura>bez kursu</Faktura>' WHERE id = " + std::to_string(id));
    auto sent = ksef_send::send_invoice_core(*state_, sink_, state_->environment_generation.load(), company_, id,
                                             false);
    ASSERT_TRUE(sent) << sent.error();
    const auto held = held_under_number(id);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_NE(held[0].xml.find("<KursUmowny>4.1778</KursUmowny>"), std::string::npos) << held[0].xml;
}

// A rate kept as it was typed is judged by NBP's on the way too: a VAT rate a hundred times
// NBP's stops the send of the draft with a sentence that names the rates, not a field.
TEST_F(DraftRatesTest, TheSendOfADraftJudgesItsRatesByNbp) {
    auto p = request("Kontrahent sp. z o.o.", "2025-03-11");
    p.currency_code = "EUR";
    p.vat_exchange_rate = 417.78;
    nbp_.go_down(400);
    auto created = commands::invoices::create_invoice_core(state_->db(), state_->nbp, company_, p);
    ASSERT_TRUE(created) << created.error();
    nbp_.come_back();
    auto refused = ksef_send::send_invoice_core(*state_, sink_, state_->environment_generation.load(), company_,
                                                created->invoice.invoice.id, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("Kurs do przeliczenia VAT 417,7800 EUR odbiega od kursu NBP 4,1778", 0), 0u)
        << refused.error();
    EXPECT_TRUE(fake_.invoices().empty());
    EXPECT_EQ(status_of(created->invoice.invoice.id), "draft");
}

// A queued invoice that lacks its VAT rate (queued by an older version) goes back to draft
// with a sentence the user can act on.
TEST_F(DraftRatesTest, AQueuedInvoiceWithoutItsVatRateIsReturnedInWords) {
    auto p = request("Kontrahent sp. z o.o.", "2025-03-11");
    p.currency_code = "EUR";
    auto created = commands::invoices::create_invoice_core(state_->db(), state_->nbp, company_, p);
    ASSERT_TRUE(created) << created.error();
    const std::int64_t id = created->invoice.invoice.id;
    run("UPDATE invoices SET ksef_status = 'ready_to_send', vat_exchange_rate = NULL WHERE id = " +
        std::to_string(id));
    auto outcome = ksef_send::run_ready_to_send_queue(*state_, sink_, company_);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(status_of(id), "draft");
    const std::string reason = scalar("SELECT ksef_send_error FROM invoices WHERE id = " + std::to_string(id));
    EXPECT_NE(reason.find("nie ma kursu do przeliczenia VAT na złote"), std::string::npos) << reason;
    EXPECT_FALSE(names_fa3_field(reason)) << reason;
}

}  // namespace
}  // namespace fakton::send_test
