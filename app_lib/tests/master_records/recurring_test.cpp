/*
 * Exercises recurring invoice schedules from payload to stored row: creating, updating, pausing,
 * resuming, deleting and reading them back. JSON text becomes a payload through small helpers, and
 * the fixture passes it to the core functions along with a fresh database, an owning company and a
 * fixed day. Many tests compare the full error text, which also shows the order in which the
 * checks run. Where a state cannot be reached through the core functions, a test writes it with
 * plain SQL first. The last test covers the JSON of a generation result.
 */
#include <SQLiteCpp/Statement.h>

#include "cases.hpp"
#include "commands/recurring_schedules.hpp"
#include "support/log_capture.hpp"

namespace fakton::commands::recurring {
namespace {

namespace chr = std::chrono;
using db::models::CreateRecurringInvoicePayload;
using db::models::RecurringInvoice;
using db::models::UpdateRecurringInvoicePayload;
using test::reads;
using test::run_cases;

// Passed to the core functions in place of the real date, so expected dates do not depend on the
// day the tests run. On this day the 1st of the month has passed and the 20th is still ahead.
const chr::year_month_day kToday = chr::year{2026} / chr::April / 10;  // a Friday

// A payload that cannot be read marks the test as failed but does not end it. The empty payload
// returned then keeps the caller from dereferencing an error.
CreateRecurringInvoicePayload create(const std::string& json) {
    auto p = records::read_json_value<CreateRecurringInvoicePayload>(nlohmann::json::parse(json));
    EXPECT_TRUE(p) << json << ": " << p.error();
    return p.value_or(CreateRecurringInvoicePayload{});
}
// Works like `create`, with an update that changes no field as its fallback.
UpdateRecurringInvoicePayload update(const std::string& json) {
    auto p = records::read_json_value<UpdateRecurringInvoicePayload>(nlohmann::json::parse(json));
    EXPECT_TRUE(p) << json << ": " << p.error();
    return p.value_or(UpdateRecurringInvoicePayload{});
}

// The list of accepted types as it appears at the end of several messages; its order is part of
// the compared text.
const char* kVatTypes =
    "`VAT`, `VAT_CORRECTING`, `ADVANCE`, `ADVANCE_CORRECTING`, `SETTLEMENT`, `SETTLEMENT_CORRECTING`, `MARGIN`, `RR`, "
    "`SIMPLIFIED`";

// `n` values, the first a name and the rest null.
std::string named_array(std::size_t n) { return test::array_of(n - 1).insert(1, R"("A",)"); }

// Two fields are required, the name and the lines, and a fault inside a line is reported as a
// fault of the payload. Enum names are matched exactly, so lower-case `vat` is unknown. Twelve
// array values fail at position 12, while thirteen fail at 14 because position 13 has a fallback.
TEST(RecurringPayloadJson, CreateReading) {
    run_cases({
        {reads<CreateRecurringInvoicePayload>, "{}", "error missing field `name`"},
        {reads<CreateRecurringInvoicePayload>, R"({"name":"Abonament"})", "error missing field `line_items`"},
        {reads<CreateRecurringInvoicePayload>, R"({"name":"A","line_items":[]})", "ok"},
        {reads<CreateRecurringInvoicePayload>, R"({"name":null,"line_items":[]})",
         "error invalid type: null, expected a string"},
        {reads<CreateRecurringInvoicePayload>, R"({"name":"A","line_items":null})",
         "error invalid type: null, expected a sequence"},
        {reads<CreateRecurringInvoicePayload>, R"({"name":"A","line_items":[],"interval_value":2147483648})",
         "error invalid value: integer `2147483648`, expected i32"},
        {reads<CreateRecurringInvoicePayload>, R"({"name":"A","line_items":[],"day_of_month":1.5})",
         "error invalid type: floating point `1.5`, expected i32"},
        {reads<CreateRecurringInvoicePayload>, R"({"name":"A","line_items":[],"interval_type":"daily"})",
         "error unknown variant `daily`, expected one of `monthly`, `quarterly`, `yearly`, `weekly`, `custom`"},
        {reads<CreateRecurringInvoicePayload>, R"({"name":"A","line_items":[],"mode":"send"})",
         "error unknown variant `send`, expected `draft` or `ready_to_send`"},
        {reads<CreateRecurringInvoicePayload>, R"({"name":"A","line_items":[],"invoice_type":"vat"})",
         std::string("error unknown variant `vat`, expected one of ") + kVatTypes},
        {reads<CreateRecurringInvoicePayload>, R"({"name":"A","line_items":[],"contractor_id":"7"})",
         "error invalid type: string \"7\", expected i64"},
        {reads<CreateRecurringInvoicePayload>, R"({"name":"A","line_items":[{"name":"x"}]})",
         "error missing field `quantity`"},
        {reads<CreateRecurringInvoicePayload>, "7",
         "error invalid type: integer `7`, expected struct CreateRecurringInvoicePayload"},
        {reads<CreateRecurringInvoicePayload>, named_array(12),
         "error invalid length 12, expected struct CreateRecurringInvoicePayload with 25 elements"},
        {reads<CreateRecurringInvoicePayload>, named_array(13),
         "error invalid length 14, expected struct CreateRecurringInvoicePayload with 25 elements"},
        {reads<CreateRecurringInvoicePayload>, named_array(24),
         "error invalid length 24, expected struct CreateRecurringInvoicePayload with 25 elements"},
    });
    // Reading accepts any text as the end date. Its format is checked later by the core function,
    // so a payload that reads without error may still be refused.
    auto p = create(R"({"name":"A","line_items":[],"is_split_payment":null,"end_date":"whatever"})");
    EXPECT_FALSE(p.is_split_payment);
    EXPECT_EQ(p.end_date, "whatever");
}

// An empty object is a valid update, but null in place of the object is not. The array form needs
// 25 places; after thirteen values position 13 falls back and position 14 fails.
TEST(RecurringPayloadJson, UpdateReading) {
    const std::string full = R"(["A",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,)"
                             R"(null,null,null,null,null,null,null,null,[]])";
    run_cases({
        {reads<UpdateRecurringInvoicePayload>, "{}", "ok"},
        {reads<UpdateRecurringInvoicePayload>, full, "ok"},
        {reads<UpdateRecurringInvoicePayload>, test::array_of(13),
         "error invalid length 14, expected struct UpdateRecurringInvoicePayload with 25 elements"},
        {reads<UpdateRecurringInvoicePayload>, test::array_of(26),
         "error invalid length 26, expected fewer elements in array"},
        {reads<UpdateRecurringInvoicePayload>, R"({"payment_days":"14"})",
         "error invalid type: string \"14\", expected i32"},
        {reads<UpdateRecurringInvoicePayload>, "null",
         "error invalid type: null, expected struct UpdateRecurringInvoicePayload"},
    });
    // Covers the three states of an update field: missing, null and set. For the name and the
    // lines, null means the same as missing.
    auto p = update(R"({"name":null,"line_items":null,"day_of_week":null,"payment_days":30,"notes":""})");
    EXPECT_FALSE(p.name);
    EXPECT_FALSE(p.line_items);
    // Constructing with std::in_place fills the outer optional and leaves the inner one empty,
    // which stands for clearing the field. An empty outer optional would mean that the key was
    // missing.
    EXPECT_EQ(p.day_of_week, std::optional<std::optional<std::int32_t>>(std::in_place));
    EXPECT_EQ(p.payment_days, std::optional<std::optional<std::int32_t>>(30));
    // Empty text is a value and must not read as a request to clear.
    EXPECT_EQ(p.notes, std::optional<std::optional<std::string>>(""));
    EXPECT_FALSE(p.end_date);
}

// GoogleTest builds a new fixture object for each test, so tests share no rows and may run in any
// order. The second company is there to check that one company cannot use or change what belongs
// to another.
class RecurringCore : public ::testing::Test {
protected:
    // Must stay the first member: the initializers of the two companies below insert into it, and
    // members are set up in the order of their declaration.
    test::MasterDb db;
    std::int64_t company = db.add_company();
    std::int64_t other_company = db.add_company("Inna", "1234563218");

