// Agent writes in production, in process as the MCP server calls the tools: the user's switch,
// the two-call confirmation of a finalization (tokens stored only as digests, spent once), and
// the digest that binds a token to the invoice's content.

#include <CLI/CLI.hpp>
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent_confirmations/confirmations.hpp"
#include "cli/registry/registry.hpp"
#include "cli_fixture.hpp"
#include "db/prefs.hpp"
#include "nbp/rates.hpp"

namespace fakton::test {
namespace {

using namespace fakton::cli::registry;
namespace ac = fakton::agent_confirmations;
using records::KsefEnvironment;

// Matches on exposure as well as name, so an entry registered as mcp_only, like create_invoice, is
// found only when that exposure is asked for. Returns nullptr when nothing matches, and the
// callers dereference the result unchecked.
const Entry* tool(std::string_view name, Exposure exposure = Exposure::both) {
    for (const Entry* e : all())
        if (e->name() == name && e->exposure() == exposure) return e;
    return nullptr;
}

// What one tool call left behind: its JSON or error text, plus the no_change flag the tool set on
// its context. The flag stays false when preparation already failed.
struct Call {
    util::Result<nlohmann::json> reply;
    bool no_change = false;
};

// The code of a coded error, "" for any other text.
std::string code_of(const std::string& error) {
    // With exceptions turned off, text that isn't JSON parses to a discarded value, which is not
    // an object. A plain sentence therefore comes back as "" instead of throwing.
    auto parsed = nlohmann::json::parse(error, nullptr, false);
    return parsed.is_object() && parsed.contains("code") ? parsed["code"].get<std::string>() : "";
}

// Runs the registered tools against one company per environment. Tests go through draft(), issue()
// and finalize(), then read the database directly to see what was really written. GoogleTest
// builds a new fixture for each test, so switches and tokens never carry over from one test to the
// next, though they do accumulate inside one.
class WriteGate : public ::testing::Test {
protected:
    void SetUp() override {
        // Gives both environments everything a finalization needs, so a refusal in a test comes
        // from what that test changed. The active offline certificate is part of that: without it
        // finalization is refused.
        for (auto env : {KsefEnvironment::test, KsefEnvironment::production}) {
            companies_[env] = machine_.add_company("Firma", env);
            machine_.exec(
                "UPDATE company_config SET street = 'Długa', building_number = '1', postal_code = "
                "'00-001', city = 'Warszawa', country_code = 'PL'",
                env);
            machine_.exec(
                "INSERT INTO ksef_certificates (company_id, serial_number, certificate_type, "
                "enrollment_status, valid_to) VALUES (" +
                    std::to_string(companies_[env]) + ", 'SN', 'offline', 'active', '2999-01-01')",
                env);
        }
    }

    // Works in two stages: prepare_mcp turns the arguments into a callable, and running the
    // callable does the work. A failure in either stage ends up in reply. With via_mcp false the
    // same entry runs as it would for the command line, which skips the production gate.
    Call call(const Entry* entry, KsefEnvironment env, const nlohmann::json& args, bool via_mcp = true) {
        const auto data_dir = machine_.data_dir();
        Ctx ctx{.data_dir = data_dir,
                .company_id = companies_[env],
                .pool = machine_.pool(env),
                .nbp = nbp_,
                .env = env,
                .via_mcp = via_mcp};
        auto prepared = entry->prepare_mcp(ctx, args);
        if (!prepared) return {std::unexpected(prepared.error().message)};
        auto reply = (*prepared)();
        // no_change is read only after the callable has run, because the tool sets it on ctx while
        // running.
        return {std::move(reply), ctx.no_change};
    }
    // Without a token the argument is left out entirely, not sent as null or an empty string.
    Call finalize(KsefEnvironment env, std::int64_t id, std::optional<std::string> token = std::nullopt) {
        nlohmann::json args{{"id", id}};
        if (token) args["confirmation_token"] = *token;
        return call(tool("finalize_invoice"), env, args);
    }

