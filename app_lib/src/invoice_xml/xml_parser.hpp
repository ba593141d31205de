#pragma once

// The single reader of FA(3) documents: synchronised downloads, imported files, the XML
// backfill, duplicate confirmations and same-NIP routing all go through parse_fa3_xml.

#include <string_view>

#include "invoice_xml/parsed_invoice.hpp"
#include "util/error.hpp"

namespace fakton::invoice_xml {

// Reads one FA(3) invoice (variant 3). Namespaces and attributes play no part; unknown
// elements are skipped; doubtful values are logged as warnings. Fails with a Polish sentence
// for a document that is not well-formed, not FA(3) variant 3, lacks the number, the issue
// date or the seller's name, or carries an unreadable amount, rate or code.
util::Result<ParsedInvoice> parse_fa3_xml(std::string_view xml);

}  // namespace fakton::invoice_xml
