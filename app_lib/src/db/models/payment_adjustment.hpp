#pragma once

// Charges and deductions outside VAT that change what the buyer pays (the FA(3) settlement
// section), the exchange rate stated on a foreign-currency invoice, and one NBP table-A rate.

#include <cstdint>
#include <optional>
#include <string>

#include "db/enums.hpp"
#include "records/json_record.hpp"
#include "util/error.hpp"

namespace SQLite {
class Statement;
}

namespace fakton::db::models {

// One charge or deduction of an invoice. Its position is kept only in the row
// (`display_order`, counted per kind).
struct PaymentAdjustment {
    records::PaymentAdjustmentKind kind = records::PaymentAdjustmentKind::charge;
    double amount = 0.0;
    std::string reason;
    records::PaymentAdjustmentOrigin origin = records::PaymentAdjustmentOrigin::manual;

    bool operator==(const PaymentAdjustment&) const = default;

    static const records::RecordSpec<PaymentAdjustment>& json_spec();
};

// An `invoice_payment_adjustments` row. A stored kind or origin that is no code fails with
// the Polish sentence that lists the allowed ones.
util::Result<PaymentAdjustment> row_to_payment_adjustment(SQLite::Statement& row);

// The contractual rate of a foreign-currency invoice: the columns `exchange_rate`,
// `exchange_rate_date` and `exchange_rate_table_no` taken together.
struct ExchangeRateInfo {
    double rate = 0.0;
    std::string date;
    std::optional<std::string> table_no;

    bool operator==(const ExchangeRateInfo&) const = default;

    static const records::RecordSpec<ExchangeRateInfo>& json_spec();
};

// One NBP table-A mid rate as NBP published it; the table number is always known.
struct NbpExchangeRate {
    double rate = 0.0;
    std::string date;      // effective date of the table, YYYY-MM-DD
    std::string table_no;  // e.g. "046/A/NBP/2025"

    bool operator==(const NbpExchangeRate&) const = default;

    static const records::RecordSpec<NbpExchangeRate>& json_spec();
};

}  // namespace fakton::db::models
