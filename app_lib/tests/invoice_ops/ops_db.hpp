#pragma once

// A real environment database with one company, a fake NBP server on loopback and a rate
// client pointed at it, for the invoice create, edit, copy and finalise operations.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "nbp/rates.hpp"
#include "core_events/sinks.hpp"
#include "db/models/invoice_details.hpp"
#include "db/models/invoice_payload.hpp"
#include "db/pool.hpp"
#include "support/fake_nbp.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"

namespace fakton::ops_test {

using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

using RecordingSink = test_support::RecordingSink;

// One net-priced line.
db::models::CreateInvoiceLinePayload line(std::string name, double quantity, double unit_net_price,
                                          std::string vat_rate = "23");

class OpsDb : public ::testing::Test {
protected:
    void SetUp() override;

    const db::Pool& pool() const { return *pool_; }
    nbp::NbpRates& rates() { return *rates_; }

public:

    std::int64_t run(const std::string& sql, const std::vector<Value>& values = {});
    // The single value of a one-row query, as text ("NULL" for NULL, "<no row>" for none).
    std::string scalar(const std::string& sql, const std::vector<Value>& values = {});
    std::int64_t count(const std::string& sql, const std::vector<Value>& values = {});

    std::int64_t add_company(const std::string& pattern = "FV/{NNN}/{YYYY}");
    // A Polish company contractor of the fixture's company, with a full address.
    std::int64_t add_contractor();
    void add_offline_certificate(std::int64_t company, const std::string& status = "active",
                                 const std::string& valid_to = "2099-12-31 00:00:00",
                                 const std::string& type = "offline");
    // An issued VAT invoice of the company, valid for creation, one line of 100.00 at "23".
    db::models::CreateInvoicePayload request(std::optional<std::string> number = std::nullopt) const;
    // Creates through the creation core; fails the test on an error.
    db::models::InvoiceWithDetails create(db::models::CreateInvoicePayload request);
    std::string status_of(std::int64_t invoice_id);

protected:

    test::TempDir dir_;
    test::FakeNbp nbp_;
    std::optional<db::Pool> pool_;
    std::unique_ptr<nbp::NbpRates> rates_;
    std::int64_t company_ = 0;
};

}  // namespace fakton::ops_test
