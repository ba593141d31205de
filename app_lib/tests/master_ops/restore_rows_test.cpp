// The restore statements of products, templates, schedules, subjects and contractors: built
// from defective copies, run on a migrated database and read back.

#include "commands/restore_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace fakton::commands {
namespace {

using nlohmann::json;

// Gives each test its own database, one company and an empty collector, along with helpers to
// execute a built statement and read a column back as text.
class RestoreRows : public ::testing::Test {
protected:
    // A failed ASSERT leaves this method, not the test that called it. The failure is recorded,
    // but the test goes on to its column checks, so the first message printed is the one to look
    // at.
    void run(const RestoreStatement& statement) {
        auto conn = db_.pool().acquire();
        ASSERT_TRUE(conn.has_value());
        auto done = statement.execute(**conn);
        ASSERT_TRUE(done.has_value()) << done.error();
    }
    // A NULL reads as the word "NULL", which lets the expected rows be plain strings; a stored
    // text "NULL" would look the same.
    std::string column(const std::string& sql) { return db_.text(sql).value_or("NULL"); }

    // Must stay above company_, whose initialiser already uses it.
    test::MasterOpsDb db_;
    std::int64_t company_ = db_.add_company("Firma");
    // Turning it into messages uses it up, so tests that collect per case or more than once create
    // collectors of their own.
    commands::RestoreWarnings warnings_;
};

// A fragment without braces, meant to be spliced into a record, so the cases need not repeat the
// timestamps.
constexpr const char* kStamps = R"("created_at": "2025-01-01 10:00:00", "updated_at": "2025-01-02 10:00:00")";

// The comma after the stamps is unconditional, so fields must not be empty: a trailing comma is
// not valid JSON and the parse would throw.
json product(const std::string& fields) { return json::parse("{" + std::string(kStamps) + ", " + fields + "}"); }

// The VAT rate and exemption are settled first and handed to the statement builder, which deals
// with the remaining fields. The row is then read back, so both the warnings and the stored values
// are held to the table.
TEST_F(RestoreRows, ProductVatAndDeposit) {
    struct Case {
        const char* fields;
        std::vector<std::string> row;  // vat_rate, type, reason, deposit
        std::vector<std::string> messages;
    };
    // The exemption is judged against the repaired rate: in A a null rate becomes 23, and the
    // reason is then dropped because it belongs to zw. In C the type is unknown, so the reason is
    // not stored, but the warning quotes it so that the user can type it in again. A bad deposit,
    // 1.005 with its third decimal or 0, costs the product the deposit and nothing else.
    const std::vector<Case> cases{
        {R"("name": "A", "vat_rate": null, "vat_exemption_reason": "art. 43")",
         {"23", "NULL", "NULL", "NULL"},
         {"Produkt \"A\": pole \"stawka VAT\" (vat_rate) w kopii jest puste, aplikacja przyjęła 23%. Sprawdź stawkę w "
          "katalogu produktów.",
          "Produkt \"A\": aplikacja pominęła podstawę zwolnienia \"art. 43\", bo dotyczy ona tylko stawki zw, a "
          "produkt ma stawkę 23."}},
        {R"("name": "A2", "vat_rate": 5)",
         {"23", "NULL", "NULL", "NULL"},
         {"Produkt \"A2\": pole \"stawka VAT\" (vat_rate) w kopii ma nieprawidłową wartość (w kopii: 5), aplikacja "
          "przyjęła 23%. Sprawdź stawkę w katalogu produktów."}},
        {R"("name": "B", "vat_rate": "zw", "vat_exemption_reason": " art. 43 ")",
         {"zw", "statute", "art. 43", "NULL"},
         {"Produkt \"B\": podstawa zwolnienia \"art. 43\" nie miała typu, aplikacja przyjęła \"Ustawa o VAT\". "
          "Sprawdź typ w katalogu produktów."}},
        {R"("name": "C", "vat_rate": "zw", "vat_exemption_reason": "art. 43", "vat_exemption_reason_type": "law")",
         {"zw", "NULL", "NULL", "NULL"},
         {"Produkt \"C\": pole \"typ podstawy zwolnienia z VAT\" (vat_exemption_reason_type) w kopii ma nieznaną "
          "wartość \"law\", więc aplikacja przywróciła produkt bez podstawy. Wpisz ją ponownie w katalogu produktów: "
          "\"art. 43\"."}},
        {R"("name": "C2", "vat_rate": "zw", "vat_exemption_reason": "dyr.", "vat_exemption_reason_type": "directive")",
         {"zw", "directive", "dyr.", "NULL"},
         {}},
        {R"("name": "D", "vat_rate": "23", "deposit_per_unit": 1.005)",
         {"23", "NULL", "NULL", "NULL"},
         {"Produkty: pole \"kaucja za sztukę\" (deposit_per_unit) w kopii ma nieprawidłową wartość, aplikacja "
          "pominęła kaucję, produkt zostaje bez niej. Dotyczy: \"D\" (w kopii: 1.005)."}},
        {R"("name": "E", "vat_rate": "23", "deposit_per_unit": 0)",
         {"23", "NULL", "NULL", "NULL"},
         {"Produkty: pole \"kaucja za sztukę\" (deposit_per_unit) w kopii ma nieprawidłową wartość, aplikacja "
          "pominęła kaucję, produkt zostaje bez niej. Dotyczy: \"E\" (w kopii: 0)."}},
        {R"("name": "F", "vat_rate": "8", "deposit_per_unit": 1.5, "is_active": true, "unit_net_price": 10, "currency_code": "PLN")",
         {"8", "NULL", "NULL", "1.5"},
         {}},
    };
    // Raised before use, so the rows get 101, 102 and so on, and each case can find its own row by
    // id.
    std::int64_t id = 100;
    for (const auto& c : cases) {
        commands::RestoreWarnings warnings;
        json record = product(c.fields);
        record["id"] = ++id;
        const auto vat = commands::restored_product_vat(record);
        // The notes are finished sentences about one product, so they are pushed as plain text and
        // not grouped like the deposit corrections. Pushing them before the statement is built
        // puts them first.
        for (const auto& note : vat.notes) warnings.push(note);
        const auto statement = commands::product_import_query(record, company_, vat, warnings);
        // Building the statement has already added its warnings, so they can be taken out before
        // it is executed.
        auto messages = std::move(warnings).into_messages();
        // Only the notes and the deposit matter here; the other fields of these records are absent.
        std::erase_if(messages, [](const std::string& m) {
            // Matches the bracketed key, which stands in the sentence whatever the kind of defect.
            return m.find("(is_active)") != std::string::npos || m.find("(unit_net_price)") != std::string::npos ||
                   m.find("(currency_code)") != std::string::npos;
        });
        EXPECT_EQ(messages, c.messages) << c.fields;
        run(statement);
        const std::string where = " FROM products WHERE id = " + std::to_string(id);
        // The outer parentheses keep the macro from splitting the braced list at its commas.
        EXPECT_EQ((std::vector<std::string>{
                      column("SELECT vat_rate" + where), column("SELECT vat_exemption_reason_type" + where),
                      column("SELECT vat_exemption_reason" + where), column("SELECT deposit_per_unit" + where)}),
                  c.row)
            << c.fields;
        // The company comes from the argument; the records themselves carry none.
        EXPECT_EQ(column("SELECT company_id" + where), std::to_string(company_));
    }
}

TEST_F(RestoreRows, TemplateLinesAndPaymentDays) {
    // Three lines, three outcomes: the first is kept, the second has no quantity and is dropped,
    // the third stays but loses its deposit of 1.005. The negative payment_days and the subject's
    // missing fields exercise the template's and the subject's own repairs.
    const json record = json::parse(std::string("{") + kStamps + R"(, "id": 7, "name": "T", "payment_days": -5,
        "line_items": [
          {"name": "Pierwsza", "quantity": 1, "unit_net_price": 10, "vat_rate": "23"},
          {"name": "Druga", "unit_net_price": 10, "vat_rate": "23"},
          {"vat_rate": "23", "name": "Trzecia", "quantity": 2, "unit_net_price": 5, "deposit_per_unit": 1.005}
        ], "additional_subjects": [{"name": "Jan", "id": 3, "rola": 2}]})");
    const auto lines = commands::restored_line_items_json(record, commands::RestoreSection::Templates, warnings_);
    // True as soon as a line was dropped or altered; here both happened.
    EXPECT_TRUE(lines.changed);
    // Stores the repaired lines, not those in the record, which still holds all three.
    run(commands::template_import_query(record, company_, lines.json, warnings_));
    // The record is const, so these lookups need the key and the element to exist; they do not
    // create them.
    const json& subject = record["additional_subjects"][0];
    // The template's id is passed separately, since the subject does not name it. The label joins
    // both names, giving "Jan" (szablon "T"), because the subject's name alone would not say where
    // to look.
    run(commands::template_subject_import_query(
        subject, 7,
        commands::RestoreRecord::label_of(subject) + " (szablon " + commands::RestoreRecord::label_of(record) + ")",
        warnings_));

