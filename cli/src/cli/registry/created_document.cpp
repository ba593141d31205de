/*
 * Builds the reply for a newly created document by starting from the invoice's own JSON and adding
 * optional keys only when they have something to say. A failure to convert the invoice or the snap
 * list is returned as the error.
 */
#include "cli/registry/created_document.hpp"

#include <algorithm>

#include "cli/registry/registry.hpp"
#include "commands/invoices/create.hpp"

namespace fakton::cli::registry {

util::Result<nlohmann::json> created_document_json(const db::Pool& pool,
                                                   const commands::invoices::CreateInvoiceResult& created,
                                                   bool with_nbp_error) {
    auto reply = reply_json(created.invoice);
    if (!reply) return reply;
    // One line with a value is enough to add the whole list; if no line has one, the key is left
    // out.
    const bool snapped = std::any_of(created.line_snap_info.begin(), created.line_snap_info.end(),
                                     [](const auto& snap) { return snap.has_value(); });
    if (snapped) {
        auto snaps = reply_json(created.line_snap_info);
        if (!snaps) return snaps;
        (*reply)["line_snap_info"] = std::move(*snaps);
    }
    if (with_nbp_error && created.nbp_rate_error) (*reply)["nbp_rate_error"] = *created.nbp_rate_error;
    const auto& document = created.invoice;
    if (auto warnings = commands::invoices::saved_document_warnings(pool, document); !warnings.empty())
        (*reply)["warnings"] = std::move(warnings);
    return reply;
}

}  // namespace fakton::cli::registry
