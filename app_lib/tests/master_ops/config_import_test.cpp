// The configuration import on a migrated database: what it writes, what it skips, and that a
// failure part-way leaves nothing written.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/config.hpp"
#include "db/models/config_export.hpp"
#include "fixture.hpp"

namespace fakton::commands::config {
namespace {

using db::models::BankAccount;
using db::models::ConfigExport;
using db::models::Contractor;
using db::models::InvoiceUpoExport;

// Links the stored invoice to the receipt entry in file(); the import finds the invoice by this
// number.
constexpr const char* kKsefNumber = "5260250274-20250101-0100000000AB-CD";
// The stored document of the invoice and its verification code (Base64 of its SHA-256).
constexpr const char* kDocument = "<Faktura>FV/1</Faktura>";
// Depends on the exact bytes of kDocument: after any edit there it must be computed again, or the
// valid receipt would be skipped as unconfirmed.
constexpr const char* kCode = "2iBx1KKoNseHLwaEHWcLT5WPVWZ3vf/AUXALoKaSgBQ=";

// Starts each test with one company and one issued invoice that has its document but no
// verification code yet.
class ConfigImport : public ::testing::Test {
protected:
    ConfigImport() {
        company_ = db_.add_company("Stara nazwa");
        db_.exec(
            "INSERT INTO invoices (company_id, direction, invoice_number, issue_date, ksef_number, xml_content) VALUES "
            "(?, 'issued', 'FV/1', '2025-01-01', ?, ?)",
            {company_, kKsefNumber, kDocument});
    }

    // Returns a new, valid export on each call, so tests change their own copy and each refusal
    // comes from the one thing they altered.
    static ConfigExport file() {
        ConfigExport f;
        f.exported_at = "2025-01-01T00:00:00+00:00";
        f.company = db::models::CompanyConfig{.company_name = "Nowa nazwa",
                                              .nip = "5260250274",
                                              .street = "Długa",
                                              .building_number = "1",
                                              .postal_code = "00-001",
                                              .city = "Łódź"};
        f.bank_accounts = {BankAccount{.account_name = "Główne",
                                       .account_number = "61109010140000071219812874",
                                       .iban = "PL61109010140000071219812874",
                                       .currency_code = "PLN",
                                       .is_default = true}};
        // The file's ids and owner do not carry over: both contractors end up in the importing
        // company, and importing twice adds them twice instead of clashing on 4 and 5.
        f.contractors = {Contractor{.id = 4, .name = "ACME", .company_id = 77},
                         Contractor{.id = 5, .name = "Wspólny", .company_id = std::nullopt}};
        f.invoice_upo_data = std::vector<InvoiceUpoExport>{
            {.ksef_number = kKsefNumber,
             .ksef_reference_number = "REF",
             .verification_code = kCode,
             .upo_timestamp = "2025-01-01T10:00:00+00:00",
             .qr_code_url = "https://qr-test.ksef.mf.gov.pl/invoice/5260250274/01-01-2025/abc"}};
        return f;
    }

    // Takes raw text, so that malformed files can be tested too; the overload below turns a struct
    // into JSON first and so passes through the same parser.
    util::Result<std::vector<std::string>> import(const std::string& text) {
        return import_config_core(db_.pool(), company_, text, records::KsefEnvironment::test);
    }
    util::Result<std::vector<std::string>> import(const ConfigExport& f) {
        return import(records::write_json_indented(f));
    }

    // Rows the import may write, as one text, to compare before and after.
    std::string written() {
        // A successful first import reads "2 1 1 Nowa nazwa " plus the code; before it, "-" stands
        // for the code not yet set. The invoice query has no WHERE clause and relies on the
        // fixture's single invoice, so it does not suit a test that adds another.
        return std::to_string(db_.count("SELECT count(*) FROM contractors")) + " " +
               std::to_string(db_.count("SELECT count(*) FROM bank_accounts")) + " " +
               std::to_string(db_.count("SELECT count(*) FROM invoice_upo_data")) + " " +
               db_.text("SELECT company_name FROM company_config WHERE id = ?", {company_}).value_or("?") + " " +
               db_.text("SELECT ifnull(verification_code, '-') FROM invoices").value_or("?");
    }

