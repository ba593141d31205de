/*
 * Pins down how bank accounts and their creation payloads are read from JSON objects and
 * positional arrays, how accounts are written, and how a database row is mapped. The table cases
 * turn a result into one "ok" or "error" string and compare it whole, so key order, nulls and
 * error wording are all part of the check. The last test inserts a row into a temporary database
 * and maps it with `row_to_bank_account`.
 */
#include <SQLiteCpp/Statement.h>

#include "cases.hpp"
#include "db/models/bank_account.hpp"

namespace fakton::db::models {
namespace {

using test::Case;
using test::reads;
using test::run_cases;
using test::via_text;
using test::via_value;

// Ten of the sixteen members, without braces so that `account()` can add more. Left out are
// `kind`, `swift`, `bank_name`, `identifier`, `description` and `send_opis_rachunku`.
const std::string kAccount =
    R"("id":5,"account_name":"Główne","account_number":"61109010140000071219812874","iban":"",)"
    R"("currency_code":"PLN","is_default":true,"is_active":true,"company_id":2,"created_at":"c","updated_at":"u")";

// Sixteen values in field order and one 0 too many.
const std::string kSeventeen = R"([5,"bank","K","","",null,null,null,null,"PLN",false,true,false,2,"c","u",0])";

// `extra` must hold at least one member, or the comma before it makes the JSON invalid.
std::string account(const std::string& extra) { return "{" + kAccount + "," + extra + "}"; }

TEST(BankAccountJson, KindDefaultsOnlyWhenMissing) {
    // For a short array the reported length is the index of the first field that has no default,
    // not the size of the input. `[5]` has one value; `kind` at index 1 defaults, `account_name`
    // at index 2 does not, so the error says 2. The extra value of the long array is counted when
    // read from a parsed value, but read from text it is a syntax error at its own place, column
    // 74.
    run_cases({
        {via_value<BankAccount>, account(R"("send_opis_rachunku":false)"),
         R"(ok {"id":5,"kind":"bank","account_name":"Główne","account_number":"61109010140000071219812874","iban":"",)"
         R"("swift":null,"bank_name":null,"identifier":null,"description":null,"currency_code":"PLN","is_default":true,)"
         R"("is_active":true,"send_opis_rachunku":false,"company_id":2,"created_at":"c","updated_at":"u"})"},
        {via_value<BankAccount>, account(R"("send_opis_rachunku":false,"kind":null)"),
         "error invalid type: null, expected a string"},
        {via_value<BankAccount>, "{" + kAccount + "}", "error missing field `send_opis_rachunku`"},
        {via_value<BankAccount>, R"([5])", "error invalid length 2, expected struct BankAccount with 16 elements"},
        // Ends after `bank_name`: `identifier` and `description` default, `currency_code` does not.
        {via_value<BankAccount>, R"([5,"other","PayPal","","",null,null])",
         "error invalid length 9, expected struct BankAccount with 16 elements"},
        {via_value<BankAccount>, kSeventeen, "error invalid length 17, expected fewer elements in array"},
        {via_text<BankAccount>, kSeventeen, "error trailing characters at line 1 column 74"},
        {via_value<BankAccount>, R"("konto")", "error invalid type: string \"konto\", expected struct BankAccount"},
    });
    // Any kind text reads; the bank-account commands check it.
    auto other = records::read_json_value<BankAccount>(
        nlohmann::json::parse(account(R"("send_opis_rachunku":true,"kind":"wallet")")));
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(other->kind, "wallet");
    EXPECT_EQ(default_bank_account_kind(), "bank");
}

TEST(BankAccountJson, EveryFormHoldsSixteenKeysAndReadsBack) {
    BankAccount a;
    // `swift` and `bank_name` stay unset, so the count of sixteen below shows that empty fields
    // are written as well, not skipped.
    a.id = 9;
    a.kind = "other";
    a.account_name = "Revolut";
    a.identifier = "@firma";
    a.description = "Płatność przez aplikację";
    a.currency_code = "EUR";
    a.company_id = 3;
    a.created_at = "2026-01-01 10:00:00";
    a.updated_at = "2026-01-02 10:00:00";
    const auto value = nlohmann::json::parse(records::write_json_compact(a));
    EXPECT_EQ(value.size(), 16u);
    EXPECT_EQ(records::read_json_text<BankAccount>(records::write_json_indented(a)), a);
    EXPECT_EQ(records::read_json_text<BankAccount>(records::write_json_compact(a)), a);
    EXPECT_EQ(records::read_json_value<BankAccount>(nlohmann::json::parse(records::write_json_compact(a))), a);
    // The backup member is one array read from text.
    EXPECT_EQ(
        records::read_json_text<std::vector<BankAccount>>(records::write_json_indented(std::vector<BankAccount>{a, a})),
        (std::vector<BankAccount>{a, a}));
}

TEST(CreateBankAccountPayloadJson, OnlyTheNameIsRequired) {
    // In array form `[]` fails at 1, because index 0 defaults and the name at index 1 does not.
    // Six values fail at 8: indexes 6 and 7 default when missing, index 8 does not, although it
    // accepts an explicit null, as the case with eleven values shows.
    run_cases({
        {reads<CreateBankAccountPayload>, R"({"account_name":"Konto"})", "ok"},
        {reads<CreateBankAccountPayload>, R"({})", "error missing field `account_name`"},
        {reads<CreateBankAccountPayload>, R"({"account_name":null})", "error invalid type: null, expected a string"},
        {reads<CreateBankAccountPayload>, R"([])",
         "error invalid length 1, expected struct CreateBankAccountPayload with 11 elements"},
        {reads<CreateBankAccountPayload>, R"([null,"Konto",null,null,null,null])",
         "error invalid length 8, expected struct CreateBankAccountPayload with 11 elements"},
        {reads<CreateBankAccountPayload>, R"([null,"Konto",null,null,null,null,null,null,null,null,null])", "ok"},
        {reads<CreateBankAccountPayload>, R"({"account_name":"K","is_default":"tak"})",
         "error invalid type: string \"tak\", expected a boolean"},
        {reads<CreateBankAccountPayload>, R"(7)", "error invalid type: integer `7`, expected struct CreateBankAccountPayload"},
    });
    // Keys such as `id`, `company_id` and `is_active` are ignored, and a null `is_default` equals
    // a missing one. The result must therefore match a payload with nothing but a name.
    auto p = records::read_json_value<CreateBankAccountPayload>(
        nlohmann::json::parse(R"({"account_name":"K","id":4,"company_id":1,"is_active":false,"is_default":null})"));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(*p, (CreateBankAccountPayload{.account_name = "K"}));
}

TEST(BankAccountRow, MapsTheColumnsOfAStoredAccount) {
    test::MasterDb db;
    const auto company = db.add_company();
    // Columns left out here take the defaults of the table, which the expectations below rely on.
    // `exec` binds text, so the company id is passed as a string and still has to come back as the
    // same integer.
    db.exec("INSERT INTO bank_accounts (account_name, iban, company_id, kind, identifier, swift) "
            "VALUES ('PayPal', '', ?, 'other', 'a@b.pl', NULL)",
            {std::to_string(company)});
    auto conn = db.conn();
    SQLite::Statement st(conn.db(), "SELECT * FROM bank_accounts");
    // The statement has to stand on a row before its columns can be mapped.
    ASSERT_TRUE(st.executeStep());
    auto a = row_to_bank_account(st);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->kind, "other");
    EXPECT_EQ(a->identifier, "a@b.pl");
    EXPECT_FALSE(a->swift);
    EXPECT_EQ(a->bank_name, "");  // the column default
    EXPECT_FALSE(a->description);
    EXPECT_EQ(a->account_number, "");
    EXPECT_EQ(a->currency_code, "PLN");
    EXPECT_EQ(a->company_id, company);
    EXPECT_TRUE(a->is_active);
    EXPECT_FALSE(a->is_default);
}

}  // namespace
}  // namespace fakton::db::models
