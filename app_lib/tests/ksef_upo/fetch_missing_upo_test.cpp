/*
 * Runs ksef_fetch_missing_upo against a fake KSeF and a real database in a temporary directory.
 * The fixture builds the state, points its client at the fake and stores the company the invoices
 * belong to. A test then tells the fake which sessions and invoices exist, or scripts replies for
 * a route, inserts the matching invoice rows and calls the command. It checks both the returned
 * value or Polish error sentence and the columns left in the database, because a failed fetch must
 * leave the invoice without a receipt.
 */
#include "ksef_send/ksef_upo.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_state/app_state.hpp"
#include "core_events/sinks.hpp"
#include "crypto/token_crypto.hpp"
#include "ksef/client.hpp"
#include "ksef/upo_lookup.hpp"
#include "support/fake_ksef.hpp"
#include "support/temp_dir.hpp"

namespace fakton::commands {
namespace {

using test::FakeKsef;
using test::KsefReply;

// The command needs somewhere to send its events. These tests judge it by its result and the
// stored rows, so events are dropped.
struct NullSink final : core_events::EventSink {
    void emit(records::Event, nlohmann::json) noexcept override {}
};

// googletest creates a new fixture object for each test, so rows, scripted replies, recorded rate
// limits and the cached access token do not carry over from one test to the next.
class FetchMissingUpoTest : public ::testing::Test {
protected:
    // The order matters: the state needs the pool, and both the client and the company row need
    // the state.
    void SetUp() override {
        auto pool = db::create_pool(dir_.path(), records::KsefEnvironment::test);
        // A fatal failure here leaves SetUp before the pool is dereferenced below, and googletest
        // then skips the test body.
        ASSERT_TRUE(pool.has_value()) << pool.error();
        state_ = app_state::AppState::create(*pool, records::KsefEnvironment::test, dir_.path(), 1);
        // Replaces the state's client with one that talks to the fake's address, so it has to
        // happen before the first fetch.
        state_->ksef_client.set(
            *ksef::KsefClient::build(fake_.base_url(), records::KsefEnvironment::test, fake_.client_options()));
        // The column holds the token encrypted, so the plain test token goes through encrypt_token
        // first. Id 1 is the company_id that the invoices below carry.
        run("INSERT INTO company_config (id, company_name, nip, ksef_token_encrypted) VALUES (1, 'F', '5260250274', '" +
            crypto::encrypt_token("test-ksef-token") + "')");
    }
    // Runs one statement that returns no rows; SQLiteCpp's exec throws if a row comes back. The
    // SQL is plain text, so callers put the quotes round their values themselves.
    void run(const std::string& sql) {
        auto conn = state_->db().acquire();
        SQLite::Statement(conn->db(), sql).exec();
    }
    // Reads the first column of the first row as text, with NULL shown as <null> so that a test
    // can compare it like any other value. The query must yield a row, otherwise getColumn throws;
    // a COUNT(*) does so even when nothing matches.
    std::string text(const std::string& sql) {
        auto conn = state_->db().acquire();
        SQLite::Statement query(conn->db(), sql);
        query.executeStep();
        return query.getColumn(0).isNull() ? "<null>" : query.getColumn(0).getString();
    }
    // Inserts an issued, accepted invoice of company 1; id 5 gets the invoice number FV/5. The two
    // extra arguments are spliced into the column list and the value list, so each must start with
    // a comma and both must name the same columns in the same order.
    void add_invoice(int id, const std::string& number, const std::string& extra_columns = "",
                     const std::string& extra_values = "") {
        run("INSERT INTO invoices (id, company_id, direction, invoice_number, issue_date, ksef_status, ksef_number" +
            extra_columns + ") VALUES (" + std::to_string(id) + ", 1, 'issued', 'FV/" + std::to_string(id) +
            "', '2025-06-26', 'accepted', '" + number + "'" + extra_values + ")");
    }

