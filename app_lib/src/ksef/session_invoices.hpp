#pragma once

// Asking KSeF what became of a document sent in an online session, without sending anything:
// the status of the invoice by its reference, the session's invoice list searched for the
// document's SHA-256, or, for a session KSeF no longer knows, the metadata of the invoices it
// stores under the seller and the invoice's number.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ksef/error.hpp"
#include "ksef/types.hpp"

namespace fakton::ksef {

class KsefClient;

// Asked before each request of a question with the request's group: an error ends the question
// with it (the group's pace is too far off, the process ends).
using BeforeRequest = std::function<KsefResult<void>(RateGroup)>;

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
                                                                      std::string_view invoice_hash,
                                                                      const BeforeRequest& before = {});

// The session's state as KSeF reports it (GET /sessions/{ref}): its status code and the counts
// of the invoices it took and processed; a count KSeF leaves out is none.
struct SessionCounts {
    std::uint32_t code = 0;
    std::optional<std::uint32_t> invoice_count;
    std::optional<std::uint32_t> successful_invoice_count;
    std::optional<std::uint32_t> failed_invoice_count;
};
KsefResult<SessionCounts> session_counts(KsefClient& client, std::string_view access_token,
                                         std::string_view session_reference);

// What KSeF stores under the seller `seller_nip` and the invoice number `invoice_number`:
// whether one of them is one of the documents `invoice_hashes`. KSeF lists only what it stored, and a
// document it still processes, or stored moments ago, may be missing: the answer can find a
// document, and only `hwm` can tell that one is not there.
struct StoredUnderNumber {
    // The KSeF number of the stored document with that hash; none when the answer lacks it.
    std::optional<std::string> ksef_number;
    // The answer was whole: every page read, nothing cut off by KSeF's bound of results.
    bool complete = false;
    // Of a query by permanent-storage date: KSeF's mark below which what it stored is complete
    // (RFC 3339, as KSeF wrote it).
    std::optional<std::string> hwm;
};
// Those issued on `issue_date` ("YYYY-MM-DD").
KsefResult<StoredUnderNumber> find_stored_invoice(KsefClient& client, std::string_view access_token,
                                                  std::string_view seller_nip, std::string_view invoice_number,
                                                  std::string_view issue_date, const std::vector<std::string>& invoice_hashes,
                                                  const BeforeRequest& before = {});
// Those stored from `stored_from` ("%Y-%m-%dT%H:%M:%SZ") until now, with KSeF's mark.
KsefResult<StoredUnderNumber> find_stored_since(KsefClient& client, std::string_view access_token,
                                                std::string_view seller_nip, std::string_view invoice_number,
                                                std::string_view stored_from, const std::vector<std::string>& invoice_hashes,
                                                const BeforeRequest& before = {});

}  // namespace fakton::ksef
