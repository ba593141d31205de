#pragma once

// The table work of a restore, on the one connection that holds its exclusive transaction:
// the target company's rows are deleted and the archive's rows written under the target
// company, with their own ids where no other company's row holds them and moved past the
// table's ids where one does, every link following its row (commands::IdShift). Neither
// function commits or rolls back; an error they return makes the caller roll everything back.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_archive.hpp"
#include "backup/record_member.hpp"
#include "commands/restore_rows.hpp"
#include "db/enums.hpp"
#include "db/models/bank_account.hpp"
#include "db/models/company.hpp"
#include "db/models/contractor.hpp"
#include "util/error.hpp"
#include "whitelist/store.hpp"

namespace fakton::core_events {
class EventSink;
}
namespace fakton::db {
class Connection;
}

namespace fakton::backup {

class AttachmentPlacer;
class ArchiveContractors;
class ArchiveInvoices;
class ArchiveLoose;
class ArchiveUpoData;

using ArchiveBankAccounts = RecordArray<db::models::BankAccount>;
// "invoice_links.json": the advance links, then the correction links.
using ArchiveLinks = RecordPair<InvoiceLinkExport, db::models::InvoiceAdvanceLink, db::models::InvoiceCorrectionLink>;
using ArchiveUpoRows = RecordArray<UpoRow>;
// "sync_state.json": the cursors, then the numbers synchronised.
using ArchiveSyncState = RecordPair<SyncStateExport, SyncStateRow, SyncedNumberRow>;
// "whitelist_checks.json": the subject searches, then the account checks.
using ArchiveJournal =
    RecordPair<whitelist::store::JournalExport, whitelist::store::SubjectCheckRow, whitelist::store::AccountCheckRow>;

// Everything the checking phase read from the archive: the records of each member beyond the
// manifest and the company are read back one by one as they are written (the pointers are
// never null once checked; a member the archive lacks has no records).
struct RestoreData {
    BackupManifest manifest;
    db::models::CompanyConfig company;
    ArchiveContractors* contractors = nullptr;
    ArchiveBankAccounts* bank_accounts = nullptr;
    ArchiveInvoices* invoices = nullptr;
    ArchiveLinks* links = nullptr;
    ArchiveLoose* products = nullptr;
    ArchiveLoose* templates = nullptr;
    ArchiveLoose* recurring = nullptr;
    ArchiveUpoData* upo_data = nullptr;
    ArchiveUpoRows* upo_rows = nullptr;
    ArchiveSyncState* sync_state = nullptr;
    ArchiveJournal* journal = nullptr;
};

// The database the restore writes into.
struct RestoreTarget {
    std::int64_t company_id = 0;
    // The KSeF environment of the database: verification links of another host are left out,
    // and invoices queued for KSeF in an archive of another environment come back as drafts.
    records::KsefEnvironment environment = records::KsefEnvironment::test;
};

// One "backup:import-progress" event.
void emit_import_progress(core_events::EventSink& sink, std::string_view step, std::uint64_t current,
                          std::uint64_t total);

// "IDWew {value}" for a context, "NIP" without one.
std::string describe_auth_context(const std::optional<std::string>& idwew);

// The twenty company columns a restore writes, in the order its INSERT and UPDATE name them:
// the record's values with the checked `idwew` last.
std::vector<commands::RestoreValue> company_values(const db::models::CompanyConfig& c, commands::RestoreValue idwew);

// Replaces the target company's rows with the archive's; the warnings in the order they arose.
// `placer` (may be null) gives each attachment row its stored file name.
util::Result<std::vector<std::string>> import_data_inner(db::Connection& conn, const RestoreTarget& target,
                                                         const RestoreData& data, core_events::EventSink& sink,
                                                         AttachmentPlacer* placer);

}  // namespace fakton::backup
