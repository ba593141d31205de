#pragma once

// A real environment database with one company, an application state on virtual time, the
// fake KSeF server with a session, and FA(3) documents made to order.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "core_events/sinks.hpp"
#include "ksef_sync/context.hpp"
#include "support/fake_ksef.hpp"
#include "support/fake_nbp.hpp"
#include "support/loop_clock.hpp"
#include "support/manual_clock.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace fakton::sync_test {

using Value = test::SqlValue;

class RecordingSink final : public core_events::EventSink {
public:
    void emit(records::Event event, nlohmann::json payload) noexcept override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event.name()), std::move(payload)});
    }
    struct Emitted {
        std::string name;
        nlohmann::json payload;
    };
    std::vector<Emitted> events(const std::string& name = "") const {
        std::lock_guard lock(mutex_);
        std::vector<Emitted> out;
        for (const auto& e : events_)
            if (name.empty() || e.name == name) out.push_back(e);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Emitted> events_;
};

struct Line {
    std::string name = "Towar";
    std::string quantity = "1";
    std::string unit_price = "100";
    std::string net = "100.00";
    std::string rate = "23";
};

// An FA(3) document; the company (NIP 5260250274, "Firma") is the buyer unless `issued`.
struct Doc {
    std::string number = "FV/1/2026";
    bool issued = false;
    std::string other_nip = "1234563218";  // empty: the other party has no NIP (BrakID)
    std::string other_name = "Kontrahent sp. z o.o.";
    std::string currency = "PLN";
    std::string issue_date = "2026-02-10";
    std::vector<Line> lines = {Line{}};
    std::string net_total = "100.00";
    std::string vat_total = "23.00";
    std::string gross_total = "123.00";
    bool paid = false;
    std::string bank_account;                          // NrRB when not empty
    std::vector<std::pair<std::string, std::string>> descriptions;
    std::string correction_of;                         // NrFaKorygowanej: a KOR document
    std::string correction_type;                       // TypKorekty
    std::string xml() const;
};

inline constexpr const char* kCompanyNip = "5260250274";

using SyncClock = test_support::LoopClock;

class SyncDb : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

public:
    std::int64_t run(const std::string& sql, const std::vector<Value>& values = {});
    std::string scalar(const std::string& sql, const std::vector<Value>& values = {});
    std::int64_t count(const std::string& sql, const std::vector<Value>& values = {});
    std::int64_t add_company(const std::string& name = "Firma", const std::string& nip = kCompanyNip);

    // A document the fake serves, stored at `stored_at` ("" any time) for `subjects`.
    void serve(const std::string& ksef_number, const std::string& xml, const std::string& stored_at = "",
               std::vector<std::string> subjects = {});

    ksef_sync::SyncRun sync_run();

    test::TempDir dir_;
    test::FakeNbp nbp_;
    test::FakeKsef ksef_;
    std::optional<db::Pool> pool_;
    std::shared_ptr<app_state::AppState> state_;
    std::shared_ptr<test_support::ManualClock> clock_;
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
    std::int64_t company_ = 0;
    ksef_sync::SyncContext context_;
};

// "5260250274-20260210-0000000000{n}-AB"-like KSeF numbers of the company's NIP.
std::string ksef_number(int n, const std::string& nip = "1234563218");

}  // namespace fakton::sync_test
