// The pro-forma tools through the real program (and the agent's side in process): the yearly
// PF numbering, the list's status filter and limit, cancel and convert with their refusals,
// and a foreign-currency document whose NBP rate could not be stored.

#include <ctime>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cli/registry/registry.hpp"
#include "cli_fixture.hpp"
#include "nbp/rates.hpp"
#include "support/fake_nbp.hpp"

namespace fakton::test {
namespace {

using namespace fakton::cli::registry;

// Creates, lists, cancels and converts pro-formas by two routes that share one database: the
// command-line program, through the fixture's `cli`, `data` and `error`, and the agent's tools,
// through `mcp`, which runs the registry's handler inside the test process. A document made by one
// route can therefore be converted by the other. Rows with an unusual number, status or owner are
// inserted with SQL by `add_row`. NBP is either unreachable, as with no_rates_, or played by
// FakeNbp. CerrCapture shows whether the in-process route wrote to the terminal.
const Entry* by_name(std::string_view name) {
    // Entries open only to the command line are passed over, and a name without a match gives
    // nullptr.
    for (const Entry* e : all())
        if (e->name() == name && e->exposure() != Exposure::cli_only) return e;
    return nullptr;
}

// tm_year counts from 1900, so 126 gives "2026". The year is that of local time.
std::string this_year() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return std::to_string(local.tm_year + 1900);
}

// What the code under test writes on std::cerr while it lives.
class CerrCapture {
public:
    // rdbuf with an argument installs the new buffer and returns the former one, which the
    // destructor puts back. Only output of this process is caught, not that of a program it
    // starts.
    CerrCapture() : old_(std::cerr.rdbuf(text_.rdbuf())) {}
    // The body runs before the members are destroyed, so std::cerr is off text_ by the time its
    // buffer goes away.
    ~CerrCapture() { std::cerr.rdbuf(old_); }
    // A copy would restore the old buffer a second time, possibly while another capture is active.
    CerrCapture(const CerrCapture&) = delete;
    CerrCapture& operator=(const CerrCapture&) = delete;
    [[nodiscard]] std::string text() const { return text_.str(); }

private:
    // Has to stay declared before old_: members are initialized in this order, and the initializer
    // of old_ already uses the buffer of text_.
    std::ostringstream text_;
    std::streambuf* old_;
};

// A pro-forma document the creation core accepts, in PLN unless told otherwise.
std::string document(const std::string& extra = "") {
    // `extra` lands between two keys, so it must end with a comma. The one line gives 2 × 50 = 100
    // net, 23 of VAT and 123 gross, which the conversion test checks.
    return R"({"issue_date": "2026-03-01", "contractor_name": "ACME", "contractor_nip": "5260250274", )" + extra +
           R"("line_items": [{"name": "Usluga", "quantity": 2, "unit_net_price": 50, "vat_rate": "23"}]})";
}

// In EUR with the rate the parties agreed: only the NBP rate of the issue date is fetched after
// the document is stored.
const std::string kEuro =
    R"("currency_code": "EUR", "exchange_rate_info": {"rate": 4.3, "date": "2026-02-27", "table_no": "040/A/NBP/2026"}, )"
    R"("vat_exchange_rate": 4.3, )";

class Proformas : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        // The numbering test does the same for the companies it adds before it creates documents
        // for them.
        machine_.add_company_address(company_);
    }

    // A stored row of the company: `status` is SQL (a quoted code or NULL).
    std::int64_t add_row(std::int64_t company, const std::string& number, const std::string& status,
                         const std::string& issue_date = "2026-03-01", const std::string& kind = "proforma",
                         const std::string& direction = "issued") {
        // Bypasses the create command, so a test can store what that command would not produce,
        // such as a pro-forma without a status or a number in an odd shape. The texts are pasted
        // into the SQL and must not contain quotes, except for `status`, which brings its own.
        return machine_.exec(
            "INSERT INTO invoices (company_id, invoice_number, issue_date, direction, ksef_status, document_kind, "
            "proforma_status, currency_code, net_total, vat_total, gross_total) VALUES (" +
            std::to_string(company) + ", '" + number + "', '" + issue_date + "', '" + direction + "', 'local', '" +
            kind + "', " + status + ", 'PLN', 100, 23, 123)");
    }

    // Company 0 stands for the fixture's own. The id is passed every time because some tests have
    // several companies in the database.
    nlohmann::json create(const std::string& json, std::int64_t company = 0) {
        return data({"--company-id", std::to_string(company ? company : company_), "create-proforma", "--from-json", "-"},
                    json);
    }

    // `where` is pasted in as SQL. No company is added to the condition, so rows of all companies
    // count.
    std::int64_t count(const std::string& where) {
        auto conn = machine_.pool().acquire();
        return conn->db().execAndGet("SELECT COUNT(*) FROM invoices WHERE " + where).getInt64();
    }

    // The agent's call in process.
    util::Result<nlohmann::json> mcp(std::string_view tool, const nlohmann::json& args, nbp::NbpRates& rates) {
        // Kept in a member so that the path outlives the Ctx and the handler made from it.
        data_dir_ = machine_.data_dir();
        Ctx ctx{.data_dir = data_dir_, .company_id = company_, .pool = machine_.pool(), .nbp = rates, .via_mcp = true};
        // A call has two steps, preparing a handler and running it. A refusal from either comes
        // back as plain text, so tests can compare error() without knowing which step refused.
        auto handler = by_name(tool)->prepare_mcp(ctx, args);
        if (!handler) return std::unexpected(handler.error().message);
        return (*handler)();
    }

    std::filesystem::path data_dir_;
    // Has no address to ask, so a rate lookup cannot succeed. Tests on PLN documents pass it only
    // because Ctx needs a rates object.
    nbp::NbpRates no_rates_{nbp::NbpSettings{.base_address = std::nullopt}};
};