    // An issued draft with one line that the FA(3) writer accepts.
    std::int64_t draft(KsefEnvironment env) {
        // One unit at 10 net with 23% VAT gives the gross total of 12.3 that the preview is
        // checked against. allow_duplicate is needed because tests create this same invoice many
        // times over in one database.
        const nlohmann::json invoice = nlohmann::json::parse(R"({"issue_date": "2026-04-01",
            "contractor_name": "Kupiec", "contractor_nip": "1234563218", "contractor_street": "Polna",
            "contractor_building_number": "2", "contractor_postal_code": "00-002", "contractor_city": "Kraków",
            "contractor_country_code": "PL", "allow_duplicate": true,
            "line_items": [{"name": "A", "quantity": 1, "unit_net_price": 10, "vat_rate": "23"}]})");
        auto created = call(tool("create_invoice", Exposure::mcp_only), env, {{"invoice", invoice}});
        EXPECT_TRUE(created.reply) << created.reply.error();
        // A failed creation is recorded as a test failure and yields id 0; the calling test keeps
        // running.
        return created.reply ? (*created.reply)["invoice"]["id"].get<std::int64_t>() : 0;
    }

    std::string status(KsefEnvironment env, std::int64_t id) {
        auto conn = machine_.pool(env).acquire();
        SQLite::Statement st(conn->db(), "SELECT ksef_status FROM invoices WHERE id = ?");
        st.bind(1, id);
        // An invoice that doesn't exist gives "", which equals neither of the statuses the tests
        // compare with.
        return st.executeStep() ? st.getColumn(0).getString() : "";
    }
    std::vector<std::string> stored_tokens(KsefEnvironment env) {
        auto conn = machine_.pool(env).acquire();
        // Row order puts the newest token last, which lets a test take rows.back() as the one just
        // issued.
        SQLite::Statement st(conn->db(), "SELECT token FROM agent_confirmations ORDER BY rowid");
        std::vector<std::string> out;
        while (st.executeStep()) out.push_back(st.getColumn(0).getString());
        return out;
    }
    // nullopt removes the preference, so an absent switch is tested as a case of its own. The
    // preference is written to the production database whichever environment is under test. A
    // failing ASSERT here leaves only this helper, not the calling test.
    void set_switch(const std::optional<std::string>& value) {
        const auto& pool = machine_.pool(KsefEnvironment::production);
        if (value)
            ASSERT_TRUE(db::set_pref_string(pool, db::pref_keys::mcp_production_writes_enabled, *value));
        else
            ASSERT_TRUE(db::delete_pref(pool, db::pref_keys::mcp_production_writes_enabled));
    }
    // A token issued for the invoice by a token-less call.
    std::string issue(std::int64_t id) {
        // Works only for a draft that could be finalized, with the switch on. Otherwise the
        // failure is recorded and the token is "".
        auto first = finalize(KsefEnvironment::production, id);
        EXPECT_TRUE(first.reply) << first.reply.error();
        return first.reply ? (*first.reply).value("confirmation_token", "") : "";
    }

