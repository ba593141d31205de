// Advance and correction links: the checks of the writers, references outside the database,
// the reads and the correctable invoices.

#include <gtest/gtest.h>

#include "commands/invoices/settlement_links.hpp"
#include "reading_db.hpp"
#include "support/log_capture.hpp"

namespace fakton::reading_test {
namespace {

using namespace commands::invoices;
using db::models::CorrectedInvoiceRefPayload;

class Links : public ReadingDb {
protected:
    void SetUp() override {
        ReadingDb::SetUp();
        settlement_ = add_invoice({.number = "ROZ/1", .status = "draft", .type = "SETTLEMENT"});
        correction_ = add_invoice({.number = "KOR/1", .status = "draft", .type = "VAT_CORRECTING"});
    }

    util::Result<void> link_advances(std::vector<std::int64_t> ids) {
        return insert_advance_links_conn(conn(), settlement_, company_, ids);
    }
    util::Result<void> link_originals(std::vector<std::int64_t> ids,
                                      records::Direction direction = records::Direction::issued) {
        return insert_correction_links_conn(conn(), correction_, company_, ids, direction);
    }

    std::int64_t settlement_ = 0;
    std::int64_t correction_ = 0;
};

TEST_F(Links, AdvanceChecks) {
    const std::int64_t other_company = add_company("Inna");
    const std::int64_t foreign = add_invoice({.company = other_company, .number = "Z/X", .type = "ADVANCE"});
    const std::int64_t wrong_type = add_invoice({.number = "Z/K", .type = "ADVANCE_CORRECTING"});
    const std::int64_t pending = add_invoice({.number = "Z/P", .status = "pending", .type = "ADVANCE"});
    struct Case {
        std::int64_t id;
        std::string error;
    };
    const std::vector<Case> cases = {
        {999999, "Faktura zaliczkowa o ID 999999 nie istnieje"},
        {foreign, "Faktura zaliczkowa " + std::to_string(foreign) + " nie należy do aktywnej firmy"},
        {wrong_type,
         "Faktura " + std::to_string(wrong_type) + " nie jest fakturą zaliczkową (typ: ADVANCE_CORRECTING)"},
        {pending, "Faktura zaliczkowa Z/P musi być zaakceptowana przez KSeF (status: pending)"},
    };
    for (const auto& c : cases) {
        auto linked = link_advances({c.id});
        ASSERT_FALSE(linked);
        EXPECT_EQ(linked.error(), c.error);
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoice_advance_links"), "0");
}

TEST_F(Links, AdvanceLinkFreezesTheAdvance) {
    const std::int64_t a = add_invoice(
        {.number = "ZAL/1", .type = "ADVANCE", .net = 108, .vat = 15.64, .gross = 123.64, .ksef_number = "K-1"});
    add_vat(a, "8", 8, 0.64, 8.64);
    add_vat(a, "23", 100, 23, 123);
    const std::int64_t bare = add_invoice({.number = "ZAL/2", .status = "synced", .type = "ADVANCE"});
    ASSERT_TRUE(link_advances({a, bare}));

    auto links = fetch_advance_links(pool(), settlement_);
    ASSERT_TRUE(links) << links.error();
    ASSERT_EQ(links->size(), 2u);
    EXPECT_EQ(
        (*links)[0].advance_vat_summary,
        R"([{"gross_amount":123.0,"net_amount":100.0,"vat_amount":23.0,"vat_rate":"23"},{"gross_amount":8.64,"net_amount":8.0,"vat_amount":0.64,"vat_rate":"8"}])");
    EXPECT_EQ((*links)[0].advance_invoice_number, "ZAL/1");
    EXPECT_EQ((*links)[0].advance_ksef_number, "K-1");
    EXPECT_DOUBLE_EQ((*links)[0].advance_gross_total, 123.64);
    EXPECT_EQ((*links)[1].advance_vat_summary, "[]");
    EXPECT_EQ((*links)[1].advance_ksef_number, std::nullopt);
    EXPECT_EQ(stored_advance_ids(pool(), settlement_), (std::vector<std::int64_t>{a, bare}));

    // The same advance twice fails on the table's uniqueness.
    auto twice = link_advances({a});
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().find("UNIQUE"), std::string::npos) << twice.error();
}

TEST_F(Links, OriginalChecksByStatusDirectionAndType) {
    struct Case {
        InvoiceRow original;
        records::Direction correction_direction;
        std::string error_tail;  // empty: linked
    };
    const std::vector<Case> cases = {
        {{.number = "P", .status = "pending"}, records::Direction::issued, ""},
        {{.number = "S", .status = "synced", .ksef_number = "K"}, records::Direction::issued, ""},
        {{.number = "D", .status = "draft"},
         records::Direction::issued,
         "ma status \"szkic\" — korektę można wystawić tylko do faktury oczekującej na KSeF, przyjętej przez KSeF albo "
         "pobranej z KSeF. Edytuj i wyślij oryginał do KSeF przed "
         "wystawieniem korekty."},
        {{.direction = "received", .number = "L", .status = "local"},
         records::Direction::received,
         "ma status \"zewnętrzna\" — korektę można wystawić tylko do faktury oczekującej na KSeF, przyjętej przez KSeF "
         "albo "
         "pobranej z KSeF. Edytuj i wyślij oryginał do KSeF przed "
         "wystawieniem korekty."},
        {{.number = "Q", .status = "ready_to_send"},
         records::Direction::issued,
         "ma status \"do wysłania\" — korektę można wystawić tylko do faktury oczekującej na KSeF, przyjętej przez "
         "KSeF albo "
         "pobranej z KSeF. Poczekaj na potwierdzenie "
         "wysyłki przez KSeF."},
        {{.number = "R", .status = "rejected"},
         records::Direction::issued,
         "ma status \"odrzucona\" — korektę można wystawić tylko do faktury oczekującej na KSeF, przyjętej przez KSeF "
         "albo "
         "pobranej z KSeF. Popraw oryginał i wyślij ponownie do "
         "KSeF."},
        {{.direction = "received", .number = "IN"},
         records::Direction::issued,
         "ma kierunek received — wystawiana korekta może wskazać tylko fakturę wystawioną (issued)."},
        {{.number = "OUT"},
         records::Direction::received,
         "ma kierunek issued — otrzymana korekta może wskazać tylko fakturę otrzymaną (received)."},
        {{.number = "KK", .type = "VAT_CORRECTING"},
         records::Direction::issued,
         "jest sama korektą (VAT_CORRECTING) — korekta korekty nie jest obsługiwana; skoryguj fakturę pierwotną."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.original.number);
        const std::int64_t id = add_invoice(c.original);
        auto linked = link_originals({id}, c.correction_direction);
        if (c.error_tail.empty()) {
            EXPECT_TRUE(linked) << linked.error();
        } else {
            ASSERT_FALSE(linked);
            EXPECT_EQ(linked.error(),
                      "Faktura źródłowa ID=" + std::to_string(id) + " (" + c.original.number + ") " + c.error_tail);
        }
    }
}

TEST_F(Links, AcceptedOriginalWithoutKsefNumberIsLinkedWithAWarning) {
    const std::int64_t id = add_invoice({.number = "FV/9", .status = "accepted"});
    test::LogCapture logs;
    ASSERT_TRUE(link_originals({id}));
    EXPECT_TRUE(logs.contains("app_lib::commands::invoices::settlement_links",
                              "has ksef_status=accepted but ksef_number is NULL"));
}

TEST_F(Links, ReferencesOutsideTheDatabase) {
    const std::int64_t original = add_invoice({.number = "FV/1", .issue_date = "2025-01-05", .ksef_number = "K-1"});
    ASSERT_TRUE(link_originals({original}));
    const std::vector<CorrectedInvoiceRefPayload> refs = {
        {.invoice_number = " OBCA/7 ", .issue_date = " 2025-2-3 ", .ksef_number = "   "},
        {.invoice_number = "FV/1", .issue_date = "2025-01-05", .ksef_number = "K-1"},  // already linked by id
        {.invoice_number = "OBCA/7", .issue_date = "2025-02-03", .ksef_number = std::nullopt},
    };
    ASSERT_TRUE(insert_correction_refs_conn(conn(), correction_, refs));

    auto links = fetch_correction_links(pool(), correction_);
    ASSERT_TRUE(links) << links.error();
    ASSERT_EQ(links->size(), 2u);
    EXPECT_EQ((*links)[0].original_invoice_id, original);
    EXPECT_EQ((*links)[1].original_invoice_id, std::nullopt);
    EXPECT_EQ((*links)[1].original_invoice_number, "OBCA/7");
    EXPECT_EQ((*links)[1].original_issue_date, "2025-02-03");
    EXPECT_EQ((*links)[1].original_ksef_number, std::nullopt);

    auto fields = stored_correction_fields(pool(), correction_);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->original_invoice_ids, std::vector<std::int64_t>{original});
    ASSERT_EQ(fields->refs.size(), 1u);
    EXPECT_EQ(fields->refs[0].invoice_number, "OBCA/7");

