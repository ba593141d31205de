// The company profile and company setting commands through the router, on the two-company
// database with a recording window.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "app_shell/company_commands.hpp"
#include "db/prefs.hpp"
#include "ksef/session.hpp"
#include "support/command_db.hpp"

namespace fakton::test {
namespace {

using nlohmann::json;

// Keeps the helpers shared by the company tests. The database, router call, window and the
// companies a_ and b_ come from CommandDb.
class CompanyCommands : public CommandDb {
protected:
    // Builds the argument object with the profile nested under "payload". Tests may add further
    // keys to the result before sending it, as the numbering pattern check does.
    json create_args(const std::string& name) {
        return {{"payload",
                 {{"company_name", name},
                  {"nip", "1234567890"},
                  {"street", "Krótka"},
                  {"building_number", "1"},
                  {"postal_code", "00-001"},
                  {"city", "Kraków"}}}};
    }
    // Reads the preference row itself, so tests can check that the stored choice agrees with the
    // one held in memory.
    std::string stored_active() const {
        return scalar("SELECT value FROM app_preferences WHERE key = 'active_company_id'");
    }
    // Turns a result into comparable text. A string error is returned as it is and an object error
    // as its JSON, so a search for a fragment works on both. Success gives a fixed text without
    // touching error(), so a command that wrongly succeeds fails the comparison with a readable
    // message.
    std::string error_of(const app_shell::CommandResult& result) const {
        if (result) return "(success)";
        return result.error().is_string() ? result.error().get<std::string>() : result.error().dump();
    }
};

TEST_F(CompanyCommands, OnlyTheFirstCompanyCreatedWithoutAnActiveOneBecomesActive) {
    // Creation selects the new company only while none is selected, so the selection has to be
    // emptied first.
    state().active_company_id.set(std::nullopt);
    auto first = call("create_company", create_args("Pierwsza"));
    ASSERT_TRUE(first) << first.error();
    const auto first_id = (*first)["id"].get<std::int64_t>();
    EXPECT_EQ(state().company_id(), first_id);
    EXPECT_EQ(stored_active(), std::to_string(first_id));
    auto switched = window_->payloads(app_shell::kCompanySwitched);
    ASSERT_EQ(switched.size(), 1u);
    EXPECT_EQ(switched[0]["id"], first_id);
    EXPECT_EQ(switched[0]["company_name"], "Pierwsza");

    auto second = call("create_company", create_args("Druga"));
    ASSERT_TRUE(second) << second.error();
    // is_active says that the company has not been deleted, not that it is the selected one. The
    // second company has the flag set while the selection stays with the first.
    EXPECT_EQ((*second)["is_active"], true);
    EXPECT_EQ(state().company_id(), first_id);
    EXPECT_EQ(stored_active(), std::to_string(first_id));
    // The count is still one, so creating the second company sent no switch event.
    EXPECT_EQ(window_->payloads(app_shell::kCompanySwitched).size(), 1u);

    // A pattern that cannot number invoices is refused before anything is stored.
    auto bad = create_args("Trzecia");
    // The pattern has a month but no sequence symbol, so invoices of the same month would all get
    // the same number.
    bad["payload"]["invoice_number_pattern"] = "FV/{MM}";
    EXPECT_EQ(error_of(call("create_company", bad)),
              "Wzorzec numeracji faktur musi zawierać dokładnie jeden symbol sekwencji ({N}, {NN} lub {NNN})");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM company_config WHERE company_name = 'Trzecia'"), "0");
}

TEST_F(CompanyCommands, SwitchingMovesTheSessionsAndClearsTheNewCompanysSyncError) {
    // The selected company's tokens sit in access_token and refresh_token; those of other
    // companies wait in session_tokens under their id. A switch exchanges the two places.
    state().access_token.set("access-A");
    state().refresh_token.set("refresh-A");
    state().session_tokens.write()->emplace(
        b_.id, ksef::SessionTokens{.access_token = "access-B", .refresh_token = "refresh-B"});
    // Both companies get an error, so the test can tell clearing one entry from clearing the whole
    // map.
    state().record_sync_error(b_.id, "KSeF niedostępny");
    state().record_sync_error(a_.id, "KSeF niedostępny");

    auto to_b = call("switch_company", {{"companyId", b_.id}});
    ASSERT_TRUE(to_b) << to_b.error();
    EXPECT_EQ((*to_b)["id"], b_.id);
    EXPECT_EQ(state().company_id(), b_.id);
    EXPECT_EQ(stored_active(), std::to_string(b_.id));
    EXPECT_EQ(state().access_token.get(), "access-B");
    EXPECT_EQ(state().refresh_token.get(), "refresh-B");
    {
        // The block ends the life of this read handle before the next switch changes the same map.
        auto sessions = state().session_tokens.read();
        ASSERT_TRUE(sessions->contains(a_.id));
        EXPECT_EQ(sessions->at(a_.id).access_token, "access-A");
        // The tokens of the new company were moved out, not copied, so a session is never held in
        // both places.
        EXPECT_FALSE(sessions->contains(b_.id));
    }
    EXPECT_FALSE(state().sync_errors.read()->contains(b_.id));
    EXPECT_TRUE(state().sync_errors.read()->contains(a_.id));

    auto back = call("switch_company", {{"companyId", a_.id}});
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(state().access_token.get(), "access-A");
    // The way back is symmetrical: the tokens of A return to the active fields and those of B are
    // parked again.
    EXPECT_EQ(state().session_tokens.read()->at(b_.id).access_token, "access-B");

    // Switching to the active company again still tells the page, and moves nothing.
    state().record_sync_error(a_.id, "znowu");
    ASSERT_TRUE(call("switch_company", {{"companyId", a_.id}}));
    EXPECT_TRUE(state().sync_errors.read()->contains(a_.id));
    // Two real switches and the repeated one give three events. The repeated one left the sync
    // error in place, so clearing belongs to an actual change of company.
    EXPECT_EQ(window_->payloads(app_shell::kCompanySwitched).size(), 3u);
}

TEST_F(CompanyCommands, DeletionRefusesTheActiveCompanyAndOneWithInvoicesInKsef) {
    // The fixture starts with A selected, so this refusal comes from the selection and the next
    // one from the invoices of B.
    EXPECT_EQ(error_of(call("delete_company", {{"id", a_.id}})),
              "Nie można usunąć aktywnej firmy. Przełącz na inną firmę najpierw.");
    EXPECT_EQ(error_of(call("delete_company", {{"id", b_.id}})),
              "Nie można usunąć firmy z fakturami wysłanymi/zaakceptowanymi w KSeF");
    // Only draft and local invoices: deletable.
    run("DELETE FROM invoices WHERE company_id = ? AND ksef_status NOT IN ('draft', 'local', 'synced')", {b_.id});
    // Everything but draft, local and synced invoices is gone, and the deletion is still refused:
    // a synced invoice also counts as being in KSeF.
    EXPECT_FALSE(call("delete_company", {{"id", b_.id}}));
    run("DELETE FROM invoices WHERE company_id = ? AND ksef_status = 'synced'", {b_.id});
    auto deleted = call("delete_company", {{"id", b_.id}});
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(*deleted, nullptr);
    // The remaining draft and local invoices survive the deletion of their company.
    EXPECT_NE(scalar("SELECT COUNT(*) FROM invoices WHERE company_id = ?", {b_.id}), "0");
    // A deleted company is treated like a missing one: it cannot be deleted again or switched to,
    // and the list below leaves it out.
    EXPECT_EQ(error_of(call("delete_company", {{"id", b_.id}})), "Firma nie istnieje lub została już usunięta");
    EXPECT_EQ(error_of(call("switch_company", {{"companyId", b_.id}})), "Firma nie istnieje lub jest nieaktywna");
    EXPECT_EQ(state().company_id(), a_.id);
    auto list = call("list_companies");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0]["id"], a_.id);
}

