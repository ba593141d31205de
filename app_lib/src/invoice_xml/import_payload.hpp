#pragma once

// The FA(3) import as the window receives it: the parsed document as a create request, the
// duplicate flag and the warnings.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/models/invoice_payload.hpp"
#include "records/json_record.hpp"
#include "invoice_xml/parsed_invoice.hpp"
#include "invoice_xml/xml_import.hpp"
#include "util/error.hpp"

namespace fakton::db {
class Pool;
}

namespace fakton::invoice_xml {

struct ParseInvoiceXmlResult {
    db::models::CreateInvoicePayload payload;
    bool duplicate_exists = false;
    std::vector<std::string> warnings;
    bool operator==(const ParseInvoiceXmlResult&) const = default;
    static const records::RecordSpec<ParseInvoiceXmlResult>& json_spec();
};

// The body of the window command that loads an FA(3) file into the invoice form, without the
// comparison of the amounts creation will compute (commands::invoices::import_invoice_xml
// adds it, as the command must). Writes nothing.
util::Result<ParseInvoiceXmlResult> parse_invoice_xml(const db::Pool& pool, std::int64_t company_id,
                                                      std::string_view xml);

// The create request of a parsed document: the counterparty (buyer of an issued invoice,
// seller of a received one), the lines with the prices and discounts that give their amounts
// (creation computes them), the additional descriptions as notes, the third parties, the
// settlement items and the correction references.
db::models::CreateInvoicePayload parsed_invoice_to_create_payload(
    const ParsedInvoice& parsed, std::string_view company_nip, std::span<const std::int64_t> original_invoice_ids,
    std::span<const UnresolvedCorrectionRef> corrected_invoice_refs);

// The answer for a prepared import: the request, the duplicate flag, the import's warnings and
// then those of `uncarried_content_warnings`.
ParseInvoiceXmlResult import_result(const XmlImport& prepared);

// The discount percent that takes quantity × price down by the document's discount amount
// (P_10): the shortest of 0 to 8 fraction digits that reproduces it, else the plain quotient;
// none when nothing was taken off.
std::optional<double> discount_percent_for(double quantity, double price, double discount_amount);

// One sentence per kind of content of the document the request does not carry.
std::vector<std::string> uncarried_content_warnings(const ParsedInvoice& parsed);

}  // namespace fakton::invoice_xml
