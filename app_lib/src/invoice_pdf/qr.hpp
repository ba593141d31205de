#pragma once

// The KSeF verification codes of an invoice PDF, and the QR renderer that every code of the
// document (and the payment-code command) uses.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "db/enums.hpp"
#include "invoice_pdf/inputs.hpp"
#include "util/error.hpp"

namespace fakton::db::models {
struct InvoiceWithDetails;
struct CompanyConfig;
}  // namespace fakton::db::models

namespace fakton::invoice_pdf {

enum class QrEcLevel { L, M, Q, H };

// The text's bytes (NUL bytes included) in the smallest standard QR version of the level,
// drawn as an 8-bit grey PNG: 8×8 pixels per module, a quiet zone of 4 modules, dark 0 and
// light 255.
util::Result<std::vector<std::uint8_t>> generate_qr_png(std::string_view text, QrEcLevel level);

// The verification codes a document carries, with the images that exist for them: `mode`
// always names exactly the codes whose images are here.
struct VerificationCodes {
    QrMode mode;
    std::optional<std::vector<std::uint8_t>> verification_png;
    std::optional<std::vector<std::uint8_t>> certificate_png;
};

// A stored verification link wins whatever the status; an invoice ready to send gets the
// offline link (and the certificate link when a certificate is given); any other gets none.
// Fails only when the stored link cannot be rendered; every other problem is logged and
// leaves the code concerned out.
util::Result<VerificationCodes> resolve_verification_codes(const db::models::InvoiceWithDetails& details,
                                                           const db::models::CompanyConfig& company,
                                                           records::KsefEnvironment environment,
                                                           const std::optional<OfflineCertificateData>& certificate);

}  // namespace fakton::invoice_pdf