    test::MasterOpsDb db_;
    std::int64_t company_ = 0;
};

TEST_F(ConfigImport, WritesCompanyAccountsUpoAndContractorsAndTwiceAddsContractorsAgain) {
    auto warnings = import(file());
    ASSERT_TRUE(warnings.has_value()) << warnings.error();
    // A file whose receipt matches the stored document produces no report lines.
    EXPECT_TRUE(warnings->empty());
    EXPECT_EQ(written(), "2 1 1 Nowa nazwa " + std::string(kCode));
    EXPECT_EQ(db_.count("SELECT count(*) FROM contractors WHERE company_id = ?", {company_}), 2);
    EXPECT_EQ(db_.text("SELECT qr_code_url FROM invoices").value_or("NULL"),
              "https://qr-test.ksef.mf.gov.pl/invoice/5260250274/01-01-2025/abc");

    // The second file keeps the same IBAN under a new account name, and carries a code that does
    // not fit the document.
    auto again = file();
    again.bank_accounts[0].account_name = "Zmienione";
    again.invoice_upo_data->at(0).verification_code = "inny";
    ASSERT_TRUE(import(again).has_value());
    // Contractors are added again (2 + 2 = 4), the account is updated in place, and the wrong code
    // does not replace the good one from the first import.
    EXPECT_EQ(written(), "4 1 1 Nowa nazwa " + std::string(kCode));
    EXPECT_EQ(db_.text("SELECT account_name FROM bank_accounts"), "Zmienione");
}

TEST_F(ConfigImport, AccountsMatchSkipOrAdd) {
    // The existing account has an IBAN but an empty account number.
    db_.exec(
        "INSERT INTO bank_accounts (account_name, account_number, iban, currency_code, company_id) VALUES "
        "('Stare', '', 'PL61109010140000071219812874', 'PLN', ?)",
        {company_});
    auto f = file();
    // With the number cleared on both sides, the IBAN is all that can match; two empty numbers
    // must not hinder it.
    f.bank_accounts[0].account_number = "";
    // An account of kind "other" with no identifier is skipped, while the next one has an
    // identifier and is added.
    f.bank_accounts.push_back(BankAccount{.kind = "other", .account_name = "Gotówka", .currency_code = "PLN"});
    f.bank_accounts.push_back(
        BankAccount{.kind = "other", .account_name = "PayU", .identifier = "P-1", .currency_code = "PLN"});
    ASSERT_TRUE(import(f).has_value());
    // One matched and renamed account plus one added: 2 rows, not 3 or 4.
    EXPECT_EQ(db_.count("SELECT count(*) FROM bank_accounts"), 2);
    EXPECT_EQ(db_.text("SELECT account_name FROM bank_accounts WHERE iban != ''"), "Główne");
    EXPECT_EQ(db_.text("SELECT identifier FROM bank_accounts WHERE kind = 'other'"), "P-1");
}

TEST_F(ConfigImport, RefusalsWriteNothing) {
    auto polish_lines = file();
    // Padding and lower case must not hide that the country is Poland, where free address lines
    // are refused.
    polish_lines.company.country_code = " pl ";
    polish_lines.company.address_line1 = "Gdzieś 1";
    auto shared_text = records::write_json_indented(file());
    // Works on a copy, leaving shared_text valid for later use. The 5 characters replaced are the
    // version with its quotes, and just the first occurrence changes.
    const std::string v11 = std::string(shared_text).replace(shared_text.find("\"1.0\""), 5, "\"1.1\"");
    // Removes the key through a JSON parser, so the text stays well formed and the missing field
    // is the one thing wrong.
    const std::string no_contractors = [&] {
        auto value = nlohmann::json::parse(shared_text);
        value.erase("contractors");
        return value.dump();
    }();
    // Each message is a required beginning, not the full text. The file with contractors [1] also
    // lacks a version, yet the contractor error is the one reported. A repeated key is refused
    // instead of letting the last value win. The two NIP cases cover wrong characters and a wrong
    // check digit (5 where 4 is needed).
    const std::vector<std::pair<std::string, std::string>> cases{
        {"nie json", "Nieprawidłowy format: "},
        {v11, "Nieobsługiwana wersja formatu: 1.1. Wymagana: 1.0"},
        {no_contractors, "Nieprawidłowy format: missing field `contractors`"},
        {records::write_json_indented(polish_lines),
         "Firma: Wolne linie adresu są dostępne tylko dla adresu spoza "
         "Polski."},
        {R"({"contractors": [1]})", "Nieprawidłowe dane kontrahentów: element 1 nie jest obiektem"},
        {R"({"version": "1.0", "version": "1.0"})", "Nieprawidłowy format: duplicate field `version` at line 1"},
        {[] {
             auto f = file();
             f.company.nip = "ABC";
             return records::write_json_indented(f);
         }(),
         "Firma: NIP \"ABC\" nie jest poprawnym numerem NIP"},
        {[] {
             auto f = file();
             f.company.nip = "5260250275";
             return records::write_json_indented(f);
         }(),
         "Firma: NIP \"5260250275\" nie jest poprawnym numerem NIP"},
    };
    const std::string before = written();
    for (const auto& [text, message] : cases) {
        auto result = import(text);
        ASSERT_FALSE(result.has_value()) << message;
        // A prefix test, because parser messages go on with details such as the position.
        EXPECT_TRUE(result.error().starts_with(message)) << result.error();
    }
    EXPECT_EQ(written(), before);
    // The extra company does not disturb the snapshot, since written() reads the name of company_
    // alone.
    const auto gone = db_.add_company("Usunięta", false);
    // Called directly because the helper passes company_ as the target.
    auto result = import_config_core(db_.pool(), gone, shared_text, records::KsefEnvironment::test);
    EXPECT_EQ(result.error(), "Import nieudany: firma docelowa nie istnieje lub została usunięta");
    EXPECT_EQ(written(), before);
}

// A file of another taxpayer never turns the active company into that firm; the company's own
// NIP, written another way, and a company without a NIP yet take the file.
TEST_F(ConfigImport, AFileOfAnotherTaxpayerIsRefused) {
    // 1234563218 has a correct check digit (weighted sum 118, remainder 8 modulo 11), so its
    // refusal in the first case can come just from the mismatch with the company's NIP.
    const struct {
        const char* company_nip;
        const char* file_nip;
        bool taken;
        const char* kept = "";  // the company's NIP after the import
    } cases[] = {
        {"5260250274", "1234563218", false, "5260250274"},
        {"5260250274", "PL 526-025-02-74", true, "5260250274"},
        {"", "1234563218", true, "1234563218"},
        {"", "pl 123 456 32 18", true, "1234563218"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.company_nip) + " <- " + c.file_nip);
        // Name and NIP are reset for each case, since an accepted import changes both.
        db_.exec("UPDATE company_config SET nip = ?, company_name = 'Stara nazwa' WHERE id = ?",
                 {c.company_nip, company_});
        // Taken inside the loop because contractors from accepted cases pile up and the counts
        // differ from one case to the next.
        const std::string before = written();
        auto f = file();
        f.company.nip = c.file_nip;
        auto result = import(f);
        if (c.taken) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(db_.text("SELECT company_name FROM company_config WHERE id = ?", {company_}), "Nowa nazwa");
            // An accepted NIP is stored as ten bare digits: "pl 123 456 32 18" becomes
            // "1234563218".
            EXPECT_EQ(db_.text("SELECT nip FROM company_config WHERE id = ?", {company_}), c.kept);
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(),
                  "Plik konfiguracji pochodzi z firmy o NIP 1234563218, a aktywna firma ma NIP 5260250274, więc "
                  "aplikacja go nie zaimportowała. Wybierz firmę o NIP 1234563218 (albo dodaj ją w ustawieniach) i "
                  "zaimportuj plik jeszcze raz.");
        EXPECT_EQ(written(), before);
        // The refused file must leave the NIP as it was too; written() does not include it.
        EXPECT_EQ(db_.text("SELECT nip FROM company_config WHERE id = ?", {company_}), c.kept);
    }
}

