#pragma once

// What the invoice PDF takes besides the invoice: the label language, the company logo and
// the offline certificate whose key signs the offline QR code.

#include <cstdint>
#include <string>
#include <vector>

#include "logo.hpp"

namespace fakton::invoice_pdf {

enum class PdfLanguage { pl, en, de };

struct Logo {
    std::vector<std::uint8_t> bytes;
    logo::LogoFormat format = logo::LogoFormat::Png;
    bool operator==(const Logo&) const = default;
};

// The company's active offline certificate: its serial number and private key (DER).
struct OfflineCertificateData {
    std::string serial_number;
    std::vector<std::uint8_t> private_key_der;
    bool operator==(const OfflineCertificateData&) const = default;
};

}  // namespace fakton::invoice_pdf
