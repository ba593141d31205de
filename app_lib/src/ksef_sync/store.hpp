#pragma once

// ksef_sync/ holds the synchronisation of invoices downloaded from KSeF.
//
// Storing a downloaded invoice; what storing announces is in ksef/sync_payloads.hpp.

#include <cstdint>
#include <string>

#include "ksef/sync_payloads.hpp"

#include <memory>
#include <optional>
#include <string_view>

#include "db/enums.hpp"
#include "invoice_xml/parsed_invoice.hpp"
#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}
namespace fakton::core_events {
class EventSink;
}
namespace fakton::db {
class Connection;
class Pool;
}  // namespace fakton::db

namespace fakton::ksef_sync {

// What storing one downloaded document did, and the profile it went to.
struct StoreOutcome {
    enum class Kind : std::uint8_t { New, Updated, SkippedDuplicate, Parked };
    Kind kind = Kind::New;
    std::int64_t company_id = 0;
    bool operator==(const StoreOutcome&) const = default;
};

// The downloaded documents of a chunk, stored in one immediate transaction: a document that
// fails rolls back alone, and the others commit together with what the caller writes on
// connection() (the chunk's mark). Each document is routed to its
// profile (or parked until a rule names one), skipped when already synced there, marked
// synced when the profile holds it already, else inserted whole. Events and background tasks
// follow the commit; a chunk that does not commit announces nothing.
class ChunkStore {
public:
    static util::Result<ChunkStore> begin(const db::Pool& pool, std::shared_ptr<app_state::AppState> state,
                                          std::shared_ptr<core_events::EventSink> sink);
    ChunkStore(ChunkStore&&) noexcept;
    ChunkStore& operator=(ChunkStore&&) = delete;
    ChunkStore(const ChunkStore&) = delete;
    ~ChunkStore();

    util::Result<StoreOutcome> store(std::int64_t company_id, std::string_view ksef_number,
                                     const invoice_xml::ParsedInvoice& parsed, bool received);
    // The connection of the transaction, for the caller's own writes in it. While the store
    // lives nothing on it commits except commit(): a write after SQLite dropped the
    // transaction fails instead of committing alone.
    db::Connection& connection();
    // Why the package can no longer be stored whole (a full disk, an I/O error, a lack of
    // memory, a transaction SQLite ended), as the Polish cause; none while it can.
    std::optional<std::string> interruption();
    // Commits, then emits the events and starts the tasks of the stored documents.
    util::Result<void> commit();

private:
    struct Impl;
    explicit ChunkStore(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// One downloaded document stored alone, as a chunk of one.
util::Result<StoreOutcome> store_parsed_invoice(const db::Pool& pool, const std::shared_ptr<app_state::AppState>& state,
                                                const std::shared_ptr<core_events::EventSink>& sink,
                                                std::int64_t company_id, std::string_view ksef_number,
                                                const invoice_xml::ParsedInvoice& parsed, bool received);

// Fill the UPO and verification columns of the invoice that are still empty; problems are
// only logged.
void restore_upo_from_cache(db::Connection& conn, std::string_view ksef_number, std::int64_t company_id,
                            std::int64_t invoice_id);
void fill_local_verification(db::Connection& conn, std::optional<records::KsefEnvironment> environment,
                             std::string_view ksef_number, std::string_view issue_date, std::string_view xml,
                             std::int64_t company_id, std::int64_t invoice_id);

// The parsed lines (calculation mode "od_stu") and VAT summary rows of an invoice, one
// statement per row, inside the caller's transaction.
util::Result<void> insert_line_items(db::Connection& conn, std::int64_t invoice_id,
                                     const invoice_xml::ParsedInvoice& parsed);
util::Result<void> insert_vat_summary(db::Connection& conn, std::int64_t invoice_id,
                                      const invoice_xml::ParsedInvoice& parsed);

// The ten-digit NIP at the head of an IDWew identifier ("{NIP}-{unit}").
util::Result<std::string> idwew_nip_prefix(std::string_view idwew);
// True (received) unless the seller is identified by the unit's own NIP.
bool subject3_direction(const invoice_xml::ParsedInvoice& parsed, std::string_view unit_nip);

}  // namespace fakton::ksef_sync
