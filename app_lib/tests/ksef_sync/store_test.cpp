// Storing downloaded documents: every kind lands whole with its parts, a second store adds
// nothing, known invoices are marked synced, routing parks unmapped names, and a failure
// leaves nothing behind.
#include <gtest/gtest.h>

#include "invoice_xml/xml_parser.hpp"
#include "ksef/upo.hpp"
#include "ksef_sync/store.hpp"
#include "support/fa3_schema.hpp"
#include "sync_fixture.hpp"

namespace fakton::sync_test {
namespace {

using ksef_sync::StoreOutcome;
using Kind = StoreOutcome::Kind;

// Each test here goes through a document's XML and the real parser before it reaches the store, so
// the columns checked below are what a downloaded file would give. The outcome names both the kind
// of result and the company the document was filed under.
class StoreTest : public SyncDb {
protected:
    // `schema_valid` false: a document KSeF's schema refuses, as a broken sender may still write.
    util::Result<StoreOutcome> store(const Doc& doc, const std::string& number, bool received = true,
                                     bool schema_valid = true) {
        const std::string xml = doc.xml();
        // EXPECT rather than ASSERT, because a fatal gtest assertion can stand only in a function
        // returning void.
        if (schema_valid) {
            EXPECT_EQ(test::fa3_schema_errors(xml), "") << doc.number;
        }
        auto parsed = invoice_xml::parse_fa3_xml(xml);
        EXPECT_TRUE(parsed.has_value()) << parsed.error();
        return ksef_sync::store_parsed_invoice(*pool_, state_, sink_, company_, number, *parsed, received);
    }
};

// Stores one rich document, then stores it again twice: once while its invoice exists and once
// after the invoice's rows are gone.
TEST_F(StoreTest, ReceivedDocumentIsStoredWholeOnceAndAnnouncedAfterCommit) {
    Doc doc;
    // The first line is chosen for its fractions: 0.125 times 0.0045 is 0.0005625, which rounds to
    // a net of 0.00. With the second line's 100.00 the lines still add up to the document's
    // default net total.
    doc.lines = {Line{.name = "Śruby", .quantity = "0.125", .unit_price = "0.0045", .net = "0.00"},
                 Line{.name = "Usługa", .quantity = "2", .unit_price = "50", .net = "100.00"}};
    doc.bank_account = "61109010140000071219812874";
    // Uwagi with a capital becomes the invoice's notes, while the lowercase uwagi stays an
    // ordinary description, so the key is matched by exact case. The two checks below pin both
    // halves.
    doc.descriptions = {{"Uwagi", "pilne"}, {"Projekt", "A-7"}, {"uwagi", "małą literą"}};
    doc.paid = true;
    // Has the NIP of the document's seller but a shorter name, so the contractor_id expected below
    // cannot come from equal names.
    const int contractor = static_cast<int>(run(
        "INSERT INTO contractors (company_id, name, nip, is_active) VALUES (?, 'Kontrahent', '1234563218', 1)",
        {company_}));
    auto first = store(doc, ksef_number(1));
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(*first, (StoreOutcome{Kind::New, company_}));

    const std::string id = scalar("SELECT id FROM invoices WHERE ksef_number = ?", {ksef_number(1)});
    // Joining with || gives NULL as soon as one part is NULL, so this one comparison also proves
    // that each listed column was filled.
    EXPECT_EQ(scalar("SELECT direction || '|' || ksef_status || '|' || is_read || '|' || is_paid || '|' || "
                     "contractor_id || '|' || contractor_nip || '|' || contractor_tax_id_type || '|' || "
                     "contractor_is_jst || '|' || own_party_name || '|' || notes FROM invoices WHERE id = ?",
                     {id}),
              "received|synced|0|1|" + std::to_string(contractor) + "|1234563218|NIP|0|Firma|pilne");
    EXPECT_EQ(scalar("SELECT additional_descriptions FROM invoices WHERE id = ?", {id}),
              R"([{"key":"Projekt","value":"A-7"},{"key":"uwagi","value":"małą literą"}])");
    // The writer's extra fraction digits come through as parsed.
    EXPECT_EQ(scalar("SELECT quantity || ' ' || unit_net_price || ' ' || calc_mode FROM invoice_line_items WHERE "
                     "invoice_id = ? AND line_number = 1",
                     {id}),
              "0.125 0.0045 od_stu");
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_line_items WHERE invoice_id = ?", {id}), 2);
    // Both lines have the rate 23 and the document carries a single P_13_1 and P_14_1 pair, hence
    // one summary row for two lines.
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_vat_summary WHERE invoice_id = ?", {id}), 1);
    EXPECT_EQ(scalar("SELECT account_number FROM invoice_bank_accounts WHERE invoice_id = ?", {id}),
              "61109010140000071219812874");
    EXPECT_NE(scalar("SELECT qr_code_url FROM invoices WHERE id = ?", {id}), "NULL");
    const auto received = sink_->events("invoice:received-from-sync");
    ASSERT_EQ(received.size(), 1u);
    // The id was read back as text while the payload holds a number, so it is converted before
    // comparing.
    EXPECT_EQ(received[0].payload["invoice_id"], std::stoll(id));
    // Calling xml() again is a fair comparison because it builds the text from the fields alone
    // and they have not changed.
    EXPECT_EQ(received[0].payload["xml_content"], doc.xml());

    // Synced once: later stores skip it, even after the invoice was deleted.
    EXPECT_EQ(*store(doc, ksef_number(1)), (StoreOutcome{Kind::SkippedDuplicate, company_}));
    // The dependent rows go before the invoice they point to, so the deletion also works with
    // foreign keys enforced. The entry in ksef_synced_numbers is left in place, and the store
    // after this must still skip the document.
    run("DELETE FROM invoice_line_items WHERE invoice_id = ?", {id});
    run("DELETE FROM invoice_vat_summary WHERE invoice_id = ?", {id});
    run("DELETE FROM invoice_bank_accounts WHERE invoice_id = ?", {id});
    run("DELETE FROM invoices WHERE id = ?", {id});
    EXPECT_EQ(*store(doc, ksef_number(1)), (StoreOutcome{Kind::SkippedDuplicate, company_}));
    EXPECT_EQ(sink_->events("invoice:received-from-sync").size(), 1u);
}

// Runs a table of documents through the store and compares one joined text per case. Each query
// takes the invoice's id once or twice, and the loop binds as many copies as it finds question
// marks.
TEST_F(StoreTest, KindsOfDocumentsAndTheirColumns) {
    struct Case {
        const char* name;
        Doc doc;
        bool received;
        std::string query;
        std::string expected;
    };
    // The amount is expected as 23.0 although the document says 23.00: the column holds a number,
    // and SQLite writes it back with one decimal.
    Doc foreign;
    foreign.currency = "EUR";
    // The other party is the buyer only in an issued document, so this case must be issued. Its
    // empty NIP makes the XML carry BrakID, which has to end up as a NULL number with the type
    // NONE.
    Doc no_nip;
    no_nip.issued = true;
    no_nip.other_nip = "";
    Doc correction;
    correction.correction_of = "FV/9/2026";
    correction.correction_type = "2";
    // Same correction with a type the schema does not allow. The invoice must still be stored,
    // with the correction type left NULL instead of the document being refused.
    Doc odd_correction = correction;
    odd_correction.correction_type = "4";
    Doc issued;
    issued.issued = true;
    // In the correction case the link's original_invoice_id stays NULL because no invoice
    // FV/9/2026 exists in this database. The added condition ? > 0 holds for the ids bound here
    // and merely takes up the second argument.
    const std::vector<Case> cases{
        {"foreign currency", foreign, true, "SELECT currency_code || '|' || vat_total FROM invoices WHERE id = ?",
         "EUR|23.0"},
        {"buyer without NIP", no_nip, false,
         "SELECT IFNULL(contractor_nip, 'NULL') || '|' || contractor_tax_id_type FROM invoices WHERE id = ?",
         "NULL|NONE"},
        {"correction", correction, true,
         "SELECT invoice_type || '|' || correction_type || '|' || (SELECT original_invoice_number || '|' || "
         "IFNULL(original_invoice_id, 'NULL') FROM invoice_correction_links WHERE correction_invoice_id = ?) FROM "
         "invoices WHERE id = ?",
         "VAT_CORRECTING|2|FV/9/2026|NULL"},
        {"unexpected correction type", odd_correction, true,
         "SELECT IFNULL(correction_type, 'NULL') FROM invoices WHERE id = ? AND ? > 0", "NULL"},
        // The JST mark belongs to the buyer; stored for an issued invoice only.
        {"issued", issued, false,
         "SELECT direction || '|' || contractor_name || '|' || own_party_name FROM invoices WHERE id = ? AND ? > 0",
         "issued|Kontrahent sp. z o.o.|Firma"},
    };
    // Every case gets its own invoice number and KSeF number from n, so none is taken for a
    // duplicate of the one before.
    int n = 10;
    for (const auto& c : cases) {
        Doc doc = c.doc;
        doc.number = std::string("K/") + std::to_string(n);
        // The schema check is switched off for the case with type 4 alone, since that document is
        // meant to break the schema.
        auto outcome = store(doc, ksef_number(n), c.received, doc.correction_type != "4");
        ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error();
        EXPECT_EQ(outcome->kind, Kind::New) << c.name;
        const std::string id = scalar("SELECT id FROM invoices WHERE ksef_number = ?", {ksef_number(n)});
        std::vector<Value> args{id};
        // A query with two placeholders gets the same id twice; with one, a second argument would
        // have nothing to bind to.
        if (std::count(c.query.begin(), c.query.end(), '?') == 2) args.push_back(id);
        EXPECT_EQ(scalar(c.query, args), c.expected) << c.name;
        ++n;
    }
    // Two of the five cases are issued, the second and the fifth. With n starting at 10 these are
    // K/11 and K/14, so the last event names K/14.
    const auto issued_events = sink_->events("invoice:issued-synced");
    ASSERT_EQ(issued_events.size(), 2u);
    EXPECT_EQ(issued_events[1].payload["invoice_number"], "K/14");
}

TEST_F(StoreTest, AnInvoiceThisSystemSentIsMarkedSyncedNotStoredAgain) {
    // One sent with its KSeF number stored, one whose number never reached the database.
    const auto add_sent = [&](const std::string& number, const Value& ksef) {
        // The row starts as accepted, unpaid and without a payment date, so each of these values
        // seen changed later was written by the store.
        return run("INSERT INTO invoices (company_id, direction, invoice_type, invoice_number, issue_date, "
                   "currency_code, net_total, vat_total, gross_total, ksef_status, ksef_number, is_paid, "
                   "payment_date) VALUES (?, 'issued', 'VAT', ?, '2026-02-10', 'PLN', 100, 23, 123, 'accepted', ?, 0, "
                   "NULL)",
                   {company_, number, ksef});
    };
    // Issued invoices carry the company's own NIP in the KSeF number, hence the explicit argument
    // in place of the helper's default.
    const auto with_number = add_sent("FV/1/2026", ksef_number(1, kCompanyNip));
    const auto without_number = add_sent("FV/2/2026", nullptr);
    Doc doc;
    doc.issued = true;
    doc.paid = true;
    doc.gross_total = "999.00";  // amounts stay as stored
    for (const auto& [number, id] : {std::pair{std::string("FV/1/2026"), with_number},
                                    std::pair{std::string("FV/2/2026"), without_number}}) {
        doc.number = number;
        // The first document arrives under the number its row already holds. The second arrives
        // under a number the database has never seen, so its row can be found only by what the
        // document itself says, and the number must be written into it.
        const std::string ksef = id == with_number ? ksef_number(1, kCompanyNip) : ksef_number(2, kCompanyNip);
        auto outcome = store(doc, ksef, false);
        ASSERT_TRUE(outcome.has_value()) << outcome.error();
        EXPECT_EQ(*outcome, (StoreOutcome{Kind::Updated, company_})) << number;
        // Status, KSeF number and payment come from the download: is_paid goes from 0 to 1 and the
        // date is the 2026-02-12 that a paid document carries. The gross total stays 123.0
        // although the document says 999.00.
        EXPECT_EQ(scalar("SELECT ksef_status || '|' || ksef_number || '|' || is_paid || '|' || payment_date || '|' || "
                         "gross_total FROM invoices WHERE id = ?",
                         {id}),
                  "synced|" + ksef + "|1|2026-02-12|123.0")
            << number;
    }
    // Still the two original rows, and no event: marking an invoice as synced is not announced as
    // a new one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 2);
    EXPECT_TRUE(sink_->events().empty());
}

// KSeF holds an invoice this system sent while the database lost the outcome: the reply was
// lost and the send stored as a failure, or a recovery put it back in draft. The downloaded copy
// links to that row, and the error of the send it overtook is gone; only a row holding another
// document under the number stays apart, its error kept.
TEST_F(StoreTest, AnOwnInvoiceWithoutItsNumberIsLinkedInEveryStatusKsefMayHoldItIn) {
    // same_document tells whether the row's stored XML equals the downloaded one; linked tells
    // whether the download must take over that row or be stored beside it.
    struct Case {
        const char* status;
        bool same_document;
        bool linked;
    };
    // In sending, pending and accepted the invoice number is enough, even when the stored XML
    // differs. In draft, ready_to_send and rejected the row links when its XML is the same; the
    // last two cases show a draft and a rejected row with other content staying apart.
    const Case cases[] = {
        {"sending", false, true},       {"pending", false, true},        {"accepted", false, true},
        {"draft", true, true},          {"ready_to_send", true, true},   {"rejected", true, true},
        {"draft", false, false},        {"rejected", false, false},
    };
    int n = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + (c.same_document ? ", same document" : ", another document"));
        Doc doc;
        doc.issued = true;
        doc.number = "FV/" + std::to_string(n) + "/2026";
        const std::string xml = c.same_document ? doc.xml() : "<Faktura>inna treść</Faktura>";
        const auto id = run("INSERT INTO invoices (company_id, direction, invoice_type, invoice_number, issue_date, "
                            "currency_code, net_total, vat_total, gross_total, ksef_status, ksef_number, xml_content, "
                            "ksef_send_error) VALUES (?, 'issued', 'VAT', ?, ?, 'PLN', 100, 23, 123, ?, NULL, ?, "
                            "'KSeF jest chwilowo niedostępny (odpowiedź HTTP 503).')",
                            {company_, doc.number, doc.issue_date, std::string(c.status), xml});
        const std::string ksef = ksef_number(n, kCompanyNip);
        auto outcome = store(doc, ksef, false);
        ASSERT_TRUE(outcome.has_value()) << outcome.error();
        EXPECT_EQ(outcome->kind, c.linked ? Kind::Updated : Kind::New);
        // A linked document leaves one row under the invoice number. Otherwise the download
        // becomes a second row beside the old one, so the number occurs twice.
        EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE invoice_number = '" + doc.number + "'"), c.linked ? 1 : 2);
        EXPECT_EQ(scalar("SELECT IFNULL(ksef_number, 'NULL') FROM invoices WHERE id = ?", {id}),
                  c.linked ? ksef : "NULL");
        EXPECT_EQ(scalar("SELECT IFNULL(ksef_send_error, 'NULL') FROM invoices WHERE id = ?", {id}),
                  c.linked ? "NULL" : "KSeF jest chwilowo niedostępny (odpowiedź HTTP 503).");
        ++n;
    }
}