    // Inserts an account directly by SQL. The owner is a parameter, so a test can also create a
    // position that belongs to the other company.
    std::int64_t add_account(std::int64_t owner, const std::string& kind, const std::string& name,
                             const std::string& identifier) {
        auto conn = db.conn();
        SQLite::Statement st(conn.db(),
                             "INSERT INTO bank_accounts (account_name, iban, company_id, kind, identifier) VALUES (?, '', ?, ?, ?)");
        st.bind(1, name);
        st.bind(2, owner);
        st.bind(3, kind);
        st.bind(4, identifier);
        st.exec();
        // SQLite keeps the last inserted id per connection, so it has to be read from the
        // connection that ran the insert.
        return conn.db().getLastInsertRowid();
    }

    // The extra members are pasted in behind `line_items`, so the text must be empty or start with
    // a comma. It may name `line_items` again: the JSON parser keeps the last value of a repeated
    // key.
    util::Result<RecurringInvoice> make(const std::string& extra) {
        return create_recurring_invoice_core(
            db.pool(), company, create(R"({"name":"Abonament","line_items":[])" + extra + "}"), kToday);
    }
    // Updates in the name of the owning company on the fixed day. Tests for foreign access call
    // the core function directly.
    util::Result<RecurringInvoice> change(std::int64_t id, const std::string& json) {
        return update_recurring_invoice_core(db.pool(), company, id, update(json), kToday);
    }
};

// Shows which values the core function fills in when the payload leaves them out. A schedule
// prefers business days by default, which is why its first date is not simply the 1st of May; the
// 2nd is a Saturday.
TEST_F(RecurringCore, CreateWithOnlyNameAndLinesStoresTheDefaults) {
    auto s = make("");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->company_id, company);
    EXPECT_EQ(s->interval_type, records::RecurrenceIntervalType::monthly);
    EXPECT_EQ(s->interval_value, 1);
    EXPECT_EQ(s->day_of_month, 1);
    EXPECT_TRUE(s->prefer_business_day);
    EXPECT_EQ(s->mode, records::RecurringMode::draft);
    EXPECT_EQ(s->currency_code, "PLN");
    EXPECT_EQ(s->invoice_type, records::InvoiceType::VAT);
    EXPECT_FALSE(s->is_split_payment || s->is_cash_accounting || s->is_self_billing || s->is_reverse_charge);
    EXPECT_FALSE(s->use_iban);
    EXPECT_FALSE(s->end_date || s->max_occurrences);
    EXPECT_EQ(s->status, records::RecurringStatus::active);
    EXPECT_EQ(s->occurrences_generated, 0);
    // 1 April has passed; 1 May is a holiday and 3 May a Sunday and a holiday.
    EXPECT_EQ(s->next_occurrence_date, "2026-05-04");
    // An empty list of lines is accepted when a schedule is created.
    EXPECT_EQ(s->line_items.size(), 0u);
    const auto value = nlohmann::json::parse(records::write_json_compact(*s));
    // Counts every key, unset ones included, so a field that vanished from the writer would be
    // noticed.
    EXPECT_EQ(value.size(), 35u);
    EXPECT_EQ(value["line_items"], nlohmann::json::array());
    // Converted to a value, the keys are sorted, so the first and the last key are checked by
    // name.
    const auto sorted = records::to_json_value(*s);
    EXPECT_EQ(sorted.begin().key(), "bank_account_id");
    EXPECT_EQ((--sorted.end()).key(), "use_iban");
}

// Rows with two faults fix the order of the checks. A blocked type and a missing payment
// description are both reported before a bad interval, and a bad interval before a bad day.
// Setting both an end date and a maximum is reported before the format of the end date.
TEST_F(RecurringCore, CreateRefusalsInTheirOrder) {
    // Expected whether the description is missing or consists of spaces, since a blank one counts
    // as none.
    const std::string other_method =
        "Forma płatności \"Inne\" wymaga opisu płatności (OpisPlatnosci w FA(3))";
    struct Row {
        std::string extra;
        std::string expected;
    };
    for (const auto& row : std::vector<Row>{
             {R"(,"interval_value":0)", "Wartość interwału musi być >= 1, podano: 0"},
             {R"(,"day_of_month":32)", "Dzień miesiąca musi być w zakresie 1-31, podano: 32"},
             {R"(,"day_of_month":0)", "Dzień miesiąca musi być w zakresie 1-31, podano: 0"},
             {R"(,"end_date":"31.12.2026","max_occurrences":3)",
              "Data końcowa i maksymalna liczba cykli nie mogą być ustawione jednocześnie"},
             {R"(,"end_date":"31.12.2026")",
              "Nieprawidłowy format daty końcowej: '31.12.2026'. Oczekiwany: YYYY-MM-DD"},
             {R"(,"interval_value":0,"day_of_month":40)", "Wartość interwału musi być >= 1, podano: 0"},
             {R"(,"invoice_type":"VAT_CORRECTING")",
              "Faktura cykliczna nie obsługuje typu \"Korekta VAT\" (VAT_CORRECTING): korekta musi wskazać fakturę "
              "korygowaną, a harmonogram nie przechowuje powiązań z konkretnymi dokumentami. Utwórz harmonogram na "
              "podstawie faktury VAT, zaliczkowej albo z procedurą marży."},
             {R"(,"invoice_type":"SETTLEMENT")",
              "Faktura cykliczna nie obsługuje typu \"Rozliczeniowa (końcowa)\" (SETTLEMENT): faktura rozliczeniowa "
              "musi wskazać rozliczane faktury zaliczkowe, a harmonogram nie przechowuje powiązań z konkretnymi "
              "dokumentami. Utwórz harmonogram na podstawie faktury VAT, zaliczkowej albo z procedurą marży."},
             {R"(,"invoice_type":"SIMPLIFIED","interval_value":0)",
              "Faktury typu \"Uproszczona\" (SIMPLIFIED) nie da się wystawić w aplikacji (ten typ przychodzi "
              "wyłącznie z KSeF), więc nie może być podstawą faktury cyklicznej. Utwórz harmonogram na podstawie "
              "faktury VAT, zaliczkowej albo z procedurą marży."},
             {R"(,"payment_method":"other")", other_method},
             {R"(,"payment_method":"other","payment_description":"   ")", other_method},
             {R"(,"payment_method":"TRANSFER")",
              "Nieznana forma płatności 'TRANSFER'. Dozwolone: transfer, cash, card, voucher, cheque, credit, mobile, "
              "compensation, other"},
             {R"(,"payment_method":"other","interval_value":0)", other_method},
         }) {
        // A schedule that is stored by mistake yields "stored", which matches no expected message
        // and shows which row went wrong.
        auto s = make(row.extra);
        EXPECT_EQ(s ? std::string("stored") : s.error(), row.expected) << row.extra;
    }
    // Lines are checked before the rule, after the payment.
    auto deposit = create_recurring_invoice_core(
        db.pool(), company,
        create(R"({"name":"A","interval_value":0,"line_items":[{"name":"Butelka","quantity":1,"unit_net_price":1,)"
               R"("vat_rate":"23","deposit_per_unit":0}]})"),
        kToday);
    // The interval of 0 in the same payload would be refused as well, so this message proves that
    // the lines are looked at first.
    EXPECT_EQ(deposit.error(), "Pozycja 1: kaucja za sztukę musi być większa od zera (jest 0).");
    auto cents = create_recurring_invoice_core(
        db.pool(), company,
        create(R"({"name":"A","line_items":[{"name":"a","quantity":1,"unit_net_price":1,"vat_rate":"23"},)"
               R"({"name":"b","quantity":1,"unit_net_price":1,"vat_rate":"23","deposit_per_unit":1.005}]})"),
        kToday);
    // Lines are numbered from 1 in messages. The first line has no deposit and passes, so the
    // fault is reported for number 2.
    EXPECT_EQ(cents.error(), "Pozycja 2: kaucja za sztukę może mieć najwyżej dwa miejsca po przecinku (jest 1.005).");

    auto conn = db.conn();
    // None of the refused calls may leave a row behind, not even a partial one.
    EXPECT_EQ(conn.db().execAndGet("SELECT COUNT(*) FROM recurring_invoices").getInt(), 0);
}

// The refusal reaches the log as well as the caller, and the log line names the type by its code.
TEST_F(RecurringCore, RefusedTypesAreLogged) {
    test::LogCapture logs;
    EXPECT_FALSE(make(R"(,"invoice_type":"RR")"));
    EXPECT_TRUE(logs.contains("app_lib::commands::recurring", "Zapis harmonogramu odrzucony: typ faktury RR poza harmonogramem"));
    // An empty answer means the type may be used in a schedule, so these three must not be
    // blocked.
    for (auto type : {records::InvoiceType::VAT, records::InvoiceType::ADVANCE, records::InvoiceType::MARGIN})
        EXPECT_FALSE(recurring_invoice_type_block(type));
}

// Payment by other means needs a description. It may be typed in, or follow from a bank account of
// kind `other` that belongs to the same company.
TEST_F(RecurringCore, PaymentOtherTakesItsDescriptionFromAnOwnPositionOfKindOther) {
    const auto own = add_account(company, "other", "PayPal", "firma@example.pl");
    const auto foreign = add_account(other_company, "other", "Revolut", "@inna");
    // No description is given here, so the call succeeds just because the account supplies one.
    auto s = make(R"(,"payment_method":"other","bank_account_id":)" + std::to_string(own));
    ASSERT_TRUE(s) << s.error();
    EXPECT_FALSE(s->payment_description);  // the derived text is not stored
    EXPECT_EQ(s->bank_account_id, own);

    // The spaces around a typed description are removed before it is stored.
    auto typed = make(R"(,"payment_method":"other","payment_description":"  Przelew BLIK  ")");
    ASSERT_TRUE(typed) << typed.error();
    EXPECT_EQ(typed->payment_description, "Przelew BLIK");

    // Another company's position counts as none.
    test::LogCapture logs;
    // The account exists and is of the right kind, but it belongs to the other company. The
    // schedule is left without a description and is refused, and the log names the account and the
    // company.
    auto refused = make(R"(,"payment_method":"other","bank_account_id":)" + std::to_string(foreign));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(logs.contains("app_lib::commands::recurring",
                              "Harmonogram wskazuje pozycję bank_accounts id=" + std::to_string(foreign) +
                                  ", której nie ma w firmie " + std::to_string(company)));
    // Without a method the description is only trimmed.
    auto plain = make(R"(,"payment_description":" ")");
    ASSERT_TRUE(plain);
    // A description of spaces alone is trimmed to nothing and stored as absent, not as empty text.
    EXPECT_FALSE(plain->payment_description);
}

// With no occurrences allowed, creating the schedule still succeeds and stores it as active
// without a next date. It is the update that turns the missing date into the completed status.
TEST_F(RecurringCore, NoOccurrenceLeftStartsActiveButAnUpdateCompletes) {
    auto s = make(R"(,"max_occurrences":0)");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->status, records::RecurringStatus::active);
    EXPECT_FALSE(s->next_occurrence_date);

