/*
 * Builds a filled database and a working command router for each test, and gives the test ways to
 * reach both. SetUp goes strictly in order: the pool, the companies inserted through it, the
 * shared state that needs the first company's id, then the invoices, whose creation takes the NBP
 * member of that state. After that the state and the recorders are registered and the router is
 * built over them. Commands go through the router and its workers, while the SQL helpers go
 * straight to the pool.
 */
#include "support/command_db.hpp"

#include <cstdlib>
#include <future>

#include "commands/invoices/create.hpp"
#include "commands/proformas.hpp"
#include "support/invoice_request.hpp"

namespace fakton::test {

namespace fs = std::filesystem;

void CommandDb::SetUp() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): set up before the test starts any thread
    ::setenv("XDG_CACHE_HOME", (dir_.path() / "cache").c_str(), 1);
    fs::create_directories(dir_.path() / "data");
    auto pool = db::create_pool(dir_.path() / "data", records::KsefEnvironment::test);
    // A failed ASSERT leaves SetUp at once, so the dereference below is not reached with an error
    // in pool.
    ASSERT_TRUE(pool) << pool.error();
    pool_.emplace(std::move(*pool));
    a_ = add_company("Firma A", "5260250274", "test");
    b_ = add_company("Firma B", "7740001454", "production");
    state_ = std::shared_ptr<app_state::AppState>(
        app_state::AppState::create(*pool_, records::KsefEnvironment::test, dir_.path() / "data", a_.id));
    // No NBP source: every fixture invoice is in PLN.
    for (Company* company : {&a_, &b_}) {
        for (std::string_view status : kStatuses) {
            const auto id = add_draft(company->id);
            // The status is written straight into the row, with no sending behind it, so a company
            // ends up with eight invoices that differ in status and in whatever the core numbers.
            run("UPDATE invoices SET ksef_status = ? WHERE id = ?", {std::string(status), id});
            company->issued.emplace(std::string(status), id);
        }
        auto proforma = commands::proformas::create_proforma_core(*pool_, state_->nbp, company->id, request());
        ASSERT_TRUE(proforma) << proforma.error();
        company->proforma = proforma->invoice.invoice.id;
        auto received = request();
        received.direction = records::Direction::received;
        // The NIP keeps the numbers of the two companies apart: ZAK/1/5260250274 and
        // ZAK/1/7740001454.
        received.invoice_number = "ZAK/1/" + company->nip;
        auto made = commands::invoices::create_invoice_core(*pool_, state_->nbp, company->id, received);
        ASSERT_TRUE(made) << made.error();
        company->received = made->invoice.invoice.id;
        run("UPDATE invoices SET ksef_status = 'local' WHERE id = ?", {company->received});
    }
    managed_.put<app_state::AppState>(state_);
    managed_.put<core_events::EventSink>(sink_);
    managed_.put<core_events::WindowEmitter>(window_);
    managed_.put<commands::files::FileOpener>(opener_);
    scope_ = std::make_shared<app_shell::FileScope>(app_shell::AppDirs{.config = dir_.path() / "config",
                                                                       .data = data_dir(),
                                                                       .local_data = data_dir(),
                                                                       .cache = cache_dir(),
                                                                       .log = data_dir() / "logs"});
    managed_.put<app_shell::FileScope>(scope_);
    workers_ = std::make_unique<app_shell::WorkerPool>(2);
    router_ = std::make_unique<app_shell::Router>(app_shell::command_rows(), managed_, *workers_);
}

// Lies under the folder SetUp puts into XDG_CACHE_HOME, so the two paths have to change together.
fs::path CommandDb::cache_dir() const { return dir_.path() / "cache" / "pl.quell.fakton"; }

app_shell::CommandResult CommandDb::call(std::string_view command, const nlohmann::json& args) {
    std::promise<app_shell::CommandResult> answer;
    auto future = answer.get_future();
    // The callback holds the promise by reference, so this frame must last until the answer is
    // set; future.get() below waits for that. A second answer to the same call would make
    // set_value throw.
    const bool known = router_->dispatch(
        command, args, [&answer](app_shell::CommandResult result) { answer.set_value(std::move(result)); });
    // No answer is expected for an unknown command, and waiting on the future would hang, so the
    // test is marked failed and an error goes back instead.
    if (!known) {
        ADD_FAILURE() << command << " is no command";
        return std::unexpected(nlohmann::ordered_json("unknown"));
    }
    return future.get();
}

std::int64_t CommandDb::run(const std::string& sql, const std::vector<SqlValue>& values) const {
    return sql_run(*pool_, sql, values);
}

std::string CommandDb::scalar(const std::string& sql, const std::vector<SqlValue>& values) const {
    return sql_scalar(*pool_, sql, values);
}

db::models::CreateInvoicePayload CommandDb::request() const {
    return issued_invoice_request("Kontrahent sp. z o.o.", "2025-03-12");
}

std::int64_t CommandDb::add_draft(std::int64_t company) {
    auto made = commands::invoices::create_invoice_core(*pool_, state_->nbp, company, request());
    if (!made) {
        // ADD_FAILURE and not ASSERT, because the fatal macros need a function returning void. The
        // test goes on with the id 0.
        ADD_FAILURE() << "create failed: " << made.error();
        return 0;
    }
    return made->invoice.invoice.id;
}

std::string CommandDb::status_of(std::int64_t invoice_id) const {
    return scalar("SELECT ksef_status FROM invoices WHERE id = ?", {invoice_id});
}

CommandDb::Company CommandDb::add_company(const std::string& name, const std::string& nip,
                                          const std::string& environment) {
    Company company;
    company.nip = nip;
    // The result of the insert is taken as the new company's id, which its invoices are then
    // created under.
    company.id =
        run("INSERT INTO company_config (company_name, nip, invoice_number_pattern, next_invoice_sequence, "
            "last_sequence_period, street, building_number, postal_code, city, ksef_environment) "
            "VALUES (?, ?, 'FV/{NNN}/{YYYY}', 1, '', 'Długa', '5', '00-950', 'Warszawa', ?)",
            {name, nip, environment});
    return company;
}

}  // namespace fakton::test
