// The payment file tool: the file a person asks for on the command line (Elixir-0 read back in
// Windows-1250, SEPA against its schema, a link planted at the file's name), and an agent's
// two calls in production bound to everything the file depends on.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "agent_confirmations/confirmations.hpp"
#include "cli_fixture.hpp"
#include "commands/payment_file.hpp"
#include "support/command.hpp"

namespace fakton::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using records::KsefEnvironment;

// Runs the payment file command in two ways: as a command-line program, mostly against the test
// database, and through call_as_agent against the production one. PaymentFile gives a company an
// address and two accounts, and its tests then add invoices and look at the JSON reply, the notes
// on standard error and the contents of out_. AgentPaymentFile builds on that with a production
// company and the preference that lets an agent write there. Its calls come in pairs: the first
// returns a preview with a token, the second repeats the request with that token. Rows are seeded
// with plain SQL, so the state a test depends on can be read here.
constexpr const char* kCompanyNrb = "61109010140000071219812874";
// Must differ from the company's number: the Elixir test expects the two side by side in a fixed
// order, and equal values would hide a swap.
constexpr const char* kSupplierNrb = "60102010260000042270201111";
// Carries its country code already, unlike the two domestic numbers above.
constexpr const char* kDeIban = "DE89370400440532013000";

// Binary mode returns the bytes as they were written. A file that cannot be opened gives an empty
// string, so a missing file shows up as a failed comparison and not as an exception.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Fixture with a payer that has an account in each of two currencies and an empty target folder.
// The base SetUp runs first because the steps after it use its company and machine.
class PaymentFile : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        prepare(company_, KsefEnvironment::test);
        out_ = machine_.home() / "out";
        fs::create_directories(out_);
    }
    // Completes an existing company row, so the company must have been added in the same
    // environment before. The address parts come back joined in the Elixir file, as in "Długa 1,
    // 90-001 Łódź".
    void prepare(std::int64_t company, KsefEnvironment env) {
        machine_.exec("UPDATE company_config SET company_name = 'Firma Łódź', street = 'Długa', building_number = '1', "
                      "postal_code = '90-001', city = 'Łódź', country_code = 'PL' WHERE id = " +
                          std::to_string(company),
                      env);
        // The PLN account fills only account_number and the EUR one only iban, which is the same
        // number with PL in front. The column not used holds an empty string, not NULL.
        for (const auto& [currency, number, iban] :
             {std::tuple{"PLN", std::string(kCompanyNrb), std::string()},
              std::tuple{"EUR", std::string(), std::string("PL") + kCompanyNrb}})
            machine_.exec("INSERT INTO bank_accounts (company_id, kind, account_name, account_number, iban, "
                          "currency_code, is_active) VALUES (" +
                              std::to_string(company) + ", 'bank', 'Konto', '" + number + "', '" + iban + "', '" +
                              currency + "', 1)",
                          env);
    }
    // A received, unpaid invoice with the supplier's account.
    std::int64_t received(const std::string& number, const std::string& currency = "PLN",
                          KsefEnvironment env = KsefEnvironment::test, std::int64_t company = 0) {
        // Company 0 stands for the fixture's own company. The supplier's name and address are
        // stored on the invoice itself, so no contractor row is needed. The id is kept now because
        // a second insert follows.
        const auto id = machine_.exec(
            "INSERT INTO invoices (company_id, direction, invoice_number, issue_date, due_date, currency_code, "
            "gross_total, vat_total, contractor_name, contractor_nip, contractor_tax_id_type, contractor_street, contractor_building_number, "
            "contractor_postal_code, contractor_city, contractor_country_code) VALUES (" +
                std::to_string(company ? company : company_) + ", 'received', '" + number + "', '2026-03-01', "
                "'2099-03-20', '" + currency + "', 123.45, 23, 'Dostawca Łęcki', '5260250274', 'NIP', 'Polna', '2', '00-001', "
                "'Warszawa', 'PL')",
            env);
        // Only the exact text "EUR" selects the IBAN; any other currency code gets the domestic
        // number.
        const bool eur = currency == "EUR";
        // A EUR row has an IBAN, a SWIFT code and an empty account_number; other rows have the
        // number and NULL twice. The quotes of the IBAN and SWIFT sit inside the choice, since a
        // quoted NULL would be stored as text.
        machine_.exec("INSERT INTO invoice_bank_accounts (invoice_id, display_order, account_name, account_number, "
                      "iban, swift) VALUES (" +
                          std::to_string(id) + ", 0, 'Konto', '" + (eur ? "" : kSupplierNrb) + "', " +
                          (eur ? "'" + std::string(kDeIban) + "', 'COBADEFFXXX'" : "NULL, NULL") + ")",
                      env);
        // The invoice's id, not that of the account row just inserted.
        return id;
    }
    // Takes the name from the command's own code, so the tests follow it if the naming changes.
    // Any format text but "sepa" is treated as Elixir.
    std::string name_of(const std::string& format) {
        return commands::payment_file::default_payment_file_name(
            format == "sepa" ? ::fakton::payment_file::PaymentFormat::Sepa : ::fakton::payment_file::PaymentFormat::Elixir);
    }

    // Starts empty, which lets the tests use fs::is_empty(out_) as proof that nothing was written.
    fs::path out_;
};

