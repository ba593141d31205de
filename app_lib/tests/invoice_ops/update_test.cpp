// Editing invoices on a real database: which statuses may be edited and what the edit does to
// them, the stored values it keeps, the rollback of a failed write, an edit racing a
// finalisation from another connection, and the NBP refresh with its events.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <SQLiteCpp/Database.h>

#include "commands/invoices/create.hpp"
#include "commands/invoices/finalize.hpp"
#include "commands/invoices/read.hpp"
#include "commands/invoices/update.hpp"
#include "ops_db.hpp"
#include "support/log_capture.hpp"

namespace fakton::ops_test {
namespace {

using commands::invoices::update_invoice_core;
using commands::invoices::update_invoice_unguarded;
using db::models::CreateInvoicePayload;
using test::NbpReply;

// Expected by both the direct write test and the two-connection test, so a status change has to
// end in the same message whichever way it is met.
constexpr const char* kStatusChanged = "Status faktury zmienił się w trakcie operacji — odśwież i spróbuj ponownie";

class UpdateTest : public OpsDb {
protected:
    // Unwraps the core result to the invoice alone and loses pending_nbp_rate, so the tests that
    // look at the pending rate call update_invoice_core themselves. The payload comes in by value,
    // which lets a test reuse one request for several edits.
    util::Result<db::models::InvoiceWithDetails> edit(std::int64_t id, CreateInvoicePayload p) {
        auto result = update_invoice_core(pool(), rates(), company_, id, std::move(p));
        if (!result) return std::unexpected(result.error());
        return std::move(result->invoice);
    }
};

// One invoice passes through all the statuses in turn. The refused ones come first, while the
// stored total is still the created one; the rejected edit then changes it and leaves a draft for
// the next step.
TEST_F(UpdateTest, EditableStatusesAndWhatTheEditDoesToThem) {
    const auto id = create(request("FV/1/2025")).invoice.id;
    auto edited = request("FV/1/2025");
    edited.line_items[0].unit_net_price = 200;

    for (const char* locked : {"ready_to_send", "sending", "pending", "accepted", "synced"}) {
        SCOPED_TRACE(locked);
        // Plain SQL sets the status, so each pass starts from exactly this status without the
        // application's own transitions.
        run("UPDATE invoices SET ksef_status = ? WHERE id = ?", {std::string(locked), id});
        auto refused = edit(id, edited);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(),
                  "Można edytować tylko faktury w statusie szkic, zewnętrzna lub odrzucone. Faktury do wysłania należy "
                  "najpierw cofnąć do szkicu.");
        // The refused request would have raised the total to 200, so 100.0 shows that nothing was
        // written before the refusal.
        EXPECT_EQ(scalar("SELECT net_total FROM invoices WHERE id = ?", {id}), "100.0");
    }

    // All the leftovers of a rejected sending are set at once, so one edit shows which go and
    // which stay: the error, the reference and the XML are cleared, while the read mark and the
    // KSeF number survive.
    run("UPDATE invoices SET ksef_status = 'rejected', ksef_send_error = 'Błąd 450', ksef_reference_number = 'REF', "
        "xml_content = '<Faktura/>', is_read = 1, ksef_number = 'KSEF-X' WHERE id = ?",
        {id});
    auto back = edit(id, edited);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->invoice.ksef_status, records::KsefStatus::draft);
    EXPECT_EQ(back->invoice.ksef_send_error, std::nullopt);
    EXPECT_EQ(back->invoice.ksef_reference_number, std::nullopt);
    EXPECT_EQ(back->xml_content, std::nullopt);
    EXPECT_TRUE(back->invoice.is_read);
    EXPECT_EQ(back->invoice.ksef_number, "KSEF-X");
    EXPECT_DOUBLE_EQ(back->invoice.net_total, 200.0);

    // The edit above left a draft, so this shows that the error is cleared by an edit of a draft
    // too, not just on the way from rejected to draft.
    run("UPDATE invoices SET ksef_send_error = 'kolejka' WHERE id = ?", {id});
    EXPECT_EQ(edit(id, edited)->invoice.ksef_send_error, std::nullopt);

    // A rejected invoice that the request says was received comes back as local.
    run("UPDATE invoices SET ksef_status = 'rejected' WHERE id = ?", {id});
    auto received = edited;
    received.direction = records::Direction::received;
    EXPECT_EQ(edit(id, received)->invoice.ksef_status, records::KsefStatus::local);
}