    // Even an update without any fields computes the next date again, and that is enough to
    // complete this schedule.
    auto updated = change(s->id, "{}");
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(updated->status, records::RecurringStatus::completed);
    EXPECT_FALSE(updated->next_occurrence_date);

    // A completed schedule keeps its status and date whatever the rule becomes.
    auto again = change(s->id, R"({"max_occurrences":null})");
    // Removing the limit is stored, yet it brings back neither the active status nor a date.
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->status, records::RecurringStatus::completed);
    EXPECT_FALSE(again->next_occurrence_date);
    EXPECT_FALSE(again->max_occurrences);
}

// Follows one schedule through several updates, each building on the row the one before it left.
TEST_F(RecurringCore, UpdateKeepsClearsOrSetsEachField) {
    // The lines given here replace the empty list that `make` writes first, because the later of
    // two equal keys wins.
    auto s = make(R"(,"end_date":"2026-12-31","day_of_week":2,"payment_days":14,"notes":"N","contractor_id":null,)"
                  R"("payment_method":"transfer","payment_description":"opis","line_items":[{"name":"x","quantity":1,)"
                  R"("unit_net_price":5,"vat_rate":"23"}])");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->line_items.size(), 1u);

    // Three fields are null and the rest are missing; for both kinds the stored value has to stay.
    auto kept = change(s->id, R"({"name":null,"line_items":null,"is_split_payment":null})");
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->name, "Abonament");
    EXPECT_EQ(kept->line_items, s->line_items);
    EXPECT_EQ(kept->day_of_week, 2);
    EXPECT_EQ(kept->payment_days, 14);
    EXPECT_EQ(kept->notes, "N");
    EXPECT_EQ(kept->payment_description, "opis");

    // The end date is cleared and the maximum set in one update. This is allowed because the two
    // are checked together after merging; setting the maximum while the end date stays would be
    // refused. The new day 20 is still ahead on 10 April, so the next date moves into the same
    // month.
    auto swapped = change(s->id, R"({"end_date":null,"max_occurrences":12,"day_of_week":null,"payment_days":null,)"
                                 R"("notes":"","line_items":[],"day_of_month":20})");
    ASSERT_TRUE(swapped) << swapped.error();
    EXPECT_FALSE(swapped->end_date);
    EXPECT_EQ(swapped->max_occurrences, 12);
    EXPECT_FALSE(swapped->day_of_week);
    EXPECT_FALSE(swapped->payment_days);
    // Notes keep empty text as it is, unlike the payment description, which treats blanks as
    // absent.
    EXPECT_EQ(swapped->notes, "");
    EXPECT_TRUE(swapped->line_items.empty());
    EXPECT_EQ(swapped->next_occurrence_date, "2026-04-20");
    EXPECT_EQ(swapped->status, records::RecurringStatus::active);

    // Both end conditions may be absent at once, which leaves a schedule without an end.
    auto cleared = change(s->id, R"({"end_date":null,"max_occurrences":null,"payment_description":null})");
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_FALSE(cleared->end_date || cleared->max_occurrences);
    EXPECT_FALSE(cleared->payment_description);

    // A description of spaces is not stored as text; the field reads back as absent.
    auto blanks = change(s->id, R"({"payment_description":"   "})");
    ASSERT_TRUE(blanks) << blanks.error();
    EXPECT_FALSE(blanks->payment_description);
}

