/*
 * Builds a daemon handler context over a real test database and fills that database with companies
 * and invoices. The constructor opens the pool, creates the app state on it, pins the clock and
 * wraps the state in the context. The helpers write their rows through the same pool, so a handler
 * called with ctx sees them at once.
 */
#include "daemon_state.hpp"

#include <stdexcept>

#include "support/daemon_context.hpp"

namespace fakton::daemon_test {
namespace {

// Throws on failure because it runs in a member initializer, where no error result could be
// returned.
db::Pool open_pool(const std::filesystem::path& dir) {
    auto pool = db::create_pool(dir, records::KsefEnvironment::test);
    if (!pool) throw std::runtime_error(pool.error());
    return *pool;
}

}  // namespace

// The pool is opened inside dir, which works because dir is declared before pool.
DaemonState::DaemonState() : pool(open_pool(dir.path())) {
    std::shared_ptr<app_state::AppState> state = app_state::AppState::with_process_name(
        app_state::AppState::create(pool, records::KsefEnvironment::test, dir.path(), std::nullopt), "daemon");
    // Set before the context is built, so that handlers start with the pinned time.
    state->set_clock(clock);
    ctx = test::daemon_context(state, {.pid = 4242, .version = "0.19.1", .started_at = kNow - std::chrono::minutes(5)});
}

std::int64_t DaemonState::add_company(const std::string& name, bool served, const std::string& nip) {
    // An unserved company gets background_enabled 0 and NULL instead of a token.
    return run("INSERT INTO company_config (company_name, nip, is_active, background_enabled, ksef_token_encrypted) "
               "VALUES (?, ?, 1, ?, ?)",
               {name, nip, std::int64_t{served ? 1 : 0}, served ? test::SqlValue(std::string("token")) : nullptr});
}

std::int64_t DaemonState::add_invoice(std::int64_t company_id, const std::string& direction, const std::string& status,
                                      const std::string& kind, bool read) {
    // Each a number of its own: two issued invoices of a year never share one.
    return run("INSERT INTO invoices (company_id, invoice_number, issue_date, sale_date, direction, ksef_status, "
               "document_kind, is_read, contractor_name, currency_code, net_total, vat_total, gross_total) VALUES (?, "
               "'FV/' || (SELECT count(*) + 1 FROM invoices), '2026-03-01', '2026-03-01', ?, ?, ?, ?, 'ACME', 'PLN', "
               "100, 23, 123)",
               {company_id, direction, status, kind, std::int64_t{read ? 1 : 0}});
}

}  // namespace fakton::daemon_test
