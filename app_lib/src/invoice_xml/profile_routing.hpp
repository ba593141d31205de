#pragma once

// Routing of downloaded documents between company profiles that share one NIP: a user-owned
// map from (NIP, own-party name) to profile, and the routines that collapse copies of one
// document stored under several such profiles.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/json_record.hpp"
#include "ksef/sync_failures.hpp"
#include "util/error.hpp"

namespace SQLite {
class Statement;
}
namespace fakton::db {
class Connection;
class Pool;
}  // namespace fakton::db

namespace fakton::invoice_xml {

// One stored copy of a document in a duplicate set.
struct DupRow {
    std::int64_t id = 0;
    std::int64_t company_id = 0;
    std::string direction;
    bool is_paid = false;
    std::optional<std::string> payment_date;
    bool is_read = false;
    std::optional<std::string> notes;
    std::optional<std::string> payment_description;
    std::optional<std::string> own_party_name;
    std::optional<std::string> xml_content;
};

// What the backfill does with one duplicate set.
struct DupPlan {
    std::int64_t keep_id = 0;
    std::vector<std::int64_t> drop_ids;
    std::int64_t company_id = 0;
    bool any_paid = false;
    bool any_read = false;
    std::optional<std::string> payment_date;
    std::optional<std::string> notes;
    std::optional<std::string> payment_description;
};

struct ProfileRoute {
    std::int64_t id = 0;
    std::string nip;
    std::string party_name;
    std::int64_t company_id = 0;
    std::string company_name;
    bool operator==(const ProfileRoute&) const = default;
    static const records::RecordSpec<ProfileRoute>& json_spec();
};

struct PendingAssignmentGroup {
    std::string nip;
    std::string party_name;
    std::uint32_t count = 0;
    bool has_issued = false;
    bool has_received = false;
    bool operator==(const PendingAssignmentGroup&) const = default;
    static const records::RecordSpec<PendingAssignmentGroup>& json_spec();
};

struct UnmappedName {
    std::string nip;
    std::string party_name;
    std::uint32_t count = 0;
    bool operator==(const UnmappedName&) const = default;
    static const records::RecordSpec<UnmappedName>& json_spec();
};

struct BackfillPreview {
    std::uint32_t duplicate_sets = 0;
    std::uint32_t resolved_sets = 0;
    std::uint32_t unresolved_sets = 0;
    std::uint32_t removable_duplicates = 0;
    std::vector<UnmappedName> unmapped_names;  // by NIP, then party name
    bool operator==(const BackfillPreview&) const = default;
    static const records::RecordSpec<BackfillPreview>& json_spec();
};

struct BackfillResult {
    std::uint32_t collapsed_sets = 0;
    std::uint32_t removed_duplicates = 0;
    std::uint32_t unresolved_sets = 0;
    bool operator==(const BackfillResult&) const = default;
    static const records::RecordSpec<BackfillResult>& json_spec();
};

struct AssignResult {
    std::uint32_t stored = 0;
    std::uint32_t failed = 0;
    std::vector<ksef::SyncFailure> failures;
    bool operator==(const AssignResult&) const = default;
    static const records::RecordSpec<AssignResult>& json_spec();
};

// Row mappers of the routes list (columns id, nip, party_name, company_id, company_name) and of
// the pending-name grouping (nip, party_name, n, has_issued, has_received).
util::Result<ProfileRoute> row_to_profile_route(SQLite::Statement& row);
util::Result<PendingAssignmentGroup> row_to_pending_group(SQLite::Statement& row);

// The routed profile of (NIP, party name), compared exactly; none without a route.
util::Result<std::optional<std::int64_t>> route_company_for_name(db::Connection& conn, std::string_view nip,
                                                                 std::string_view party_name);

// (NIP, KSeF number) of every document stored under more than one profile of that NIP.
util::Result<std::vector<std::pair<std::string, std::string>>> collect_duplicate_sets(const db::Pool& pool);

// The stored copies of one document, by id.
util::Result<std::vector<DupRow>> load_dup_rows(db::Connection& conn, std::string_view nip,
                                                std::string_view ksef_number);

// The own-party name of a set: a stored one, else one read from a copy's document.
std::optional<std::string> dup_set_name(std::span<const DupRow> copies);

// The plan for one set (at least one copy), or none when its name has no route.
util::Result<std::optional<DupPlan>> plan_dup_set(db::Connection& conn, std::string_view nip,
                                                  std::span<const DupRow> copies);

// Collapses one duplicate set (the copies of `ksef_number`) inside the caller's open transaction:
// the kept copy moves to the routed profile and takes the merged marks and texts, links of other
// documents and records and the UPO rows are moved from the dropped copies to it, and the dropped
// copies go with their own content. On an error nothing of the plan stays applied (the caller's
// transaction is left as it was) and the text names the step that failed.
util::Result<void> apply_dup_plan(db::Connection& conn, const DupPlan& plan, std::string_view ksef_number);

}  // namespace fakton::invoice_xml