    const json stored = json::parse(column("SELECT line_items_json FROM invoice_templates WHERE id = 7"));
    // Has to stop the test on failure, because both elements are indexed below.
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].dump(), R"({"name":"Pierwsza","quantity":1,"unit_net_price":10,"vat_rate":"23"})");
    // The key is still there and holds null: a lookup in a const json may not ask for a missing
    // key.
    EXPECT_EQ(stored[1]["deposit_per_unit"], nullptr);
    EXPECT_EQ(column("SELECT payment_days FROM invoice_templates WHERE id = 7"), "NULL");
    // The copy gives just a name, an id and rola, so NIP, PL and 0 are substitutes. In SQL a NULL
    // in any part turns the whole concatenation into NULL, so one comparison covers all four
    // columns.
    EXPECT_EQ(column("SELECT tax_id_type || ' ' || country_code || ' ' || rola || ' ' || sort_order FROM "
                     "template_additional_subjects WHERE id = 3 AND template_id = 7"),
              "NIP PL 2 0");
    // The lines come first: the line repair runs before the template's own fields.
    const auto messages = std::move(warnings_).into_messages();
    const std::vector<std::string> expected{
        "Szablony faktur: pole \"pozycje faktury\" (line_items) w kopii ma nieprawidłową wartość, aplikacja pominęła "
        "tę pozycję. Dotyczy: \"T\" (pozycja \"Druga\": brak pola \"ilość\" (quantity)).",
        "Szablony faktur: pole \"pozycje faktury\" (line_items) w kopii ma nieprawidłową wartość, aplikacja pominęła "
        "kaucję tej pozycji. Dotyczy: \"T\" (pozycja \"Trzecia\": kaucja za sztukę 1.005).",
        "Szablony faktur: w kopii brakuje pola \"waluta\" (currency_code), aplikacja przyjęła PLN. Dotyczy: \"T\".",
    };
    // Guards the begin() + 3 below, which would run past the end of a shorter list.
    ASSERT_GE(messages.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 3), expected);
    // These are looked up anywhere in the list, so the order of the later sentences is left open.
    for (const char* also :
         {"Szablony faktur: pole \"termin płatności (dni)\" (payment_days) w kopii ma nieprawidłową wartość, "
          "aplikacja zostawiła pole puste. Dotyczy: \"T\" (w kopii: -5).",
          "Podmioty dodatkowe w szablonach: w kopii brakuje pola \"rodzaj identyfikatora podatkowego\" (tax_id_type), "
          "aplikacja przyjęła NIP. Dotyczy: \"Jan\" (szablon \"T\")."})
        EXPECT_TRUE(std::ranges::find(messages, std::string(also)) != messages.end()) << also;
}

