/*
 * Hands over to `records::to_code`; without the qualifier the function would call itself.
 */
#include "invoice_pdf/inputs.hpp"

namespace fakton::invoice_pdf {

std::string_view to_code(PdfLanguage language) { return records::to_code(language); }

}  // namespace fakton::invoice_pdf
