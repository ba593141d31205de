// Creating invoices: the short line form and its product lookups, the agent's tool and the
// subcommand (JSON file, template, draft hand-over, finalisation) through the real program.

#include <fstream>
#include <optional>
#include <regex>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <spdlog/fmt/fmt.h>

#include "cli/line_items.hpp"
#include "cli/registry/invoice_create.hpp"
#include "cli_fixture.hpp"
#include "nbp/rates.hpp"
#include "db/pool.hpp"
#include "commands/invoices/create.hpp"
#include "commands/invoices/finalize.hpp"
#include "commands/invoices/read.hpp"
#include "commands/invoices/stored_xml.hpp"
#include "records/json_record.hpp"
#include "support/fa3_schema.hpp"
#include "util/error.hpp"
#include "support/fake_nbp.hpp"

namespace fakton::test {
namespace {

using namespace fakton::cli::registry;

// Compares name and exposure together, so a lookup has to give the exposure the entry was
// registered with: create_invoice is found as mcp_only, create_proforma as both. Returns null when
// nothing matches. AgentToolTakesObjectOrText asserts on that, while the other tests use the
// result at once and so rely on the entry being there.
const Entry* by_name(std::string_view name, Exposure exposure) {
    for (const Entry* e : all())
        if (e->name() == name && e->exposure() == exposure) return e;
    return nullptr;
}

// Gives the tests one company on one machine and several ways to create an invoice in its
// database: cli() and data() for the subcommand, call_as_agent() or an entry's prepare_mcp() for
// the agent's tool, and create_invoice_core() for the window. What was stored is then read back
// with get-invoice, with plain SQL through count(), or as the FA(3) document built by
// stored_document(). Rows stay for the whole test, so loops that count invoices or reuse a
// corrected one delete the rest at the end of a pass.
class CreateInvoice : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        machine_.add_company_address(company_);
    }

    // `values` is SQL text for seven columns, from name to is_active, pasted as it stands, so
    // texts bring their own quotes and a missing deposit is written NULL. The six columns after
    // them are set to NULL. A company of 0 means the fixture's own. The result is used as the new
    // product's id.
    std::int64_t add_product(const std::string& values, std::int64_t company = 0) {
        return machine_.exec(
            "INSERT INTO products (company_id, name, unit, unit_net_price, vat_rate, currency_code, "
            "deposit_per_unit, is_active, gtu_code, pkwiu, cn_code, description, vat_exemption_reason_type, "
            "vat_exemption_reason) VALUES (" +
            std::to_string(company ? company : company_) + ", " + values + ", NULL, NULL, NULL, NULL, NULL, NULL)");
    }


    // The FA(3) document of a stored invoice, built as a send would build it, or why not.
    util::Result<std::string> stored_document(std::int64_t id) {
        // The row is selected by id and company and stays on its statement while the builder reads
        // it, so the connection and the statement have to live until the call returns. A failure
        // comes back as text beginning "not built: ", which makes it easy to tell from an amount
        // or a schema message when a comparison fails.
        auto conn = machine_.pool().acquire();
        SQLite::Statement row(conn->db(), "SELECT * FROM invoices WHERE id = ? AND company_id = ?");
        row.bind(1, id);
        row.bind(2, company_);
        EXPECT_TRUE(row.executeStep());
        auto xml = commands::invoices::build_and_store_invoice_xml(machine_.pool(), row, company_, id);
        if (!xml) return std::unexpected("not built: " + xml.error().message);
        return *xml;
    }

    // One text answers two questions: the tests expect "", and both a document that could not be
    // built and one that breaks the schema give something else, with the reason in it.
    std::string fa3_errors(std::int64_t id) {
        auto xml = stored_document(id);
        return xml ? fa3_schema_errors(*xml) : xml.error();
    }

    // The text of the first element `name` of `xml`, or "-".
    static std::string element(const std::string& xml, const std::string& name) {
        // The closing bracket is part of the search, so P_13_1 does not match P_13_10, and a tag
        // with attributes is not found. For <P_15>123.00</P_15> the start is 0, the text begins at
        // 0 + 4 + 2 = 6 and ends before the next "<" at 12, which gives 123.00. An element that
        // holds other elements gives just the text before its first child.
        const auto start = xml.find("<" + name + ">");
        if (start == std::string::npos) return "-";
        const auto from = start + name.size() + 2;
        return xml.substr(from, xml.find('<', from) - from);
    }

    // Runs a query for a single number. Besides row counts it reads the next invoice sequence from
    // company_config.
    std::int64_t count(const std::string& sql) {
        auto conn = machine_.pool().acquire();
        return conn->db().execAndGet(sql).getInt64();
    }

    // The path is put into a member before Ctx is built from it, so it lives as long as the
    // fixture does. Callers keep the Ctx itself in a local variable while the handlers prepared
    // with it run.
    Ctx ctx(bool via_mcp = false) {
        data_dir_ = machine_.data_dir();
        return Ctx{.data_dir = data_dir_,
                   .company_id = company_,
                   .pool = machine_.pool(),
                   .nbp = nbp_,
                   .via_mcp = via_mcp};
    }

    std::filesystem::path data_dir_;
    // No rate source: nothing here may reach a real host.
    nbp::NbpRates nbp_{nbp::NbpSettings{.base_address = std::nullopt}};
};

// A buyer the FA(3) writer accepts, given inline.
const char* kBuyer = R"("contractor_name": "Kupiec", "contractor_nip": "1234563218", "contractor_street": "Polna",
    "contractor_building_number": "2", "contractor_postal_code": "00-002", "contractor_city": "Kraków",
    "contractor_country_code": "PL")";

// Calls the step that turns short lines into full ones directly, without the program around it. It
// changes the payload in place and answers with an error text on refusal, so a row of the table
// needs just the input and either the exact sentence or the lines to find afterwards.
TEST_F(CreateInvoice, LineFormsAndRefusals) {
    // The currency is stored in lower case. It still matches an invoice in "EUR" or "eur", and a
    // refusal quotes it as stored: "(eur)" against "(PLN)".
    const auto product = add_product("'Kawa', 'kg', 40, '8', 'eur', 0.5, 1");
    // A PLN product used on a EUR invoice: both its activity and its currency would be refused, so
    // the message tells which check runs first.
    const auto inactive = add_product("'Stara', 'szt.', 1, '23', 'PLN', NULL, 0");
    // Active and in the invoice's currency, so nothing but its owner, another company, can be the
    // reason it is refused.
    const auto foreign = add_product("'Obca', 'szt.', 1, '23', 'EUR', NULL, 1", machine_.add_company("Inna"));
    const std::string p = std::to_string(product);
    struct Case {
        std::string payload;
        std::string error;   // "" when accepted
        std::string expect;  // lines expected (as JSON) on success, compared on the keys given
    };
    // An invoice without a currency counts as PLN, which is why the euro product is refused when
    // none is given. A line may also be a list of values in the record's field order: product_id,
    // quantity, name, net price, gross price and so on, 17 in all. The accepted list has 15 values
    // and leaves off the last two, deposit_per_unit and is_before_correction; with 14 the
    // exemption reason is missing too and the list is refused.
    const Case cases[] = {
        {R"({"currency_code": "EUR", "line_items": [{"product_id": )" + p + R"(, "quantity": 2}]})", "",
         R"([{"name": "Kawa", "unit": "kg", "unit_net_price": 40.0, "vat_rate": "8", "deposit_per_unit": 0.5,
             "quantity": 2.0, "unit_gross_price": null, "is_before_correction": null}])"},
        // Overrides: a gross price makes the net 0; null clears the deposit; a number replaces it.
        {R"({"currency_code": "eur", "line_items": [
            {"product_id": )" + p + R"(, "quantity": 1, "unit_net_price": 100, "unit_gross_price": 123, "deposit_per_unit": null},
            {"product_id": )" + p + R"(, "quantity": 1, "name": "Inna", "deposit_per_unit": 1}]})",
         "",
         R"([{"unit_net_price": 0.0, "unit_gross_price": 123.0, "deposit_per_unit": null},
             {"name": "Inna", "deposit_per_unit": 1.0, "unit_net_price": 40.0}])"},
        // Without a product both prices stay; the array form may leave the deposit off.
        {R"({"line_items": [{"name": "A", "quantity": 1, "unit_net_price": 100, "unit_gross_price": 123, "vat_rate": "23"},
            [null, 3, "B", 10, null, null, "zw", null, null, null, null, null, null, null, null]]})",
         "",
         R"([{"unit_net_price": 100.0, "unit_gross_price": 123.0}, {"name": "B", "quantity": 3.0, "vat_rate": "zw", "deposit_per_unit": null}])"},
        {R"({"line_items": []})", "", "[]"},
        {R"({"currency_code": null, "line_items": {"name": "A"}})", "Niepoprawne pozycje faktury. Pole „line_items”: oczekiwano listy w nawiasach [ ], a podano obiekt.", ""},
        {R"({"currency_code": 5, "line_items": []})", "Pole 'currency_code' musi być tekstem (np. \"PLN\", \"EUR\")", ""},
        {R"({"currency_code": "PLN"})", "Brak pola 'line_items' w danych faktury", ""},
        {R"({"line_items": [[null, 3, "B", 10, null, null, "zw", null, null, null, null, null, null, null]]})",
         "Niepoprawne pozycje faktury. Pole „line_items[0]”: wartości pól podane listą mają ich 14, a potrzeba 17 — "
         "podaj pola obiektem { \"nazwa\": wartość }.", ""},
        {R"({"line_items": [{"name": "A"}]})", "Niepoprawne pozycje faktury. Brak wymaganego pola „line_items[0].quantity”.", ""},
        {R"({"line_items": [{"quantity": 1, "name": "A", "unit_net_price": 1, "vat_rate": "23"}, {"quantity": -0.0, "product_id": 999999}]})",
         "line_items[1]: quantity musi być większa od zera (podano: -0)", ""},
        {R"({"line_items": [{"quantity": 0}]})", "line_items[0]: quantity musi być większa od zera (podano: 0)", ""},
        // A correction's after-state may withdraw a line at quantity 0, and a difference may take
        // units back below it: the creation judges them as on every way in.
        {R"({"invoice_type": "VAT_CORRECTING", "line_items": [{"quantity": 0, "name": "A", "unit_gross_price": 12.3, "vat_rate": "23"}]})",
         "", R"([{"quantity": 0.0, "unit_gross_price": 12.3}])"},
        {R"j({"invoice_type": "VAT_CORRECTING", "line_items": [{"quantity": -2, "name": "Towar G (zwrot)", "unit_net_price": 20, "vat_rate": "23"}]})j",
         "", R"([{"quantity": -2.0, "unit_net_price": 20.0}])"},
        {R"({"line_items": [{"quantity": 1}]})", "line_items[0]: brak pola 'name' (wymagane gdy brak product_id)", ""},
        {R"({"line_items": [{"quantity": 1, "name": "A", "vat_rate": "23"}]})",
         "line_items[0]: brak pola 'unit_net_price' lub 'unit_gross_price' (jedno z nich wymagane gdy brak product_id)", ""},
        {R"({"line_items": [{"quantity": 1, "name": "A", "unit_gross_price": 5}]})",
         "line_items[0]: brak pola 'vat_rate' (wymagane gdy brak product_id)", ""},
        // Activity is checked before the currency.
        {R"({"currency_code": "EUR", "line_items": [{"product_id": )" + std::to_string(inactive) + R"(, "quantity": 1}]})",
         "line_items[0]: produkt id=" + std::to_string(inactive) + " jest nieaktywny", ""},
        {R"({"line_items": [{"product_id": )" + p + R"(, "quantity": 1}]})",
         "line_items[0]: waluta produktu id=" + p + " (eur) nie zgadza się z walutą faktury (PLN)", ""},
        {R"({"currency_code": "EUR", "line_items": [{"product_id": )" + std::to_string(foreign) + R"(, "quantity": 1}]})",
         "line_items[0]: Produkt nie istnieje lub nie należy do aktywnej firmy", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        // Parsed anew for each row into a variable that may change, because the call rewrites the
        // lines inside it.
        nlohmann::json payload = nlohmann::json::parse(c.payload);
        const auto done = cli::line_items::preprocess_invoice_line_items(machine_.pool(), company_, payload);
        if (!c.error.empty()) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), c.error);
            continue;
        }
        ASSERT_TRUE(done) << done.error();
        const auto expected = nlohmann::json::parse(c.expect);
        ASSERT_EQ(payload["line_items"].size(), expected.size());
        // Goes through the expected keys, so further fields of a line do not matter. Reading a key
        // that is absent from this non-const JSON gives null, so an expected null also holds for a
        // field that was left out. The size check before it keeps the index within the list.
        for (std::size_t i = 0; i < expected.size(); ++i)
            for (const auto& [key, value] : expected[i].items()) EXPECT_EQ(payload["line_items"][i][key], value) << key;
    }
}

