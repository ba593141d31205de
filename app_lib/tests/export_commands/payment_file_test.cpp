// The payment-file rows: the default name, an Elixir file written and read back through iconv,
// an export whose invoices are all left out (no file; an earlier one kept), a write that
// fails, and the whitelist gate of the environment the program works in.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "support/command.hpp"
#include "support/command_db.hpp"
#include "whitelist/store.hpp"

namespace fakton::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Asks for default file names and exports payment files through the command rows, then checks the
// JSON summary together with what lies on disk. SetUp gives the paying company a bank account,
// received() adds an invoice with the supplier's account, and export_file() sends the chosen ids
// to dest_. That path is shared by the helpers and tests, and pointing it elsewhere redirects the
// following exports. A skipped invoice is part of a successful answer, so the tests look at the
// summary and not just at success.
constexpr const char* kCompanyNrb = "61109010140000071219812874";
constexpr const char* kSupplierNrb = "60102010260000042270201111";
constexpr const char* kSupplierNip = "5260250274";

// Reads in binary mode, so line ends arrive unchanged. A file that can't be opened gives an empty
// string, which then fails the comparison.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class PaymentFileRows : public CommandDb {
protected:
    void SetUp() override {
        CommandDb::SetUp();
        // Only the plain account number is filled and the iban stays empty, so the export has to
        // manage with the former.
        run("INSERT INTO bank_accounts (company_id, kind, account_name, account_number, iban, currency_code, "
            "is_active) "
            "VALUES (?, 'bank', 'Konto', ?, '', 'PLN', 1)",
            {a_.id, std::string(kCompanyNrb)});
        dest_ = dir_.path() / "out" / "przelewy.txt";
        // Creates the folder but not the file. With a folder of its own, the payment file can be
        // counted without the fixture's databases getting in the way.
        fs::create_directories(dest_.parent_path());
    }
    // The Polish letters in the supplier's name are there for the code-page check. The VAT stays
    // 23 whatever gross is passed, so a different amount changes the gross alone.
    std::int64_t received(const std::string& number, double gross = 123.0) {
        const auto id = run(
            "INSERT INTO invoices (company_id, direction, invoice_number, issue_date, due_date, currency_code, "
            "gross_total, vat_total, contractor_name, contractor_nip, contractor_street, contractor_building_number, "
            "contractor_postal_code, contractor_city, contractor_country_code) VALUES (?, 'received', ?, "
            "'2025-03-01', '2099-03-20', 'PLN', ?, 23, 'Dostawca Łęcki', ?, 'Polna', '2', '00-001', 'Warszawa', 'PL')",
            {a_.id, number, gross, std::string(kSupplierNip)});
        // The payee's account is stored in a table of its own, tied to the invoice by id. The
        // Elixir line must pick it up from there.
        run("INSERT INTO invoice_bank_accounts (invoice_id, display_order, account_name, account_number) "
            "VALUES (?, 0, 'Konto', ?)",
            {id, std::string(kSupplierNrb)});
        return id;
    }
    app_shell::CommandResult export_file(const std::vector<std::int64_t>& ids, const std::string& format,
                                         const json& decisions = nullptr) {
        json args{{"invoiceIds", ids}, {"format", format}, {"destPath", dest_.string()}};
        // Without decisions the key is left out altogether instead of being sent as null.
        if (!decisions.is_null()) args["decisions"] = decisions;
        return call("export_payment_file", args);
    }
    fs::path dest_;
};

TEST_F(PaymentFileRows, DefaultNameCarriesTodaysLocalDate) {
    const std::regex date("[0-9]{8}");
    for (const auto& [format, start, end] :
         std::vector<std::tuple<std::string, std::string, std::string>>{{"elixir", "przelewy_", ".txt"},
                                                                        {"elixir-mpp", "przelewy_mpp_", ".txt"},
                                                                        {"sepa", "przelewy_sepa_", ".xml"}}) {
        auto name = call("default_payment_file_name", {{"format", format}});
        ASSERT_TRUE(name) << name.error().dump();
        const std::string text = name->get<std::string>();
        ASSERT_TRUE(text.starts_with(start) && text.ends_with(end)) << text;
        // Only eight digits are required, not today's date, so a run across midnight can't fail
        // the test.
        EXPECT_TRUE(std::regex_match(text.substr(start.size(), 8), date)) << text;
        // The length leaves no room for anything more: "przelewy_" with 9 characters, 8 digits and
        // ".txt" with 4 make 21.
        EXPECT_EQ(text.size(), start.size() + 8 + end.size());
    }
    auto refused = call("default_payment_file_name", {{"format", "mt940"}});
    ASSERT_FALSE(refused);
    // "mt940" is refused while the arguments are read, and the message names the offending value.
    EXPECT_NE(refused.error().get<std::string>().find("unknown variant `mt940`"), std::string::npos);
}