// The edited invoice owns FV/1/2025 and a second one holds FV/2/2025 as the number to collide
// with.
TEST_F(UpdateTest, NumberRules) {
    const auto id = create(request("FV/1/2025")).invoice.id;
    create(request("FV/2/2025"));

    auto no_number = request();
    // The bad VAT rate sits in the same payload as the number problem, so the order of the two
    // checks decides which message comes back.
    no_number.line_items[0].vat_rate = "99";
    auto refused = edit(id, no_number);
    ASSERT_FALSE(refused);
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // rest of the message free.
    EXPECT_EQ(refused.error().rfind("pozycja 1: ", 0), 0u) << refused.error();  // lines come first
    // A number made of blanks counts as missing. It agrees with the trimming at the end of this
    // test: what is left after trimming decides.
    refused = edit(id, request("  "));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Numer faktury jest wymagany przy edycji");

    refused = edit(id, request("FV/2/2025"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("Faktura o numerze FV/2/2025 już istnieje", 0), 0u) << refused.error();
    // An issued number stays unique even when the request allows a duplicate.
    auto allowed = request("FV/2/2025");
    allowed.allow_duplicate = true;
    refused = edit(id, allowed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("Faktura o numerze FV/2/2025 już istnieje", 0), 0u) << refused.error();
    // Its own number never counts, and blanks are not stored.
    auto own = edit(id, request(" FV/1/2025 "));
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(own->invoice.invoice_number, "FV/1/2025");
}

// An invoice keeps its own copy of the contractor data. The test tells apart three sources for
// that copy after an edit: the stored snapshot, the contractors table and the data typed into the
// request.
TEST_F(UpdateTest, ContractorSnapshotRules) {
    const auto contractor = run(
        "INSERT INTO contractors (name, nip, tax_id_type, tax_id_value, country_code, company_id) "
        "VALUES ('Stary Sp.', '1111111111', 'NIP', '1111111111', 'PL', ?)",
        {company_});
    auto with_id = request("FV/1/2025");
    with_id.contractor_id = contractor;
    // The snapshot is taken here, before the rename below, so the old and the new name show which
    // source an edit used.
    const auto id = create(with_id).invoice.id;
    run("UPDATE contractors SET name = 'Nowy Sp.' WHERE id = ?", {contractor});

    // The request names the contractor the invoice already has, so the stored copy stays although
    // the contractors row has changed.
    EXPECT_EQ(edit(id, with_id)->contractor_snapshot->name, "Stary Sp.");
    // With the stored link gone, the same contractor_id in the request counts as a new choice and
    // the data is read afresh from contractors.
    run("UPDATE invoices SET contractor_id = NULL WHERE id = ?", {id});
    EXPECT_EQ(edit(id, with_id)->contractor_snapshot->name, "Nowy Sp.");

    // Typed data without a country keeps the stored country, even one the dictionary dropped.
    run("UPDATE invoices SET contractor_country_code = 'YU' WHERE id = ?", {id});
    // This request carries no contractor_id, so the typed fields are used and the link to the
    // contractors row ends up empty.
    auto inline_data = request("FV/1/2025");
    inline_data.contractor_street.reset();
    inline_data.contractor_address_line1 = "Knez Mihailova 1";
    auto kept = edit(id, inline_data);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->contractor_snapshot->country_code, "YU");
    EXPECT_EQ(kept->invoice.contractor_id, std::nullopt);
}

// advance_invoice_ids is an optional inside an optional. Outer empty means the field was left out
// and the links stay; outer set with nothing inside means the links are dropped; a list inside
// names the links to store.
TEST_F(UpdateTest, SettlementLinksAreKeptWhenLeftOutAndDroppedWhenEmpty) {
    auto adv = request("ZAL/1");
    adv.invoice_type = records::InvoiceType::ADVANCE;
    const auto advance = create(adv).invoice.id;
    // A settlement can link an advance only once it is past draft; the failed write test below
    // relies on a draft advance being refused.
    run("UPDATE invoices SET ksef_status = 'accepted' WHERE id = ?", {advance});
    auto settlement = request("ROZ/1");
    settlement.invoice_type = records::InvoiceType::SETTLEMENT;
    settlement.advance_invoice_ids.emplace(std::vector<std::int64_t>{advance});
    const auto id = create(settlement).invoice.id;

    auto left_out = settlement;
    left_out.advance_invoice_ids.reset();
    EXPECT_EQ(edit(id, left_out)->advance_links.size(), 1u);
    auto emptied = settlement;
    // emplace sets the outer optional and leaves the inner one empty. Assigning std::nullopt would
    // empty the outer one instead and mean the same as the reset() above.
    emptied.advance_invoice_ids.emplace(std::nullopt);
    EXPECT_EQ(edit(id, emptied)->advance_links.size(), 0u);
}