// Runs the same file twice. The first run asks for finalising, which fails after the invoice has
// been stored, so it ends with status 1 and still leaves invoice 1 behind as a draft. The second
// run therefore creates another invoice, and its number is the one used for the duplicate check at
// the end.
TEST_F(CreateInvoice, FromJsonReadsBackAndValidates) {
    const auto product = add_product("'Usługa', 'godz.', 150, '23', 'PLN', NULL, 1");
    const std::string json = std::string(R"({"issue_date": "2026-03-02", "sale_date": "2026-03-02", "allow_duplicate": true, )") +
                             kBuyer + R"(, "line_items": [{"product_id": )" + std::to_string(product) +
                             R"(, "quantity": 2}, {"product_id": )" + std::to_string(product) + R"(, "quantity": 1}]})";
    const auto path = machine_.home() / "fv.json";
    std::ofstream(path) << json;
    // Without an offline certificate finalising fails: the invoice stays as a draft.
    const auto refused = cli({"create-invoice", "--from-json", path.string(), "--finalize"});
    ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
    // The JSON on standard output carries the error, with the id of the invoice that was created
    // all the same, while standard error holds the summary for a person. Both have to name the
    // invoice, or the user would create it again.
    EXPECT_TRUE(stdout_json(refused)["error"].get<std::string>().starts_with(
        "Faktura utworzona (ID 1), ale finalizacja nie powiodła się: "));
    EXPECT_NE(refused.err.find("Utworzona faktura ID 1 — status: szkic"), std::string::npos) << refused.err;
    EXPECT_EQ(data({"get-invoice", "1"})["invoice"]["ksef_status"], "draft");

    const auto result = cli({"create-invoice", "--from-json", path.string()});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const auto invoice = stdout_json(result)["data"];
    // One warning for the product named twice.
    EXPECT_NE(result.err.find("Uwaga: product_id=" + std::to_string(product) + " pojawia się więcej niż raz"),
              std::string::npos);
    const std::int64_t id = invoice["invoice"]["id"];
    const auto read = data({"get-invoice", std::to_string(id)});
    // Two lines of one product at 150 net: (2 + 1) × 150 = 450, and with 23 % VAT 553.50. The
    // price and the rate come from the catalogue, since the file gives just the id and the
    // quantity.
    EXPECT_EQ(read["invoice"]["gross_total"], 553.5);
    EXPECT_EQ(read["invoice"]["ksef_status"], "draft");
    EXPECT_EQ(read["line_items"].size(), 2u);
    EXPECT_EQ(fa3_errors(id), "");

    // The number is taken now; the file's own allow_duplicate does not count.
    nlohmann::json again = nlohmann::json::parse(json);
    // The parsed file still says allow_duplicate true, so the number is the one thing that changes
    // and the refusal shows that the flag had no effect.
    again["invoice_number"] = invoice["invoice"]["invoice_number"];
    const auto dup = error({"create-invoice", "--from-json", "-"}, again.dump());
    EXPECT_TRUE(dup.starts_with("Faktura o numerze ")) << dup;
    EXPECT_TRUE(dup.ends_with("\nNumer faktury wystawionej nie może się powtórzyć — pomiń numer, a zostanie nadany "
                              "automatycznie."))
        << dup;
}

// An issued euro invoice for a buyer abroad naming an account without IBAN is stored, with a
// note on standard error that names the account; an IBAN, a złoty invoice or a Polish buyer
// give none.
TEST_F(CreateInvoice, ABuyerAbroadIsNotedOfAnAccountWithoutIban) {
    // The first row meets every condition for the note: a currency other than PLN, a buyer outside
    // Poland and a Polish account number without IBAN. The next four rows each change one of them,
    // by adding the iban field, writing the number with "PL", using PLN or taking a Polish buyer,
    // and the note goes away. The last row's number is not a Polish one, so advice on Polish
    // accounts would not fit it.
    const struct {
        const char* name;
        const char* currency;
        const char* country;
        const char* account;
        bool noted;
    } cases[] = {
        {"NRB only, EUR, German buyer", "EUR", "DE", R"("account_number": "61109010140000071219812874")", true},
        {"with its IBAN", "EUR", "DE",
         R"("account_number": "61109010140000071219812874", "iban": "PL61109010140000071219812874")", false},
        {"number in IBAN form", "EUR", "DE", R"("account_number": "PL61109010140000071219812874")", false},
        {"a PLN invoice", "PLN", "DE", R"("account_number": "61109010140000071219812874")", false},
        {"a Polish buyer", "EUR", "PL", R"("account_number": "61109010140000071219812874")", false},
        {"an American account with its SWIFT, USD", "USD", "DE",
         R"("account_number": "000123456789", "swift": "CHASUS33XXX")", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A currency other than PLN brings its rate and the VAT rate along, so creating the
        // invoice does not depend on a rate from NBP.
        const bool foreign = std::string(c.currency) != "PLN";
        const std::string buyer =
            std::string(c.country) == "PL"
                ? std::string(kBuyer)
                : R"("contractor_name": "Kunde GmbH", "contractor_tax_id_type": "VAT_EU", "contractor_tax_id_value": "DE123456789",
                     "contractor_street": "Hauptstr.", "contractor_building_number": "5", "contractor_postal_code": "10115",
                     "contractor_city": "Berlin", "contractor_country_code": "DE")";
        const std::string json =
            std::string(R"({"issue_date": "2026-03-02", "sale_date": "2026-03-02", "currency_code": ")") + c.currency +
            R"(", )" + (foreign ? R"("exchange_rate_info": {"rate": 4.3, "date": "2026-02-27"}, "vat_exchange_rate": 4.3, )" : "") +
            buyer + R"(, "bank_accounts": [{"account_name": "Główne", )" + c.account +
            R"(}], "line_items": [{"name": "Usługa", "quantity": 1, "unit_net_price": 100, "vat_rate": "23"}]})";
        const auto result = cli({"create-invoice", "--from-json", "-"}, json);
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        const auto note = result.err.find("dla nabywcy z zagranicy wskazuje rachunek \"Główne\" podany krajowym "
                                          "numerem NRB bez IBAN - przelew z zagranicy na rachunek w Polsce wymaga "
                                          "IBAN (i kodu SWIFT).");
        // Rows without the note are held to more than its absence: standard error may not mention
        // IBAN in any other wording either.
        if (!c.noted) {
            EXPECT_EQ(result.err.find("IBAN"), std::string::npos) << result.err;
        }
        EXPECT_EQ(note != std::string::npos, c.noted) << result.err;
    }
}

// A supplier's account is recorded as the supplier printed it, with a warning in the reply of
// the subcommand and of the agent's tool when it is no valid NRB or IBAN; an issued invoice's
// own German IBAN in the account-number field is taken without one.
TEST_F(CreateInvoice, AccountsAsPrintedWithAWarningInTheReply) {
    // The first account differs from the valid one in the third row by its last digit, 5 instead
    // of 4, so its length is right and its check digits fail. The last row is an issued invoice,
    // and its foreign IBAN passes although it stands in the field for the account number.
    const struct {
        const char* name;
        const char* direction;
        const char* account;
        bool warned;
    } cases[] = {
        {"received, a mistyped NRB", "received", "61109010140000071219812875", true},
        {"received, a US account", "received", "000123456789", true},
        {"received, an NRB", "received", "61109010140000071219812874", false},
        {"issued, a German IBAN as the number", "issued", "DE89370400440532013000", false},
    };
    // Counts the rows so that each invoice has its own number: "Z/1" from the command line and
    // "A/1" from the agent in the first row, "Z/2" and "A/2" in the next. All of them stay in one
    // database for the whole test.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string json =
            std::string(R"({"issue_date": "2026-03-02", "sale_date": "2026-03-02", "currency_code": "EUR", )"
                        R"("exchange_rate_info": {"rate": 4.3, "date": "2026-02-27"}, "vat_exchange_rate": 4.3, "direction": ")") +
            c.direction + R"(", "invoice_number": "Z/)" + std::to_string(++n) + R"(", )" + kBuyer +
            R"(, "bank_accounts": [{"account_name": "Dostawcy", "account_number": ")" + c.account +
            R"("}], "line_items": [{"name": "Usługa", "quantity": 1, "unit_net_price": 100, "vat_rate": "23"}]})";
        // Compared as a prefix: the reply may go on after these words, but it has to name the
        // account and quote the number as it was typed.
        const std::string warning = std::string("Rachunek dostawcy \"Dostawcy\": ") + c.account +
                                    " nie jest poprawnym numerem NRB ani IBAN. Zapisano go tak, jak jest na fakturze";
        const auto result = cli({"create-invoice", "--from-json", "-"}, json);
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        const auto reply = nlohmann::json::parse(result.out)["data"];
        EXPECT_EQ(reply["bank_accounts"][0]["account_number"], c.account);
        // Without a warning the key is missing altogether; an empty list would fail here.
        EXPECT_EQ(reply.contains("warnings"), c.warned) << result.out;
        if (c.warned) {
            EXPECT_TRUE(reply["warnings"][0].get<std::string>().starts_with(warning)) << reply["warnings"];
        }

        auto agent = nlohmann::json::parse(json);
        agent["invoice_number"] = "A/" + std::to_string(n);
        Ctx context = ctx(true);
        // prepare_mcp() checks the arguments and returns a handler, and calling the handler
        // creates the invoice. Both steps are taken on one line, so the arguments have to be valid
        // for the dereference.
        auto made = (*by_name("create_invoice", Exposure::mcp_only)->prepare_mcp(context, {{"invoice", agent}}))();
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ(made->contains("warnings"), c.warned) << *made;
    }
}

