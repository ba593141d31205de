/*
 * Reads one charge or deduction from its row, checking the stored codes on the way, and describes
 * the JSON form of adjustments and of the two exchange-rate types.
 */
#include "db/models/payment_adjustment.hpp"

#include <exception>

#include <SQLiteCpp/Statement.h>

#include "db/models/row_reader.hpp"

namespace fakton::db::models {

// Failures arrive in two ways: parse_enum returns an error, which is passed on unchanged, while a
// column that cannot be read throws and is caught below. Kind is checked first, so a row with both
// codes wrong reports only the kind.
util::Result<PaymentAdjustment> row_to_payment_adjustment(SQLite::Statement& row) {
    try {
        const RowReader r(row);
        auto kind = records::parse_enum<records::PaymentAdjustmentKind>(r.text("kind"));
        if (!kind) return std::unexpected(std::move(kind.error()));
        auto origin = records::parse_enum<records::PaymentAdjustmentOrigin>(r.text("origin"));
        if (!origin) return std::unexpected(std::move(origin.error()));
        // Both results were checked above, which is what makes dereferencing them valid.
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

// Origin falls back to manual only in the JSON form; the row reader has no such default and needs
// a valid code.
const records::RecordSpec<PaymentAdjustment>& PaymentAdjustment::json_spec() {
    static const auto spec = records::record_spec<PaymentAdjustment>(
        "PaymentAdjustment",                                   //
        records::field("kind", &PaymentAdjustment::kind),      //
        records::field("amount", &PaymentAdjustment::amount),  //
        records::field("reason", &PaymentAdjustment::reason),  //
        records::field("origin", &PaymentAdjustment::origin).or_default(records::PaymentAdjustmentOrigin::manual));
    return spec;
}

const records::RecordSpec<ExchangeRateInfo>& ExchangeRateInfo::json_spec() {
    static const auto spec = records::record_spec<ExchangeRateInfo>(  //
        "ExchangeRateInfo",                                           //
        records::field("rate", &ExchangeRateInfo::rate),              //
        records::field("date", &ExchangeRateInfo::date),              //
        records::field("table_no", &ExchangeRateInfo::table_no));
    return spec;
}

// Uses the same three keys as ExchangeRateInfo, but `table_no` is a plain string here and an
// optional there, so the two specs are not interchangeable.
const records::RecordSpec<NbpExchangeRate>& NbpExchangeRate::json_spec() {
    static const auto spec = records::record_spec<NbpExchangeRate>(  //
        "NbpExchangeRate",                                           //
        records::field("rate", &NbpExchangeRate::rate),              //
        records::field("date", &NbpExchangeRate::date),              //
        records::field("table_no", &NbpExchangeRate::table_no));
    return spec;
}

}  // namespace fakton::db::models
