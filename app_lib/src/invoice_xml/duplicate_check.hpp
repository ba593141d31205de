#pragma once

// Telling a resend of the same invoice from a new document that reuses a number KSeF already
// holds: the copy KSeF holds is downloaded and compared with the one just sent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ksef/error.hpp"
#include "util/error.hpp"

namespace fakton::ksef {
class KsefClient;
}

namespace fakton::invoice_xml {

// "1230,50": whole grosze with two fraction digits and a comma.
std::string polish_amount(std::int64_t grosze);

// The FA(3) XML of the invoice KSeF holds under `ksef_number`.
ksef::KsefResult<std::string> fetch_original(ksef::KsefClient& client, std::string_view access_token,
                                             std::string_view ksef_number);

// Nothing when the sent document and the held copy agree on buyer, gross total (in grosze),
// currency and issue date; otherwise the Polish sentence for the user. `held` is the held XML
// or the text of the error that kept it from being fetched.
std::optional<std::string> confirm_duplicate(std::string_view sent_xml, const util::Result<std::string>& held,
                                             std::string_view invoice_number);

}  // namespace fakton::invoice_xml