// A correction's lines as the window's editor sends them (the original's line as it was, then
// as it is now) give the same document from the command line and from an agent: the same
// totals and the same P_13_1/P_15 in the FA(3), the difference −68.25 net and not the new
// state charged in full.
TEST_F(CreateInvoice, CorrectionLinesMeanWhatTheyMeanInTheWindow) {
    const std::string original_json = std::string(R"({"issue_date": "2026-03-02", "sale_date": "2026-03-02", )") +
                                      kBuyer + R"(, "line_items": [{"name": "Usługa", "quantity": 1, )"
                                               R"("unit_net_price": 300, "vat_rate": "23"}]})";
    const auto original = data({"create-invoice", "--from-json", "-"}, original_json);
    const std::int64_t original_id = original["invoice"]["id"];
    // The status is set by hand, as the test sends nothing to KSeF and the corrections need an
    // original that counts as accepted.
    machine_.exec("UPDATE invoices SET ksef_status = 'accepted' WHERE id = " + std::to_string(original_id));

    nlohmann::json correction = nlohmann::json::parse(std::string("{") + kBuyer + "}");
    correction["invoice_type"] = "VAT_CORRECTING";
    correction["issue_date"] = "2026-03-20";
    correction["sale_date"] = "2026-03-02";
    correction["correction_reason"] = "Obniżka ceny";
    correction["correction_type"] = "1";
    // The braces make a JSON list with one id in it. Without them the field would be a plain
    // number.
    correction["original_invoice_ids"] = {original_id};
    correction["line_items"] = {
        {{"name", "Usługa"}, {"quantity", 1}, {"unit_net_price", 300}, {"vat_rate", "23"}, {"is_before_correction", true}},
        {{"name", "Usługa"}, {"quantity", 1}, {"unit_net_price", 231.75}, {"vat_rate", "23"}, {"is_before_correction", false}},
    };

    // The window's path: its payload straight into the creation.
    auto payload = records::read_json_value<db::models::CreateInvoicePayload>(correction);
    ASSERT_TRUE(payload) << payload.error();
    // Takes the payload by move and returns the stored invoice, without the argument and file
    // handling of the other two ways. Its result is what the other two are measured against.
    auto window = commands::invoices::create_invoice_core(machine_.pool(), nbp_, company_, std::move(*payload));
    ASSERT_TRUE(window) << window.error();
    const std::int64_t window_id = window->invoice.invoice.id;

    const auto from_cli = data({"create-invoice", "--from-json", "-"}, correction.dump());
    const std::int64_t cli_id = from_cli["invoice"]["id"];
    auto agent = call_as_agent(machine_, "create_invoice", {{"invoice", correction}}, records::KsefEnvironment::test,
                               company_);
    ASSERT_TRUE(agent.value) << agent.value.error();
    const std::int64_t agent_id = (*agent.value)["invoice"]["id"];

    // The FA(3) amounts of the summary: net and total of the 23 % rate.
    auto amounts = [&](std::int64_t id) {
        auto conn = machine_.pool().acquire();
        SQLite::Statement row(conn->db(), "SELECT * FROM invoices WHERE id = ?");
        row.bind(1, id);
        // This builds the document inside the test whichever way the invoice came in, so a
        // difference between the three can come just from what was stored.
        EXPECT_TRUE(row.executeStep());
        auto xml = commands::invoices::build_and_store_invoice_xml(machine_.pool(), row, company_, id);
        if (!xml) return std::string("not built: ") + xml.error().message;
        EXPECT_EQ(fa3_schema_errors(*xml), "");
        auto element = [&](const std::string& name) {
            const auto start = xml->find("<" + name + ">");
            if (start == std::string::npos) return std::string("-");
            const auto from = start + name.size() + 2;
            return xml->substr(from, xml->find('<', from) - from);
        };
        return element("P_13_1") + " " + element("P_14_1") + " " + element("P_15");
    };
    // The line goes from 300.00 to 231.75 net, a difference of −68.25. Its VAT at 23 % is
    // −15.6975, written −15.70, and the total is −83.95. Had the before-line been ignored, the net
    // would be the full 231.75.
    EXPECT_EQ(amounts(window_id), "-68.25 -15.70 -83.95");
    EXPECT_EQ(amounts(cli_id), amounts(window_id));
    EXPECT_EQ(amounts(agent_id), amounts(window_id));
    EXPECT_EQ(from_cli["invoice"]["net_total"], -68.25);
    EXPECT_EQ((*agent.value)["invoice"]["net_total"], -68.25);
}

// A correction stating a difference at a negative quantity (units taken back) or at a negative
// price (a rebate), given no buyer, is one verdict on every way in: the window's creation, the
// command line and the agent's tools take it, finalise it with the corrected invoice's buyer,
// and write the same change in a document the schema takes.
TEST_F(CreateInvoice, ADifferenceGivenNoBuyerIsOneVerdictOnEveryDoor) {
    // Finalising needs an active offline certificate, and without one the invoice stays a draft,
    // as FromJsonReadsBackAndValidates shows. The row is inserted directly, valid until 2999, so
    // the result does not depend on the day the test runs.
    machine_.exec("INSERT INTO ksef_certificates (company_id, serial_number, certificate_type, enrollment_status, "
                  "valid_to) VALUES (" + std::to_string(company_) + ", 'SN', 'offline', 'active', '2999-01-01')");
    const auto original = data({"create-invoice", "--from-json", "-"},
                               std::string(R"({"issue_date": "2026-03-02", "sale_date": "2026-03-02", )") + kBuyer +
                                   R"(, "line_items": [{"name": "Towar G", "quantity": 5, "unit_net_price": 20, )"
                                   R"("vat_rate": "23"}]})");
    const std::int64_t original_id = original["invoice"]["id"];
    machine_.exec("UPDATE invoices SET ksef_status = 'accepted' WHERE id = " + std::to_string(original_id));

    // Joins quantity, net, total and buyer's name into one text for comparing. The name is looked
    // for from <Podmiot2> on, because the same element may stand earlier in the document for
    // another party.
    const auto sums = [&](std::int64_t id) {
        auto xml = stored_document(id);
        if (!xml) return xml.error();
        EXPECT_EQ(fa3_schema_errors(*xml), "");
        return element(*xml, "P_8B") + " " + element(*xml, "P_13_1") + " " + element(*xml, "P_15") + " " +
               element(xml->substr(xml->find("<Podmiot2>")), "Nazwa");
    };
    // Both forms take 40.00 net off the invoice: −2 × 20.00 with the sign on the quantity and 1 ×
    // −40.00 with the sign on the price. With 23 % VAT each comes to −49.20, so one expected text
    // serves both and just the quantity is kept per form.
    const struct {
        const char* name;
        const char* line;
        double quantity;
    } forms[] = {
        {"−2 × 20.00", R"j({"name": "Towar G (zwrot)", "quantity": -2, "unit_net_price": 20, "vat_rate": "23"})j", -2},
        {"1 × −40.00", R"({"name": "Rabat", "quantity": 1, "unit_net_price": -40, "vat_rate": "23"})", 1},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        // Carries no contractor field at all. The buyer checked below can therefore come from
        // nowhere but the invoice named in original_invoice_ids.
        nlohmann::json correction{{"invoice_type", "VAT_CORRECTING"},
                                  {"issue_date", "2026-03-20"},
                                  {"correction_reason", "Zwrot towaru"},
                                  {"correction_type", "1"},
                                  {"original_invoice_ids", {original_id}},
                                  {"line_items", {nlohmann::json::parse(form.line)}}};
        // Collects each correction with the name of the way it came in, so one loop makes the same
        // checks on all three and a failure says which one differs.
        std::vector<std::pair<std::string, std::int64_t>> made;

        auto payload = records::read_json_value<db::models::CreateInvoicePayload>(correction);
        ASSERT_TRUE(payload) << payload.error();
        auto window = commands::invoices::create_invoice_core(machine_.pool(), nbp_, company_, std::move(*payload));
        ASSERT_TRUE(window) << window.error();
        const std::int64_t window_id = window->invoice.invoice.id;
        auto finalised = commands::invoices::finalize_invoice_core(machine_.pool(), nbp_, company_, window_id);
        ASSERT_TRUE(finalised) << finalised.error();
        made.emplace_back("window", window_id);

        const auto from_cli = cli({"create-invoice", "--from-json", "-", "--finalize"}, correction.dump());
        ASSERT_EQ(from_cli.status, 0) << from_cli.out << from_cli.err;
        made.emplace_back("command line", stdout_json(from_cli)["data"]["invoice"]["id"].get<std::int64_t>());

        auto agent = call_as_agent(machine_, "create_invoice", {{"invoice", correction}},
                                   records::KsefEnvironment::test, company_);
        ASSERT_TRUE(agent.value) << agent.value.error();
        const std::int64_t agent_id = (*agent.value)["invoice"]["id"];
        // For an agent creating and finalising are two tools, so the id from the first reply is
        // passed on. The command line does both in one run through --finalize.
        auto agent_final = call_as_agent(machine_, "finalize_invoice", {{"id", agent_id}},
                                         records::KsefEnvironment::test, company_);
        ASSERT_TRUE(agent_final.value) << agent_final.value.error();
        made.emplace_back("agent", agent_id);

        for (const auto& [door, id] : made) {
            SCOPED_TRACE(door);
            auto saved = commands::invoices::fetch_invoice_details(machine_.pool(), id, company_);
            ASSERT_TRUE(saved) << saved.error();
            EXPECT_EQ(saved->invoice.ksef_status, records::KsefStatus::ready_to_send);
            EXPECT_DOUBLE_EQ(saved->invoice.net_total, -40.0);
            ASSERT_TRUE(saved->contractor_snapshot);
            EXPECT_EQ(saved->contractor_snapshot->name, "Kupiec");
            EXPECT_EQ(saved->contractor_snapshot->nip, std::optional<std::string>("1234563218"));
            // P_8B as the quantity typed (its form is the writer's), the change and the buyer.
            const std::string written = sums(id);
            // Splits at the first space. The quantity is compared as a number, so "-2" and "-2.00"
            // are equal, while the amounts and the name after it have to match to the letter.
            const auto space = written.find(' ');
            EXPECT_EQ(std::stod(written.substr(0, space)), form.quantity) << written;
            EXPECT_EQ(written.substr(space + 1), "-40.00 -49.20 Kupiec");
        }
        // Leaves the original alone in the database, so the second form is judged against the same
        // state as the first and not on top of three finalised corrections.
        machine_.exec("DELETE FROM invoices WHERE id <> " + std::to_string(original_id));
    }
}

