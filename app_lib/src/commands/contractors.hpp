#pragma once

// The contractor register as the company profiles see it: a contractor is visible to a
// company when it is active and either the company's own or shared (no company). Reads,
// the NIP and name lookups, the full update, the save of an invoice's contractor data into
// the register, and the duplicate check before a create.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/enums.hpp"
#include "db/models/contractor.hpp"
#include "records/json_record.hpp"
#include "db/models/snapshots.hpp"
#include "util/error.hpp"

namespace fakton::db {
class Pool;
}

namespace fakton::commands {

enum class DuplicateMatchType : std::uint8_t { Nip, Name };

}  // namespace fakton::commands

template <>
struct fakton::records::EnumSpec<fakton::commands::DuplicateMatchType> {
    static constexpr std::string_view name = "DuplicateMatchType";
    static constexpr std::array<std::string_view, 2> codes{"nip", "name"};
};

namespace fakton::commands {

// What the duplicate check of a new contractor found, and by what it matched.
struct DuplicateCheckResult {
    db::models::Contractor contractor;
    DuplicateMatchType match_type = DuplicateMatchType::Nip;

    bool operator==(const DuplicateCheckResult&) const = default;

    static const records::RecordSpec<DuplicateCheckResult>& json_spec();
};

// A visible contractor, else "Kontrahent o ID {} nie istnieje lub został usunięty".
util::Result<db::models::Contractor> get_contractor_core(const db::Pool& pool, std::int64_t company_id,
                                                         std::int64_t contractor_id);

// A visible contractor whose stored NIP equals `nip` byte for byte (callers trim it).
util::Result<std::optional<db::models::Contractor>> find_contractor_by_nip(const db::Pool& pool, std::string_view nip,
                                                                           std::int64_t company_id);

// A visible contractor whose name equals `name` up to the case of ASCII letters.
util::Result<std::optional<db::models::Contractor>> find_contractor_by_name(const db::Pool& pool, std::string_view name,
                                                                            std::int64_t company_id);

// Replaces every editable column of a visible contractor (absent fields become NULL; an
// absent country code "PL", with a warning) and reads it back. Never changes its company:
// a shared contractor changes for every company.
util::Result<db::models::Contractor> update_contractor_core(const db::Pool& pool, std::int64_t company_id,
                                                            std::int64_t contractor_id,
                                                            const db::models::CreateContractorPayload& payload);

// The visible contractors (with `active_only` false also the deactivated ones of the company
// and the shared ones), the company's own first, then the shared ones, each group by name.
// `search` matches inside the name, the NIP or the tax id value; its "%" and "_" stay wildcards.
util::Result<std::vector<db::models::Contractor>> list_contractors_core(const db::Pool& pool, std::int64_t company_id,
                                                                        const std::optional<std::string>& search,
                                                                        bool active_only);

// Refuses a duplicate by trimmed NIP, else by trimmed name (unless `allow_duplicate`), checks
// the country code and the free address lines, inserts the contractor for the company and
// reads it back.
util::Result<db::models::Contractor> create_contractor_core(const db::Pool& pool, std::int64_t company_id,
                                                            const db::models::CreateContractorPayload& payload);

// Deactivates the company's own or a shared contractor (a deactivated one again); the row and
// everything that refers to it stay.
util::Result<void> delete_contractor_core(const db::Pool& pool, std::int64_t company_id, std::int64_t contractor_id);

// Saves an invoice's contractor data into the register: updates the visible contractor with
// the same (trimmed) NIP, else inserts one owned by the company. Returns the contractor's id.
util::Result<std::int64_t> upsert_contractor_from_snapshot(const db::Pool& pool,
                                                           const db::models::ContractorSnapshot& snapshot,
                                                           std::int64_t company_id);

// The body of "check_contractor_duplicate": a match by trimmed NIP first, else by trimmed
// name; none when neither finds one (or both are blank).
util::Result<std::optional<DuplicateCheckResult>> check_contractor_duplicate(const db::Pool& pool,
                                                                             std::int64_t company_id,
                                                                             const std::optional<std::string>& nip,
                                                                             std::string_view name);

}  // namespace fakton::commands
