#pragma once

// Additional subjects (FA(3) Podmiot3) of invoices and invoice templates: preparing the
// entries of a request (tax-identifier type, country code, free address lines), writing a
// list (insert for a new owner, replace for an edited one) and reading it back, with the
// index of stored country codes that lets an edit keep a code the dictionary has dropped.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/models/additional_subject.hpp"
#include "db/models/additional_subject_payload.hpp"
#include "db/models/invoice_template.hpp"
#include "util/error.hpp"

namespace SQLite {
class Statement;
}

namespace fakton::db {
class Connection;
class Pool;
}  // namespace fakton::db

namespace fakton::commands::additional_subjects {

// How strictly an entry's country code and free lines are taken:
// Strict: the code must be in the FA(3) dictionary, the lines must pass the free-line rule;
// Derived: a document built from another one (XML, a copy) keeps what it was given;
// KeepStored: as Strict, except that a code repeating the one stored under the same subject
// name survives even when the dictionary no longer lists it.
enum class SubjectCountryMode { Strict, Derived, KeepStored };

// Country codes stored under each subject name (trimmed and upper-cased), in row order.
using StoredCountryCodes = std::map<std::string, std::vector<std::string>, std::less<>>;

// The two owners of subject lists. Each stands for a fixed table and owner column.
enum class SubjectOwner { Invoice, Template };

// An entry ready to be written: the final country code, free lines and tax-id type; every
// other column comes unchanged from `entry`, which must outlive this.
struct PreparedSubject {
    std::string country_code;
    std::optional<std::string> address_line1;
    std::optional<std::string> address_line2;
    std::string tax_id_type;
    // An EU VAT identifier without blanks and in upper case; other identifiers as given.
    std::optional<std::string> tax_id_value;
    const db::models::AdditionalSubjectPayload* entry = nullptr;
};

// The key a subject name is stored under: trimmed and upper-cased.
std::string subject_name_key(std::string_view name);

util::Result<PreparedSubject> prepare_subject(const db::models::AdditionalSubjectPayload& entry,
                                              SubjectCountryMode mode, const StoredCountryCodes& stored);

// Prepares every entry in order and stops at the first error; writes nothing.
util::Result<void> validate_additional_subjects(std::span<const db::models::AdditionalSubjectPayload> entries,
                                                SubjectCountryMode mode, const StoredCountryCodes& stored);

// Inserts the entries with sort orders 0, 1, …; no transaction of its own.
util::Result<void> insert_subjects_conn(db::Connection& conn, SubjectOwner owner, std::int64_t owner_id,
                                        std::span<const db::models::AdditionalSubjectPayload> entries,
                                        SubjectCountryMode mode, const StoredCountryCodes& stored);

// Replaces the owner's whole list. Every entry is prepared first; the delete and the inserts
// run under a savepoint, so inside the caller's transaction they commit into it, and on any
// failure the owner keeps its previous list.
util::Result<void> replace_subjects_conn(db::Connection& conn, SubjectOwner owner, std::int64_t owner_id,
                                         std::span<const db::models::AdditionalSubjectPayload> entries,
                                         SubjectCountryMode mode, const StoredCountryCodes& stored);

util::Result<std::vector<db::models::AdditionalSubject>> get_invoice_additional_subjects_conn(db::Connection& conn,
                                                                                              std::int64_t invoice_id);
util::Result<std::vector<db::models::AdditionalSubject>> get_invoice_additional_subjects(const db::Pool& pool,
                                                                                         std::int64_t invoice_id);
util::Result<std::vector<db::models::TemplateAdditionalSubject>> get_template_additional_subjects_conn(
    db::Connection& conn, std::int64_t template_id);
util::Result<std::vector<db::models::TemplateAdditionalSubject>> get_template_additional_subjects(
    const db::Pool& pool, std::int64_t template_id);

util::Result<StoredCountryCodes> stored_invoice_subject_country_codes(const db::Pool& pool, std::int64_t invoice_id);
util::Result<StoredCountryCodes> stored_template_subject_country_codes(const db::Pool& pool, std::int64_t template_id);

StoredCountryCodes index_stored_country_codes(
    std::span<const std::pair<std::string, std::optional<std::string>>> name_codes);

// "INSERT INTO <table> (<owner column>, contractor_id, …, sort_order) VALUES (?, … 21 …)".
std::string subject_insert_sql(SubjectOwner owner);

// Binds the 21 values of `subject_insert_sql` in column order. Throws like
// `SQLite::Statement::bind`.
void bind_subject(SQLite::Statement& statement, std::int64_t owner_id, const PreparedSubject& subject,
                  std::int64_t sort_order);

}  // namespace fakton::commands::additional_subjects