// The payload is merged with the stored schedule before it is checked, so an end date alone
// collides with the stored maximum of 5. The order differs from creation: a bad end date format is
// reported before that collision, and a bad day before a bad interval.
TEST_F(RecurringCore, UpdateChecksRunOnTheMergedValues) {
    auto s = make(R"(,"max_occurrences":5)");
    ASSERT_TRUE(s) << s.error();
    struct Row {
        std::string json;
        std::string expected;
    };
    for (const auto& row : std::vector<Row>{
             {R"({"end_date":"2026/12/31"})", "Nieprawidłowy format daty końcowej: '2026/12/31'. Oczekiwany: YYYY-MM-DD"},
             {R"({"end_date":"2026-12-31"})", "Data końcowa i maksymalna liczba cykli nie mogą być ustawione jednocześnie"},
             {R"({"day_of_month":32,"interval_value":0})", "Dzień miesiąca musi być w zakresie 1-31, podano: 32"},
             {R"({"interval_value":-1})", "Wartość interwału musi być >= 1, podano: -1"},
             {R"({"payment_method":"other"})", "Forma płatności \"Inne\" wymaga opisu płatności (OpisPlatnosci w FA(3))"},
             {R"({"invoice_type":"RR"})",
              "Faktury typu \"VAT RR\" (RR) nie da się wystawić w aplikacji (ten typ przychodzi wyłącznie z KSeF), więc "
              "nie może być podstawą faktury cyklicznej. Utwórz harmonogram na podstawie faktury VAT, zaliczkowej albo "
              "z procedurą marży."},
             {R"({"line_items":[{"name":"x","quantity":1,"unit_net_price":1,"vat_rate":"23","deposit_per_unit":-1}]})",
              "Pozycja 1: kaucja za sztukę musi być większa od zera (jest -1)."},
         }) {
        auto r = change(s->id, row.json);
        EXPECT_EQ(r ? std::string("stored") : r.error(), row.expected) << row.json;
    }
    // Reads the schedule again after the refusals: the maximum is unchanged and no end date was
    // saved.
    auto unchanged = get_recurring_invoice_core(db.pool(), s->id, company);
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->max_occurrences, 5);
    EXPECT_FALSE(unchanged->end_date);

    // A schedule of another company gives the same message as one that does not exist, so the
    // answer does not reveal that the id is taken.
    EXPECT_EQ(update_recurring_invoice_core(db.pool(), other_company, s->id, {}, kToday).error(),
              "Faktura cykliczna nie istnieje lub nie należy do aktywnej firmy");
}

