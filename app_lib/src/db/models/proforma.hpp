#pragma once

// The request that turns a pro-forma into an invoice once the buyer has paid it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/enums.hpp"
#include "records/json_record.hpp"
#include "util/error.hpp"

namespace fakton::db::models {

// What the pro-forma becomes: an invoice of the type its copy gives it, or an advance invoice.
enum class ProformaConvertTarget : std::uint8_t { vat, advance };

}  // namespace fakton::db::models

namespace fakton::records {
template <>
struct EnumSpec<db::models::ProformaConvertTarget> {
    static constexpr std::string_view name = "ProformaConvertTarget";
    static constexpr std::array<std::string_view, 2> codes{"vat", "advance"};
    static constexpr std::string_view parse_subject = "Nieznany typ docelowy";
};
}  // namespace fakton::records

namespace fakton::db::models {

// Read only, from the IPC argument "request" (snake_case keys inside).
struct ConvertProformaRequest {
    ProformaConvertTarget target_type = ProformaConvertTarget::vat;
    // When present the new invoice is marked paid, and internally paid, on this date.
    std::optional<std::string> payment_date;

    bool operator==(const ConvertProformaRequest&) const = default;

    static const records::RecordSpec<ConvertProformaRequest>& json_spec();
};

// The text form of the command line and agents: exactly "vat" or "advance", else
// "Nieznany typ docelowy: '<text>'. Dozwolone: vat, advance".
inline util::Result<ProformaConvertTarget> parse_proforma_convert_target(std::string_view text) {
    return records::parse_enum<ProformaConvertTarget>(text);
}

}  // namespace fakton::db::models
