// Creating invoices on a real database: the order of the checks (each row breaks two rules,
// the earlier one must be reported), what the writer stores, numbers, settlements, deposits,
// rollback, and foreign currencies against the fake NBP server.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/invoices/create.hpp"
#include "commands/invoices/finalize.hpp"
#include "commands/invoices/invoice_rules.hpp"
#include "commands/invoices/nbp.hpp"
#include "commands/invoices/update.hpp"
#include "commands/invoices/numbering.hpp"
#include "ops_db.hpp"
#include "support/log_capture.hpp"

namespace fakton::ops_test {
namespace {

using commands::invoices::create_invoice_core;
using db::models::CreateInvoicePayload;
using test::NbpReply;

// One row of the order table. The callback plants two faults in a fresh request, and
// expected_start is the opening of the message for the fault that must win. Only the opening is
// compared, so the tail of a message may change freely.
struct OrderCase {
    const char* name;
    std::function<void(CreateInvoicePayload&)> breaks_two_rules;
    std::string expected_start;
};

// try_create() hands back the Result, so a test can look at a refusal, while the inherited
// create() is used where storing must succeed and gives the stored invoice directly.
class CreateTest : public OpsDb {
protected:
    // The payload is taken by value, so a test may pass a named request and go on using it, or
    // move it in when it is done with it.
    util::Result<commands::invoices::CreateInvoiceResult> try_create(CreateInvoicePayload p) {
        return create_invoice_core(pool(), rates(), company_, std::move(p));
    }
    // Counts the rows of the whole table, whatever the company or direction, so a test that
    // expects 0 must not have stored any invoice first.
    std::int64_t invoices() { return count("SELECT COUNT(*) FROM invoices"); }
};

// The rows form a chain: the second fault of one row is of the kind that must win in the next.
// Together they pin the whole sequence of checks, so a new check belongs between two rows, with
// both neighbours adjusted.
TEST_F(CreateTest, FirstBrokenRuleInCheckOrderIsReported) {
    // The mode is refused for its capitals: the accepted spelling is the lower-case "w_stu" that
    // the pricing test expects back. Shared because two neighbouring rows need this same fault.
    auto bad_line = [](CreateInvoicePayload& p) { p.line_items[0].calc_mode = "W_STU"; };
    const std::vector<OrderCase> cases{
        {"two sources before any check",
         [&](CreateInvoicePayload& p) {
             // Either source id alone would be a normal request; naming both is the fault. It is
             // reported before the unknown payment method, and neither id has to exist for that.
             p.derived_from_invoice_id = 1;
             p.derived_from_template_id = 1;
             p.payment_method = "bogus";
         },
         "Payload wskazuje dwa dokumenty źródłowe naraz"},
        {"payment form before annotations",
         [](CreateInvoicePayload& p) {
             p.payment_method = "bogus";
             p.is_self_billing = p.is_reverse_charge = true;
         },
         "Nieznana forma płatności 'bogus'"},
        {"annotations before lines",
         [](CreateInvoicePayload& p) {
             p.is_self_billing = p.is_reverse_charge = true;
             p.line_items[0].gtu_code = "GTU_99";
         },
         "Samofakturowanie i odwrotne obciążenie"},
        {"lines before adjustments",
         [](CreateInvoicePayload& p) {
             p.line_items[0].gtu_code = "GTU_99";
             // An adjustment of exactly 0 is already refused, since the amount must be greater
             // than zero.
             p.payment_adjustments.push_back({records::PaymentAdjustmentKind::charge, 0.0, "X"});
         },
         "Nieprawidłowy kod GTU w pozycji 1: GTU_99"},
        {"adjustments before contractor fields",
         [](CreateInvoicePayload& p) {
             p.payment_adjustments.push_back({records::PaymentAdjustmentKind::charge, 0.0, "X"});
             // Saving a new contractor contradicts picking one from the list by id. The pair
             // counts as one fault, so this row still breaks just two rules.
             p.save_contractor = true;
             p.contractor_id = 1;
         },
         "Pozycja rozliczenia 1: kwota musi być większa od zera"},
        {"contractor fields before subjects",
         [](CreateInvoicePayload& p) {
             p.save_contractor = true;
             p.contractor_id = 1;
             p.additional_subjects.push_back({.name = "Odbiorca", .country_code = "XX", .rola = 2});
         },
         "Nie można zapisać kontrahenta gdy jest wybrany z listy"},
        {"subjects before dates",
         [](CreateInvoicePayload& p) {
             p.additional_subjects.push_back({.name = "Odbiorca", .country_code = "XX", .rola = 2});
             // The slashes are the fault: the date has the right digits but not the RRRR-MM-DD
             // form.
             p.issue_date = "2025/03/12";
         },
         "Podmiot3 \"Odbiorca\": Kod kraju \"XX\""},
        {"dates before the number",
         [](CreateInvoicePayload& p) {
             p.issue_date = "2025/03/12";
             p.invoice_number = "FV/DUP";
         },
         "Nieprawidłowy format daty wystawienia: oczekiwano RRRR-MM-DD"},
        {"duplicate number before line prices",
         [&](CreateInvoicePayload& p) {
             // This number is taken by the invoice stored just before the loop, so without that
             // creation the row would report the line price instead.
             p.invoice_number = "FV/DUP";
             bad_line(p);
         },
         "Faktura o numerze FV/DUP już istnieje"},
        {"line prices before bank accounts",
         [&](CreateInvoicePayload& p) {
             bad_line(p);
             p.bank_account_id = 999;
         },
         "pozycja 1: Niepoprawny calc_mode 'W_STU'"},
        {"bank accounts before the payment description",
         [](CreateInvoicePayload& p) {
             p.bank_account_id = 999;
             p.payment_method = "other";
         },
         "Konto bankowe o ID 999 nie istnieje"},
        {"payment description before the contractor country",
         [](CreateInvoicePayload& p) {
             p.payment_method = "other";
             p.contractor_country_code = "XX";
         },
         "Forma płatności \"Inne\" wymaga opisu płatności"},
        {"contractor country before the exchange rate",
         [](CreateInvoicePayload& p) {
             p.contractor_country_code = "XX";
             p.currency_code = "EUR";
             // emplace() returns the new sale date, so one statement sets both dates. They are
             // well formed and pass the date check, which leaves the missing EUR rate as the
             // second fault.
             p.issue_date = p.sale_date.emplace("2030-01-10");
         },
         "Kod kraju \"XX\" nie należy do słownika FA(3)"},
        {"exchange rate before saving the contractor",
         [](CreateInvoicePayload& p) {
             // A PLN invoice must not carry an exchange rate, even a plausible one. The row also
             // asks for the contractor to be saved, and the contractor count after the loop shows
             // that the refusal came before that step wrote anything.
             p.exchange_rate_info = db::models::ExchangeRateInfo{4.3, "2025-03-11", std::nullopt};
             p.save_contractor = true;
         },
         "Faktura w PLN nie powinna zawierać kursu wymiany"},
    };

    // Has to come before the two counts below, because it stores the number that the duplicate
    // rows collide with and is not part of what the loop may change.
    create(request("FV/DUP"));
    const auto before = invoices();
    const auto contractors = count("SELECT COUNT(*) FROM contractors");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new request for each row; reusing one would carry the faults of earlier rows along and
        // let an earlier check win every time.
        auto p = request();
        c.breaks_two_rules(p);
        auto created = try_create(std::move(p));
        ASSERT_FALSE(created);
        // rfind with position 0 can match only at the very start, so this is a prefix test. A
        // message that merely contains the text further on gives npos and fails.
        EXPECT_EQ(created.error().rfind(c.expected_start, 0), 0u) << created.error();
    }
    // None of the refused requests may leave an invoice behind, including those refused late,
    // after most checks had passed.
    EXPECT_EQ(invoices(), before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM contractors"), contractors);
}

// Follows one minimal request to the database and looks at what the writer adds by itself: the
// state, the defaults and the cleaned number.
TEST_F(CreateTest, NewIssuedInvoiceIsStoredAsDraftWithDefaultsAndTrimmedNumber) {
    auto p = request("  FV/7/2025 ");
    // With no unit given the writer must store "szt.", which the query on the line item below
    // confirms.
    p.line_items[0].unit.reset();
    const auto invoice = create(p);
    const auto id = invoice.invoice.id;
    EXPECT_EQ(invoice.invoice.invoice_number, "FV/7/2025");
    EXPECT_EQ(invoice.invoice.ksef_status, records::KsefStatus::draft);
    EXPECT_EQ(invoice.invoice.currency_code, "PLN");
    EXPECT_EQ(invoice.invoice.payment_method, "transfer");
    EXPECT_EQ(invoice.invoice.document_kind, records::DocumentKind::invoice);
    EXPECT_EQ(invoice.invoice.proforma_status, std::nullopt);
    EXPECT_EQ(scalar("SELECT unit FROM invoice_line_items WHERE invoice_id = ?", {id}), "szt.");
    // Absent optional texts are NULL, not the column defaults.
    EXPECT_EQ(scalar("SELECT coalesce(notes, pkwiu, cn_code, 'NULL') FROM invoices JOIN invoice_line_items l "
                     "ON l.invoice_id = invoices.id WHERE invoices.id = ?",
                     {id}),
              "NULL");
    // Without deposits or manual adjustments the amount due stays empty; it is not set to the
    // gross total.
    EXPECT_EQ(invoice.invoice.amount_due, std::nullopt);
    // The blanks around a number never let a duplicate through.
    auto again = try_create(request("FV/7/2025\t"));
    // The trailing tab is stripped like a space, so this number equals the one stored from "
    // FV/7/2025 " and is refused.
    ASSERT_FALSE(again);
    // The whole message is compared here: it names the id, issue date and status of the invoice
    // that holds the number, so the user can find it.
    EXPECT_EQ(again.error(), "Faktura o numerze FV/7/2025 już istnieje (id: " + std::to_string(id) +
                                 ", data: 2025-03-12, status: draft)");
}

// Direction picks the starting status and the pro-forma flag picks the document kind. The second
// half uses the documents stored in the first to show which numbers compete with each other, so
// the order of the creations matters.
TEST_F(CreateTest, DirectionAndProformaMarkerDecideTheStartingState) {
    auto received = request("ZAK/1");
    received.direction = records::Direction::received;
    // A received invoice starts as local, unlike an issued one, which starts as draft.
    EXPECT_EQ(create(received).invoice.ksef_status, records::KsefStatus::local);

    auto proforma = request("PF/1");
    proforma.is_proforma = true;
    const auto stored = create(proforma).invoice;
    EXPECT_EQ(stored.document_kind, records::DocumentKind::proforma);
    // The pending status exists only for pro-formas; an ordinary invoice keeps this field empty,
    // as the test above checks.
    EXPECT_EQ(stored.proforma_status, records::ProformaStatus::pending);
    // A pro-forma number is compared only with pro-formas.
    EXPECT_TRUE(try_create(request("PF/1")));

    // A received number may repeat when the user says so; an issued one never does.
    auto received_again = request("ZAK/1");
    received_again.direction = records::Direction::received;
    // The flag is honoured because the direction is received. The same flag on the issued request
    // further down changes nothing.
    received_again.allow_duplicate = true;
    EXPECT_EQ(create(received_again).invoice.invoice_number, "ZAK/1");
    // By now PF/1 belongs to both a pro-forma and an ordinary issued invoice. This ordinary
    // request clashes with the latter, so the creation just above must stay before it.
    auto repeated = request("PF/1");
    repeated.allow_duplicate = true;
    auto refused = try_create(repeated);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("Faktura o numerze PF/1 już istnieje (id: ", 0), 0u) << refused.error();
}

// Covers the three ways to a generated number: the first in a period, the next after a stored
// draft, and the restart at 001 in a new year.
TEST_F(CreateTest, MissingNumberIsAllocatedFromThePatternForTheIssueDate) {
    EXPECT_EQ(create(request()).invoice.invoice_number, "FV/001/2025");
    EXPECT_EQ(create(request()).invoice.invoice_number, "FV/002/2025");  // drafts count as taken
    // A number made of blanks counts as no number at all, so it is allocated instead of being
    // stored or refused.
    auto blank = request("   ");
    blank.issue_date = "2026-01-02";
    EXPECT_EQ(create(blank).invoice.invoice_number, "FV/001/2026");
}

// After a creation the next number comes from the period's kept mark. Whatever changes the
// stored invoices afterwards, by this program or another writer, the next number is the one
// read from the period's numbers alone.
TEST_F(CreateTest, KeptNumberMarkGivesTheNumbersOfThePeriodScan) {
    namespace inv = commands::invoices;
    // Dereferenced without a check because the date is a fixed, valid literal. It lies in the same
    // period as the default issue date of request(), which the creations use.
    const auto date = *inv::parse_issue_date("2025-03-12");
    // Asks for a number without storing an invoice, so asking twice must give the same answer. An
    // error is returned as text and then fails the comparison with its own message.
    auto next = [&] {
        auto number = inv::allocate_auto_invoice_number(pool(), company_, records::InvoiceType::VAT, date);
        return number ? *number : number.error();
    };
    // Writes straight to the table as another program would, bypassing the creation code and its
    // upkeep of the mark. The number is stored as given, blanks included, and pro-formas get the
    // pending status while other kinds get NULL.
    auto raw_invoice = [&](std::int64_t company, const char* number, const char* issue_date, const char* kind) {
        run("INSERT INTO invoices (company_id, direction, invoice_number, issue_date, ksef_status, invoice_type, "
            "document_kind, proforma_status) VALUES (?, 'issued', ?, ?, 'accepted', 'VAT', ?, ?)",
            {company, number, issue_date, kind,
             std::string(kind) == "proforma" ? Value(std::string("pending")) : Value(nullptr)});
    };
    // The steps run in sequence on one database, so they are not independent: the number a step
    // creates is the next number the step before it announced. Inserting or reordering steps means
    // renumbering those that follow.
    struct Step {
        const char* name;
        const char* created;                      // by the creation before the change
        std::function<void(std::int64_t)> change;  // given the created invoice's id
        // Whether the company still has a mark right after the change. False means the change must
        // have thrown the mark away, which forces the next number to be read from the stored
        // invoices.
        bool mark_kept;
        const char* next;
    };
    // The numbers add up from row to row. Changing 003 to 010 makes the next number 011; moving
    // that 011 into 2026 leaves 010 as the highest of 2025, so 011 is given again.
    const std::vector<Step> steps{
        {"a creation moves the mark", "FV/001/2025", [](std::int64_t) {}, true, "FV/002/2025"},
        {"deleting the highest draft frees its number", "FV/002/2025",
         [&](std::int64_t id) { run("DELETE FROM invoices WHERE id = ?", {id}); }, false, "FV/002/2025"},
        {"finalising and unfinalising keep the mark", "FV/002/2025",
         [&](std::int64_t id) {
             run("UPDATE invoices SET ksef_status = 'ready_to_send' WHERE id = ?", {id});
             // Assigning the number to itself touches the column without changing the value. Such
             // an update must not cost the mark, or each change of status written this way would
             // bring back the scan.
             run("UPDATE invoices SET ksef_status = 'draft', invoice_number = invoice_number WHERE id = ?", {id});
         },
         true, "FV/003/2025"},
        {"a number changed by hand counts", "FV/003/2025",
         [&](std::int64_t id) { run("UPDATE invoices SET invoice_number = 'FV/010/2025' WHERE id = ?", {id}); }, false,
         "FV/011/2025"},
        {"an invoice moved to another year leaves the period", "FV/011/2025",
         [&](std::int64_t id) { run("UPDATE invoices SET issue_date = '2026-01-05' WHERE id = ?", {id}); }, false,
         "FV/011/2025"},
        {"a pattern changed within the period counts only its own numbers", "FV/011/2025",
         [&](std::int64_t) {
             // The FV numbers already stored do not fit the new pattern, so counting starts at 1.
             // The company's old mark may stay in the table, but it must not be used for the new
             // pattern.
             run("UPDATE company_config SET invoice_number_pattern = 'FA/{N}/{MM}/{YYYY}' WHERE id = ?", {company_});
         },
         true, "FA/1/03/2025"},
        {"a pro-forma and another company's invoice do not count", "FA/1/03/2025",
         [&](std::int64_t) {
             // Both numbers are higher than the created FA/1/03/2025 and fit the pattern. If
             // either were counted, the next number would be 10 or 8 instead of 2.
             raw_invoice(company_, "FA/9/03/2025", "2025-03-20", "proforma");
             raw_invoice(add_company(), "FA/7/03/2025", "2025-03-20", "invoice");
         },
         true, "FA/2/03/2025"},
        {"an invoice stored by another writer counts", "FA/2/03/2025",
         [&](std::int64_t) { raw_invoice(company_, " FA/5/03/2025 ", "2025-03-20", "invoice"); }, false,
         "FA/6/03/2025"},
        {"another month's invoice does not count", "FA/6/03/2025",
         [&](std::int64_t) { raw_invoice(company_, "FA/40/04/2025", "2025-04-02", "invoice"); }, false,
         "FA/7/03/2025"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const auto created = create(request());
        EXPECT_EQ(created.invoice.invoice_number, step.created);
        step.change(created.invoice.id);
        // Looked at before next() is called, so that what is counted is the effect of the change
        // alone and not anything the allocation may do.
        EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_number_marks WHERE company_id = ?", {company_}) > 0,
                  step.mark_kept);
        EXPECT_EQ(next(), step.next);
        // Removes the marks of every company, so the answer below can come only from the stored
        // numbers. It also means that the creation in the following step starts without a mark.
        run("DELETE FROM invoice_number_marks");
        EXPECT_EQ(next(), step.next) << "read from the period's numbers";
    }
}

// Two programs creating at once on one file: each creation keeps the mark in its own
// transaction, so the mark still agrees with the period's numbers.
TEST_F(CreateTest, KeptNumberMarkAgreesAfterTwoWritersCreatedAtOnce) {
    namespace inv = commands::invoices;
    // A second pool on the same directory stands for the second program: it has its own
    // connections, so the two writers meet only in the database file.
    auto other = db::create_pool(dir_.path(), records::KsefEnvironment::test);
    ASSERT_TRUE(other) << other.error();
    std::vector<std::string> errors;
    std::mutex errors_mutex;
    auto writer = [&](const db::Pool& writer_pool) {
        // Fifteen creations for each writer, with no number given, so both keep competing for the
        // next number of the same period.
        for (int i = 0; i < 15; ++i)
            if (auto created = inv::create_invoice_core(writer_pool, rates(), company_, request()); !created) {
                // Both threads append to one vector, so the append needs the lock. The reads
                // further down do not, as the threads have ended by then.
                std::lock_guard lock(errors_mutex);
                errors.push_back(created.error());
            }
    };
    {
        // The inner block exists for its closing brace: the jthread destructors join there, so the
        // checks that follow see the finished work of both writers.
        std::jthread first([&] { writer(pool()); });
        std::jthread second([&] { writer(*other); });
    }
    // The streamed text is evaluated only when the assertion fails, and then there is at least one
    // error, so front() is never called on an empty vector.
    EXPECT_TRUE(errors.empty()) << errors.front();
    const auto date = *inv::parse_issue_date("2025-03-12");
    // Gives the highest sequence number of the period, -1 when the period has none and -2 when the
    // query fails, so the three outcomes stay apart in a failure message.
    auto highest = [&] {
        auto seq = inv::derive_max_seq_in_period(pool(), company_, "FV/{NNN}/{YYYY}", date, true);
        return seq ? seq->value_or(-1) : -2;
    };
    // The two writers must share one mark for the period; a row per writer or per creation would
    // show up here.
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_number_marks"), 1);
    // Read while the mark is still there, and compared after the delete with what the stored
    // numbers alone give. The order of these lines is what makes the two readings different.
    const std::int64_t kept = highest();
    run("DELETE FROM invoice_number_marks");
    EXPECT_EQ(kept, highest());
    // Equality alone would also hold if both readings were -1 or -2, so this makes sure that real
    // numbers were compared.
    EXPECT_GE(kept, 15);
}

// Input and expected result of one priced line. A row with unit_gross is priced from the gross
// price, and its stored_unit_net is the net price derived from that, not the unit_net that was
// sent.
struct PriceCase {
    const char* name;
    double quantity;
    double unit_net;
    std::optional<double> unit_gross;
    std::optional<double> discount;
    const char* rate;
    double stored_unit_net, net, vat, gross;
    const char* mode;
    // Expected entry for the line in line_snap_info. It is empty in all the rows: a typed gross
    // price is kept as it is, even where no net price in grosze would reach it.
    std::optional<double> snap;
};

// From net: 2 x 99.99 less 10% is 179.982, stored as 179.98, with VAT 41.40. From gross: 7 x 100
// is 700, of which 23/123 is 130.89 VAT, leaving 569.11 net. Going through the unit net price
// 81.30 would give 569.10 net and 699.99 gross, so the net amount must come from the gross.
TEST_F(CreateTest, LinesArePricedFromNetOrGross) {
    // The half-grosz rows need decimal rounding: 1.005 and 2.675 have no exact binary form, and
    // rounding the plain double product can fall on the lower side. The row with net price 0.00005
    // beside a gross price shows that so small a net price counts as not given.
    const std::vector<PriceCase> cases{
        {"half grosz rounds up", 1, 0.125, {}, {}, "23", 0.125, 0.13, 0.03, 0.16, "od_stu", {}},
        {"2.675 times 100 is exactly the half", 1, 2.675, {}, {}, "23", 2.675, 2.68, 0.62, 3.3, "od_stu", {}},
        {"1.005 is a decimal half", 1, 1.005, {}, {}, "zw", 1.005, 1.01, 0.0, 1.01, "od_stu", {}},
        {"discount", 2, 99.99, {}, 10.0, "23", 99.99, 179.98, 41.4, 221.38, "od_stu", {}},
        {"gross reached", 3, 0.0, 10.0, {}, "23", 8.13, 24.39, 5.61, 30.0, "w_stu", {}},
        // The gross typed stands; the unit net price shown beside it is the nearest in grosze.
        {"gross kept where a net price would miss it", 7, 0.0, 100.0, {}, "23", 81.3, 569.11, 130.89, 700.0, "w_stu",
         {}},
        {"negative quantity", -2, 0.0, 10.0, {}, "23", 8.13, -16.26, -3.74, -20.0, "w_stu", {}},
        {"net below the threshold", 1, 0.00005, 12.3, {}, "23", 10.0, 10.0, 2.3, 12.3, "w_stu", {}},
        {"quantity 0 comes to nothing at the net price of one unit", 0, 0.0, 12.3, {}, "23", 10.0, 0.0, 0.0, 0.0,
         "w_stu", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = request();
        p.line_items[0].quantity = c.quantity;
        p.line_items[0].unit_net_price = c.unit_net;
        p.line_items[0].unit_gross_price = c.unit_gross;
        p.line_items[0].discount_percent = c.discount;
        p.line_items[0].vat_rate = c.rate;
        // Each row asks for "od_stu", yet the rows with a gross price expect "w_stu" back. The
        // stored mode follows the price that was given, not the mode that was requested.
        p.line_items[0].calc_mode = "od_stu";
        auto created = try_create(std::move(p));
        ASSERT_TRUE(created) << created.error();
        const auto& line = created->invoice.line_items.at(0);
        EXPECT_DOUBLE_EQ(line.unit_net_price, c.stored_unit_net);
        EXPECT_DOUBLE_EQ(line.net_amount, c.net);
        EXPECT_DOUBLE_EQ(line.vat_amount, c.vat);
        EXPECT_DOUBLE_EQ(line.gross_amount, c.gross);
        EXPECT_EQ(line.calc_mode, c.mode);
        // The request has one line, so the list must have exactly one entry, also when that entry
        // is empty. This keeps the list aligned with the lines by index.
        EXPECT_EQ(created->line_snap_info, std::vector<std::optional<double>>{c.snap});
        EXPECT_DOUBLE_EQ(created->invoice.invoice.gross_total, c.gross);
    }
}

// The faults go into the second line while the first stays valid, so the messages must say
// "pozycja 2". This shows that positions count from 1 and that lines after the first are checked
// too.
TEST_F(CreateTest, LineRefusalsAndAmountLimits) {
    // The 100% discount is within the general range of 0 to 100 but is refused for a line priced
    // from gross. In the last row 1e300 x 1e10 exceeds the range of a double, and only the
    // position in the message is pinned.
    const std::vector<std::pair<std::function<void(db::models::CreateInvoiceLinePayload&)>, std::string>> cases{
        {[](auto& l) { l.unit_gross_price = 12.3; l.unit_net_price = 0.01; },
         "pozycja 2: podaj cenę jednostkową netto albo brutto, nie obie"},
        {[](auto& l) { l.unit_gross_price = 12.3; l.unit_net_price = 0; l.discount_percent = 100; },
         "pozycja 2: nieprawidłowe dane pozycji liczonej od ceny brutto (cena jednostkowa brutto 12.3, ilość 1, rabat "
         "100%)"},
        {[](auto& l) { l.vat_rate = "23%"; }, "pozycja 2: Nieprawidłowa stawka VAT: '23%'"},
        {[](auto& l) { l.discount_percent = 150; }, "pozycja 2: rabat musi wynosić od 0 do 100% (podano 150)"},
        {[](auto& l) { l.discount_percent = -5; }, "pozycja 2: rabat musi wynosić od 0 do 100% (podano -5)"},
        {[](auto& l) { l.unit_net_price = 1e300; l.quantity = 1e10; }, "pozycja 2: "},
    };
    for (const auto& [breaks, expected] : cases) {
        SCOPED_TRACE(expected);
        auto p = request();
        p.line_items.push_back(line("Druga", 1, 10));
        // Changes just the line appended above; the default line in front of it must stay valid,
        // or position 1 would be reported.
        breaks(p.line_items[1]);
        auto created = try_create(std::move(p));
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().rfind(expected, 0), 0u) << created.error();
    }
    EXPECT_EQ(invoices(), 0);
}

TEST_F(CreateTest, CorrectionTotalsNetOutAndSummaryRowsAreRounded) {
    auto corrected = request("FV/1/2025");
    corrected.line_items = {line("A", 1, 100), line("B", 1, 0.1, "8")};
    const auto original = create(corrected).invoice.id;
    // A correction can be linked only to an original past the draft stage, so the accepted status
    // and KSeF number are written directly instead of going through a sending.
    run("UPDATE invoices SET ksef_status = 'accepted', ksef_number = 'KSEF-1' WHERE id = ?", {original});
    auto p = request("KOR/1/2025");
    p.invoice_type = records::InvoiceType::VAT_CORRECTING;
    p.correction_reason = "Zmiana ceny";
    p.correction_type = "1";
    p.original_invoice_ids.emplace(std::vector<std::int64_t>{original});
    // The rows come in pairs, before then after, and the flags set below on indexes 0 and 2 depend
    // on this order.
    p.line_items = {line("A", 1, 100), line("A", 1, 100), line("B", 1, 0.1, "8"), line("B", 1, 0.2, "8")};
    p.line_items[0].is_before_correction = true;
    p.line_items[2].is_before_correction = true;
    const auto stored = create(p);
    // Rows from before the correction take part in the same numbering as the others, so four lines
    // give 1 to 4 without a restart.
    EXPECT_EQ(scalar("SELECT group_concat(line_number) FROM invoice_line_items WHERE invoice_id = ?",
                     {stored.invoice.id}),
              "1,2,3,4");
    // The VAT of B is rounded line by line: 0.008 becomes 0.01 and 0.016 becomes 0.02, so 0.01
    // remains. The rate is sorted as text, which puts "23" before "8", and rate 23 keeps its row
    // even though it nets to zero.
    EXPECT_EQ(scalar("SELECT group_concat(vat_rate || ':' || net_amount || ':' || vat_amount, ' ') FROM "
                     "(SELECT * FROM invoice_vat_summary WHERE invoice_id = ? ORDER BY vat_rate)",
                     {stored.invoice.id}),
              "23:0.0:0.0 8:0.1:0.01");
    EXPECT_DOUBLE_EQ(stored.invoice.net_total, 0.1);
    EXPECT_DOUBLE_EQ(stored.invoice.gross_total, 0.11);
    EXPECT_EQ(stored.correction_links.size(), 1u);
}

// The amount due is the gross total plus charges minus deductions: 3 x 100 net is 369 gross, 3
// deposits of 0.50 add 1.50 and the manual deduction takes 20, giving 350.50.
TEST_F(CreateTest, DepositChargeAndManualAdjustmentsGiveTheAmountDue) {
    auto p = request();
    p.line_items[0].deposit_per_unit = 0.5;
    p.line_items[0].quantity = 3;
    p.payment_adjustments.push_back({records::PaymentAdjustmentKind::deduction, 20.0, "  Rabat  "});
    const auto stored = create(p);
    ASSERT_EQ(stored.payment_adjustments.size(), 2u);
    // The charge built from the line deposits comes before the manual adjustments, whatever the
    // request contains, so the indexes used here rely on that order.
    EXPECT_EQ(stored.payment_adjustments[0].origin, records::PaymentAdjustmentOrigin::line_deposits);
    EXPECT_DOUBLE_EQ(stored.payment_adjustments[0].amount, 1.5);
    // The reason was sent with blanks around it and is stored trimmed, like an invoice number.
    EXPECT_EQ(stored.payment_adjustments[1].reason, "Rabat");
    EXPECT_DOUBLE_EQ(*stored.invoice.amount_due, 369.0 + 1.5 - 20.0);
}

// The request passes the checks made up front and fails only once rows are being written, which is
// what makes the rollback visible. The contractor is saved ahead of that transaction and therefore
// survives it.
TEST_F(CreateTest, FailureInsideTheTransactionLeavesNoRowsButASavedContractor) {
    // The original is still a draft, so the correction link is refused while writing.
    const auto original = create(request("FV/1/2025")).invoice.id;
    // Invoices and their lines are added into one number, so a leftover in either table shows up.
    const auto rows_before = count("SELECT (SELECT COUNT(*) FROM invoices) + (SELECT COUNT(*) FROM invoice_line_items)");
    auto p = request("KOR/1/2025");
    p.invoice_type = records::InvoiceType::VAT_CORRECTING;
    p.correction_reason = "Zmiana";
    p.correction_type = "1";
    p.original_invoice_ids.emplace(std::vector<std::int64_t>{original});
    // Copies the line to the front to serve as its own state before the correction. Inserting an
    // element of the same vector is allowed here, since insert must cope with a reference into the
    // container.
    p.line_items.insert(p.line_items.begin(), p.line_items.front());
    p.line_items.front().is_before_correction = true;
    p.contractor_name = "Nowy kontrahent";
    p.save_contractor = true;
    // Has to be set up before the creation, because the message it looks for is logged while the
    // creation fails.
    test::LogCapture logs;
    auto created = try_create(p);
    ASSERT_FALSE(created);
    EXPECT_TRUE(logs.contains("app_lib::commands::invoices::create", "tworzenie dokumentu wycofane w całości"));
    EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM invoices) + (SELECT COUNT(*) FROM invoice_line_items)"),
              rows_before);
    // The contractor stays although the invoice was refused. Moving that save into the invoice
    // transaction would make this query find nothing.
    EXPECT_EQ(scalar("SELECT name FROM contractors WHERE nip = '1234563218'"), "Nowy kontrahent");
}