// The type is judged when it changes. A schedule that already has a type outside the permitted
// range can still have its other fields edited, even when the payload repeats that type.
TEST_F(RecurringCore, AStoredTypeOutsideTheScheduleRangeMayStay) {
    auto s = make("");
    ASSERT_TRUE(s);
    // Written by SQL because the core functions refuse to store such a type.
    db.exec("UPDATE recurring_invoices SET invoice_type = 'VAT_CORRECTING', status = 'paused', "
            "next_occurrence_date = '2026-07-01' WHERE id = " + std::to_string(s->id));
    auto same = change(s->id, R"({"invoice_type":"VAT_CORRECTING","notes":"x"})");
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(same->invoice_type, records::InvoiceType::VAT_CORRECTING);
    // A paused schedule keeps its status and next date.
    EXPECT_EQ(same->status, records::RecurringStatus::paused);
    EXPECT_EQ(same->next_occurrence_date, "2026-07-01");
    EXPECT_TRUE(change(s->id, "{}"));
    // Moving from one blocked type to another is refused, while moving to a permitted one is
    // accepted.
    EXPECT_FALSE(change(s->id, R"({"invoice_type":"SETTLEMENT"})"));
    EXPECT_TRUE(change(s->id, R"({"invoice_type":"MARGIN"})"));
}