TEST_F(CompanyCommands, AStaleActiveCompanyIsClearedButAFinishedSwitchIsNeverUndone) {
    // Deactivates the row directly, so the selection in memory still points to A. The next read
    // has to notice this, answer null and drop the selection.
    run("UPDATE company_config SET is_active = 0 WHERE id = ?", {a_.id});
    auto none = call("get_active_company");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, nullptr);
    EXPECT_FALSE(state().company_id());

    // Races a read that finds A inactive against a switch to B. If the read cleared the selection
    // without checking that it still names A, a clear landing after the switch would leave no
    // company selected. The outcome depends on thread timing, hence the many rounds.
    for (int round = 0; round < 200; ++round) {
        // The previous round ended on B, so the stale selection has to be set up again.
        state().active_company_id.set(a_.id);
        std::jthread reader([&] { (void)app_shell::get_active_company(state()); });
        auto switched = app_shell::switch_company(state(), *window_, b_.id);
        ASSERT_TRUE(switched) << switched.error();
        // Waits for the reader before the check, so that a late clear is seen as well. If the
        // assertion above returns early, the jthread joins on destruction.
        reader.join();
        ASSERT_EQ(state().company_id(), b_.id) << "round " << round;
    }
}

TEST_F(CompanyCommands, UpdateCompanyForgetsTheSessionWhenTheTokenChanges) {
    state().access_token.set("access-A");
    // A change that carries no token keeps the session.
    ASSERT_TRUE(call("update_company", {{"id", a_.id}, {"payload", {{"company_name", "Nowa nazwa"}}}}));
    EXPECT_EQ(state().access_token.get(), "access-A");
    ASSERT_TRUE(call("update_company", {{"id", a_.id}, {"payload", {{"ksef_token", "nowy-token"}}}}));
    // The session was opened with the former token, so it is dropped once another one is stored.
    EXPECT_FALSE(state().access_token.get());
}

