// Copying invoices: which sources are refused, how given dates are checked, and what the copy
// takes over from its source.
#include <gtest/gtest.h>

#include <vector>

#include <spdlog/fmt/fmt.h>

#include "commands/invoices/copy.hpp"
#include "commands/invoices/numbering.hpp"
#include "app_state/app_state.hpp"
#include "ops_db.hpp"
#include "support/log_capture.hpp"

namespace fakton::ops_test {
namespace {

using commands::invoices::copy_invoice_core_inner;
using commands::invoices::CopyDates;

// Runs the copy with the fixture's pool, rates and company, so a test names only the source, the
// dates and whether a proforma is allowed.
class CopyTest : public OpsDb {
protected:
    util::Result<commands::invoices::CreateInvoiceResult> copy(std::int64_t id, const CopyDates& dates = {},
                                                               bool allow_proforma = false) {
        return copy_invoice_core_inner(pool(), rates(), company_, id, dates, allow_proforma);
    }
};

TEST_F(CopyTest, RefusedSourcesAndDates) {
    const auto id = create(request("FV/1/2025")).invoice.id;
    // Each pair holds an UPDATE that turns the one stored invoice into a refused kind and the
    // exact message expected for it. Writing the columns directly avoids having to create a real
    // correction or settlement first.
    const std::vector<std::pair<std::string, std::string>> refusals{
        {"UPDATE invoices SET document_kind = 'proforma', proforma_status = 'pending' WHERE id = ?",
         "Nie można utworzyć dokumentu na podstawie pro-formy. Użyj akcji \"Otrzymano wpłatę\", aby przekształcić ją "
         "w fakturę VAT lub zaliczkową."},
        {"UPDATE invoices SET direction = 'received' WHERE id = ?", "Nie można skopiować faktury otrzymanej"},
        {"UPDATE invoices SET invoice_type = 'ADVANCE_CORRECTING' WHERE id = ?",
         "Nie można skopiować faktury korygującej"},
        {"UPDATE invoices SET invoice_type = 'SETTLEMENT' WHERE id = ?",
         "Nie można skopiować faktury rozliczeniowej — zawiera powiązania z zaliczkami"},
    };
    // Passed together with a refused source, these dates show the order of the checks: the error
    // must be about the source, so the source is judged before any date is parsed.
    const CopyDates bad_dates{.issue_date = "2024/05/01", .sale_date = "nope", .due_date = {}};
    for (const auto& [arrange, expected] : refusals) {
        SCOPED_TRACE(expected);
        // Back to a plain issued VAT invoice before each case. Otherwise the proforma state of the
        // first pair would last into the next ones and its message could come up again.
        run("UPDATE invoices SET document_kind = 'invoice', proforma_status = NULL, direction = 'issued', "
            "invoice_type = 'VAT' WHERE id = ?",
            {id});
        run(arrange, {id});
        auto refused = copy(id, bad_dates);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), expected);
    }
    // MARGIN is a type that may be copied, so the same bad dates now come to light. The issue date
    // is reported first, ahead of the equally bad sale date.
    run("UPDATE invoices SET invoice_type = 'MARGIN' WHERE id = ?", {id});
    auto dated = copy(id, bad_dates);
    ASSERT_FALSE(dated);
    EXPECT_EQ(dated.error(),
              "Nieprawidłowy format daty wystawienia: oczekiwano RRRR-MM-DD, otrzymano '2024/05/01'");
    // The form is right but February has no 30th day, so checking the digits alone would not be
    // enough.
    dated = copy(id, {.issue_date = "2025-02-30"});
    ASSERT_FALSE(dated);
    EXPECT_NE(dated.error().find("'2025-02-30'"), std::string::npos);
    // Still only the source: no refused copy left a row behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 1);
}

