#pragma once

// Asking KSeF what became of a document sent in an online session, without sending anything:
// the status of the invoice by its reference, the session's invoice list searched for the
// document's SHA-256, or, for a session KSeF no longer knows, the metadata of the invoices it
// stores under the seller and the invoice's number.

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

// What KSeF stores under the seller `seller_nip` and the invoice number `invoice_number`
// issued on `issue_date` ("YYYY-MM-DD"): whether one of them is the document `invoice_hash`.
struct StoredUnderNumber {
    // The KSeF number of the stored document with that hash; none when the answer lacks it.
    std::optional<std::string> ksef_number;
    // The answer was whole: every page read, nothing cut off by KSeF's bound of results.
    bool complete = false;
};
KsefResult<StoredUnderNumber> find_stored_invoice(KsefClient& client, std::string_view access_token,
                                                  std::string_view seller_nip, std::string_view invoice_number,
                                                  std::string_view issue_date, std::string_view invoice_hash);

}  // namespace fakton::ksef