// Four ids go in and two transfers come out: the repeated invoice counts once, and the issued one
// is skipped with a reason while the rest is still paid.
TEST_F(PaymentFile, ElixirOnTheCommandLineReadsBackInWindows1250) {
    const auto first = received("FZ/1");
    const auto second = received("FZ/2");
    const auto issued = machine_.add_invoice(company_, "FV/1");
    const auto run = cli({"payment-file", std::to_string(first), std::to_string(second), std::to_string(first),
                          std::to_string(issued), "--output-dir", out_.string()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto reply = stdout_json(run)["data"];
    const std::string path = (out_ / name_of("elixir")).string();
    // The whole object is compared, so an extra or missing key fails as well as a wrong value.
    EXPECT_EQ(reply, (json{{"path", path},
                           {"skipped", json::array({{{"invoice_id", issued},
                                                     {"invoice_number", "FV/1"},
                                                     {"reason", "nie jest fakturą otrzymaną"}}})},
                           {"status", "generated"},
                           {"transfers_count", 2}}));
    // Both notes go to standard error, the skipped invoice before the saved path, which leaves
    // standard output as JSON alone.
    EXPECT_EQ(run.err, "Pominięto fakturę " + std::to_string(issued) + " (FV/1): nie jest fakturą otrzymaną\nZapisano: " +
                           path + "\n");
    // Converting to UTF-8 lets the literals below match only if the file is in CP1250. Had it been
    // written in UTF-8, the two bytes of "ł" (C5 82) would come back as two other characters.
    const auto text = run_command("iconv -f CP1250 -t UTF-8 '" + path + "'");
    ASSERT_EQ(text.status, 0);
    // Name and address share one quoted field, parted by "|".
    EXPECT_NE(text.out.find("\"Dostawca Łęcki|Polna 2, 00-001 Warszawa\""), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\"Firma Łódź|Długa 1, 90-001 Łódź\""), std::string::npos) << text.out;
    // Order matters here: the payer's account stands directly before the supplier's.
    EXPECT_NE(text.out.find(std::string("\"") + kCompanyNrb + "\",\"" + kSupplierNrb + "\""), std::string::npos);
    // The amount is a whole number of grosze: 123.45 from `received` becomes 12345.
    EXPECT_NE(text.out.find(",12345,"), std::string::npos);
    // Each invoice once, whatever the repetitions.
    EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 2);
}

