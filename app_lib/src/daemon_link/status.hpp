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

    static const auto& json_spec() {
        using records::field;
        static const auto spec =
            records::json_record<SubjectSync>("SubjectSync", field("subject_type", &SubjectSync::subject_type),
                                              field("last_sync_at", &SubjectSync::last_sync_at));
        return spec;
    }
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
    bool operator==(const CompanyStatus&) const = default;

    static const auto& json_spec() {
        using records::field;
        using Self = CompanyStatus;
        static const auto spec = records::json_record<Self>(
            "CompanyStatus", field("id", &Self::id), field("name", &Self::name), field("nip", &Self::nip),
            field("background", &Self::background), field("last_background_sync_at", &Self::last_background_sync_at),
            field("last_sync_at", &Self::last_sync_at), field("rate_limited_for_secs", &Self::rate_limited_for_secs),
            field("rate_limited_work", &Self::rate_limited_work),
            field("unread_received", &Self::unread_received).or_default(),
            field("ready_to_send", &Self::ready_to_send).or_default());
        return spec;
    }
};

// A company lease that has not expired; its token is never reported.
struct LeaseStatus {
    std::int64_t company_id = 0;
    std::string owner;
    std::int64_t pid = 0;
    std::string heartbeat_at;
    std::string expires_at;
    bool operator==(const LeaseStatus&) const = default;

    static const auto& json_spec() {
        using records::field;
        using Self = LeaseStatus;
        static const auto spec = records::json_record<Self>("LeaseStatus", field("company_id", &Self::company_id),
                                                            field("owner", &Self::owner), field("pid", &Self::pid),
                                                            field("heartbeat_at", &Self::heartbeat_at),
                                                            field("expires_at", &Self::expires_at));
        return spec;
    }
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

    static const auto& json_spec() {
        using records::field;
        using Self = DaemonStatus;
        static const auto spec =
            records::json_record<Self>("DaemonStatus", field("version", &Self::version), field("pid", &Self::pid),
                                       field("started_at", &Self::started_at), field("parent_pid", &Self::parent_pid),
                                       field("shutting_down", &Self::shutting_down).or_default(),
                                       field("environment", &Self::environment), field("migrations", &Self::migrations),
                                       field("companies", &Self::companies), field("leases", &Self::leases));
        return spec;
    }
};

// The compact reply text.
std::string format_status(const DaemonStatus& status);
// A reply body read by the rules above; the reader's description of the fault otherwise.
util::Result<DaemonStatus> parse_status(std::string_view text);

}  // namespace fakton::daemon_link
