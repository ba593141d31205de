#pragma once

// The INSERT statements of the restored master data (products, templates with their lines and
// additional subjects, recurring schedules, invoice subjects, contractors), built from the
// loose records of a backup with the tolerant readers of backup_warnings, and the repairs made
// before binding. A statement is only built here; the restore runs it, binding onto the
// connection's cached statement so that one prepared statement serves a whole table.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "commands/backup_warnings.hpp"
#include "db/models/additional_subject.hpp"
#include "db/models/company.hpp"
#include "db/models/contractor.hpp"
#include "util/error.hpp"

namespace fakton::db {
class Connection;
class CachedStatement;
}  // namespace fakton::db

namespace fakton::commands {

using RestoreValue = std::variant<std::monostate, std::int64_t, double, std::string>;

// A bound value: NULL for none, a flag as 0 or 1.
template <class T>
RestoreValue value_of(const std::optional<T>& value) {
    if (!value) return std::monostate{};
    return RestoreValue(*value);
}
inline RestoreValue value_of(bool flag) { return std::int64_t{flag ? 1 : 0}; }
inline RestoreValue value_of(const std::optional<bool>& flag) {
    if (!flag) return std::monostate{};
    return value_of(*flag);
}

// One statement with its values in placeholder order (none binds NULL).
struct RestoreStatement {
    std::string_view sql;
    std::vector<RestoreValue> values;

    // The connection's cached statement for `sql`, reset and bound. Throws SQLite::Exception.
    [[nodiscard]] db::CachedStatement bind(db::Connection& conn) const;
    // Binds and executes; a refusal gives the database error's own text.
    util::Result<void> execute(db::Connection& conn) const;
};

// Where the archive's row ids of one table land in the target database. The archive's ids are
// kept while none of them names a row the table already holds (another company's); otherwise
// every archive id of the table moves up past its highest id, by one amount for each row and
// for every reference to it, so each link of the archive leads to the row restored for it and
// never to another company's row.
struct IdShift {
    std::int64_t delta = 0;
    // Archive ids that stand for a row the database already holds (a shared contractor that
    // other companies use), with that row's id.
    std::unordered_map<std::int64_t, std::int64_t> existing;
    // With `checked`, the ids of the archive's rows of the table, sorted: a reference to any
    // other id leads nowhere and gives none.
    bool checked = false;
    std::vector<std::int64_t> archived;

    // The target id; none for a reference that leads nowhere, or when a moved id would leave
    // the range of row ids (below 1 or past the largest integer). Bound as NULL, an own id
    // then gets a fresh one from the database.
    [[nodiscard]] std::optional<std::int64_t> of(std::int64_t id) const;
    [[nodiscard]] RestoreValue bind(std::int64_t id) const;
    [[nodiscard]] RestoreValue bind(const std::optional<std::int64_t>& id) const;
};

// The shifts of every table the restore writes ids into.
struct RestoreIds {
    IdShift contractors;
    IdShift bank_accounts;
    IdShift invoices;
    IdShift line_items;
    IdShift vat_summary;
    IdShift attachments;
    IdShift advance_links;
    IdShift correction_links;
    IdShift invoice_subjects;
    IdShift products;
    IdShift templates;
    IdShift template_subjects;
    IdShift recurring;
    IdShift invoice_upo;
    IdShift sync_state;
};

struct RestoredProductVat {
    std::string vat_rate;
    std::vector<std::string> notes;  // finished sentences, for the collector as plain messages
    std::optional<std::string> exemption_type;
    std::optional<std::string> exemption_reason;
    bool operator==(const RestoredProductVat&) const = default;
};

struct RestoredLines {
    std::string json;      // compact JSON array
    bool changed = false;  // the restored lines differ from the copy's
};

struct RestoredAuthContext {
    std::optional<std::string> idwew;
    std::optional<std::string> warning;
};

// The VAT rate and exemption of a product record; the caller pushes `notes` first.
RestoredProductVat restored_product_vat(const nlohmann::json& record);
RestoreStatement product_import_query(const nlohmann::json& record, std::int64_t company_id,
                                      const RestoredProductVat& vat, RestoreWarnings& warnings,
                                      const RestoreIds& ids = {});

// The lines of a template (section Templates) or of a schedule (section Recurring). `room`: the
// bytes their text may take at most (the record's own text, when it is known), made room for at
// once, so that a long text never grows by copying itself.
RestoredLines restored_line_items_json(const nlohmann::json& record, RestoreSection section,
                                       RestoreWarnings& warnings, std::size_t room = 0);
// The lines' text is taken into the statement, not copied.
RestoreStatement template_import_query(const nlohmann::json& record, std::int64_t company_id,
                                       std::string line_items_json, RestoreWarnings& warnings,
                                       const RestoreIds& ids = {});
// A schedule whose lines changed and whose mode is not "draft" is stored as a draft.
RestoreStatement recurring_import_query(const nlohmann::json& record, std::int64_t company_id,
                                        std::string line_items_json, bool items_changed,
                                        RestoreWarnings& warnings, const RestoreIds& ids = {});
RestoreStatement template_subject_import_query(const nlohmann::json& subject, std::int64_t template_id,
                                               std::string label, RestoreWarnings& warnings,
                                               const RestoreIds& ids = {});
// Bound field by field, without checks, under the invoice `invoice_id` of the target.
RestoreStatement invoice_subject_import_query(const db::models::AdditionalSubject& subject,
                                              const RestoreIds& ids = {});
RestoreStatement invoice_subject_import_query(const db::models::AdditionalSubject& subject, std::int64_t invoice_id,
                                              const RestoreIds& ids);

// The JSON value of a member or file text, read as the record readers read text: a key given
// twice in an object fails with "duplicate field `{}`" and its position. `expected_values`, when
// counted beforehand, makes room for the checking document's nodes at once.
util::Result<nlohmann::json> parse_record_text(std::string_view text, std::size_t expected_values = 0);

// The contractors member: a JSON array of contractor objects, checked, then read as records.
util::Result<std::vector<db::models::Contractor>> restored_contractors(std::string_view text,
                                                                       RestoreWarnings& warnings);
// Writes is_jst, is_gv and email_language into every element (defaults for defective values,
// with warnings); an element that is no object ends the check.
util::Result<void> sanitize_contractor_values(std::vector<nlohmann::json>& values, RestoreWarnings& warnings);
// The same of one element, an object.
void sanitize_contractor_value(nlohmann::json& element, RestoreWarnings& warnings);
// name, short_name, nip, tax_id_type, tax_id_value, regon, street, building_number,
// apartment_number, postal_code, city, country_code, address_line1, address_line2, email,
// phone, notes: the columns every contractor insert binds in this order.
std::vector<RestoreValue> contractor_values(const db::models::Contractor& contractor);
// A contractor shared by all companies (no company) stays shared.
// `own` makes a shared one the target company's.
RestoreStatement contractor_import_query(const db::models::Contractor& contractor, std::int64_t company_id,
                                         const RestoreIds& ids = {}, bool own = false);

// The IDWew of the copy's company, kept only when valid and of the company's own NIP.
RestoredAuthContext sanitize_imported_auth_context_idwew(const db::models::CompanyConfig& config);

// Finite, above zero, and no more than two decimals.
bool is_restorable_deposit(double amount);

}  // namespace fakton::commands
