/*
 * Each overload hands its record to the reply_json template, and the JSON or the error comes back
 * unchanged.
 */
#include "cli/registry/replies.hpp"

#include "cli/registry/registry.hpp"
#include "commands/proformas.hpp"
#include "db/models/invoice_details.hpp"

namespace fakton::cli::registry {

util::Result<nlohmann::json> reply_json(const db::models::InvoiceListItem& row) {
    // The explicit template argument matters: a plain reply_json(row) would pick this non-template
    // overload again and recurse without end. The three below follow the same rule.
    return reply_json<db::models::InvoiceListItem>(row);
}

util::Result<nlohmann::json> reply_json(const std::vector<db::models::InvoiceListItem>& rows) {
    return reply_json<std::vector<db::models::InvoiceListItem>>(rows);
}

util::Result<nlohmann::json> reply_json(const db::models::InvoiceWithDetails& details) {
    return reply_json<db::models::InvoiceWithDetails>(details);
}

util::Result<nlohmann::json> reply_json(const commands::proformas::ProformaWithRealizedInvoice& read) {
    return reply_json<commands::proformas::ProformaWithRealizedInvoice>(read);
}

}  // namespace fakton::cli::registry