// A correction's line typed as the new state of the stored line, without its before-line, is
// taken as an added line by the command line and the agent's tool alike, each reply noting in
// Polish that it adds its whole amount and how to state a change.
TEST_F(CreateInvoice, AnUnflaggedRepeatOfAStoredLineIsTakenWithANoteOnBothChannels) {
    const auto original = data({"create-invoice", "--from-json", "-"},
                               std::string(R"({"issue_date": "2026-03-02", "sale_date": "2026-03-02", )") + kBuyer +
                                   R"(, "line_items": [{"name": "Chleb żytni 500 g", "quantity": 40, )"
                                   R"("unit_net_price": 6.5, "vat_rate": "5"}]})");
    const std::int64_t original_id = original["invoice"]["id"];
    machine_.exec("UPDATE invoices SET ksef_status = 'accepted' WHERE id = " + std::to_string(original_id));
    // The line repeats the name and price of the stored one with 30 instead of 40 pieces and
    // carries no is_before_correction flag. Read as a change it would mean −10 × 6.50 = −65.00.
    // Read as an added line it is the full 30 × 6.50 = 195.00, and that is what both channels have
    // to store.
    const nlohmann::json correction{
        {"invoice_type", "VAT_CORRECTING"},
        {"issue_date", "2026-03-20"},
        {"correction_reason", "Zmiana ilości"},
        {"correction_type", "1"},
        {"original_invoice_ids", {original_id}},
        {"line_items", {{{"name", "Chleb żytni 500 g"}, {"quantity", 30}, {"unit_net_price", 6.5}, {"vat_rate", "5"}}}}};
    // The reply is compared with this whole list, so there has to be exactly one note. Its amount
    // is written in the Polish way, 195,00, while the JSON total is the number 195.0.
    const nlohmann::json note = nlohmann::json::array({
        "Pozycja 1 korekty („Chleb żytni 500 g”) powtarza pozycję 1 faktury " +
        original["invoice"]["invoice_number"].get<std::string>() +
        " bez stanu przed korektą, więc jest pozycją dodaną i zwiększa korektę o całą swoją kwotę (195,00 netto). "
        "Jeśli miała zmienić tę pozycję, podaj przed nią pozycję faktury w stanie przed korektą (oznaczoną „stan "
        "przed korektą”), a po niej stan po korekcie."});
    const auto from_cli = data({"create-invoice", "--from-json", "-"}, correction.dump());
    EXPECT_EQ(from_cli["invoice"]["net_total"], 195.0);
    EXPECT_EQ(from_cli["warnings"], note) << from_cli;
    auto agent = call_as_agent(machine_, "create_invoice", {{"invoice", correction}}, records::KsefEnvironment::test,
                               company_);
    ASSERT_TRUE(agent.value) << agent.value.error();
    EXPECT_EQ((*agent.value)["invoice"]["net_total"], 195.0);
    EXPECT_EQ((*agent.value)["warnings"], note) << *agent.value;
}

