#pragma once

// Reading KSeF's UPO receipt: per document its KSeF number, the document hash (the
// verification code of the invoice link), the time of submission and of numbering, the
// invoice number and the seller's NIP, exactly as the XML gives them. A session's receipt
// lists many documents; each invoice takes only its own.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libxml/xml_text.hpp"
#include "util/error.hpp"

namespace fakton::invoice_xml {

struct UpoDocument {
    std::string ksef_number;                            // NumerKSeFDokumentu (or KsefReferenceNumber)
    std::string verification_code;                      // SkrotDokumentu (or VerificationCode)
    std::string timestamp;                              // DataPrzeslaniaDokumentu (or Timestamp)
    std::optional<std::string> ksef_number_assigned_at;  // DataNadaniaNumeruKSeF
    std::optional<std::string> invoice_number;          // NumerFaktury
    std::optional<std::string> seller_nip;              // NipSprzedawcy
    bool operator==(const UpoDocument&) const = default;
};

// Every `Dokument` of the receipt in document order; a receipt that names its fields outside
// any `Dokument` (the older form) is one document. Elements are matched by local name, so
// prefixed and unprefixed documents read alike; within a document a later primary element
// replaces an earlier value and an empty one clears it. A document lacking its KSeF number,
// hash or submission time fails the whole receipt.
util::Result<std::vector<UpoDocument>> parse_upo(std::string_view xml);

// The document of the receipt whose KSeF number is `ksef_number`; a receipt without it is
// an error, so no invoice ever takes another invoice's receipt.
util::Result<UpoDocument> upo_document_for(std::string_view xml, std::string_view ksef_number);

// The text of the element whose start tag was just read: absent when the next event is not
// text (an end tag, a child, a comment) or the text is empty.
util::Result<std::optional<std::string>> read_element_text(libxml::TextReader& reader);

}  // namespace fakton::invoice_xml