// A token given with the company's other data meets the same form check as the token panel's:
// refused in Polish before anything is encrypted, the stored token and session left as they were.
TEST_F(CompanyCommands, UpdateCompanyChecksTheTokensFormBeforeStoringIt) {
    ASSERT_TRUE(call("update_company", {{"id", a_.id}, {"payload", {{"ksef_token", "stary-token"}}}}));
    // Compares the encrypted column as it stands, so any rewrite that changes its text is noticed.
    const std::string stored = scalar("SELECT ksef_token_encrypted FROM company_config WHERE id = " + std::to_string(a_.id));
    // Set after the first update on purpose: storing a token clears the session, so an earlier
    // value would already be gone.
    state().access_token.set("access-A");
    // Each row pairs a token with a fragment of the expected message: a space inside, 300
    // characters, and the byte 0xFF, which never occurs in valid UTF-8.
    const struct {
        std::string token, says;
    } refused[] = {
        {"pierwsza druga", "spacji"},
        {std::string(300, 'x'), "za długi"},
        {"token\xff", "nie są tekstem"},
    };
    for (const auto& row : refused) {
        auto r = call("update_company", {{"id", a_.id}, {"payload", {{"ksef_token", row.token}}}});
        ASSERT_FALSE(r) << row.says;
        EXPECT_NE(error_of(r).find(row.says), std::string::npos) << error_of(r);
    }
    EXPECT_EQ(scalar("SELECT ksef_token_encrypted FROM company_config WHERE id = " + std::to_string(a_.id)), stored);
    EXPECT_EQ(state().access_token.get(), "access-A");
    // Spaces around a pasted token are no part of it.
    ASSERT_TRUE(call("update_company", {{"id", a_.id}, {"payload", {{"ksef_token", "  nowy-token\n"}}}}));
}

