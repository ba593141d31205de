#pragma once

// A test environment database with one company that logs in with a KSeF token, the fake KSeF
// server on loopback behind the state's client, a virtual clock and a recording sink.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app_state/app_state.hpp"
#include "db/models/invoice_payload.hpp"
#include "support/fake_ksef.hpp"
#include "support/manual_clock.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"

namespace fakton::send_test {

// Virtual time for the thread that runs the code under test; other threads (a lease's
// heartbeat) wait in real time, so they neither spin nor push the virtual time forward.
class SenderClock final : public util::Clock {
public:
    explicit SenderClock(std::chrono::system_clock::time_point start = std::chrono::sys_days{
                             std::chrono::year{2026} / 3 / 5} + std::chrono::hours(7))
        : manual_(start), sender_(std::this_thread::get_id()) {}
    std::chrono::system_clock::time_point now() const override { return manual_.now(); }
    std::chrono::steady_clock::time_point steady_now() const override { return manual_.steady_now(); }
    bool sleep_for(std::chrono::milliseconds delay, const std::stop_token& stop) const override {
        if (std::this_thread::get_id() != sender_) return util::real_clock()->sleep_for(delay, stop);
        return manual_.sleep_for(delay, stop);
    }
    void set_on_sleep(test_support::ManualClock::OnSleep callback) { manual_.set_on_sleep(std::move(callback)); }
    [[nodiscard]] std::chrono::milliseconds slept() const { return manual_.slept(); }
    void advance(std::chrono::milliseconds by) const { manual_.advance(by); }

private:
    test_support::ManualClock manual_;
    std::thread::id sender_;
};

class SendFixture : public ::testing::Test {
public:
    void SetUp() override;

    void run(const std::string& sql);
    // The single value of a one-row query as text ("NULL", "<no row>").
    std::string scalar(const std::string& sql);

    // An issued VAT invoice of company 1 in draft, one line of 100.00 at 23 %.
    std::int64_t create_invoice(const std::string& contractor = "Kontrahent sp. z o.o.",
                                const std::string& issue_date = "2025-03-12");
    db::models::CreateInvoicePayload request(const std::string& contractor, const std::string& issue_date) const;
    std::string status_of(std::int64_t invoice_id) { return scalar("SELECT ksef_status FROM invoices WHERE id = " + std::to_string(invoice_id)); }

    test::TempDir dir_;
    test::FakeKsef fake_;
    std::shared_ptr<SenderClock> clock_ = std::make_shared<SenderClock>();
    std::unique_ptr<AppState> state_;
    test::RecordingSink sink_;
    static constexpr std::int64_t company_ = 1;
};

}  // namespace fakton::send_test