TEST_F(Proformas, NumbersFollowTheHighestOfTheYearAndIgnoreEverythingElse) {
    // Numbers are expected to carry the current year, although the documents are dated 2026-03-01.
    const std::string y = this_year();
    const std::string last = std::to_string(std::stoi(y) - 1);
    struct Row {
        std::string number;
        std::string status = "'pending'";
        std::string kind = "proforma";
    };
    struct Case {
        std::vector<Row> stored;
        std::string next;
    };
    // The highest number counts, not how many there are: after 7 and 12 comes 13. Leading zeros
    // are read as a number, so 007 is followed by 8. Lower case, a letter suffix, an extra part,
    // an ordinary invoice and last year's number are all ignored, which leaves 1. Cancelled and
    // realized pro-formas keep their numbers taken, so 9 is followed by 10.
    const std::vector<Case> cases = {
        {{}, "PF/1/" + y},
        {{{"PF/7/" + y}, {"PF/12/" + y}}, "PF/13/" + y},
        {{{"PF/007/" + y}}, "PF/8/" + y},
        {{{"pf/3/" + y}, {"PF/3a/" + y}, {"PF/1/2/" + y}, {"PF/40/" + y, "NULL", "invoice"}, {"PF/30/" + last}},
         "PF/1/" + y},
        {{{"PF/9/" + y, "'cancelled'"}, {"PF/4/" + y, "'realized'"}}, "PF/10/" + y},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.next + " after " + std::to_string(c.stored.size()) + " rows");
        // A company of its own for each case keeps the rows of one case from raising the numbers
        // of the next.
        const auto company = machine_.add_company("Firma " + std::to_string(++n));
        machine_.add_company_address(company);
        // All rows get the same issue date, even the one numbered for last year, so it is the year
        // inside the number that decides whether a row counts.
        for (const Row& row : c.stored) add_row(company, row.number, row.status, "2026-03-01", row.kind);
        // The document's own number, direction, type and kind change nothing.
        const auto created = create(document(R"("invoice_number": "FV/1/2026", "direction": "received", )"
                                             R"("invoice_type": "ADVANCE", "document_kind": "invoice", )"),
                                    company);
        const auto& inv = created["invoice"];
        EXPECT_EQ(inv["invoice_number"], c.next);
        EXPECT_EQ(inv["document_kind"], "proforma");
        EXPECT_EQ(inv["direction"], "issued");
        EXPECT_EQ(inv["invoice_type"], "VAT");
        EXPECT_EQ(inv["proforma_status"], "pending");
        // A PLN document needs no rate, and the key is then absent, not null.
        EXPECT_FALSE(created.contains("nbp_rate_error"));
    }
    // The first document of another company starts its own series.
    EXPECT_EQ(create(document())["invoice"]["invoice_number"], "PF/1/" + y);
}