    // Members are destroyed in reverse order, so the state goes first, while the fake it talks to
    // and the directory holding its database still exist.
    test::TempDir dir_;
    FakeKsef fake_;
    std::unique_ptr<app_state::AppState> state_;
    NullSink sink_;
};

// Each refusal here is decided from local data. The check on the fake's request list at the end
// covers all the calls above it.
TEST_F(FetchMissingUpoTest, RefusalsNeedNoRequest) {
    add_invoice(1, "5260250274-20250626-0123456789AB-CD", ", upo_timestamp", ", ''");
    add_invoice(2, "");
    // The middle part has seven digits, 2025062, so no day can be read from it to search for
    // sessions. The error quotes the number back.
    add_invoice(3, "5260250274-2025062-X");
    // Written out in full because add_invoice fixes the direction to issued, and this refusal
    // depends on a received invoice.
    run("INSERT INTO invoices (id, company_id, direction, invoice_number, issue_date, ksef_status) VALUES (4, 1, "
        "'received', 'R/1', '2025-06-26', 'synced')");
    EXPECT_EQ(ksef_send::ksef_fetch_missing_upo(*state_, sink_, 1), std::unexpected(std::string("Faktura ma już UPO")));
    EXPECT_EQ(ksef_send::ksef_fetch_missing_upo(*state_, sink_, 2),
              std::unexpected(std::string("Faktura nie ma numeru KSeF, więc nie ma jeszcze UPO")));
    EXPECT_EQ(ksef_send::ksef_fetch_missing_upo(*state_, sink_, 3),
              std::unexpected(std::string("Nie udało się pobrać UPO: numer KSeF 5260250274-2025062-X nie zawiera daty "
                                          "przyjęcia, więc nie da się wskazać dni, w których szukać sesji.")));
    EXPECT_TRUE(ksef_send::ksef_fetch_missing_upo(*state_, sink_, 4).error().starts_with("UPO faktury otrzymanej"));
    EXPECT_EQ(ksef_send::ksef_fetch_missing_upo(*state_, sink_, 99),
              std::unexpected(std::string("Faktura nie istnieje lub nie należy do aktywnej firmy")));
    // 300 seconds become "5 min" in the sentence. Invoice 3 was refused above for its missing date
    // and is now refused for the limit, so the limit is checked before the date is read. The block
    // must therefore come after that earlier call.
    state_->record_rate_limit(1, 300);
    EXPECT_EQ(
        ksef_send::ksef_fetch_missing_upo(*state_, sink_, 3),
        std::unexpected(std::string(
            "Nie udało się pobrać UPO: KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. 5 min.")));
    EXPECT_TRUE(fake_.requests().empty());
}

// No access token is set beforehand, so the command has to log in with the company's stored token
// before it can look for the session.
TEST_F(FetchMissingUpoTest, LogsInFindsTheSessionAndStoresTheReceipt) {
    const std::string number = "5260250274-20250626-0123456789AB-CD";
    fake_.add_invoice({.session_reference = "20250626-SO-0000000001-0000000001-01",
                       .invoice_reference = "20250626-EE-0000000001-0000000001-01",
                       .ksef_number = number,
                       .xml = "<Faktura/>"});
    fake_.add_session({.reference = "20250626-SO-0000000001-0000000001-01", .ksef_numbers = {number}});
    // The row carries the same invoice reference as the fake's invoice, and the stored receipt
    // data is expected to show it below.
    add_invoice(5, number, ", ksef_reference_number", ", '20250626-EE-0000000001-0000000001-01'");

    auto result = ksef_send::ksef_fetch_missing_upo(*state_, sink_, 5);
    ASSERT_TRUE(result.has_value()) << result.error();
    // The test registers no time with the fake, so this value comes from the receipt the fake
    // builds itself.
    EXPECT_EQ(result->upo_timestamp, "2025-06-26T10:15:30.123Z");
    EXPECT_EQ(result->warning, std::nullopt);
    EXPECT_EQ(text("SELECT upo_timestamp FROM invoices WHERE id = 5"), "2025-06-26T10:15:30.123Z");
    // The link writes the date day first: 2025-06-26 becomes 26-06-2025.
    EXPECT_NE(text("SELECT qr_code_url FROM invoices WHERE id = 5").find("/invoice/5260250274/26-06-2025/"),
              std::string::npos);
    EXPECT_EQ(text("SELECT ksef_reference_number FROM invoice_upo_data WHERE ksef_number = '" + number + "'"),
              "20250626-EE-0000000001-0000000001-01");
    // The right result is not enough: the requests on the way must also have passed the fake's own
    // checks.
    EXPECT_TRUE(fake_.violations().empty());
    // The first call stored the receipt, so a repeat is refused just like an invoice that had one
    // from the start.
    EXPECT_EQ(ksef_send::ksef_fetch_missing_upo(*state_, sink_, 5), std::unexpected(std::string("Faktura ma już UPO")));
}

// A receipt listing several invoices (a session's UPO): each invoice stores the entry of its
// own KSeF number, and an invoice the receipt does not list stores nothing.
TEST_F(FetchMissingUpoTest, EachInvoiceTakesItsOwnEntryOfASessionReceipt) {
    const std::string session = "20250626-SO-0000000001-0000000001-01";
    std::vector<std::string> numbers;
    // Four numbers, ending in A1-CD to A4-CD, but the receipt below lists the first three. The
    // fourth is the invoice that must get nothing.
    for (int i = 1; i <= 4; ++i) numbers.push_back("5260250274-20250626-0123456789A" + std::to_string(i) + "-CD");
    std::string receipt = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Potwierdzenie xmlns=\"http://upo.schematy.mf."
                          "gov.pl/KSeF/v4-3\"><NumerReferencyjnySesji>" + session + "</NumerReferencyjnySesji>";
    // Each entry has its own hash and minute, so a mix-up shows: entry 2 has hash2 and was sent at
    // 10:12:00. The KSeF number is given one second later, at 10:12:01, which tells the two times
    // of an entry apart.
    for (int i = 1; i <= 3; ++i) {
        const std::string n = std::to_string(i);
        receipt += "<Dokument><NipSprzedawcy>5260250274</NipSprzedawcy><NumerKSeFDokumentu>" + numbers[i - 1] +
                   "</NumerKSeFDokumentu><NumerFaktury>FV/" + n + "</NumerFaktury><DataWystawieniaFaktury>2025-06-26"
                   "</DataWystawieniaFaktury><DataPrzeslaniaDokumentu>2025-06-26T10:1" + n +
                   ":00.000Z</DataPrzeslaniaDokumentu><DataNadaniaNumeruKSeF>2025-06-26T10:1" + n +
                   ":01.000Z</DataNadaniaNumeruKSeF><SkrotDokumentu>hash" + n + "</SkrotDokumentu></Dokument>";
    }
    receipt += "</Potwierdzenie>";
    // The session covers all four numbers, so the fourth invoice fails at the receipt and not at
    // the search for its session.
    fake_.add_session({.reference = session, .ksef_numbers = numbers});
    std::vector<KsefReply> replies;
    // Invoices get ids 11 to 14, and one copy of the same receipt is queued for each of the four
    // fetches. The replies are tied to the /upo route, which leaves the session queries to the
    // data registered with the fake.
    for (int i = 1; i <= 4; ++i) {
        fake_.add_invoice({.session_reference = session,
                           .invoice_reference = "20250626-EE-000000000" + std::to_string(i) + "-0000000001-01",
                           .ksef_number = numbers[i - 1],
                           .xml = "<Faktura/>"});
        add_invoice(10 + i, numbers[i - 1]);
        replies.push_back(KsefReply{.status = 200, .body = receipt, .content_type = "application/xml"}.for_route("/upo"));
    }
    fake_.script(std::move(replies));

    for (int i = 1; i <= 3; ++i) {
        const std::string id = std::to_string(10 + i);
        auto result = ksef_send::ksef_fetch_missing_upo(*state_, sink_, 10 + i);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(text("SELECT verification_code FROM invoices WHERE id = " + id), "hash" + std::to_string(i));
        // The stored time is the sending time ending in :00, not the numbering time ending in :01.
        EXPECT_EQ(text("SELECT upo_timestamp FROM invoices WHERE id = " + id),
                  "2025-06-26T10:1" + std::to_string(i) + ":00.000Z");
    }
    auto missing = ksef_send::ksef_fetch_missing_upo(*state_, sink_, 14);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with("Nie udało się pobrać UPO: KSeF zwrócił UPO, którego nie można przypisać "
                                            "tej fakturze (UPO nie dotyczy faktury o numerze KSeF " +
                                            numbers[3]))
        << missing.error();
    // A receipt that cannot be matched must not be half stored: the three columns stay NULL and,
    // below, no invoice_upo_data row exists.
    for (const char* column : {"upo_xml", "upo_timestamp", "verification_code"})
        EXPECT_EQ(text(std::string("SELECT ") + column + " FROM invoices WHERE id = 14"), "<null>") << column;
    EXPECT_EQ(text("SELECT COUNT(*) FROM invoice_upo_data WHERE ksef_number = '" + numbers[3] + "'"), "0");
}

// A receipt whose bytes differ from the hash KSeF states is damaged on the way: said so, not
// taken for a lost connection, and nothing stored; the next try takes the sound one.
TEST_F(FetchMissingUpoTest, ADamagedReceiptIsSaidToBeDamaged) {
    const std::string number = "5260250274-20250626-0123456789AB-CD";
    const std::string session = "20250626-SO-0000000001-0000000001-01";
    fake_.add_invoice({.session_reference = session,
                       .invoice_reference = "20250626-EE-0000000001-0000000001-01",
                       .ksef_number = number,
                       .xml = "<Faktura/>"});
    fake_.add_session({.reference = session, .ksef_numbers = {number}});
    add_invoice(7, number, ", ksef_reference_number", ", '20250626-EE-0000000001-0000000001-01'");
    // The added space leaves the XML readable, so the damage shows only when the bytes are
    // compared with the stated hash.
    KsefReply damaged{.status = 200, .body = fake_.upo_for(number) + " ", .content_type = "application/xml"};
    damaged.headers.emplace_back("x-ms-meta-hash", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    // Just one reply is scripted. The first call uses it up, and the second call gets the fake's
    // own receipt.
    fake_.script({std::move(damaged).for_route("/upo").as_fault()});
    EXPECT_EQ(ksef_send::ksef_fetch_missing_upo(*state_, sink_, 7),
              std::unexpected("Nie udało się pobrać UPO: " + std::string(ksef::kDamagedUpo)));
    // Had the damaged receipt been stored, the retry below would be refused because the invoice
    // already has one.
    EXPECT_EQ(text("SELECT upo_xml FROM invoices WHERE id = 7"), "<null>");
    auto again = ksef_send::ksef_fetch_missing_upo(*state_, sink_, 7);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_NE(text("SELECT upo_xml FROM invoices WHERE id = 7"), "<null>");
}

TEST_F(FetchMissingUpoTest, KsefFailuresBecomeUserSentences) {
    add_invoice(6, "5260250274-20250626-0123456789AB-CD");
    // An access token is already set, since this test is about the answers to session queries and
    // not about logging in.
    state_->access_token.set("cached");
    // One reply for each of the three calls below, used in this order. The first two are the same
    // refusal in two document formats and must lead to the same sentence.
    fake_.script({KsefReply::problem(403, "Brak uprawnień").for_route("/sessions"),
                  // The older error document under a status whose published body is problem details.
                  KsefReply::exception(403, 21301, "Brak uprawnień do sesji").for_route("/sessions").as_fault(),
                  KsefReply::rate_limited("120").for_route("/sessions")});
    EXPECT_EQ(ksef_send::ksef_fetch_missing_upo(*state_, sink_, 6),
              std::unexpected(std::string("Nie udało się pobrać UPO: KSeF odmówił dostępu do sesji. Token Fakton "
                                          "potrzebuje uprawnienia do wystawiania faktur albo \"Przeglądanie historii "
                                          "sesji\".")));
    EXPECT_EQ(ksef_send::ksef_fetch_missing_upo(*state_, sink_, 6),
              std::unexpected(std::string("Nie udało się pobrać UPO: KSeF odmówił dostępu do sesji. Token Fakton "
                                          "potrzebuje uprawnienia do wystawiania faktur albo \"Przeglądanie historii "
                                          "sesji\".")));
    // The 120 seconds of the reply become "2 min". Unlike the refusal from a limit already on
    // record, this sentence names the kind of request that was limited.
    EXPECT_EQ(
        ksef_send::ksef_fetch_missing_upo(*state_, sink_, 6),
        std::unexpected(std::string("Nie udało się pobrać UPO: KSeF ograniczył liczbę zapytań (przeglądanie sesji "
                                    "wysyłki). Kolejna próba możliwa za ok. 2 min.")));
    // The limit is remembered for the receipt look-up of company 1 but not for the groups used for
    // sending, so browsing sessions too often does not hold up new invoices.
    EXPECT_TRUE(state_->rate_limit_remaining(1, ksef::upo_groups, state_->clock().now()).has_value());
    EXPECT_FALSE(state_->rate_limit_remaining(1, ksef::send_groups, state_->clock().now()).has_value());
}

}  // namespace
}  // namespace fakton::commands
