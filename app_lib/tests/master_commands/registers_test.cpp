// Bank accounts and preferences through the router, on the two-company database.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/command_db.hpp"

namespace fakton::test {
namespace {

using nlohmann::json;

// A 26-digit number with a correct checksum. Several accounts of one company share it below, so
// these tests also rely on account numbers not having to be unique.
constexpr const char* kNrb = "61109010140000071219812874";

// Adds helpers over the router calls: account creates a position and hands back its id, defaults
// reads the marks straight from the table, and error_of turns a result into comparable text.
// Reading the table directly keeps the checks independent of the list commands.
class RegisterCommands : public CommandDb {
protected:
    // Success becomes a marker text that matches no expected refusal, so a command that wrongly
    // succeeds fails the comparison with a readable message. Errors that are not strings are
    // dumped as JSON, because get<std::string> would throw on them.
    std::string error_of(const app_shell::CommandResult& result) const {
        if (result) return "(success)";
        return result.error().is_string() ? result.error().get<std::string>() : result.error().dump();
    }
    // Returns the new id, or 0 when creation failed. The check is an EXPECT because gtest's ASSERT
    // macros return without a value and cannot be used in a function that returns one.
    std::int64_t account(const std::string& name, const std::string& currency, bool is_default = false) {
        auto made = call("create_bank_account", {{"payload",
                                                  {{"account_name", name},
                                                   {"account_number", kNrb},
                                                   {"currency_code", currency},
                                                   {"is_default", is_default}}}});
        EXPECT_TRUE(made) << error_of(made);
        return made ? (*made)["id"].get<std::int64_t>() : 0;
    }
    // The live default of each currency of company A, and how many marks each currency holds.
    std::string defaults() const {
        // One marked account each in EUR and PLN gives "EUR:1,PLN:1"; two marked PLN accounts
        // would show as "PLN:2". GROUP_CONCAT over no rows is NULL, which COALESCE turns into an
        // empty text. The query is bound to company A, whichever company is active.
        return scalar(
            "SELECT COALESCE(GROUP_CONCAT(currency_code || ':' || n, ','), '') FROM (SELECT currency_code, "
            "COUNT(*) AS n FROM bank_accounts WHERE company_id = ? AND is_default = 1 GROUP BY currency_code "
            "ORDER BY currency_code)",
            {a_.id});
    }
};

// Walks one database through a chain of changes to the default mark, so each step starts from what
// the previous one left and the steps cannot be reordered freely.
TEST_F(RegisterCommands, OneDefaultPerCurrencyAfterEveryStep) {
    const auto pln1 = account("Główne", "PLN", true);
    const auto pln2 = account("Drugie", "PLN");
    const auto eur = account("Euro", "EUR", true);
    EXPECT_EQ(defaults(), "EUR:1,PLN:1");

    struct Step {
        std::string command;
        std::int64_t id;
        std::string answer;  // empty: success
        std::string default_pln;
    };
    // Setting the same default twice succeeds and changes nothing. Unsetting an account that does
    // not hold the mark is refused and leaves the real holder alone, while unsetting the holder
    // leaves PLN with no default at all, as no other account is promoted.
    const std::vector<Step> steps{
        {"set_default_bank_account", pln2, "", "Drugie"},
        {"set_default_bank_account", pln2, "", "Drugie"},
        {"unset_default_bank_account", pln1, "Konto nie jest aktualnie ustawione jako domyślne lub nie istnieje",
         "Drugie"},
        {"set_default_bank_account", pln1, "", "Główne"},
        {"unset_default_bank_account", pln1, "", ""},
        {"unset_default_bank_account", pln1, "Konto nie jest aktualnie ustawione jako domyślne lub nie istnieje", ""},
        {"set_default_bank_account", pln2, "", "Drugie"},
    };
    for (const auto& step : steps) {
        auto result = call(step.command, {{"id", step.id}});
        if (step.answer.empty()) {
            ASSERT_TRUE(result) << step.command << " " << step.id << ": " << error_of(result);
            EXPECT_EQ((*result)["id"], step.id);
        } else {
            EXPECT_EQ(error_of(result), step.answer) << step.command;
        }
        // Compares names rather than a count, so a mark that landed on the wrong account is
        // caught. With no marked account the text is empty, as after the successful unset.
        EXPECT_EQ(scalar("SELECT COALESCE(GROUP_CONCAT(account_name), '') FROM bank_accounts WHERE company_id = ? AND "
                         "currency_code = 'PLN' AND is_default = 1",
                         {a_.id}),
                  step.default_pln)
            << step.command << " " << step.id;
        // Looks across all companies, not only A. The comparison is between texts, where "2" sorts
        // after "1"; the euro account keeps its mark throughout the loop, so MAX has at least one
        // group to work on.
        EXPECT_LE(scalar("SELECT MAX(n) FROM (SELECT COUNT(*) AS n FROM bank_accounts WHERE is_default = 1 GROUP BY "
                         "company_id, currency_code)"),
                  "1");
    }

    // A new default takes the mark; moving the euro default to PLN drops its mark.
    account("Trzecie", "PLN", true);
    // Drugie held the PLN mark after the last step, so a count of 1 means that creating Trzecie as
    // default took the mark away from it.
    EXPECT_EQ(defaults(), "EUR:1,PLN:1");
    auto moved = call(
        "update_bank_account",
        {{"id", eur}, {"payload", {{"account_name", "Euro"}, {"account_number", kNrb}, {"currency_code", "PLN"}}}});
    ASSERT_TRUE(moved) << error_of(moved);
    // PLN already has Trzecie as its default, so the euro account arrives unmarked, and EUR
    // disappears from the summary because no marked account is left in it.
    EXPECT_EQ((*moved)["is_default"], false);
    EXPECT_EQ(defaults(), "PLN:1");
    // The same currency keeps it, whatever the payload says about the mark.
    auto kept = call(
        "update_bank_account",
        {{"id", pln2}, {"payload", {{"account_name", "Drugie*"}, {"account_number", kNrb}, {"is_default", true}}}});
    ASSERT_TRUE(kept);
    // Drugie lost its mark to Trzecie, and is_default in an update payload does not give it back;
    // the mark moves through the set and unset commands or on creation.
    EXPECT_EQ((*kept)["is_default"], false);

    // A removed account is neither changed nor found; another company's is not found.
    ASSERT_TRUE(call("delete_bank_account", {{"id", pln1}}));
    // Deleting an account that is already deleted still succeeds for its own company, whereas
    // updating it is refused.
    ASSERT_TRUE(call("delete_bank_account", {{"id", pln1}}));
    EXPECT_EQ(error_of(call("update_bank_account",
                            {{"id", pln1}, {"payload", {{"account_name", "Nowa"}, {"account_number", kNrb}}}})),
              "Konto bankowe nie istnieje lub nie należy do aktywnej firmy");
    // The row stays in the table after deletion, and the refused update must not have renamed it
    // to Nowa.
    EXPECT_EQ(scalar("SELECT account_name FROM bank_accounts WHERE id = ?", {pln1}), "Główne");
    // Commands take their company from this shared state, so switching it makes A's accounts
    // foreign. It has to be set back to A before the list below is read.
    state().active_company_id.set(b_.id);
    EXPECT_EQ(error_of(call("delete_bank_account", {{"id", pln2}})),
              "Konto bankowe nie istnieje lub nie należy do aktywnej firmy");
    EXPECT_EQ(*call("list_bank_accounts"), json::array());
    state().active_company_id.set(a_.id);
    auto list = call("list_bank_accounts");
    ASSERT_TRUE(list);
    std::vector<std::string> names;
    for (const auto& row : *list)
        names.push_back(row["currency_code"].get<std::string>() + "/" + row["account_name"].get<std::string>());
    // The deleted Główne is missing, Euro appears under its new currency, and Trzecie comes last
    // although it is the default, so a marked account is not moved to the front.
    EXPECT_EQ(names, (std::vector<std::string>{"PLN/Drugie*", "PLN/Euro", "PLN/Trzecie"}));
}

TEST_F(RegisterCommands, TheValidatorsFirstMessageAndNothingStored) {
    // Each payload is refused for one reason: no number at all, a last digit changed from 4 to 5
    // so that the checksum fails, ten digits instead of 26, and an account number on a kind that
    // takes none. The texts are matched as fragments of the answer.
    const std::vector<std::pair<json, std::string>> cases{
        {{{"account_name", "Bez numeru"}}, "Wymagany jest numer konta lub IBAN"},
        {{{"account_name", "Zła suma"}, {"account_number", "61109010140000071219812875"}}, "suma kontrolna"},
        {{{"account_name", "Krótki"}, {"account_number", "6110901014"}}, "Numer konta musi składać się z 26 cyfr"},
        {{{"account_name", "Inna"}, {"kind", "other"}, {"account_number", kNrb}, {"identifier", "x@y.pl"}},
         "Inna metoda płatności nie przyjmuje numeru konta"},
    };
    for (const auto& [payload, message] : cases) {
        const std::string answer = error_of(call("create_bank_account", {{"payload", payload}}));
        EXPECT_NE(answer.find(message), std::string::npos) << payload.dump() << ": " << answer;
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bank_accounts"), "0");
    // An IBAN alone is enough to create an account. Currency and kind fall back to PLN and bank,
    // while the account number stays empty and is not derived from the IBAN, even though the IBAN
    // contains it.
    auto made =
        call("create_bank_account", {{"payload", {{"account_name", "Domyślne"}, {"iban", "PL" + std::string(kNrb)}}}});
    ASSERT_TRUE(made) << error_of(made);
    EXPECT_EQ((*made)["currency_code"], "PLN");
    EXPECT_EQ((*made)["kind"], "bank");
    EXPECT_EQ((*made)["account_number"], "");
}

// Rows are written straight into the table to show how the readers treat texts that the set
// commands would not store: each answers with a usable value instead of an error.
TEST_F(RegisterCommands, StoredPreferenceTextsAndTheirAnswers) {
    struct Case {
        std::string key;
        std::string stored;  // "-": no row
        std::string command;
        json answer;
    };
    // The flags fall back differently: an unknown text reads as false for auto_sync and the
    // reminder, but as true for auto_exchange_rate. For the interval, a missing row or the too
    // small 7 gives 15, 0 stays 0, "+45" is read as 45, and both " 30" with its leading space and
    // the negative -5 give 0.
    const std::vector<Case> cases{
        {"auto_sync", "-", "get_sync_preferences", {{"auto_sync", true}, {"sync_interval_minutes", 15}}},
        {"auto_sync", "TRUE", "get_sync_preferences", {{"auto_sync", false}, {"sync_interval_minutes", 15}}},
        {"sync_interval_minutes", "7", "get_sync_preferences", {{"auto_sync", true}, {"sync_interval_minutes", 15}}},
        {"sync_interval_minutes", "0", "get_sync_preferences", {{"auto_sync", true}, {"sync_interval_minutes", 0}}},
        {"sync_interval_minutes", "+45", "get_sync_preferences", {{"auto_sync", true}, {"sync_interval_minutes", 45}}},
        {"sync_interval_minutes", " 30", "get_sync_preferences", {{"auto_sync", true}, {"sync_interval_minutes", 0}}},
        {"sync_interval_minutes", "-5", "get_sync_preferences", {{"auto_sync", true}, {"sync_interval_minutes", 0}}},
        {"allowed_currencies", "-", "get_allowed_currencies", "PLN,EUR,USD,GBP"},
        {"allowed_currencies", "pln, eur", "get_allowed_currencies", "pln, eur"},
        {"invoice_month_date", "-", "get_invoice_month_date", "issue"},
        {"invoice_month_date", "sale", "get_invoice_month_date", "sale"},
        {"invoice_month_date", "Sale", "get_invoice_month_date", "issue"},
        {"due_date_reminder_dismissed", "-", "get_due_date_reminder_dismissed", false},
        {"due_date_reminder_dismissed", "true", "get_due_date_reminder_dismissed", true},
        {"due_date_reminder_dismissed", "yes", "get_due_date_reminder_dismissed", false},
        {"auto_exchange_rate", "-", "get_auto_exchange_rate", true},
        {"auto_exchange_rate", "false", "get_auto_exchange_rate", false},
        {"auto_exchange_rate", "no", "get_auto_exchange_rate", true},
    };
    for (const auto& c : cases) {
        // The cases share one database, so every key used here is cleared first. A leftover
        // interval, for example, would change the answer of the next auto_sync case, because
        // get_sync_preferences reports both values.
        run("DELETE FROM app_preferences WHERE key IN ('auto_sync', 'sync_interval_minutes', 'allowed_currencies', "
            "'invoice_month_date', 'due_date_reminder_dismissed', 'auto_exchange_rate')");
        if (c.stored != "-") run("INSERT INTO app_preferences (key, value) VALUES (?, ?)", {c.key, c.stored});
        auto answer = call(c.command);
        ASSERT_TRUE(answer) << c.key << "=" << c.stored;
        // Converting to json, which keeps its keys sorted, makes the comparison independent of the
        // order in which the command wrote them.
        EXPECT_EQ(json(*answer), c.answer) << c.key << "=" << c.stored;
    }
}

TEST_F(RegisterCommands, PreferenceWrites) {
    // The arguments are in camel case while the answer uses snake case. An interval of 3 is
    // accepted here, yet it reads back as 15.
    ASSERT_TRUE(call("set_sync_preferences", {{"autoSync", false}, {"syncIntervalMinutes", 3}}));
    EXPECT_EQ(json(*call("get_sync_preferences")), (json{{"auto_sync", false}, {"sync_interval_minutes", 15}}));
    // A negative interval is refused on writing, although a stored one is tolerated on reading.
    EXPECT_FALSE(call("set_sync_preferences", {{"autoSync", true}, {"syncIntervalMinutes", -1}}));

    // The entries are trimmed and upper-cased, the blank one is skipped and the second PLN is
    // dropped, which leaves PLN, EUR and USD in the order they first appeared.
    ASSERT_TRUE(call("set_allowed_currencies", {{"currencies", " pln,eur, ,PLN,usd "}}));
    EXPECT_EQ(*call("get_allowed_currencies"), "PLN,EUR,USD");
    // The refused code is quoted after upper-casing, so "euro" shows up as EURO. One bad code
    // rejects the whole list, and the list stored earlier survives both refusals, as the last read
    // here confirms.
    EXPECT_EQ(error_of(call("set_allowed_currencies", {{"currencies", "PLN, euro"}})),
              "Nieprawidłowy kod waluty: 'EURO'. Kod musi składać się z 3 liter (np. PLN, EUR).");
    EXPECT_EQ(error_of(call("set_allowed_currencies", {{"currencies", " , ,"}})), "Lista walut nie może być pusta");
    EXPECT_EQ(*call("get_allowed_currencies"), "PLN,EUR,USD");

    // The mode is not trimmed, unlike the currencies: a leading space makes it an unknown value,
    // and the message quotes it with the space.
    EXPECT_EQ(error_of(call("set_invoice_month_date", {{"mode", " sale"}})),
              "Nieprawidłowa wartość trybu daty: ' sale'. Dozwolone: issue, sale");
    ASSERT_TRUE(call("set_invoice_month_date", {{"mode", "sale"}}));
    EXPECT_EQ(*call("get_invoice_month_date"), "sale");

    ASSERT_TRUE(call("set_due_date_reminder_dismissed", {{"dismissed", true}}));
    EXPECT_EQ(*call("get_due_date_reminder_dismissed"), true);
    ASSERT_TRUE(call("set_auto_exchange_rate", {{"enabled", false}}));
    EXPECT_EQ(*call("get_auto_exchange_rate"), false);
    // The flag is stored as the text false, the one text among the reader's cases above that turns
    // this preference off.
    EXPECT_EQ(scalar("SELECT value FROM app_preferences WHERE key = 'auto_exchange_rate'"), "false");
}

TEST_F(RegisterCommands, ContractorsAndProductsNeedAnActiveCompany) {
    auto made = call("create_contractor", {{"payload", {{"name", "Nowy Kontrahent"}, {"nip", "1234563218"}}}});
    ASSERT_TRUE(made) << error_of(made);
    const auto id = (*made)["id"].get<std::int64_t>();
    // The spaces around the NIP are ignored, and the NIP alone decides the match, since the name x
    // differs from the stored one. When nothing matches, the command succeeds with null rather
    // than failing.
    auto duplicate = call("check_contractor_duplicate", {{"nip", " 1234563218 "}, {"name", "x"}});
    ASSERT_TRUE(duplicate);
    EXPECT_EQ((*duplicate)["match_type"], "nip");
    EXPECT_EQ(*call("check_contractor_duplicate", {{"name", "nikt"}}), nullptr);
    ASSERT_TRUE(call("delete_contractor", {{"id", id}}));
    // A deleted contractor gets a message that also covers an id that never existed, so the caller
    // is not told which of the two it was.
    EXPECT_EQ(error_of(call("get_contractor", {{"id", id}})),
              "Kontrahent o ID " + std::to_string(id) + " nie istnieje lub został usunięty");
    auto product =
        call("create_product", {{"payload", {{"name", "Usługa"}, {"vat_rate", "23"}, {"unit_net_price", 10.125}}}});
    ASSERT_TRUE(product) << error_of(product);
    // 10.125 is exact in binary, so this is a true tie: it goes up to 10.13, where rounding half
    // to even would give 10.12.
    EXPECT_EQ((*product)["unit_net_price"], 10.13);
    // The lower-case search must find Usługa, so the match ignores the case of the first letter.
    auto products = call("list_products", {{"search", "usł"}});
    ASSERT_TRUE(products);
    EXPECT_EQ(products->size(), 1u);

    // With no active company, every list bound to a company must answer with the same refusal
    // rather than with an empty list, which would look like a company without data.
    state().active_company_id.set(std::nullopt);
    for (const char* command : {"list_contractors", "list_products", "list_bank_accounts"})
        EXPECT_EQ(error_of(call(command)), "Brak aktywnej firmy. Utwórz firmę w ustawieniach.") << command;
    // Preferences need no company.
    EXPECT_TRUE(call("get_allowed_currencies"));
}

// A search text past the bound is refused in words on every list the window searches, before
// it becomes a pattern SQLite would refuse in English; one at the bound is a search.
TEST_F(RegisterCommands, SearchTextsPastTheBoundAreRefusedInWords) {
    // This letter takes two bytes in UTF-8, so 1000 of them are 2000 bytes. A bound counted in
    // bytes would refuse the text that has to pass, or report 2002 instead of 1001.
    const auto text = [](std::size_t characters) {
        std::string out;
        for (std::size_t i = 0; i < characters; ++i) out += "ż";
        return out;
    };
    const std::string pasted(5'000'000, 'a');
    const auto refusal = [](std::size_t given) {
        return "Szukany tekst jest za długi: wyszukiwanie przyjmuje najwyżej 1000 znaków, a podano " +
               std::to_string(given) + ". Wpisz krótszy fragment.";
    };
    struct Case {
        const char* command;
        const char* key;
    };
    // The invoice list has four separate search arguments, and each needs its own bound, so each
    // is tried alone.
    for (const Case c : {Case{"list_contractors", "search"}, Case{"list_products", "search"},
                         Case{"list_invoices", "invoiceNumberSearch"}, Case{"list_invoices", "contractorSearch"},
                         Case{"list_invoices", "subjectSearch"}, Case{"list_invoices", "freeText"}}) {
        SCOPED_TRACE(std::string(c.command) + " " + c.key);
        EXPECT_EQ(error_of(call(c.command, {{c.key, pasted}})), refusal(5'000'000));
        EXPECT_EQ(error_of(call(c.command, {{c.key, text(1001)}})), refusal(1001));
        auto at_bound = call(c.command, {{c.key, text(1000)}});
        ASSERT_TRUE(at_bound) << error_of(at_bound);
        // At the bound the search really runs and simply finds nothing.
        EXPECT_TRUE(at_bound->empty());
    }
}

// The window stores a contractor's NIP as the command line does: canonical, with its checksum.
TEST_F(RegisterCommands, ContractorNipNeedsItsChecksum) {
    struct Case {
        json payload;
        // Holds the NIP expected in the answer, or the shared refusal text; the loop tells the two
        // apart by comparing with refusal.
        std::string stored_or_refusal;
    };
    const std::string refusal = "oczekiwano 10 cyfr (myślniki i spacje są dozwolone) z poprawną cyfrą kontrolną";
    // For 1234563218 the weights 6, 5, 7, 2, 3, 4, 5, 6, 7 over the first nine digits sum to 118,
    // and 118 mod 11 is 8, the last digit. Ending in 9 it fails, and nine digits are too few. The
    // Polish rule is not applied to an identifier of type VAT_EU, which is kept with its country
    // prefix.
    const std::vector<Case> cases{
        {{{"name", "Alfa"}, {"nip", "123-456-32-18"}}, "1234563218"},
        {{{"name", "Beta"}, {"nip", "1234563219"}}, refusal},
        {{{"name", "Gamma"}, {"nip", "123456321"}}, refusal},
        {{{"name", "Delta"}, {"nip", "DE123456789"}, {"tax_id_type", "VAT_EU"}}, "DE123456789"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        auto made = call("create_contractor", {{"payload", c.payload}});
        if (c.stored_or_refusal == refusal) {
            EXPECT_NE(error_of(made).find(refusal), std::string::npos) << error_of(made);
            continue;
        }
        ASSERT_TRUE(made) << error_of(made);
        EXPECT_EQ((*made)["nip"], c.stored_or_refusal);
    }
    // An edit is held to the same rule.
    auto alfa = call("create_contractor", {{"payload", {{"name", "Epsilon"}, {"nip", "5260250274"}}}});
    ASSERT_TRUE(alfa) << error_of(alfa);
    // Only the check digit differs from the number just accepted, so the refusal comes from the
    // checksum and not from the form.
    auto edited = call("update_contractor",
                       {{"id", (*alfa)["id"]}, {"payload", {{"name", "Epsilon"}, {"nip", "5260250275"}}}});
    EXPECT_NE(error_of(edited).find(refusal), std::string::npos) << error_of(edited);
}

}  // namespace
}  // namespace fakton::test