// A new invoice takes the receipt kept for its number (as when this system sent it), its
// empty columns filled from the document; without a receipt, from the document alone.
TEST_F(StoreTest, ANewInvoiceTakesItsKeptReceiptElseItsLocalVerification) {
    // Each case gives the receipt kept beforehand, if there is one, and the five columns the new
    // invoice must then show, with L standing for a value computed from the document.
    struct Case {
        const char* name;
        std::optional<std::vector<Value>> kept;  // reference, code, stamp, link, receipt
        std::string expected;                    // reference|code|stamp|link|receipt, L: the local value
    };
    const std::vector<Case> cases{
        {"no receipt", std::nullopt, "NULL|L|NULL|L|NULL"},
        {"a whole receipt", std::vector<Value>{"REF-1", "KOD-1", "2026-02-10T10:00:00Z", "https://qr/1", "<UPO/>"},
         "REF-1|KOD-1|2026-02-10T10:00:00Z|https://qr/1|<UPO/>"},
        {"a receipt without its link", std::vector<Value>{"REF-2", "KOD-2", "2026-02-10T10:00:00Z", nullptr, nullptr},
         "REF-2|KOD-2|2026-02-10T10:00:00Z|L|NULL"},
    };
    int n = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Doc doc;
        doc.number = "U/" + std::to_string(n);
        // n moves on here, after the invoice number was made from it, so both numbers of a case
        // share the same n.
        const std::string number = ksef_number(n++);
        // The receipt must be in the table before the document is stored, as that is when the new
        // invoice picks it up. KSeF number and company come first, then the five kept values,
        // which fills the seven placeholders in order.
        if (c.kept) {
            std::vector<Value> values{number, company_};
            values.insert(values.end(), c.kept->begin(), c.kept->end());
            run("INSERT INTO invoice_upo_data (ksef_number, company_id, ksef_reference_number, verification_code, "
                "upo_timestamp, qr_code_url, upo_xml) VALUES (?, ?, ?, ?, ?, ?, ?)",
                values);
        }
        auto stored = store(doc, number);
        ASSERT_TRUE(stored.has_value()) << stored.error();
        const std::string xml = doc.xml();
        // Computed here over the exact bytes of the document and for the same environment as the
        // database, so the values agree only if the store used both as well. The span does not own
        // its bytes; xml has to outlive it.
        const auto local =
            ksef::local_verification(records::KsefEnvironment::test, number, doc.issue_date,
                                     std::span(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()));
        ASSERT_TRUE(local.has_value());
        const std::string got = scalar(
            "SELECT IFNULL(ksef_reference_number, 'NULL') || '|' || IFNULL(verification_code, 'NULL') || '|' || "
            "IFNULL(upo_timestamp, 'NULL') || '|' || IFNULL(qr_code_url, 'NULL') || '|' || IFNULL(upo_xml, 'NULL') "
            "FROM invoices WHERE ksef_number = ?",
            {number});
        // "L" in the code's place is the local code, in the link's place the local link.
        std::vector<std::string> fields;
        // Splits at the bars. In NULL|L|NULL|L|NULL the first bar is at 4, so the first field is
        // characters 0 to 3 and the next starts at 5. At the last field find returns npos, substr
        // stops at the end of the text, and the loop ends.
        for (std::size_t from = 0, bar = 0; bar != std::string::npos; from = bar + 1)
            fields.push_back(c.expected.substr(from, (bar = c.expected.find('|', from)) - from));
        // Fatal on purpose: the lines below index the fields directly.
        ASSERT_EQ(fields.size(), 5u);
        if (fields[1] == "L") fields[1] = local->verification_code;
        if (fields[3] == "L") fields[3] = local->url;
        const std::string expected = fields[0] + "|" + fields[1] + "|" + fields[2] + "|" + fields[3] + "|" + fields[4];
        EXPECT_EQ(got, expected);
    }
}

