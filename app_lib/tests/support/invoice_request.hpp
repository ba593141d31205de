#pragma once

// A creation request for an issued VAT invoice with a complete Polish buyer and one line of
// 100.00 net at 23 %.

#include <string>

#include "db/models/invoice_payload.hpp"

namespace fakton::test {

db::models::CreateInvoicePayload issued_invoice_request(const std::string& contractor, const std::string& issue_date);

}  // namespace fakton::test