TEST_F(ConfigImport, AFailureAtTheContractorsLeavesNothingWritten) {
    // In SQLite, RAISE(ABORT) undoes the failing statement but leaves the transaction open, so the
    // earlier writes disappear only if the import rolls back itself.
    db_.exec("CREATE TRIGGER refuse_contractor BEFORE INSERT ON contractors BEGIN SELECT RAISE(ABORT, 'odmowa'); END");
    const std::string before = written();
    auto result = import(file());
    ASSERT_FALSE(result.has_value());
    // The database's own words must reach the caller inside the error.
    EXPECT_NE(result.error().find("odmowa"), std::string::npos) << result.error();
    EXPECT_EQ(written(), before);
}

TEST_F(ConfigImport, AFailedUpoStatementIsSkippedUnlessItEndsTheTransaction) {
    // The trigger refuses just the receipts marked "t", so good and bad entries can be mixed in
    // one file.
    db_.exec(
        "CREATE TRIGGER refuse_upo BEFORE INSERT ON invoice_upo_data WHEN NEW.upo_timestamp = 't' BEGIN "
        "SELECT RAISE(ABORT, 'odmowa UPO'); END");
    auto f = file();
    // The refused entry goes first: the valid one behind it must still be written, which shows
    // that the import continues past a failed statement.
    f.invoice_upo_data->insert(f.invoice_upo_data->begin(),
                               InvoiceUpoExport{.ksef_number = kKsefNumber, .verification_code = kCode,
                                                .upo_timestamp = "t"});
    // An entry with a blank invoice number must not stop the import either.
    f.invoice_upo_data->push_back(InvoiceUpoExport{.ksef_number = " ", .verification_code = "v", .upo_timestamp = "t"});
    ASSERT_TRUE(import(f).has_value());
    EXPECT_EQ(written(), "2 1 1 Nowa nazwa " + std::string(kCode));

    db_.exec("DROP TRIGGER refuse_upo");
    // Empties the receipt cache; the contractors, the account and the invoice's code from the
    // first import stay.
    db_.exec("DELETE FROM invoice_upo_data");
    // RAISE(ROLLBACK) ends the whole transaction, unlike ABORT. Carrying on would write the
    // remaining rows outside any transaction, so here the import has to fail.
    db_.exec(
        "CREATE TRIGGER end_upo BEFORE INSERT ON invoice_upo_data WHEN NEW.upo_timestamp = 't' BEGIN "
        "SELECT RAISE(ROLLBACK, 'koniec'); END");
    // Now "2 1 0 Nowa nazwa " plus the code; the failed import must not add to it.
    const std::string before = written();
    auto ended = import(f);
    ASSERT_FALSE(ended.has_value());
    EXPECT_NE(ended.error().find("koniec"), std::string::npos) << ended.error();
    EXPECT_EQ(written(), before);
}