// The second company has the same NIP as the first, so the NIP alone cannot decide between them
// and the party's name has to.
TEST_F(StoreTest, RoutingByNameParksUnmappedNamesAndFollowsRules) {
    const auto other = add_company("Firma Oddział");
    run("INSERT INTO app_preferences (key, value) VALUES ('split_profiles_by_name', 'true')");
    Doc doc;
    auto parked = store(doc, ksef_number(1));
    ASSERT_TRUE(parked.has_value()) << parked.error();
    EXPECT_EQ(*parked, (StoreOutcome{Kind::Parked, company_}));
    // A parked document is not counted as synced: storing it again gives Parked, not
    // SkippedDuplicate. The count of 1 below shows that no second pending row was added.
    EXPECT_EQ(*store(doc, ksef_number(1)), (StoreOutcome{Kind::Parked, company_}));
    EXPECT_EQ(scalar("SELECT COUNT(*) || '|' || party_name || '|' || direction FROM pending_invoice_assignments"),
              "1|Firma|received");
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 0);

    // With a rule for the name, the next document goes to the company of the rule, though the
    // store was called for company_. A new KSeF number keeps the parked document out of it.
    run("INSERT INTO profile_name_routes (nip, party_name, company_id) VALUES (?, 'Firma', ?)", {kCompanyNip, other});
    auto routed = store(doc, ksef_number(2));
    ASSERT_TRUE(routed.has_value()) << routed.error();
    EXPECT_EQ(*routed, (StoreOutcome{Kind::New, other}));
    // The number is recorded as synced under the company that received the invoice.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ksef_synced_numbers WHERE company_id = ? AND ksef_number = ?",
                    {other, ksef_number(2)}),
              1);
}

