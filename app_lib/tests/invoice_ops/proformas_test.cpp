// Pro-formas: their numbers, allocated inside the creation's transaction; the status guard;
// cancelling; the conversion into an invoice as one transaction, with its races and failures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "commands/invoices/finalize.hpp"
#include "commands/invoices/numbering.hpp"
#include "commands/proformas.hpp"
#include "db/pool.hpp"
#include "ops_db.hpp"

namespace fakton::ops_test {
namespace {

using namespace commands::proformas;
using records::ProformaStatus;

// Pro-forma numbers carry the current year, not the 2025 of the request's dates, so the expected
// numbers have to come from the clock too. tm_year counts from 1900.
std::int32_t this_year() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_year + 1900;
}

// Leading zeros and a plus sign are accepted, so 007 reads as 7. The prefix is case-sensitive, the
// year must be the one asked for and written with four digits, and nothing may follow it.
TEST(ProformaNumbers, ParseSequence) {
    struct Case {
        const char* number;
        std::optional<std::int64_t> seq;
    };
    const Case cases[] = {
        {"PF/9/2025", 9},   {"PF/007/2025", 7},  {"PF/+8/2025", 8},       {"pf/8/2025", std::nullopt},
        {"PF/8/2025/x", std::nullopt}, {"PF/8a/2025", std::nullopt}, {"PF/8/25", std::nullopt},
        {"PF//2025", std::nullopt},    {"PF/8/2024", std::nullopt},  {"FV/8/2025", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_proforma_seq(c.number, 2025), c.seq) << c.number;
}

class ProformaTest : public OpsDb {
protected:
    std::string year() const { return std::to_string(this_year()); }
    // Always asks for the number FV/1/2025, so repeated calls also show that the requested number
    // is not used; otherwise two pro-formas would get the same one.
    db::models::InvoiceWithDetails proforma() {
        auto created = create_proforma_core(pool(), rates(), company_, request("FV/1/2025"));
        if (!created) {
            ADD_FAILURE() << created.error();
            return {};
        }
        return std::move(created->invoice);
    }
    // Gives "pending -" or, for example, "realized 7". Without ifnull an empty link would make the
    // whole concatenation NULL and hide the status.
    std::string state(std::int64_t id) {
        return scalar("SELECT proforma_status || ' ' || ifnull(realized_as_invoice_id, '-') FROM invoices WHERE id = ?",
                      {id});
    }
    // A date in paid asks for an invoice that is already paid on that day; without one it is made
    // unpaid.
    util::Result<db::models::InvoiceWithDetails> convert(std::int64_t id, db::models::ProformaConvertTarget target,
                                                         std::optional<std::string> paid = std::nullopt) {
        auto made = convert_proforma_to_invoice_core(pool(), rates(), company_, id, {target, std::move(paid)});
        if (!made) return std::unexpected(std::move(made.error()));
        return std::move(made->invoice);
    }
};

// The invoice a conversion makes is a draft; the form must not offer its number again, nor may
// a creation given that number store it.
TEST_F(ProformaTest, ProposalAfterAConversionIsTheNextNumber) {
    const auto vat = convert(proforma().invoice.id, db::models::ProformaConvertTarget::vat);
    ASSERT_TRUE(vat) << vat.error();
    // The date is taken from the invoice just made, so that the proposal is asked for in the same
    // numbering period. The pattern contains the year, and another date could belong to another
    // sequence.
    const auto date = commands::invoices::parse_issue_date(vat->invoice.issue_date);
    ASSERT_TRUE(date);
    const auto proposed = commands::invoices::get_next_invoice_number(pool(), company_, std::nullopt, *date);
    ASSERT_TRUE(proposed) << proposed.error();
    const auto seq = commands::invoices::parse_seq_from_invoice_number("FV/{NNN}/{YYYY}", vat->invoice.invoice_number);
    ASSERT_TRUE(seq) << vat->invoice.invoice_number;
    // If the conversion used sequence 1, the proposal must carry 2, even though the invoice that
    // holds 1 is only a draft.
    EXPECT_EQ(*proposed, commands::invoices::format_invoice_number("FV/{NNN}/{YYYY}", *seq + 1, *date));

    // The same number and issue date are sent again with duplicates allowed. That permission does
    // not extend to a number already taken.
    auto again = request(vat->invoice.invoice_number);
    again.issue_date = vat->invoice.issue_date;
    again.allow_duplicate = true;  // what "Zapisz mimo to" sends
    auto refused = commands::invoices::create_invoice_core(pool(), rates(), company_, again);
    ASSERT_FALSE(refused);
    // rfind with position 0 tests for a prefix, so the rest of the message is free to change.
    EXPECT_EQ(refused.error().rfind("Faktura o numerze " + vat->invoice.invoice_number + " już istnieje", 0), 0u)
        << refused.error();
}

// The numbers end up as 10 and 9 for this year and 99 for the last. The next is the highest of
// this year plus one, 11. Comparing them as text would put 9 above 10 and give 10 again, and
// counting last year's would give 100.
TEST_F(ProformaTest, NumbersCountEveryStatusOfTheYear) {
    const auto first = proforma();
    EXPECT_EQ(first.invoice.invoice_number, "PF/1/" + year());  // the request's number is replaced
    EXPECT_EQ(first.invoice.document_kind, records::DocumentKind::proforma);
    EXPECT_EQ(first.invoice.proforma_status, ProformaStatus::pending);
    // The rename comes before the second creation, which therefore already allocates above 10; its
    // number is then set back to 9, so the newest row does not hold the highest number.
    run("UPDATE invoices SET invoice_number = ? WHERE id = ?", {"PF/10/" + year(), first.invoice.id});
    const auto other = proforma();
    run("UPDATE invoices SET invoice_number = ?, proforma_status = 'cancelled' WHERE id = ?",
        {"PF/9/" + year(), other.invoice.id});
    run("INSERT INTO invoices (company_id, direction, document_kind, proforma_status, invoice_number, issue_date) "
        "VALUES (?, 'issued', 'proforma', 'pending', ?, '2020-01-01')",
        {company_, "PF/99/" + std::to_string(this_year() - 1)});
    EXPECT_EQ(allocate_proforma_number(pool(), company_), "PF/11/" + year());
}

// Reading the highest number and storing the new pro-forma must happen as one step. If two threads
// could read the same highest number, both would store it, and fewer than four distinct numbers
// would be counted.
TEST_F(ProformaTest, ConcurrentCreationsTakeDistinctNumbers) {
    std::vector<std::thread> creators;
    creators.reserve(4);
    for (int i = 0; i < 4; ++i)
        creators.emplace_back([&] { EXPECT_TRUE(create_proforma_core(pool(), rates(), company_, request())); });
    // The threads use the fixture through captured references, and the counts below are final only
    // once they have ended.
    for (auto& creator : creators) creator.join();
    EXPECT_EQ(count("SELECT COUNT(DISTINCT invoice_number) FROM invoices WHERE document_kind = 'proforma'"), 4);
    // The next number is 5, so the four creations took 1 to 4 without a gap.
    EXPECT_EQ(allocate_proforma_number(pool(), company_), "PF/5/" + year());
}

// The errors keep apart a document that is no pro-forma, an id not found for the company, and a
// pro-forma whose status is empty. Cancelling and converting share one guard: both need a pending
// pro-forma and name the status they found.
TEST_F(ProformaTest, StatusReadAndGuard) {
    const auto invoice = create(request("FV/1/2025"));
    EXPECT_EQ(load_proforma_status(pool(), company_, invoice.invoice.id).error(),
              "Dokument o id=" + std::to_string(invoice.invoice.id) + " nie jest pro-formą");
    EXPECT_EQ(load_proforma_status(pool(), company_, 999).error(),
              "Pro-forma o id=999 nie istnieje lub nie należy do tej firmy");
    const auto pf = proforma();
    run("UPDATE invoices SET proforma_status = NULL WHERE id = ?", {pf.invoice.id});
    EXPECT_EQ(load_proforma_status(pool(), company_, pf.invoice.id).error(),
              "Pro-forma o id=" + std::to_string(pf.invoice.id) + " ma pusty status — dane niespójne");

    const auto cancelled = proforma();
    ASSERT_TRUE(cancel_proforma_core(pool(), company_, cancelled.invoice.id));
    EXPECT_EQ(cancel_proforma_core(pool(), company_, cancelled.invoice.id).error(),
              "Nie można anulować pro-formy w statusie 'cancelled' — operacja możliwa tylko dla 'pending'");
    EXPECT_EQ(convert(cancelled.invoice.id, db::models::ProformaConvertTarget::vat).error(),
              "Nie można przekształcić pro-formy w statusie 'cancelled' — operacja możliwa tylko dla 'pending'");
}

// The status leaves pending between its read and the update: the update changes no row.
TEST_F(ProformaTest, ACancelThatLosesTheRaceSaysSoAndChangesNothing) {
    const auto pf = proforma();
    // RAISE(IGNORE) skips the update of the row without raising an error. The statement succeeds
    // but changes nothing, just as it would if another operation had moved the status on first.
    // This reproduces the race without a second thread.
    run("CREATE TRIGGER lost_race BEFORE UPDATE OF proforma_status ON invoices BEGIN SELECT RAISE(IGNORE); END");
    const auto lost = cancel_proforma_core(pool(), company_, pf.invoice.id);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error(), "Pro-forma została w międzyczasie zrealizowana lub anulowana przez inną operację");
    EXPECT_EQ(state(pf.invoice.id), "pending -");
}

// Follows one pro-forma through its whole cycle: converted, refused a second time, put back to
// pending, converted to an advance invoice, and last read with its link cleared. The steps build
// on each other, so their order matters.
TEST_F(ProformaTest, ConversionLinksBothWays) {
    const auto pf = proforma();
    const auto vat = convert(pf.invoice.id, db::models::ProformaConvertTarget::vat);
    ASSERT_TRUE(vat) << vat.error();
    EXPECT_EQ(vat->invoice.document_kind, records::DocumentKind::invoice);
    EXPECT_EQ(vat->invoice.invoice_type, records::InvoiceType::VAT);
    // The link is kept on both sides: the invoice names its pro-forma here, and the pro-forma
    // names the invoice in realized_as_invoice_id, which state() reads below.
    EXPECT_EQ(vat->invoice.parent_proforma_id, pf.invoice.id);
    EXPECT_FALSE(vat->invoice.is_paid);
    EXPECT_EQ(vat->invoice.ksef_status, records::KsefStatus::draft);
    EXPECT_NE(vat->invoice.invoice_number, pf.invoice.invoice_number);
    EXPECT_EQ(state(pf.invoice.id), "realized " + std::to_string(vat->invoice.id));
    EXPECT_EQ(convert(pf.invoice.id, db::models::ProformaConvertTarget::vat).error(),
              "Nie można przekształcić pro-formy w statusie 'realized' — operacja możliwa tylko dla 'pending'");
    const auto read = get_proforma_with_realized_invoice_core(pool(), company_, pf.invoice.id);
    ASSERT_TRUE(read);
    ASSERT_TRUE(read->realized_invoice);
    EXPECT_EQ(read->realized_invoice->invoice.id, vat->invoice.id);

    // The delete command puts the pro-forma back to pending; it converts again, here paid.
    run("DELETE FROM invoices WHERE id = ?", {vat->invoice.id});
    {
        // The revert works on a connection supplied by its caller. The block ends that
        // connection's use before the conversion below acquires one from the pool.
        auto conn = pool().acquire();
        ASSERT_TRUE(conn);
        revert_proforma_after_invoice_delete(**conn, company_, pf.invoice.id, vat->invoice.id);
    }
    EXPECT_EQ(state(pf.invoice.id), "pending -");
    // The payment date alone makes the difference: it sets both paid flags and is stored as the
    // payment date, whereas the first conversion had none and stayed unpaid.
    const auto advance = convert(pf.invoice.id, db::models::ProformaConvertTarget::advance, "2025-05-10");
    ASSERT_TRUE(advance) << advance.error();
    EXPECT_EQ(advance->invoice.invoice_type, records::InvoiceType::ADVANCE);
    EXPECT_TRUE(advance->invoice.is_paid);
    EXPECT_TRUE(advance->invoice.internal_is_paid);
    EXPECT_EQ(advance->invoice.payment_date, "2025-05-10");

    // An invoice deleted behind the commands' back leaves the link empty and the read whole.
    run("PRAGMA foreign_keys = ON");
    // Only the link is cleared; the status is not touched. Reading the pro-forma must still
    // succeed and simply return no invoice with it.
    run("UPDATE invoices SET realized_as_invoice_id = NULL WHERE id = ?", {pf.invoice.id});
    const auto unlinked = get_proforma_with_realized_invoice_core(pool(), company_, pf.invoice.id);
    ASSERT_TRUE(unlinked);
    EXPECT_FALSE(unlinked->realized_invoice);
    const auto ordinary = create(request("FV/7/2025"));
    EXPECT_EQ(convert(ordinary.invoice.id, db::models::ProformaConvertTarget::vat).error(),
              "Dokument o id=" + std::to_string(ordinary.invoice.id) + " nie jest pro-formą");
}

// Checks first that a late failure undoes the whole conversion, then that simultaneous conversions
// of the same pro-forma make one invoice between them.
TEST_F(ProformaTest, FailedOrLostConversionLeavesNoInvoice) {
    const auto pf = proforma();
    const auto before = count("SELECT COUNT(*) FROM invoices");
    // The trigger strikes when the new invoice is linked to its pro-forma, a step that needs the
    // invoice to be stored already. The unchanged count below therefore shows that the stored
    // invoice was rolled back.
    run("CREATE TRIGGER refuse_link BEFORE UPDATE OF parent_proforma_id ON invoices BEGIN SELECT RAISE(ABORT, "
        "'zablokowane'); END");
    const auto failed = convert(pf.invoice.id, db::models::ProformaConvertTarget::vat);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Nie udało się powiązać faktury z pro-formą")) << failed.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), before);
    EXPECT_EQ(state(pf.invoice.id), "pending -");
    // The trigger has to go before the threads start, or it would refuse their conversions as
    // well.
    run("DROP TRIGGER refuse_link");

    // Two of the three callers are expected to fail, so failures are not reported from the
    // threads; only successes are counted. The counter is atomic because the threads increment it
    // concurrently.
    std::atomic<int> converted = 0;
    std::vector<std::thread> callers;
    callers.reserve(3);
    for (int i = 0; i < 3; ++i)
        callers.emplace_back([&] {
            if (convert(pf.invoice.id, db::models::ProformaConvertTarget::vat)) ++converted;
        });
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(converted.load(), 1);
    // The invoice count matters as well as the number of successes: a losing caller must not leave
    // an invoice behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), before + 1);
}

// A document without a buyer: a pro-forma and a VAT draft may be saved so (a draft is not yet a
// document), but neither becomes one: the conversion and the finalisation refuse it, and the
// conversion leaves the pro-forma pending with no invoice made.
TEST_F(ProformaTest, ADocumentWithoutABuyerIsSavedButNotIssued) {
    // Clears the name, the NIP and the whole address, so that no part of the buyer is left to be
    // taken for one.
    const auto without_buyer = [this](std::optional<std::string> number) {
        auto p = request(std::move(number));
        p.contractor_name.reset();
        p.contractor_nip.reset();
        p.contractor_street.reset();
        p.contractor_building_number.reset();
        p.contractor_postal_code.reset();
        p.contractor_city.reset();
        return p;
    };
    // With an active offline certificate in place, the lack of one cannot be the reason why the
    // finalisation below is refused.
    add_offline_certificate(company_);

    // The pro-forma is saved.
    auto created = create_proforma_core(pool(), rates(), company_, without_buyer(std::nullopt));
    ASSERT_TRUE(created) << created.error();
    const auto pf = created->invoice.invoice;
    // Counted after the pro-forma is saved, since pro-formas are rows of the same table. An equal
    // count later means that no invoice was added.
    const auto invoices_before = count("SELECT COUNT(*) FROM invoices");

    // Its conversion, to either target, is refused with the reason and what to do.
    for (const auto target : {db::models::ProformaConvertTarget::vat, db::models::ProformaConvertTarget::advance}) {
        // Both targets are tried on the same pro-forma. That works only because a refusal leaves
        // it pending; otherwise the second attempt would fail on its status and with another
        // message.
        const auto converted = convert(pf.id, target);
        ASSERT_FALSE(converted);
        EXPECT_EQ(converted.error(), "Pro-forma " + pf.invoice_number +
                                         " nie ma nabywcy, a faktura musi go mieć. Wpisz kontrahenta w pro-formie i "
                                         "przekształć ją ponownie.");
        EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), invoices_before);
        EXPECT_EQ(state(pf.id), "pending -");
    }
    // A blank name is no buyer either; once one is written the conversion goes through.
    run("UPDATE invoices SET contractor_name = '   ' WHERE id = ?", {pf.id});
    EXPECT_FALSE(convert(pf.id, db::models::ProformaConvertTarget::vat));
    // Writing the name alone is enough for the conversion; the NIP and the address stay empty.
    run("UPDATE invoices SET contractor_name = 'Nabywca sp. z o.o.' WHERE id = ?", {pf.id});
    const auto converted = convert(pf.id, db::models::ProformaConvertTarget::vat);
    ASSERT_TRUE(converted) << converted.error();
    ASSERT_TRUE(converted->contractor_snapshot);
    // The new invoice carries the name as it was written after the pro-forma was created, so the
    // conversion reads the current row.
    EXPECT_EQ(converted->contractor_snapshot->name, "Nabywca sp. z o.o.");

    // A VAT draft is saved without a buyer; its finalisation is refused.
    const auto draft = create(without_buyer("FV/5/2025"));
    // create() returns an empty invoice after an error, so an id of 0 must stop the test before
    // that id is used for the finalisation.
    ASSERT_NE(draft.invoice.id, 0);
    EXPECT_EQ(draft.invoice.ksef_status, records::KsefStatus::draft);
    const auto finalised = commands::invoices::finalize_invoice_core(pool(), rates(), company_, draft.invoice.id);
    ASSERT_FALSE(finalised);
    EXPECT_EQ(finalised.error(), "Faktura musi mieć dane kontrahenta: wskaż nabywcę w edycji faktury (w poleceniu: contractor_id albo contractor_name z adresem) i zatwierdź ją ponownie.");
    // The refusal leaves the draft as it was, so it can be given a buyer and finalised again.
    EXPECT_EQ(status_of(draft.invoice.id), "draft");
}

}  // namespace
}  // namespace fakton::ops_test
