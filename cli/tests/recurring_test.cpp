// The recurring schedule tools and `process-recurring`: the program on a real database, and the
// tools in process as the MCP server calls them; the daemon's write notice after commands.

#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "cli_fixture.hpp"
#include "commands/recurring.hpp"
#include "daemon_link/daemon_info.hpp"
#include "records/json_record.hpp"
#include "support/fake_daemon.hpp"

namespace fakton::test {
namespace {

namespace chr = std::chrono;
namespace core = commands::recurring;
using nlohmann::json;
using records::KsefEnvironment;

// Shared ground for the tests below. Each one creates schedules through schedule(), acts on them
// with cli(), data() or error() for the command line or mcp() for the agent's tools, then reads
// the database back with column() and invoices(). Setup prepares only the test environment; a test
// that uses production has to call prepare() for it first.
class Recurring : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        prepare(company_, KsefEnvironment::test);
    }

    // A seller address and a buyer, which generated invoices need.
    void prepare(std::int64_t company, KsefEnvironment env) {
        // Matches by id, so the company must already exist in the database of that environment.
        machine_.exec("UPDATE company_config SET street = 'Długa', building_number = '1', postal_code = '00-001', "
                      "city = 'Warszawa', country_code = 'PL' WHERE id = " +
                          std::to_string(company),
                      env);
        // The result of the INSERT is kept as the contractor id that schedule() later puts in its
        // payload. There is one slot per environment, so a second call for the same environment
        // replaces the buyer used from then on.
        contractors_[env] = machine_.exec(
            "INSERT INTO contractors (name, nip, tax_id_type, tax_id_value, country_code, company_id, street, "
            "building_number, postal_code, city) VALUES ('Klient Sp.', '1234563218', 'NIP', '1234563218', 'PL', " +
                std::to_string(company) + ", 'Prosta', '1', '00-001', 'Warszawa')",
            env);
    }

    // A monthly schedule of the company whose next date is `first` (today by default).
    std::int64_t schedule(const std::string& name, const json& extra = json::object(),
                          chr::year_month_day first = core::local_today(), KsefEnvironment env = KsefEnvironment::test,
                          std::int64_t company = 0) {
        // The day of the month is taken from `first`, so the schedule falls on `first` itself:
        // with 15 March the payload says day 15. With the business day preference off, the result
        // doesn't depend on whether the test runs at a weekend.
        json payload = {{"name", name},
                        {"interval_type", "monthly"},
                        {"day_of_month", static_cast<unsigned>(first.day())},
                        {"prefer_business_day", false},
                        {"contractor_id", contractors_[env]},
                        {"payment_method", "transfer"},
                        {"line_items", json::array({{{"name", "Abonament"},
                                                     {"quantity", 1},
                                                     {"unit_net_price", 100},
                                                     {"vat_rate", "23"}}})}};
        // Keys in `extra` replace the defaults above or add to them. The merge is shallow, so
        // passing line_items replaces the whole array.
        payload.update(extra);
        auto read = records::read_json_value<db::models::CreateRecurringInvoicePayload>(payload);
        EXPECT_TRUE(read) << read.error();
        // Counted from `first`, so a later date is this schedule's first one.
        auto made =
            core::create_recurring_invoice_core(machine_.pool(env), company ? company : company_, *read, first);
        // gtest evaluates the streamed text only when the check fails, so error() is not touched
        // on a successful result. The same holds for the other checks here that stream an error.
        EXPECT_TRUE(made) << made.error();
        // Zero stands for a schedule that could not be created; the failed expectation above has
        // already marked the test.
        return made ? made->id : 0;
    }