// The trigger refuses the line items, one part of the document, so the checks show that the
// invoice row and the synced mark do not survive without them.
TEST_F(StoreTest, AFailingPartLeavesNothingOfTheDocument) {
    run("CREATE TRIGGER refuse_lines BEFORE INSERT ON invoice_line_items BEGIN SELECT RAISE(ABORT, 'odmowa'); END");
    auto outcome = store(Doc{}, ksef_number(1));
    ASSERT_FALSE(outcome.has_value());
    // The store's own message comes first, followed by the text SQLite raised.
    EXPECT_EQ(outcome.error(), "Nie udało się zapisać pozycji faktury: odmowa");
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ksef_synced_numbers"), 0);
    EXPECT_TRUE(sink_->events().empty());
}

// A chunk's documents share one transaction: a failing document rolls back alone, the rest
// commit together, and nothing is announced before the commit (or at all without one).
TEST_F(StoreTest, AChunkKeepsItsGoodDocumentsWhenOneFails) {
    // The WHEN clause limits the refusal to one invoice number, so the documents before and after
    // it in the same transaction go through.
    run("CREATE TRIGGER refuse_bad BEFORE INSERT ON invoices WHEN NEW.invoice_number = 'FV/ZLA/2026' BEGIN "
        "SELECT RAISE(ABORT, 'odmowa'); END");
    auto parsed = [](const std::string& number) {
        Doc doc;
        doc.number = number;
        return *invoice_xml::parse_fa3_xml(doc.xml());
    };
    const std::string numbers[] = {"FV/1/2026", "FV/ZLA/2026", "FV/3/2026"};
    {
        // Lives in its own block so that it is destroyed, and its transaction rolled back, before
        // the counts below are read.
        auto chunk = ksef_sync::ChunkStore::begin(*pool_, state_, sink_);
        ASSERT_TRUE(chunk.has_value()) << chunk.error();
        for (int i = 0; i < 3; ++i) {
            auto stored = chunk->store(company_, ksef_number(i + 1), parsed(numbers[i]), true);
            EXPECT_EQ(stored.has_value(), i != 1) << numbers[i];
        }
        EXPECT_TRUE(sink_->events().empty());
        // Dropped without a commit: nothing stays, nothing is announced.
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 0);
    EXPECT_TRUE(sink_->events().empty());

    // Uses the same three KSeF numbers again. Had the dropped chunk left any of them marked as
    // synced, that document would now be skipped and the list below would be shorter.
    auto chunk = ksef_sync::ChunkStore::begin(*pool_, state_, sink_);
    ASSERT_TRUE(chunk.has_value()) << chunk.error();
    for (int i = 0; i < 3; ++i) (void)chunk->store(company_, ksef_number(i + 1), parsed(numbers[i]), true);
    ASSERT_TRUE(chunk->commit().has_value());
    // The inner query fixes the order by id, since group_concat alone promises none.
    EXPECT_EQ(scalar("SELECT group_concat(invoice_number, ',') FROM (SELECT invoice_number FROM invoices ORDER BY id)"),
              "FV/1/2026,FV/3/2026");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ksef_synced_numbers"), 2);
    // Each document has the one default line, so two lines means two documents and nothing left of
    // the refused one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_line_items"), 2);
    EXPECT_EQ(sink_->events("invoice:received-from-sync").size(), 2u);
}