// The invoice example `create-invoice --help` opens with is created as given, its rate from NBP.
TEST_F(CreateInvoice, TheHelpsInvoiceExampleIsCreated) {
    const auto help = cli({"create-invoice", "--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    std::smatch example;
    // Picks the JSON object that stands alone on the line after a heading starting with "EXAMPLE".
    // Neither part may run over a line break, so an example spread over several lines would not be
    // found and the test would stop here with the help text shown.
    ASSERT_TRUE(std::regex_search(help.out, example, std::regex(R"(EXAMPLE [^\n]*:\n(\{[^\n]*\})\n)")))
        << help.out;
    FakeNbp nbp;
    // Uses run() in place of cli() because this one call needs an extra variable that points the
    // program to the fake rate service. The environment is given as test explicitly, and the
    // example goes in through standard input exactly as printed.
    const auto made = machine_.run(CliRun{.args = {"--env", "test", "create-invoice", "--from-json", "-"},
                                          .stdin_text = example[1].str(),
                                          .extra_env = {{nbp::nbp_base_address_env, nbp.base_address()}}});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const auto invoice = stdout_json(made)["data"]["invoice"];
    EXPECT_EQ(invoice["direction"], "received");
    EXPECT_EQ(invoice["currency_code"], "USD");
    EXPECT_EQ(invoice["net_total"], 10.0);
    // The example gives no rate of its own, so an object here means that one was fetched and
    // stored with the invoice.
    EXPECT_TRUE(invoice["exchange_rate_info"].is_object()) << invoice;

    // The contractor it saves is one an issued invoice can be finalised to.
    machine_.exec("INSERT INTO ksef_certificates (company_id, serial_number, certificate_type, enrollment_status, "
                  "valid_to) VALUES (" + std::to_string(company_) + ", 'SN', 'offline', 'active', '2999-01-01')");
    ASSERT_TRUE(invoice["contractor_id"].is_number()) << invoice;
    // Names its buyer by the id from the first reply and by nothing else, so finalising succeeds
    // just when the contractor saved from the example is complete enough for an issued invoice.
    nlohmann::json issued{{"issue_date", "2026-03-02"},
                          {"contractor_id", invoice["contractor_id"]},
                          {"line_items", {{{"name", "Usługa"}, {"quantity", 1}, {"unit_net_price", 10}, {"vat_rate", "23"}}}}};
    const auto to_it = cli({"create-invoice", "--from-json", "-", "--finalize"}, issued.dump());
    ASSERT_EQ(to_it.status, 0) << to_it.out << to_it.err;
    EXPECT_EQ(stdout_json(to_it)["data"]["invoice"]["ksef_status"], "ready_to_send");
}

// Each correction example `create-invoice --help` gives (the same text is the agent's tool
// description) is accepted as it says, through the command line (finalised) and the agent's
// tool, for the corrected invoice the help names: the net change it states, and a document
// that passes the FA(3) schema with that change in its sums.
TEST_F(CreateInvoice, EveryCorrectionExampleOfTheHelpDoesWhatItSays) {
    machine_.exec("INSERT INTO ksef_certificates (company_id, serial_number, certificate_type, enrollment_status, "
                  "valid_to) VALUES (" + std::to_string(company_) + ", 'SN', 'offline', 'active', '2999-01-01')");
    const auto help = cli({"create-invoice", "--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    std::smatch corrected_line;
    // The help describes the original as an invoice whose only line is the given object. Creating
    // it from that text, and not from a copy in the test, ties the examples to the line the reader
    // sees.
    ASSERT_TRUE(std::regex_search(help.out, corrected_line, std::regex(R"(whose only line is (\{[^\n]*\}):\n)")))
        << help.out;
    // One bullet of the help gives three groups: the description, the stated net change, and the
    // list of lines as JSON. The description names the case when a check fails, the change is the
    // expected result and the lines are the input.
    const std::regex example_form(R"(\n- ([^\n]*) \(net change (-?[0-9.]+)\): (\[[^\n]*\]))");
    // The matches point into help.out and copy nothing, so help has to stay alive and unchanged
    // for as long as they are read. It is const and lives to the end of the test.
    std::vector<std::smatch> examples;
    for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), example_form); it != std::sregex_iterator();
         ++it)
        examples.push_back(*it);
    // A price changed, a rebate line, a unit taken back, a line added, a line removed, a unit
    // taken back as a difference.
    ASSERT_EQ(examples.size(), 6u) << help.out;

    // Serves twice: it fills in the original's buyer, and its name and NIP are later compared with
    // what the corrections took over.
    const nlohmann::json buyer = nlohmann::json::parse(std::string("{") + kBuyer + "}");
    nlohmann::json original = buyer;
    original["issue_date"] = "2026-03-02";
    original["sale_date"] = "2026-03-02";
    original["line_items"] = nlohmann::json::array({nlohmann::json::parse(corrected_line[1].str())});
    const auto made = data({"create-invoice", "--from-json", "-"}, original.dump());
    const std::int64_t original_id = made["invoice"]["id"];
    machine_.exec("UPDATE invoices SET ksef_status = 'accepted' WHERE id = " + std::to_string(original_id));

    // The net and gross change the document states (P_13_1, P_15).
    const auto sums = [&](std::int64_t id) {
        auto xml = stored_document(id);
        if (!xml) return xml.error();
        EXPECT_EQ(fa3_schema_errors(*xml), "");
        return element(*xml, "P_13_1") + " " + element(*xml, "P_15");
    };
    for (const auto& example : examples) {
        SCOPED_TRACE(example[1].str());
        const double change = std::stod(example[2].str());
        // Without a buyer: the correction takes the corrected invoice's.
        nlohmann::json correction;
        correction["invoice_type"] = "VAT_CORRECTING";
        correction["issue_date"] = "2026-03-20";
        correction["correction_reason"] = "Korekta";
        correction["correction_type"] = "1";
        correction["original_invoice_ids"] = {original_id};
        correction["line_items"] = nlohmann::json::parse(example[3].str());
        // The gross is worked out at 23 %, so an example at another rate would not fit. A stated
        // change of −40, for instance, gives the text "-40.00 -49.20", in the two-decimal form the
        // document uses.
        const auto expected = fmt::format("{:.2f} {:.2f}", change, change * 1.23);

        auto agent = call_as_agent(machine_, "create_invoice", {{"invoice", correction}}, records::KsefEnvironment::test,
                                   company_);
        ASSERT_TRUE(agent.value) << agent.value.error();
        EXPECT_EQ((*agent.value)["invoice"]["net_total"], change);
        EXPECT_EQ(sums((*agent.value)["invoice"]["id"]), expected);

        const auto from_cli = cli({"create-invoice", "--from-json", "-", "--finalize"}, correction.dump());
        ASSERT_EQ(from_cli.status, 0) << from_cli.out << from_cli.err;
        const auto saved = stdout_json(from_cli)["data"]["invoice"];
        EXPECT_EQ(saved["ksef_status"], "ready_to_send");
        EXPECT_EQ(saved["net_total"], change);
        EXPECT_EQ(sums(saved["id"]), expected);
        // Looks at both corrections, the finalised one from the command line and the agent's
        // draft, since each has to have taken the buyer from the original by itself.
        for (const std::int64_t id : {saved["id"].get<std::int64_t>(), (*agent.value)["invoice"]["id"].get<std::int64_t>()}) {
            auto stored = commands::invoices::fetch_invoice_details(machine_.pool(), id, company_);
            ASSERT_TRUE(stored && stored->contractor_snapshot) << id;
            EXPECT_EQ(stored->contractor_snapshot->name, buyer["contractor_name"].get<std::string>());
            EXPECT_EQ(stored->contractor_snapshot->nip, buyer["contractor_nip"].get<std::string>());
        }
        // Each example speaks of the original alone, so the corrections made for this one are
        // removed before the next is judged.
        machine_.exec("DELETE FROM invoices WHERE id <> " + std::to_string(original_id));
    }
}

// What an invoice may hold is judged the same through the command line's `create-invoice`
// (then finalised) and the agent's `create_invoice`: NIP check digits, a correction's
// before-state, the rate date, "pln", the number of lines the document takes and a line priced
// from gross that a correction withdraws.
TEST_F(CreateInvoice, BothChannelsRefuseWhatNoInvoiceMayHold) {
    machine_.exec("INSERT INTO ksef_certificates (company_id, serial_number, certificate_type, enrollment_status, "
                  "valid_to) VALUES (" + std::to_string(company_) + ", 'SN', 'offline', 'active', '2999-01-01')");
    // The positions of these lines matter, as the refusals below quote them: 1 is A at 10 × 100, 2
    // is B at 3 × 50, 3 is E at 4 × 50 with a 10 % discount, 4 is the same E without one, and 5 is
    // G at 2 × 100 with 5 %. Changing the order here changes the expected sentences.
    const std::string corrected_json = std::string(R"({"issue_date": "2026-03-02", "sale_date": "2026-03-02", )") +
                                       kBuyer +
                                       R"(, "line_items": [{"name": "A", "quantity": 10, "unit_net_price": 100, )"
                                       R"("vat_rate": "23"}, {"name": "B", "quantity": 3, "unit_net_price": 50, )"
                                       R"("vat_rate": "23"}, {"name": "E", "quantity": 4, "unit_net_price": 50, )"
                                       R"("vat_rate": "23", "discount_percent": 10}, {"name": "E", "quantity": 4, )"
                                       R"("unit_net_price": 50, "vat_rate": "23"}, {"name": "G", "quantity": 2, )"
                                       R"("unit_net_price": 100, "vat_rate": "23", "discount_percent": 5}]})";
    const auto corrected = data({"create-invoice", "--from-json", "-"}, corrected_json);
    const std::int64_t corrected_id = corrected["invoice"]["id"];
    const std::string corrected_number = corrected["invoice"]["invoice_number"];
    machine_.exec("UPDATE invoices SET ksef_status = 'accepted' WHERE id = " + std::to_string(corrected_id));

    const nlohmann::json buyer = nlohmann::json::parse(std::string("{") + kBuyer + "}");
    // Starts from an invoice that is accepted and lays the given fields over it, replacing a field
    // of the same name. A case therefore states just what it is about, and a refusal can be put
    // down to that field.
    auto invoice = [&](nlohmann::json changes) {
        nlohmann::json out = buyer;
        out["issue_date"] = "2026-03-20";
        out["line_items"] = {{{"name", "A"}, {"quantity", 1}, {"unit_net_price", 10}, {"vat_rate", "23"}}};
        for (auto& [key, value] : changes.items()) out[key] = value;
        return out;
    };
    auto correction = [&](nlohmann::json lines) {
        return invoice({{"invoice_type", "VAT_CORRECTING"},
                        {"correction_reason", "Zmiana"},
                        {"correction_type", "1"},
                        {"original_invoice_ids", {corrected_id}},
                        {"line_items", std::move(lines)}});
    };
    // Without a discount the key is left out and not set to 0. The program reads that as 0 %, so a
    // before-line for G that omits it is refused as "0%" against the stored 5 %.
    auto item = [](const char* name, double quantity, double price, bool before,
                   std::optional<double> discount = std::nullopt) {
        nlohmann::json out{{"name", name},
                           {"quantity", quantity},
                           {"unit_net_price", price},
                           {"vat_rate", "23"},
                           {"is_before_correction", before}};
        if (discount) out["discount_percent"] = *discount;
        return out;
    };
    // Each line has its own name, counted from 1, so at 10 001 lines the number of them is the one
    // thing to object to.
    auto many_lines = [](int count) {
        nlohmann::json lines = nlohmann::json::array();
        for (int i = 1; i <= count; ++i)
            lines.push_back({{"name", "Towar " + std::to_string(i)}, {"quantity", 1}, {"unit_net_price", 1},
                             {"vat_rate", "23"}});
        return lines;
    };
    const std::string tail =
        ". Stan przed korektą musi powtarzać dane faktury korygowanej — popraw go albo wskaż właściwą fakturę.";
    struct Case {
        const char* name;
        nlohmann::json invoice;
        std::string refusal;  // empty: created and finalised
    };
    // A before-line is matched with a stored line and has to repeat its quantity, price and
    // discount; lines marked as after are not compared. For the two lines named E, the discount
    // finds the right one: 10 % leads to position 3 and none to position 4, in whichever order the
    // correction lists them. In the refused case the first pair takes position 3, so the 55.00
    // stated next is held against position 4 and its 50.00.
    const std::vector<Case> cases{
        {"valid NIP", invoice({}), ""},
        {"NIP with a wrong check digit", invoice({{"contractor_nip", "7792433528"}}),
         "Niepoprawny NIP kontrahenta \"7792433528\": oczekiwano 10 cyfr (myślniki i spacje są dozwolone) z poprawną "
         "cyfrą kontrolną — sprawdź, czy nie ma pomyłki"},
        {"NIP with dashes", invoice({{"contractor_nip", "123-456-32-18"}}), ""},
        {"NIP with blanks", invoice({{"contractor_nip", " 123 456 32 18 "}}), ""},
        {"NIP with \"PL\"", invoice({{"contractor_nip", "PL1234563218"}}), ""},
        {"NIP with \"pl\", a blank and dashes", invoice({{"contractor_nip", "pl 123-456-32-18"}}), ""},
        {"NIP with \"PL\" and a wrong check digit", invoice({{"contractor_nip", "PL 7792433528"}}),
         "Niepoprawny NIP kontrahenta \"PL 7792433528\": oczekiwano 10 cyfr (myślniki i spacje są dozwolone) z "
         "poprawną cyfrą kontrolną — sprawdź, czy nie ma pomyłki"},
        {"correction with the stored before-state",
         correction({item("A", 10, 100, true), item("A", 12, 100, false), item("B", 3, 50, true),
                     item("B", 3, 55, false)}),
         ""},
        {"correction stating 12 × 100.00 and 3 × 55.00 before",
         correction({item("A", 12, 100, true), item("A", 14, 100, false), item("B", 3, 55, true),
                     item("B", 3, 60, false)}),
         "Pozycja 1 korekty (stan przed korektą): ilość 12 różni się od pozycji 1 faktury " + corrected_number +
             ", gdzie wynosi 10. Stan przed korektą musi powtarzać dane faktury korygowanej — popraw go albo wskaż "
             "właściwą fakturę."},
        {"correction of after-lines alone: lines it adds",
         correction({item("A", 12, 100, false), item("B", 3, 55, false)}), ""},
        {"correction adding a line alone", correction({item("C", 1, 40, false)}), ""},
        {"correction by a rebate line alone", correction({item("Rabat", 1, -100, false)}), ""},
        {"correction taking a line off alone", correction({item("B", 3, 50, true)}), ""},
        {"correction stating a discount the line lacks",
         correction({item("B", 3, 50, true, 10), item("B", 3, 45, false)}),
         "Pozycja 1 korekty (stan przed korektą): rabat 10% różni się od pozycji 2 faktury " + corrected_number +
             ", gdzie wynosi 0%" + tail},
        {"correction without the discount the line has", correction({item("G", 2, 100, true), item("G", 2, 90, false)}),
         "Pozycja 1 korekty (stan przed korektą): rabat 0% różni się od pozycji 5 faktury " + corrected_number +
             ", gdzie wynosi 5%" + tail},
        {"correction of two lines of one name, the second one named",
         correction({item("E", 4, 50, true, 10), item("E", 4, 50, false), item("E", 4, 55, true),
                     item("E", 4, 50, false)}),
         "Pozycja 3 korekty (stan przed korektą): cena jednostkowa netto 55,00 różni się od pozycji 4 faktury " +
             corrected_number + ", gdzie wynosi 50,00" + tail},
        {"correction of two lines of one name told apart by the discount",
         correction({item("E", 4, 50, true), item("E", 4, 45, false), item("E", 4, 50, true, 10),
                     item("E", 4, 50, false, 20)}),
         ""},
        {"rate date after the issue date",
         invoice({{"currency_code", "EUR"},
                  {"exchange_rate_info", {{"rate", 4.27}, {"date", "2026-03-23"}, {"table_no", nullptr}}},
                  {"vat_exchange_rate", 4.27}}),
         "Data kursu waluty (2026-03-23) jest późniejsza niż data wystawienia faktury (2026-03-20). Kurs przelicza "
         "się według dnia wystawienia lub wcześniejszego — popraw datę kursu albo datę wystawienia."},
        {"\"pln\"", invoice({{"currency_code", "pln"}}), ""},
        {"10 001 lines", invoice({{"line_items", many_lines(10'001)}}),
         "Faktura może mieć najwyżej 10 000 pozycji (ma 10 001)."},
        {"correction withdrawing a line priced from gross at quantity 0",
         correction({item("B", 3, 50, true),
                     {{"name", "B"}, {"quantity", 0}, {"unit_gross_price", 61.5}, {"vat_rate", "23"}}}),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The agent's draft first: a finalised correction would stand before the other one.
        auto agent = call_as_agent(machine_, "create_invoice", {{"invoice", c.invoice}}, records::KsefEnvironment::test,
                                   company_);
        const auto from_cli = cli({"create-invoice", "--from-json", "-", "--finalize"}, c.invoice.dump());
        // An empty refusal means that both channels take the invoice. Otherwise the same sentence
        // is expected word for word from both, so a check made in one channel alone, or worded
        // differently there, fails here.
        if (c.refusal.empty()) {
            ASSERT_EQ(from_cli.status, 0) << from_cli.out << from_cli.err;
            const auto made = stdout_json(from_cli)["data"];
            EXPECT_EQ(made["invoice"]["ksef_status"], "ready_to_send");
            // The expected value is one of two spellings in capitals, so an invoice typed with
            // "pln" has to come back as "PLN".
            EXPECT_EQ(made["invoice"]["currency_code"],
                      c.invoice.value("currency_code", "PLN") == "EUR" ? "EUR" : "PLN");
            // Whatever dashes, blanks or country prefix were typed, the stored NIP is the bare ten
            // digits. All accepted cases use the same number, so one value serves them all.
            EXPECT_EQ(made["contractor_snapshot"]["nip"], "1234563218");
            EXPECT_EQ(fa3_errors(made["invoice"]["id"]), "");
            ASSERT_TRUE(agent.value) << agent.value.error();
            EXPECT_EQ((*agent.value)["contractor_snapshot"]["nip"], "1234563218");
        } else {
            ASSERT_EQ(from_cli.status, 1) << from_cli.out << from_cli.err;
            EXPECT_EQ(stdout_json(from_cli)["error"], c.refusal);
            ASSERT_FALSE(agent.value);
            EXPECT_EQ(agent.value.error(), c.refusal);
        }
        // Nothing refused was stored: beside the corrected invoice, one from each channel.
        EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), c.refusal.empty() ? 3 : 1);
        machine_.exec("DELETE FROM invoices WHERE id <> " + std::to_string(corrected_id));
    }
}

// A received invoice is the supplier's document: a supplier's NIP with a wrong check digit is
// recorded as printed, and both channels' replies warn of it.
TEST_F(CreateInvoice, BothChannelsRecordAReceivedInvoicesNipAsPrintedWithAWarning) {
    nlohmann::json received = nlohmann::json::parse(std::string("{") + kBuyer + "}");
    received["direction"] = "received";
    received["invoice_number"] = "FZ/7/2026";
    // The same number is refused on an issued invoice in BothChannelsRefuseWhatNoInvoiceMayHold.
    // Here the direction alone turns the refusal into a warning.
    received["contractor_nip"] = "7792433528";
    received["issue_date"] = "2026-03-20";
    received["line_items"] = {{{"name", "A"}, {"quantity", 1}, {"unit_net_price", 10}, {"vat_rate", "23"}}};
    const std::string warning =
        "Niepoprawny NIP dostawcy „Kupiec” \"7792433528\": oczekiwano 10 cyfr (myślniki i spacje są dozwolone) z "
        "poprawną cyfrą kontrolną — sprawdź, czy nie ma pomyłki. Faktura otrzymana zachowuje go tak, jak jest na "
        "dokumencie dostawcy.";
    const auto from_cli = data({"create-invoice", "--from-json", "-"}, received.dump());
    EXPECT_EQ(from_cli["contractor_snapshot"]["nip"], "7792433528");
    EXPECT_EQ(from_cli["warnings"], nlohmann::json::array({warning}));
    // The first invoice is stored by now, so the agent's gets a number of its own and cannot be
    // stopped as a repeat.
    received["invoice_number"] = "FZ/8/2026";
    auto agent = call_as_agent(machine_, "create_invoice", {{"invoice", received}}, records::KsefEnvironment::test,
                               company_);
    ASSERT_TRUE(agent.value) << agent.value.error();
    EXPECT_EQ((*agent.value)["contractor_snapshot"]["nip"], "7792433528");
    EXPECT_EQ((*agent.value)["warnings"], nlohmann::json::array({warning}));
}

TEST_F(CreateInvoice, FromTemplate) {
    const auto contractor = machine_.exec(
        "INSERT INTO contractors (company_id, name, nip, street, building_number, postal_code, city, country_code) "
        "VALUES (" + std::to_string(company_) + ", 'Stały', '1234563218', 'Polna', '2', '00-002', 'Kraków', 'PL')");
    // Payment within 14 days and marked as paid. Both are turned into dates only when an invoice
    // is made, from the issue date given then.
    const auto tpl = machine_.exec(
        "INSERT INTO invoice_templates (company_id, name, contractor_id, payment_days, is_paid, line_items_json) "
        "VALUES (" + std::to_string(company_) + ", 'Abonament', " + std::to_string(contractor) +
        R"(, 14, 1, '[{"name":"Abonament","quantity":1,"unit_net_price":100,"vat_rate":"23","calc_mode":"od_stu"}]'))");
    const auto created = data({"create-invoice", "--from-template", std::to_string(tpl), "--issue-date", "2025-12-25"});
    // Counted from the issue date: 25 December plus 14 days is 8 January of the next year. As the
    // template is marked paid, the payment date is the issue date itself.
    EXPECT_EQ(created["invoice"]["due_date"], "2026-01-08");
    EXPECT_EQ(created["invoice"]["payment_date"], "2025-12-25");
    EXPECT_EQ(created["invoice"]["contractor_id"], contractor);
    EXPECT_EQ(created["invoice"]["gross_total"], 123.0);
    const std::int64_t id = created["invoice"]["id"];
    EXPECT_EQ(data({"get-invoice", std::to_string(id)})["line_items"][0]["name"], "Abonament");
    EXPECT_EQ(fa3_errors(id), "");

    // A line saved with its gross price is priced from it: 3 × 9.99 keeps its 29.97.
    const auto gross_tpl = machine_.exec(
        "INSERT INTO invoice_templates (company_id, name, contractor_id, line_items_json) VALUES (" +
        std::to_string(company_) + ", 'Brutto', " + std::to_string(contractor) +
        R"(, '[{"name":"Kawa","quantity":3,"unit_net_price":8.12,"vat_rate":"23","calc_mode":"w_stu",)"
        R"("unit_gross_price":9.99}]'))");
    const auto gross = data({"create-invoice", "--from-template", std::to_string(gross_tpl), "--issue-date", "2025-12-25"});
    // Pricing from the stored net would lose a grosz: 3 × 8.12 = 24.36, and with 23 % VAT 29.96.
    // The gross price gives 3 × 9.99 = 29.97, so the total shows which of the two was used.
    EXPECT_EQ(gross["invoice"]["gross_total"], 29.97);
    const std::int64_t gross_id = gross["invoice"]["id"];
    EXPECT_EQ(data({"get-invoice", std::to_string(gross_id)})["line_items"][0]["unit_gross_price"], 9.99);
    EXPECT_EQ(fa3_errors(gross_id), "");

    // The template's stored line is judged by the bounds a typed one meets: one character past
    // what the document holds is refused and nothing is stored; at the bound it is kept whole.
    const auto long_tpl = machine_.exec(
        "INSERT INTO invoice_templates (company_id, name, contractor_id, line_items_json) VALUES (" +
        std::to_string(company_) + ", 'Długi', " + std::to_string(contractor) +
        R"(, '[{"name":"Długi","quantity":1,"unit_net_price":100,"vat_rate":"23","calc_mode":"od_stu"}]'))");
    // Rewrites just the name inside the stored JSON, so both lengths are tried on one template
    // with everything else unchanged. The name is made of single-byte letters, so its length is
    // the same in bytes and in characters.
    const auto name_line = [&](std::size_t chars) {
        machine_.exec("UPDATE invoice_templates SET line_items_json = json_set(line_items_json, '$[0].name', '" +
                      std::string(chars, 'd') + "') WHERE id = " + std::to_string(long_tpl));
    };
    name_line(513);
    // Counted after the earlier invoices of this test were made, so the comparison below is with
    // the state just before the refused attempt.
    const auto stored = count("SELECT COUNT(*) FROM invoices");
    EXPECT_EQ(error({"create-invoice", "--from-template", std::to_string(long_tpl), "--issue-date", "2025-12-25"}),
              "Nazwa pozycji 1 może mieć najwyżej 512 znaków (ma 513).");
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), stored);
    name_line(512);
    const auto at_bound =
        data({"create-invoice", "--from-template", std::to_string(long_tpl), "--issue-date", "2025-12-25"});
    const std::int64_t at_bound_id = at_bound["invoice"]["id"];
    EXPECT_EQ(data({"get-invoice", std::to_string(at_bound_id)})["line_items"][0]["name"], std::string(512, 'd'));
    EXPECT_EQ(fa3_errors(at_bound_id), "");

    // A date no document can carry is refused before its due date is worked out.
    EXPECT_EQ(error({"create-invoice", "--from-template", std::to_string(tpl), "--issue-date", "9999-12-31"}),
              "Data wystawienia faktury musi przypadać od 2006-01-01 do 2050-01-01 (podano 9999-12-31).");

    // The same template that worked above is given a type that has to point to other documents. A
    // template has no place for those, so creating from it is refused, and the message leads to
    // --draft, which is tried next.
    machine_.exec("UPDATE invoice_templates SET invoice_type = 'SETTLEMENT' WHERE id = " + std::to_string(tpl));
    EXPECT_EQ(error({"create-invoice", "--from-template", std::to_string(tpl)}),
              "Szablon " + std::to_string(tpl) +
                  " ma typ SETTLEMENT, który wymaga wskazania powiązanych dokumentów (faktury korygowanej albo faktur "
                  "zaliczkowych). Użyj --draft, żeby wskazać je w aplikacji, albo zmień typ szablonu.");
    // A draft of it is handed over (the app is not found: a warning, still success), nothing stored.
    const auto before = count("SELECT COUNT(*) FROM invoices");
    // --allow-duplicate is passed on purpose together with --draft: the payload handed over has to
    // say false all the same.
    const auto draft = cli({"create-invoice", "--from-template", std::to_string(tpl), "--draft", "--allow-duplicate"});
    ASSERT_EQ(draft.status, 0) << draft.out << draft.err;
    const auto reply = stdout_json(draft)["data"];
    EXPECT_EQ(reply["message"], "Draft zapisany");
    EXPECT_EQ(reply["status"], "draft");
    // The hand-over is a file in the data directory that holds the action's name and the whole
    // payload. The type travels with it, so the window can ask for the documents this kind of
    // invoice needs.
    std::ifstream pending(machine_.data_dir() / "pending_action.json");
    const auto action = nlohmann::json::parse(pending);
    EXPECT_EQ(action["action"], "draft_invoice");
    EXPECT_EQ(action["payload"]["allow_duplicate"], false);
    EXPECT_EQ(action["payload"]["invoice_type"], "SETTLEMENT");
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), before);
}