// The edit fails in the middle of its transaction, after some tables have been changed. The second
// line and the additional subject give the child tables something to lose if the rollback were
// incomplete.
TEST_F(UpdateTest, FailedWriteLeavesEverythingAsItWas) {
    auto original = request("FV/1/2025");
    original.line_items.push_back(line("Druga", 2, 10, "8"));
    original.additional_subjects.push_back({.name = "Odbiorca", .country_code = "PL", .rola = 2});
    const auto before = create(original);

    // Lines are replaced before the advance check refuses the draft advance.
    auto adv = request("ZAL/1");
    adv.invoice_type = records::InvoiceType::ADVANCE;
    const auto draft_advance = create(adv).invoice.id;
    // This request has one line and no additional subject, so any part of it that survived would
    // differ from the original.
    auto bad = request("FV/1/2025");
    bad.invoice_type = records::InvoiceType::SETTLEMENT;
    bad.advance_invoice_ids.emplace(std::vector<std::int64_t>{draft_advance});
    test::LogCapture logs;
    auto failed = edit(before.invoice.id, bad);
    ASSERT_FALSE(failed);
    // Unchanged data alone would also fit a refusal before the write. The log line proves that the
    // write had begun and was rolled back.
    EXPECT_TRUE(logs.contains("app_lib::commands::invoices::update",
                              "update_invoice id=" + std::to_string(before.invoice.id) + ": edycja wycofana w całości"));

    auto after = commands::invoices::fetch_invoice_details(pool(), before.invoice.id, company_);
    ASSERT_TRUE(after);
    // Compares the whole record with what create returned, so lines, subjects and links are
    // covered as well as the header.
    EXPECT_EQ(*after, before);
}

// Calls the write step directly with data prepared beforehand. That stands for the moment between
// the checks and the write, with no threads or timing involved.
TEST_F(UpdateTest, StatusChangeOrDeletionBeforeTheWriteIsReported) {
    const auto id = create(request("FV/1/2025")).invoice.id;
    auto prepared = request("FV/1/2025");
    const commands::invoices::PricedLines priced = *commands::invoices::price_lines(prepared.line_items);
    // The write keeps pointers to prepared and priced, so both must outlive the two calls below.
    commands::invoices::InvoiceUpdateWrite write{
        .company_id = company_, .invoice_id = id, .request = &prepared, .invoice_number = "FV/1/2025",
        .currency_code = "PLN", .payment_method = "transfer", .priced = &priced};

    // Another process finalised it after the checks saw a draft.
    run("UPDATE invoices SET ksef_status = 'ready_to_send' WHERE id = ?", {id});
    auto raced = commands::invoices::write_invoice_update(pool(), write);
    ASSERT_FALSE(raced);
    EXPECT_EQ(raced.error(), kStatusChanged);
    EXPECT_EQ(status_of(id), "ready_to_send");
    // The original line is still the only one: the refused write neither removed it nor added its
    // own beside it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_line_items WHERE invoice_id = ?", {id}), 1);

    run("DELETE FROM invoices WHERE id = ?", {id});
    // The same write now meets no row at all and has to say so, rather than report a changed
    // status.
    auto gone = commands::invoices::write_invoice_update(pool(), write);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "Faktura nie istnieje lub nie należy do aktywnej firmy");
}

