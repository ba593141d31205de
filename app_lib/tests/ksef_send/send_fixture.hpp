#pragma once

// A test environment database with one company that logs in with a KSeF token, the fake KSeF
// server on loopback behind the state's client, a virtual clock and a recording sink.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_state/app_state.hpp"
#include "db/models/invoice_payload.hpp"
#include "support/fake_ksef.hpp"
#include "support/sender_clock.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"

namespace fakton::send_test {

using test_support::SenderClock;

// A late reply of the fake outlasts the short client time-out: no reply byte arrives in time.
inline constexpr std::chrono::milliseconds kClientTimeout{1500};
inline constexpr std::chrono::milliseconds kLateReply{2500};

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
    // A client that gives up after kClientTimeout.
    void use_short_client_timeout();
    // The documents KSeF keeps under the invoice's number.
    std::vector<test::FakeKsefInvoice> held_under_number(std::int64_t invoice_id);
    // Stamps each request with the virtual clock (from the start, for every test): the exchange
    // check then holds requests after a 429 to its Retry-After.
    void judge_retry_after() { fake_.set_clock([clock = clock_] { return clock->now(); }); }
    std::string status_of(std::int64_t invoice_id) { return scalar("SELECT ksef_status FROM invoices WHERE id = " + std::to_string(invoice_id)); }
    std::string column(std::int64_t id, const std::string& name) {
        return scalar("SELECT " + name + " FROM invoices WHERE id = " + std::to_string(id));
    }
    // POSTs of the invoice's document that reached KSeF (taken or refused as a copy).
    std::size_t documents_received(std::int64_t id) {
        const std::string tag = "<P_2>" + column(id, "invoice_number") + "</P_2>";
        std::size_t count = 0;
        for (const auto& invoice : fake_.invoices()) count += invoice.xml.find(tag) != std::string::npos;
        for (const auto& copy : fake_.duplicate_copies()) count += copy.xml.find(tag) != std::string::npos;
        return count;
    }

    test::TempDir dir_;
    test::FakeKsef fake_;
    std::shared_ptr<SenderClock> clock_ = std::make_shared<SenderClock>();
    std::unique_ptr<app_state::AppState> state_;
    test_support::RecordingSink sink_;
    static constexpr std::int64_t company_ = 1;
};

}  // namespace fakton::send_test