    // Reads one field of a schedule as text, so numbers are compared as strings such as "1", and
    // NULL comes back as "-". The column name is pasted into the SQL, because a bound parameter
    // can only stand for a value; pass literal names only.
    std::string column(std::int64_t id, const std::string& name) {
        auto conn = machine_.pool().acquire();
        SQLite::Statement st(conn.value()->db(), "SELECT ifnull(" + name + ", '-') FROM recurring_invoices WHERE id = ?");
        st.bind(1, id);
        EXPECT_TRUE(st.executeStep());
        return st.getColumn(0).getString();
    }
    // Counts every invoice in the environment's database, whatever its company, including those a
    // test added as sources. Compare it with an earlier count or a known number of added rows.
    std::int64_t invoices(KsefEnvironment env = KsefEnvironment::test) {
        auto conn = machine_.pool(env).acquire();
        return conn.value()->db().execAndGet("SELECT count(*) FROM invoices").getInt64();
    }

    // Runs a tool inside the test process rather than starting the program. A company of 0 means
    // the fixture's own company, as in schedule().
    AgentReply mcp(std::string_view name, const json& args, KsefEnvironment env = KsefEnvironment::test,
                   std::int64_t company = 0) {
        return call_as_agent(machine_, name, args, env, company ? company : company_);
    }

    // Buyer id by environment, filled by prepare(). Looking up an environment that was not
    // prepared inserts 0, which is no buyer made here.
    std::map<KsefEnvironment, std::int64_t> contractors_;
};

// The day is added on the day count rather than on the day field, so a month end rolls over: 31
// January gives 1 February.
chr::year_month_day tomorrow() { return chr::year_month_day{chr::sys_days{core::local_today()} + chr::days{1}}; }

