#pragma once

// The hand-over from the command-line program to the desktop program: one action in
// pending_action.json in the application data directory, written atomically by the command
// line and turned into a page event ("invoice:open-editor", "invoice:open-draft") by the
// desktop program, which then deletes the file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "db/models/invoice_payload.hpp"
#include "util/error.hpp"

namespace fakton::core_events {
class WindowEmitter;
}

namespace fakton::startup {

inline constexpr std::string_view kPendingActionFile = "pending_action.json";

// Open a stored invoice in the editor.
struct EditInvoice {
    std::int64_t invoice_id = 0;
    bool operator==(const EditInvoice&) const = default;
};

// Open the editor filled with an invoice that is not stored yet.
struct DraftInvoice {
    db::models::CreateInvoicePayload payload;
    bool operator==(const DraftInvoice&) const = default;
};

using PendingAction = std::variant<EditInvoice, DraftInvoice>;

// Compact, the tag first: {"action":"edit_invoice","invoice_id":42} or
// {"action":"draft_invoice","payload":{…}} with the payload's written form.
std::string pending_action_json(const PendingAction& action);

// One JSON object with the tag "action" and its variant's field, in any key order, other
// keys ignored, nothing but white space after it. The payload is read in text order, so a
// key repeated inside it is refused.
util::Result<PendingAction> parse_pending_action(std::string_view text);

// Replaces pending_action.json in `data_dir` whole; the directory is not created.
util::Result<void> write_pending_action(const std::filesystem::path& data_dir, const PendingAction& action);

// Delivers the pending action of `data_dir`, if any, to the page and deletes the file. An
// unreadable file stays; a malformed one is set aside as pending_action.json.bak; a failed
// delivery leaves the file for the next trigger. Every outcome is logged, nothing returned.
// Runs one at a time, so two triggers cannot deliver one action twice.
void check_pending_action(core_events::WindowEmitter& window, const std::filesystem::path& data_dir);

}  // namespace fakton::startup