// A schedule that would send invoices unattended falls back to draft when its lines could not be
// restored whole. The line repair therefore runs first and passes its changed flag to the
// statement builder.
TEST_F(RestoreRows, ScheduleDowngradeDayOfMonthAndPaymentDays) {
    struct Case {
        const char* fields;
        std::vector<std::string> row;  // mode, day_of_month, payment_days
        bool downgraded;
        bool day_warned;
    };
    // A line with nothing but a name cannot be restored, so the first schedule goes from
    // ready_to_send to draft with a warning. The second loses its line too but is already a draft,
    // so it gets no such sentence. The empty list changes nothing and keeps its mode. Day 31 is
    // accepted and 32 becomes 1. Unlike in a template, payment_days of -5 is stored as it is.
    const std::vector<Case> cases{
        {R"("mode": "ready_to_send", "day_of_month": 31, "payment_days": -5, "line_items": [{"name": "x"}])",
         {"draft", "31", "-5"},
         true,
         false},
        {R"("mode": "draft", "day_of_month": 32, "line_items": [{"name": "x"}])", {"draft", "1", "NULL"}, false, true},
        {R"("mode": "ready_to_send", "day_of_month": 5, "line_items": [])",
         {"ready_to_send", "5", "NULL"},
         false,
         false},
    };
    std::int64_t id = 0;
    for (const auto& c : cases) {
        commands::RestoreWarnings warnings;
        json record = json::parse(std::string("{") + kStamps + ", \"name\": \"R\", " + c.fields + "}");
        record["id"] = ++id;
        const auto lines = commands::restored_line_items_json(record, commands::RestoreSection::Recurring, warnings);
        // Takes both the repaired lines and the flag, as the mode to store depends on whether the
        // repair changed something.
        run(commands::recurring_import_query(record, company_, lines.json, lines.changed, warnings));
        const std::string where = " FROM recurring_invoices WHERE id = " + std::to_string(id);
        EXPECT_EQ((std::vector<std::string>{column("SELECT mode" + where), column("SELECT day_of_month" + where),
                                            column("SELECT payment_days" + where)}),
                  c.row)
            << c.fields;
        const auto messages = std::move(warnings).into_messages();
        // Its result is compared with a flag that may be false, so the test also proves that a
        // sentence was not written.
        const auto has = [&](const std::string& text) {
            return std::ranges::any_of(messages, [&](const std::string& m) { return m.starts_with(text); });
        };
        EXPECT_EQ(has("Faktura cykliczna \"R\": nie wszystkie pozycje (albo ich kaucje) z kopii dało się przywrócić, "
                      "więc aplikacja przełączyła ją w tryb szkicu. Sprawdź pozycje przed kolejną fakturą."),
                  c.downgraded)
            << c.fields;
        EXPECT_EQ(has("Faktury cykliczne: pole \"dzień miesiąca\" (day_of_month) w kopii ma nieprawidłową wartość, "
                      "aplikacja przyjęła 1. Dotyczy: \"R\" (w kopii: 32)."),
                  c.day_warned)
            << c.fields;
    }
}

