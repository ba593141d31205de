#pragma once

// A production environment database with one company, the fake whitelist API on loopback with
// both base-address settings pointed at it, and helpers that make valid NIPs, account numbers
// and received invoices.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "core_events/sinks.hpp"
#include "db/pool.hpp"
#include "support/fake_whitelist.hpp"
#include "support/temp_dir.hpp"
#include "whitelist/client.hpp"

namespace fakton::wl_test {

using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// A valid NIP built from a number (the check digit appended); distinct seeds give distinct NIPs.
std::string nip(int seed);
// A valid 26-digit NRB built from a number.
std::string nrb(int seed);
// Today's local date and the one `days` before it, "YYYY-MM-DD".
std::string local_date(int days_ago = 0);

class RecordingSink final : public core_events::EventSink {
public:
    void emit(records::Event event, nlohmann::json payload) noexcept override;
    struct Emitted {
        std::string name;
        nlohmann::json payload;
    };
    [[nodiscard]] std::vector<Emitted> events() const;
    [[nodiscard]] std::vector<std::string> names() const;

private:
    mutable std::mutex mutex_;
    std::vector<Emitted> events_;
};

struct Received {
    std::string nip;
    std::vector<std::string> accounts;
    std::string number = "FZ/1";
    double gross = 123.0;
    double vat = 23.0;
    std::string direction = "received";
    std::string currency = "PLN";
    std::optional<std::string> payment_method = "transfer";
    int paid = 0;
    int split = 0;
    std::string issue_date = local_date(3);
    int created_days_ago = 0;
    std::string account_kind = "bank";
};

class WlDb : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    const db::Pool& pool() const { return *pool_; }
    whitelist::client::MfClient client() const;

    std::int64_t run(const std::string& sql, const std::vector<Value>& values = {});
    std::string scalar(const std::string& sql, const std::vector<Value>& values = {});
    std::int64_t count(const std::string& sql, const std::vector<Value>& values = {});

    std::int64_t add_company();
    std::int64_t received(const Received& r);
    // A successful search row of the company, dated `date` at `at`.
    void searched(const std::string& nip, const std::string& date, const std::string& at, const std::string& status,
                  const std::vector<std::string>& accounts, bool virtual_accounts,
                  const std::optional<std::string>& error_kind = std::nullopt);
    std::shared_ptr<app_state::AppState> app_state(records::KsefEnvironment env = records::KsefEnvironment::production);

    test::TempDir dir_;
    test::FakeWhitelist api_;
    std::optional<db::Pool> pool_;
    std::int64_t company_ = 0;
};

}  // namespace fakton::wl_test