// Each source invoice below has one property that rules it out, while `source` stays acceptable,
// so a case built on it can fail only because of its arguments. The error texts are compared in
// full, so rewording a message means changing it here too.
TEST_F(Recurring, FromInvoiceRefusesWhatItCannotStore) {
    const auto source = machine_.add_invoice(company_, "FV/1");
    // An invoice of another company must be answered exactly like an id that does not exist, apart
    // from the number in the text.
    const auto other = machine_.add_invoice(machine_.add_company("Inna"), "FV/OBCA");
    const auto proforma = machine_.add_invoice(company_, "PF/1");
    // Pro forma is marked in document_kind, while the correction and RR cases below change
    // invoice_type. The rows are altered directly after being added as ordinary invoices.
    machine_.exec("UPDATE invoices SET document_kind = 'proforma' WHERE id = " + std::to_string(proforma));
    const auto correction = machine_.add_invoice(company_, "KOR/1");
    machine_.exec("UPDATE invoices SET invoice_type = 'VAT_CORRECTING' WHERE id = " + std::to_string(correction));
    const auto rr = machine_.add_invoice(company_, "RR/1");
    machine_.exec("UPDATE invoices SET invoice_type = 'RR' WHERE id = " + std::to_string(rr));
    const auto other_payment = machine_.add_invoice(company_, "FV/2");
    machine_.exec("UPDATE invoices SET payment_method = 'other', payment_description = NULL WHERE id = " +
                  std::to_string(other_payment));
    const auto deposit = machine_.add_invoice(company_, "FV/3");
    // Only the deposit is at fault: 0.125 has three decimal places. The amounts agree with each
    // other, 10 net plus 23% tax of 2.3 making 12.3 gross, so they give no other reason to refuse.
    machine_.exec(
        "INSERT INTO invoice_line_items (invoice_id, line_number, name, quantity, unit_net_price, vat_rate, net_amount, "
        "vat_amount, gross_amount, deposit_per_unit) VALUES (" +
        std::to_string(deposit) + ", 1, 'Butelka', 1, 10, '23', 10, 2.3, 12.3, 0.125)");

    // Common ending of the correction and RR messages; the pro forma message has its own advice
    // instead.
    const std::string closing = " Utwórz harmonogram na podstawie faktury VAT, zaliczkowej albo z procedurą marży.";
    // `args` holds only what is special to a case. The loop adds the invoice id and the name, so a
    // case cannot vary the name.
    struct Case {
        std::int64_t invoice;
        json args;
        std::string error;
    };
    // Numeric cases sit just outside the limits: 32 for a day up to 31, 0 and 8 for a weekday of 1
    // to 7, and -1 for payment days, where 0 is still allowed. Cases pairing a bad argument with a
    // missing invoice fix the order of the checks, since only the first failure is reported.
    const std::vector<Case> cases = {
        {source, {{"interval_type", "Monthly"}},
         "Nieprawidłowy interval_type: 'Monthly'. Dozwolone: monthly, quarterly, yearly, weekly, custom"},
        {source, {{"mode", "queued"}}, "Nieprawidłowy mode: 'queued'. Dozwolone: draft, ready_to_send"},
        {source, {{"day_of_month", 32}}, "day_of_month musi być w zakresie 1-31, podano: 32"},
        {source, {{"day_of_week", 0}}, "day_of_week musi być w zakresie 1-7 (1=Pon..7=Ndz), podano: 0"},
        {source, {{"day_of_week", 8}}, "day_of_week musi być w zakresie 1-7 (1=Pon..7=Ndz), podano: 8"},
        {source, {{"interval_value", 0}}, "interval_value musi być >= 1, podano: 0"},
        {source, {{"max_occurrences", 0}}, "max_occurrences musi być >= 1, podano: 0"},
        {source, {{"payment_days", -1}}, "payment_days musi być >= 0, podano: -1"},
        // The tool's own checks come before any reading of the invoice.
        {424242, {{"day_of_month", 0}}, "day_of_month musi być w zakresie 1-31, podano: 0"},
        {424242, json::object(), "Faktura o id=424242 nie istnieje lub nie należy do tej firmy"},
        {other, json::object(), "Faktura o id=" + std::to_string(other) + " nie istnieje lub nie należy do tej firmy"},
        {proforma, json::object(),
         "Nie można utworzyć dokumentu na podstawie pro-formy. Użyj akcji \"Otrzymano wpłatę\", aby przekształcić ją "
         "w fakturę VAT lub zaliczkową."},
        {correction, json::object(),
         "Faktura cykliczna nie obsługuje typu \"Korekta VAT\" (VAT_CORRECTING): korekta musi wskazać fakturę "
         "korygowaną, a harmonogram nie przechowuje powiązań z konkretnymi dokumentami." +
             closing},
        {rr, json::object(),
         "Faktury typu \"VAT RR\" (RR) nie da się wystawić w aplikacji (ten typ przychodzi wyłącznie z KSeF), więc nie "
         "może być podstawą faktury cyklicznej." +
             closing},
        {deposit, json::object(), "Pozycja 1: kaucja za sztukę może mieć najwyżej dwa miejsca po przecinku (jest 0.125)."},
        // Only after the source passed its checks.
        {source, {{"end_date", "2030-01-01"}, {"max_occurrences", 3}},
         "Data końcowa i maksymalna liczba cykli nie mogą być ustawione jednocześnie"},
        {source, {{"end_date", "2030-02-30"}},
         "Nieprawidłowy format daty końcowej: '2030-02-30'. Oczekiwany: YYYY-MM-DD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump() + " " + c.error);
        // A copy, because the table is const and the two required arguments are added per case.
        json args = c.args;
        args["invoice_id"] = c.invoice;
        args["name"] = "Abonament";
        const auto reply = mcp("create_recurring_from_invoice", args);
        // A fatal check, since error() on the next line may only be read when the call was
        // refused.
        ASSERT_FALSE(reply.value);
        EXPECT_EQ(reply.value.error(), c.error);
    }
    // The payment form check answers in its own words; nothing was stored by any refusal.
    const auto payment = mcp("create_recurring_from_invoice", {{"invoice_id", other_payment}, {"name", "X"}});
    ASSERT_FALSE(payment.value);
    EXPECT_EQ(payment.value.error(), "Forma płatności \"Inne\" wymaga opisu płatności (OpisPlatnosci w FA(3))");
    auto conn = machine_.pool().acquire();
    EXPECT_EQ(conn.value()->db().execAndGet("SELECT count(*) FROM recurring_invoices").getInt64(), 0);
    // Arguments of the wrong kind never reach the handler.
    EXPECT_EQ(mcp("create_recurring_from_invoice", {{"invoice_id", source}}).value.error(),
              "failed to deserialize parameters: Brak wymaganego pola „name”.");
    // 1 shifted left by 40 is 1099511627776, which fits a JSON integer but not this field. It is
    // therefore turned away while the parameters are read, with a different message from the 1-31
    // range check that 32 meets above.
    EXPECT_EQ(mcp("create_recurring_from_invoice", {{"invoice_id", source}, {"name", "X"}, {"day_of_month", 1ll << 40}})
                  .value.error(),
              "failed to deserialize parameters: Pole „day_of_month”: oczekiwano liczby całkowitej, a podano liczbę "
              "1099511627776, spoza zakresu.");
}

// The agent counts 1 = Monday .. 7 = Sunday; the schedule stores 0 = Monday and starts on that weekday.
TEST_F(Recurring, FromInvoiceWeekdayIsTheOneNamed) {
    const auto source = machine_.add_invoice(company_, "FV/1");
    // Both ends of the week are tried, where a shift by one would show: 1 must be stored as 0 and
    // 7 as 6.
    for (const auto& [given, weekday] : {std::pair{1, chr::Monday}, std::pair{7, chr::Sunday}}) {
        SCOPED_TRACE(given);
        // An empty name is accepted and kept as it is, unlike a missing one, which is refused as a
        // required field.
        const auto reply = mcp("create_recurring_from_invoice", {{"invoice_id", source},
                                                                 {"name", ""},
                                                                 {"interval_type", "weekly"},
                                                                 {"day_of_week", given}});
        ASSERT_TRUE(reply.value) << reply.value.error();
        const json& made = *reply.value;
        EXPECT_EQ(made["day_of_week"], given - 1);
        EXPECT_EQ(made["name"], "");
        EXPECT_EQ(made["status"], "active");
        EXPECT_EQ(made["mode"], "draft");
        auto date = core::parse_schedule_date(made["next_occurrence_date"].get<std::string>());
        ASSERT_TRUE(date);
        EXPECT_EQ(chr::weekday{chr::sys_days{*date}}, weekday);
        const auto days = (chr::sys_days{*date} - chr::sys_days{core::local_today()}).count();
        // Today itself counts as a first date. On a Monday, weekday 1 gives 0 days and weekday 7
        // gives 6; a result of 7 would mean that a week had been skipped.
        EXPECT_TRUE(days >= 0 && days < 7) << days;
    }
}

// No agent makes invoices that go to KSeF on their own in production unless the user allowed
// agent writes there; a draft schedule needs no switch.
TEST_F(Recurring, QueuedSchedulesInProductionNeedTheSwitch) {
    // This company is separate from company_, which lives in the test environment, so every call
    // below names both the environment and the company.
    const auto prod = machine_.add_company("Firma", KsefEnvironment::production);
    prepare(prod, KsefEnvironment::production);
    const auto source = machine_.add_invoice(prod, "FV/1", "2026-03-10", KsefEnvironment::production);
    const json queued = {{"invoice_id", source}, {"name", "Co miesiac"}, {"mode", "ready_to_send"}};
    auto refused = mcp("create_recurring_from_invoice", queued, KsefEnvironment::production, prod);
    ASSERT_FALSE(refused.value);
    EXPECT_EQ(error_code_of(refused.value.error()), "PRODUCTION_WRITES_DISABLED");
    auto draft = mcp("create_recurring_from_invoice", {{"invoice_id", source}, {"name", "Szkic"}},
                     KsefEnvironment::production, prod);
    ASSERT_TRUE(draft.value) << draft.value.error();
    EXPECT_EQ((*draft.value)["mode"], "draft");

    // A queued schedule the user made: the agent may neither generate it nor resume it.
    const auto users = schedule("Uzytkownika", {{"mode", "ready_to_send"}}, core::local_today(),
                                KsefEnvironment::production, prod);
    // The order matters. Generation is tried while the schedule is active and resuming after the
    // pause, so neither can be refused merely for the wrong status. The refused resume leaves the
    // schedule paused, ready for the successful one at the end.
    for (const char* name : {"generate_recurring", "pause_recurring", "resume_recurring"}) {
        SCOPED_TRACE(name);
        auto reply = mcp(name, {{"id", users}}, KsefEnvironment::production, prod);
        // Compared through string_view, because == on two char pointers would compare addresses
        // rather than text.
        if (std::string_view(name) == "pause_recurring") {
            EXPECT_TRUE(reply.value) << reply.value.error();  // stopping it is always allowed
        } else {
            ASSERT_FALSE(reply.value);
            EXPECT_EQ(error_code_of(reply.value.error()), "PRODUCTION_WRITES_DISABLED");
        }
    }
    // The one invoice is the source added above; neither the draft schedule nor the refused
    // generation produced another.
    EXPECT_EQ(invoices(KsefEnvironment::production), 1);

    // Written to the production database after the refusals. The next call, with the same
    // arguments as the first, must already see it.
    machine_.exec("INSERT INTO app_preferences (key, value) VALUES ('mcp_production_writes_enabled', 'true')",
                  KsefEnvironment::production);
    auto allowed = mcp("create_recurring_from_invoice", queued, KsefEnvironment::production, prod);
    ASSERT_TRUE(allowed.value) << allowed.value.error();
    EXPECT_EQ((*allowed.value)["mode"], "ready_to_send");
    EXPECT_TRUE(mcp("resume_recurring", {{"id", users}}, KsefEnvironment::production, prod).value);
}

TEST_F(Recurring, ScheduleToolsOnTheCommandLine) {
    const auto id = schedule("Hosting");
    const std::string sid = std::to_string(id);
    // A schedule of a second company in the same database, which must stay out of the list read
    // next.
    schedule("Obcy", json::object(), core::local_today(), KsefEnvironment::test, machine_.add_company("Inna"));
    const auto list = data({"list-recurring"});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["name"], "Hosting");
    EXPECT_EQ(data({"get-recurring", sid})["status"], "active");

    // Walks through the status rules: only a paused schedule can be resumed, only an active one
    // paused or generated. Each refusal names the current status, and the calls depend on the
    // state left by the one before.
    EXPECT_EQ(error({"resume-recurring", sid}),
              "Można wznowić tylko wstrzymaną fakturę cykliczną (obecny status: active)");
    EXPECT_EQ(data({"pause-recurring", sid})["status"], "paused");
    EXPECT_EQ(error({"pause-recurring", sid}), "Można wstrzymać tylko aktywną fakturę cykliczną (obecny status: paused)");
    EXPECT_EQ(error({"generate-recurring", sid}), "Faktura cykliczna nie jest aktywna (status: paused)");

    // Resumed after its end date: nothing is left, so it completes.
    machine_.exec("UPDATE recurring_invoices SET end_date = '2000-01-01' WHERE id = " + sid);
    const auto resumed = data({"resume-recurring", sid});
    EXPECT_EQ(resumed["status"], "completed");
    EXPECT_TRUE(resumed["next_occurrence_date"].is_null());

    EXPECT_EQ(data({"delete-recurring", sid}), (json{{"deleted", true}, {"id", id}}));
    // Deleting again gives the same answer as the first time, although the schedule can no longer
    // be read. An id that never existed is still an error, as the check on 424242 shows.
    EXPECT_EQ(data({"delete-recurring", sid}), (json{{"deleted", true}, {"id", id}}));
    EXPECT_EQ(error({"get-recurring", sid}), "Faktura cykliczna nie istnieje lub nie należy do aktywnej firmy");
    EXPECT_EQ(error({"delete-recurring", "424242"}), "Faktura cykliczna nie istnieje lub nie należy do aktywnej firmy");
    EXPECT_EQ(data({"list-recurring"}), json::array());
}