// The prefix is accepted when exactly ten digits stand before a hyphen, with spaces around the
// text ignored. No hyphen, nine digits and eleven digits are each refused.
TEST(Subject3Helpers, UnitNipAndDirection) {
    const struct {
        const char* idwew;
        std::optional<std::string> nip;
    } prefixes[] = {{"  5260250274-00001 ", "5260250274"},
                    {"5260250274", std::nullopt},
                    {"526025027-00001", std::nullopt},
                    {"52602502740-00001", std::nullopt}};
    for (const auto& p : prefixes) {
        auto nip = ksef_sync::idwew_nip_prefix(p.idwew);
        // Turns a refusal into nullopt, so good and bad inputs can be compared with the table in
        // the same way.
        EXPECT_EQ(nip ? std::optional<std::string>(*nip) : std::nullopt, p.nip) << p.idwew;
    }
    EXPECT_NE(ksef_sync::idwew_nip_prefix("5260250274").error().find(
                  "Nieprawidłowy format identyfikatora wewnętrznego jednostki '5260250274'"),
              std::string::npos);
    invoice_xml::ParsedInvoice parsed;
    parsed.seller.tax_id_value = "PL 526-025-02-74";
    // False means the seller is the unit with the given NIP. The two texts differ, but without the
    // country prefix, space and hyphens both are 5260250274. An empty or different NIP gives true.
    EXPECT_FALSE(ksef_sync::subject3_direction(parsed, "526-025-02-74"));
    EXPECT_TRUE(ksef_sync::subject3_direction(parsed, ""));
    EXPECT_TRUE(ksef_sync::subject3_direction(parsed, "1234563218"));
    // The same digits held as a PESEL are not a NIP, so they no longer match.
    parsed.seller.tax_id_type = invoice_xml::TaxIdType::PESEL;
    EXPECT_TRUE(ksef_sync::subject3_direction(parsed, "5260250274"));
}

}  // namespace
}  // namespace fakton::sync_test
