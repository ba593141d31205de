#include "db/models/payment_adjustment.hpp"

#include <exception>

#include <SQLiteCpp/Statement.h>

#include "db/models/row_reader.hpp"

namespace fakton::db::models {

util::Result<PaymentAdjustment> row_to_payment_adjustment(SQLite::Statement& row) {
    try {
        const RowReader r(row);
        auto kind = records::parse_enum<records::PaymentAdjustmentKind>(r.text("kind"));
        if (!kind) return std::unexpected(std::move(kind.error()));
        auto origin = records::parse_enum<records::PaymentAdjustmentOrigin>(r.text("origin"));
        if (!origin) return std::unexpected(std::move(origin.error()));
        return PaymentAdjustment{
            .kind = *kind,
            .amount = r.f64("amount"),
            .reason = r.text("reason"),
            .origin = *origin,
        };
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace fakton::db::models