// Contractors arrive as raw JSON text, not as a parsed value, so malformed text, a wrong shape and
// repeated keys are refused by the same call.
TEST_F(RestoreRows, ContractorsAndInvoiceSubjects) {
    const auto contractors = commands::restored_contractors(
        R"([{"id": 40, "name": "Zagraniczny", "tax_id_type": "OTHER", "country_code": "DE", "is_active": true,
              "company_id": 99, "email_language": "EN", "created_at": "a", "updated_at": "b"},
             {"id": 41, "name": "Wspólny", "tax_id_type": "NIP", "country_code": "PL", "is_active": true,
              "company_id": null, "created_at": "a", "updated_at": "b"}])",
        warnings_);
    ASSERT_TRUE(contractors.has_value()) << contractors.error();
    ASSERT_EQ(contractors->size(), 2u);
    // The target company replaces the owner named in the copy: 99 becomes company_. A null owner
    // stays null, which marks a contractor shared by companies.
    for (const auto& c : *contractors) run(commands::contractor_import_query(c, company_));
    EXPECT_EQ(column("SELECT email_language || ' ' || company_id FROM contractors WHERE id = 40"),
              "pl " + std::to_string(company_));
    // ifnull is needed because concatenating a NULL would blank the whole text. The copy has no
    // email_language here, yet "pl" is stored.
    EXPECT_EQ(column("SELECT email_language || ' ' || ifnull(company_id, 'shared') FROM contractors WHERE id = 41"),
              "pl shared");
    // One sentence in total: the absent language of the second contractor and the odd timestamps
    // "a" and "b" raise none.
    EXPECT_EQ(std::move(warnings_).into_messages(),
              (std::vector<std::string>{
                  "Kontrahenci: pole \"język wiadomości e-mail\" (email_language) w kopii ma nieprawidłową wartość, "
                  "aplikacja przyjęła \"polski\". Dotyczy: \"Zagraniczny\" (w kopii: \"EN\")."}));

    // A new collector, since the fixture's was used up just above.
    commands::RestoreWarnings more;
    EXPECT_EQ(commands::restored_contractors("[1]", more).error(),
              "Nieprawidłowe dane kontrahentów: element 1 nie jest obiektem");
    // Just the start is compared, which leaves the rest of the parser's wording free to change.
    EXPECT_TRUE(commands::restored_contractors("{}", more)
                    .error()
                    .starts_with("Nieprawidłowe dane kontrahentów: invalid type"));
    EXPECT_TRUE(commands::restored_contractors("[", more).error().starts_with("Nieprawidłowe dane kontrahentów: "));
    EXPECT_EQ(commands::restored_contractors(R"([{"name": "a",
        "name": "b"}])",
                                             more)
                  .error(),
              "Nieprawidłowe dane kontrahentów: duplicate field `name` at line 2 column 14");

    // The invoice is inserted first so that the subject below refers to a row that exists; the
    // value returned by exec serves as its id.
    const auto invoice = db_.exec(
        "INSERT INTO invoices (company_id, direction, invoice_number, issue_date) VALUES "
        "(?, 'issued', 'FV/1', '2025-01-01')",
        {company_});
    // nip is left out and is expected back as NULL. Designated initialisers must follow the order
    // in which the struct declares its fields.
    db::models::AdditionalSubject subject{.id = 9,
                                          .invoice_id = invoice,
                                          .name = "Odbiorca",
                                          .tax_id_type = "NIP",
                                          .country_code = "PL",
                                          .rola = 2,
                                          .sort_order = 1};
    run(commands::invoice_subject_import_query(subject));
    EXPECT_EQ(column("SELECT name || ' ' || rola || ' ' || ifnull(nip, 'NULL') FROM invoice_additional_subjects "
                     "WHERE id = 9"),
              "Odbiorca 2 NULL");
}