TEST_F(Proformas, ProcessesCreatingAtOnceTakeDistinctNumbers) {
    // Whole processes share no memory, so a lock inside the program could not keep their numbers
    // apart; that has to be settled through the database.
    constexpr int kProcesses = 4;
    std::vector<ProcessResult> results(kProcesses);
    std::vector<std::thread> threads;
    threads.reserve(kProcesses);
    for (int i = 0; i < kProcesses; ++i)
        threads.emplace_back([&, i] {
            // Each thread writes only its own element of a vector sized beforehand, so no lock is
            // needed. `i` is captured by value because the loop goes on changing it.
            results[i] = machine_.run(CliRun{.args = {"--env", "test", "create-proforma", "--from-json", "-"},
                                             .stdin_text = document()});
        });
    // Joined before the first ASSERT: that would return from the test, and destroying a thread
    // still joinable ends the program.
    for (auto& t : threads) t.join();
    // Processes finish in any order, and a set does not care. Two that took the same number would
    // leave fewer than four entries.
    std::set<std::string> numbers;
    for (const auto& r : results) {
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        numbers.insert(stdout_json(r)["data"]["invoice"]["invoice_number"].get<std::string>());
    }
    std::set<std::string> expected;
    for (int i = 1; i <= kProcesses; ++i) expected.insert("PF/" + std::to_string(i) + "/" + this_year());
    EXPECT_EQ(numbers, expected);
}

