// Bank-account snapshots of invoices: resolving request entries, keeping unchanged positions
// on an edit, writing and reading back.

#include "commands/invoices/bank_accounts.hpp"

#include <gtest/gtest.h>

#include "db/models/invoice_payload.hpp"
#include "reading_db.hpp"
#include "support/log_capture.hpp"

namespace fakton::reading_test {
namespace {

using namespace commands::invoices;
using db::models::BankAccountSnapshot;
using db::models::CreateInvoiceBankAccountPayload;
using db::models::CreateInvoicePayload;

class BankSnapshots : public ReadingDb {
protected:
    std::int64_t add_account(std::int64_t company, const std::string& name, bool active = true,
                             bool send_opis = false) {
        return run(
            "INSERT INTO bank_accounts (company_id, account_name, account_number, iban, is_active, "
            "send_opis_rachunku) VALUES (?, ?, '123', 'PL123', ?, ?)",
            {company, name, std::int64_t{active}, std::int64_t{send_opis}});
    }

    CreateInvoicePayload request(std::vector<CreateInvoiceBankAccountPayload> entries,
                                 std::optional<std::int64_t> single = std::nullopt) {
        CreateInvoicePayload p;
        p.bank_accounts = std::move(entries);
        p.bank_account_id = single;
        return p;
    }

    std::vector<std::string> names(const std::vector<BankAccountSnapshot>& snapshots) {
        std::vector<std::string> out;
        out.reserve(snapshots.size());
        for (const auto& s : snapshots) out.push_back(s.account_name);
        return out;
    }
};

TEST_F(BankSnapshots, EntriesByKind) {
    const std::int64_t other = add_company("Inna");
    const std::int64_t foreign = add_account(other, "Cudze");
    const std::int64_t inactive = add_account(company_, "Stare", false, true);
    struct Case {
        const char* name;
        CreateInvoiceBankAccountPayload entry;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"inline without kind is a bank", {.account_number = "1"}, ""},
        {"kind compared exactly", {.kind = "Bank"}, "Nieznany rodzaj pozycji 'Bank'. Dozwolone: bank, other"},
        {"kind not trimmed", {.kind = " bank"}, "Nieznany rodzaj pozycji ' bank'. Dozwolone: bank, other"},
        {"other needs an identifier",
         {.kind = "other", .identifier = "   "},
         "Pozycja rodzaju 'other' wymaga identyfikatora (np. e-mail, tag)"},
        {"other takes no account number",
         {.kind = "other", .iban = "PL1", .identifier = "x@y"},
         "Pozycja rodzaju 'other' nie przyjmuje numeru konta, IBAN ani SWIFT — dane wpisz w polu identifier"},
        {"other with a blank IBAN", {.kind = "other", .iban = "  ", .identifier = "x@y"}, ""},
        {"another company's account",
         {.bank_account_id = foreign},
         "Konto bankowe o ID " + std::to_string(foreign) + " nie istnieje (company_id=" + std::to_string(company_) +
             ")"},
        {"a deactivated account of the company", {.bank_account_id = inactive}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto snapshot = snapshot_for_payload_entry(pool(), company_, c.entry);
        if (c.error.empty()) {
            EXPECT_TRUE(snapshot) << snapshot.error();
        } else {
            ASSERT_FALSE(snapshot);
            EXPECT_EQ(snapshot.error(), c.error);
        }
    }
    auto stored = snapshot_for_payload_entry(pool(), company_, {.bank_account_id = inactive});
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->opis_rachunku, "Stare");  // the name, sent as the description
    auto described =
        snapshot_for_payload_entry(pool(), company_, {.bank_account_id = inactive, .opis_rachunku = "Mój"});
    ASSERT_TRUE(described);
    EXPECT_EQ(described->opis_rachunku, "Mój");
}

TEST_F(BankSnapshots, AtMostOneHundredEntries) {
    std::vector<CreateInvoiceBankAccountPayload> entries(100, CreateInvoiceBankAccountPayload{.account_number = "1"});
    auto hundred = resolve_bank_accounts_for_create(pool(), company_, request(entries));
    ASSERT_TRUE(hundred) << hundred.error();
    EXPECT_EQ(hundred->size(), 100u);
    entries.emplace_back();
    const std::string limit = "Faktura może mieć maksymalnie 100 rachunków bankowych (limit FA(3))";
    auto create = resolve_bank_accounts_for_create(pool(), company_, request(entries));
    ASSERT_FALSE(create);
    EXPECT_EQ(create.error(), limit);
    auto update = resolve_bank_accounts_for_update(pool(), company_, 1, request(entries));
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error(), limit);
}

