#pragma once

// What the invoice PDF takes besides the invoice: the label language, the company logo and
// the offline certificate whose key signs the offline QR code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fakton::invoice_pdf {

enum class PdfLanguage { pl, en, de };

enum class LogoFormat { png, svg };

// The format by the file's extension, without regard to case; none for any other extension.
std::optional<LogoFormat> logo_format_from_filename(std::string_view filename);

struct Logo {
    std::vector<std::uint8_t> bytes;
    LogoFormat format = LogoFormat::png;
    bool operator==(const Logo&) const = default;
};

// The company's active offline certificate: its serial number and private key (DER).
struct OfflineCertificateData {
    std::string serial_number;
    std::vector<std::uint8_t> private_key_der;
    bool operator==(const OfflineCertificateData&) const = default;
};

}  // namespace fakton::invoice_pdf