TEST_F(PaymentFileRows, ElixirFileIsWrittenWholeAndReadsBackInWindows1250) {
    const auto first = received("FZ/1");
    const auto second = received("FZ/2", 50.5);
    std::ofstream(dest_) << "earlier";
    // Four ids give two transfers: the repeated first one is paid once and the draft is skipped
    // because it wasn't received. The decision for 999, which is not among the ids, has no effect.
    auto summary = export_file({first, second, first, a_.issued.at("draft")}, "elixir",
                               json::array({{{"invoice_id", 999}, {"decision", "pay_anyway"}}}));
    ASSERT_TRUE(summary) << summary.error().dump();
    EXPECT_EQ(summary->at("transfers_count"), 2);
    EXPECT_EQ(summary->at("skipped").size(), 1u);
    EXPECT_EQ(summary->at("skipped")[0].at("reason"), "nie jest fakturą otrzymaną");
    EXPECT_EQ(summary->at("paid_despite_not_listed"), json::array());

    // Decoding from Windows-1250 brings back "Łęcki" only if the file was written in that code
    // page; UTF-8 bytes would come out as other characters.
    const auto text = run_command("iconv -f WINDOWS-1250 -t UTF-8 " + dest_.string());
    ASSERT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("\"Dostawca Łęcki|Polna 2, 00-001 Warszawa\""), std::string::npos) << text.out;
    // The paying account stands directly before the payee's, so swapped accounts would be noticed.
    EXPECT_NE(text.out.find(std::string("\"") + kCompanyNrb + "\",\"" + kSupplierNrb + "\""), std::string::npos);
    // Amounts are written in grosze without a decimal separator: 123.0 becomes 12300, and 50.5
    // becomes 5050.
    EXPECT_NE(text.out.find(",12300,"), std::string::npos);
    EXPECT_NE(text.out.find(",5050,"), std::string::npos);
    EXPECT_NE(text.out.find("\"FZ/2\""), std::string::npos);
    // No temporary sibling stays beside the file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dest_.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(PaymentFileRows, NothingToPayOrNowhereToWriteLeavesFilesAlone) {
    std::ofstream(dest_) << "earlier file";
    // Both invoices were issued, not received, so nothing is left to pay. That is a successful
    // answer with zero transfers, and the file already at dest_ must not be emptied or replaced.
    auto none = export_file({a_.issued.at("draft"), a_.issued.at("accepted")}, "sepa");
    ASSERT_TRUE(none) << none.error().dump();
    EXPECT_EQ(none->at("transfers_count"), 0);
    EXPECT_EQ(none->at("skipped").size(), 2u);
    EXPECT_EQ(file_bytes(dest_), "earlier file");

    auto empty = export_file({}, "elixir");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->dump(), R"({"transfers_count":0,"skipped":[],"paid_despite_not_listed":[]})");

    // From here on dest_ lies in a folder that doesn't exist. The export must report the failed
    // write and not create the folder.
    dest_ = dir_.path() / "missing" / "przelewy.txt";
    auto failed = export_file({received("FZ/1")}, "elixir");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().at("code"), "UNKNOWN");
    EXPECT_TRUE(failed.error().at("message").get<std::string>().starts_with("Nie udało się zapisać pliku: "));
    EXPECT_FALSE(fs::exists(dest_.parent_path()));

    // An invoice id from b_ makes the whole call fail instead of appearing under skipped, unlike
    // the drafts above.
    auto foreign = export_file({b_.received}, "elixir");
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().at("code"), "UNKNOWN");
}

// The company record says "test" while the program works in production: the gate follows the
// program, whose journal marks the payee's account as not on the list.
TEST_F(PaymentFileRows, WhitelistGateFollowsTheProgramsEnvironment) {
    const auto id = received("FZ/9");
    run("UPDATE company_config SET ksef_environment = 'test' WHERE id = ?", {a_.id});
    // One stamp supplies both the date and the time of the check, so the two can't fall on
    // different sides of midnight.
    const auto today = whitelist::store::Stamp::now();
    // The supplier is found and active, but the list of accounts is empty. The account on the
    // invoice is therefore not listed, while the supplier itself raises no objection.
    run("INSERT INTO whitelist_subject_checks (company_id, nip, check_date, checked_at, source, found, status_vat, "
        "has_virtual_accounts, account_numbers, request_id) VALUES (?, ?, ?, ?, 'manual', 1, 'Czynny', 0, '[]', 'R1')",
        {a_.id, std::string(kSupplierNip), today.check_date, today.checked_at});

    // Sets the value in the state without a real switch, so the same database with its invoice and
    // check stays open.
    state().environment.set(records::KsefEnvironment::production);
    auto held = export_file({id}, "elixir");
    ASSERT_TRUE(held) << held.error().dump();
    EXPECT_EQ(held->at("transfers_count"), 0);
    EXPECT_EQ(held->at("skipped")[0].at("reason"), "rachunek spoza białej listy VAT");
    // The decision is matched by invoice id and lets the payment through. The summary still lists
    // it, so the override stays visible.
    auto paid = export_file({id}, "elixir", json::array({{{"invoice_id", id}, {"decision", "pay_anyway"}}}));
    ASSERT_TRUE(paid);
    EXPECT_EQ(paid->at("transfers_count"), 1);
    EXPECT_EQ(paid->at("paid_despite_not_listed").size(), 1u);

    // The same invoice and the same check row, but no decision this time: outside production the
    // account isn't held back. Nothing had to be overridden, so the list of exceptions is empty.
    state().environment.set(records::KsefEnvironment::test);
    auto ungated = export_file({id}, "elixir");
    ASSERT_TRUE(ungated);
    EXPECT_EQ(ungated->at("transfers_count"), 1);
    EXPECT_EQ(ungated->at("paid_despite_not_listed"), json::array());
}

}  // namespace
}  // namespace fakton::test