// Stored value of the IDWew commands, by the text sent: NIP of company A is 5260250274.
TEST_F(CompanyCommands, IdwewSettings) {
    // An accepted case names the value expected in the column, with "NULL" for an SQL null. A
    // refused case names a fragment of the message, and its stored field is not read.
    struct Case {
        std::string command;
        std::string sent;
        std::string answer;  // empty: stored
        std::string stored;
    };
    const std::string bad_form = "oczekiwano formatu NIP-XXXXX";
    // Surrounding blanks are trimmed, and text that is only blanks clears the setting. The NIP
    // 7740001454 is refused as the authorisation context of A but accepted as the filter, which
    // need not match the company. The malformed rows cover a leading zero, zeros as second and
    // third digit, a wrong separator, four or six digits at the end, a letter, and a dash one
    // place too late.
    const std::vector<Case> cases{
        {"update_auth_context_idwew", "5260250274-00001", "", "5260250274-00001"},
        {"update_auth_context_idwew", "  5260250274-00002 \t", "", "5260250274-00002"},
        {"update_auth_context_idwew", "   ", "", "NULL"},
        {"update_auth_context_idwew", "7740001454-00001", "nie pasuje do NIP firmy (5260250274)", ""},
        {"update_auth_context_idwew", "0260250274-00001", bad_form, ""},
        {"update_auth_context_idwew", "5000250274-00001", bad_form, ""},
        {"update_auth_context_idwew", "5260250274_00001", bad_form, ""},
        {"update_auth_context_idwew", "5260250274-0001", bad_form, ""},
        {"update_auth_context_idwew", "5260250274-000001", bad_form, ""},
        {"update_auth_context_idwew", "52602502A4-00001", bad_form, ""},
        {"update_podmiot3_filter", "7740001454-00001", "", "7740001454-00001"},
        {"update_podmiot3_filter", "", "", "NULL"},
        {"update_podmiot3_filter", "77400014540-0001", bad_form, ""},
    };
    for (const auto& c : cases) {
        const std::string column = c.command == "update_podmiot3_filter" ? "podmiot3_filter" : "auth_context_idwew";
        // A known old value makes an untouched column differ from one set to null. The column name
        // is joined into the SQL because names cannot be bound as parameters; it is one of two
        // fixed words.
        run("UPDATE company_config SET " + column + " = 'poprzedni' WHERE id = ?", {a_.id});
        // Renewed for each case, since an accepted authorisation context clears it.
        state().access_token.set("access-A");
        auto result = call(c.command, {{"companyId", a_.id}, {"idwew", c.sent}});
        const std::string now =
            scalar("SELECT COALESCE(" + column + ", 'NULL') FROM company_config WHERE id = ?", {a_.id});
        if (c.answer.empty()) {
            EXPECT_TRUE(result) << c.command << " " << c.sent << ": " << error_of(result);
            EXPECT_EQ(now, c.stored) << c.sent;
            // The session depends on the authorisation context, so changing that ends it. For the
            // filter the test makes no statement about the session.
            if (c.command == "update_auth_context_idwew") {
                EXPECT_FALSE(state().access_token.get()) << c.sent;
            }
        } else {
            // If the command wrongly succeeded, error_of would return its success text, which
            // contains none of the expected fragments.
            EXPECT_NE(error_of(result).find(c.answer), std::string::npos) << c.sent << ": " << error_of(result);
            EXPECT_EQ(now, "poprzedni") << c.sent;
            EXPECT_EQ(state().access_token.get(), "access-A") << c.sent;
        }
    }
    // A NIP stored with separators never matches.
    run("UPDATE company_config SET nip = '526-025-02-74' WHERE id = ?", {b_.id});
    // The digits are the same, but the comparison is with the stored text, dashes included.
    EXPECT_NE(error_of(call("update_auth_context_idwew", {{"companyId", b_.id}, {"idwew", "5260250274-00001"}}))
                  .find("nie pasuje"),
              std::string::npos);
    EXPECT_EQ(error_of(call("update_auth_context_idwew", {{"companyId", 999}, {"idwew", "5260250274-00001"}})),
              "Nie znaleziono firmy o id 999");
}