TEST_F(Proformas, ListFiltersByStatusBeforeTheLimit) {
    // Issue dates deliberately do not follow the order of the ids, so a list sorted by id instead
    // of newest date first would fail.
    const auto old_pending = add_row(company_, "PF/1/2026", "'pending'", "2026-01-05");
    const auto new_realized = add_row(company_, "PF/2/2026", "'realized'", "2026-03-05");
    const auto new_pending = add_row(company_, "PF/3/2026", "'pending'", "2026-03-01");
    const auto mid_pending = add_row(company_, "PF/4/2026", "'pending'", "2026-02-01");
    // A status a later version writes: this one's schema check would refuse it.
    const auto unreadable = add_row(company_, "PF/5/2026", "'pending'", "2026-02-02");
    machine_.exec("PRAGMA ignore_check_constraints = ON; UPDATE invoices SET proforma_status = 'archived' WHERE id = " +
                  std::to_string(unreadable) + "; PRAGMA ignore_check_constraints = OFF");
    const auto no_status = add_row(company_, "PF/6/2026", "NULL", "2026-02-03");
    // This row and the next two must stay out of the list: an ordinary invoice, a received
    // pro-forma and another company's. They have the latest date of all, so one that slipped in
    // would stand at the top and use up the limit.
    add_row(company_, "FV/1/2026", "NULL", "2026-03-09", "invoice");
    add_row(company_, "PF/7/2026", "'pending'", "2026-03-09", "proforma", "received");
    add_row(machine_.add_company("Inna"), "PF/1/2026", "'pending'", "2026-03-09");
    auto ids = [](const nlohmann::json& rows) {
        std::vector<std::int64_t> out;
        for (const auto& row : rows) out.push_back(row["id"].get<std::int64_t>());
        return out;
    };
    using Ids = std::vector<std::int64_t>;

    const auto all_rows = data({"list-proformas"});
    // Newest first, by issue date: 5 March, 1 March, 3 February, 2 February, 1 February, 5
    // January. Without a filter the rows with no status or an unreadable one are listed too.
    EXPECT_EQ(ids(all_rows), (Ids{new_realized, new_pending, no_status, unreadable, mid_pending, old_pending}));
    // An unreadable status is passed on as an object with the stored text, which keeps it apart
    // from the null of a row without a status.
    EXPECT_EQ(all_rows[3]["proforma_status"], (nlohmann::json{{"unreadable", "archived"}}));
    EXPECT_TRUE(all_rows[2]["proforma_status"].is_null());

    // The two newest pending ones, not the pending ones among the two newest rows.
    const auto two = cli({"list-proformas", "--status", "pending", "--limit", "2"});
    ASSERT_EQ(two.status, 0) << two.err;
    // The two newest rows are one realized and one pending. Applying the limit first would return
    // new_pending alone.
    EXPECT_EQ(ids(stdout_json(two)["data"]), (Ids{new_pending, mid_pending}));
    EXPECT_NE(two.err.find("Filtr statusu pominął 1 pro-form(y), których statusu ta wersja nie odczytuje (id: [" +
                           std::to_string(unreadable) + "])."),
              std::string::npos)
        << two.err;
    EXPECT_EQ(ids(data({"list-proformas", "--status", "realized", "--limit", "9"})), (Ids{new_realized}));
    // Zero is a valid limit and means no rows, not "no limit".
    EXPECT_EQ(data({"list-proformas", "--limit", "0"}), nlohmann::json::array());

    // Status names are matched with their case.
    EXPECT_EQ(mcp("list_proformas", {{"status", "Pending"}}, no_rates_).error(),
              "Nieznany status pro-formy: 'Pending'. Dozwolone: pending, realized, cancelled");
    EXPECT_EQ(ids(*mcp("list_proformas", {{"status", "pending"}, {"limit", 1}}, no_rates_)), (Ids{new_pending}));
    // A negative limit is refused while the arguments are read; it is not taken as "no limit".
    EXPECT_EQ(mcp("list_proformas", {{"limit", -1}}, no_rates_).error(),
              "failed to deserialize parameters: Pole „limit”: oczekiwano liczby całkowitej nieujemnej, a podano "
              "liczbę -1, spoza zakresu.");
}

TEST_F(Proformas, CancelAndConvertOnlyWhilePending) {
    const auto first = create(document())["invoice"];
    const auto id = first["id"].get<std::int64_t>();
    const std::string number = first["invoice_number"];
    // The command line names a pro-forma by its number too.
    EXPECT_EQ(data({"cancel-proforma", number}), (nlohmann::json{{"proforma_id", id}, {"status", "cancelled"}}));
    // Cancelling is not repeatable: the second attempt, this time by id, is refused like any other
    // change to a document that is not pending.
    EXPECT_EQ(error({"cancel-proforma", std::to_string(id)}),
              "Nie można anulować pro-formy w statusie 'cancelled' — operacja możliwa tylko dla 'pending'");
    EXPECT_EQ(error({"convert-proforma", std::to_string(id), "--target-type", "vat"}),
              "Nie można przekształcić pro-formy w statusie 'cancelled' — operacja możliwa tylko dla 'pending'");
    // Has to come before the next insert, which adds an ordinary invoice and would make the count
    // 1.
    EXPECT_EQ(count("document_kind = 'invoice'"), 0);

    const auto invoice = add_row(company_, "FV/9/2026", "NULL", "2026-03-01", "invoice");
    const std::string inv = std::to_string(invoice);
    EXPECT_EQ(error({"get-proforma", inv}), "Dokument o id=" + inv + " nie jest pro-formą");
    EXPECT_EQ(error({"cancel-proforma", inv}), "Dokument o id=" + inv + " nie jest pro-formą");
    // A missing document and one of another company share one message, so the answer does not tell
    // which it was.
    EXPECT_EQ(mcp("cancel_proforma", {{"id", 424242}}, no_rates_).error(),
              "Pro-forma o id=424242 nie istnieje lub nie należy do tej firmy");
    // Creation sets "pending", so a pro-forma with a NULL status can only be made here by SQL.
    // Conversion reports it as inconsistent data and does not assume it is pending.
    const auto empty = add_row(company_, "PF/50/2026", "NULL");
    EXPECT_EQ(mcp("convert_proforma", {{"id", empty}, {"target_type", "vat"}}, no_rates_).error(),
              "Pro-forma o id=" + std::to_string(empty) + " ma pusty status — dane niespójne");
}