// The identifier survives only if it fits the company's NIP as written. Dropping one that does not
// fit gives a warning, while an absent or blank one goes silently.
TEST(RestoreAuthContext, IdwewKeptOnlyForTheCompanysOwnNip) {
    struct Case {
        const char* nip;
        std::optional<std::string> idwew;
        std::optional<std::string> kept;
        bool warned;
    };
    // Outer spaces are trimmed before the check, so the first row is kept without them. The NIP's
    // dashes are not removed: 123-456-78-90 has the same digits as the identifier and is still a
    // mismatch.
    const std::vector<Case> cases{
        {"1234567890", " 1234567890-00001 ", "1234567890-00001", false},
        {"123-456-78-90", "1234567890-00001", std::nullopt, true},
        {"5260250274", "1234567890-00001", std::nullopt, true},
        {"1234567890", "   ", std::nullopt, false},
        {"1234567890", std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        db::models::CompanyConfig config;
        config.nip = c.nip;
        config.auth_context_idwew = c.idwew;
        const auto restored = commands::sanitize_imported_auth_context_idwew(config);
        EXPECT_EQ(restored.idwew, c.kept) << c.nip;
        EXPECT_EQ(restored.warning.has_value(), c.warned) << c.nip;
    }
    // Repeats the dashed row of the table to pin the full sentence, which must quote both the
    // dropped identifier and the NIP with its dashes.
    db::models::CompanyConfig dashed;
    dashed.nip = "123-456-78-90";
    dashed.auth_context_idwew = "1234567890-00001";
    // Dereferences the warning without checking it first; the same input is expected to give one
    // in the table above.
    EXPECT_EQ(*commands::sanitize_imported_auth_context_idwew(dashed).warning,
              "Identyfikator wewnętrzny jednostki \"1234567890-00001\" z kopii jest nieprawidłowy dla NIP "
              "123-456-78-90, więc aplikacja go pominęła i KSeF uwierzytelni się w kontekście NIP. Jeśli firma "
              "korzysta z identyfikatora wewnętrznego jednostki, wpisz go ponownie w ustawieniach firmy.");
}

}  // namespace
}  // namespace fakton::commands