TEST_F(CreateInvoice, DraftOnADatabaseOneMigrationBehind) {
    // A migration undone, as in a database last opened by an older program.
    machine_.exec("DROP INDEX idx_invoices_verification_pending; DELETE FROM _migrations WHERE name LIKE '086%'");
    const auto product = add_product("'Kawa', 'kg', 40, '8', 'PLN', NULL, 1");
    const std::string json = std::string(R"({"issue_date": "2026-03-02", "allow_duplicate": true, )") + kBuyer +
                             R"(, "line_items": [{"product_id": )" + std::to_string(product) + R"(, "quantity": 2}]})";
    // A draft writes no invoice, but reading the catalogue still opens the database, and the
    // checks at the end show that this alone brings the schema up to date.
    const auto result = cli({"create-invoice", "--from-json", "-", "--draft"}, json);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const auto reply = stdout_json(result)["data"];
    EXPECT_EQ(reply["status"], "draft");
    EXPECT_TRUE(reply.contains("warning"));  // no desktop program on this machine
    // The hand-over carries the lines filled from the catalogue; nothing is stored.
    const auto action = nlohmann::json::parse(std::ifstream(machine_.data_dir() / "pending_action.json"));
    EXPECT_EQ(action["action"], "draft_invoice");
    EXPECT_EQ(action["payload"]["allow_duplicate"], false);
    // The file names the product by its id, so the name can come just from the catalogue. The
    // lines are filled in before the hand-over and not left to the window.
    EXPECT_EQ(action["payload"]["line_items"][0]["name"], "Kawa");
    EXPECT_EQ(action["payload"]["line_items"][0]["quantity"], 2.0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 0);
    // Opened for writing, so the schema was brought up to date on the way.
    EXPECT_EQ(count("SELECT COUNT(*) FROM _migrations WHERE name LIKE '086%'"), 1);
    // The record alone would not prove that the migration ran, so the index it makes is looked up
    // as well.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_invoices_verification_pending'"), 1);
}