// Adds advance invoices and the settlements that deduct them. An advance has to exist and have its
// status before a settlement can name it.
class SettlementTest : public CreateTest {
protected:
    // Stores an advance with two VAT rates, 100 net at 23% and 50 net at 8%, then sets the status
    // by SQL. The status is the condition the settlement checks look at, so a test can choose it
    // without sending anything.
    std::int64_t advance(const std::string& number, const std::string& status = "accepted") {
        auto p = request(number);
        p.invoice_type = records::InvoiceType::ADVANCE;
        p.line_items = {line("Zaliczka", 1, 100), line("Zaliczka", 1, 50, "8")};
        const auto id = create(p).invoice.id;
        run("UPDATE invoices SET ksef_status = ? WHERE id = ?", {status, id});
        return id;
    }
    // One line of 1000 net for the whole sale, with no deduction lines; those are left to the
    // creation code unless a test adds its own.
    CreateInvoicePayload settlement(std::optional<std::string> number, std::vector<std::int64_t> advances) {
        auto p = request(std::move(number));
        p.invoice_type = records::InvoiceType::SETTLEMENT;
        p.line_items = {line("Całość", 1, 1000)};
        p.advance_invoice_ids.emplace(std::move(advances));
        return p;
    }
};

// The advance yields one deduction line per VAT rate, placed after the settlement's own line. Text
// order puts "23" before "8", and 1000 - 100 - 50 leaves 850 net.
TEST_F(SettlementTest, DeductionLinesFollowTheAdvanceRatesInTextOrder) {
    const auto a = advance("ZAL/1");
    const auto stored = create(settlement("ROZ/1", {a}));
    ASSERT_EQ(stored.line_items.size(), 3u);
    EXPECT_EQ(stored.line_items[1].name, "Rozliczenie zaliczki nr ZAL/1");
    EXPECT_EQ(stored.line_items[1].vat_rate, "23");
    // The deduction is carried by a negative unit price with the advance's net amount for that
    // rate, so the ordinary line totals need no special case.
    EXPECT_DOUBLE_EQ(stored.line_items[1].unit_net_price, -100.0);
    EXPECT_EQ(stored.line_items[2].vat_rate, "8");
    EXPECT_DOUBLE_EQ(stored.invoice.net_total, 850.0);
    EXPECT_EQ(stored.advance_links.size(), 1u);
}