TEST_F(CopyTest, CopyTakesOverTheContentWithNewDatesNumberAndPayment) {
    auto source = request("FV/7/2024");
    source.issue_date = "2024-11-05";
    source.due_date = "2024-11-19";
    source.is_paid = true;
    source.payment_date = "2024-11-10";
    source.notes = "Uwagi";
    source.line_items = {line("Netto", 2, 50)};
    auto gross_line = line("Brutto", 1, 0);
    gross_line.unit_gross_price = 123;
    // The deposit brings an adjustment of its own, which is why two are stored although the
    // request lists one.
    gross_line.deposit_per_unit = 0.5;
    source.line_items.push_back(gross_line);
    source.additional_subjects.push_back({.name = "Odbiorca", .country_code = "PL", .rola = 2});
    source.bank_accounts.push_back({.kind = "bank", .account_name = "Główny", .account_number = "61109010140000071219812874"});
    source.payment_adjustments.push_back({records::PaymentAdjustmentKind::deduction, 10.0, "Rabat"});
    const auto stored = create(source);
    ASSERT_EQ(stored.payment_adjustments.size(), 2u);  // the deposit charge and the manual deduction
    // As a synchronised document may carry it.
    run("UPDATE invoice_payment_adjustments SET reason = 'Rabat\n  stały ' WHERE origin = 'manual'");

    // Has to exist before the copy, or a warning logged during it would be missed.
    test::LogCapture logs;
    auto copied = copy(stored.invoice.id);
    ASSERT_TRUE(copied) << copied.error();
    const auto& c = copied->invoice;
    const std::string today = [] {
        const auto d = commands::invoices::today_local();
        return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                           static_cast<unsigned>(d.day()));
    }();
    // No dates were given, so issue and sale dates fall to today. The due date stays empty and is
    // neither kept as 2024-11-19 nor moved by the same fourteen days.
    EXPECT_EQ(c.invoice.issue_date, today);
    EXPECT_EQ(c.invoice.sale_date, today);
    EXPECT_EQ(c.invoice.due_date, std::nullopt);
    EXPECT_NE(c.invoice.invoice_number, "FV/7/2024");
    EXPECT_EQ(c.invoice.ksef_status, records::KsefStatus::draft);
    // A new sale is not paid yet.
    EXPECT_FALSE(c.invoice.is_paid);
    EXPECT_EQ(c.invoice.payment_date, std::nullopt);
    EXPECT_EQ(c.invoice.notes, "Uwagi");
    ASSERT_EQ(c.line_items.size(), 2u);
    // Compared with the stored source and not with the 123 entered: the line was priced gross, and
    // its net price and calculation mode must come through the copy unchanged.
    EXPECT_DOUBLE_EQ(c.line_items[1].unit_net_price, stored.line_items[1].unit_net_price);
    EXPECT_EQ(c.line_items[1].calc_mode, "w_stu");
    EXPECT_DOUBLE_EQ(c.invoice.gross_total, stored.invoice.gross_total);
    EXPECT_EQ(c.bank_accounts, stored.bank_accounts);
    EXPECT_EQ(c.additional_subjects.size(), 1u);
    // Two again, with the deposit charge first. If it were both taken from the source and worked
    // out anew from the line, there would be three.
    ASSERT_EQ(c.payment_adjustments.size(), 2u);
    EXPECT_EQ(c.payment_adjustments[0].origin, records::PaymentAdjustmentOrigin::line_deposits);
    // Each run of whitespace becomes one space and the ends are trimmed.
    EXPECT_EQ(c.payment_adjustments[1].reason, "Rabat stały");
    EXPECT_EQ(c.contractor_snapshot, stored.contractor_snapshot);
    EXPECT_FALSE(logs.contains("app_lib::commands::invoices::copy", "no contractor_snapshot"));
}

