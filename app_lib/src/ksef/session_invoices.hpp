#pragma once

// Asking KSeF what became of a document sent in an online session, without sending anything:
// the status of the invoice by its reference, or the session's invoice list searched for the
// document's SHA-256.

#include <optional>
#include <string_view>

#include "ksef/error.hpp"
#include "ksef/types.hpp"

namespace fakton::ksef {

class KsefClient;

// The status KSeF gives the invoice `invoice_reference` of the session.
KsefResult<InvoiceStatusResponse> session_invoice_status(KsefClient& client, std::string_view access_token,
                                                         std::string_view session_reference,
                                                         std::string_view invoice_reference);

// The entry of the session's invoice list whose `invoiceHash` is `invoice_hash`; nothing only
// when the whole list, read to its last page, lacks it. A list longer than the reader's bound
// is an error, never "not there".
KsefResult<std::optional<InvoiceStatusResponse>> find_session_invoice(KsefClient& client,
                                                                      std::string_view access_token,
                                                                      std::string_view session_reference,
                                                                      std::string_view invoice_hash);

}  // namespace fakton::ksef