// Meets the same race through the full edit, with a real lock held by a second connection. The
// finalisation is played by a plain UPDATE of the status.
TEST_F(UpdateTest, EditRacingAFinalisationFromAnotherConnection) {
    add_offline_certificate(company_);
    const auto id = create(request("FV/1/2025")).invoice.id;

    // The second connection holds the write lock while the edit reads; the finalisation
    // commits once the edit has done its checks and waits for the lock.
    SQLite::Database other((dir_ / "fakton-test.db").string(), SQLite::OPEN_READWRITE);
    other.exec("PRAGMA busy_timeout = 10000");
    // IMMEDIATE takes the write lock at once. The update that follows stays invisible to the
    // pool's connections until COMMIT, so the checks of the edit still see a draft.
    other.exec("BEGIN IMMEDIATE");
    other.exec("UPDATE invoices SET ksef_status = 'ready_to_send' WHERE id = " + std::to_string(id));

    // The capture has to exist before the edit starts, or the line that the loop below waits for
    // could be missed.
    test::LogCapture logs;
    auto edited = request("FV/1/2025");
    edited.line_items[0].unit_net_price = 500;
    // launch::async forces a separate thread. A deferred task would not start until get(), and the
    // loop would wait for a log line that cannot come yet.
    auto result =
        std::async(std::launch::async, [&] { return update_invoice_core(pool(), rates(), company_, id, edited); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The log line marks the gap between checks and write, so its text is part of what this test
    // depends on. The deadline lets the test go on to its assertions even if the line never
    // appears.
    while (!logs.contains("app_lib::commands::invoices::update", "checks done, writing") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    other.exec("COMMIT");

    auto outcome = result.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), kStatusChanged);
    EXPECT_EQ(status_of(id), "ready_to_send");
    // The edit would have stored 500, so 100.0 shows that it lost the race completely.
    EXPECT_EQ(scalar("SELECT net_total FROM invoices WHERE id = ?", {id}), "100.0");
}

// Covers a failure in COMMIT itself, where every statement before it has succeeded. The edit and
// the creation each commit on their own and have their own message, so both are tried.
TEST_F(UpdateTest, FailedCommitIsRolledBackBeforeTheConnectionIsReused) {
    const auto id = create(request("FV/1/2025")).invoice.id;
    // A deferred foreign key fails only at COMMIT.
    run("CREATE TABLE commit_guard (company INTEGER REFERENCES company_config (id) DEFERRABLE INITIALLY DEFERRED)");
    // No company_config row has the id -1, so the trigger's insert breaks the foreign key, yet the
    // check waits until COMMIT. The invoice above was created before the triggers and is not
    // affected.
    run("CREATE TRIGGER fail_commit_on_insert AFTER INSERT ON invoices BEGIN INSERT INTO commit_guard VALUES (-1); END");
    run("CREATE TRIGGER fail_commit_on_update AFTER UPDATE ON invoices BEGIN INSERT INTO commit_guard VALUES (-1); END");

    // After each failure another connection can write at once: no pooled connection kept
    // the write lock of the failed transaction.
    SQLite::Database other((dir_ / "fakton-test.db").string(), SQLite::OPEN_READWRITE);
    // The short timeout makes a lock left behind show up quickly as an error instead of a long
    // wait.
    other.exec("PRAGMA busy_timeout = 200");

    auto edited = request("FV/1/2025");
    edited.line_items[0].unit_net_price = 300;
    auto failed = edit(id, edited);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Nie udało się zatwierdzić edycji faktury id=" + std::to_string(id) +
                                  ": FOREIGN KEY constraint failed");
    // Dropping the trigger needs the write lock, so the statement is itself the check: SQLiteCpp
    // throws if the database is still locked.
    other.exec("DROP TRIGGER fail_commit_on_update");

    auto not_created = commands::invoices::create_invoice_core(pool(), rates(), company_, request("FV/2/2025"));
    ASSERT_FALSE(not_created);
    EXPECT_EQ(not_created.error(), "Nie udało się zatwierdzić tworzenia dokumentu: FOREIGN KEY constraint failed");
    other.exec("DROP TRIGGER fail_commit_on_insert");

    EXPECT_EQ(scalar("SELECT net_total FROM invoices WHERE id = ?", {id}), "100.0");
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 1);
    // The rows added by the triggers belong to the failed transactions and must be gone with them.
    EXPECT_EQ(count("SELECT COUNT(*) FROM commit_guard"), 0);
}

class UpdateNbpTest : public UpdateTest {
protected:
    // The rate info given in the request is dated 2025-03-07, while the NBP rate stored for this
    // issue date is dated 2025-03-10. The two are kept apart, and the tests below follow the
    // second.
    std::int64_t euro_invoice() {
        auto p = request("FV/EUR/1");
        p.currency_code = "EUR";
        p.issue_date = "2025-03-11";
        p.exchange_rate_info = db::models::ExchangeRateInfo{4.25, "2025-03-07", "046/A/NBP/2025"};
        return create(p).invoice.id;
    }
    // Repeats the currency and rate info of euro_invoice, so the dates are what an edit changes.
    CreateInvoicePayload euro_edit(const std::string& issue_date) {
        auto p = request("FV/EUR/1");
        p.currency_code = "EUR";
        p.issue_date = issue_date;
        p.sale_date = issue_date;
        p.exchange_rate_info = db::models::ExchangeRateInfo{4.25, "2025-03-07", "046/A/NBP/2025"};
        return p;
    }
};

