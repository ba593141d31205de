#pragma once

// The payment QR code of an invoice PDF: a transfer the payer's banking app fills in.

#include <optional>
#include <span>

#include "invoice_pdf/inputs.hpp"

namespace fakton::db::models {
struct Invoice;
struct CompanyConfig;
struct BankAccountSnapshot;
}  // namespace fakton::db::models

namespace fakton::invoice_pdf {

// Only for an unpaid issued PLN invoice paid by transfer (or with no method), with an amount
// to pay above 0 grosze and a PLN account holding a valid NRB; the first such snapshot is
// used. Never fails: an invoice that does not qualify gets none silently, a payload or image
// that cannot be made gets none with an error line.
std::optional<PaymentQr> resolve_payment_qr(const db::models::Invoice& invoice,
                                            const db::models::CompanyConfig& company,
                                            std::span<const db::models::BankAccountSnapshot> bank_accounts);

}  // namespace fakton::invoice_pdf
