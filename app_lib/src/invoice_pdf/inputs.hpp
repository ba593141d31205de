#pragma once

// What the invoice PDF takes besides the invoice: the label language, the company's
// personalisation (logo), the offline certificate whose key signs the certificate QR code,
// and the QR codes settled before the page is laid out.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/enums.hpp"
#include "invoice_pdf/logo.hpp"
#include "util/error.hpp"


namespace fakton::invoice_pdf {

// Order matters: the label sets are indexed by it. In JSON (window arguments, command-line
// parameters) it is "pl", "en" or "de", or an object with one of these as its only key.
enum class PdfLanguage { pl, en, de };

// "pl", "en", "de".
std::string_view to_code(PdfLanguage language);

struct Logo {
    std::vector<std::uint8_t> bytes;
    invoice_pdf::logo::LogoFormat format = invoice_pdf::logo::LogoFormat::Png;
    bool operator==(const Logo&) const = default;
};

// Given when the company's personalisation applies to the document; it may hold a logo.
struct Personalisation {
    std::optional<Logo> logo;
    bool operator==(const Personalisation&) const = default;
};

// The company's active offline certificate: its serial number and private key (PKCS#8 DER).
struct OfflineCertificateData {
    std::string serial_number;
    std::vector<std::uint8_t> private_key_der;
    bool operator==(const OfflineCertificateData&) const = default;
};

// The verification codes a document carries.
struct QrMode {
    enum class Kind { None, Offline, Online };
    Kind kind = Kind::None;
    // Offline: the offline verification link; Online: the stored link, as stored.
    std::string link;
    // Offline only: the certificate link, when one was built and its image rendered.
    std::optional<std::string> certificate_link;
    bool operator==(const QrMode&) const = default;
};

// A rendered payment code; `manual_amount` when the payer has to type the amount.
struct PaymentQr {
    std::vector<std::uint8_t> png;
    bool manual_amount = false;
    bool operator==(const PaymentQr&) const = default;
};

}  // namespace fakton::invoice_pdf

// The JSON readers of the record framework (read_json_value, read_ipc_arg) take the language
// like a stored enumeration.
template <>
struct fakton::records::EnumSpec<fakton::invoice_pdf::PdfLanguage> {
    static constexpr std::string_view name = "PdfLanguage";
    static constexpr std::array<std::string_view, 3> codes{"pl", "en", "de"};
};
