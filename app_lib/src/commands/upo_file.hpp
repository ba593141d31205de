#pragma once

// The stored UPO of one invoice as a file for the page to save: a name made from the KSeF
// number and the receipt's XML exactly as stored. Reads the database only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/json_record.hpp"
#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}

namespace fakton::commands {

struct UpoFile {
    std::string file_name;
    std::string xml;
    bool operator==(const UpoFile&) const = default;

    static const records::RecordSpec<UpoFile>& json_spec();
};

// "UPO_{number}.xml" with every character but ASCII letters, digits and "-" made "_".
std::string upo_file_name(std::optional<std::string_view> ksef_number);

// The active company's invoice's stored UPO; refused when the invoice holds no UPO text.
util::Result<UpoFile> get_invoice_upo_file(const app_state::AppState& state, std::int64_t invoice_id);

}  // namespace fakton::commands
