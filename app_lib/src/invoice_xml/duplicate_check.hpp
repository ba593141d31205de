#pragma once

// Telling a resend of the same document from a new one that reuses a number KSeF already
// holds: the copy KSeF holds is downloaded, and only its very bytes make it ours.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ksef/error.hpp"

namespace fakton::ksef {
class KsefClient;
}

namespace fakton::invoice_xml {

// "1230,50": whole grosze with two fraction digits and a comma.
std::string polish_amount(std::int64_t grosze);

// The FA(3) XML of the invoice KSeF holds under `ksef_number`. A body that disagrees with the
// SHA-256 KSeF states for it ("x-ms-meta-hash") is a damaged download, an error.
ksef::KsefResult<std::string> fetch_original(ksef::KsefClient& client, std::string_view access_token,
                                             std::string_view ksef_number);

enum class OriginalMatch : std::uint8_t {
    ours,              // the held copy is the sent document, byte for byte
    earlier_send,      // the held copy is, byte for byte, a document an earlier send of it wrote down
    another_document,  // an FA(3) invoice of other bytes: not this invoice, whatever it agrees on
    unreadable,        // no FA(3) document (empty, cut, garbage): nothing can be said yet
};

// `sent_hashes`: the SHA-256 (Base64) of each document earlier sends of the invoice wrote down
// before they left.
OriginalMatch match_original(std::string_view sent_xml, std::string_view held_xml,
                             std::span<const std::string> sent_hashes = {});

// The refusal of a document whose number KSeF holds for another one.
std::string another_document_text(std::string_view invoice_number, std::string_view ksef_number);

}  // namespace fakton::invoice_xml