// The core edit does not fetch a missing rate; it returns the currency and date still to be looked
// up. The steps build on each other, each starting from the invoice the previous one stored.
TEST_F(UpdateNbpTest, PendingRateFollowsTheCurrencyAndIssueDate) {
    const auto id = euro_invoice();
    ASSERT_EQ(scalar("SELECT nbp_rate_date FROM invoices WHERE id = ?", {id}), "2025-03-10");

    auto same = update_invoice_core(pool(), rates(), company_, id, euro_edit("2025-03-11"));
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(same->pending_nbp_rate, std::nullopt);
    EXPECT_EQ(same->invoice.invoice.nbp_rate_date, "2025-03-10");

    // The stored rate belonged to the old issue date, so it is removed at once and not kept until
    // a new one arrives.
    auto moved = update_invoice_core(pool(), rates(), company_, id, euro_edit("2025-04-18"));
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->invoice.invoice.nbp_rate, std::nullopt);
    EXPECT_EQ(moved->pending_nbp_rate, (commands::invoices::PendingNbpRate{"EUR", "2025-04-18"}));
    // Still without a stored rate: pending again even with nothing changed.
    EXPECT_TRUE(update_invoice_core(pool(), rates(), company_, id, euro_edit("2025-04-18"))->pending_nbp_rate);

    auto to_pln = request("FV/EUR/1");
    to_pln.issue_date = "2025-04-18";
    // The invoice still has no NBP rate here, but in PLN it needs none, so nothing is pending.
    auto pln = update_invoice_core(pool(), rates(), company_, id, to_pln);
    ASSERT_TRUE(pln) << pln.error();
    EXPECT_EQ(pln->pending_nbp_rate, std::nullopt);
}

// Goes through the outer function, which runs the core edit, looks up the pending rate and then
// emits the events.
TEST_F(UpdateNbpTest, RefreshStoresTheRateAndTellsTheWindow) {
    const auto id = euro_invoice();
    RecordingSink events;
    auto edited = update_invoice_unguarded(rates(), events, pool(), company_, id, euro_edit("2025-04-18"));
    ASSERT_TRUE(edited) << edited.error();
    // Issued on 2025-04-18, the invoice gets the rate of the day before, 2025-04-17.
    EXPECT_EQ(edited->invoice.nbp_rate_date, "2025-04-17");
    ASSERT_EQ(events.events().size(), 1u);
    EXPECT_EQ(events.events()[0].name, "invoice:updated");
    EXPECT_EQ(events.events()[0].payload, nlohmann::json(id));

    // NBP down: an edit that states its VAT rate stands without the NBP rate; the missing rate
    // is told before the update. One that leaves its VAT rate to NBP is refused, nothing written.
    nbp_.script(std::vector<NbpReply>(80, NbpReply::status_only(503)));
    RecordingSink refused;
    auto unpriced = update_invoice_unguarded(rates(), refused, pool(), company_, id, euro_edit("2025-04-23"));
    ASSERT_FALSE(unpriced);
    EXPECT_TRUE(unpriced.error().starts_with("Nie udało się pobrać kursu NBP dla EUR: ")) << unpriced.error();
    EXPECT_TRUE(refused.events().empty());
    // The date from the first edit is still there, so the refusal came without a partial write.
    EXPECT_EQ(scalar("SELECT issue_date FROM invoices WHERE id = ?", {id}), "2025-04-18");
    RecordingSink down;
    auto stated = euro_edit("2025-04-23");
    stated.vat_exchange_rate = 4.25;
    auto without = update_invoice_unguarded(rates(), down, pool(), company_, id, stated);
    ASSERT_TRUE(without) << without.error();
    EXPECT_EQ(without->invoice.nbp_rate, std::nullopt);
    ASSERT_EQ(down.events().size(), 2u);
    EXPECT_EQ(down.events()[0].name, "invoice:nbp-rate-missing");
    EXPECT_EQ(down.events()[0].payload["invoice_id"], id);
    EXPECT_EQ(down.events()[1].name, "invoice:updated");

    // A failing core emits nothing.
    run("UPDATE invoices SET ksef_status = 'ready_to_send' WHERE id = ?", {id});
    RecordingSink none;
    EXPECT_FALSE(update_invoice_unguarded(rates(), none, pool(), company_, id, euro_edit("2025-04-23")));
    EXPECT_TRUE(none.events().empty());
}

}  // namespace
}  // namespace fakton::ops_test
