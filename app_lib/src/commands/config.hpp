#pragma once

// Company configuration export and import: one company's identity, active payment accounts,
// visible active contractors and UPO data as one JSON file, applied to the active company of
// another (or the same) database.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/enums.hpp"
#include "db/models/company.hpp"
#include "records/json_record.hpp"
#include "util/error.hpp"

namespace fakton::app_state {
class AppState;
}
namespace fakton::db {
class Pool;
}

namespace fakton::commands::config {

// The reply of the import: the company as stored afterwards and the contractor warnings.
struct ImportConfigReport {
    db::models::CompanyConfig config;
    std::vector<std::string> warnings;
    bool operator==(const ImportConfigReport&) const = default;

    static const records::RecordSpec<ImportConfigReport>& json_spec();
};

// The active company's configuration file, indented; writes nothing.
util::Result<std::string> export_config(const app_state::AppState& state);

// Applies the file to the company in one transaction: its identity fields, the payment
// accounts merged into the active ones, the UPO data of unknown KSeF numbers, and every
// contractor as a new one of this company. A UPO verification link is kept only on the
// environment's verification host. Returns the contractor warnings.
util::Result<std::vector<std::string>> import_config_core(const db::Pool& pool, std::int64_t company_id,
                                                          std::string_view text, records::KsefEnvironment environment);

// The import on the active company, then the company read back.
util::Result<ImportConfigReport> import_config(const app_state::AppState& state, std::string_view text);

// A verification link printed on invoices, as it comes in from a file: only one that points
// at the environment's own verification host is taken; another is logged with `owner`.
std::optional<std::string> trusted_verification_link(const std::optional<std::string>& url,
                                                     records::KsefEnvironment environment, std::string_view owner);

}  // namespace fakton::commands::config
