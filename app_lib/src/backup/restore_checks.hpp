#pragma once

// The values of an archive checked before the restore writes anything: no text beyond what a
// field can hold (on each member's text, before it is parsed), every amount of an invoice
// within the range any amount must keep, every date of an invoice a real day, and the
// company's NIP a valid one. A backup of this program passes; one that breaks a check is
// refused whole with a sentence naming the field (and the invoice), so no invoice is ever
// stored with a value other than the archive's.

#include <cstddef>
#include <string_view>

#include "util/error.hpp"

namespace fakton::backup {

struct RestoreData;

struct ValueLimits {
    std::size_t text = std::size_t{64} * 1024;     // bytes of one text value
    std::size_t document = std::size_t{16} << 20;  // bytes of a stored FA(3) or UPO document
};

// The first string value of the JSON text longer than its limit: "pole \"{key}\" ma {} bajtów,
// a może mieć najwyżej {}" (bytes as written, escapes included).
util::Result<void> check_text_sizes(std::string_view text, const ValueLimits& limits = {});

util::Result<void> check_restored_values(const RestoreData& data);

}  // namespace fakton::backup
