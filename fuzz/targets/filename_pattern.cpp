// Download file names from a pattern and invoice fields, all from outside (pattern, number,
// contractor, date, KSeF number: the input's parts between NUL bytes).
#include "fuzz.hpp"

#include <string>
#include <string_view>

#include "util/filename_pattern.hpp"

void fuzz_one(std::string_view input) {
    const auto parts = fakton::fuzz::split_fields(input, 5);
    namespace fp = fakton::util::filename_pattern;
    const fp::InvoiceNameFields fields{.issue_date = parts[3],
                                       .invoice_number = parts[1],
                                       .contractor_name = parts[2],
                                       .ksef_number = parts[4],
                                       .direction = "issued"};
    const std::string name = fp::format_pdf_download_filename(parts[0], fields, "", fp::PdfVariant::english);
    // The contract every caller relies on: no separator, no leading dash, at most 200 bytes of name.
    if (name.find('/') != std::string::npos || name.starts_with('-') || name.size() > 200 + 7) __builtin_trap();
}