// Takes one schedule through its states: active, paused, active again, completed, paused once more
// and finally deleted. Pausing needs an active schedule and resuming a paused one; the messages
// quote the status that was found.
TEST_F(RecurringCore, PauseResumeAndDelete) {
    auto s = make(R"(,"day_of_month":20)");
    ASSERT_TRUE(s) << s.error();
    const auto paused = pause_recurring_invoice_core(db.pool(), company, s->id);
    ASSERT_TRUE(paused) << paused.error();
    EXPECT_EQ(paused->status, records::RecurringStatus::paused);
    EXPECT_EQ(pause_recurring_invoice_core(db.pool(), company, s->id).error(),
              "Można wstrzymać tylko aktywną fakturę cykliczną (obecny status: paused)");
    // Resuming counts the first date again from the day of the resume.
    db.exec("UPDATE recurring_invoices SET next_occurrence_date = '2020-01-20' WHERE id = " + std::to_string(s->id));
    // The overdue date from 2020 is not caught up. On 21 July the 20th has passed, so the next
    // date is 20 August 2026, a Thursday that needs no shift.
    const auto resumed = resume_recurring_invoice_core(db.pool(), company, s->id, *parse_schedule_date("2026-07-21"));
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(resumed->status, records::RecurringStatus::active);
    EXPECT_EQ(resumed->next_occurrence_date, "2026-08-20");
    EXPECT_EQ(resume_recurring_invoice_core(db.pool(), company, s->id).error(),
              "Można wznowić tylko wstrzymaną fakturę cykliczną (obecny status: active)");

    // A rule with nothing left completes on resume; a blocked type does not resume.
    db.exec("UPDATE recurring_invoices SET status = 'paused', end_date = '2026-08-01' WHERE id = " +
            std::to_string(s->id));
    // On 21 August the next date would fall in September, after the end date of 1 August. Resuming
    // therefore succeeds as a call but leaves the schedule completed and without a date.
    const auto completed = resume_recurring_invoice_core(db.pool(), company, s->id, *parse_schedule_date("2026-08-21"));
    ASSERT_TRUE(completed) << completed.error();
    EXPECT_EQ(completed->status, records::RecurringStatus::completed);
    EXPECT_FALSE(completed->next_occurrence_date);
    db.exec("UPDATE recurring_invoices SET status = 'paused', invoice_type = 'RR' WHERE id = " + std::to_string(s->id));
    // The type is checked again on resume, so a paused schedule cannot become active with a
    // blocked type. Just the end of the message is compared.
    EXPECT_TRUE(resume_recurring_invoice_core(db.pool(), company, s->id)
                    .error()
                    .ends_with("Usuń go i utwórz nowy na podstawie faktury VAT, zaliczkowej albo z procedurą marży."));

    // The failed attempt by the other company must leave the schedule in place, or the deletion
    // below would fail.
    EXPECT_EQ(delete_recurring_invoice_core(db.pool(), other_company, s->id).error(),
              "Faktura cykliczna nie istnieje lub nie należy do aktywnej firmy");
    ASSERT_TRUE(delete_recurring_invoice_core(db.pool(), company, s->id));
    // Once deleted, the schedule reads like one that was not there.
    EXPECT_EQ(get_recurring_invoice_core(db.pool(), s->id, company).error(),
              "Faktura cykliczna nie istnieje lub nie należy do aktywnej firmy");
}