// The PLN invoice is left out with its reason, and the file is still written for the EUR one.
TEST_F(PaymentFile, SepaFileFollowsItsSchema) {
    const auto eur = received("FE/1", "EUR");
    const auto pln = received("FZ/1");
    // The same command under its longer name; the other command-line tests call it payment-file.
    const auto run = cli({"generate-payment-file", std::to_string(eur), std::to_string(pln), "--format", "sepa", "--output-dir", out_.string()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(stdout_json(run)["data"]["skipped"][0]["reason"], "waluta inna niż EUR");
    const fs::path file = out_ / name_of("sepa");
    // xmllint has to be installed for this test. --nonet keeps it off the network, and 2>&1 brings
    // its messages into check.out, where the failure text can show them.
    const auto check = run_command(std::string("xmllint --nonet --noout --schema '") + FAKTON_SHARED_DIR +
                                   "/payment-reference/pain.001.001.03.xsd' '" + file.string() + "' 2>&1");
    EXPECT_EQ(check.status, 0) << check.out;
    // A valid document could still name the wrong account, so the supplier's IBAN is looked for
    // separately.
    EXPECT_NE(file_bytes(file).find(std::string("<IBAN>") + kDeIban + "</IBAN>"), std::string::npos);
}

TEST_F(PaymentFile, RefusalsAndNothingToPay) {
    const auto one = received("FZ/1");
    // Format names are matched with their case: "sepa" is accepted, "SEPA" is not.
    EXPECT_EQ(error({"payment-file", std::to_string(one), "--format", "SEPA"}),
              "Nieznany format pliku płatności: 'SEPA'. Dostępne: elixir, elixir-mpp, sepa");
    // One unknown id refuses the whole request, although the other invoice could be paid. An
    // invoice that exists but does not qualify is only skipped.
    EXPECT_EQ(error({"payment-file", std::to_string(one), "424242"}), "Faktura 424242 nie istnieje");
    // A missing target folder is an error and is not created on the way. Only the start of the
    // message is compared.
    EXPECT_EQ(error({"payment-file", std::to_string(one), "--output-dir", (out_ / "brak").string()})
                  .starts_with("Nie udało się zapisać pliku: "),
              true);
    EXPECT_FALSE(fs::exists(out_ / "brak"));

    const auto paid = received("FZ/2");
    machine_.exec("UPDATE invoices SET internal_is_paid = 1 WHERE id = " + std::to_string(paid));
    // Nothing to pay is not a failure: the command ends with status 0, a null path and no file.
    const auto none = cli({"payment-file", std::to_string(paid), "--format", "elixir-mpp", "--output-dir", out_.string()});
    ASSERT_EQ(none.status, 0) << none.out;
    EXPECT_EQ(stdout_json(none)["data"],
              (json{{"path", nullptr},
                    {"skipped", json::array({{{"invoice_id", paid}, {"invoice_number", "FZ/2"}, {"reason", "faktura już opłacona"}}})},
                    {"status", "no_eligible_invoices"},
                    {"transfers_count", 0}}));
    EXPECT_NE(none.err.find("Brak kwalifikujących się faktur do przelewu — plik nie został utworzony.\n"),
              std::string::npos);
    // Covers both calls aimed at out_ or below it: the refused one and the one with nothing to
    // pay.
    EXPECT_TRUE(fs::is_empty(out_));

    // Without a folder: the current one on the command line.
    const auto here = machine_.run(CliRun{.args = {"--env", "test", "payment-file", std::to_string(one)}, .cwd = out_});
    ASSERT_EQ(here.status, 0) << here.out;
    // The path is reported relative to the working folder, not made absolute.
    EXPECT_EQ(stdout_json(here)["data"]["path"], "./" + name_of("elixir"));
}

// The name is predictable: a link planted at it in a shared folder is replaced, its target untouched.
TEST_F(PaymentFile, ALinkAtTheNameIsReplacedNotFollowed) {
    // The target has known contents, so a write through the link would show as a change.
    const fs::path victim = machine_.home() / "victim.txt";
    std::ofstream(victim) << "do not touch";
    // The link has to carry exactly the name the command will choose; under any other name the
    // command would never meet it.
    const fs::path name = out_ / name_of("elixir");
    fs::create_symlink(victim, name);
    const auto run = cli({"payment-file", std::to_string(received("FZ/1")), "--output-dir", out_.string()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(file_bytes(victim), "do not touch");
    // is_symlink looks at the entry itself and does not follow it. An untouched victim alone would
    // also fit a run that wrote nothing, so the new file is read for the supplier's account too.
    EXPECT_FALSE(fs::is_symlink(name));
    EXPECT_NE(file_bytes(name).find(kSupplierNrb), std::string::npos);
}

// Reuses the invoices and folder of PaymentFile, but sends the agent's calls to a company in the
// production database, where writing takes a token.
class AgentPaymentFile : public PaymentFile {
protected:
    void SetUp() override {
        PaymentFile::SetUp();
        prod_ = machine_.add_company("Firma", KsefEnvironment::production);
        prepare(prod_, KsefEnvironment::production);
        // The value has to be exactly "true"; TheSwitchComesFirst sets "True" and is refused.
        machine_.exec("INSERT INTO app_preferences (key, value) VALUES ('mcp_production_writes_enabled', 'true')",
                      KsefEnvironment::production);
    }
    // Without a token this asks for the preview, with one for the file. An absent token is left
    // out of the arguments, not sent as null, so the two calls of a pair differ in nothing else.
    AgentReply call(const json& ids, std::optional<std::string> token = std::nullopt, const std::string& format = "elixir") {
        json args{{"invoice_ids", ids}, {"format", format}, {"output_dir", out_.string()}};
        if (token) args["confirmation_token"] = *token;
        return call_as_agent(machine_, "generate_payment_file", args, KsefEnvironment::production, prod_);
    }
    std::int64_t payable(const std::string& number) { return received(number, "PLN", KsefEnvironment::production, prod_); }
    // datetime('now') counts whole seconds, so updated_at is set one second ahead. Otherwise an
    // invoice added and paid within the same second could keep its old stamp.
    void mark_paid(std::int64_t id) {
        machine_.exec("UPDATE invoices SET internal_is_paid = 1, updated_at = datetime('now', '+1 second') WHERE id = " +
                          std::to_string(id),
                      KsefEnvironment::production);
    }
    // Also checks that the first call was a pure preview that changed nothing. It expects out_ to
    // be empty, so a file generated earlier has to be removed before the next call.
    std::string token_of(const AgentReply& reply) {
        EXPECT_TRUE(reply.value) << reply.value.error();
        // EXPECT does not end the function, and ASSERT cannot be used in one that returns a value,
        // so this return keeps the lines below from reading a missing value.
        if (!reply.value) return "";
        EXPECT_EQ((*reply.value)["status"], "confirmation_required");
        EXPECT_TRUE(reply.no_change);
        EXPECT_TRUE(fs::is_empty(out_));
        return (*reply.value)["confirmation_token"];
    }
    // Set in SetUp. `received` reads 0 as the test company, so `payable` needs this id to be in
    // place.
    std::int64_t prod_ = 0;
};

TEST_F(AgentPaymentFile, TwoCallsBoundToWhatTheFileDependsOn) {
    const auto a = payable("FZ/1");
    const auto b = payable("FZ/2");
    const auto asked = call({a, b});
    const std::string token = token_of(asked);
    // The preview tells the name and the number of transfers before any file exists.
    EXPECT_EQ((*asked.value)["preview"], (json{{"file_name", name_of("elixir")},
                                               {"format", "elixir"},
                                               {"skipped", json::array()},
                                               {"transfers_count", 2}}));
    const auto written = call({a, b}, token);
    ASSERT_TRUE(written.value) << written.value.error();
    EXPECT_EQ((*written.value)["status"], "generated");
    EXPECT_FALSE(written.no_change);
    EXPECT_TRUE(fs::exists(out_ / name_of("elixir")));
    // A token is good for one use, even when the request and the invoices are unchanged.
    EXPECT_EQ(error_code_of(call({a, b}, token).value.error()), "CONFIRMATION_INVALID");

    // One of two paid between the preview and the confirmation: the old token no longer fits.
    fs::remove(out_ / name_of("elixir"));
    const std::string again = token_of(call({a, b}));
    // The other invoice could still be paid, but two transfers were confirmed and only one is
    // left, so the token must not release a smaller file.
    mark_paid(a);
    EXPECT_EQ(error_code_of(call({a, b}, again).value.error()), "CONFIRMATION_INVALID");
    EXPECT_TRUE(fs::is_empty(out_));

    // The only one paid: nothing to pay, whatever the token.
    const std::string single = token_of(call({b}));
    mark_paid(b);
    // With no transfer left the reply says so and does not complain about the token, although the
    // invoice changed after the token was issued.
    const auto none = call({b}, single);
    ASSERT_TRUE(none.value) << none.value.error();
    EXPECT_EQ((*none.value)["status"], "no_eligible_invoices");
    EXPECT_TRUE(fs::is_empty(out_));
}

TEST_F(AgentPaymentFile, TheSwitchComesFirst) {
    machine_.exec("UPDATE app_preferences SET value = 'True' WHERE key = 'mcp_production_writes_enabled'",
                  KsefEnvironment::production);
    // The format is wrong as well. Getting the switch's error code shows that the switch is tested
    // before the format.
    const auto refused = call({payable("FZ/1")}, std::nullopt, "bogus");
    ASSERT_FALSE(refused.value);
    EXPECT_EQ(error_code_of(refused.value.error()), "PRODUCTION_WRITES_DISABLED");
    // The command line is the user's own hand: it writes at once.
    const auto run = machine_.run(
        {"--env", "production", "payment-file", std::to_string(payable("FZ/2")), "--output-dir", out_.string()});
    // The preference still holds "True" here, so this success does not depend on it.
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(stdout_json(run)["data"]["status"], "generated");
}

TEST_F(AgentPaymentFile, EachRequestedInvoiceCountsOnceInTheDigest) {
    const auto seven = payable("FZ/7");
    const auto three = payable("FZ/3");
    // The transfer count stays 2 and the last argument empty whatever the list, so a different
    // digest can only come from the ids.
    auto digest = [&](std::vector<std::int64_t> list) {
        auto hash = agent_confirmations::payment_file_subject(machine_.pool(KsefEnvironment::production), prod_,
                                                              "elixir", list, 2, {});
        EXPECT_TRUE(hash) << hash.error();
        // An empty text on error keeps the comparisons running; the EXPECT above has already
        // failed the test, so two empty digests cannot pass as equal.
        return hash.value_or("");
    };
    // The lists differ in order and length but name the same two invoices.
    EXPECT_EQ(digest({seven, three, seven}), digest({three, seven}));
    EXPECT_NE(digest({three}), digest({three, seven}));
    // An id without an invoice changes the digest too: it covers what was asked for, not only what
    // was found.
    EXPECT_NE(digest({three, seven}), digest({three, seven, 424242}));
    // A token issued for 7, 3, 7 is spent by the same request written 3, 7.
    const std::string token = token_of(call({seven, three, seven}));
    const auto written = call({three, seven}, token);
    ASSERT_TRUE(written.value) << written.value.error();
    EXPECT_EQ((*written.value)["transfers_count"], 2);
}

}  // namespace
}  // namespace fakton::test
