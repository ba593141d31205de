#pragma once

// Reading KSeF's UPO receipt: the KSeF number, the document hash (the verification code of the
// invoice link) and the time of submission, exactly as the XML gives them.

#include <optional>
#include <string>
#include <string_view>

#include "libxml/xml_text.hpp"
#include "util/error.hpp"

namespace fakton::invoice_xml {

struct UpoData {
    std::string ksef_number;        // NumerKSeFDokumentu (or KsefReferenceNumber)
    std::string verification_code;  // SkrotDokumentu (or VerificationCode)
    std::string timestamp;          // DataPrzeslaniaDokumentu (or Timestamp)
    bool operator==(const UpoData&) const = default;
};

// Elements are matched by local name, so prefixed and unprefixed documents read alike; a later
// primary element replaces an earlier value, an empty one clears it.
Result<UpoData> parse_upo(std::string_view xml);

// The text of the element whose start tag was just read: absent when the next event is not
// text (an end tag, a child, a comment) or the text is empty.
Result<std::optional<std::string>> read_element_text(TextReader& reader);

}  // namespace fakton::invoice_xml
