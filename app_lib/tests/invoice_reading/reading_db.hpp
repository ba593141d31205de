#pragma once

// A real environment database with helpers that write invoice rows the way the writers
// leave them, so that the readers are tested against stored data.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/pool.hpp"
#include "support/temp_dir.hpp"

namespace fakton::reading_test {

using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

struct InvoiceRow {
    std::int64_t company = 0;
    std::string direction = "issued";
    std::string number = "FV/1";
    std::string issue_date = "2025-03-12";
    std::optional<std::string> sale_date;
    std::optional<std::string> period_end;
    std::string status = "accepted";
    std::string type = "VAT";
    std::string kind = "invoice";
    std::string currency = "PLN";
    double net = 100.0;
    double vat = 23.0;
    double gross = 123.0;
    std::optional<double> nbp_rate;
    std::optional<std::int64_t> contractor_id;
    std::optional<std::string> contractor_name = std::string("Kontrahent");
    std::optional<std::string> contractor_nip;
    std::optional<std::string> ksef_number;
    bool is_paid = false;
    bool internal_is_paid = false;
};

class ReadingDb : public ::testing::Test {
protected:
    void SetUp() override;

    const db::Pool& pool() const { return *pool_; }
    SQLite::Database& db() { return conn_->db(); }
    db::Connection& conn() { return **conn_; }

    // Runs a statement with positional values; returns the last row id.
    std::int64_t run(const std::string& sql, const std::vector<Value>& values = {});
    // The single value of a one-row query, as text ("NULL" for NULL).
    std::string scalar(const std::string& sql, const std::vector<Value>& values = {});

    std::int64_t add_company(const std::string& name = "Firma");
    std::int64_t add_invoice(const InvoiceRow& row);
    std::int64_t add_line(std::int64_t invoice, std::int64_t line_number, const std::string& name,
                          const std::optional<std::string>& description = std::nullopt, bool before = false);
    void add_vat(std::int64_t invoice, const std::string& rate, double net, double vat, double gross);
    void add_subject(std::int64_t invoice, const std::string& tax_id_type, const std::optional<std::string>& value,
                     std::int64_t rola, std::int64_t sort_order = 0);
    void add_attachment(std::int64_t invoice, std::int64_t company, const std::string& type = "invoice");
    void set_pref(const std::string& key, const std::string& value);

    test::TempDir dir_;
    std::optional<db::Pool> pool_;
    std::optional<db::PooledConnection> conn_;
    std::int64_t company_ = 0;
};

}  // namespace fakton::reading_test