// Spoils one stored column after another and checks how reading reports it. Each step repairs the
// previous column in the same update, so the message can come from the new fault alone.
TEST_F(RecurringCore, RowsThatDoNotDecode) {
    auto s = make("");
    ASSERT_TRUE(s);
    db.exec("UPDATE recurring_invoices SET interval_type = 'biweekly' WHERE id = " + std::to_string(s->id));
    test::LogCapture logs;
    // Reading a single schedule fails as a whole on one unknown value, and the message quotes that
    // value.
    EXPECT_EQ(get_recurring_invoice_core(db.pool(), s->id, company).error(),
              "Nieprawidłowa wartość interval_type: 'biweekly' (invalid value \"biweekly\" for enum "
              "RecurrenceIntervalType)");
    {
        // The inner block ends the statement and the use of the connection before the next update.
        // A SELECT that is still open in SQLite can hold a read lock.
        auto conn = db.conn();
        SQLite::Statement st(conn.db(),
                             "SELECT id, name, status, mode, interval_type, invoice_type, next_occurrence_date, "
                             "contractor_id, occurrences_generated, max_occurrences, end_date FROM recurring_invoices");
        ASSERT_TRUE(st.executeStep());
        // The list is more tolerant than the single read: the unknown interval is kept as an
        // object with its raw text, and the other columns decode as usual. One damaged schedule
        // therefore does not hide the rest of the list.
        auto item = row_to_list_item(st);
        ASSERT_TRUE(item) << item.error();
        EXPECT_EQ(
            records::write_json_compact(*item),
            R"({"id":)" + std::to_string(s->id) +
                R"(,"name":"Abonament","status":"active","mode":"draft","interval_type":{"unreadable":"biweekly"},)"
                R"("invoice_type":"VAT","next_occurrence_date":"2026-05-04","contractor_id":null,)"
                R"("occurrences_generated":0,"max_occurrences":null,"end_date":null})");
    }
    db.exec("UPDATE recurring_invoices SET interval_type = 'monthly', invoice_type = 'FAKE' WHERE id = " +
            std::to_string(s->id));
    // The message carries the id of the row, so the damaged schedule can be found in the table.
    EXPECT_EQ(get_recurring_invoice_core(db.pool(), s->id, company).error(),
              "Nieznany typ faktury 'FAKE' (id: " + std::to_string(s->id) + std::string("): unknown variant `FAKE`, expected one of ") +
                  kVatTypes);
    db.exec("UPDATE recurring_invoices SET invoice_type = 'VAT', line_items_json = '[{}]' WHERE id = " +
            std::to_string(s->id));
    // Column 3 is the closing brace of the stored text [{}], the place where the parser learns
    // that the name is missing.
    EXPECT_EQ(get_recurring_invoice_core(db.pool(), s->id, company).error(),
              "Nieprawidłowe dane pozycji cyklicznej (id: " + std::to_string(s->id) +
                  "): missing field `name` at line 1 column 3");
    // The lines are valid again and just the active flag is off. An inactive row is treated as
    // missing and gives the same message as a foreign one.
    db.exec("UPDATE recurring_invoices SET line_items_json = '[]', is_active = 0 WHERE id = " + std::to_string(s->id));
    EXPECT_EQ(get_recurring_invoice_core(db.pool(), s->id, company).error(),
              "Faktura cykliczna nie istnieje lub nie należy do aktywnej firmy");
}