TEST_F(Recurring, GenerateTakesAFutureOccurrenceNow) {
    const auto id = schedule("Jutro", json::object(), tomorrow());
    const std::string first = column(id, "next_occurrence_date");
    // Dates are compared as text, which gives calendar order because they are written as
    // YYYY-MM-DD.
    EXPECT_GT(first, core::format_schedule_date(core::local_today()));
    const auto result = cli({"generate-recurring", std::to_string(id)});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const auto made = stdout_json(result)["data"];
    EXPECT_EQ(made["recurring_id"], id);
    EXPECT_TRUE(made["error"].is_null());
    // These keys must be absent altogether when there is nothing to report, whereas `error` is
    // present and null.
    EXPECT_FALSE(made.contains("warnings"));
    EXPECT_FALSE(made.contains("nbp_rate_missing"));
    EXPECT_EQ(invoices(), 1);
    // Taking the occurrence early uses it up: the next date moves past it, so the same occurrence
    // is not left to be issued again when its day comes.
    EXPECT_GT(column(id, "next_occurrence_date"), first);
    EXPECT_EQ(column(id, "occurrences_generated"), "1");
}

// A pause racing the generation that completes the schedule: the completed status stays, so
// no later resume can issue an invoice past the schedule's end.
TEST_F(Recurring, PauseRacingTheLastOccurrence) {
    // Which command gets there first is left to chance, so the race is repeated to give both
    // orders an opportunity to occur.
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        // Rounds share one database and earlier invoices stay, so each round measures from its own
        // starting count.
        const auto before = invoices();
        // Due today and limited to one occurrence, so a single generation completes it.
        const auto id = schedule("Raz", {{"max_occurrences", 1}});
        const std::string sid = std::to_string(id);
        // Both are written by the threads through references and must outlive them; they are read
        // only after both joins.
        ProcessResult generated, paused;
        std::thread generate([&] { generated = cli({"generate-recurring", sid}); });
        std::thread pause([&] { paused = cli({"pause-recurring", sid}); });
        generate.join();
        pause.join();
        const std::string status = column(id, "status");
        // The invoice count tells who won. One more invoice means generation got through, and a
        // pause arriving later must not overwrite "completed". No new invoice means the pause came
        // first and generation was refused.
        if (invoices() == before + 1) {
            EXPECT_EQ(status, "completed") << paused.out;
        } else {
            EXPECT_EQ(status, "paused") << generated.out;
            EXPECT_EQ(invoices(), before);
        }
        (void)cli({"resume-recurring", sid});
        (void)cli({"process-recurring"});
        // If the pause won, the resume and the due pass may issue the one invoice that was still
        // owed, giving before + 1. If generation won, the count was already before + 1 and must
        // not grow.
        EXPECT_LE(invoices(), before + 1);
    }
}

