#pragma once

#include <string_view>

#include "records/json_record.hpp"

namespace fakton::fuzz {

// Reads `body` as each of the records in turn; only the readers' own checks count.
template <class... Records>
void read_all(std::string_view body) {
    (..., (void)fakton::records::read_json_text<Records>(body));
}

}  // namespace fakton::fuzz
