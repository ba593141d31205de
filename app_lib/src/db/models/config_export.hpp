#pragma once

// The company configuration export file: one indented JSON object carrying the profile,
// its active payment accounts, its own and the shared active contractors, and the UPO data
// of its invoices. Read back from a parsed JSON value by the import.

#include <optional>
#include <string>
#include <vector>

#include "db/models/bank_account.hpp"
#include "db/models/company.hpp"
#include "db/models/contractor.hpp"
#include "db/models/invoice_upo_attachment.hpp"
#include "records/json_record.hpp"

namespace fakton::db::models {

// The only format version that the export writes and the import accepts.
inline constexpr const char* kConfigExportVersion = "1.0";

struct ConfigExport {
    std::string version = kConfigExportVersion;
    // RFC 3339 UTC time of the export; informative only.
    std::string exported_at;
    CompanyConfig company;
    std::vector<BankAccount> bank_accounts;
    std::vector<Contractor> contractors;
    // Absent, never an empty list, when the company has no UPO data.
    std::optional<std::vector<InvoiceUpoExport>> invoice_upo_data;

    bool operator==(const ConfigExport&) const = default;

    static const records::RecordSpec<ConfigExport>& json_spec();
};

}  // namespace fakton::db::models