// An agent's generation against `process-recurring` in another process: one invoice per occurrence.
TEST_F(Recurring, AgentGenerationRacingTheDuePass) {
    // Unlike the test above, both sides try to generate, so the outcome is the same whoever wins.
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const auto before = invoices();
        const auto id = schedule("Jeden termin", {{"max_occurrences", 1}});
        ProcessResult pass;
        AgentReply agent;
        std::thread process([&] { pass = cli({"process-recurring"}); });
        // The tool runs on a thread of the test process while the pass is a separate process, so a
        // lock held in memory by one of them could not keep the other out.
        std::thread generate([&] { agent = mcp("generate_recurring", {{"id", id}}); });
        process.join();
        generate.join();
        // Neither reply is checked, because the losing side may differ from round to round; both
        // are printed to explain a failure.
        EXPECT_EQ(invoices(), before + 1) << pass.out << (agent.value ? agent.value->dump() : agent.value.error());
        EXPECT_EQ(column(id, "status"), "completed");
    }
}

class Notices : public Recurring {
protected:
    void SetUp() override {
        Recurring::SetUp();
        const daemon_link::DaemonInfo info{.pid = static_cast<std::uint32_t>(::getpid()),
                                           .version = "0.19.1",
                                           .started_at = {},
                                           .port = daemon_.port(),
                                           .token = daemon_link::AuthToken("t")};
        // Has to follow the base setup, and is fatal: with no info file, the tests that expect
        // zero notices would prove nothing.
        ASSERT_TRUE(daemon_link::write_info(daemon_link::info_path(machine_.data_dir()), info).has_value());
        daemon_.answer("POST", "/data-changed", {.status = 202});
    }
    std::size_t notices() const { return daemon_.seen("/data-changed").size(); }
    FakeDaemon daemon_;
};

