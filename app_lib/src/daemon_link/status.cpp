#include "daemon_link/status.hpp"

namespace fakton::daemon_link {
namespace {

// A report holds a few values per company and lease; this bounds a reply of thousands of
// companies and stops a runaway one.
constexpr std::size_t kMaxStatusValues = 1'000'000;

}  // namespace

std::string format_status(const DaemonStatus& status) { return records::write_json_compact(status); }

util::Result<DaemonStatus> parse_status(std::string_view text) {
    return records::read_json_text<DaemonStatus>(text, kMaxStatusValues);
}

}  // namespace fakton::daemon_link
