#pragma once

// The reply records of the payment QR code of a received invoice: the picture with the text it
// carries, and what was put into it.

#include <cstdint>
#include <expected>
#include <string>

#include "records/json_record.hpp"
#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}
namespace fakton::db {
class Pool;
}

namespace fakton::commands::zbp_qr {

struct PaymentQrCode {
    std::string png_base64;  // standard Base64 with padding
    std::string payload;
    bool manual_amount = false;  // the amount did not fit: the payer types it
    bool operator==(const PaymentQrCode&) const = default;

    static const records::RecordSpec<PaymentQrCode>& json_spec();
};

struct PaymentQr {
    PaymentQrCode qr;
    std::string nrb;
    std::int64_t amount_grosze = 0;
    std::string recipient;
    std::string title;
    bool operator==(const PaymentQr&) const = default;

    static const records::RecordSpec<PaymentQr>& json_spec();
};

// The code for a received, unpaid PLN invoice of the company with a valid PLN account: the
// coded refusal "NOT_ELIGIBLE" or "NO_BANK_ACCOUNT" for one that does not qualify, "UNKNOWN"
// for a missing or foreign invoice and every failure. Writes nothing.
std::expected<PaymentQr, util::AppError> get_payment_qr_core(const db::Pool& pool, std::int64_t company_id,
                                                             std::int64_t invoice_id);
// The same for the active company; "NO_ACTIVE_COMPANY" without one.
std::expected<PaymentQr, util::AppError> get_payment_qr(const app_state::AppState& state, std::int64_t invoice_id);

}  // namespace fakton::commands::zbp_qr