// The refusals isolate one condition each: first the KSeF status, then the currency of an advance
// whose status is fine.
TEST_F(SettlementTest, AdvanceChecks) {
    const auto draft = advance("ZAL/D", "ready_to_send");
    auto refused = try_create(settlement("ROZ/X", {draft}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Faktura zaliczkowa ZAL/D musi być zaakceptowana przez KSeF (status: ready_to_send)");

    // The status "synced" is good enough for a settlement, like "accepted", so the refusal that
    // follows is about the currency.
    auto eur = settlement("ROZ/X", {advance("ZAL/E", "synced")});
    eur.currency_code = "EUR";
    // With the rate supplied, a missing rate cannot be the reason for the refusal.
    eur.exchange_rate_info = db::models::ExchangeRateInfo{4.3, "2025-03-11", std::nullopt};
    refused = try_create(eur);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("ma walutę PLN, a faktura rozliczeniowa EUR"), std::string::npos) << refused.error();

    // Just the two advances are stored; neither refused settlement left a row.
    EXPECT_EQ(invoices(), 2);

    // Deduction lines given by hand replace the generated ones.
    auto manual = settlement("ROZ/M", {advance("ZAL/OK")});
    manual.line_items.push_back(line("Rozliczenie zaliczki ZAL/OK", 1, -100));
    // The whole-sale line and the manual deduction make two. Generated deductions on top of them
    // would make four and deduct the advance twice.
    EXPECT_EQ(create(manual).line_items.size(), 2u);
}

// The first settlement blocks a second one for as long as it stands. Once KSeF has rejected it, it
// settles nothing and the advance is free again.
TEST_F(SettlementTest, AnAdvanceIsSettledOnceUnlessTheFirstSettlementWasRejected) {
    const auto a = advance("ZAL/1");
    const auto first = create(settlement("ROZ/1", {a})).invoice.id;
    auto second = try_create(settlement("ROZ/2", {a}));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Zaliczka nr ZAL/1 jest już rozliczona fakturą ROZ/1 (id: " + std::to_string(first) +
                                  "). Jedną zaliczkę rozlicza się tylko raz — usuń tamtą fakturę rozliczeniową "
                                  "albo wybierz inną zaliczkę.");
    // The rejected settlement and its link remain in the database, so the check must look at the
    // settlement's status and not merely at whether a link exists.
    run("UPDATE invoices SET ksef_status = 'rejected' WHERE id = ?", {first});
    EXPECT_TRUE(try_create(settlement("ROZ/2", {a})));
}

class ForeignCurrencyTest : public CreateTest {
protected:
    // The dates are chosen so that the two rates differ: 8 March 2025 is a Saturday, so the sale
    // date leads to Friday the 7th, while the issue date, Tuesday the 11th, leads to Monday the
    // 10th.
    CreateInvoicePayload euro() {
        auto p = request("FV/EUR/1");
        p.currency_code = "EUR";
        p.issue_date = "2025-03-11";
        p.sale_date = "2025-03-08";
        return p;
    }
};

// Two rates are kept side by side: the exchange rate for the sale date, used on the invoice, and
// NBP's rate for the issue date in the nbp_ fields. Mixing them up would swap the tables 046 and
// 047 expected here.
TEST_F(ForeignCurrencyTest, ExchangeRateForTheSaleDateAndNbpRateForTheIssueDate) {
    RecordingSink events;
    auto created = try_create(euro());
    ASSERT_TRUE(created) << created.error();
    const auto& invoice = created->invoice.invoice;
    ASSERT_TRUE(invoice.exchange_rate_info);
    EXPECT_EQ(invoice.exchange_rate_info->date, "2025-03-07");
    EXPECT_EQ(invoice.exchange_rate_info->table_no, "046/A/NBP/2025");
    EXPECT_EQ(invoice.nbp_rate_date, "2025-03-10");
    EXPECT_EQ(invoice.nbp_rate_table_no, "047/A/NBP/2025");
    EXPECT_EQ(created->nbp_rate_error, std::nullopt);
    // The reporter may be called after any creation: with no rate error in the result it sends no
    // event.
    commands::invoices::report_nbp_rate_error(events, *created);
    EXPECT_TRUE(events.events().empty());
}

// The rate creation fetches itself also states the VAT in PLN, when there is VAT to state;
// a VAT rate the request gives is kept.
TEST_F(ForeignCurrencyTest, FetchedRateBecomesTheVatRateWhenALineBearsVat) {
    struct Case {
        const char* name;
        const char* line_rate;
        std::optional<double> given_vat_rate;
        bool expect_fetched;
    };
    const Case cases[] = {
        {"23 %", "23", std::nullopt, true},
        {"exempt only", "zw", std::nullopt, false},
        {"given VAT rate kept", "23", 4.5, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = euro();
        // The counter gives each case its own number, since euro() uses a fixed one and the second
        // creation would be refused as a duplicate.
        p.invoice_number = "FV/EUR/V" + std::to_string(++n);
        p.line_items[0].vat_rate = c.line_rate;
        p.vat_exchange_rate = c.given_vat_rate;
        auto created = try_create(std::move(p));
        ASSERT_TRUE(created) << created.error();
        const auto& invoice = created->invoice.invoice;
        ASSERT_TRUE(invoice.exchange_rate_info);
        // In the other branch the expected value is just what was sent: empty for the exempt line
        // and 4.5 for the rate given by hand.
        if (c.expect_fetched)
            EXPECT_EQ(invoice.vat_exchange_rate, invoice.exchange_rate_info->rate);
        else
            EXPECT_EQ(invoice.vat_exchange_rate, c.given_vat_rate);
    }
}

// NBP unreachable: an issued draft is saved without its exchange rate and the window is told;
// finalisation refuses it while NBP stays away and fills the rate once NBP answers.
TEST_F(ForeignCurrencyTest, UnreachableNbpSavesTheDraftAndFinalisationWaitsForTheRate) {
    add_offline_certificate(company_);
    // Three tries per fetch: the creation's and the first finalisation's.
    nbp_.script(std::vector<NbpReply>(6, NbpReply::status_only(503)));
    auto created = try_create(euro());
    ASSERT_TRUE(created) << created.error();
    const auto& invoice = created->invoice.invoice;
    EXPECT_EQ(invoice.ksef_status, records::KsefStatus::draft);
    // The draft is saved with empty rates instead of a substitute value such as 1, so finalisation
    // can tell that a rate is still owed.
    EXPECT_EQ(invoice.exchange_rate_info, std::nullopt);
    EXPECT_EQ(invoice.vat_exchange_rate, std::nullopt);
    EXPECT_EQ(created->nbp_rate_error,
              "Szkic zapisano bez kursu wymiany EUR, bo nie udało się pobrać kursu z NBP. Kurs zostanie pobrany, gdy "
              "NBP będzie dostępny; bez niego faktury nie można zatwierdzić do wysyłki.");
    RecordingSink events;
    commands::invoices::report_nbp_rate_error(events, *created);
    // One failed creation gives one event, however many tries the fetch made.
    ASSERT_EQ(events.events().size(), 1u);
    EXPECT_EQ(events.events()[0].name, "invoice:nbp-rate-missing");
    EXPECT_EQ(events.events()[0].payload["invoice_number"], "FV/EUR/1");

    const std::string refusal =
        "Faktura FV/EUR/1 w walucie EUR nie ma jeszcze kursu wymiany, więc nie można jej zatwierdzić do wysyłki. Kurs "
        "NBP nie został pobrany — spróbuj ponownie, gdy NBP będzie dostępny, albo wpisz kurs w edycji faktury.";
    // Uses the overload that is given the rate source, so it asks NBP again and consumes the last
    // three scripted failures.
    auto refused = commands::invoices::finalize_invoice_core(pool(), rates(), company_, invoice.id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), refusal);
    // The overload without a rate source cannot fetch anything, so it refuses with the same text
    // and adds no request.
    EXPECT_EQ(commands::invoices::finalize_invoice_core(pool(), company_, invoice.id).error(), refusal);
    EXPECT_EQ(status_of(invoice.id), "draft");

    // A guard for the steps below: with fewer than six requests made, a scripted failure would
    // still be waiting and the next finalisation would meet it.
    ASSERT_EQ(nbp_.request_count(), 6u);  // NBP answers again from its table
    // The same call that was refused above now succeeds without any edit of the invoice:
    // finalisation fetches and stores the missing rate itself.
    auto done = commands::invoices::finalize_invoice_core(pool(), rates(), company_, invoice.id);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(status_of(invoice.id), "ready_to_send");
    // The rate of the sale date, as the creation would have taken it, for the VAT too.
    EXPECT_EQ(scalar("SELECT exchange_rate || ' ' || exchange_rate_date || ' ' || exchange_rate_table_no || ' ' || "
                     "vat_exchange_rate FROM invoices WHERE id = ?",
                     {invoice.id}),
              "4.1705 2025-03-07 046/A/NBP/2025 4.1705");
}

// A given rate far from NBP's for the same date is a slip (here a decimal point moved) and is
// refused with both numbers; an agreed rate near NBP's is kept.
TEST_F(ForeignCurrencyTest, GivenRatesFarFromNbpAreRefused) {
    struct Case {
        const char* name;
        double exchange_rate;
        std::optional<double> vat_rate;
        std::string refusal;  // empty: stored
    };
    // The exchange rate and the VAT rate are judged separately: the third row has a good exchange
    // rate and is refused for its VAT rate alone. Messages show rates with a decimal comma and
    // four places.
    const std::vector<Case> cases{
        {"agreed near NBP", 4.25, 4.1705, ""},
        {"exchange rate 100 times", 425.0, std::nullopt,
         "Kurs wymiany 425,0000 EUR odbiega od kursu NBP 4,1705 z dnia 2025-03-07 (tabela 046/A/NBP/2025) więcej "
         "niż dwukrotnie — sprawdź, czy nie ma pomyłki, np. w miejscu przecinka"},
        {"VAT rate 100 times", 4.25, 417.05,
         "Kurs do przeliczenia VAT 417,0500 EUR odbiega od kursu NBP 4,1705 z dnia 2025-03-07 (tabela "
         "046/A/NBP/2025) więcej niż dwukrotnie — sprawdź, czy nie ma pomyłki, np. w miejscu przecinka"},
        {"a tenth", 0.425, std::nullopt, "Kurs wymiany 0,4250 EUR odbiega"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = euro();
        p.invoice_number = "FV/EUR/R" + std::to_string(++n);
        p.exchange_rate_info = db::models::ExchangeRateInfo{c.exchange_rate, "2025-03-07", "046/A/NBP/2025"};
        p.vat_exchange_rate = c.vat_rate;
        auto created = try_create(p);
        if (c.refusal.empty()) {
            ASSERT_TRUE(created) << created.error();
            // Nothing more to check for a stored row; the refusal checks below would fail on it.
            continue;
        }
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().rfind(c.refusal, 0), 0u) << created.error();
    }
}

// Rates across an NBP outage: saved while NBP cannot be reached, each draft is judged once NBP
// answers at finalisation. A rate a hundred times NBP's is refused then; a draft with the
// agreed rate only gets its VAT rate from NBP; rates within the band go out as typed. While
// NBP stays away, the NBP rate stored on the invoice (filled later by the background pass)
// is the one the rates are judged by.
TEST_F(ForeignCurrencyTest, RatesAcrossAnNbpOutageAreJudgedAtFinalisation) {
    add_offline_certificate(company_);
    // The lambda runs at once, and its server is destroyed when it returns, so the client keeps an
    // address that no longer answers. This leaves the shared fake server free to answer other
    // calls in the same test.
    nbp::NbpRates down(nbp::NbpSettings{.base_address = [] {
        test::FakeNbp gone;
        return gone.base_address();
    }()});
    const std::string vat_far =
        "Kurs do przeliczenia VAT 417,0500 EUR odbiega od kursu NBP 4,1705 z dnia 2025-03-07 (tabela "
        "046/A/NBP/2025) więcej niż dwukrotnie — sprawdź, czy nie ma pomyłki, np. w miejscu przecinka";
    // What happens between the saving and the finalisation (NBP down again at finalising
    // unless nothing happened).
    enum class Meanwhile { Nothing, NbpRateStored, PassFills };
    // One draft saved during the outage: the rates typed by the user, what happens before
    // finalisation, and the outcome. An empty refusal means that rates_after is compared;
    // otherwise rates_after is not used.
    struct Case {
        const char* name;
        std::optional<double> agreed;
        std::optional<double> vat_rate;
        Meanwhile meanwhile;
        std::string refusal;        // empty: finalised
        std::string rates_after;    // exchange rate and VAT rate as finalised
    };
    const std::vector<Case> cases{
        {"VAT rate a hundred times NBP's", 4.1705, 417.05, Meanwhile::Nothing, vat_far, ""},
        {"agreed rate only", 4.25, std::nullopt, Meanwhile::Nothing, "", "4.25 4.1705"},
        {"agreed rate a hundred times NBP's, no VAT rate", 425.0, std::nullopt, Meanwhile::Nothing,
         "Kurs wymiany 425,0000 EUR odbiega od kursu NBP 4,1705 z dnia 2025-03-07 (tabela 046/A/NBP/2025) więcej "
         "niż dwukrotnie",
         ""},
        {"both rates within the band", 4.25, 4.1705, Meanwhile::Nothing, "", "4.25 4.1705"},
        {"VAT rate a hundred times the stored NBP rate", 4.1705, 417.05, Meanwhile::NbpRateStored,
         "Kurs do przeliczenia VAT 417,0500 EUR odbiega od kursu NBP 4,1778 z dnia 2025-03-10 (tabela "
         "047/A/NBP/2025) więcej niż dwukrotnie",
         ""},
        // The background pass fills the exchange rate with NBP answering and keeps NBP's rate,
        // by which the VAT rate is judged once NBP is away again.
        {"VAT rate a hundred times NBP's, the pass fills the exchange rate", std::nullopt, 417.05,
         Meanwhile::PassFills,
         "Kurs do przeliczenia VAT 417,0500 EUR odbiega od kursu NBP 4,1778 z dnia 2025-03-10 (tabela "
         "047/A/NBP/2025) więcej niż dwukrotnie",
         ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = euro();
        p.invoice_number = "FV/EUR/O" + std::to_string(++n);
        // The table number is left empty, as for a rate agreed with the buyer rather than taken
        // from an NBP table.
        if (c.agreed) p.exchange_rate_info = db::models::ExchangeRateInfo{*c.agreed, "2025-03-07", std::nullopt};
        p.vat_exchange_rate = c.vat_rate;
        // The saving uses the unreachable source in every row, so even a rate a hundred times too
        // high is stored at this point.
        auto created = commands::invoices::create_invoice_core(pool(), down, company_, p);
        ASSERT_TRUE(created) << created.error();
        const auto id = created->invoice.invoice.id;
        // The user is told NBP was not reached, and which rate waits for it.
        if (!c.agreed) {
            // The message depends on what the draft lacks, and the missing exchange rate takes
            // precedence: it is reported also in the row where a VAT rate was typed.
            EXPECT_EQ(created->nbp_rate_error,
                      "Szkic zapisano bez kursu wymiany EUR, bo nie udało się pobrać kursu z NBP. Kurs zostanie "
                      "pobrany, gdy NBP będzie dostępny; bez niego faktury nie można zatwierdzić do wysyłki.");
        } else if (!c.vat_rate) {
            // The exchange rate is there but the VAT rate is not, so the draft still cannot be
            // finalised and the message names the VAT rate.
            EXPECT_EQ(created->nbp_rate_error,
                      "Szkic zapisano bez kursu do przeliczenia VAT na złote dla waluty EUR, bo nie udało się pobrać "
                      "kursu z NBP. Kurs zostanie pobrany, gdy NBP będzie dostępny; bez niego faktury nie można "
                      "zatwierdzić do wysyłki.");
        } else {
            // Both rates were typed, so nothing blocks finalisation later; the message only says
            // that NBP could not be reached.
            EXPECT_EQ(created->nbp_rate_error,
                      "Nie udało się połączyć z NBP, więc kursu nie pobrano: serwis NBP jest niedostępny albo nie ma "
                      "połączenia z internetem. Spróbuj ponownie później.");
        }
        // The typed VAT rate is stored untouched, or stays empty; the agreed exchange rate is not
        // copied into it while NBP is away.
        EXPECT_EQ(created->invoice.invoice.vat_exchange_rate, c.vat_rate);

        if (c.meanwhile == Meanwhile::NbpRateStored)
            run("UPDATE invoices SET nbp_rate = 4.1778, nbp_rate_date = '2025-03-10', nbp_rate_table_no = "
                "'047/A/NBP/2025' WHERE id = ?",
                {id});
        if (c.meanwhile == Meanwhile::PassFills) {
            // Runs with the answering source, and the true result says that a rate was actually
            // filled in. The typed VAT rate of 417.05 is not judged here but at finalisation.
            auto filled = commands::invoices::fill_missing_exchange_rate(pool(), rates(), company_, id);
            ASSERT_TRUE(filled) << filled.error();
            EXPECT_TRUE(*filled);
            // The pass stores both figures: the exchange rate of the sale date and, beside it,
            // NBP's rate for the issue date. The second is what finalisation falls back on when
            // NBP is gone again.
            EXPECT_EQ(scalar("SELECT exchange_rate || ' ' || nbp_rate FROM invoices WHERE id = ?", {id}),
                      "4.1705 4.1778");
        }
        // NBP answers here only if nothing happened in between. In the other rows the source is
        // down, so a refusal can rest on nothing but the rate stored on the invoice.
        auto finalised = commands::invoices::finalize_invoice_core(
            pool(), c.meanwhile == Meanwhile::Nothing ? rates() : down, company_, id);
        if (!c.refusal.empty()) {
            EXPECT_FALSE(finalised);
            // error() is read only after a failure is confirmed, and EXPECT rather than ASSERT
            // lets the remaining rows run.
            if (!finalised) {
                EXPECT_EQ(finalised.error().rfind(c.refusal, 0), 0u) << finalised.error();
            }
            EXPECT_EQ(status_of(id), "draft");
            continue;
        }
        EXPECT_TRUE(finalised) << finalised.error();
        EXPECT_EQ(status_of(id), "ready_to_send");
        // Both successful rows end as "4.25 4.1705": the agreed exchange rate is kept, and a
        // missing VAT rate is filled from NBP and not from the agreed rate.
        EXPECT_EQ(scalar("SELECT exchange_rate || ' ' || vat_exchange_rate FROM invoices WHERE id = ?", {id}),
                  c.rates_after);
    }
}

// An invoice issued before its sale takes NBP's rate of the last business day before its
// issue date (VAT Act art. 31a ust. 2): the rate the program fetches itself, at creation or
// for a draft saved while NBP was away, is that one, and is never refused.
TEST_F(ForeignCurrencyTest, AnInvoiceIssuedBeforeItsSaleTakesTheRateOfTheIssueDate) {
    add_offline_certificate(company_);
    struct Case {
        const char* name;
        bool nbp_down_at_saving;
        const char* issue_date;  // each its own: the rate client's cache answers a date asked before
        // Filled by an earlier version with NBP's rate of the day before the sale.
        bool sale_dates_rate_stored = false;
    };
    // The issue dates run from 11 to 13 March, yet all three rows expect the table of 10 March.
    // This relies on the fake server having no table for 11 or 12 March; adding one would change
    // the expected rates.
    const Case cases[] = {{"through the creation", false, "2025-03-11"},
                          {"a draft filled at finalisation", true, "2025-03-12"},
                          {"a draft filled with the sale date's rate", false, "2025-03-13", true}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake server keeps the requests of the whole test, so the position is remembered to
        // inspect only those made by the current row.
        const std::size_t asked_before = nbp_.request_paths().size();
        auto p = euro();
        p.invoice_number = "FV/EUR/P" + std::to_string(++n);
        p.issue_date = c.issue_date;
        p.sale_date = "2025-04-18";
        // NBP is away only while the draft is saved. It is brought back right after the creation
        // and before any assertion, so finalisation finds it answering.
        if (c.nbp_down_at_saving) nbp_.go_down(400);
        auto created = try_create(p);
        nbp_.come_back();
        ASSERT_TRUE(created) << created.error();
        const auto id = created->invoice.invoice.id;
        // Confirms the starting point of each row: the draft has a rate exactly when NBP was up at
        // saving.
        EXPECT_EQ(created->invoice.invoice.exchange_rate_info.has_value(), !c.nbp_down_at_saving);
        // Overwrites the rates with those of the day before the sale, including the VAT rate.
        // Finalisation must recognise this pair as chosen by the program and replace it, not treat
        // it as typed by the user.
        if (c.sale_dates_rate_stored)
            run("UPDATE invoices SET exchange_rate = 4.2914, exchange_rate_date = '2025-04-17', exchange_rate_table_no "
                "= '075/A/NBP/2025', vat_exchange_rate = 4.2914 WHERE id = ?",
                {id});
        auto finalised = commands::invoices::finalize_invoice_core(pool(), rates(), company_, id);
        ASSERT_TRUE(finalised) << finalised.error();
        EXPECT_EQ(scalar("SELECT exchange_rate || ' ' || exchange_rate_date || ' ' || exchange_rate_table_no || ' ' "
                         "|| vat_exchange_rate FROM invoices WHERE id = ?",
                         {id}),
                  "4.1778 2025-03-10 047/A/NBP/2025 4.1778");
        // NBP was asked for the day before the issue date, never for the day before the sale
        // (but to tell the rate an earlier version stored).
        if (c.sale_dates_rate_stored) continue;
        // The stored result alone would not show a needless request for the sale date's rate, so
        // the request paths are checked as well.
        const auto paths = nbp_.request_paths();
        for (std::size_t i = asked_before; i < paths.size(); ++i)
            EXPECT_EQ(paths[i].find("2025-04-17"), std::string::npos) << paths[i];
    }
}

// A rate the program chose is chosen again when an edit moves the day the law names; a rate
// the user typed stays as typed.
TEST_F(ForeignCurrencyTest, AnEditOfTheDatesFetchesTheChosenRateAgain) {
    struct Case {
        const char* name;
        std::optional<double> typed;
        const char* rates_after;
    };
    // In the typed row the table number is empty, which leaves two spaces in a row in the expected
    // text. The date stays at 10 March because it belongs to the typed rate.
    const Case cases[] = {
        {"rate the program fetched", std::nullopt, "4.2914 2025-04-17 075/A/NBP/2025 4.2914"},
        {"rate the user typed", 4.2, "4.2 2025-03-10  4.2"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = euro();
        p.invoice_number = "FV/EUR/D" + std::to_string(++n);
        p.issue_date = "2025-03-11";
        p.sale_date = "2025-03-11";
        if (c.typed) {
            // The missing table number goes with a rate entered by hand; a rate the program
            // fetches carries the number of its NBP table.
            p.exchange_rate_info = db::models::ExchangeRateInfo{*c.typed, "2025-03-10", std::nullopt};
            p.vat_exchange_rate = c.typed;
        }
        auto created = try_create(p);
        ASSERT_TRUE(created) << created.error();
        const auto id = created->invoice.invoice.id;
        // The window sends back the rates it loaded, with the new dates.
        auto edit = commands::invoices::request_from_stored(created->invoice);
        // Both dates move together, so the day before either of them leads to the same table of 17
        // April.
        edit.issue_date = "2025-04-18";
        edit.sale_date = "2025-04-18";
        auto updated = commands::invoices::update_invoice_core(pool(), rates(), company_, id, edit);
        ASSERT_TRUE(updated) << updated.error();
        // ifnull is needed for the typed rate: joining a NULL table number with || would turn the
        // whole result into NULL.
        EXPECT_EQ(scalar("SELECT exchange_rate || ' ' || exchange_rate_date || ' ' || ifnull(exchange_rate_table_no, "
                         "'') || ' ' || vat_exchange_rate FROM invoices WHERE id = ?",
                         {id}),
                  c.rates_after);
    }
}

// A received invoice states the rate its seller used: without NBP and without it, nothing is
// stored.
TEST_F(ForeignCurrencyTest, UnreachableNbpRefusesAReceivedInvoiceWithoutItsRate) {
    // More failures than the creation will use up, so no try can reach the server's ordinary
    // answers.
    nbp_.script(std::vector<NbpReply>(40, NbpReply::status_only(503)));
    auto p = euro();
    p.direction = records::Direction::received;
    p.contractor_nip = "1234563218";
    auto refused = try_create(p);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("Nie udało się pobrać kursu NBP dla EUR: ", 0), 0u) << refused.error();
    EXPECT_EQ(invoices(), 0);
}

// "pln" typed in lower case, or with blanks, is the home currency: no rate is asked for or
// fetched, and the invoice keeps the code in its one form.
TEST_F(ForeignCurrencyTest, LowerCasePlnIsTheHomeCurrency) {
    for (const char* typed : {"pln", " Pln "}) {
        SCOPED_TRACE(typed);
        // No number is given, so each pass is allocated its own and the second does not collide
        // with the first.
        auto p = request();
        p.currency_code = typed;
        auto created = try_create(p);
        ASSERT_TRUE(created) << created.error();
        EXPECT_EQ(created->invoice.invoice.currency_code, "PLN");
        EXPECT_FALSE(created->invoice.invoice.exchange_rate_info);
    }
    // An empty rate on the invoice could also come from a failed fetch; the request count shows
    // that NBP was not asked at all.
    EXPECT_EQ(nbp_.request_count(), 0u);
}

}  // namespace
}  // namespace fakton::ops_test