TEST_F(Proformas, ConvertLinksBothWaysAndRefusesABadPaymentDate) {
    const auto id = create(document())["invoice"]["id"].get<std::int64_t>();
    const std::string pf = std::to_string(id);

    // A payment date that is not a calendar day creates nothing and leaves the pro-forma pending.
    for (const char* bad : {"2026-13-01", "2026-02-30", "2026-3-5", "05.03.2026", "2026-03-05T10:00", ""}) {
        // The values fail in different ways: month 13, 30 February, missing zeros, another order
        // of parts, a time added, and nothing at all. The empty text is refused too and not read
        // as "no payment date".
        SCOPED_TRACE(bad);
        EXPECT_EQ(error({"convert-proforma", pf, "--target-type", "advance", "--payment-date", bad}),
                  std::string("Nieprawidłowa data płatności: '") + bad + "'. Oczekiwany format: YYYY-MM-DD");
    }
    EXPECT_EQ(count("document_kind = 'invoice'"), 0);
    EXPECT_EQ(mcp("convert_proforma", {{"id", id}, {"target_type", "VAT"}}, no_rates_).error(),
              "Nieznany typ docelowy: 'VAT'. Dozwolone: vat, advance");
    // The command line turns down an unknown target with exit status 2, while the agent gets a
    // sentence listing the allowed ones.
    EXPECT_EQ(cli({"convert-proforma", pf, "--target-type", "VAT"}).status, 2);

    // --target is accepted in place of --target-type. Giving a payment date makes the new invoice
    // paid on that day, in both of its paid flags.
    const auto converted = data({"convert-proforma", pf, "--target", "advance", "--payment-date", "2026-03-05"});
    const auto& invoice = converted["invoice"];
    EXPECT_EQ(invoice["invoice_type"], "ADVANCE");
    EXPECT_EQ(invoice["document_kind"], "invoice");
    EXPECT_EQ(invoice["parent_proforma_id"], id);
    EXPECT_EQ(invoice["is_paid"], true);
    EXPECT_EQ(invoice["internal_is_paid"], true);
    EXPECT_EQ(invoice["payment_date"], "2026-03-05");
    EXPECT_EQ(invoice["gross_total"], 123.0);

    // The link can be followed from either end: the invoice holds parent_proforma_id, the
    // pro-forma realized_as_invoice_id, and reading the pro-forma returns the invoice along with
    // it.
    const auto read = data({"get-proforma", pf});
    EXPECT_EQ(read["proforma"]["invoice"]["proforma_status"], "realized");
    EXPECT_EQ(read["proforma"]["invoice"]["realized_as_invoice_id"], invoice["id"]);
    EXPECT_EQ(read["realized_invoice"]["invoice"]["id"], invoice["id"]);
    // A pro-forma can be converted once; a second attempt would otherwise yield two invoices for
    // one document.
    EXPECT_EQ(error({"convert-proforma", pf, "--target-type", "vat"}),
              "Nie można przekształcić pro-formy w statusie 'realized' — operacja możliwa tylko dla 'pending'");

    // Without a payment date the invoice stays unpaid, and a VAT target keeps the copied type.
    const auto second = create(document())["invoice"]["id"].get<std::int64_t>();
    // Created by the command line and converted by the agent's tool, on the same database.
    const auto vat = *mcp("convert_proforma", {{"id", second}, {"target_type", "vat"}}, no_rates_);
    EXPECT_EQ(vat["invoice"]["invoice_type"], "VAT");
    EXPECT_EQ(vat["invoice"]["is_paid"], false);
    EXPECT_TRUE(vat["invoice"]["payment_date"].is_null());
    EXPECT_TRUE((*mcp("get_proforma", {{"id", id}}, no_rates_))["realized_invoice"].is_object());
}

