/*
 * Pins the text codes of the records enumerations and checks that the parser, the JSON reader and
 * writer, and the SQLite column functions agree on them. Small templates fold each result into one
 * string, so that whole tables of cases can be compared with exact expected text. Two fixtures
 * each open a new database in a temporary directory: one holds a single value at a time in an
 * untyped column, the other four invoices with damaged values. The damaged ones are read both
 * ways, decode_enum_column keeping the row and try_get_enum failing, while a LogCapture created
 * before the reads collects what is logged.
 */
#include "db/enums.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "records/json_record.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fakton::db {
namespace {

using records::read_json_text;
using records::read_json_value;
using records::write_json_compact;

// The enumeration's name and its members as the JSON writer gives them; the list must also
// read back member for member.
template <class E>
std::string members_json() {
    // Being constexpr, this also requires that the member list can be had at compile time.
    constexpr auto members = records::all_members<E>();
    std::vector<E> list(members.begin(), members.end());
    std::string text = write_json_compact(list);
    // The list goes out and back as one JSON array; the loop below then checks each member alone
    // through to_code and from_code.
    EXPECT_EQ(read_json_text<std::vector<E>>(text), list) << text;
    for (E member : members) EXPECT_EQ(records::from_code<E>(records::to_code(member)), member);
    // The name is put in front so that the expected strings pin it too; the column readers' errors
    // show the same names, as in "for enum KsefStatus".
    return std::string(records::EnumSpec<E>::name) + " " + text;
}

TEST(StoredEnums, CodesInMemberOrder) {
    // Comparing the whole list as text makes a renamed, moved, added or dropped member fail. The
    // codes are what the database stores, so a rename would leave existing rows unreadable.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {members_json<records::KsefStatus>(),
         R"(KsefStatus ["draft","local","ready_to_send","sending","pending","accepted","rejected","synced"])"},
        {members_json<records::InvoiceType>(),
         R"(InvoiceType ["VAT","VAT_CORRECTING","ADVANCE","ADVANCE_CORRECTING","SETTLEMENT","SETTLEMENT_CORRECTING","MARGIN","RR","SIMPLIFIED"])"},
        {members_json<records::DocumentKind>(), R"(DocumentKind ["invoice","proforma"])"},
        {members_json<records::Direction>(), R"(Direction ["issued","received"])"},
        {members_json<records::ProformaStatus>(), R"(ProformaStatus ["pending","realized","cancelled"])"},
        {members_json<records::KsefEnvironment>(), R"(KsefEnvironment ["test","demo","production"])"},
        {members_json<records::AccentColor>(),
         R"(AccentColor ["blue","green","amber","red","purple","pink","teal","indigo","orange","cyan"])"},
        {members_json<records::RecurrenceIntervalType>(),
         R"(RecurrenceIntervalType ["monthly","quarterly","yearly","weekly","custom"])"},
        {members_json<records::RecurringStatus>(), R"(RecurringStatus ["active","paused","completed","cancelled"])"},
        {members_json<records::RecurringMode>(), R"(RecurringMode ["draft","ready_to_send"])"},
        {members_json<records::SmtpEncryption>(), R"(SmtpEncryption ["tls","starttls","none"])"},
        {members_json<records::EmailLanguage>(), R"(EmailLanguage ["pl","en","de"])"},
        {members_json<records::PaymentAdjustmentKind>(), R"(PaymentAdjustmentKind ["charge","deduction"])"},
        {members_json<records::PaymentAdjustmentOrigin>(), R"(PaymentAdjustmentOrigin ["manual","line_deposits"])"},
        {members_json<records::MonthDateMode>(), R"(MonthDateMode ["issue","sale"])"},
    };
    for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);

    EXPECT_EQ(write_json_compact(records::KsefStatus{}), R"("draft")");  // index 0 is written as its code
    EXPECT_EQ(records::invoice_type_all.size(), 9u);
    // Counted from zero, index 5 is the sixth code in the invoice type list above.
    EXPECT_EQ(records::as_str(records::invoice_type_all[5]), "SETTLEMENT_CORRECTING");
    // The debug name is a separate spelling from the stored code: "Production" against
    // "production".
    EXPECT_EQ(records::debug_name(records::KsefEnvironment::production), "Production");
    EXPECT_EQ(records::debug_name(records::KsefEnvironment::test), "Test");
}