TEST_F(ConfigImport, ContractorLanguageRepairedAndForeignVerificationLinkLeftOut) {
    // The values are changed in the JSON text, after the export has been written, to stand for a
    // file edited or damaged outside the application.
    auto value = nlohmann::json::parse(records::write_json_indented(file()));
    value["contractors"][0]["email_language"] = "fr";
    value["invoice_upo_data"][0]["qr_code_url"] = "https://example.org/invoice/x";
    auto warnings = import(value.dump());
    ASSERT_TRUE(warnings.has_value()) << warnings.error();
    // Exactly one line: the language is replaced and reported with the contractor's name and the
    // old value, while the dropped link is not mentioned.
    EXPECT_EQ(*warnings, (std::vector<std::string>{
                             "Kontrahenci: pole \"język wiadomości e-mail\" (email_language) w kopii ma nieprawidłową "
                             "wartość, aplikacja przyjęła \"polski\". Dotyczy: \"ACME\" (w kopii: \"fr\")."}));
    EXPECT_EQ(db_.count("SELECT count(*) FROM contractors WHERE email_language = 'pl'"), 2);
    // Just the link is left out, from the receipt cache and the invoice alike; the code from the
    // same entry is still stored.
    EXPECT_EQ(db_.text("SELECT qr_code_url FROM invoice_upo_data"), std::nullopt);
    EXPECT_EQ(db_.text("SELECT qr_code_url FROM invoices"), std::nullopt);
    EXPECT_EQ(db_.text("SELECT verification_code FROM invoices"), kCode);
}

// Receipt data the company's stored documents do not vouch for reaches neither the invoice nor
// the receipt cache, and the report names it.
TEST_F(ConfigImport, UpoDataNotMatchingAStoredDocumentIsSkipped) {
    // A second invoice of the same company, inserted without xml_content, so there is nothing to
    // compute a code from.
    db_.exec("INSERT INTO invoices (company_id, direction, invoice_number, issue_date, ksef_number) VALUES "
             "(?, 'issued', 'FV/2', '2025-01-01', '5260250274-20250101-0200000000AB-CD')",
             {company_});
    auto f = file();
    // kCode is correct for kDocument, but in the last two entries it is attached to other invoice
    // numbers, so a code that is genuine elsewhere is not enough.
    const std::vector<InvoiceUpoExport> cases{
        // A made-up code for an invoice with its document.
        {.ksef_number = kKsefNumber, .verification_code = "zmyślony", .upo_timestamp = "2025-01-01T10:00:00+00:00"},
        // An invoice without a stored document.
        {.ksef_number = "5260250274-20250101-0200000000AB-CD", .verification_code = kCode,
         .upo_timestamp = "2025-01-01T10:00:00+00:00"},
        // No invoice of the company.
        {.ksef_number = "5260250274-20250101-0300000000AB-CD", .verification_code = kCode,
         .upo_timestamp = "2025-01-01T10:00:00+00:00"},
    };
    f.invoice_upo_data = cases;
    auto warnings = import(f);
    ASSERT_TRUE(warnings.has_value()) << warnings.error();
    // The import itself succeeds; the skipped entries share one line that gives their count and
    // lists their numbers in file order.
    EXPECT_EQ(*warnings, (std::vector<std::string>{
                             "Aplikacja pominęła dane UPO, których nie potwierdza zapisany w firmie dokument faktury "
                             "(3): 5260250274-20250101-0100000000AB-CD, 5260250274-20250101-0200000000AB-CD, "
                             "5260250274-20250101-0300000000AB-CD."}));
    EXPECT_EQ(db_.count("SELECT count(*) FROM invoice_upo_data"), 0);
    // Checks both columns on every invoice, so a receipt written in part would also be noticed.
    EXPECT_EQ(db_.count("SELECT count(*) FROM invoices WHERE verification_code IS NOT NULL OR upo_timestamp IS NOT "
                        "NULL"),
              0);
}

}  // namespace
}  // namespace fakton::commands::config