    const std::vector<CorrectedInvoiceRefPayload> bad = {{.invoice_number = " X ", .issue_date = "2025-02-30"}};
    auto refused = insert_correction_refs_conn(conn(), correction_, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Faktura korygowana X ma nieprawidłową datę wystawienia: 2025-02-30");
}

TEST_F(Links, CorrectableInvoices) {
    const std::int64_t contractor = run("INSERT INTO contractors (name) VALUES ('K')");
    const std::int64_t older = add_invoice({.number = "A",
                                            .issue_date = "2025-01-01",
                                            .status = "pending",
                                            .contractor_id = contractor,
                                            .contractor_nip = "111"});
    const std::int64_t newer = add_invoice({.number = "B",
                                            .issue_date = "2025-02-01",
                                            .status = "synced",
                                            .contractor_id = contractor,
                                            .contractor_nip = "111"});
    add_invoice({.number = "C", .status = "draft", .contractor_id = contractor, .contractor_nip = "111"});
    add_invoice({.number = "D", .type = "VAT_CORRECTING", .contractor_id = contractor, .contractor_nip = "111"});
    add_invoice({.direction = "received", .number = "E", .contractor_id = contractor, .contractor_nip = "111"});
    const auto ids = [](const util::Result<std::vector<db::models::CorrectableInvoice>>& r) {
        std::vector<std::int64_t> out;
        if (r)
            for (const auto& i : *r) out.push_back(i.id);
        return out;
    };
    test::LogCapture logs;
    EXPECT_EQ(ids(get_correctable_invoices(pool(), company_, contractor, std::nullopt, std::nullopt)),
              (std::vector<std::int64_t>{newer, older}));
    EXPECT_TRUE(logs.contains("app_lib::commands::invoices::settlement_links", "direction not specified"));
    EXPECT_EQ(
        ids(get_correctable_invoices(pool(), company_, std::nullopt, std::string(" 111 "), records::Direction::issued)),
        (std::vector<std::int64_t>{newer, older}));
    EXPECT_EQ(
        ids(get_correctable_invoices(pool(), company_, contractor, std::string("999"), records::Direction::issued)),
        (std::vector<std::int64_t>{newer, older}));  // the id wins
    for (const auto& nip : {std::optional<std::string>{}, std::optional<std::string>("  ")}) {
        auto none = get_correctable_invoices(pool(), company_, std::nullopt, nip, records::Direction::issued);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error(), "Wymagany contractor_id lub contractor_nip");
    }
}

}  // namespace
}  // namespace fakton::reading_test
