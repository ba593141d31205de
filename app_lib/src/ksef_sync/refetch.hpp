#pragma once

// Downloading one stored invoice again from KSeF and replacing its stored content.

#include <cstdint>
#include <memory>

#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}
namespace fakton::core_events {
class EventSink;
class WindowEmitter;
}  // namespace fakton::core_events

namespace fakton::ksef_sync {

// The command behind `ksef_refetch_invoice` ("invoiceId"): an accepted or synced invoice of the
// active company is fetched by its KSeF number and its XML, number, dates, currency, totals,
// payment method, lines, VAT summary, adjustments and (when the XML has any) bank accounts are
// replaced in one transaction; it becomes synced and unread.
util::Result<void> ksef_refetch_invoice(const std::shared_ptr<app_state::AppState>& state,
                                        const std::shared_ptr<core_events::EventSink>& sink,
                                        const std::shared_ptr<core_events::WindowEmitter>& window,
                                        std::int64_t invoice_id);

}  // namespace fakton::ksef_sync
