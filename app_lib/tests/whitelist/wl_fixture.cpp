/*
 * Sets the stage for the whitelist tests: a database in a temporary directory, a fake service the
 * client is pointed at, and helpers that write rows with plain SQL, past the store's own insert
 * functions. SetUp opens the pool and adds the company whose id the row helpers and app_state use,
 * so they depend on it having run. The number generators turn a small seed into a number with
 * correct check digits, so a test can name the same seller or account again. The sink gathers
 * events under a lock for the test to read.
 */
#include "wl_fixture.hpp"

#include "support/sql.hpp"


#include <chrono>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include <spdlog/fmt/fmt.h>

namespace fakton::wl_test {

namespace {

// Takes the remainder digit by digit, because the 30 digits passed in fit no built-in integer. The
// running value stays below 970. The input must be digits only.
int mod97(const std::string& digits) {
    int rest = 0;
    for (const char c : digits) rest = (rest * 10 + (c - '0')) % 97;
    return rest;
}

}  // namespace

// The tenth digit is the weighted sum modulo 11. Seed 1 gives 521000002, sum 30 + 10 + 7 + 14 =
// 61, remainder 6, so 5210000026.
std::string nip(int seed) {
    static constexpr int weights[] = {6, 5, 7, 2, 3, 4, 5, 6, 7};
    // Even numbers only, so moving on by one never reaches another seed's number.
    for (int n = seed * 2;; ++n) {
        const std::string head = fmt::format("{:09}", 521000000 + n);
        int sum = 0;
        for (int i = 0; i < 9; ++i) sum += (head[i] - '0') * weights[i];
        // A remainder of 10 has no digit, so the next number is tried. One step is enough: the
        // even last digit grows without a carry and adds 7, which turns 10 into 6.
        if (sum % 11 != 10) return head + std::to_string(sum % 11);
    }
}

std::string nrb(int seed) {
    const std::string rest = fmt::format("1090101400000712{:08}", seed);
    // The IBAN rule: the country letters PL become 2521, followed by 00 in place of the check
    // digits. The result lies between 2 and 98, hence the padding to two places. Seeds of up to
    // eight digits keep the length at 26.
    const int check = 98 - mod97(rest + "252100");
    return fmt::format("{:02}", check) + rest;
}

std::string local_date(int days_ago) {
    const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days_ago) * 86400;
    std::tm local{};
    localtime_r(&t, &local);
    char buffer[16];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &local);
    return buffer;
}

void RecordingSink::emit(records::Event event, nlohmann::json payload) noexcept {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event.name()), std::move(payload)});
}

// Returns a copy made under the lock, so a test can walk through it while other threads still
// emit.
std::vector<RecordingSink::Emitted> RecordingSink::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> RecordingSink::names() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.name);
    return out;
}

void WlDb::SetUp() {
    // NOLINTBEGIN(concurrency-mt-unsafe): the test's thread; the fakes' threads read no environment
    setenv(whitelist::client::primary_base_env, api_.base_address().c_str(), 1);
    // Both addresses lead to the same fake, so a request sent to the fallback is recorded there
    // too.
    setenv(whitelist::client::fallback_base_env, api_.base_address().c_str(), 1);
    // NOLINTEND(concurrency-mt-unsafe)
    auto pool = db::create_pool(dir_.path(), records::KsefEnvironment::production);
    // A fatal failure here makes GoogleTest skip the test body, so the empty pool_ is not
    // dereferenced there.
    ASSERT_TRUE(pool) << pool.error();
    pool_.emplace(std::move(*pool));
    company_ = add_company();
}

void WlDb::TearDown() {
    // NOLINTBEGIN(concurrency-mt-unsafe): the test's thread; the fakes' threads read no environment
    unsetenv(whitelist::client::primary_base_env);
    unsetenv(whitelist::client::fallback_base_env);
    // NOLINTEND(concurrency-mt-unsafe)
}