// Separates two kinds of empty member: `error` is written as null, while `warnings` and
// `nbp_rate_missing` disappear from the text when there is nothing to report.
TEST(RecurringGenerationResultJson, OptionalMembersAreLeftOut) {
    RecurringGenerationResult ok{.recurring_id = 3, .recurring_name = "Abonament", .invoice_id = 17,
                                 .invoice_number = "FV/2026/04/001"};
    EXPECT_EQ(records::write_json_compact(ok),
              R"({"recurring_id":3,"recurring_name":"Abonament","invoice_id":17,"invoice_number":"FV/2026/04/001",)"
              R"("error":null})");
    // Gives back a changed result and leaves its argument as it was; `ok` is compared again below.
    auto warned = with_warnings(ok, {"Harmonogram nie zapisał tej faktury"});
    EXPECT_EQ(records::write_json_compact(warned),
              R"({"recurring_id":3,"recurring_name":"Abonament","invoice_id":17,"invoice_number":"FV/2026/04/001",)"
              R"("error":null,"warnings":["Harmonogram nie zapisał tej faktury"]})");
    // The list given replaces the earlier warnings and is not added to them, so an empty list
    // brings back the plain result.
    EXPECT_EQ(with_warnings(warned, {}), ok);
    // Inside the nested payload an absent invoice number is written as null, although the payload
    // itself is left out when it is not set.
    warned.nbp_rate_missing = nbp::InvoiceNbpRateMissingPayload{.invoice_id = 17,
                                                                .invoice_number = std::nullopt,
                                                                .currency_code = "EUR",
                                                                .issue_date = "2026-04-10",
                                                                .error = "brak kursu"};
    // The value form sorts keys at both levels, so this text starts with `error` where the compact
    // one starts with `recurring_id`.
    EXPECT_EQ(
        records::to_json_value(warned).dump(),
        R"({"error":null,"invoice_id":17,"invoice_number":"FV/2026/04/001","nbp_rate_missing":{"currency_code":"EUR",)"
        R"("error":"brak kursu","invoice_id":17,"invoice_number":null,"issue_date":"2026-04-10"},"recurring_id":3,)"
        R"("recurring_name":"Abonament","warnings":["Harmonogram nie zapisał tej faktury"]})");
}

}  // namespace
}  // namespace fakton::commands::recurring
