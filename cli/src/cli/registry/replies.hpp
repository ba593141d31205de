#pragma once

// The replies of the invoice tools. The JSON writers of these records are large, so they are
// made once, in replies.cpp, instead of in every source of the tools that answer with them.

#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace fakton::db::models {
struct InvoiceListItem;
struct InvoiceWithDetails;
}  // namespace fakton::db::models
namespace fakton::commands::proformas {
struct ProformaWithRealizedInvoice;
}

namespace fakton::cli::registry {

util::Result<nlohmann::json> reply_json(const db::models::InvoiceListItem& row);
util::Result<nlohmann::json> reply_json(const std::vector<db::models::InvoiceListItem>& rows);
util::Result<nlohmann::json> reply_json(const db::models::InvoiceWithDetails& details);
util::Result<nlohmann::json> reply_json(const commands::proformas::ProformaWithRealizedInvoice& read);

}  // namespace fakton::cli::registry
