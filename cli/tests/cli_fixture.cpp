/*
 * Builds a throwaway home, seeds its databases directly through SQL, and runs either the real
 * program or a registry tool against it. The paths all derive from home(), and spec() passes the
 * same ones to the child through its environment, so rows added in process lie in the data
 * directory the child is pointed at. CliTest sits on top: data() and error() run a command through
 * cli(), check its exit status and then parse its standard output.
 */
#include "cli_fixture.hpp"

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

#include <SQLiteCpp/Statement.h>
#include "cli/registry/registry.hpp"
#include "nbp/rates.hpp"
#include <gtest/gtest.h>

namespace fakton::test {

// The bin and tmp folders are made even without data, because spec() names them in PATH and
// TMPDIR.
CliMachine::CliMachine(bool with_data) {
    bin_dir_ = home() / "bin";
    std::filesystem::create_directories(bin_dir_);
    std::filesystem::create_directories(home() / "tmp");
    if (with_data) std::filesystem::create_directories(data_dir());
}

std::filesystem::path CliMachine::data_dir() const { return home() / "data" / "pl.quell.fakton"; }

// Opens each environment's pool once and keeps it. The returned reference stays valid when another
// environment is added later, since std::map does not move its elements. A pool that cannot be
// made throws, which ends the test.
db::Pool& CliMachine::pool(records::KsefEnvironment env) {
    auto it = pools_.find(env);
    if (it != pools_.end()) return it->second;
    auto pool = db::create_pool(data_dir(), env);
    if (!pool) throw std::runtime_error(pool.error());
    return pools_.emplace(env, *pool).first->second;
}

// Runs the SQL text as given, with no bound values. The returned row id belongs to this
// connection's last INSERT, so it means nothing after an UPDATE.
std::int64_t CliMachine::exec(const std::string& sql, records::KsefEnvironment env) {
    auto conn = pool(env).acquire();
    if (!conn) throw std::runtime_error(conn.error());
    conn->db().exec(sql);
    return conn->db().getLastInsertRowid();
}

// Every company gets the same NIP and is active. The environment both picks the database and is
// stored in the row.
std::int64_t CliMachine::add_company(const std::string& name, records::KsefEnvironment env) {
    auto conn = pool(env).acquire();
    if (!conn) throw std::runtime_error(conn.error());
    SQLite::Statement st(conn->db(),
                         "INSERT INTO company_config (company_name, nip, is_active, ksef_environment) "
                         "VALUES (?, '5260250274', 1, ?)");
    st.bind(1, name);
    st.bind(2, std::string(records::to_code(env)));
    st.exec();
    return conn->db().getLastInsertRowid();
}

// Works on the test environment's database only, as exec() is called with its default.
void CliMachine::add_company_address(std::int64_t company_id) {
    exec("UPDATE company_config SET street = 'Długa', building_number = '1', postal_code = '00-001', "
         "city = 'Warszawa', country_code = 'PL' WHERE id = " +
         std::to_string(company_id));
}

// The sale date equals the issue date, and the totals are fixed at 100 net + 23 VAT = 123 gross.
// No line items are inserted; a test that needs them adds them with exec().
std::int64_t CliMachine::add_invoice(std::int64_t company_id, const std::string& number, const std::string& issue_date,
                                     records::KsefEnvironment env) {
    auto conn = pool(env).acquire();
    if (!conn) throw std::runtime_error(conn.error());
    SQLite::Statement st(conn->db(),
                         "INSERT INTO invoices (company_id, invoice_number, issue_date, sale_date, direction, "
                         "ksef_status, contractor_name, contractor_tax_id_type, contractor_country_code, currency_code, net_total, "
                         "vat_total, gross_total) "
                         "VALUES (?, ?, ?, ?, 'issued', 'draft', 'ACME', 'NIP', 'PL', 'PLN', 100, 23, 123)");
    st.bind(1, company_id);
    st.bind(2, number);
    st.bind(3, issue_date);
    st.bind(4, issue_date);
    st.exec();
    return conn->db().getLastInsertRowid();
}

// Replaces the whole file. The data directory must already exist.
void CliMachine::write_preferences(const std::string& text) {
    std::ofstream(data_dir() / "preferences.json") << text;
}

// Each start appends one line to the marker, so a test can count starts. The word "leaked" goes to
// standard output, where it would show up if the app's output mixed with the command's. With
// status 0 the script simply ends after the echoes; with 1 it also writes the warning to stderr
// and exits 1.
void CliMachine::install_fake_app(int status) {
    const auto script = bin_dir_ / "fakton-app";
    std::ofstream out(script);
    out << "#!/bin/sh\necho leaked\necho started >> '" << app_marker().string() << "'\n";
    // As GTK ends a program that finds no display.
    if (status != 0) out << "echo 'Gtk-WARNING **: cannot open display: ' >&2\nexit " << status << "\n";
    // Flushes the script and releases it before it becomes executable; Linux refuses to run a file
    // still open for writing.
    out.close();
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

ProcessSpec CliMachine::spec(const CliRun& run) const {
    ProcessSpec spec;
    spec.program = FAKTON_CLI_PATH;
    spec.args = run.args;
    spec.stdin_text = run.stdin_text;
    spec.stdout_mode = run.stdout_mode;
    spec.cwd = run.cwd;
    // bin_dir_ comes first in PATH, so the fake app is found before an installed one.
    spec.env = {{"HOME", home().string()},
                {"XDG_DATA_HOME", (home() / "data").string()},
                {"XDG_CONFIG_HOME", (home() / "config").string()},
                {"XDG_CACHE_HOME", (home() / "cache").string()},
                {"TMPDIR", (home() / "tmp").string()},
                {"PATH", bin_dir_.string() + ":/usr/bin:/bin"},
                // Nothing a test runs may reach an outside host.
                {"FAKTON_NBP_BASE_URL", "http://127.0.0.1:9"},
                {"FAKTON_COMPANY_LOOKUP_URL", "http://127.0.0.1:9"}};
    // Applied last, so a test can override any default above, such as pointing an address at its
    // own fake server.
    for (const auto& [key, value] : run.extra_env) spec.env[key] = value;
    return spec;
}

ProcessResult CliMachine::run(const CliRun& run) const { return run_process(spec(run)); }

// Finds the tool by name, skipping entries open to the command line only, then prepares the call
// from the JSON arguments and runs it. An unknown name or refused arguments come back as error
// text with no_change left false.
AgentReply call_as_agent(CliMachine& machine, std::string_view tool, const nlohmann::json& args,
                         records::KsefEnvironment env, std::int64_t company_id) {
    namespace registry = cli::registry;
    const registry::Entry* entry = nullptr;
    for (const registry::Entry* e : registry::all())
        if (e->name() == tool && e->exposure() != registry::Exposure::cli_only) entry = e;
    if (entry == nullptr) return {std::unexpected("no tool " + std::string(tool))};
    const auto data_dir = machine.data_dir();
    nbp::NbpRates nbp;
    registry::Ctx ctx{.data_dir = data_dir,
                      .company_id = company_id,
                      .pool = machine.pool(env),
                      .nbp = nbp,
                      .env = env,
                      .via_mcp = true};
    auto prepared = entry->prepare_mcp(ctx, args);
    if (!prepared) return {std::unexpected(prepared.error().message)};
    auto value = (*prepared)();
    // The flag is read from ctx only now, after the tool has run with that context.
    return {std::move(value), ctx.no_change};
}

// Parsing without exceptions turns plain text into a discarded value, which is no object and so
// gives "". A "code" that is not a string gives "" too.
std::string error_code_of(const std::string& error) {
    auto parsed = nlohmann::json::parse(error, nullptr, false);
    return parsed.is_object() && parsed.contains("code") && parsed["code"].is_string() ? parsed["code"].get<std::string>()
                                                                                       : "";
}

nlohmann::json stdout_json(const ProcessResult& result) {
    try {
        return nlohmann::json::parse(result.out);
    } catch (const std::exception& e) {
        // Records the failure without throwing, so the caller goes on with a null value.
        ADD_FAILURE() << "stdout is no JSON: " << e.what() << "\n" << result.out << "\nstderr: " << result.err;
        return nullptr;
    }
}

ProcessResult CliTest::cli(std::vector<std::string> args, std::string stdin_text) {
    // The environment option goes ahead of the command: {"daemon", "status"} becomes --env test
    // daemon status.
    args.insert(args.begin(), {"--env", "test"});
    return machine_.run(CliRun{.args = std::move(args), .stdin_text = std::move(stdin_text)});
}

nlohmann::json CliTest::data(std::vector<std::string> args, std::string stdin_text) {
    const auto result = cli(std::move(args), std::move(stdin_text));
    // A wrong status does not stop the helper, so the output is still parsed and both problems are
    // reported.
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    return stdout_json(result)["data"];
}

std::string CliTest::error(std::vector<std::string> args, std::string stdin_text) {
    const auto result = cli(std::move(args), std::move(stdin_text));
    // A refusal must exit with exactly 1 and still print JSON on standard output; a reply without
    // "error" gives "".
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    return stdout_json(result).value("error", std::string());
}

}  // namespace fakton::test