TEST_F(BankSnapshots, AnEditKeepsPositionsThatStillNameTheSameAccount) {
    const std::int64_t main = add_account(company_, "Główne");
    const std::int64_t spare = add_account(company_, "Zapasowe");
    auto created = resolve_bank_accounts_for_create(pool(), company_, request({}, main));
    ASSERT_TRUE(created) << created.error();
    const std::int64_t invoice = add_invoice({});
    const std::vector<std::optional<std::int64_t>> sources = {main};
    ASSERT_TRUE(insert_invoice_bank_accounts_conn(conn(), invoice, *created, sources));

    run("UPDATE bank_accounts SET account_name = 'Główne (nowe)' WHERE id = ?", {main});
    auto same_place = resolve_bank_accounts_for_update(
        pool(), company_, invoice, request({{.bank_account_id = main}, {.bank_account_id = spare}}));
    ASSERT_TRUE(same_place) << same_place.error();
    EXPECT_EQ(names(same_place->snapshots), (std::vector<std::string>{"Główne", "Zapasowe"}));
    EXPECT_EQ(same_place->source_ids, (std::vector<std::optional<std::int64_t>>{main, spare}));

    auto moved = resolve_bank_accounts_for_update(pool(), company_, invoice,
                                                  request({{.bank_account_id = spare}, {.bank_account_id = main}}));
    ASSERT_TRUE(moved);
    EXPECT_EQ(names(moved->snapshots), (std::vector<std::string>{"Zapasowe", "Główne (nowe)"}));

    auto single = resolve_bank_accounts_for_update(pool(), company_, invoice, request({}, main));
    ASSERT_TRUE(single);
    EXPECT_EQ(names(single->snapshots), std::vector<std::string>{"Główne"});

    auto none = resolve_bank_accounts_for_update(pool(), company_, invoice, request({}));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->snapshots.empty());
}

TEST_F(BankSnapshots, WrittenInOrderAndReadBack) {
    const std::int64_t invoice = add_invoice({});
    const std::vector<BankAccountSnapshot> snapshots = {
        {.kind = "bank", .account_name = "", .account_number = "1"},
        {.kind = "other", .account_name = "Płatność", .identifier = "x@y"},
    };
    ASSERT_TRUE(insert_invoice_bank_accounts_conn(conn(), invoice, snapshots, {}));
    EXPECT_EQ(
        scalar("SELECT account_name FROM invoice_bank_accounts WHERE invoice_id = ? AND display_order = 0", {invoice}),
        "NULL");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoice_bank_accounts WHERE bank_account_id IS NULL"), "2");
    auto loaded = load_invoice_bank_accounts(pool(), invoice);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, snapshots);

    db().exec("PRAGMA ignore_check_constraints = 1");
    run("UPDATE invoice_bank_accounts SET kind = x'00' WHERE invoice_id = ? AND display_order = 1", {invoice});
    db().exec("PRAGMA ignore_check_constraints = 0");
    test::LogCapture logs;
    auto damaged = load_invoice_bank_accounts(pool(), invoice);
    ASSERT_TRUE(damaged);
    EXPECT_EQ((*damaged)[1].kind, "bank");
    EXPECT_TRUE(logs.contains("app_lib::commands::invoices::mappers", "Failed to read kind from invoice row"));
}

}  // namespace
}  // namespace fakton::reading_test
