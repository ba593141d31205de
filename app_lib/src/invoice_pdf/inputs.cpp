#include "invoice_pdf/inputs.hpp"

namespace fakton::invoice_pdf {

std::string_view to_code(PdfLanguage language) {
    switch (language) {
        case PdfLanguage::pl: return "pl";
        case PdfLanguage::en: return "en";
        case PdfLanguage::de: return "de";
    }
    return "pl";
}

}  // namespace fakton::invoice_pdf
