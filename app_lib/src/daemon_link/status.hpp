#pragma once

// The daemon's status report (GET /status): who the daemon is, whether it stops, its
// environment and migrations, one entry per active company and every live company lease.
// The daemon writes it; the desktop, command-line and tray programs read it. Every key is
// always written (null for a missing optional value), in the order declared here; a reader
// takes keys in any order, skips unknown ones and refuses a key given twice.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon_link/daemon_info.hpp"
#include "records/enum_codes.hpp"
#include "records/json_record.hpp"

namespace fakton::daemon_link {

// One sync marker of a company, as stored.
struct SubjectSync {
    std::string subject_type;
    std::optional<std::string> last_sync_at;
    bool operator==(const SubjectSync&) const = default;

    static const records::RecordSpec<SubjectSync>& json_spec();
};

struct CompanyStatus {
    std::int64_t id = 0;
    std::string name;
    std::string nip;
    bool background = false;  // served by background work
    std::optional<std::string> last_background_sync_at;
    std::vector<SubjectSync> last_sync_at;
    std::optional<std::uint64_t> rate_limited_for_secs;  // whole seconds, rounded up
    std::optional<std::string> rate_limited_work;        // with it: the work that waits, in Polish
    std::int64_t unread_received = 0;
    std::int64_t ready_to_send = 0;
    // Why the company's queue stands still: a failure of its login data (token, certificate,
    // missing permissions) until they change, or a defect of its settings.
    std::optional<std::string> send_blocked;
    bool operator==(const CompanyStatus&) const = default;

    static const records::RecordSpec<CompanyStatus>& json_spec();
};

// A company lease that has not expired; its token is never reported.
struct LeaseStatus {
    std::int64_t company_id = 0;
    std::string owner;
    std::int64_t pid = 0;
    std::string heartbeat_at;
    std::string expires_at;
    bool operator==(const LeaseStatus&) const = default;

    static const records::RecordSpec<LeaseStatus>& json_spec();
};

struct DaemonStatus {
    std::string version;
    std::uint32_t pid = 0;
    std::chrono::system_clock::time_point started_at;
    std::optional<std::uint32_t> parent_pid;
    bool shutting_down = false;
    records::KsefEnvironment environment = records::KsefEnvironment::production;
    std::vector<std::string> migrations;
    std::vector<CompanyStatus> companies;
    std::vector<LeaseStatus> leases;
    bool operator==(const DaemonStatus&) const = default;

    static const records::RecordSpec<DaemonStatus>& json_spec();
};

// The compact reply text.
std::string format_status(const DaemonStatus& status);
// A reply body read by the rules above; the reader's description of the fault otherwise.
util::Result<DaemonStatus> parse_status(std::string_view text);

}  // namespace fakton::daemon_link
