#pragma once

// Loading an FA(3) file into the invoice form: the document is parsed, its direction decided
// from the seller's NIP, the invoices a correction names looked up, and warnings gathered for
// the user. Nothing is written.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/enums.hpp"
#include "invoice_xml/parsed_invoice.hpp"
#include "util/error.hpp"

namespace fakton::db {
class Connection;
class Pool;
}  // namespace fakton::db

namespace fakton::invoice_xml {

// A corrected invoice that is not in the database, carried as an outside reference.
struct UnresolvedCorrectionRef {
    std::string invoice_number;
    std::string issue_date;
    std::optional<std::string> ksef_number;
    bool operator==(const UnresolvedCorrectionRef&) const = default;
};

struct CorrectionLookup {
    std::vector<std::int64_t> original_invoice_ids;
    std::vector<UnresolvedCorrectionRef> unresolved;
};

// Everything the import decides before the parsed invoice becomes a create request.
struct XmlImport {
    ParsedInvoice parsed;
    std::string company_nip;
    records::Direction direction = records::Direction::received;
    std::vector<std::int64_t> original_invoice_ids;
    std::vector<UnresolvedCorrectionRef> corrected_invoice_refs;  // kept by route_unresolved
    bool duplicate_exists = false;
    std::vector<std::string> warnings;  // in the order they arose
};

// The import of one document for a company (steps up to the duplicate check). Fails with the
// parser's sentence, a company without a NIP, or a failed database read.
util::Result<XmlImport> prepare_xml_import(const db::Pool& pool, std::int64_t company_id, std::string_view xml);
// The same for a document already parsed.
util::Result<XmlImport> prepare_xml_import(const db::Pool& pool, std::int64_t company_id, ParsedInvoice parsed);

// Looks up each corrected-invoice entry among the company's sent invoices of `direction`.
CorrectionLookup find_correction_links(db::Connection& conn, std::int64_t company_id, records::Direction direction,
                                       std::span<const ParsedCorrectedInvoice> entries,
                                       std::vector<std::string>& warnings);

// The references kept for a received invoice (all of them); none for an issued one. Adds one
// warning naming them.
std::vector<UnresolvedCorrectionRef> route_unresolved(bool is_received,
                                                      std::vector<UnresolvedCorrectionRef> unresolved,
                                                      std::vector<std::string>& warnings);

// The sentence for an amount due that differs from gross total ± settlement items.
std::optional<std::string> amount_due_mismatch_warning(const ParsedInvoice& parsed);

}  // namespace fakton::invoice_xml