// A pro-forma may be saved without a buyer; neither the command line nor an agent converts it.
TEST_F(Proformas, ConversionWithoutABuyerIsRefusedOnEveryWay) {
    // Spelled out here because `document` includes a buyer in whatever it builds.
    const auto pf = create(R"({"issue_date": "2026-03-01", )"
                           R"("line_items": [{"name": "Usluga", "quantity": 2, "unit_net_price": 50, "vat_rate": "23"}]})")
                        ["invoice"];
    const auto id = pf["id"].get<std::int64_t>();
    const std::string refusal = "Pro-forma " + pf["invoice_number"].get<std::string>() +
                                " nie ma nabywcy, a faktura musi go mieć. Wpisz kontrahenta w pro-formie i przekształć "
                                "ją ponownie.";
    EXPECT_EQ(error({"convert-proforma", std::to_string(id), "--target-type", "vat"}), refusal);
    EXPECT_EQ(mcp("convert_proforma", {{"id", id}, {"target_type", "advance"}}, no_rates_).error(), refusal);
    EXPECT_EQ(count("document_kind = 'invoice'"), 0);
    // The refusal leaves the pro-forma pending, so it can still be converted once a buyer has been
    // entered.
    EXPECT_EQ(count("proforma_status = 'pending' AND id = " + std::to_string(id)), 1);
}

