#pragma once

// The window's management of routing by own-party name between profiles that share one NIP:
// the opt-in switch, the map (NIP, party name) -> profile, the names waiting for a rule, and
// the clean-up of one document stored under several such profiles. Everything spans all
// profiles of the database; no operation needs an active company.

#include <cstdint>
#include <vector>

#include "invoice_xml/profile_routing.hpp"
#include "util/error.hpp"

namespace fakton::db {
class Pool;
}

namespace fakton::commands::profile_routing {

// Only a stored "true" is on; a failed read is logged and counts as off.
bool get_split_profiles_enabled(const db::Pool& pool);
// Governs later synchronisations only; stored documents stay where they are.
util::Result<void> set_split_profiles_enabled(const db::Pool& pool, bool enabled);

// By NIP, then party name; a rule whose profile row is gone lists with an empty name.
util::Result<std::vector<invoice_xml::ProfileRoute>> list_profile_routes(const db::Pool& pool);
// An id without a row changes nothing and is no error.
util::Result<void> delete_profile_route(const db::Pool& pool, std::int64_t id);
// A profile id of no profile fails on the foreign key; the rule keeps its profile.
util::Result<void> reassign_profile_route(const db::Pool& pool, std::int64_t id, std::int64_t company_id);
util::Result<std::vector<invoice_xml::PendingAssignmentGroup>> list_pending_assignment_groups(const db::Pool& pool);

// What the clean-up would do, read in one transaction that is rolled back.
util::Result<invoice_xml::BackfillPreview> preview_backfill(const db::Pool& pool);
// Every set whose name has a rule collapses into one invoice of the routed profile, all in one
// immediate transaction: a failing set rolls back the whole run.
util::Result<invoice_xml::BackfillResult> run_backfill(const db::Pool& pool);

}  // namespace fakton::commands::profile_routing
