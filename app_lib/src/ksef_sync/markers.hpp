#pragma once

// Per company and subject type, one row of `ksef_sync_state`: the forward marker
// `last_sync_at`, the backward marker `oldest_synced_date` (only ever moved back) and the
// high-water mark of KSeF's permanent storage with the data of the last export.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ksef/types.hpp"
#include "util/error.hpp"

namespace fakton::db {
class Pool;
class Connection;
}  // namespace fakton::db

namespace fakton::ksef_sync {

util::Result<std::optional<std::string>> read_last_sync_at(const db::Pool& pool, std::int64_t company_id,
                                                           ksef::SubjectType subject);
util::Result<void> update_last_sync_at(const db::Pool& pool, std::int64_t company_id, ksef::SubjectType subject,
                                       std::string_view value);
// The same upsert on a connection inside the caller's transaction.
util::Result<void> update_last_sync_at(db::Connection& conn, std::int64_t company_id, ksef::SubjectType subject,
                                       std::string_view value);
util::Result<std::optional<std::string>> read_oldest_synced_date(const db::Pool& pool, std::int64_t company_id,
                                                                 ksef::SubjectType subject);
// Changes an existing value only when the new one is earlier.
util::Result<void> update_oldest_synced_date(const db::Pool& pool, std::int64_t company_id, ksef::SubjectType subject,
                                             std::string_view value);
util::Result<void> update_hwm(const db::Pool& pool, std::int64_t company_id, ksef::SubjectType subject,
                              std::optional<std::string_view> mark, std::string_view export_reference,
                              std::uint32_t invoice_count, bool truncated);
// The same on a connection inside the caller's transaction.
util::Result<void> update_hwm(db::Connection& conn, std::int64_t company_id, ksef::SubjectType subject,
                              std::optional<std::string_view> mark, std::string_view export_reference,
                              std::uint32_t invoice_count, bool truncated);
// The effective mark: the last export's date while truncated, else the high-water mark.
// Where the last forward chunk stopped when its package was cut (the storage date of its last
// invoice); none when the last chunk was whole.
util::Result<std::optional<std::string>> read_cut_point(const db::Pool& pool, std::int64_t company_id,
                                                        ksef::SubjectType subject);

util::Result<std::optional<std::string>> read_hwm(const db::Pool& pool, std::int64_t company_id,
                                                  ksef::SubjectType subject);

}  // namespace fakton::ksef_sync
