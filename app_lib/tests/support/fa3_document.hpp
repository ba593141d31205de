#pragma once

#include <string>
#include <string_view>

namespace fakton::test {

// A small FA(3) document valid against the official schema: a VAT invoice of one line
// (100.00 net at 23 %) from the seller NIP under the invoice number (P_2), both written as
// given (escaped for XML), for tests that send a document of their own to the fake KSeF.
std::string small_fa3_document(std::string_view seller_nip, std::string_view number,
                               std::string_view issue_date = "2025-06-26");

}  // namespace fakton::test