// Covers refusals from the parsing of options as well as from the command itself. They may differ
// in exit status and in the stream they use, so the test asks for any status but 0 and looks for a
// part of the text in both streams together.
TEST_F(CreateInvoice, CommandLineRefusals) {
    struct Case {
        std::vector<std::string> args;
        std::string error;  // substring of the error output
    };
    const Case cases[] = {
        {{"create-invoice"}, "Podaj --from-json <ścieżka|-> lub --from-template <id>. Jedna opcja jest wymagana."},
        {{"create-invoice", "--from-json", "x", "--from-template", "1"}, "--from-template"},
        {{"create-invoice", "--from-template", "1", "--draft", "--finalize"}, "--finalize"},
        {{"create-invoice", "--from-json", "x", "--issue-date", "2025-01-01"}, "--from-template"},
        {{"create-invoice", "--from-template", "1", "--issue-date", "2025-02-30"},
         "Niepoprawny format daty: '2025-02-30'. Oczekiwany: YYYY-MM-DD (nie ma takiego dnia)"},
        {{"create-invoice", "--from-template", "999"}, "Szablon nie istnieje lub nie należy do aktywnej firmy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const auto result = cli(c.args);
        EXPECT_NE(result.status, 0);
        EXPECT_NE((result.out + result.err).find(c.error), std::string::npos) << result.out << result.err;
    }
}

TEST_F(CreateInvoice, AgentToolTakesObjectOrText) {
    const Entry* tool = by_name("create_invoice", Exposure::mcp_only);
    ASSERT_NE(tool, nullptr);
    const auto schema = tool->mcp_tool()["inputSchema"];
    EXPECT_EQ(schema["required"], nlohmann::json::array({"invoice"}));
    // The property holds a description and nothing else. Having no "type", it accepts any JSON
    // value, an object as well as text; AnAgentsUnknownFieldAtAnyDepthIsNamedWithItsPlace finds
    // the document tools by that missing key.
    EXPECT_EQ(schema["properties"]["invoice"], nlohmann::json({{"description", std::string(invoice_create::invoice_schema_text())}}));
    // Every tool the text sends an agent to is one the server offers.
    const std::string text(invoice_create::invoice_schema_text());
    // Finds words that begin with list_ or get_, the form in which the text names the tools to
    // look things up with. Each has to be an entry open to agents; one that exists for the command
    // line alone does not count.
    const std::regex tool_name(R"(\b(list|get)_[a-z_]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), tool_name); it != std::sregex_iterator(); ++it) {
        const std::string named = it->str();
        bool offered = false;
        for (const Entry* e : all()) offered = offered || (e->name() == named && e->exposure() != Exposure::cli_only);
        EXPECT_TRUE(offered) << named;
    }
    EXPECT_EQ(schema["properties"]["allow_duplicate"]["default"], false);

    const std::string invoice = std::string(R"({"issue_date": "2026-04-01", "contractor_tax_id_type": "eu_vat", )") +
                                kBuyer + R"(, "line_items": [{"name": "A", "quantity": 1, "unit_net_price": 10, "vat_rate": "23"}]})";
    Ctx c = ctx(true);
    nlohmann::json first_reply;
    // The same invoice goes in as an object and as a JSON text holding that object. It carries no
    // number, so both can be stored; each totals 10 × 1.23 = 12.30, and the "eu_vat" typed is kept
    // as "VAT_EU". The reply of the second one remains for the duplicate check.
    for (const nlohmann::json& value : {nlohmann::json::parse(invoice), nlohmann::json(invoice)}) {
        auto handler = tool->prepare_mcp(c, {{"invoice", value}});
        ASSERT_TRUE(handler);
        auto reply = (*handler)();
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ((*reply)["invoice"]["gross_total"], 12.3);
        EXPECT_EQ((*reply)["contractor_snapshot"]["tax_id_type"], "VAT_EU");
        first_reply = *reply;
    }
    nlohmann::json dup = nlohmann::json::parse(invoice);
    dup["invoice_number"] = first_reply["invoice"]["invoice_number"];
    // Set inside the document while the tool's own argument says false, and in the next call true.
    // Neither place may let the number through.
    dup["allow_duplicate"] = true;
    auto refused = (*tool->prepare_mcp(c, {{"invoice", dup}, {"allow_duplicate", false}}))();
    ASSERT_FALSE(refused);
    // The agent's hint names the field invoice_number and follows after a space. The command
    // line's speaks of the number alone and stands on a line of its own.
    EXPECT_TRUE(refused.error().ends_with(" Numer faktury wystawionej nie może się powtórzyć — pomiń invoice_number, a "
                                          "numer zostanie nadany automatycznie."))
        << refused.error();
    // Nor does the tool's own allow_duplicate let an issued number repeat.
    auto still_refused = (*tool->prepare_mcp(c, {{"invoice", dup}, {"allow_duplicate", true}}))();
    ASSERT_FALSE(still_refused);
    EXPECT_TRUE(still_refused.error().starts_with("Faktura o numerze ")) << still_refused.error();

    struct Case {
        nlohmann::json args;
        std::string error;
    };
    // These fail before there is a handler to call: the arguments do not fit the tool's
    // parameters, so the reply is a protocol error with the JSON-RPC code for invalid parameters.
    // When a flag is wrong too, the document itself has not been looked at yet.
    const Case cases[] = {
        {nlohmann::json::object(), "failed to deserialize parameters: Brak wymaganego pola „invoice”."},
        {{{"invoice", 1}, {"allow_duplicate", nullptr}}, "failed to deserialize parameters: Pole „allow_duplicate”: oczekiwano wartości true albo false, a "
                                                           "podano null."},
        {nlohmann::json::array(), "failed to deserialize parameters: Wartości pól podane listą mają ich 0, a potrzeba 2 — podaj pola "
                                      "obiektem { \"nazwa\": wartość }."},
    };
    for (const Case& k : cases) {
        auto prepared = tool->prepare_mcp(c, k.args);
        ASSERT_FALSE(prepared) << k.args;
        EXPECT_EQ(prepared.error().code, -32602);
        EXPECT_EQ(prepared.error().message, k.error);
    }
    // The argument is present and is text, so preparing succeeds. That the text is no JSON comes
    // out when the handler runs, and the answer is an ordinary refusal and not a protocol error.
    auto bad_text = (*tool->prepare_mcp(c, {{"invoice", "{oops"}}))();
    ASSERT_FALSE(bad_text);
    EXPECT_TRUE(bad_text.error().starts_with("Niepoprawne dane faktury: ")) << bad_text.error();
}

// An agent's misspelt field at any depth of a document argument is refused with its place,
// nothing stored; the document itself, and a --from-json file with the same slip, are taken.
TEST_F(CreateInvoice, AnAgentsUnknownFieldAtAnyDepthIsNamedWithItsPlace) {
    const std::string base = std::string(R"({"issue_date": "2026-04-01", )") + kBuyer +
                             R"(, "line_items": [{"name": "A", "quantity": 1, "unit_net_price": 10, "vat_rate": "23"},
                                                 {"name": "B", "quantity": 2, "unit_net_price": 5, "vat_rate": "8"}]})";
    // Each place a record of the document reads, with a slip of one of its keys.
    struct Slip {
        nlohmann::json::json_pointer at;
        nlohmann::json value;
        std::string place;
    };
    // Each pointer says where the value is put into a correct invoice, and missing members are
    // created on the way. The first two add a misspelt key to the document and to its second line.
    // The others set a whole field whose record carries the slip, and the expected place then
    // counts list positions from 0, as in bank_accounts[0].ibna.
    const Slip slips[] = {
        {nlohmann::json::json_pointer("/notse"), "x", "notse"},
        {nlohmann::json::json_pointer("/line_items/1/quantiy"), 3, "line_items[1].quantiy"},
        {nlohmann::json::json_pointer("/exchange_rate_info"), {{"tabel_no", "1/A/NBP/2026"}}, "exchange_rate_info.tabel_no"},
        {nlohmann::json::json_pointer("/bank_accounts"), {{{"bank_account_id", nullptr}, {"ibna", "PL1"}}},
         "bank_accounts[0].ibna"},
        {nlohmann::json::json_pointer("/payment_adjustments"), {{{"reasn", "Kaucja"}}}, "payment_adjustments[0].reasn"},
        {nlohmann::json::json_pointer("/corrected_invoice_refs"), {{{"ksef_numer", "1"}}},
         "corrected_invoice_refs[0].ksef_numer"},
        {nlohmann::json::json_pointer("/additional_subjects"), {{{"nmae", "Trzeci"}}}, "additional_subjects[0].nmae"},
    };
    Ctx c = ctx(true);
    const auto stored = [&] { return count("SELECT COUNT(*) FROM invoices"); };
    // Counts the tools found by the loop. Should the schemas change so that none is recognised,
    // the loop would check nothing and still pass; the count of two, the invoice and the
    // pro-forma, prevents that.
    int documents = 0;
    // Every agent tool whose argument is a whole document (any JSON value in its schema).
    for (const Entry* tool : all()) {
        if (tool->exposure() == Exposure::cli_only) continue;
        // Kept in a variable because the loop goes through items() of a part of it, which refers
        // to the definition and does not copy it.
        const nlohmann::json definition = tool->mcp_tool();
        for (const auto& [argument, schema] : definition["inputSchema"]["properties"].items()) {
            if (schema.contains("type")) continue;
            ++documents;
            // The two document arguments differ in the Polish word their refusals use, so the name
            // of the argument picks it.
            const std::string what = argument == "invoice" ? "faktury" : "pro-formy";
            for (const Slip& slip : slips) {
                nlohmann::json document = nlohmann::json::parse(base);
                document[slip.at] = slip.value;
                const auto before = stored();
                // As an object and as the JSON text an agent may send in its place.
                for (const nlohmann::json& given : {document, nlohmann::json(document.dump())}) {
                    auto prepared = tool->prepare_mcp(c, {{argument, given}});
                    ASSERT_TRUE(prepared) << tool->name();
                    auto reply = (*prepared)();
                    ASSERT_FALSE(reply) << tool->name() << " " << slip.place;
                    // The place begins with the argument's name, so the agent sees the full path
                    // in what it sent, such as invoice.line_items[1].quantiy. It is the same for
                    // an object and for text.
                    EXPECT_NE(reply.error().find("Nieznane pole „" + argument + "." + slip.place + "”; dozwolone: „"),
                              std::string::npos)
                        << reply.error();
                    // A slip in a line is reported under the heading for lines, one anywhere else
                    // under the heading for the document.
                    EXPECT_TRUE(reply.error().starts_with(slip.place.starts_with("line_items")
                                                              ? "Niepoprawne pozycje faktury. "
                                                              : "Niepoprawne dane " + what + ": "))
                        << reply.error();
                }
                EXPECT_EQ(stored(), before) << tool->name() << " " << slip.place;
            }
            // The unchanged document is accepted by the same tool, so the refusals above come from
            // the added key and from nothing else in it.
            auto taken = (*tool->prepare_mcp(c, {{argument, nlohmann::json::parse(base)}}))();
            EXPECT_TRUE(taken) << tool->name() << ": " << taken.error();
        }
    }
    EXPECT_EQ(documents, 2);
    // The whole sentence, its allowed keys those of the record.
    nlohmann::json line_slip = nlohmann::json::parse(base);
    // Besides the place, the sentence lists the 17 keys a line may have, in the order in which the
    // list form of a line takes its values. A field added to the record changes this text.
    line_slip["line_items"][1]["quantiy"] = 3;
    EXPECT_EQ((*by_name("create_invoice", Exposure::mcp_only)->prepare_mcp(c, {{"invoice", line_slip}}))().error(),
              "Niepoprawne pozycje faktury. Nieznane pole „invoice.line_items[1].quantiy”; dozwolone: „product_id”, "
              "„quantity”, „name”, „unit_net_price”, „unit_gross_price”, „calc_mode”, „vat_rate”, „unit”, „pkwiu”, "
              "„gtu_code”, „cn_code”, „discount_percent”, „description”, „vat_exemption_reason_type”, "
              "„vat_exemption_reason”, „deposit_per_unit”, „is_before_correction”.");
    // The pro-forma tool's documents say a `document_kind` is ignored: it is.
    nlohmann::json kind = nlohmann::json::parse(base);
    // The value contradicts the tool it is given to. The invoice that results is still a
    // pro-forma, so the key is known to the reader and has no effect.
    kind["document_kind"] = "invoice";
    auto proforma = (*by_name("create_proforma", Exposure::both)->prepare_mcp(c, {{"proforma", kind}}))();
    ASSERT_TRUE(proforma) << proforma.error();
    EXPECT_EQ((*proforma)["invoice"]["document_kind"], "proforma");
    // A file the user picks is read as before: what no record has is passed over.
    nlohmann::json file = nlohmann::json::parse(base);
    // The same two slips that an agent is refused for, one at the top and one in a line.
    file["notse"] = "x";
    file["line_items"][0]["quantiy"] = 3;
    const auto from_file = cli({"create-invoice", "--from-json", "-"}, file.dump());
    EXPECT_EQ(from_file.status, 0) << from_file.err;
}

