#pragma once

// A document or date range that a synchronisation could not take over, as the window, the
// daemon's event stream and the command line see it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/enums.hpp"
#include "records/json_record.hpp"

namespace fakton::ksef {

// Whether a later sync can take the document over ("retry") or only a newer version of the
// application can ("needs_app_update").
enum class SyncFailureKind : std::uint8_t { needs_app_update, retry };

}  // namespace fakton::ksef

namespace fakton::records {
template <>
struct EnumSpec<ksef::SyncFailureKind> {
    static constexpr std::string_view name = "SyncFailureKind";
    static constexpr std::array<std::string_view, 2> codes{"needs_app_update", "retry"};
};
}  // namespace fakton::records

namespace fakton::ksef {

struct SyncFailure {
    SyncFailureKind kind = SyncFailureKind::retry;
    std::optional<std::string> ksef_number;
    std::optional<std::string> file_name;  // "{KSeF number}.xml" in the export package
    std::optional<std::string> invoice_number;
    std::optional<std::string> counterparty_name;
    std::string message;  // the Polish sentence shown to the user
    std::optional<std::string> details;
    bool operator==(const SyncFailure&) const = default;

    static const records::RecordSpec<SyncFailure>& json_spec();
};

}  // namespace fakton::ksef
