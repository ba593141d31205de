/*
 * Writes and reads the daemon's status report as JSON. Both directions go through the same record
 * specs, which tie each key to a member, so a key renamed here changes for writer and reader
 * together, and programs built before and after the change would disagree. The top-level spec
 * reaches the company and lease records through its lists, and a company reaches its sync markers
 * the same way.
 */
#include "daemon_link/status.hpp"

namespace fakton::daemon_link {
namespace {

// A report holds a few values per company and lease; this bounds a reply of thousands of
// companies and stops a runaway one.
constexpr std::size_t kMaxStatusValues = 1'000'000;

}  // namespace

// Writing has no size limit; the cap on values applies only when a report is read.
std::string format_status(const DaemonStatus& status) { return records::write_json_compact(status); }

util::Result<DaemonStatus> parse_status(std::string_view text) {
    // A malformed or oversized text comes back as the error of the result, which callers must
    // check before using the report.
    return records::read_json_text<DaemonStatus>(text, kMaxStatusValues);
}

const records::RecordSpec<SubjectSync>& SubjectSync::json_spec() {
    using records::field;
    // The spec is made on the first call and shared by later ones; initialisation of a local
    // static is thread-safe.
    static const auto spec =
        records::record_spec<SubjectSync>("SubjectSync", field("subject_type", &SubjectSync::subject_type),
                                          field("last_sync_at", &SubjectSync::last_sync_at));
    return spec;
}

const records::RecordSpec<CompanyStatus>& CompanyStatus::json_spec() {
    using records::field;
    using Self = CompanyStatus;
    // The key last_sync_at occurs on two levels: here it is the list of markers, and inside each
    // marker it is that marker's optional time.
    static const auto spec = records::record_spec<Self>(
        "CompanyStatus", field("id", &Self::id), field("name", &Self::name), field("nip", &Self::nip),
        field("background", &Self::background), field("last_background_sync_at", &Self::last_background_sync_at),
        field("last_sync_at", &Self::last_sync_at), field("rate_limited_for_secs", &Self::rate_limited_for_secs),
        field("rate_limited_work", &Self::rate_limited_work),
        field("unread_received", &Self::unread_received).or_default(),
        field("ready_to_send", &Self::ready_to_send).or_default(), field("send_blocked", &Self::send_blocked));
    return spec;
}

const records::RecordSpec<LeaseStatus>& LeaseStatus::json_spec() {
    using records::field;
    using Self = LeaseStatus;
    // Both times are plain strings that pass through unparsed, unlike the daemon's started_at,
    // which is a time point.
    static const auto spec = records::record_spec<Self>("LeaseStatus", field("company_id", &Self::company_id),
                                                        field("owner", &Self::owner), field("pid", &Self::pid),
                                                        field("heartbeat_at", &Self::heartbeat_at),
                                                        field("expires_at", &Self::expires_at));
    return spec;
}

const records::RecordSpec<DaemonStatus>& DaemonStatus::json_spec() {
    using records::field;
    using Self = DaemonStatus;
    static const auto spec =
        records::record_spec<Self>("DaemonStatus", field("version", &Self::version), field("pid", &Self::pid),
                                   field("started_at", &Self::started_at), field("parent_pid", &Self::parent_pid),
                                   field("shutting_down", &Self::shutting_down).or_default(),
                                   field("environment", &Self::environment), field("migrations", &Self::migrations),
                                   field("companies", &Self::companies), field("leases", &Self::leases));
    return spec;
}

}  // namespace fakton::daemon_link