TEST_F(CreateInvoice, WriteToolsStatusTransitions) {
    machine_.exec("INSERT INTO ksef_certificates (company_id, serial_number, certificate_type, enrollment_status, "
                  "valid_to) VALUES (" + std::to_string(company_) + ", 'SN', 'offline', 'active', '2999-01-01')");
    const std::string json = std::string(R"({"issue_date": "2026-03-02", )") + kBuyer +
                             R"(, "line_items": [{"name": "A", "quantity": 1, "unit_net_price": 10, "vat_rate": "23"}]})";
    const auto created = data({"create-invoice", "--from-json", "-", "--finalize"}, json);
    EXPECT_EQ(created["invoice"]["ksef_status"], "ready_to_send");
    const std::int64_t id = created["invoice"]["id"];
    const std::string number = created["invoice"]["invoice_number"];
    const std::string sid = std::to_string(id);
    // Inserted directly as an invoice that came from KSeF. It serves for the refusal to copy and,
    // further down, for an id that surely belongs to nothing.
    const std::string received =
        std::to_string(machine_.exec("INSERT INTO invoices (company_id, invoice_number, issue_date, direction, "
                                     "ksef_status, currency_code) VALUES (" +
                                     std::to_string(company_) + ", 'OBCY/1', '2026-01-01', 'received', 'synced', 'PLN')"));

    struct Step {
        std::vector<std::string> args;
        std::string reply;  // the reply's "status", or "" when an error is expected
        std::string error;
    };
    // The steps act on one invoice and each starts from the state the one before it left, so their
    // order matters. It begins as ready to send, goes back to a draft once, and the second attempt
    // is refused for that reason. Both names of the paid command succeed, the second on an invoice
    // already paid. Commands take the id or the number. With two wrong dates the issue date is the
    // one reported.
    const Step steps[] = {
        {{"finalize-invoice", sid}, "", "Tylko faktury w statusie szkic mogą być zatwierdzone do wysyłki"},
        {{"unfinalize-invoice", number}, "unfinalized", ""},
        {{"unfinalize-invoice", sid}, "", "Cofnięcie do szkicu możliwe tylko dla faktur zatwierdzonych do wysyłki"},
        {{"finalize-invoice", number}, "finalized", ""},
        {{"mark-paid", number}, "paid", ""},
        {{"mark-invoice-paid", sid}, "paid", ""},
        {{"mark-unpaid", sid}, "unpaid", ""},
        {{"mark-unpaid", "BRAK"}, "", "Nie znaleziono faktury o ID lub numerze 'BRAK'"},
        {{"copy-invoice", received}, "", "Nie można skopiować faktury otrzymanej"},
        {{"copy-invoice", sid, "--issue-date", "2026-02-30", "--sale-date", "x"}, "",
         "Nieprawidłowy format daty wystawienia: oczekiwano RRRR-MM-DD, otrzymano '2026-02-30'"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.args[0] + " " + step.args[1]);
        if (step.reply.empty()) {
            // A refused step must leave the invoice as it was, or the steps after it would give
            // other answers.
            EXPECT_EQ(error(step.args), step.error);
            continue;
        }
        const auto reply = data(step.args);
        EXPECT_EQ(reply["status"], step.reply);
        EXPECT_EQ(reply["invoice_id"], id);
    }
    // After all the steps the invoice is where it began: ready to send and unpaid. It also keeps
    // its number, so going back to a draft and being finalised again does not use up a new one.
    const auto stored = data({"get-invoice", sid})["invoice"];
    EXPECT_EQ(stored["ksef_status"], "ready_to_send");
    EXPECT_EQ(stored["internal_is_paid"], false);
    EXPECT_EQ(stored["is_paid"], false);
    EXPECT_EQ(stored["invoice_number"], number);

    // Two copies: two new drafts with their own numbers, dated as asked.
    const auto first = data({"copy-invoice", number, "--issue-date", "2026-04-01", "--sale-date", "2026-04-01"});
    const auto second = data({"copy-invoice", sid});
    EXPECT_EQ(first["invoice"]["ksef_status"], "draft");
    EXPECT_EQ(first["invoice"]["issue_date"], "2026-04-01");
    EXPECT_TRUE(first["invoice"]["due_date"].is_null());
    EXPECT_NE(first["invoice"]["invoice_number"], second["invoice"]["invoice_number"]);
    EXPECT_EQ(first["invoice"]["gross_total"], 12.3);

    // The agent's paid tool takes a plain id and a required flag.
    const Entry* mark = by_name("mark_invoice_paid", Exposure::mcp_only);
    Ctx c = ctx(true);
    EXPECT_EQ(mark->prepare_mcp(c, {{"is_paid", true}}).error().message,
              "failed to deserialize parameters: Brak wymaganego pola „id”.");
    EXPECT_EQ(mark->prepare_mcp(c, {{"id", id}}).error().message,
              "failed to deserialize parameters: Brak wymaganego pola „is_paid”.");
    // The command line takes the id as text or an invoice number in its place; the agent's tool
    // wants a JSON number and says how to write it.
    EXPECT_EQ(mark->prepare_mcp(c, {{"id", sid}, {"is_paid", true}}).error().message,
              "failed to deserialize parameters: Pole „id”: oczekiwano liczby całkowitej, a podano tekst \"" + sid +
                  "\" — w JSON liczbę zapisuje się bez cudzysłowu: " + sid + ".");
    auto paid = (*mark->prepare_mcp(c, {{"id", id}, {"is_paid", true}}))();
    ASSERT_TRUE(paid) << paid.error();
    EXPECT_EQ(*paid, (nlohmann::json{{"invoice_id", id}, {"status", "paid"}}));
    // An id well past the last one stored. The arguments are in order, so this is refused when the
    // handler runs and not while it is prepared.
    auto other = (*mark->prepare_mcp(c, {{"id", std::stoll(received) + 1000}, {"is_paid", true}}))();
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "Faktura nie istnieje lub nie należy do aktywnej firmy");
}

// A complete issued invoice whose buyer is filled in, so a case can vary lines and adjustments
// alone. Without adjustments the field is an empty list and not left out.
nlohmann::json amounts_invoice(nlohmann::json lines, nlohmann::json adjustments = nlohmann::json::array()) {
    return {{"issue_date", "2026-03-20"},        {"contractor_name", "Kupiec"},
            {"contractor_nip", "1234563218"},    {"contractor_street", "Polna"},
            {"contractor_building_number", "2"}, {"contractor_postal_code", "00-002"},
            {"contractor_city", "Kraków"},       {"contractor_country_code", "PL"},
            {"line_items", std::move(lines)},    {"payment_adjustments", std::move(adjustments)}};
}

nlohmann::json priced_line(const char* name, double quantity, double price) {
    return {{"name", name}, {"quantity", quantity}, {"unit_net_price", price}, {"vat_rate", "23"}};
}

// A charge is added to what the buyer has to pay and leaves the invoice's net and VAT as they are,
// so large sums can be tried without large prices.
nlohmann::json adjustment_charge(double amount) {
    return {{"kind", "charge"}, {"amount", amount}, {"reason", "Opłata"}};
}

// A price is stored and written as it was typed; the settlement's sums past 16 digits and a
// number more precise than the program holds are refused in Polish on both ways in, before a
// number is taken.
TEST_F(CreateInvoice, BothChannelsWriteTheTypedPriceAndRefuseWhatCannotBeWritten) {
    machine_.exec(
        "INSERT INTO ksef_certificates (company_id, serial_number, certificate_type, enrollment_status, "
        "valid_to) VALUES (" +
        std::to_string(company_) + ", 'SN', 'offline', 'active', '2999-01-01')");
    auto document = [&](std::int64_t id) -> util::Result<std::string> {
        auto conn = machine_.pool().acquire();
        SQLite::Statement row(conn->db(), "SELECT * FROM invoices WHERE id = ? AND company_id = ?");
        row.bind(1, id);
        row.bind(2, company_);
        EXPECT_TRUE(row.executeStep());
        auto xml = commands::invoices::build_and_store_invoice_xml(machine_.pool(), row, company_, id);
        if (!xml) return std::unexpected(xml.error().message);
        return *xml;
    };
    const std::string fewer_digits =
        " ma więcej niż 15 cyfr znaczących, a program przechowuje liczby dokładnie tylko do 15 cyfr: dokument mógłby "
        "podać inną wartość, niż wpisano. Podaj ją z najwyżej 15 cyframi znaczącymi.";
    struct Case {
        const char* name;
        nlohmann::json invoice;
        std::string refusal;                // empty: created, finalised and written as below
        std::vector<std::string> states{};  // what its document says
    };
    // The limits are met from both sides. The two prices add up to 432 098 765.43. The price of 99
    // 999 999 999 999.99 has 16 significant digits, one too many. Charges of 9 999 999 999 999 876
    // and the invoice's 123.00 gross give 9 999 999 999 999 999, the largest amount due of 16
    // digits; one more in the charges makes it 10 000 000 000 000 000 and is refused. Two charges
    // of 9 × 10¹⁵ already pass the limit for their own sum, which is then the amount named.
    const std::vector<Case> cases{
        {"prices of tens and hundreds of millions",
         amounts_invoice({priced_line("Lokal A", 1, 98765432.10), priced_line("Lokal B", 1, 333333333.33)}),
         "",
         {"<P_9A>98765432.10</P_9A>", "<P_9A>333333333.33</P_9A>", "<P_13_1>432098765.43</P_13_1>"}},
        {"a price of 16 significant digits", amounts_invoice({priced_line("Grunt", 1, 99999999999999.99)}),
         "Cena jednostkowa pozycji 1" + fewer_digits},
        {"charges of 16 digits",
         amounts_invoice({priced_line("A", 1, 100)}, {adjustment_charge(9e15), adjustment_charge(999999999999876.0)}),
         "",
         {"<SumaObciazen>9999999999999876.00</SumaObciazen>", "<DoZaplaty>9999999999999999.00</DoZaplaty>"}},
        {"an amount due of 17 digits",
         amounts_invoice({priced_line("A", 1, 100)}, {adjustment_charge(9e15), adjustment_charge(999999999999877.0)}),
         "Kwota do zapłaty może mieć najwyżej 16 cyfr przed przecinkiem (wynosi 10000000000000000,00)."},
        {"charges of 17 digits",
         amounts_invoice({priced_line("A", 1, 100)}, {adjustment_charge(9e15), adjustment_charge(9e15)}),
         "Suma obciążeń może mieć najwyżej 16 cyfr przed przecinkiem (wynosi 18000000000000000,00)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both values are read anew for each case, since the invoices of accepted cases stay in
        // the database and use up numbers.
        const auto before = count("SELECT COUNT(*) FROM invoices");
        const auto sequence = count("SELECT next_invoice_sequence FROM company_config");
        auto agent = call_as_agent(machine_, "create_invoice", {{"invoice", c.invoice}}, records::KsefEnvironment::test,
                                   company_);
        const auto from_cli = cli({"create-invoice", "--from-json", "-", "--finalize"}, c.invoice.dump());
        if (c.refusal.empty()) {
            ASSERT_EQ(from_cli.status, 0) << from_cli.out << from_cli.err;
            ASSERT_TRUE(agent.value) << agent.value.error();
            const auto made = stdout_json(from_cli)["data"];
            EXPECT_EQ(made["invoice"]["ksef_status"], "ready_to_send");
            auto xml = document(made["invoice"]["id"]);
            ASSERT_TRUE(xml) << xml.error();
            EXPECT_EQ(fa3_schema_errors(*xml), "");
            // Looks for whole elements, tags included, so a price written in another form, with an
            // exponent or rounded, would not be found.
            for (const auto& stated : c.states) EXPECT_NE(xml->find(stated), std::string::npos) << stated;
        } else {
            ASSERT_EQ(from_cli.status, 1) << from_cli.out << from_cli.err;
            EXPECT_EQ(stdout_json(from_cli)["error"], c.refusal);
            ASSERT_FALSE(agent.value);
            EXPECT_EQ(agent.value.error(), c.refusal);
            // Nothing stored, no number taken.
            EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), before);
            // An unchanged sequence shows that the refusal came before a number was given out;
            // otherwise the next invoice would leave a gap.
            EXPECT_EQ(count("SELECT next_invoice_sequence FROM company_config"), sequence);
        }
    }
}

}  // namespace
}  // namespace fakton::test