TEST_F(CopyTest, ContractorComesFromTheStoredContractorOrTheSnapshot) {
    const auto contractor = run(
        "INSERT INTO contractors (name, nip, tax_id_type, tax_id_value, country_code, company_id) "
        "VALUES ('Stary Sp.', '1111111111', 'NIP', '1111111111', 'PL', ?)",
        {company_});
    auto source = request("FV/1/2025");
    source.contractor_id = contractor;
    const auto with_id = create(source).invoice.id;
    // Renamed after the invoice was stored, so the two possible sources of the name now differ.
    // The copy shows "Nowy Sp.", which means a linked contractor is read as it is today and not as
    // the invoice recorded it.
    run("UPDATE contractors SET name = 'Nowy Sp.' WHERE id = ?", {contractor});
    EXPECT_EQ(copy(with_id, {.issue_date = "2025-05-01"})->invoice.contractor_snapshot->name, "Nowy Sp.");

    // A dictionary that dropped the source's code does not stop the copy.
    const auto without_id = create(request("FV/2/2025")).invoice.id;
    // With no linked contractor, the copy has to rely on the contractor columns of the invoice row
    // itself, which are changed here directly.
    run("UPDATE invoices SET contractor_country_code = 'YU', contractor_street = NULL, "
        "contractor_address_line1 = 'Knez Mihailova 1' WHERE id = ?",
        {without_id});
    auto kept = copy(without_id);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->invoice.contractor_snapshot->country_code, "YU");

    test::LogCapture logs;
    // The name decides whether there is a snapshot at all: the country code and address are still
    // in the row, yet the copy has none. That is logged and does not fail the copy.
    run("UPDATE invoices SET contractor_name = NULL WHERE id = ?", {without_id});
    auto empty = copy(without_id);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->invoice.contractor_snapshot, std::nullopt);
    EXPECT_TRUE(logs.contains("app_lib::commands::invoices::copy", "has no contractor_snapshot"));
}

TEST_F(CopyTest, ProformaConversionAndTheWindowCommand) {
    auto proforma = request("PF/1/2025");
    proforma.is_proforma = true;
    const auto id = create(proforma).invoice.id;
    // The flag lifts the refusal tested above, and the result is an ordinary invoice, not a second
    // proforma.
    auto converted = copy(id, {}, /*allow_proforma=*/true);
    ASSERT_TRUE(converted) << converted.error();
    EXPECT_EQ(converted->invoice.invoice.document_kind, records::DocumentKind::invoice);

    // Built on the same pool and company, so the command sees the invoices created through the
    // fixture.
    auto state = app_state::AppState::create(pool(), records::KsefEnvironment::test, dir_.path(), company_);
    RecordingSink events;
    // The same id is refused here, which also shows that the conversion left the source a
    // proforma.
    auto refused = commands::invoices::copy_invoice(*state, events, nlohmann::json{{"invoiceId", id}});
    ASSERT_FALSE(refused);
    // rfind with position 0 can match only at the start, so this tests the beginning of the
    // message.
    EXPECT_EQ(refused.error().rfind("Nie można utworzyć dokumentu na podstawie pro-formy.", 0), 0u);

    const auto source = create(request("FV/1/2025")).invoice.id;
    // The arguments use camelCase keys, while the reply comes back in snake_case.
    auto reply = commands::invoices::copy_invoice(
        *state, events, nlohmann::json{{"invoiceId", source}, {"issueDate", "2025-06-02"}, {"dueDate", "2025-06-16"}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["invoice"]["issue_date"], "2025-06-02");
    EXPECT_EQ((*reply)["invoice"]["due_date"], "2025-06-16");
    // The number carries the year of the given issue date, not of today. "FV/001/2025" and the
    // source's "FV/1/2025" are different texts, so both can stand side by side.
    EXPECT_EQ((*reply)["invoice"]["invoice_number"], "FV/001/2025");
    // Neither the refusal nor the successful copy sent an event to the window.
    EXPECT_TRUE(events.events().empty());
}

}  // namespace
}  // namespace fakton::ops_test