TEST_F(Notices, ProcessRecurringReportsEachScheduleAndTellsTheDaemon) {
    const auto none = cli({"process-recurring"});
    ASSERT_EQ(none.status, 0) << none.err;
    // The output is compared byte for byte, so key order, indentation and the final newline are
    // all part of what is kept stable. An empty run still prints the whole document and succeeds.
    EXPECT_EQ(none.out, "{\n  \"data\": [],\n  \"failed_count\": 0,\n  \"generated_count\": 0\n}\n");
    EXPECT_EQ(notices(), 0u);

    const auto good = schedule("Dobry");
    const auto bad = schedule("Zly");
    schedule("Jutro", json::object(), tomorrow());
    // Changed after creation, so the schedule is accepted first and fails only when its invoice is
    // generated.
    machine_.exec("UPDATE recurring_invoices SET invoice_type = 'VAT_CORRECTING' WHERE id = " + std::to_string(bad));
    const auto run = cli({"process-recurring"});
    // One failed schedule is enough for status 3, even though another succeeded, and the JSON
    // document is still printed in full.
    EXPECT_EQ(run.status, 3) << run.out << run.err;
    const auto document = stdout_json(run);
    EXPECT_EQ(document["generated_count"], 1);
    EXPECT_EQ(document["failed_count"], 1);
    // The schedule starting tomorrow is not due and gets no entry: this pass leaves future dates
    // alone, unlike generate-recurring.
    ASSERT_EQ(document["data"].size(), 2u);
    // The order of the entries is not relied on; the failed one is found by its id.
    const json& failed = document["data"][0]["recurring_id"] == bad ? document["data"][0] : document["data"][1];
    const std::string reason = failed["error"];
    EXPECT_TRUE(reason.find("Aplikacja wstrzymała harmonogram.") != std::string::npos) << reason;
    // The summary on standard error must repeat the reason from the JSON word for word, after the
    // schedule's name and id.
    EXPECT_NE(run.err.find("Faktury cykliczne: wygenerowano 1, nie powiodło się 1:\n  - Harmonogram \"Zly\" (#" +
                           std::to_string(bad) + "): " + reason + "\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(column(bad, "status"), "paused");
    EXPECT_EQ(column(good, "occurrences_generated"), "1");
    // One notice covers the whole run, although two schedules changed: one advanced, the other was
    // paused.
    ASSERT_EQ(notices(), 1u);
    EXPECT_EQ(daemon_.seen("/data-changed")[0].body, R"({"environment":"test"})");
}

// After a command that wrote, and only then.
TEST_F(Notices, WritingCommandsTellTheDaemon) {
    // Added straight to the database, not by a command, so it causes no notice itself.
    const auto invoice = machine_.add_invoice(company_, "FV/1");
    data({"list-invoices"});
    // A write that fails has changed nothing, so it must stay as silent as the listing before it.
    error({"delete-contractor", "424242"});
    EXPECT_EQ(notices(), 0u);
    data({"mark-paid", std::to_string(invoice)});
    ASSERT_EQ(notices(), 1u);
    EXPECT_EQ(daemon_.seen("/data-changed")[0].headers.at("Authorization"), "Bearer t");
}

}  // namespace
}  // namespace fakton::test
