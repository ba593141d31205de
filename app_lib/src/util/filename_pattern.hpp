#pragma once

#include <optional>
#include <string>
#include <string_view>

// File names of saved and exported invoices, from the company's pattern with tokens
// ({KIERUNEK}, {NUMER}, {KONTRAHENT}, {DATA}, {YYYY}, {MM}, {DD}, {KSEF}).
namespace fakton::util::filename_pattern {

// The fields of one invoice that a pattern can use.
struct InvoiceNameFields {
    std::string issue_date;  // expected "YYYY-MM-DD"
    std::optional<std::string> invoice_number;
    std::optional<std::string> contractor_name;
    std::optional<std::string> ksef_number;
    // The invoice's direction code: "issued", or "received" (any other code counts as received).
    std::string direction;
};

// The language variant of an invoice PDF: none for Polish.
enum class PdfVariant { none, english, german };

// prefix + name + "." + extension; the name holds no character that a file system refuses or
// that breaks tools (path separators, control characters) and is at most 200 bytes.
std::string format_download_filename(std::string_view pattern, const InvoiceNameFields& fields,
                                     std::string_view extension, std::string_view prefix);

// format_download_filename with the extension "pdf" and "-en" or "-de" before it for the
// English and German variants.
std::string format_pdf_download_filename(std::string_view pattern, const InvoiceNameFields& fields,
                                         std::string_view prefix, PdfVariant variant);

}  // namespace fakton::util::filename_pattern