template <class E>
std::string parse(std::string_view text) {
    // Success is written as "ok " and the member's code, converted back from the enum, so it
    // cannot be taken for an error sentence: "sale" gives "ok sale".
    auto member = records::parse_enum<E>(text);
    return member ? "ok " + std::string(records::to_code(*member)) : member.error();
}

TEST(StoredEnums, ParserAcceptsExactCodesAndRefusesWithItsSentence) {
    struct Case {
        // A plain function pointer lets one table mix enumerations, since each instance of the
        // template above has the same signature.
        std::string (*parse)(std::string_view);
        const char* input;
        const char* expected;
    };
    // Matching is exact: a capital letter or a leading blank is enough to be refused. The sentence
    // quotes the input unchanged, so an empty one appears as '', and lists the allowed codes in
    // member order.
    const std::vector<Case> cases = {
        {parse<records::KsefStatus>, "ready_to_send", "ok ready_to_send"},
        {parse<records::KsefStatus>, "Draft",
         "Nieznany status KSeF: 'Draft'. Dozwolone: draft, local, ready_to_send, sending, pending, accepted, "
         "rejected, synced"},
        {parse<records::KsefStatus>, " draft",
         "Nieznany status KSeF: ' draft'. Dozwolone: draft, local, ready_to_send, sending, pending, accepted, "
         "rejected, synced"},
        {parse<records::InvoiceType>, "SIMPLIFIED", "ok SIMPLIFIED"},
        {parse<records::InvoiceType>, "SETTLEMENT_CORRECTING", "ok SETTLEMENT_CORRECTING"},
        {parse<records::InvoiceType>, "vat",
         "Nieznany typ faktury: 'vat'. Dozwolone: VAT, VAT_CORRECTING, ADVANCE, ADVANCE_CORRECTING, SETTLEMENT, "
         "SETTLEMENT_CORRECTING, MARGIN, RR, SIMPLIFIED"},
        {parse<records::Direction>, "out", "Nieznany kierunek: 'out'. Dozwolone: issued, received"},
        {parse<records::ProformaStatus>, "done",
         "Nieznany status pro-formy: 'done'. Dozwolone: pending, realized, cancelled"},
        {parse<records::KsefEnvironment>, "prod",
         "Nieprawidłowe środowisko KSeF: 'prod'. Dozwolone: test, demo, production"},
        {parse<records::KsefEnvironment>, "", "Nieprawidłowe środowisko KSeF: ''. Dozwolone: test, demo, production"},
        {parse<records::SmtpEncryption>, "ssl", "Nieznane szyfrowanie SMTP: 'ssl'. Dozwolone: tls, starttls, none"},
        {parse<records::EmailLanguage>, "PL", "Nieznany język emaila: 'PL'. Dozwolone: pl, en, de"},
        {parse<records::PaymentAdjustmentKind>, "fee",
         "Nieznany rodzaj pozycji rozliczenia: 'fee'. Dozwolone: charge, deduction"},
        {parse<records::PaymentAdjustmentOrigin>, "auto",
         "Nieznane pochodzenie pozycji rozliczenia: 'auto'. Dozwolone: manual, line_deposits"},
        {parse<records::MonthDateMode>, "Sale", "Nieprawidłowa wartość trybu daty: 'Sale'. Dozwolone: issue, sale"},
        {parse<records::MonthDateMode>, "sale", "ok sale"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.parse(c.input), c.expected) << c.input;
}

// ---------------------------------------------------------------- database columns

class EnumColumnsTest : public ::testing::Test {
protected:
    EnumColumnsTest() : db_((dir_ / "enums.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE) {
        // `v` has no declared type, so SQLite keeps each value in the storage class it was
        // inserted with. In a TEXT column the number 0 would become the text '0' and the type
        // mismatch cases could not be built.
        db_.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v)");
    }

    // The row's column `v` after inserting it by `value_sql`.
    template <class F>
    auto with_value(const std::string& value_sql, F&& read) {
        // Emptying the table first lets one test call this many times with the same id 1.
        // `value_sql` is pasted in as an SQL expression, so callers bring their own quotes and may
        // use NULL, X'..' or ||.
        db_.exec("DELETE FROM t");
        db_.exec("INSERT INTO t (id, v) VALUES (1, " + value_sql + ")");
        SQLite::Statement row(db_, "SELECT id, v FROM t");
        EXPECT_TRUE(row.executeStep());
        // The statement ends with this function, so whatever `read` returns must not refer to the
        // row.
        return read(row);
    }

    // The order of these two matters: the directory must exist before the database is opened in
    // it, and members are destroyed in reverse, so the database closes first.
    test::TempDir dir_;
    SQLite::Database db_;
};

template <class E>
std::string strict(SQLite::Statement& row) {
    // Folds the result the same way as parse, but from a column, so it can be handed to with_value
    // as it is.
    auto member = read_enum_column<E>(row.getColumn("v"));
    return member ? "ok " + std::string(records::to_code(*member)) : member.error();
}

// Case, blanks, null and numbers: refused alike by the parser, the JSON reader and the
// column reader; the exact code accepted by all three.
TEST_F(EnumColumnsTest, EveryReaderTakesOnlyTheExactCode) {
    for (const char* text : {"Draft", "DRAFT", " draft", "draft ", ""}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(records::parse_enum<records::KsefStatus>(text));
        // The three readers refuse the same inputs but not in the same words: the JSON reader
        // lists the codes in backquotes, the column reader names the enumeration.
        EXPECT_EQ(records::read_json_value<records::KsefStatus>(nlohmann::json(text)).error(),
                  "unknown variant `" + std::string(text) +
                      "`, expected one of `draft`, `local`, `ready_to_send`, `sending`, `pending`, `accepted`, "
                      "`rejected`, `synced`");
        EXPECT_EQ(with_value("'" + std::string(text) + "'", strict<records::KsefStatus>),
                  "invalid value \"" + std::string(text) + "\" for enum KsefStatus");
    }
    EXPECT_EQ(records::parse_enum<records::KsefStatus>("draft"), records::KsefStatus::draft);
    EXPECT_EQ(records::read_json_text<records::KsefStatus>(R"("draft")"), records::KsefStatus::draft);
    // A map with the code as its only key and null as its value is a second accepted JSON spelling
    // of a member.
    EXPECT_EQ(records::read_json_text<records::KsefStatus>(R"({"draft":null})"), records::KsefStatus::draft);
    EXPECT_EQ(with_value("'draft'", strict<records::KsefStatus>), "ok draft");

    struct JsonCase {
        const char* input;
        const char* expected;
    };
    // These are the limits of the map form: the value must be null and there must be exactly one
    // key, so an empty map and one with two keys give the same error. Numbers are refused, so a
    // member's index is no substitute for its code.
    for (const auto& c : std::vector<JsonCase>{
             {"0", "invalid type: integer `0`, expected string or map"},
             {"null", "invalid type: null, expected string or map"},
             {"[\"draft\"]", "invalid type: sequence, expected string or map"},
             {R"({"draft":0})", "invalid type: integer `0`, expected unit"},
             {R"({"draft":null,"local":null})", "invalid value: map, expected map with a single key"},
             {"{}", "invalid value: map, expected map with a single key"},
         })
        EXPECT_EQ(records::read_json_value<records::KsefStatus>(nlohmann::json::parse(c.input)).error(), c.expected)
            << c.input;

    // NULL and other storage classes are refused for their type, before any code is compared; a
    // blob fails whatever its bytes are.
    EXPECT_EQ(with_value("NULL", strict<records::KsefStatus>), "unexpected NULL, expected TEXT");
    EXPECT_EQ(with_value("0", strict<records::KsefStatus>), "mismatched types: expected TEXT, found INTEGER");
    EXPECT_EQ(with_value("X'6472616674'", strict<records::KsefStatus>), "mismatched types: expected TEXT, found BLOB");
}

TEST_F(EnumColumnsTest, StrictReaderQuotesTheStoredTextAndNamesTheEnumeration) {
    EXPECT_EQ(with_value("'Active'", strict<records::RecurringStatus>),
              "invalid value \"Active\" for enum RecurringStatus");
    // SQL text has no backslash escapes, so the stored value is a, a quote, b, a backslash and a
    // line feed. The error escapes the last two and the quote, which keeps the message on one
    // line.
    EXPECT_EQ(with_value("'a\"b\\' || char(10)", strict<records::AccentColor>),
              "invalid value \"a\\\"b\\\\\\n\" for enum AccentColor");
    EXPECT_EQ(with_value("'SETTLEMENT_CORRECTING'", strict<records::InvoiceType>), "ok SETTLEMENT_CORRECTING");

    // For a column that may be empty, NULL is a successful read without a value, while an empty
    // string is still an invalid code.
    auto optional = [](SQLite::Statement& row) {
        return read_optional_enum_column<records::ProformaStatus>(row.getColumn("v"));
    };
    EXPECT_EQ(with_value("NULL", optional).value(), std::nullopt);
    EXPECT_EQ(with_value("'pending'", optional).value(), records::ProformaStatus::pending);
    EXPECT_EQ(with_value("''", optional).error(), "invalid value \"\" for enum ProformaStatus");
}

TEST_F(EnumColumnsTest, WriterBindsTheCodeAsText) {
    // The column is untyped here as well, so typeof() below shows what was really bound and not a
    // conversion by the column.
    SQLite::Statement insert(db_, "INSERT INTO t (id, v) VALUES (?, ?)");
    insert.bind(1, 2);
    bind_enum(insert, 2, records::RecurrenceIntervalType::quarterly);
    insert.exec();
    // A statement that has run must be reset before it runs again. Its bindings survive the reset,
    // which is why both parameters are bound anew.
    insert.reset();
    insert.bind(1, 3);
    // An optional without a member is bound as SQL NULL, not as an empty string, which the readers
    // would refuse.
    bind_enum(insert, 2, std::optional<records::ProformaStatus>{});
    insert.exec();
    SQLite::Statement read(db_, "SELECT typeof(v), v FROM t ORDER BY id");
    ASSERT_TRUE(read.executeStep());
    // Row 2 holds the code as text; binding the enum's number would give "integer".
    EXPECT_EQ(read.getColumn(0).getString(), "text");
    EXPECT_EQ(read_enum_column<records::RecurrenceIntervalType>(read.getColumn(1)),
              records::RecurrenceIntervalType::quarterly);
    ASSERT_TRUE(read.executeStep());
    EXPECT_EQ(read.getColumn(0).getString(), "null");
}

// ---------------------------------------------------------------- month date mode

TEST_F(EnumColumnsTest, MonthDateExpressionPlacesInvoicesInTheirMonth) {
    // The prefix is put before each column name, so the same expression works with a table alias
    // and without one.
    EXPECT_EQ(date_expr(records::MonthDateMode::issue, "i."), "i.issue_date");
    EXPECT_EQ(date_expr(records::MonthDateMode::issue, ""), "issue_date");
    // SQLite's MIN with two arguments is NULL if either is NULL, so an invoice without period_end
    // falls through to the last argument, its issue date.
    EXPECT_EQ(date_expr(records::MonthDateMode::sale, "i."),
              "COALESCE(i.sale_date, MIN(i.period_end, i.issue_date), i.issue_date)");
    EXPECT_EQ(date_expr(records::MonthDateMode::sale, ""),
              "COALESCE(sale_date, MIN(period_end, issue_date), issue_date)");

    // In sale mode, invoice 1 takes its period end of 31 March, earlier than its issue date;
    // invoice 2 takes the issue date, 2 April, as its period ends later; invoice 3 has only the
    // issue date; invoice 4 has a sale date, which wins over the rest. Dates written as YYYY-MM-DD
    // compare correctly as text.
    db_.exec(
        "CREATE TABLE invoices (id INTEGER PRIMARY KEY, issue_date TEXT, sale_date TEXT, period_end TEXT);"
        "INSERT INTO invoices VALUES (1, '2025-04-02', NULL, '2025-03-31');"
        "INSERT INTO invoices VALUES (2, '2025-04-02', NULL, '2025-04-30');"
        "INSERT INTO invoices VALUES (3, '2025-04-02', NULL, NULL);"
        "INSERT INTO invoices VALUES (4, '2025-04-02', '2025-02-10', '2025-03-31');");
    auto months = [&](records::MonthDateMode mode) {
        // substr counts from 1, so the first seven characters are the year and month: '2025-03-31'
        // gives 2025-03.
        SQLite::Statement q(db_, "SELECT substr(" + date_expr(mode, "i.") + ", 1, 7) FROM invoices i ORDER BY id");
        std::string out;
        while (q.executeStep()) out += q.getColumn(0).getString() + " ";
        return out;
    };
    EXPECT_EQ(months(records::MonthDateMode::sale), "2025-03 2025-04 2025-04 2025-02 ");
    // Issue mode ignores the other two dates, so the same four invoices all fall in April.
    EXPECT_EQ(months(records::MonthDateMode::issue), "2025-04 2025-04 2025-04 2025-04 ");
}

// ---------------------------------------------------------------- tolerant reading

// A list row of invoices, written only.
struct ListRow {
    std::int64_t id;
    records::Decoded<records::KsefStatus> ksef_status;
    records::Decoded<records::InvoiceType> invoice_type;
    // The optional is inside, so NULL counts as a readable value and is written as null, unlike
    // invoice_type, where NULL is unreadable.
    records::Decoded<std::optional<records::ProformaStatus>> proforma_status;
    static const auto& json_spec() {
        using records::field;
        // Built once, on the first call. The order of the fields here is the order of the keys in
        // the JSON compared below.
        static const auto spec = records::json_record<ListRow>(
            "ListRow", records::field("id", &ListRow::id), field("ksef_status", &ListRow::ksef_status),
            field("invoice_type", &ListRow::invoice_type), field("proforma_status", &ListRow::proforma_status));
        return spec;
    }
};

class TolerantColumnsTest : public ::testing::Test {
protected:
    TolerantColumnsTest() : db_((dir_ / "tolerant.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE) {
        // Only `direction` is untyped, so the blob and the number 7 keep their storage class. The
        // CAST in row 4 makes a value that SQLite calls TEXT though its bytes are not valid UTF-8.
        // No column is NOT NULL, which is what lets row 2 stand for a damaged record.
        db_.exec(
            "CREATE TABLE invoices (id INTEGER PRIMARY KEY, ksef_status TEXT, invoice_type TEXT, "
            "proforma_status TEXT, direction);"
            "INSERT INTO invoices VALUES (1, 'accepted', 'VAT', NULL, 'issued');"
            "INSERT INTO invoices VALUES (2, 'archived', NULL, '', 'received');"
            "INSERT INTO invoices VALUES (3, 'draft', 'SIMPLIFIED', 'pending', X'00FF');"
            "INSERT INTO invoices VALUES (4, CAST(X'C328' AS TEXT), 'VAT', 'realized', 7);");
    }

    // Runs `read` on the row with that id.
    template <class F>
    auto on_row(std::int64_t id, F&& read) {
        // All columns are selected so that `read` can ask for any of them by name. The row must
        // exist, and the result must not refer to the statement, which ends here.
        SQLite::Statement row(db_, "SELECT * FROM invoices WHERE id = ?");
        row.bind(1, id);
        EXPECT_TRUE(row.executeStep());
        return read(row);
    }

    test::TempDir dir_;
    SQLite::Database db_;
};

TEST_F(TolerantColumnsTest, RawColumnTellsTheFourCasesApart) {
    struct Case {
        std::int64_t id;
        const char* column;
        RawColumn::Kind kind;
        const char* for_log;
        const char* for_display;
    };
    // The log form says what is wrong and quotes the value only when it is text; the display form
    // is the text itself or one fixed placeholder. A column missing from the result is reported as
    // not_text instead of throwing.
    for (const auto& c : std::vector<Case>{
             {1, "ksef_status", RawColumn::Kind::text, "'accepted'", "accepted"},
             {2, "invoice_type", RawColumn::Kind::null,
              "SQL NULL w kolumnie NOT NULL (uszkodzony zapis, import lub odtworzenie kopii)", "<nieczytelna>"},
             {2, "proforma_status", RawColumn::Kind::empty, "pusty łańcuch zamiast wartości słownikowej",
              "<nieczytelna>"},
             {3, "direction", RawColumn::Kind::not_text,
              "wartość nie do odczytania jako tekst (BLOB lub błędne UTF-8)", "<nieczytelna>"},
             {4, "ksef_status", RawColumn::Kind::not_text,
              "wartość nie do odczytania jako tekst (BLOB lub błędne UTF-8)", "<nieczytelna>"},
             {1, "no_such_column", RawColumn::Kind::not_text,
              "wartość nie do odczytania jako tekst (BLOB lub błędne UTF-8)", "<nieczytelna>"},
         }) {
        RawColumn raw = on_row(c.id, [&](SQLite::Statement& row) { return read_raw_column(row, c.column); });
        EXPECT_EQ(raw.kind, c.kind) << c.id << " " << c.column;
        EXPECT_EQ(raw.for_log(), c.for_log) << c.id << " " << c.column;
        EXPECT_EQ(raw.for_display(), c.for_display) << c.id << " " << c.column;
    }
}

TEST_F(TolerantColumnsTest, ListRowsKeepUnreadableValuesAndLogOnceEach) {
    test::LogCapture logs;
    std::vector<std::string> rows;
    // Row 4 is left out; its invalid UTF-8 is covered by the raw column test above.
    SQLite::Statement q(db_, "SELECT * FROM invoices WHERE id <= 3 ORDER BY id");
    while (q.executeStep()) {
        std::int64_t id = q.getColumn("id").getInt64();
        // Initialisers in braces are evaluated from left to right, so the log lines come in the
        // order of the columns, as the expected messages require.
        ListRow row{id, decode_enum_column<records::KsefStatus>(q, "ksef_status", id),
                    decode_enum_column<records::InvoiceType>(q, "invoice_type", id),
                    decode_enum_column<std::optional<records::ProformaStatus>>(q, "proforma_status", id)};
        rows.push_back(records::write_json_compact(row));
    }
    // Row 2 stays in the list though all three of its codes are unreadable. Stored text such as
    // 'archived' is shown as it is, while NULL and the empty string become the placeholder.
    EXPECT_EQ(rows, (std::vector<std::string>{
                        R"({"id":1,"ksef_status":"accepted","invoice_type":"VAT","proforma_status":null})",
                        R"({"id":2,"ksef_status":{"unreadable":"archived"},"invoice_type":{"unreadable":"<nieczytelna>"},)"
                        R"("proforma_status":{"unreadable":"<nieczytelna>"}})",
                        R"({"id":3,"ksef_status":"draft","invoice_type":"SIMPLIFIED","proforma_status":"pending"})",
                    }));

    std::vector<std::string> messages;
    // One line at error level for each bad value: the three come from row 2. The NULL
    // proforma_status of row 1 logs nothing, and the blob in row 3 is in a column that is not read
    // here.
    for (const auto& line : logs.lines("app_lib::db")) {
        EXPECT_EQ(line.level, spdlog::level::err);
        messages.push_back(line.message);
    }
    // Each message gives the column, the log form of the value, the row id and the strict reader's
    // error as the cause.
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "Nieczytelna wartość ksef_status: 'archived' w wierszu id=2: invalid value \"archived\" "
                            "for enum KsefStatus",
                            "Nieczytelna wartość invoice_type: SQL NULL w kolumnie NOT NULL (uszkodzony zapis, "
                            "import lub odtworzenie kopii) w wierszu id=2: unexpected NULL, expected TEXT",
                            "Nieczytelna wartość proforma_status: pusty łańcuch zamiast wartości słownikowej w "
                            "wierszu id=2: invalid value \"\" for enum ProformaStatus",
                        }));
}