TEST_F(Proformas, ForeignCurrencyRateMissingIsToldOnTheCommandLineOnly) {
    const std::string y = this_year();
    // Creating: the agreed rate is given, the NBP rate of the issue date cannot be fetched.
    const auto run = cli({"create-proforma", "--from-json", "-"}, document(kEuro));
    // A missing NBP rate does not fail the command: the document is stored and the status is 0.
    ASSERT_EQ(run.status, 0) << run.err;
    const auto created = stdout_json(run)["data"];
    const auto id = created["invoice"]["id"].get<std::int64_t>();
    EXPECT_EQ(created["invoice"]["invoice_number"], "PF/1/" + y);
    // The rate the parties agreed does not stand in for the NBP rate, which stays null.
    EXPECT_TRUE(created["invoice"]["nbp_rate"].is_null());
    ASSERT_TRUE(created["nbp_rate_error"].is_string());
    // The reason is a sentence of its own, the note follows its one full stop.
    ASSERT_TRUE(created["nbp_rate_error"].get<std::string>().ends_with(".")) << created["nbp_rate_error"];
    // Two full stops in a row would mean that the note added its own after a reason that already
    // ends with one.
    EXPECT_EQ(run.err.find(".."), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Uwaga: nie udało się zapisać kursu NBP dla dokumentu PF/1/" + y + " (ID " +
                           std::to_string(id) + ", EUR 2026-03-01): " + created["nbp_rate_error"].get<std::string>() +
                           " Dokument jest zapisany, kurs uzupełni się przy następnym uruchomieniu aplikacji Fakton "
                           "albo ręcznie z poziomu faktury.\n"),
              std::string::npos)
        << run.err;
    // Without any rate the reason is a sentence of its own: the note follows its one full stop.
    const auto bare = cli({"create-proforma", "--from-json", "-"}, document(R"("currency_code": "EUR", )"));
    ASSERT_EQ(bare.status, 0) << bare.err;
    EXPECT_NE(bare.err.find("bez niego faktury nie można zatwierdzić do wysyłki. Dokument jest zapisany"),
              std::string::npos)
        << bare.err;
    EXPECT_EQ(bare.err.find(".."), std::string::npos) << bare.err;
    // The document created without any rate took number 2. With everything but the first one
    // deleted, the agent's document below is PF/2 again.
    machine_.exec("DELETE FROM invoices WHERE id <> " + std::to_string(id));
    // Declared outside the block because the conversion at the end needs the id after the capture
    // is gone.
    nlohmann::json second;
    {
        // The block ends the capture early, so std::cerr is back to normal for the steps that
        // follow. An agent learns of the missing rate from the reply alone, and nothing may be
        // written here.
        CerrCapture err;
        const auto agent = mcp("create_proforma", {{"proforma", nlohmann::json::parse(document(kEuro))}}, no_rates_);
        ASSERT_TRUE(agent) << agent.error();
        EXPECT_EQ((*agent)["invoice"]["invoice_number"], "PF/2/" + y);
        EXPECT_TRUE((*agent)["nbp_rate_error"].is_string());
        EXPECT_EQ(err.text(), "");
        second = (*agent)["invoice"]["id"];
    }

    // Converting: NBP answers the rate of the conversion day, storing it on the invoice fails.
    machine_.exec("CREATE TRIGGER refuse_nbp_rate BEFORE UPDATE OF nbp_rate ON invoices BEGIN SELECT RAISE(ABORT, "
                  "'kurs odrzucony'); END");
    FakeNbp nbp;
    nbp.script({NbpReply::rate("EUR", "2026-03-02", 4.25, "042/A/NBP/2026")});
    // The trigger fires only on an update of nbp_rate, so inserting the invoice and marking the
    // pro-forma pass, and only storing the fetched rate fails. The program started here learns the
    // address of the fake NBP from its environment.
    const auto converted = machine_.run(CliRun{.args = {"--env", "test", "convert-proforma", std::to_string(id),
                                                        "--target-type", "vat"},
                                               .extra_env = {{"FAKTON_NBP_BASE_URL", nbp.base_address()}}});
    ASSERT_EQ(converted.status, 0) << converted.out << converted.err;
    const auto reply = stdout_json(converted)["data"];
    EXPECT_EQ(reply["invoice"]["parent_proforma_id"], id);
    // The database's own words stay in the log.
    EXPECT_EQ(reply["nbp_rate_error"], "Nie udało się zapisać kursu NBP w bazie danych. Spróbuj ponownie.") << reply;
    EXPECT_NE(converted.err.find("Uwaga: nie udało się zapisać kursu NBP dla dokumentu " +
                                 reply["invoice"]["invoice_number"].get<std::string>()),
              std::string::npos)
        << converted.err;
    // The conversion stands although the rate could not be stored.
    EXPECT_EQ(count("id = " + std::to_string(id) + " AND proforma_status = 'realized'"), 1);

    // The answer is scripted again because the agent's conversion asks for a rate of its own.
    nbp.script({NbpReply::rate("EUR", "2026-03-02", 4.25, "042/A/NBP/2026")});
    // In process the address is given directly. With no_rates_ the failure would come from the
    // fetch, before the trigger had a chance to refuse anything.
    nbp::NbpRates rates(nbp::NbpSettings{.base_address = nbp.base_address()});
    CerrCapture err;
    const auto agent = mcp("convert_proforma", {{"id", second}, {"target_type", "advance"}}, rates);
    ASSERT_TRUE(agent) << agent.error();
    EXPECT_EQ((*agent)["invoice"]["invoice_type"], "ADVANCE");
    EXPECT_TRUE((*agent)["nbp_rate_error"].is_string());
    EXPECT_EQ(err.text(), "");
}

