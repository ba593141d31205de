#pragma once

// The FA(3) import as the window command answers it: the request built from the document, and
// a warning for every amount creation will compute differently from the document, so that no
// total moves unnoticed when the imported invoice is saved.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/models/invoice_payload.hpp"
#include "invoice_xml/import_payload.hpp"
#include "invoice_xml/parsed_invoice.hpp"
#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}

namespace fakton::db {
class Pool;
}

namespace fakton::commands::invoices {

// Prices the request's lines as creation does and compares with the document: each line's
// net (P_11), each rate group's net and VAT (P_13_x, P_14_x) and the gross total (P_15). One
// sentence per difference, naming the field and both amounts; a request creation would refuse
// gives that refusal as the one warning.
std::vector<std::string> import_amount_warnings(const invoice_xml::ParsedInvoice& parsed,
                                                const db::models::CreateInvoicePayload& request);

// `invoice_xml::parse_invoice_xml` with the warnings above appended.
util::Result<invoice_xml::ParseInvoiceXmlResult> import_invoice_xml(const db::Pool& pool, std::int64_t company_id,
                                                                    std::string_view xml);
util::Result<invoice_xml::ParseInvoiceXmlResult> import_invoice_xml(const db::Pool& pool, std::int64_t company_id,
                                                                    invoice_xml::ParsedInvoice parsed);

// The window command "parse_invoice_xml" ("xmlContent"): the document is parsed before the
// active company is looked at, so a broken file gets the parser's sentence either way.
util::Result<nlohmann::ordered_json> parse_invoice_xml(const app_state::AppState& state, const nlohmann::json& args);

}  // namespace fakton::commands::invoices