TEST_F(CompanyCommands, ExtraTextAndOtherSettings) {
    std::string five_hundred;
    // The letter takes two bytes in UTF-8, so the text has 500 characters in 1,000 bytes. It is
    // accepted, which shows that the limit counts characters, not bytes.
    for (int i = 0; i < 500; ++i) five_hundred += "ż";
    ASSERT_TRUE(call("update_invoice_extra_text", {{"companyId", a_.id}, {"text", five_hundred}}));
    EXPECT_EQ(scalar("SELECT invoice_extra_text FROM company_config WHERE id = ?", {a_.id}), five_hundred);
    auto too_long = call("update_invoice_extra_text", {{"companyId", a_.id}, {"text", five_hundred + "ą"}});
    ASSERT_FALSE(too_long);
    EXPECT_EQ(
        too_long.error(),
        (json{{"code", "UNKNOWN"}, {"message", "Dodatkowy tekst może mieć maksymalnie 500 znaków (otrzymano: 501)"}}));
    ASSERT_TRUE(call("update_invoice_extra_text", {{"companyId", a_.id}, {"text", "   "}}));
    // Unlike the IDWew values, this text is not trimmed: three spaces are stored as they are.
    EXPECT_EQ(scalar("SELECT invoice_extra_text FROM company_config WHERE id = ?", {a_.id}), "   ");
    ASSERT_TRUE(call("update_invoice_extra_text", {{"companyId", a_.id}, {"text", ""}}));
    EXPECT_EQ(scalar("SELECT COALESCE(invoice_extra_text, 'NULL') FROM company_config WHERE id = ?", {a_.id}), "NULL");
    // Three accepted updates give three events, each carrying the bare company id; the refused
    // text of 501 characters sent none. The round brackets matter: they build three equal
    // elements, where braces would make a list of 3 and the id.
    EXPECT_EQ(window_->payloads("company:personalization-updated"), (std::vector<json>(3, json(a_.id))));
    // No row: refused, and nothing to tell the page.
    auto missing = call("update_invoice_extra_text", {{"companyId", 999}, {"text", "x"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error()["code"], "UNKNOWN");
    EXPECT_EQ(window_->payloads("company:personalization-updated").size(), 3u);

    // The reason is trimmed before the check for emptiness, so blanks alone are refused.
    EXPECT_EQ(error_of(call("save_vat_exemption_defaults",
                            {{"companyId", a_.id}, {"reasonType", "statute"}, {"reason", "  "}})),
              "reason_type and reason must not be empty");
    ASSERT_TRUE(call("save_vat_exemption_defaults",
                     {{"companyId", a_.id}, {"reasonType", " statute "}, {"reason", " art. 43 "}}));
    // Joining with a bar shows both trimmed values at once. The result would be null if either
    // column were.
    EXPECT_EQ(scalar("SELECT last_vat_exemption_reason_type || '|' || last_vat_exemption_reason FROM company_config "
                     "WHERE id = ?",
                     {a_.id}),
              "statute|art. 43");
    EXPECT_EQ(
        error_of(call("save_vat_exemption_defaults", {{"companyId", 999}, {"reasonType", "statute"}, {"reason", "x"}})),
        "Company 999 not found — VAT exemption defaults were not saved");

    ASSERT_TRUE(call("update_payment_qr_on_pdf", {{"companyId", a_.id}, {"enabled", true}}));
    EXPECT_EQ(scalar("SELECT payment_qr_on_pdf FROM company_config WHERE id = ?", {a_.id}), "1");
    ASSERT_TRUE(call("update_payment_qr_on_pdf", {{"companyId", a_.id}, {"enabled", false}}));
    EXPECT_EQ(scalar("SELECT payment_qr_on_pdf FROM company_config WHERE id = ?", {a_.id}), "0");
    auto qr_missing = call("update_payment_qr_on_pdf", {{"companyId", 999}, {"enabled", true}});
    ASSERT_FALSE(qr_missing);
    // This error is an object, so its message is read by key.
    EXPECT_EQ(qr_missing.error()["message"],
              "Nie udało się zapisać ustawienia kodu QR — nie znaleziono firmy o id 999");
}

}  // namespace
}  // namespace fakton::test
