#pragma once

// The constructors of sync failure records with their fixed Polish sentences, the class of an
// error text, and the stored list of each company's last finished sync.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/json_record.hpp"
#include "invoice_xml/derived.hpp"
#include "ksef/sync_failures.hpp"
#include "ksef_sync/types.hpp"
#include "util/error.hpp"

namespace fakton::db {
class Pool;
}

namespace fakton::ksef_sync {

enum class RetryCause : std::uint8_t { DatabaseBusy, KsefOutage, RateLimit, CorruptPackage, PackageNotStored, Unexpected };

// "Nie udało się zapisać paczki faktur z KSeF (ref={reference}): {cause}. Nic z tej paczki nie
// zapisano — następna synchronizacja pobierze ją ponownie.": a package none of which was
// stored, its mark where it was.
std::string package_not_stored(std::string_view reference, std::string_view cause);

RetryCause retry_cause_of_error(std::string_view error_text);
std::string_view user_text(RetryCause cause);

// "YYYY-MM-DD…" as "DD.MM.YYYY"; any other text unchanged.
std::string polish_date(std::string_view text);

namespace failure {
ksef::SyncFailure parse_error(std::string_view file_name, std::string_view error,
                              const invoice_xml::InvoiceIdentityPeek& identity, const ChunkDirection& direction);
ksef::SyncFailure store_error(std::string_view file_name, std::string_view invoice_number,
                              std::optional<std::string_view> counterparty_name, std::string_view error);
ksef::SyncFailure archive_read(std::string_view file_name, std::string_view error);
ksef::SyncFailure unexpected_file_name(std::string_view file_name);
ksef::SyncFailure range_failed(std::string_view first, std::string_view last, std::string_view error);
ksef::SyncFailure checkpoint_failed(std::string_view first, std::string_view last, std::string_view error);
ksef::SyncFailure queued_reparked(std::string_view ksef_number, std::string_view invoice_number,
                                  std::optional<std::string_view> counterparty_name);
ksef::SyncFailure queued_invalid_direction(std::string_view ksef_number, std::string_view direction,
                                           const invoice_xml::InvoiceIdentityPeek& identity);
ksef::SyncFailure technical(std::string_view message, RetryCause cause, std::string_view error);
// A retry failure without document fields.
ksef::SyncFailure retry_note(std::string message);
}  // namespace failure

// "{file} ({number}): {message}", "{file}: {message}" or the message alone.
std::string summary_line(const ksef::SyncFailure& failure);

// Replaces the company's stored list (also by an empty one); a failure is only logged.
void record_last_sync_failures(const db::Pool& pool, std::int64_t company_id,
                               std::span<const ksef::SyncFailure> failures);

// The stored failures of a company's last finished sync.
struct LastSyncFailures {
    std::string synced_at;
    std::vector<ksef::SyncFailure> failures;
    bool operator==(const LastSyncFailures&) const = default;

    static const records::RecordSpec<LastSyncFailures>& json_spec();
};

// None for a company without a row; a list that does not read is an error as a whole.
util::Result<std::optional<LastSyncFailures>> read_last_sync_failures(const db::Pool& pool, std::int64_t company_id);

}  // namespace fakton::ksef_sync
