#pragma once

// The reply of a tool that created a document (an invoice, a copy, a pro-forma).

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace fakton::commands::invoices {
struct CreateInvoiceResult;
}

namespace fakton::db {
class Pool;
}

namespace fakton::cli::registry {

// The document's JSON form, with "line_snap_info" beside its keys when a line's gross missed
// the request, "nbp_rate_error" when the rate could not be had and `with_nbp_error`, and
// "warnings" when a received invoice keeps a supplier's account that is no NRB or IBAN. One
// shape whatever happened: the number is always at "invoice.invoice_number".
util::Result<nlohmann::json> created_document_json(const db::Pool& pool,
                                                   const commands::invoices::CreateInvoiceResult& created,
                                                   bool with_nbp_error = true);

}  // namespace fakton::cli::registry
