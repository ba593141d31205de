#pragma once

// The core event kinds. Each has one wire name (an area, a colon and a kebab-case name),
// used alike for the window, the daemon's event stream and the tray; a process that receives
// an event by name maps it back with `Event::from_name`. Free of JSON and logging, so the
// tray program can take the names alone.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string_view>

namespace fakton::records {

class Event {
public:
    enum Kind : std::uint8_t {
        InvoiceStatusChanged,
        InvoiceUpdated,
        InvoiceReceivedFromSync,
        InvoiceIssuedSynced,
        InvoiceNbpRateMissing,
        KsefAuthExpired,
        KsefSendProgress,
        KsefSyncProgress,
        KsefRateLimited,
        KsefOutageDetected,
        KsefOutageResolved,
        KsefBackgroundSyncStarted,
        KsefBackgroundSyncDone,
        KsefBackgroundSyncError,
        KsefCredentialError,
        KsefQueueProcessed,
        KsefQueueProcessingFailed,
        KsefQueueOverdue,
        KsefQueueReturnedToDraft,
        KsefQueueBlockerChanged,
        KsefSendingRecovered,
        RecurringInvoicesGenerated,
        RecurringProcessingError,
        WhitelistChecksDone,
        WhitelistCheckFailed,
        WhitelistRateLimited,
        BackupExportProgress,
        BackupImportProgress,
        DaemonHostState,
        DataChanged,
        ExportZipProgress,
    };
    static constexpr std::size_t count = 31;

    // In kind order.
    static constexpr std::array<std::string_view, count> wire_names{
        "invoice:status-changed",
        "invoice:updated",
        "invoice:received-from-sync",
        "invoice:issued-synced",
        "invoice:nbp-rate-missing",
        "ksef:auth-expired",
        "ksef:send-progress",
        "ksef:sync-progress",
        "ksef:rate-limited",
        "ksef:outage-detected",
        "ksef:outage-resolved",
        "ksef:background-sync-started",
        "ksef:background-sync-done",
        "ksef:background-sync-error",
        "ksef:credential-error",
        "ksef:queue-processed",
        "ksef:queue-processing-failed",
        "ksef:queue-overdue",
        "ksef:queue-returned-to-draft",
        "ksef:queue-blocker-changed",
        "ksef:sending-recovered",
        "recurring:invoices-generated",
        "recurring:processing-error",
        "whitelist:checks-done",
        "whitelist:check-failed",
        "whitelist:rate-limited",
        "backup:export-progress",
        "backup:import-progress",
        "daemon:host-state",
        "data:changed",
        "export:zip-progress",
    };

    constexpr Event(Kind kind) noexcept : kind_(kind) {}  // NOLINT(google-explicit-constructor)
    constexpr operator Kind() const noexcept { return kind_; }  // NOLINT(google-explicit-constructor)

    // The wire name, which is also the display text.
    [[nodiscard]] constexpr std::string_view name() const { return wire_names[kind_]; }

    // The kind of that exact wire name: letter case counts and nothing is trimmed.
    static constexpr std::optional<Event> from_name(std::string_view name) {
        for (std::size_t i = 0; i < count; ++i)
            if (wire_names[i] == name) return Event(static_cast<Kind>(i));
        return std::nullopt;
    }

private:
    Kind kind_;
};

std::ostream& operator<<(std::ostream& out, Event event);

}  // namespace fakton::records
