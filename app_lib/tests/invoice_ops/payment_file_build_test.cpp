// Payment files from selected received invoices: which invoices become transfers and which are
// skipped with their reason, the accounts taken, the whitelist answers, and the bytes read back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/payment_file.hpp"
#include "ops_db.hpp"
#include "support/fa3_schema.hpp"
#include "util/iconv.hpp"

namespace fakton::ops_test {
namespace {

using namespace commands::payment_file;
using ::fakton::payment_file::PaymentFormat;

// The date is passed to the builder in place of the clock, so that 2026-03-20 stays a future due
// date and 2026-03-01 a past one, and the file names stay fixed.
constexpr const char* kToday = "2026-03-10";
// The account constants hold the 26 digits without a country prefix; tests put "PL" in front where
// an IBAN is needed. Digits 3 to 10 identify the bank branch, here 10901014, and come back as a
// field of their own in the Elixir record.
constexpr const char* kCompanyNrb = "61109010140000071219812874";
constexpr const char* kSupplierNrb = "60102010260000042270201111";
constexpr const char* kSupplierNip = "5260250274";
constexpr const char* kDeIban = "DE89370400440532013000";

// The defaults describe an invoice that can be paid in PLN, so a test names only what makes its
// own invoice different. Designated initialisers must follow the order of declaration, so moving a
// field here can break the calls below.
struct Received {
    std::string number = "FS/1";
    std::string currency = "PLN";
    double gross = 123.0;
    double vat = 23.0;
    // Left empty it is stored as NULL, and the transfer is then made for the gross total.
    std::optional<double> amount_due;
    std::optional<std::string> due = "2026-03-20";
    std::optional<std::string> supplier = "Dostawca Sp. z o.o.";
    std::optional<std::string> nip = kSupplierNip;
    std::optional<std::string> account = kSupplierNrb;
    std::optional<std::string> iban;
    std::optional<std::string> swift;
    std::string direction = "received";
    bool paid = false;
    // Tells an invoice without any account row from one whose row has no account number. The first
    // is skipped for having no account, while the second may still carry an IBAN.
    bool with_account_row = true;
};

class PaymentFileTest : public OpsDb {
protected:
    // The base SetUp has to run first, since the statements below need its pool and company_.
    void SetUp() override {
        OpsDb::SetUp();
        run("UPDATE company_config SET company_name = 'Firma Łódź', street = 'Długa', building_number = '1', "
            "apartment_number = '2', postal_code = '90-001', city = 'Łódź' WHERE id = ?",
            {company_});
        // The PLN account has only a number and the EUR account only an IBAN, so a PLN file has to
        // work from the one column and a euro file from the other.
        account("PLN", kCompanyNrb, "");
        account("EUR", "", std::string("PL") + kCompanyNrb);
    }
    void account(const std::string& currency, const std::string& number, const std::string& iban) {
        run("INSERT INTO bank_accounts (company_id, kind, account_name, account_number, iban, currency_code, is_active) "
            "VALUES (?, 'bank', 'Konto', ?, ?, ?, 1)",
            {company_, number, iban, currency});
    }
    // Both branches of the conditional need one common type, hence the explicit Value; an absent
    // text is bound as SQL NULL.
    static Value opt(const std::optional<std::string>& v) { return v ? Value(*v) : Value(nullptr); }
    // Inserts the row by SQL, which allows states such as a malformed due date. The supplier's
    // address is constant, Polna 2, 00-001 Warszawa, and shows up in the expected records.
    std::int64_t received(const Received& r) {
        const auto id = run(
            "INSERT INTO invoices (company_id, direction, invoice_number, issue_date, currency_code, gross_total, "
            "vat_total, amount_due, due_date, contractor_name, contractor_nip, contractor_street, "
            "contractor_building_number, contractor_postal_code, contractor_city, contractor_country_code, "
            "internal_is_paid) VALUES (?, ?, ?, '2026-03-01', ?, ?, ?, ?, ?, ?, ?, 'Polna', '2', '00-001', "
            "'Warszawa', 'PL', ?)",
            {company_, r.direction, r.number, r.currency, r.gross, r.vat,
             r.amount_due ? Value(*r.amount_due) : Value(nullptr), opt(r.due), opt(r.supplier), opt(r.nip),
             std::int64_t{r.paid}});
        if (r.with_account_row)
            run("INSERT INTO invoice_bank_accounts (invoice_id, display_order, account_name, account_number, iban, "
                "swift) VALUES (?, 0, 'Konto', ?, ?, ?)",
                {id, opt(r.account), opt(r.iban), opt(r.swift)});
        return id;
    }
    // Whitelist checking is off unless a test asks for it. An error of the call is reported as a
    // test failure and gives an empty build, so tests that expect an error call build_payment_file
    // themselves.
    PaymentFileBuild build(const std::vector<std::int64_t>& ids, PaymentFormat format,
                           const std::map<std::int64_t, WhitelistDecision>& decisions = {}, bool whitelist = false) {
        auto built = build_payment_file(pool(), company_, ids, format, decisions, whitelist, kToday);
        if (!built) {
            ADD_FAILURE() << built.error();
            return {};
        }
        return std::move(*built);
    }
    // Decodes the file from Windows-1250 so that records can be compared with the UTF-8 literals
    // of the tests. The loop relies on CRLF closing every record, the last one included, because
    // the next start is worked out from the position found.
    static std::vector<std::string> lines(const std::string& bytes) {
        const std::string text = util::decode_to_utf8(bytes, "WINDOWS-1250");
        std::vector<std::string> out;
        for (std::size_t at = 0; at < text.size();) {
            const auto end = text.find("\r\n", at);
            out.push_back(text.substr(at, end - at));
            at = end + 2;
        }
        return out;
    }
    // Joins number and reason in the order of the summary, so comparing the result checks the
    // order of the skipped invoices as well.
    static std::vector<std::string> reasons(const PaymentFileBuild& b) {
        std::vector<std::string> out;
        out.reserve(b.summary.skipped.size());
        for (const auto& s : b.summary.skipped) out.push_back(s.invoice_number + ": " + s.reason);
        return out;
    }
};

// Received invoices entered through the creation keep the supplier's account as printed, and
// the payment file leaves out the ones it cannot pay to, saying why.
TEST_F(PaymentFileTest, ReceivedInvoicesKeepTheirAccountsAndThePaymentFileSaysWhyNot) {
    // Goes through create() and not through received(), so the account number checked later is the
    // one that the creation core stored.
    const auto entered = [&](const char* number, const char* account) {
        auto p = request(number);
        p.direction = records::Direction::received;
        p.due_date = "2026-03-20";
        db::models::CreateInvoiceBankAccountPayload entry;
        entry.account_name = "Dostawcy";
        entry.account_number = account;
        p.bank_accounts.push_back(entry);
        return create(p).invoice.id;
    };
    // A braced list is evaluated from left to right, so the invoices are created and selected in
    // this order. The third account differs from kSupplierNrb in its last digit, which breaks its
    // check digits.
    const std::vector<std::int64_t> ids{entered("FZ/1", kSupplierNrb), entered("FZ/2", kDeIban),
                                        entered("FZ/3", "60102010260000042270201112")};
    const auto built = build(ids, PaymentFormat::Elixir);
    EXPECT_EQ(reasons(built), (std::vector<std::string>{"FZ/2: rachunek zagraniczny",
                                                        "FZ/3: niepoprawny numer rachunku odbiorcy"}));
    EXPECT_EQ(built.summary.transfers_count, 1);
}

// Of thirteen selected entries nine are skipped, one is the repeated first invoice, and three
// become transfers: FS/1, FS/11 and FS/12.
TEST_F(PaymentFileTest, ElixirPaysWhatItCanAndExplainsTheRest) {
    const auto ok = received({});
    // Most entries change one thing about a payable invoice, so the reason for skipping it is
    // unambiguous. Amounts are rounded to whole grosze: 0.004 becomes 0 and leaves nothing to pay,
    // while 0.005 becomes 1. FS/6 has no amount due, so its gross total of 0.0 is judged and gives
    // a different reason.
    const std::vector<std::int64_t> ids{
        ok,
        received({.number = "FS/2", .direction = "issued"}),
        received({.number = "FS/3", .currency = "EUR"}),
        received({.number = "FS/4", .paid = true}),
        received({.number = "FS/5", .amount_due = 0.004}),
        received({.number = "FS/6", .gross = 0.0}),
        received({.number = "FS/7", .supplier = std::nullopt}),
        received({.number = "FS/8", .with_account_row = false}),
        received({.number = "FS/9", .account = std::nullopt, .iban = kDeIban}),
        // A typo in the account number does not fall back to a good IBAN.
        received({.number = "FS/10", .account = "60102010260000042270201112", .iban = std::string("PL") + kSupplierNrb}),
        received({.number = "FS/11", .amount_due = 0.005, .due = "2026-03-01"}),
        received({.number = "FS/12", .due = "20.03.2026"}),
        ok,  // selected twice, paid once
    };
    const auto built = build(ids, PaymentFormat::Elixir);
    EXPECT_EQ(built.file_name, "przelewy_20260310.txt");
    // Skipped invoices appear in the order of selection, and the repeated first invoice is not
    // listed among them.
    EXPECT_EQ(reasons(built), (std::vector<std::string>{
                                  "FS/2: nie jest fakturą otrzymaną", "FS/3: waluta inna niż PLN",
                                  "FS/4: faktura już opłacona", "FS/5: brak kwoty do zapłaty",
                                  "FS/6: kwota nie jest dodatnia", "FS/7: brak danych dostawcy",
                                  "FS/8: brak konta odbiorcy", "FS/9: rachunek zagraniczny",
                                  "FS/10: niepoprawny numer rachunku odbiorcy"}));
    EXPECT_EQ(built.summary.transfers_count, 3);
    const auto records = lines(built.bytes);
    ASSERT_EQ(records.size(), 3U);
    // Traced from the defaults: the due date 2026-03-20 becomes 20260320 and 123.00 becomes 12300
    // grosze. 10901014 and 10201026 are digits 3 to 10 of the payer's and the supplier's accounts.
    // Name and address are separated by "|", with the company's building 1 and apartment 2 written
    // as "1/2".
    EXPECT_EQ(records[0], std::string("110,20260320,12300,10901014,\"\",\"") + kCompanyNrb + "\",\"" + kSupplierNrb +
                              "\",\"Firma Łódź|Długa 1/2, 90-001 Łódź\",\"Dostawca Sp. z o.o.|Polna 2, 00-001 "
                              "Warszawa\",0,10201026,\"FS/1\",\"\",\"\",\"51\"");
    // A past or malformed due date pays today; 0.005 rounds up to one grosz.
    EXPECT_TRUE(records[1].starts_with("110,20260310,1,")) << records[1];
    EXPECT_TRUE(records[2].starts_with("110,20260310,12300,")) << records[2];
}

// The fourth NIP differs from the valid one only in its check digit. The weighted sum of its first
// nine digits is 169, and 169 mod 11 = 4, so 5260250274 is valid and 5260250275 is not.
TEST_F(PaymentFileTest, SplitPaymentsNeedVatAndAValidSupplierNip) {
    const std::vector<std::int64_t> ids{
        received({}),
        received({.number = "FS/2", .vat = 0.0}),
        received({.number = "FS/3", .nip = std::nullopt}),
        received({.number = "FS/4", .nip = "5260250275"}),
    };
    const auto mpp = build(ids, PaymentFormat::ElixirMpp);
    EXPECT_EQ(mpp.file_name, "przelewy_mpp_20260310.txt");
    EXPECT_EQ(reasons(mpp), (std::vector<std::string>{"FS/2: brak VAT — split payment nie dotyczy",
                                                      "FS/3: brak NIP dostawcy",
                                                      "FS/4: niepoprawny NIP dostawcy (suma kontrolna)"}));
    ASSERT_EQ(lines(mpp.bytes).size(), 1U);
    // The split payment details travel in the transfer title: the VAT amount with a decimal comma,
    // the supplier's NIP and the invoice number.
    EXPECT_NE(lines(mpp.bytes)[0].find("\"/VAT/23,00/IDC/5260250274/INV/FS/1/TXT/\""), std::string::npos);
    // The ordinary format pays the invoice without VAT as usual.
    EXPECT_EQ(build({ids[1]}, PaymentFormat::Elixir).summary.transfers_count, 1);
}

// The euro invoice has a mistyped account number next to a good IBAN and is still paid, because
// the IBAN is what counts for this format. Its split payment answer does not keep it out of the
// file either.
TEST_F(PaymentFileTest, SepaTakesIbansAndEuroOnly) {
    const auto pln = received({});
    const auto eur = received({.number = "FS/2", .currency = "EUR", .account = "60102010260000042270201112",
                               .iban = kDeIban, .swift = " cobadeffxxx "});
    const auto built = build({pln, eur}, PaymentFormat::Sepa, {{eur, WhitelistDecision::split_payment}});
    EXPECT_EQ(built.file_name, "przelewy_sepa_20260310.xml");
    EXPECT_EQ(reasons(built), (std::vector<std::string>{"FS/1: waluta inna niż EUR"}));
    // The helper returns the schema errors as text, so an empty result means that the document
    // validates.
    EXPECT_EQ(test::sepa_schema_errors(built.bytes), "");
    EXPECT_NE(built.bytes.find(std::string("<IBAN>PL") + kCompanyNrb + "</IBAN>"), std::string::npos);
    EXPECT_NE(built.bytes.find(std::string("<IBAN>") + kDeIban + "</IBAN>"), std::string::npos);
    // The SWIFT code was stored as " cobadeffxxx "; it is trimmed and put in upper case before it
    // is written.
    EXPECT_NE(built.bytes.find("<BIC>COBADEFFXXX</BIC>"), std::string::npos);
}

// A missing company account is not an error of the call. It is given as the reason against both
// invoices, and the file comes out empty.
TEST_F(PaymentFileTest, NoUsableCompanyAccountSkipsEveryInvoice) {
    run("UPDATE bank_accounts SET is_active = 0 WHERE company_id = ?", {company_});
    const auto built = build({received({}), received({.number = "FS/2"})}, PaymentFormat::Elixir);
    EXPECT_EQ(reasons(built), (std::vector<std::string>{"FS/1: brak poprawnego rachunku firmy (PLN)",
                                                        "FS/2: brak poprawnego rachunku firmy (PLN)"}));
    EXPECT_TRUE(built.bytes.empty());
    EXPECT_EQ(built.summary.transfers_count, 0);
}

// Three invoices of one supplier differ only in the answer given: none, pay anyway, and split
// payment. Only the one without an answer is left out.
TEST_F(PaymentFileTest, PayeesMissingFromTheWhitelistNeedAnAnswer) {
    const auto ask = received({});
    const auto anyway = received({.number = "FS/2"});
    const auto split = received({.number = "FS/3"});
    // The stored check is from the day before kToday and found the supplier as an active VAT
    // payer, but lists a different account. So it is the account that fails the check, not the
    // supplier.
    run("INSERT INTO whitelist_subject_checks (company_id, nip, check_date, checked_at, source, found, status_vat, "
        "account_numbers, request_id) VALUES (?, ?, '2026-03-09', '2026-03-09T10:00:00.000Z', 'auto', 1, 'Czynny', "
        "'[\"11111111111111111111111111\"]', 'R-1')",
        {company_, std::string(kSupplierNip)});
    const std::map<std::int64_t, WhitelistDecision> answers{{anyway, WhitelistDecision::pay_anyway},
                                                            {split, WhitelistDecision::split_payment}};
    const auto built = build({ask, anyway, split}, PaymentFormat::Elixir, answers, true);
    EXPECT_EQ(reasons(built), (std::vector<std::string>{"FS/1: rachunek spoza białej listy VAT"}));
    // Only the invoice paid by an explicit "pay anyway" is reported here; the one turned into a
    // split payment is not.
    EXPECT_EQ(built.summary.paid_despite_not_listed, (std::vector<PaidDespiteNotListed>{{anyway, "FS/2"}}));
    const auto records = lines(built.bytes);
    ASSERT_EQ(records.size(), 2U);
    EXPECT_NE(records[0].find("\"FS/2\""), std::string::npos);
    // The answer turns this one transfer into a split payment although the file is an ordinary
    // Elixir file, so both kinds of record can stand in one file.
    EXPECT_NE(records[1].find("/INV/FS/3/TXT/"), std::string::npos);
    // Outside production nothing is checked.
    EXPECT_EQ(build({ask}, PaymentFormat::Elixir, {}, false).summary.transfers_count, 1);
}

// An invoice of another company, or one that does not exist, fails the whole call and is not
// merely listed as skipped. An empty selection, in contrast, succeeds with an empty file.
TEST_F(PaymentFileTest, InconsistenciesEndTheCall) {
    const auto other_company = add_company();
    const auto foreign = run(
        "INSERT INTO invoices (company_id, direction, invoice_number, issue_date) VALUES (?, 'received', 'X', "
        "'2026-03-01')",
        {other_company});
    EXPECT_EQ(build_payment_file(pool(), company_, std::vector<std::int64_t>{foreign}, PaymentFormat::Elixir, {},
                                 false, kToday)
                  .error(),
              "Faktura " + std::to_string(foreign) + " nie należy do aktywnej firmy");
    EXPECT_EQ(build_payment_file(pool(), company_, std::vector<std::int64_t>{999}, PaymentFormat::Elixir, {}, false,
                                 kToday)
                  .error(),
              "Faktura 999 nie istnieje");
    const auto empty = build({}, PaymentFormat::Elixir);
    EXPECT_TRUE(empty.bytes.empty());
    EXPECT_EQ(empty.summary.transfers_count, 0);
}

// An answer may be an object or an [id, decision] pair, and both forms may be mixed in one array.
// Invoice 1 appears twice, so its first answer, pay_anyway, is replaced by split_payment.
TEST(WhitelistDecisions, ObjectsAndPairsLaterEntriesWin) {
    const auto read = decisions_from_json(nlohmann::json::parse(
        R"([{"invoice_id": 1, "decision": "pay_anyway"}, [2, "split_payment"], [1, "split_payment"]])"));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, (std::map<std::int64_t, WhitelistDecision>{{1, WhitelistDecision::split_payment},
                                                                {2, WhitelistDecision::split_payment}}));
    // A missing field or an unknown decision makes the whole reading fail, so that a bad answer
    // cannot pass for no answer.
    EXPECT_EQ(decisions_from_json(nlohmann::json::parse(R"([{"invoice_id": 1}])")).error(),
              "missing field `decision`");
    EXPECT_FALSE(decisions_from_json(nlohmann::json::parse(R"([[1, "maybe"]])")));
}

}  // namespace
}  // namespace fakton::ops_test
