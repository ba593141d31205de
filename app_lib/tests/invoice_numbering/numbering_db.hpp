#pragma once

// A real environment database with a company whose numbering columns and issued invoices the
// tests set up directly.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/pool.hpp"
#include "support/temp_dir.hpp"

namespace fakton::numbering_test {

using Value = std::variant<std::nullptr_t, std::int64_t, std::string>;

struct StoredInvoice {
    std::string number;
    std::string issue_date;
    std::string status = "accepted";
    std::string type = "VAT";
    std::string kind = "invoice";
    std::string direction = "issued";
    std::optional<std::string> contractor_name = std::string("Kontrahent");
    std::optional<std::string> contractor_nip;
    std::optional<std::string> tax_id_type;
    std::optional<std::string> tax_id_value;
    std::int64_t company = 0;  // 0: the fixture's company
    // Above 0: a number another issued invoice of the year holds, as files written before
    // numbers were unique may keep it.
    std::int64_t clash_ordinal = 0;
};

struct Counter {
    std::optional<std::int64_t> next;
    std::optional<std::string> period;
    bool operator==(const Counter&) const = default;
};

std::chrono::year_month_day ymd(int y, unsigned m, unsigned d);

class NumberingDb : public ::testing::Test {
protected:
    void SetUp() override;

    const db::Pool& pool() const { return *pool_; }

    std::int64_t run(const std::string& sql, const std::vector<Value>& values = {});
    std::int64_t add_company(const std::string& name = "Firma");
    void set_regular(const std::string& pattern, std::int64_t next, const std::string& period,
                     std::int64_t company = 0);
    void set_correction(const std::optional<std::string>& pattern, std::optional<std::int64_t> next,
                        const std::optional<std::string>& period, std::int64_t company = 0);
    std::int64_t add_invoice(const StoredInvoice& invoice);
    Counter regular_counter(std::int64_t company = 0);
    Counter correction_counter(std::int64_t company = 0);

    test::TempDir dir_;
    std::optional<db::Pool> pool_;
    std::int64_t company_ = 0;
};

}  // namespace fakton::numbering_test