TEST_F(TolerantColumnsTest, SingleRecordReadsFailWithTheColumnAndTheCause) {
    test::LogCapture logs;
    EXPECT_EQ(on_row(1, [](SQLite::Statement& row) { return try_get_enum<records::KsefStatus>(row, "ksef_status"); }),
              records::KsefStatus::accepted);
    EXPECT_EQ(on_row(1,
                     [](SQLite::Statement& row) {
                         // Asked for as an optional, NULL is a value and not a failure, so the log
                         // is still empty afterwards.
                         return try_get_enum<std::optional<records::ProformaStatus>>(row, "proforma_status");
                     })
                  .value(),
              std::nullopt);
    EXPECT_TRUE(logs.lines("app_lib::db").empty());

    // The returned error carries the display form of the value, here the placeholder, followed by
    // the cause in brackets.
    EXPECT_EQ(
        on_row(3, [](SQLite::Statement& row) { return try_get_enum<records::Direction>(row, "direction"); }).error(),
        "Nieprawidłowa wartość direction: '<nieczytelna>' (mismatched types: expected TEXT, found BLOB)");
    EXPECT_EQ(
        on_row(2, [](SQLite::Statement& row) { return try_get_enum<records::KsefStatus>(row, "ksef_status"); }).error(),
        "Nieprawidłowa wartość ksef_status: 'archived' (invalid value \"archived\" for enum KsefStatus)");
    // The number 7 gets the same placeholder as the blob; only the cause tells INTEGER from BLOB.
    EXPECT_EQ(
        on_row(4, [](SQLite::Statement& row) { return try_get_enum<records::Direction>(row, "direction"); }).error(),
        "Nieprawidłowa wartość direction: '<nieczytelna>' (mismatched types: expected TEXT, found INTEGER)");

    // The three failed reads each leave one line, in the order they were made. The size is
    // asserted first because the lines are then indexed.
    auto lines = logs.lines("app_lib::db");
    ASSERT_EQ(lines.size(), 3u);
    // The log has the longer description where the returned error has only the placeholder. For
    // 'archived', which is readable text, the two are the same.
    EXPECT_EQ(lines[0].message,
              "Nieprawidłowa wartość direction: wartość nie do odczytania jako tekst (BLOB lub błędne UTF-8) "
              "(mismatched types: expected TEXT, found BLOB)");
    EXPECT_EQ(lines[1].message,
              "Nieprawidłowa wartość ksef_status: 'archived' (invalid value \"archived\" for enum KsefStatus)");
}

}  // namespace
}  // namespace fakton::db
