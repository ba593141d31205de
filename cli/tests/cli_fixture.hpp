#pragma once

// A user's machine for fakton-cli: a home with XDG folders and a private temp folder, the
// data directory with a test database made by create_pool, and the fake peers on loopback.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fakton::test {

struct CliRun {
    std::vector<std::string> args;
    std::string stdin_text;
    StdoutMode stdout_mode = StdoutMode::capture;
    std::map<std::string, std::string> extra_env;
    std::filesystem::path cwd;
};

class CliMachine {
public:
    // With `with_data` false nothing exists under the home yet.
    explicit CliMachine(bool with_data = true);

    [[nodiscard]] const std::filesystem::path& home() const { return home_.path(); }
    [[nodiscard]] std::filesystem::path data_dir() const;
    // The pool of an environment's database, made (and migrated) on first use.
    db::Pool& pool(records::KsefEnvironment env = records::KsefEnvironment::test);

    std::int64_t exec(const std::string& sql, records::KsefEnvironment env = records::KsefEnvironment::test);
    std::int64_t add_company(const std::string& name, records::KsefEnvironment env = records::KsefEnvironment::test);
    // A seller address, which the FA(3) writer needs.
    void add_company_address(std::int64_t company_id);
    // An issued draft invoice of the company with that number.
    std::int64_t add_invoice(std::int64_t company_id, const std::string& number,
                             const std::string& issue_date = "2026-03-10",
                             records::KsefEnvironment env = records::KsefEnvironment::test);
    void write_preferences(const std::string& text);
    // A fake fakton-app on PATH that records its start into `app_marker()` and ends with
    // `status` (a window that cannot start ends at once, as one without a display does).
    void install_fake_app(int status = 0);
    [[nodiscard]] std::filesystem::path app_marker() const { return home() / "app-started"; }

    // fakton-cli as this machine runs it: the home, the XDG folders and the loopback peers.
    [[nodiscard]] ProcessSpec spec(const CliRun& run) const;
    ProcessResult run(const CliRun& run) const;
    ProcessResult run(std::vector<std::string> args) const { return run(CliRun{.args = std::move(args)}); }

private:
    TempDir home_;
    std::map<records::KsefEnvironment, db::Pool> pools_;
    std::filesystem::path bin_dir_;
};

// A registry tool called in process as the MCP server calls it (an agent's call), in the
// company and environment given: its reply or error text, and whether it said it wrote nothing.
struct AgentReply {
    std::expected<nlohmann::json, std::string> value;
    bool no_change = false;
};
AgentReply call_as_agent(CliMachine& machine, std::string_view tool, const nlohmann::json& args,
                         records::KsefEnvironment env, std::int64_t company_id);

// The `code` of a coded error text ({"code", "message"}), "" for any other text.
std::string error_code_of(const std::string& error);

// The whole standard output as JSON (asserting that it parses).
nlohmann::json stdout_json(const ProcessResult& result);

// A machine with the company "Firma", calling fakton-cli on the test environment.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override { company_ = machine_.add_company("Firma"); }

    ProcessResult cli(std::vector<std::string> args, std::string stdin_text = {});
    // The "data" of a call that must succeed; the "error" text of one that must be refused.
    nlohmann::json data(std::vector<std::string> args, std::string stdin_text = {});
    std::string error(std::vector<std::string> args, std::string stdin_text = {});

    CliMachine machine_;
    std::int64_t company_ = 0;
};

}  // namespace fakton::test
