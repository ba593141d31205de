#pragma once

// A creation request for an issued VAT invoice with a complete Polish buyer and one line of
// 100.00 net at 23 %.

#include <string>

#include "db/models/invoice_payload.hpp"

namespace fakton::test {

db::models::CreateInvoicePayload issued_invoice_request(const std::string& contractor, const std::string& issue_date);

// The same request with `lines` copies of its line, named "Pozycja 1", "Pozycja 2", … and
// priced 10.00, 11.00, … net: a long draft whose lines can be told apart.
db::models::CreateInvoicePayload issued_invoice_request_of_lines(const std::string& contractor,
                                                                 const std::string& issue_date, int lines);

}  // namespace fakton::test