TEST_F(Proformas, AgentDocumentForms) {
    const Entry* tool = by_name("create_proforma");
    const auto schema = tool->mcp_tool()["inputSchema"];
    EXPECT_EQ(schema["title"], "CreateProformaParams");
    EXPECT_EQ(schema["required"], nlohmann::json::array({"proforma"}));
    // from_json belongs to the command line, so the schema shown to an agent must not offer it.
    EXPECT_FALSE(schema["properties"].contains("from_json"));
    EXPECT_EQ(schema["properties"]["allow_duplicate"]["default"], false);

    struct Case {
        nlohmann::json args;
        std::string error;  // "" when created
    };
    // The tax id type is written in an unusual case on purpose: the agent's route has to turn
    // "Eu_Vat" into "VAT_EU".
    const std::string doc = document(R"("contractor_tax_id_type": "Eu_Vat", "contractor_tax_id_value": "DE123456789", )");
    // The document may come as an object or as JSON text holding one. A number, an array or null
    // is treated as a document without line items, while text that does not parse gets an error of
    // its own. Wrong names or types among the arguments themselves are refused with the "failed to
    // deserialize" prefix.
    const std::vector<Case> cases = {
        {{{"proforma", nlohmann::json::parse(doc)}}, ""},
        {{{"proforma", doc}}, ""},
        // The command line's file is no argument of the tool: named, and no file is read.
        {{{"proforma", doc}, {"from_json", "/nonexistent"}},
         "failed to deserialize parameters: Nieznane pole „from_json”; dozwolone: „proforma”, „allow_duplicate”."},
        {{{"proforma", 5}}, "Brak pola 'line_items' w danych faktury"},
        {{{"proforma", nlohmann::json::array()}}, "Brak pola 'line_items' w danych faktury"},
        {{{"proforma", nullptr}}, "Brak pola 'line_items' w danych faktury"},
        {{{"proforma", "{oops"}}, "Niepoprawne dane pro-formy: "},
        {{{"proforma", nlohmann::json::parse(document(R"("invoice_type": "FOO", )"))}}, "Niepoprawne dane pro-formy: "},
        {{{"proforma", {{"line_items", nlohmann::json::array()}}}}, "Niepoprawne dane pro-formy: "},
        {nlohmann::json::object(), "failed to deserialize parameters: Brak wymaganego pola „proforma”."},
        {{{"proforma", 1}, {"allow_duplicate", "yes"}}, "failed to deserialize parameters: Pole „allow_duplicate”: oczekiwano wartości true albo false, a podano tekst"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const auto reply = mcp("create_proforma", c.args, no_rates_);
        if (c.error.empty()) {
            ASSERT_TRUE(reply) << reply.error();
            EXPECT_EQ((*reply)["contractor_snapshot"]["tax_id_type"], "VAT_EU");
        } else {
            ASSERT_FALSE(reply);
            // Only the start is compared, since some expected texts end in a colon after which the
            // detail follows.
            EXPECT_TRUE(reply.error().starts_with(c.error)) << reply.error();
        }
    }
    // Only the first two cases store a document, so a refused one must not have left a row behind.
    EXPECT_EQ(count("document_kind = 'proforma'"), 2);
    // A command-line file reaches the reader unchanged.
    const auto from_file = create(doc);
    // The same text as in the first two cases, yet its tax id type is not turned into VAT_EU: that
    // conversion belongs to the agent's route alone.
    EXPECT_NE(from_file["contractor_snapshot"]["tax_id_type"], "VAT_EU");
    EXPECT_EQ(error({"create-proforma"}), "Brak --from-json");
}

}  // namespace
}  // namespace fakton::test
