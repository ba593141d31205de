/*
 * Runs the SQL behind the routing rules and the waiting names, and plans or carries out the
 * merging of duplicate sets. The helpers execute and fetch_all borrow a pooled connection for one
 * statement and return the bare database text, which their callers prefix with a Polish message.
 * Both backfill functions follow one path: list the duplicate sets, open a transaction, load and
 * plan each set through plan_set, count the outcome. The preview does so inside a ReadView, while
 * the run applies each plan and has to reach commit for its writes to stay.
 */
#include "commands/profile_routing.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "db/pool.hpp"
#include "db/prefs.hpp"

namespace fakton::commands::profile_routing {
namespace {

using invoice_xml::BackfillPreview;
using invoice_xml::BackfillResult;

std::string with_cause(std::string_view context, std::string_view cause) {
    return std::string(context) + std::string(cause);
}

// One statement with bound values on a pooled connection; the database error's text on failure.
template <class... A>
util::Result<void> execute(const db::Pool& pool, std::string_view sql, const A&... values) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        auto stmt = (*conn)->prepare(sql);
        // The comma fold below binds from left to right and SQLite numbers parameters from 1, so
        // the first value fills the first "?". Values must therefore be passed in the order of the
        // placeholders in the SQL text.
        int index = 0;
        (stmt->bind(++index, values), ...);
        stmt->exec();
        return {};
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Every row of a query without parameters, through the record's row mapper.
template <class T, class Map>
util::Result<std::vector<T>> fetch_all(const db::Pool& pool, std::string_view sql, Map map) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    try {
        auto stmt = (*conn)->prepare(sql);
        std::vector<T> out;
        while (stmt->executeStep()) {
            auto row = map(*stmt);
            // One row the mapper refuses fails the whole query; the rows gathered so far are
            // dropped, so a caller does not get a shortened list that looks complete.
            if (!row) return std::unexpected(std::move(row.error()));
            out.push_back(std::move(*row));
        }
        return out;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// A read-only transaction that is always rolled back.
class ReadView {
public:
    // A plain BEGIN takes no lock before the first read. From that read on, the statements of this
    // connection see one state of the database until the rollback.
    static util::Result<ReadView> begin(db::Connection& conn) {
        try {
            conn.db().exec("BEGIN");
        } catch (const std::exception& e) {
            return std::unexpected(with_cause("Nie udało się rozpocząć transakcji: ", e.what()));
        }
        return ReadView(conn);
    }
    // The source gives up its connection, so of the objects begin moves through its result only
    // the last one rolls back.
    ReadView(ReadView&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
    ReadView& operator=(ReadView&&) = delete;
    ~ReadView() {
        if (conn_ == nullptr) return;
        try {
            conn_->db().exec("ROLLBACK");
        } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): ended already, nothing was written anyway
        }
    }
    // Ends the view early so that a failing rollback can be reported, which the destructor cannot
    // do. The pointer is cleared before the statement runs, so the destructor sends no second
    // ROLLBACK even after a failure. Call it once at most, on a view that has not been moved from.
    util::Result<void> end() {
        auto* conn = std::exchange(conn_, nullptr);
        try {
            conn->db().exec("ROLLBACK");
            return {};
        } catch (const std::exception& e) {
            return std::unexpected(with_cause("Nie udało się wycofać transakcji podglądu: ", e.what()));
        }
    }

private:
    explicit ReadView(db::Connection& conn) : conn_(&conn) {}
    db::Connection* conn_;
};

// One set read and planned on the transaction's connection. No copies: they went between the
// listing and the read, and there is nothing left to clean up.
struct PlannedSet {
    std::vector<invoice_xml::DupRow> copies;
    // Absent when there are no copies, and also when plan_dup_set finds no plan for copies that do
    // exist. Callers must test copies first to tell the two apart.
    std::optional<invoice_xml::DupPlan> plan;
};

util::Result<PlannedSet> plan_set(db::Connection& conn, const std::string& nip, const std::string& ksef_number) {
    auto copies = invoice_xml::load_dup_rows(conn, nip, ksef_number);
    if (!copies) return std::unexpected(std::move(copies.error()));
    if (copies->empty()) return PlannedSet{};
    auto plan = invoice_xml::plan_dup_set(conn, nip, *copies);
    if (!plan) return std::unexpected(std::move(plan.error()));
    return PlannedSet{std::move(*copies), std::move(*plan)};
}

}  // namespace

bool get_split_profiles_enabled(const db::Pool& pool) { return db::read_split_profiles_by_name(pool); }

util::Result<void> set_split_profiles_enabled(const db::Pool& pool, bool enabled) {
    auto stored = db::set_pref_bool(pool, db::pref_keys::split_profiles_by_name, enabled);
    if (!stored)
        return std::unexpected(with_cause("Nie udało się zapisać ustawienia rozdzielania profili: ", stored.error()));
    return {};
}

util::Result<std::vector<invoice_xml::ProfileRoute>> list_profile_routes(const db::Pool& pool) {
    auto routes = fetch_all<invoice_xml::ProfileRoute>(
        pool,
        "SELECT r.id, r.nip, r.party_name, r.company_id, COALESCE(c.company_name, '') AS company_name FROM "
        "profile_name_routes r LEFT JOIN company_config c ON c.id = r.company_id ORDER BY r.nip, r.party_name",
        invoice_xml::row_to_profile_route);
    if (!routes) return std::unexpected(with_cause("Błąd odczytu mapy routingu: ", routes.error()));
    return routes;
}

util::Result<void> delete_profile_route(const db::Pool& pool, std::int64_t id) {
    auto deleted = execute(pool, "DELETE FROM profile_name_routes WHERE id = ?", id);
    if (!deleted) return std::unexpected(with_cause("Nie udało się usunąć reguły routingu: ", deleted.error()));
    return {};
}

util::Result<void> reassign_profile_route(const db::Pool& pool, std::int64_t id, std::int64_t company_id) {
    // The profile id comes first because SET precedes WHERE in the statement. Both values are
    // 64-bit integers, so swapping them would still compile.
    auto updated = execute(pool, "UPDATE profile_name_routes SET company_id = ? WHERE id = ?", company_id, id);
    if (!updated) return std::unexpected(with_cause("Nie udało się zaktualizować reguły routingu: ", updated.error()));
    return {};
}

util::Result<std::vector<invoice_xml::PendingAssignmentGroup>> list_pending_assignment_groups(const db::Pool& pool) {
    // A comparison yields 0 or 1 in SQLite, so MAX over it asks whether at least one row of the
    // group matches. One issued and two received rows of the same name give n = 3 with both flags
    // 1.
    auto groups = fetch_all<invoice_xml::PendingAssignmentGroup>(
        pool,
        "SELECT nip, party_name, COUNT(*) AS n, MAX(direction = 'issued') AS has_issued, MAX(direction = "
        "'received') AS has_received FROM pending_invoice_assignments GROUP BY nip, party_name ORDER BY nip, "
        "party_name",
        invoice_xml::row_to_pending_group);
    if (!groups) return std::unexpected(with_cause("Błąd odczytu kolejki przypisań: ", groups.error()));
    return groups;
}

util::Result<BackfillPreview> preview_backfill(const db::Pool& pool) {
    auto sets = invoice_xml::collect_duplicate_sets(pool);
    if (!sets) return std::unexpected(std::move(sets.error()));
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(with_cause("Nie udało się rozpocząć transakcji: ", conn.error()));
    // Declared after the connection and so destroyed before it: on an early return the rollback
    // still has a connection to run on.
    auto view = ReadView::begin(**conn);
    if (!view) return std::unexpected(std::move(view.error()));

    BackfillPreview preview;
    preview.duplicate_sets = static_cast<std::uint32_t>(sets->size());
    // Byte-wise order of (NIP, name), as the page lists them.
    std::map<std::pair<std::string, std::string>, std::uint32_t> unmapped;
    for (const auto& [nip, ksef_number] : *sets) {
        auto set = plan_set(**conn, nip, ksef_number);
        if (!set) return std::unexpected(std::move(set.error()));
        // A set that vanished after the listing stays in duplicate_sets but joins neither other
        // count. With 5 sets listed, 1 gone and 3 resolved, unresolved_sets is 1.
        if (set->copies.empty()) continue;
        if (const auto& plan = set->plan) {
            ++preview.resolved_sets;
            preview.removable_duplicates += static_cast<std::uint32_t>(plan->drop_ids.size());
            continue;
        }
        ++preview.unresolved_sets;
        // A set for which dup_set_name gives no name counts as unresolved but adds nothing to the
        // names, so the per-name counts may sum to less than unresolved_sets.
        if (auto name = invoice_xml::dup_set_name(set->copies)) ++unmapped[{nip, *name}];
    }
    if (auto ended = view->end(); !ended) return std::unexpected(std::move(ended.error()));
    for (const auto& [key, count] : unmapped) preview.unmapped_names.push_back({key.first, key.second, count});
    return preview;
}

util::Result<BackfillResult> run_backfill(const db::Pool& pool) {
    auto sets = invoice_xml::collect_duplicate_sets(pool);
    if (!sets) return std::unexpected(std::move(sets.error()));
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(with_cause("Nie udało się rozpocząć transakcji: ", conn.error()));
    // An immediate transaction takes the write lock before the first set is read, so no other
    // writer can change the copies between planning and applying. The listing above ran without
    // that lock, which is why plan_set loads the rows again.
    auto tx = db::Transaction::immediate(**conn);
    if (!tx) return std::unexpected(with_cause("Nie udało się rozpocząć transakcji: ", tx.error()));

    BackfillResult result;
    for (const auto& [nip, ksef_number] : *sets) {
        auto set = plan_set(**conn, nip, ksef_number);
        if (!set) return std::unexpected(std::move(set.error()));
        if (set->copies.empty()) continue;
        const auto& plan = set->plan;
        if (!plan) {
            ++result.unresolved_sets;
            continue;
        }
        if (auto applied = invoice_xml::apply_dup_plan(**conn, *plan, ksef_number); !applied)
            return std::unexpected(std::move(applied.error()));
        ++result.collapsed_sets;
        result.removed_duplicates += static_cast<std::uint32_t>(plan->drop_ids.size());
    }
    // The counts describe work that exists only once this succeeds, so a failed commit returns the
    // error in place of the result.
    if (auto committed = tx->commit(); !committed)
        return std::unexpected(with_cause("Nie udało się zatwierdzić backfillu: ", committed.error()));
    return result;
}

}  // namespace fakton::commands::profile_routing