whitelist::client::MfClient WlDb::client() const {
    auto http = whitelist::client::HttpMf::with_bases({api_.base_address()});
    // Throws because a GoogleTest ASSERT cannot be used in a function that returns a value.
    if (!http) throw std::runtime_error(http.error());
    return whitelist::client::MfClient(std::move(*http));
}

std::int64_t WlDb::run(const std::string& sql, const std::vector<Value>& values) {
    return test::sql_run(*pool_, sql, values);
}

std::string WlDb::scalar(const std::string& sql, const std::vector<Value>& values) {
    return test::sql_scalar(*pool_, sql, values);
}

std::int64_t WlDb::count(const std::string& sql, const std::vector<Value>& values) {
    return std::stoll(scalar(sql, values));
}

// Every company gets the same data, so the returned id is what tells two of them apart.
std::int64_t WlDb::add_company() {
    return run(
        "INSERT INTO company_config (company_name, nip, invoice_number_pattern, next_invoice_sequence, "
        "last_sequence_period, street, building_number, postal_code, city) "
        "VALUES ('Firma', '5260250274', 'FV/{NNN}', 1, '', 'Długa', '5', '00-950', 'Warszawa')");
}

std::int64_t WlDb::received(const Received& r) {
    const auto id = run(
        "INSERT INTO invoices (company_id, direction, invoice_number, issue_date, currency_code, gross_total, "
        "vat_total, payment_method, is_paid, is_split_payment, contractor_name, contractor_nip, contractor_street, "
        "contractor_building_number, contractor_postal_code, contractor_city, contractor_country_code, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'Dostawca', ?, 'Polna', '2', '00-001', 'Warszawa', 'PL', "
        "datetime('now', ?))",
        {company_, r.direction, r.number, r.issue_date, r.currency, r.gross, r.vat,
         r.payment_method ? Value(*r.payment_method) : Value(nullptr), std::int64_t{r.paid}, std::int64_t{r.split},
         r.nip, fmt::format("-{} days", r.created_days_ago)});
    // Numbering starts at 0 and follows the list, so the order in the test is the display order.
    std::int64_t order = 0;
    for (const std::string& account : r.accounts)
        run("INSERT INTO invoice_bank_accounts (invoice_id, display_order, kind, account_name, account_number) "
            "VALUES (?, ?, ?, 'Konto', ?)",
            {id, order++, r.account_kind, account});
    return id;
}

// An error kind switches the whole row to a failure: not found, no status, no virtual accounts, an
// empty list and no request id. Without one, the row is an answer with a request id and no error.
void WlDb::searched(const std::string& nip, const std::string& date, const std::string& at, const std::string& status,
                    const std::vector<std::string>& accounts, bool virtual_accounts,
                    const std::optional<std::string>& error_kind) {
    run("INSERT INTO whitelist_subject_checks (company_id, nip, check_date, checked_at, source, found, status_vat, "
        "has_virtual_accounts, account_numbers, request_id, error_kind, error) VALUES (?, ?, ?, ?, 'auto', ?, ?, ?, ?, "
        "?, ?, ?)",
        {company_, nip, date, at, std::int64_t{error_kind ? 0 : 1}, error_kind ? Value(nullptr) : Value(status),
         std::int64_t{virtual_accounts && !error_kind}, error_kind ? "[]" : nlohmann::json(accounts).dump(),
         error_kind ? Value(nullptr) : Value(std::string("R-old")), error_kind ? Value(*error_kind) : Value(nullptr),
         error_kind ? Value(std::string("dawny błąd")) : Value(nullptr)});
}

// The state uses the fixture's pool whatever the environment, so a test-environment state sees the
// same invoices.
std::shared_ptr<app_state::AppState> WlDb::app_state(records::KsefEnvironment env) {
    return std::shared_ptr<app_state::AppState>(app_state::AppState::create(*pool_, env, dir_.path(), company_));
}

}  // namespace fakton::wl_test