    CliMachine machine_;
    std::map<KsefEnvironment, std::int64_t> companies_;
    nbp::NbpRates nbp_{nbp::NbpSettings{.base_address = std::nullopt}};
};

// What the final call presents. other_invoice is a token issued for a second draft, payment_file a
// token whose stored kind was changed, and edited a token whose invoice changed after it was
// issued.
enum class Token : std::uint8_t { none, blanks, valid, reused, expired, other_invoice, payment_file, edited };

// Crosses 2 environments, 4 switch values and 8 token kinds, 64 cases in all, each with its own
// draft. Token rows pile up across the cases, so they are checked against a count taken just
// before the call, not against a fixed number.
TEST_F(WriteGate, FinalizeThroughTheSwitchAndTheToken) {
    using enum Token;
    // The order matters. Issuing a token purges expired ones, so the row left by expired is
    // cleared when other_invoice issues its token, before that case counts rows. Were expired
    // last, the next round's none case would purge it during the measured call and the before + 1
    // check would fail.
    const std::pair<Token, const char*> tokens[] = {{none, "none"},
                                                    {blanks, "blanks"},
                                                    {valid, "valid"},
                                                    {reused, "reused"},
                                                    {expired, "expired"},
                                                    {other_invoice, "other"},
                                                    {payment_file, "payment_file"},
                                                    {edited, "edited"}};
    // The value is trimmed but compared case-sensitively: " true \n" turns writes on, "True" does
    // not.
    const std::pair<std::optional<std::string>, bool> switches[] = {
        {std::nullopt, false}, {"true", true}, {" true \n", true}, {"True", false}};
    // Has the length and alphabet of a real token but was never issued. It is passed where the
    // gate doesn't apply, to show that the token then changes nothing.
    const std::string made_up(64, 'a');

    for (auto env : {KsefEnvironment::test, KsefEnvironment::production}) {
        for (const auto& [pref, enabled] : switches) {
            set_switch(pref);
            for (const auto& [kind, name] : tokens) {
                SCOPED_TRACE(std::string(records::to_code(env)) + " switch=" + pref.value_or("absent") +
                             " token=" + name);
                // Drafts are created in production even while the switch is absent or "True", so
                // this also shows that creating a draft is not held back by the switch.
                const std::int64_t id = draft(env);
                const bool gated = env == KsefEnvironment::production && enabled;
                std::optional<std::string> token;
                if (kind == blanks)
                    token = " \t ";
                else if (kind != none)
                    token = made_up;
                // Only a gated call can issue a real token; elsewhere issue() would get a
                // finalized invoice or a refusal and no token.
                if (gated && kind != none && kind != blanks) {
                    const std::int64_t other = kind == other_invoice ? draft(env) : id;
                    token = issue(other);
                    auto conn = machine_.pool(env).acquire();
                    // The table is keyed by digest, so the row to tamper with has to be looked up
                    // by the hash of the token.
                    const std::string hash = ac::sha256_hex(*token);
                    if (kind == reused) {
                        // Spends the token and finalizes the invoice. The measured call then meets
                        // both a used token and a non-draft, and must report the token.
                        auto spent = finalize(env, id, token);
                        ASSERT_TRUE(spent.reply) << spent.reply.error();
                    } else if (kind == expired) {
                        conn->db().exec(
                            "UPDATE agent_confirmations SET expires_at = datetime('now', '-1 second') "
                            "WHERE token = '" +
                            hash + "'");
                    } else if (kind == payment_file) {
                        conn->db().exec("UPDATE agent_confirmations SET kind = 'payment_file' WHERE token = '" + hash +
                                        "'");
                    } else if (kind == edited) {
                        // Touches only a line item and leaves the invoices row alone, so the token
                        // is refused only if its digest covers the lines too.
                        conn->db().exec("UPDATE invoice_line_items SET name = 'B' WHERE invoice_id = " +
                                        std::to_string(id));
                    }
                }
                // Counted after the setup above, so the token issued there is already included and
                // only the measured call can change the number.
                const auto before = stored_tokens(env).size();
                const Call result = finalize(env, id, token);

                std::string expected = "finalized";
                // The order of the checks: the switch comes before the token, and a missing or
                // blank token asks for confirmation while a wrong one is an error. In the test
                // environment every case finalizes.
                if (env == KsefEnvironment::production && !enabled)
                    expected = "PRODUCTION_WRITES_DISABLED";
                else if (gated && (kind == none || kind == blanks))
                    expected = "confirmation_required";
                else if (gated && kind != valid)
                    expected = "CONFIRMATION_INVALID";

                // Asking for confirmation is a successful reply, told apart from a finalization by
                // its status field. The two refusals are errors carrying a code.
                if (expected == "finalized" || expected == "confirmation_required") {
                    ASSERT_TRUE(result.reply) << result.reply.error();
                    EXPECT_EQ((*result.reply)["status"], expected);
                } else {
                    ASSERT_FALSE(result.reply) << result.reply->dump();
                    EXPECT_EQ(code_of(result.reply.error()), expected) << result.reply.error();
                }
                // Only the preview reply is flagged as having changed nothing; refusals leave the
                // flag false.
                EXPECT_EQ(result.no_change, expected == "confirmation_required");
                // In the reused case the setup call already finalized the invoice, so it is
                // ready_to_send although the measured call was refused.
                const bool written = expected == "finalized" || (kind == reused && gated);
                EXPECT_EQ(status(env, id), written ? "ready_to_send" : "draft");

                const auto rows = stored_tokens(env);
                if (expected == "confirmation_required") {
                    const auto& reply = *result.reply;
                    const std::string issued = reply["confirmation_token"];
                    EXPECT_EQ(issued.size(), 64u);
                    EXPECT_EQ(issued.find_first_not_of("0123456789abcdef"), std::string::npos);
                    EXPECT_EQ(reply["environment"], "production");
                    EXPECT_EQ(reply["expires_in_seconds"], 300);
                    EXPECT_EQ(reply["preview"]["invoice_id"], id);
                    EXPECT_EQ(reply["preview"]["gross_total"], 12.3);
                    EXPECT_EQ(reply["preview"]["contractor_name"], "Kupiec");
                    ASSERT_EQ(rows.size(), before + 1);
                    // The table holds the token's digest, never the token.
                    EXPECT_EQ(rows.back(), ac::sha256_hex(issued));
                    EXPECT_NE(rows.back(), issued);
                } else {
                    // Holds for a successful finalization as well: spending a token keeps its row
                    // in the table.
                    EXPECT_EQ(rows.size(), before);
                }
                // The test environment never stores a token, whatever the switch says.
                if (env == KsefEnvironment::test) {
                    EXPECT_TRUE(rows.empty());
                }
            }
        }
    }
}

TEST_F(WriteGate, NonDraftGetsTheCoreRefusalAndNoToken) {
    const auto prod = KsefEnvironment::production;
    const std::int64_t id = draft(prod);
    // The command line finalizes at once in production: no switch, no token.
    const Call direct = call(tool("finalize_invoice"), prod, {{"id", id}}, false);
    ASSERT_TRUE(direct.reply) << direct.reply.error();
    EXPECT_EQ(status(prod, id), "ready_to_send");

    // The switch is still absent, and that refusal wins even though the invoice is no longer a
    // draft.
    const Call off = finalize(prod, id);
    ASSERT_FALSE(off.reply);
    EXPECT_EQ(code_of(off.reply.error()), "PRODUCTION_WRITES_DISABLED");

    set_switch("true");
    const Call again = finalize(prod, id);
    // With the switch on and no token, the reply is the plain refusal text with no code around it,
    // and no confirmation is offered for a call that could not succeed.
    EXPECT_EQ(again.reply,
              std::unexpected(std::string("Tylko faktury w statusie szkic mogą być zatwierdzone do wysyłki")));
    EXPECT_TRUE(stored_tokens(prod).empty());
    EXPECT_EQ(finalize(prod, 999999).reply,
              std::unexpected(std::string("Faktura nie istnieje lub nie należy do aktywnej firmy")));
}

// The token-less call must run finalization's own checks before issuing anything, so that a user
// is never asked to confirm an invoice that would then be refused.
TEST_F(WriteGate, ADraftThatFinalisationWouldRefuseGetsItsRefusalAndNoToken) {
    const auto prod = KsefEnvironment::production;
    const std::string company = std::to_string(companies_[prod]);
    set_switch("true");
    struct Case {
        std::string breaks;  // SQL that makes the draft unfinalisable; "{id}" is its id
        std::string refusal;
    };
    const Case cases[] = {
        {"DELETE FROM invoice_line_items WHERE invoice_id = {id}", "Faktura musi mieć co najmniej jedną pozycję"},
        {"UPDATE invoices SET contractor_name = '  ' WHERE id = {id}", "Faktura musi mieć dane kontrahenta: wskaż nabywcę w edycji faktury (w poleceniu: contractor_id albo contractor_name z adresem) i zatwierdź ją ponownie."},
        {"UPDATE ksef_certificates SET enrollment_status = 'revoked' WHERE company_id = " + company,
         "Finalizacja faktury wymaga aktywnego certyfikatu offline (typ 2). Wgraj certyfikat w Ustawieniach."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.breaks);
        const std::int64_t id = draft(prod);
        std::string sql = c.breaks;
        // The certificate case has no "{id}" since it breaks the company's setup, not the draft;
        // its SQL runs as written.
        if (const auto at = sql.find("{id}"); at != std::string::npos) sql.replace(at, 4, std::to_string(id));
        machine_.exec(sql, prod);
        const Call preview = finalize(prod, id);
        EXPECT_EQ(preview.reply, std::unexpected(c.refusal));
        EXPECT_TRUE(stored_tokens(prod).empty());
        EXPECT_EQ(status(prod, id), "draft");
        // Restores the certificate after every case, so that a case placed after the revoking one
        // would still start from a working setup.
        machine_.exec("UPDATE ksef_certificates SET enrollment_status = 'active'", prod);
    }
}

TEST_F(WriteGate, OneTokenInTwoConcurrentCallsFinalizesOnce) {
    set_switch("true");
    const std::int64_t id = draft(KsefEnvironment::production);
    const std::string token = issue(id);
    std::atomic<int> finalized = 0;
    std::atomic<int> invalid = 0;
    {
        // The inner scope joins both threads when the vector is destroyed, so the counters are
        // final before they are compared.
        std::vector<std::jthread> calls;
        calls.reserve(2);
        for (int i = 0; i < 2; ++i)
            calls.emplace_back([&] {
                // Each thread builds its own context and shares only the fixture, the id and the
                // token. Any other outcome, such as a database error or the non-draft refusal,
                // raises neither counter and fails the test.
                const Call result = finalize(KsefEnvironment::production, id, token);
                if (result.reply && (*result.reply)["status"] == "finalized")
                    ++finalized;
                else if (!result.reply && code_of(result.reply.error()) == "CONFIRMATION_INVALID")
                    ++invalid;
            });
    }
    EXPECT_EQ(finalized, 1);
    EXPECT_EQ(invalid, 1);
}

TEST_F(WriteGate, IssuingPurgesExpiredTokens) {
    set_switch("true");
    const auto prod = KsefEnvironment::production;
    const std::int64_t id = draft(prod);
    const std::string old_token = issue(id);
    machine_.exec("UPDATE agent_confirmations SET expires_at = datetime('now', '-1 second')", prod);
    const std::string new_token = issue(id);
    // Exactly one row is left: the second issue removed the expired one and added its own.
    EXPECT_EQ(stored_tokens(prod), std::vector<std::string>{ac::sha256_hex(new_token)});
    EXPECT_EQ(code_of(finalize(prod, id, old_token).reply.error()), "CONFIRMATION_INVALID");
    // Whitespace around a token is ignored, and the failed attempt with the old token did not use
    // up the new one.
    EXPECT_EQ((*finalize(prod, id, " " + new_token + "\n").reply)["status"], "finalized");
}

TEST_F(WriteGate, FinalizeNoteAndSchema) {
    const auto definition = tool("finalize_invoice")->mcp_tool();
    const std::string description = definition["description"];
    EXPECT_NE(description.find("\nIn `production` the server enforces two steps"), std::string::npos) << description;
    const auto& token = definition["inputSchema"]["properties"]["confirmation_token"];
    // Nullable, null by default and not required, so a client can make the first call with nothing
    // but the id.
    EXPECT_EQ(token["type"], nlohmann::json::array({"string", "null"}));
    EXPECT_TRUE(token.contains("default") && token["default"].is_null());
    EXPECT_EQ(definition["inputSchema"]["required"], nlohmann::json::array({"id"}));
    // The command line has no way to pass a token.
    EXPECT_EQ(tool("finalize_invoice")->cli_command()->get_option_no_throw("--confirmation-token"), nullptr);
}

TEST(SubjectText, NumberForms) {
    const std::pair<double, const char*> cases[] = {{100.0, "100.0"},
                                                    {0.30000000000000004, "0.30000000000000004"},
                                                    {1e16, "1e16"},
                                                    {1e-5, "1e-5"},
                                                    {1845.5, "1845.5"},
                                                    {0.0001, "0.0001"},
                                                    {0.0, "0.0"},
                                                    {-2.5e17, "-2.5e17"},
                                                    {9999999999999998.0, "9999999999999998.0"}};
    for (const auto& [value, text] : cases) EXPECT_EQ(ac::subject_number(value), text);
}

// Inserts rows by SQL instead of using the tool, to fix values that are easy to blur: a NULL sale
// date beside an empty due date, Polish letters, and very small and very large numbers.
TEST_F(WriteGate, SubjectDigestOfTheWholeInvoice) {
    const auto env = KsefEnvironment::test;
    const std::string company = std::to_string(companies_[env]);
    const std::int64_t id = machine_.exec(
        "INSERT INTO invoices (company_id, invoice_number, issue_date, sale_date, due_date, direction, ksef_status, "
        "contractor_name, contractor_nip, currency_code, net_total, vat_total, gross_total, payment_method, "
        "updated_at) VALUES (" +
            company +
            ", 'FV/1', '2026-03-10', NULL, '', 'issued', 'draft', 'Kupiec Ż', NULL, "
            "'PLN', 100.0, 0.30000000000000004, 1e16, 'transfer', '2026-03-10 10:00:00')",
        env);
    const std::string sid = std::to_string(id);
    machine_.exec(
        "INSERT INTO invoice_line_items (invoice_id, line_number, name, quantity, unit_net_price, "
        "net_amount, vat_rate, vat_amount, gross_amount) VALUES (" +
            sid +
            ", 1, 'Usługa', 1e-5, 100, "
            "0.001, '23', 0.00023, 0.00123)",
        env);
    machine_.exec(
        "INSERT INTO invoice_bank_accounts (invoice_id, display_order, account_number, iban, "
        "currency_code) VALUES (" +
            sid + ", 0, '11 2222', NULL, 'PLN')",
        env);
    machine_.exec(
        "INSERT INTO invoice_payment_adjustments (invoice_id, kind, amount, reason, origin, "
        "display_order) VALUES (" +
            sid + ", 'deduction', 20.5, 'Zaliczka', 'manual', 0)",
        env);
    auto conn = machine_.pool(env).acquire();
    // The insert doesn't set document_kind, so the expected value is read back from the stored
    // row.
    const std::string kind = [&] {
        SQLite::Statement st(conn->db(), "SELECT document_kind FROM invoices WHERE id = " + sid);
        return st.executeStep() ? st.getColumn(0).getString() : std::string();
    }();
    auto digest = [&] {
        // The result has two layers: an error if reading failed, and an empty optional if the
        // company has no such invoice. Both must be ruled out before the hash is used.
        auto subject = ac::finalize_subject(machine_.pool(env), companies_[env], id);
        EXPECT_TRUE(subject && *subject) << (subject ? "none" : subject.error());
        return subject && *subject ? (*subject)->content_hash : std::string();
    };
    auto subject = ac::finalize_subject(machine_.pool(env), companies_[env], id);
    ASSERT_TRUE(subject && *subject) << (subject ? "none" : subject.error());
    EXPECT_EQ((*subject)->content_hash.size(), 64U);
    EXPECT_EQ((*subject)->preview.to_json(), (nlohmann::json{{"invoice_id", id},
                                                             {"invoice_number", "FV/1"},
                                                             {"contractor_name", "Kupiec Ż"},
                                                             {"contractor_nip", nullptr},
                                                             {"gross_total", 1e16},
                                                             {"currency_code", "PLN"},
                                                             {"ksef_status", "draft"},
                                                             {"direction", "issued"},
                                                             {"document_kind", kind}}));
    // Read twice unchanged, the same digest.
    EXPECT_EQ(digest(), (*subject)->content_hash);

    // Each edit lands in the same second as the one before (updated_at set back), and each
    // changes the digest: what the document says, not when it was last written.
    const std::string same_second = ", updated_at = '2026-03-10 10:00:00' WHERE id = " + sid;
    // The edits build on one another and are never undone. sale_date goes from NULL to '' to ' ',
    // three different contents. Adding 1e-20 to 1e-5 moves the double by only a few of its
    // smallest steps, so a rounded quantity would miss it. Child-table edits leave the invoices
    // row as it is.
    const std::string edits[] = {
        "UPDATE invoices SET sale_date = ''" + same_second,
        "UPDATE invoices SET sale_date = ' '" + same_second,
        "UPDATE invoices SET contractor_city = 'Gdańsk'" + same_second,
        "UPDATE invoices SET notes = 'Uwaga'" + same_second,
        "UPDATE invoices SET notes = 'Uwagą'" + same_second,
        "UPDATE invoice_line_items SET unit = 'godz.' WHERE invoice_id = " + sid,
        "UPDATE invoice_line_items SET quantity = 1e-5 + 1e-20 WHERE invoice_id = " + sid,
        "UPDATE invoice_bank_accounts SET account_name = 'Główny' WHERE invoice_id = " + sid,
        "INSERT INTO invoice_additional_subjects (invoice_id, name, rola) VALUES (" + sid + ", 'Odbiorca', 1)",
        "UPDATE invoice_additional_subjects SET name = 'Odbiorca 2' WHERE invoice_id = " + sid,
    };
    std::vector<std::string> seen{(*subject)->content_hash};
    for (const std::string& edit : edits) {
        SCOPED_TRACE(edit);
        conn->db().exec(edit);
        const std::string now = digest();
        // Compared with every earlier digest, not just the last one, so two different states of
        // the invoice can't share a hash unnoticed.
        EXPECT_TRUE(std::find(seen.begin(), seen.end(), now) == seen.end()) << "an earlier digest came back";
        seen.push_back(now);
    }

    // Another company's invoice is none of this one's.
    auto foreign = ac::finalize_subject(machine_.pool(env), companies_[env] + 1, id);
    // An invoice the company doesn't own is a successful lookup with nothing in it, not an error.
    ASSERT_TRUE(foreign);
    EXPECT_FALSE(*foreign);
}

TEST(CodedError, IndentedWithCodeFirst) {
    EXPECT_EQ(ac::coded_error("X_CODE", "Zażółć"), "{\n  \"code\": \"X_CODE\",\n  \"message\": \"Zażółć\"\n}");
}

}  // namespace
}  // namespace fakton::test
