/*
 * Pins down the database layout that the migrations must produce, and the names they are recorded
 * under. The expected state is written by hand as data: the expected_schema specs for tables and
 * indexes, and kMigrationNames for the history. Each test starts in its own temporary directory,
 * builds a real SQLite file there through create_pool or the bare migration runner, and reads the
 * result back with queries; the list test needs no file and compares names in memory. Designed and
 * actual schema pass through the same renderer, so they are compared as text. A new migration
 * therefore has to be matched here by its name and by each table, index or trigger it changes.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/migrations.hpp"
#include "db/pool.hpp"
#include "support/schema_layout.hpp"
#include "support/temp_dir.hpp"

namespace fakton::db {
namespace {

using test::ColumnSpec;
using test::ForeignKeySpec;
using test::IndexSpec;
using test::SchemaSpec;
using test::TableSpec;

// Third field of a ColumnSpec. The two short names let a row of the column lists be read without
// counting bare true and false values.
constexpr bool NN = true;   // NOT NULL
// Mirrors the declaration alone, not whether a null can really be stored. Key columns written
// without NOT NULL carry it too: an INTEGER PRIMARY KEY such as id is OPT here, although SQLite
// replaces a null with a new rowid on insert. Changing such an entry to NN would describe a
// different CREATE TABLE text.
constexpr bool OPT = false;  // nullable
// Default expression as SQLite reports it, without the outer parentheses that DEFAULT
// (datetime('now')) needs in the SQL. The function yields UTC text to the second, such as
// 2024-01-31 12:00:00, which is why the columns that use it are TEXT and sort correctly as
// strings.
const char* const kNow = "datetime('now')";

// The usual surrogate key: an INTEGER column with no default, at position 1 of the primary key. In
// SQLite that makes id an alias of the rowid. Each table that uses this helper also sets
// .autoincrement, so the id of a deleted row is not handed out again; a table keyed by another
// column writes its key out by hand.
ColumnSpec id_column() { return {"id", "INTEGER", OPT, {}, 1}; }
// A NOT NULL time column that fills itself when an INSERT leaves it out. A default applies on
// insert alone, so an UPDATE has to set updated_at itself. Times that the writer must supply, such
// as expires_at or checked_at, are listed by hand without a default, so that leaving them out is
// an error and does not quietly record the current time.
ColumnSpec stamp(const char* name) { return {name, "TEXT", NN, kNow}; }
// Describes a reference to the id column of another table. NO ACTION is what SQLite reports when
// the constraint has no ON DELETE clause, so ref("company_id", "company_config") means a plain
// REFERENCES. With enforcement on, that blocks deleting a parent that still has children, while
// CASCADE removes the children and SET NULL keeps them with an empty reference.
ForeignKeySpec ref(const char* from, const char* table, const char* on_delete = "NO ACTION") {
    // The order is child column, parent table, parent column, delete rule. These are plain strings
    // checked against nothing here, so a table may refer to one listed further down, as
    // recurring_invoices does with invoices, or to itself, as invoices does with
    // parent_proforma_id.
    return {from, table, "id", on_delete};
}

// The schema a file has after the whole migration list, written out from the design of
// each table: columns in order with declared type, NOT NULL, default and key position,
// the CHECK clauses, the references, the UNIQUE constraints and the named indexes.
SchemaSpec expected_schema() {
    // The specs use designated initializers, and a field that is left out keeps the default of its
    // struct. Defaults of columns are SQL text with its own quotes: "'PL'" is the string PL, "587"
    // a number, "''" an empty string. "NULL" stands for a written DEFAULT NULL clause and {} for
    // no clause at all; both give null on insert, but they are different declarations, so copy the
    // one the migration uses. The \n in the mail templates are real line breaks inside the stored
    // default.
    SchemaSpec s;
    // Columns stand in the order of the file. SQLite's ADD COLUMN appends, so a column added later
    // belongs at the end of its list, which is why many follow updated_at. The optional fifth
    // value is the place in the primary key: invoice_number_marks has company_id 1, pattern 2 and
    // period 3, so its key spans all three. A CHECK rejects a value just when it is false; with a
    // null the result is null, so correction_type IN ('1', '2', '3') still lets the column stay
    // empty.
    s.tables = {
        TableSpec{
            .name = "_migrations",
            .columns = {{"name", "TEXT", OPT, {}, 1}, stamp("applied_at")},
        },
        // Companies and master data.
        TableSpec{
            .name = "company_config",
            .autoincrement = true,
            .columns =
                {
                    id_column(),
                    {"company_name", "TEXT", NN, "''"},
                    {"nip", "TEXT", NN, "''"},
                    {"regon", "TEXT", OPT, "''"},
                    {"krs", "TEXT", OPT, "''"},
                    {"street", "TEXT", NN, "''"},
                    {"building_number", "TEXT", NN, "''"},
                    {"apartment_number", "TEXT", OPT, "''"},
                    {"postal_code", "TEXT", NN, "''"},
                    {"city", "TEXT", NN, "''"},
                    {"country_code", "TEXT", NN, "'PL'"},
                    {"email", "TEXT", OPT, "''"},
                    {"phone", "TEXT", OPT, "''"},
                    {"ksef_token_encrypted", "TEXT", OPT, "''"},
                    {"ksef_environment", "TEXT", NN, "'production'"},
                    {"invoice_number_pattern", "TEXT", NN, "'FV/{YYYY}/{MM}/{NNN}'"},
                    {"next_invoice_sequence", "INTEGER", NN, "1"},
                    {"accent_color", "TEXT", NN, "'blue'"},
                    {"is_active", "INTEGER", NN, "1"},
                    stamp("created_at"),
                    stamp("updated_at"),
                    {"download_filename_pattern", "TEXT", NN, "'{KIERUNEK}-{NUMER}'"},
                    {"last_sequence_period", "TEXT", NN, "''"},
                    {"last_background_sync_at", "TEXT", OPT, {}},
                    {"logo_filename", "TEXT", OPT, "NULL"},
                    {"invoice_extra_text", "TEXT", OPT, "NULL"},
                    {"sidebar_logo_filename", "TEXT", OPT, "NULL"},
                    {"last_vat_exemption_reason_type", "TEXT", OPT, "NULL"},
                    {"last_vat_exemption_reason", "TEXT", OPT, "NULL"},
                    {"correction_number_pattern", "TEXT", OPT, {}},
                    {"next_correction_sequence", "INTEGER", OPT, {}},
                    {"last_correction_period", "TEXT", OPT, {}},
                    {"podmiot3_filter", "TEXT", OPT, "NULL"},
                    {"auth_context_idwew", "TEXT", OPT, "NULL"},
                    {"payment_qr_on_pdf", "INTEGER", NN, "0"},
                    {"address_line1", "TEXT", OPT, "NULL"},
                    {"address_line2", "TEXT", OPT, "NULL"},
                    {"background_enabled", "INTEGER", NN, "1"},
                },
            .checks =
                {
                    "ksef_environment IN ('test', 'demo', 'production')",
                    "accent_color IN ('blue', 'green', 'amber', 'red', 'purple', 'pink', 'teal', 'indigo', "
                    "'orange', 'cyan')",
                },
        },
        TableSpec{
            .name = "contractors",
            .autoincrement = true,
            .columns =
                {
                    id_column(),
                    {"name", "TEXT", NN, {}},
                    {"short_name", "TEXT", OPT, "''"},
                    {"nip", "TEXT", OPT, "''"},
                    {"tax_id_type", "TEXT", OPT, "'NIP'"},
                    {"tax_id_value", "TEXT", OPT, "''"},
                    {"regon", "TEXT", OPT, "''"},
                    {"street", "TEXT", OPT, "''"},
                    {"building_number", "TEXT", OPT, "''"},
                    {"apartment_number", "TEXT", OPT, "''"},
                    {"postal_code", "TEXT", OPT, "''"},
                    {"city", "TEXT", OPT, "''"},
                    {"country_code", "TEXT", NN, "'PL'"},
                    {"email", "TEXT", OPT, "''"},
                    {"phone", "TEXT", OPT, "''"},
                    {"notes", "TEXT", OPT, "''"},
                    {"is_active", "INTEGER", NN, "1"},
                    stamp("created_at"),
                    stamp("updated_at"),
                    {"company_id", "INTEGER", OPT, "NULL"},
                    {"is_jst", "BOOLEAN", NN, "0"},
                    {"is_gv", "BOOLEAN", NN, "0"},
                    {"email_language", "TEXT", NN, "'pl'"},
                    {"address_line1", "TEXT", OPT, "NULL"},
                    {"address_line2", "TEXT", OPT, "NULL"},
                },
            .checks = {"tax_id_type IN ('NIP', 'PESEL', 'VAT_EU', 'OTHER', 'NONE')"},
            .foreign_keys = {ref("company_id", "company_config")},
        },
        TableSpec{
            .name = "bank_accounts",
            .autoincrement = true,
            .columns =
                {
                    id_column(),
                    {"account_name", "TEXT", NN, {}},
                    {"iban", "TEXT", NN, {}},
                    {"swift", "TEXT", OPT, "''"},
                    {"bank_name", "TEXT", OPT, "''"},
                    {"currency_code", "TEXT", NN, "'PLN'"},
                    {"is_default", "INTEGER", NN, "0"},
                    {"is_active", "INTEGER", NN, "1"},
                    stamp("created_at"),
                    stamp("updated_at"),
                    {"company_id", "INTEGER", NN, "1"},
                    {"account_number", "TEXT", NN, "''"},
                    {"send_opis_rachunku", "INTEGER", NN, "0"},
                    {"kind", "TEXT", NN, "'bank'"},
                    {"identifier", "TEXT", OPT, "NULL"},
                    {"description", "TEXT", OPT, "NULL"},
                },
            .checks = {"kind IN ('bank', 'other')"},
            .foreign_keys = {ref("company_id", "company_config")},
        },
        TableSpec{
            .name = "products",
            .autoincrement = true,
            .columns =
                {
                    id_column(),
                    {"company_id", "INTEGER", OPT, {}},
                    {"name", "TEXT", NN, {}},
                    {"unit", "TEXT", OPT, "'szt.'"},
                    {"unit_net_price", "REAL", NN, "0"},
                    {"vat_rate", "TEXT", NN, "'23'"},
                    {"pkwiu", "TEXT", OPT, "''"},
                    {"gtu_code", "TEXT", OPT, "''"},
                    {"cn_code", "TEXT", OPT, "''"},
                    {"currency_code", "TEXT", NN, "'PLN'"},
                    {"discount_percent", "REAL", OPT, {}},
                    {"description", "TEXT", OPT, "''"},
                    {"vat_exemption_reason_type", "TEXT", OPT, "''"},
                    {"vat_exemption_reason", "TEXT", OPT, "''"},
                    {"notes", "TEXT", OPT, "''"},
                    {"is_active", "INTEGER", NN, "1"},
                    stamp("created_at"),
                    stamp("updated_at"),
                    {"quantity", "REAL", OPT, "NULL"},
                    {"deposit_per_unit", "REAL", OPT, "NULL"},
                },
            .foreign_keys = {ref("company_id", "company_config")},
        },
        TableSpec{
            .name = "smtp_config",
            .autoincrement = true,
            .columns =
                {
                    id_column(),
                    {"company_id", "INTEGER", NN, {}},
                    {"host", "TEXT", NN, "''"},
                    {"port", "INTEGER", NN, "587"},
                    {"encryption", "TEXT", NN, "'starttls'"},
                    {"username", "TEXT", NN, "''"},
                    {"password_encrypted", "TEXT", NN, "''"},
                    {"sender_email", "TEXT", NN, "''"},
                    {"sender_name", "TEXT", NN, "''"},
                    {"enabled", "INTEGER", NN, "0"},
                    {"auto_send_after_ksef", "INTEGER", NN, "0"},
                    stamp("created_at"),
                    stamp("updated_at"),
                    {"template_subject_pl", "TEXT", NN, "'Faktura {NUMER} od {FIRMA}'"},
                    {"template_body_pl", "TEXT", NN,
                     "'Dzień dobry,\n\nw załączeniu przesyłamy fakturę nr {NUMER} z dnia {DATA}.\nKwota brutto: "
                     "{KWOTA}.\n\nZ poważaniem,\n{FIRMA}'"},
                    {"template_subject_en", "TEXT", NN, "'Invoice {NUMER} from {FIRMA}'"},
                    {"template_body_en", "TEXT", NN,
                     "'Dear Sir/Madam,\n\nPlease find attached invoice no. {NUMER} dated {DATA}.\nTotal amount: "
                     "{KWOTA}.\n\nBest regards,\n{FIRMA}'"},
                    {"template_subject_de", "TEXT", NN, "'Rechnung {NUMER} von {FIRMA}'"},
                    {"template_body_de", "TEXT", NN,
                     "'Sehr geehrte Damen und Herren,\n\nanbei erhalten Sie die Rechnung Nr. {NUMER} vom "
                     "{DATA}.\nBruttobetrag: {KWOTA}.\n\nMit freundlichen Grüßen,\n{FIRMA}'"},
                },
            .foreign_keys = {ref("company_id", "company_config", "CASCADE")},
            .unique = {{"company_id"}},
        },
        TableSpec{
            .name = "invoice_templates",
            .autoincrement = true,
            .columns =
                {
                    id_column(),
                    {"company_id", "INTEGER", NN, {}},
                    {"name", "TEXT", NN, {}},
                    {"currency_code", "TEXT", NN, "'PLN'"},
                    {"contractor_id", "INTEGER", OPT, {}},
                    {"payment_method", "TEXT", OPT, {}},
                    {"is_split_payment", "INTEGER", NN, "0"},
                    {"use_iban", "INTEGER", OPT, {}},
                    {"is_cash_accounting", "INTEGER", NN, "0"},
                    {"is_self_billing", "INTEGER", NN, "0"},
                    {"is_reverse_charge", "INTEGER", NN, "0"},
                    {"invoice_type", "TEXT", NN, "'VAT'"},
                    {"margin_procedure_type", "TEXT", OPT, {}},
                    {"issue_place", "TEXT", OPT, {}},
                    {"notes", "TEXT", OPT, {}},
                    {"line_items_json", "TEXT", NN, "'[]'"},
                    {"is_active", "INTEGER", NN, "1"},
                    stamp("created_at"),
                    stamp("updated_at"),
                    {"contractor_is_jst", "BOOLEAN", NN, "0"},
                    {"contractor_is_gv", "BOOLEAN", NN, "0"},
                    {"is_paid", "INTEGER", NN, "0"},
                    {"payment_description", "TEXT", OPT, "NULL"},
                    {"payment_days", "INTEGER", OPT, "NULL"},
                },
            .foreign_keys = {ref("company_id", "company_config"), ref("contractor_id", "contractors")},
            .unique = {{"company_id", "name"}},
        },
        TableSpec{
            .name = "template_bank_accounts",
            .autoincrement = true,
            .columns =
                {
                    id_column(),
                    {"template_id", "INTEGER", NN, {}},
                    {"display_order", "INTEGER", NN, {}},
                    {"bank_account_id", "INTEGER", OPT, {}},
                    {"opis_rachunku", "TEXT", OPT, {}},
                },
            .foreign_keys = {ref("template_id", "invoice_templates", "CASCADE"),
                             ref("bank_account_id", "bank_accounts")},
            .unique = {{"template_id", "display_order"}},
        },
        TableSpec{
            .name = "template_additional_subjects",
            .autoincrement = true,
            .columns =
                {
                    id_column(),
                    {"template_id", "INTEGER", NN, {}},
                    {"contractor_id", "INTEGER", OPT, {}},
                    {"name", "TEXT", NN, {}},
                    {"short_name", "TEXT", OPT, {}},
                    {"nip", "TEXT", OPT, {}},
                    {"tax_id_type", "TEXT", NN, "'NIP'"},
                    {"tax_id_value", "TEXT", OPT, {}},
                    {"country_code", "TEXT", NN, "'PL'"},
                    {"street", "TEXT", OPT, {}},
                    {"building_number", "TEXT", OPT, {}},
                    {"apartment_number", "TEXT", OPT, {}},
                    {"postal_code", "TEXT", OPT, {}},
                    {"city", "TEXT", OPT, {}},
                    {"rola", "INTEGER", NN, {}},
                    {"rola_inna", "TEXT", OPT, {}},
                    {"opis_roli", "TEXT", OPT, {}},
                    {"udzial", "TEXT", OPT, {}},
                    {"nr_klienta", "TEXT", OPT, {}},
                    {"sort_order", "INTEGER", NN, "0"},
                    stamp("created_at"),
                    stamp("updated_at"),
                    {"address_line1", "TEXT", OPT, "NULL"},
                    {"address_line2", "TEXT", OPT, "NULL"},
                },
            .foreign_keys = {ref("template_id", "invoice_templates", "CASCADE"),
                             ref("contractor_id", "contractors", "SET NULL")},
        },
        TableSpec{
            .name = "recurring_invoices",
            .autoincrement = true,
            .columns =
                {
                    id_column(),
                    {"company_id", "INTEGER", NN, {}},
                    {"name", "TEXT", NN, {}},
                    {"interval_type", "TEXT", NN, "'monthly'"},
                    {"interval_value", "INTEGER", NN, "1"},
                    {"day_of_month", "INTEGER", NN, "1"},
                    {"prefer_business_day", "INTEGER", NN, "1"},
                    {"end_date", "TEXT", OPT, {}},
                    {"max_occurrences", "INTEGER", OPT, {}},
                    {"occurrences_generated", "INTEGER", NN, "0"},
                    {"next_occurrence_date", "TEXT", OPT, {}},
                    {"last_generated_at", "TEXT", OPT, {}},
                    {"last_generated_invoice_id", "INTEGER", OPT, {}},
                    {"status", "TEXT", NN, "'active'"},
                    {"mode", "TEXT", NN, "'draft'"},
                    {"contractor_id", "INTEGER", OPT, {}},
                    {"bank_account_id", "INTEGER", OPT, {}},
                    {"currency_code", "TEXT", NN, "'PLN'"},
                    {"payment_method", "TEXT", OPT, {}},
                    {"payment_days", "INTEGER", OPT, {}},
                    {"is_split_payment", "INTEGER", NN, "0"},
                    {"use_iban", "INTEGER", OPT, {}},
                    {"is_cash_accounting", "INTEGER", NN, "0"},
                    {"is_self_billing", "INTEGER", NN, "0"},
                    {"is_reverse_charge", "INTEGER", NN, "0"},
                    {"invoice_type", "TEXT", NN, "'VAT'"},
                    {"margin_procedure_type", "TEXT", OPT, {}},
                    {"issue_place", "TEXT", OPT, {}},
                    {"notes", "TEXT", OPT, {}},
                    {"line_items_json", "TEXT", NN, "'[]'"},
                    {"is_active", "INTEGER", NN, "1"},
                    stamp("created_at"),
                    stamp("updated_at"),
                    {"day_of_week", "INTEGER", OPT, {}},
                    {"payment_description", "TEXT", OPT, "NULL"},
                },
            .foreign_keys = {ref("company_id", "company_config"), ref("last_generated_invoice_id", "invoices"),
                             ref("contractor_id", "contractors"), ref("bank_account_id", "bank_accounts")},
        },
        TableSpec{
            .name = "app_preferences",
            .columns = {{"key", "TEXT", OPT, {}, 1}, {"value", "TEXT", NN, {}}},
        },
        // Invoices.
        TableSpec{
            .name = "invoices",
            .autoincrement = true,
            .columns =
                {
                    id_column(),
                    {"ksef_number", "TEXT", OPT, "NULL"},
                    {"ksef_reference_number", "TEXT", OPT, "NULL"},
                    {"direction", "TEXT", NN, {}},
                    {"invoice_type", "TEXT", NN, "'VAT'"},
                    {"invoice_number", "TEXT", NN, {}},
                    {"issue_date", "TEXT", NN, {}},
                    {"sale_date", "TEXT", OPT, "NULL"},
                    {"due_date", "TEXT", OPT, "NULL"},
                    {"contractor_id", "INTEGER", OPT, {}},
                    {"currency_code", "TEXT", NN, "'PLN'"},
                    {"exchange_rate", "REAL", OPT, "NULL"},
                    {"exchange_rate_date", "TEXT", OPT, "NULL"},
                    {"net_total", "REAL", NN, "0"},
                    {"vat_total", "REAL", NN, "0"},
                    {"gross_total", "REAL", NN, "0"},
                    {"payment_method", "TEXT", OPT, "'transfer'"},
                    {"is_paid", "INTEGER", NN, "0"},
                    {"is_split_payment", "INTEGER", NN, "0"},
                    {"ksef_status", "TEXT", NN, "'draft'"},
                    {"ksef_send_error", "TEXT", OPT, "NULL"},
                    {"xml_content", "TEXT", OPT, "NULL"},
                    {"notes", "TEXT", OPT, "''"},
                    stamp("created_at"),
                    stamp("updated_at"),
                    {"company_id", "INTEGER", NN, "1"},
                    {"exchange_rate_table_no", "TEXT", OPT, "NULL"},
                    {"contractor_name", "TEXT", OPT, "NULL"},
                    {"contractor_short_name", "TEXT", OPT, "NULL"},
                    {"contractor_nip", "TEXT", OPT, "NULL"},
                    {"contractor_tax_id_type", "TEXT", OPT, "NULL"},
                    {"contractor_tax_id_value", "TEXT", OPT, "NULL"},
                    {"contractor_street", "TEXT", OPT, "NULL"},
                    {"contractor_building_number", "TEXT", OPT, "NULL"},
                    {"contractor_apartment_number", "TEXT", OPT, "NULL"},
                    {"contractor_postal_code", "TEXT", OPT, "NULL"},
                    {"contractor_city", "TEXT", OPT, "NULL"},
                    {"contractor_country_code", "TEXT", OPT, "NULL"},
                    {"qr_code_url", "TEXT", OPT, "NULL"},
                    {"verification_code", "TEXT", OPT, "NULL"},
                    {"upo_timestamp", "TEXT", OPT, "NULL"},
                    {"upo_xml", "TEXT", OPT, "NULL"},
                    {"use_iban", "INTEGER", NN, "0"},
                    {"is_cash_accounting", "INTEGER", NN, "0"},
                    {"is_self_billing", "INTEGER", NN, "0"},
                    {"is_reverse_charge", "INTEGER", NN, "0"},
                    {"issue_place", "TEXT", OPT, "NULL"},
                    {"xml_creation_timestamp", "TEXT", OPT, "NULL"},
                    {"vat_exchange_rate", "REAL", OPT, "NULL"},
                    {"is_read", "INTEGER", NN, "0"},
                    {"margin_procedure_type", "TEXT", OPT, "NULL"},
                    {"nbp_rate", "REAL", OPT, "NULL"},
                    {"nbp_rate_date", "TEXT", OPT, "NULL"},
                    {"nbp_rate_table_no", "TEXT", OPT, "NULL"},
                    {"payment_date", "TEXT", OPT, "NULL"},
                    {"payment_description", "TEXT", OPT, "NULL"},
                    {"system_info", "TEXT", OPT, "NULL"},
                    {"client_number", "TEXT", OPT, "NULL"},
                    {"additional_descriptions", "TEXT", OPT, "NULL"},
                    {"order_number", "TEXT", OPT, "NULL"},
                    {"order_date", "TEXT", OPT, "NULL"},
                    {"correction_reason", "TEXT", OPT, "NULL"},
                    {"correction_type", "TEXT", OPT, "NULL"},
                    {"correction_period", "TEXT", OPT, "NULL"},
                    {"contractor_is_jst", "BOOLEAN", NN, "0"},
                    {"contractor_is_gv", "BOOLEAN", NN, "0"},
                    {"internal_is_paid", "INTEGER", NN, "0"},
                    {"own_party_name", "TEXT", OPT, "NULL"},
                    {"period_start", "TEXT", OPT, "NULL"},
                    {"period_end", "TEXT", OPT, "NULL"},
                    {"document_kind", "TEXT", NN, "'invoice'"},
                    {"parent_proforma_id", "INTEGER", OPT, {}},
                    {"proforma_status", "TEXT", OPT, {}},
                    {"realized_as_invoice_id", "INTEGER", OPT, {}},
                    {"contractor_address_line1", "TEXT", OPT, "NULL"},
                    {"contractor_address_line2", "TEXT", OPT, "NULL"},
                    {"amount_due", "REAL", OPT, "NULL"},
                    {"number_clash_ordinal", "INTEGER", NN, "0"},
                    {"ksef_session_reference_number", "TEXT", OPT, {}},
                    {"ksef_document_hash", "TEXT", OPT, {}},
                    {"ksef_sent_document_hashes", "TEXT", OPT, {}},
                },
            .checks =
                {
                    "direction IN ('issued', 'received')",
                    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one check written over two lines
                    "invoice_type IN ('VAT', 'VAT_CORRECTING', 'ADVANCE', 'ADVANCE_CORRECTING', 'SETTLEMENT', "
                    "'SETTLEMENT_CORRECTING', 'MARGIN', 'RR', 'SIMPLIFIED')",
                    "payment_method IN ('transfer', 'cash', 'card', 'voucher', 'cheque', 'credit', 'mobile', "
                    "'compensation', 'other')",
                    "ksef_status IN ('draft', 'local', 'ready_to_send', 'sending', 'pending', 'accepted', "
                    "'rejected', 'synced')",
                    "correction_type IN ('1', '2', '3')",
                    "document_kind IN ('invoice', 'proforma')",
                    "proforma_status IN ('pending', 'realized', 'cancelled')",
                },
            .foreign_keys = {ref("contractor_id", "contractors"), ref("company_id", "company_config"),
                             ref("parent_proforma_id", "invoices", "SET NULL"),
                             ref("realized_as_invoice_id", "invoices", "SET NULL")},
        },
        TableSpec{
            .name = "invoice_line_text",
            .columns = {{"invoice_id", "INTEGER", OPT, {}, 1}, {"text", "TEXT", OPT, {}}},
        },
        TableSpec{
            .name = "invoice_line_items",
            .autoincrement = true,
            .columns =
                {
                    id_column(),
                    {"invoice_id", "INTEGER", NN, {}},
                    {"line_number", "INTEGER", NN, {}},
                    {"is_before_correction", "BOOLEAN", NN, "0"},
                    {"name", "TEXT", NN, {}},
                    {"pkwiu", "TEXT", OPT, "''"},
                    {"gtu_code", "TEXT", OPT, "''"},
                    {"unit", "TEXT", OPT, "'szt.'"},
                    {"quantity", "REAL", NN, "1"},
                    {"unit_net_price", "REAL", NN, "0"},
                    {"net_amount", "REAL", NN, "0"},
                    {"vat_rate", "TEXT", NN, "'23'"},
                    {"vat_amount", "REAL", NN, "0"},
                    {"gross_amount", "REAL", NN, "0"},
                    {"discount_percent", "REAL", OPT, "NULL"},
                    {"cn_code", "TEXT", OPT, "''"},
                    {"description", "TEXT", OPT, "''"},
                    {"vat_exemption_reason_type", "TEXT", OPT, "NULL"},
                    {"vat_exemption_reason", "TEXT", OPT, "NULL"},
                    {"calc_mode", "TEXT", NN, "'od_stu'"},
                    {"deposit_per_unit", "REAL", OPT, "NULL"},
                    {"unit_gross_price", "REAL", OPT, "NULL"},
                },
            .checks =
                {
                    "vat_rate IN ('23', '22', '8', '7', '5', '4', '3', '0', '0 KR', '0 WDT', '0 EX', 'zw', 'np', "
                    "'np I', 'np II', 'oo')",
                    "vat_exemption_reason_type IN ('statute', 'directive', 'other')",
                    "calc_mode IN ('od_stu', 'w_stu')",
                },
            .foreign_keys = {ref("invoice_id", "invoices", "CASCADE")},
            .unique = {{"invoice_id", "line_number", "is_before_correction"}},
        },
        TableSpec{
            .name = "invoice_vat_summary",
            .autoincrement = true,
            .columns =
                {
                    id_column(),
                    {"invoice_id", "INTEGER", NN, {}},
                    {"vat_rate", "TEXT", NN, {}},
                    {"net_amount", "REAL", NN, "0"},
                    {"vat_amount", "REAL", NN, "0"},
                    {"gross_amount", "REAL", NN, "0"},
                },
            .foreign_keys = {ref("invoice_id", "invoices", "CASCADE")},
            .unique = {{"invoice_id", "vat_rate"}},
        },
        TableSpec{
            .name = "invoice_bank_accounts",
            .autoincrement = true,
            .columns =
                {
                    id_column(),
                    {"invoice_id", "INTEGER", NN, {}},
                    {"display_order", "INTEGER", NN, {}},
                    {"bank_account_id", "INTEGER", OPT, {}},
                    {"account_name", "TEXT", OPT, {}},
                    {"account_number", "TEXT", OPT, {}},
                    {"iban", "TEXT", OPT, {}},
                    {"swift", "TEXT", OPT, {}},
                    {"bank_name", "TEXT", OPT, {}},
                    {"opis_rachunku", "TEXT", OPT, {}},
                    {"currency_code", "TEXT", OPT, {}},
                    {"kind", "TEXT", NN, "'bank'"},
                    {"identifier", "TEXT", OPT, "NULL"},
                },
            .checks = {"kind IN ('bank', 'other')"},
            .foreign_keys = {ref("invoice_id", "invoices", "CASCADE"), ref("bank_account_id", "bank_accounts")},
            .unique = {{"invoice_id", "display_order"}},
        },
        TableSpec{
            .name = "invoice_additional_subjects",
            .autoincrement = true,
            .columns =
                {
                    id_column(),
                    {"invoice_id", "INTEGER", NN, {}},
                    {"contractor_id", "INTEGER", OPT, {}},
                    {"name", "TEXT", NN, {}},
                    {"short_name", "TEXT", OPT, {}},
                    {"nip", "TEXT", OPT, {}},
                    {"tax_id_type", "TEXT", NN, "'NIP'"},
                    {"tax_id_value", "TEXT", OPT, {}},
                    {"country_code", "TEXT", NN, "'PL'"},
                    {"street", "TEXT", OPT, {}},
                    {"building_number", "TEXT", OPT, {}},
                    {"apartment_number", "TEXT", OPT, {}},
                    {"postal_code", "TEXT", OPT, {}},
                    {"city", "TEXT", OPT, {}},
                    {"rola", "INTEGER", NN, {}},
                    {"rola_inna", "TEXT", OPT, {}},
                    {"opis_roli", "TEXT", OPT, {}},
                    {"udzial", "TEXT", OPT, {}},
                    {"nr_klienta", "TEXT", OPT, {}},
                    {"sort_order", "INTEGER", NN, "0"},
                    stamp("created_at"),
                    stamp("updated_at"),
                    {"address_line1", "TEXT", OPT, "NULL"},
                    {"address_line2", "TEXT", OPT, "NULL"},
                },
            .foreign_keys = {ref("invoice_id", "invoices", "CASCADE"),
                             ref("contractor_id", "contractors", "SET NULL")},
        },
        TableSpec{
            .name = "invoice_advance_links",
            .autoincrement = true,
            .columns =
                {
                    id_column(),
                    {"settlement_invoice_id", "INTEGER", NN, {}},
                    {"advance_invoice_id", "INTEGER", NN, {}},
                    {"advance_vat_summary", "TEXT", NN, {}},
                    {"advance_invoice_number", "TEXT", NN, {}},
                    {"advance_net_total", "REAL", NN, {}},
                    {"advance_vat_total", "REAL", NN, {}},
                    {"advance_gross_total", "REAL", NN, {}},
                    stamp("created_at"),
                    {"advance_ksef_number", "TEXT", OPT, "NULL"},
                },
            .foreign_keys = {ref("settlement_invoice_id", "invoices", "CASCADE"),
                             ref("advance_invoice_id", "invoices", "RESTRICT")},
            .unique = {{"settlement_invoice_id", "advance_invoice_id"}},
        },
        TableSpec{
            .name = "invoice_correction_links",
            .autoincrement = true,
            .columns =
                {
                    id_column(),
                    {"correction_invoice_id", "INTEGER", NN, {}},
                    {"original_invoice_id", "INTEGER", OPT, {}},
                    {"original_invoice_number", "TEXT", NN, {}},
                    {"original_issue_date", "TEXT", NN, {}},
                    {"original_ksef_number", "TEXT", OPT, "NULL"},
                    stamp("created_at"),
                },
            .foreign_keys = {ref("correction_invoice_id", "invoices", "CASCADE"),
                             ref("original_invoice_id", "invoices", "RESTRICT")},
            .unique = {{"correction_invoice_id", "original_invoice_number", "original_issue_date"}},
        },
        TableSpec{
            .name = "invoice_payment_adjustments",
            .autoincrement = true,
            .columns =
                {
                    id_column(),
                    {"invoice_id", "INTEGER", NN, {}},
                    {"kind", "TEXT", NN, {}},
                    {"amount", "REAL", NN, {}},
                    {"reason", "TEXT", NN, {}},
                    {"origin", "TEXT", NN, "'manual'"},
                    {"display_order", "INTEGER", NN, {}},
                },
            .checks = {"kind IN ('charge', 'deduction')", "amount > 0", "origin IN ('manual', 'line_deposits')"},
            .foreign_keys = {ref("invoice_id", "invoices", "CASCADE")},
            .unique = {{"invoice_id", "kind", "display_order"}},
        },
        TableSpec{
            .name = "invoice_attachments",
            .autoincrement = true,
            .columns =
                {
                    id_column(),
                    {"invoice_id", "INTEGER", NN, {}},
                    {"company_id", "INTEGER", NN, {}},
                    {"attachment_type", "TEXT", NN, "'invoice'"},
                    {"filename", "TEXT", NN, {}},
                    {"original_name", "TEXT", NN, {}},
                    {"mime_type", "TEXT", OPT, {}},
                    stamp("created_at"),
                },
            .foreign_keys = {ref("invoice_id", "invoices", "CASCADE")},
        },
        TableSpec{
            .name = "invoice_upo_data",
            .columns =
                {
                    {"ksef_number", "TEXT", NN, {}, 1},
                    {"company_id", "INTEGER", NN, {}, 2},
                    {"ksef_reference_number", "TEXT", OPT, {}},
                    {"verification_code", "TEXT", NN, {}},
                    {"upo_timestamp", "TEXT", NN, {}},
                    {"qr_code_url", "TEXT", OPT, {}},
                    {"upo_xml", "TEXT", OPT, {}},
                    stamp("created_at"),
                },
        },
        TableSpec{
            .name = "invoice_upo",
            .autoincrement = true,
            .columns =
                {
                    id_column(),
                    {"invoice_id", "INTEGER", NN, {}},
                    {"ksef_reference_number", "TEXT", NN, {}},
                    {"upo_xml", "TEXT", OPT, "NULL"},
                    stamp("downloaded_at"),
                },
            .foreign_keys = {ref("invoice_id", "invoices")},
        },
        TableSpec{
            .name = "invoice_number_marks",
            .columns =
                {
                    {"company_id", "INTEGER", NN, {}, 1},
                    {"pattern", "TEXT", NN, {}, 2},
                    {"period", "TEXT", NN, {}, 3},
                    {"high_seq", "INTEGER", OPT, {}},
                },
            .foreign_keys = {ref("company_id", "company_config", "CASCADE")},
        },
        TableSpec{
            .name = "invoice_number_clashes",
            .columns =
                {
                    {"invoice_id", "INTEGER", OPT, {}, 1},
                    {"company_id", "INTEGER", NN, {}},
                    {"invoice_number", "TEXT", NN, {}},
                    {"issue_year", "TEXT", NN, {}},
                    {"first_invoice_id", "INTEGER", NN, {}},
                    stamp("found_at"),
                },
            .foreign_keys = {ref("invoice_id", "invoices", "CASCADE")},
        },
        TableSpec{
            .name = "xml_backfill_parse_failures",
            .columns =
                {
                    {"backfill", "TEXT", NN, {}, 1},
                    {"invoice_id", "INTEGER", NN, {}, 2},
                    {"app_version", "INTEGER", NN, {}},
                },
            .foreign_keys = {ref("invoice_id", "invoices", "CASCADE")},
        },
        // KSeF, background work and integrations.
        TableSpec{
            .name = "ksef_sync_state",
            .autoincrement = true,
            .columns =
                {
                    id_column(),
                    {"company_id", "INTEGER", NN, "1"},
                    {"subject_type", "TEXT", NN, {}},
                    {"permanent_storage_hwm_date", "TEXT", OPT, "NULL"},
                    {"last_permanent_storage_date", "TEXT", OPT, "NULL"},
                    {"last_sync_at", "TEXT", OPT, "NULL"},
                    {"last_export_reference", "TEXT", OPT, "NULL"},
                    {"is_truncated", "INTEGER", NN, "0"},
                    {"total_synced_count", "INTEGER", NN, "0"},
                    stamp("created_at"),
                    stamp("updated_at"),
                    {"oldest_synced_date", "TEXT", OPT, "NULL"},
                },
            .checks = {"subject_type IN ('Subject1', 'Subject2', 'Subject3', 'AuthorizedSubject')"},
            .foreign_keys = {ref("company_id", "company_config")},
            .unique = {{"company_id", "subject_type"}},
        },
        TableSpec{
            .name = "ksef_synced_numbers",
            .columns =
                {
                    {"company_id", "INTEGER", NN, {}, 1},
                    {"ksef_number", "TEXT", NN, {}, 2},
                    stamp("synced_at"),
                },
            .foreign_keys = {ref("company_id", "company_config")},
        },
        TableSpec{
            .name = "ksef_certificates",
            .autoincrement = true,
            .columns =
                {
                    id_column(),
                    {"company_id", "INTEGER", NN, {}},
                    {"certificate_der_encrypted", "TEXT", OPT, "NULL"},
                    {"private_key_encrypted", "TEXT", OPT, "NULL"},
                    {"serial_number", "TEXT", OPT, "NULL"},
                    {"subject", "TEXT", OPT, "NULL"},
                    {"issuer", "TEXT", OPT, "NULL"},
                    {"valid_from", "TEXT", OPT, "NULL"},
                    {"valid_to", "TEXT", OPT, "NULL"},
                    {"enrollment_reference", "TEXT", OPT, "NULL"},
                    {"enrollment_status", "TEXT", NN, "'pending'"},
                    {"enrollment_error", "TEXT", OPT, "NULL"},
                    stamp("created_at"),
                    stamp("updated_at"),
                    {"certificate_type", "TEXT", NN, "'authentication'"},
                },
            .checks =
                {
                    "enrollment_status IN ('pending', 'generating', 'submitted', 'ready', 'active', 'revoked', "
                    "'expired', 'failed')",
                    "certificate_type IN ('authentication', 'offline')",
                },
            .foreign_keys = {ref("company_id", "company_config")},
            .unique = {{"company_id", "serial_number"}},
        },
        TableSpec{
            .name = "ksef_last_sync_failures",
            .columns =
                {
                    {"company_id", "INTEGER", OPT, {}, 1},
                    {"synced_at", "TEXT", NN, {}},
                    {"failures_json", "TEXT", NN, "'[]'"},
                },
            .foreign_keys = {ref("company_id", "company_config")},
        },
        TableSpec{
            .name = "ksef_held_sync_failures",
            .columns =
                {
                    {"company_id", "INTEGER", NN, {}, 1},
                    {"file_name", "TEXT", NN, {}, 2},
                    {"failure_json", "TEXT", NN, {}},
                    stamp("first_seen_at"),
                    stamp("last_seen_at"),
                },
            .foreign_keys = {ref("company_id", "company_config", "CASCADE")},
        },
        TableSpec{
            .name = "ksef_send_queue_blockers",
            .columns =
                {
                    {"company_id", "INTEGER", OPT, {}, 1},
                    {"recorded_at", "TEXT", NN, {}},
                    {"reason", "TEXT", NN, {}},
                },
        },
        TableSpec{
            .name = "ksef_session_invoices",
            .columns =
                {
                    {"company_id", "INTEGER", NN, {}, 1},
                    {"ksef_number", "TEXT", NN, {}, 2},
                    {"session_reference_number", "TEXT", NN, {}},
                    stamp("recorded_at"),
                },
        },
        TableSpec{
            .name = "ksef_scanned_sessions",
            .columns =
                {
                    {"company_id", "INTEGER", NN, {}, 1},
                    {"session_reference_number", "TEXT", NN, {}, 2},
                    stamp("scanned_at"),
                },
        },
        TableSpec{
            .name = "ksef_upo_probe_misses",
            .columns =
                {
                    {"company_id", "INTEGER", NN, {}, 1},
                    {"ksef_number", "TEXT", NN, {}, 2},
                    {"session_reference_number", "TEXT", NN, {}, 3},
                    stamp("checked_at"),
                },
        },
        TableSpec{
            .name = "ksef_credential_errors",
            .columns =
                {
                    {"company_id", "INTEGER", OPT, {}, 1},
                    {"kind", "TEXT", NN, {}},
                    {"message", "TEXT", NN, {}},
                    {"occurred_at", "TEXT", NN, {}},
                    {"credential_fingerprint", "TEXT", NN, {}},
                },
            .checks = {"kind IN ('token_rejected', 'certificate_rejected', 'no_permission', 'blocked')"},
        },
        TableSpec{
            .name = "ksef_rate_limits",
            .columns = {{"company_id", "INTEGER", NN, {}, 1},
                        {"rate_group", "TEXT", NN, "'*'", 2},
                        {"blocked_until", "TEXT", NN, {}}},
        },
        TableSpec{
            .name = "pending_invoice_assignments",
            .autoincrement = true,
            .columns =
                {
                    id_column(),
                    {"nip", "TEXT", NN, {}},
                    {"party_name", "TEXT", NN, {}},
                    {"direction", "TEXT", NN, {}},
                    {"ksef_ref", "TEXT", NN, {}},
                    {"raw_xml", "TEXT", NN, {}},
                    stamp("created_at"),
                },
            .checks = {"direction IN ('issued', 'received')"},
            .unique = {{"nip", "ksef_ref"}},
        },
        TableSpec{
            .name = "profile_name_routes",
            .autoincrement = true,
            .columns =
                {
                    id_column(),
                    {"nip", "TEXT", NN, {}},
                    {"party_name", "TEXT", NN, {}},
                    {"company_id", "INTEGER", NN, {}},
                    stamp("created_at"),
                },
            .foreign_keys = {ref("company_id", "company_config", "CASCADE")},
            .unique = {{"nip", "party_name"}},
        },
        TableSpec{
            .name = "sync_lease",
            .columns =
                {
                    {"company_id", "INTEGER", OPT, {}, 1},
                    {"owner", "TEXT", NN, {}},
                    {"pid", "INTEGER", NN, {}},
                    {"token", "TEXT", NN, {}},
                    {"heartbeat_at", "TEXT", NN, {}},
                    {"expires_at", "TEXT", NN, {}},
                },
        },
        TableSpec{
            .name = "whitelist_subject_checks",
            .autoincrement = true,
            .columns =
                {
                    id_column(),
                    {"company_id", "INTEGER", NN, {}},
                    {"nip", "TEXT", NN, {}},
                    {"check_date", "TEXT", NN, {}},
                    {"checked_at", "TEXT", NN, {}},
                    {"source", "TEXT", NN, {}},
                    {"found", "INTEGER", NN, "0"},
                    {"status_vat", "TEXT", OPT, {}},
                    {"removal_date", "TEXT", OPT, {}},
                    {"restoration_date", "TEXT", OPT, {}},
                    {"has_virtual_accounts", "INTEGER", NN, "0"},
                    {"account_numbers", "TEXT", NN, "'[]'"},
                    {"request_id", "TEXT", OPT, {}},
                    {"request_date_time", "TEXT", OPT, {}},
                    {"error_kind", "TEXT", OPT, {}},
                    {"error", "TEXT", OPT, {}},
                },
            .checks = {"source IN ('auto', 'manual')"},
            .foreign_keys = {ref("company_id", "company_config", "CASCADE")},
        },
        TableSpec{
            .name = "whitelist_account_checks",
            .autoincrement = true,
            .columns =
                {
                    id_column(),
                    {"company_id", "INTEGER", NN, {}},
                    {"nip", "TEXT", NN, {}},
                    {"nrb", "TEXT", NN, {}},
                    {"check_date", "TEXT", NN, {}},
                    {"checked_at", "TEXT", NN, {}},
                    {"source", "TEXT", NN, {}},
                    {"account_assigned", "TEXT", OPT, {}},
                    {"request_id", "TEXT", OPT, {}},
                    {"request_date_time", "TEXT", OPT, {}},
                    {"error_kind", "TEXT", OPT, {}},
                    {"error", "TEXT", OPT, {}},
                },
            .checks = {"source IN ('auto', 'manual')", "account_assigned IN ('TAK', 'NIE')"},
            .foreign_keys = {ref("company_id", "company_config", "CASCADE")},
        },
        TableSpec{
            .name = "agent_confirmations",
            .columns =
                {
                    {"token", "TEXT", OPT, {}, 1},
                    {"invoice_id", "INTEGER", OPT, {}},
                    {"kind", "TEXT", NN, {}},
                    {"content_hash", "TEXT", NN, {}},
                    {"expires_at", "TEXT", NN, {}},
                    {"used_at", "TEXT", OPT, {}},
                },
            .checks = {"kind IN ('finalize_invoice', 'payment_file')"},
        },
    };
    // Each entry holds name, table, columns, the unique flag and the WHERE clause of a partial
    // index; the last two may be left out. A column given as "NULL" is an expression, since SQLite
    // has no column name to report for it, and the expression itself is not spelled out here.
    // Column order matters: a query can search by the leading columns, and the long tails of the
    // two list indexes let a list be read from the index without visiting the table. Indexes that
    // SQLite creates for UNIQUE constraints belong under .unique of their table instead.
    s.indexes = {
        {"idx_contractors_nip", "contractors", {"nip"}, false, "nip != ''"},
        {"idx_contractors_name", "contractors", {"name"}},
        {"idx_contractors_company", "contractors", {"company_id"}},
        {"idx_bank_accounts_company", "bank_accounts", {"company_id"}},
        {"idx_products_company", "products", {"company_id"}},
        {"idx_products_name", "products", {"name"}},
        {"idx_template_bank_accounts_template", "template_bank_accounts", {"template_id"}},
        {"idx_template_additional_subjects_template_id", "template_additional_subjects", {"template_id"}},
        {"idx_invoices_company_ksef", "invoices", {"company_id", "ksef_number"}, true, "ksef_number IS NOT NULL"},
        {"idx_invoices_ksef_number", "invoices", {"ksef_number"}, false, "ksef_number IS NOT NULL"},
        {"idx_invoices_verification_code", "invoices", {"verification_code"}, false,
         "verification_code IS NOT NULL"},
        {"idx_invoices_company", "invoices", {"company_id"}},
        {"idx_invoices_direction", "invoices", {"direction"}},
        {"idx_invoices_issue_date", "invoices", {"issue_date"}},
        {"idx_invoices_contractor", "invoices", {"contractor_id"}},
        {"idx_invoices_ksef_status", "invoices", {"ksef_status"}},
        {"idx_invoices_document_kind", "invoices", {"document_kind"}},
        {"idx_invoices_parent_proforma", "invoices", {"parent_proforma_id"}},
        {"idx_invoices_realized_as", "invoices", {"realized_as_invoice_id"}},
        {"idx_invoices_list_issue_date", "invoices",
         {"company_id", "document_kind", "issue_date", "id", "direction", "invoice_type", "invoice_number", "due_date", "contractor_id", "contractor_name", "contractor_nip", "currency_code", "net_total", "gross_total", "ksef_status", "ksef_number", "ksef_send_error", "is_paid", "internal_is_paid", "is_read", "nbp_rate", "nbp_rate_date", "qr_code_url", "proforma_status", "realized_as_invoice_id"}},
        {"idx_invoices_list_sale_month", "invoices",
         {"company_id", "document_kind", "NULL", "id", "issue_date", "sale_date", "period_end", "direction", "invoice_type", "invoice_number", "due_date", "contractor_id", "contractor_name", "contractor_nip", "currency_code", "net_total", "gross_total", "ksef_status", "ksef_number", "ksef_send_error", "is_paid", "internal_is_paid", "is_read", "nbp_rate", "nbp_rate_date", "qr_code_url", "proforma_status", "realized_as_invoice_id"}},
        {"idx_invoices_company_direction_number", "invoices",
         {"company_id", "direction", "document_kind", "invoice_number", "issue_date"}},
        {"idx_invoices_issued_number_unique", "invoices", {"company_id", "NULL", "NULL", "number_clash_ordinal"}, true,
         "direction = 'issued' AND document_kind = 'invoice'"},
        {"idx_invoices_company_issued_period", "invoices",
         {"company_id", "direction", "document_kind", "issue_date", "invoice_number"}},
        {"idx_invoices_verification_pending", "invoices", {"company_id", "ksef_number", "issue_date"}, false,
         "ksef_number IS NOT NULL AND xml_content IS NOT NULL AND xml_content <> '' AND (verification_code IS NULL "
         "OR qr_code_url IS NULL) AND document_kind = 'invoice'"},
        {"idx_line_items_invoice", "invoice_line_items", {"invoice_id"}},
        {"idx_invoice_bank_accounts_invoice", "invoice_bank_accounts", {"invoice_id"}},
        {"idx_invoice_additional_subjects_invoice_id", "invoice_additional_subjects", {"invoice_id"}},
        {"idx_correction_links_correction", "invoice_correction_links", {"correction_invoice_id"}},
        {"idx_correction_links_original", "invoice_correction_links", {"original_invoice_id"}},
        {"idx_invoice_payment_adjustments_invoice", "invoice_payment_adjustments", {"invoice_id"}},
        {"idx_invoice_attachments_unique_type", "invoice_attachments", {"invoice_id", "attachment_type"}, true},
        {"idx_invoice_attachments_invoice_id", "invoice_attachments", {"invoice_id"}},
        {"idx_ksef_certificates_company_type", "ksef_certificates", {"company_id", "certificate_type"}, true,
         "enrollment_status IN ('active', 'ready')"},
        {"idx_pending_assignments_nip", "pending_invoice_assignments", {"nip"}},
        {"idx_profile_name_routes_nip", "profile_name_routes", {"nip"}},
        {"idx_whitelist_subject_checks_nip", "whitelist_subject_checks", {"company_id", "nip", "check_date"}},
        {"idx_whitelist_account_checks_nrb", "whitelist_account_checks", {"company_id", "nip", "nrb"}},
    };
    // Several uniqueness rules in this result are narrower than they look. The same ksef_number
    // may occur in companies 2 and 3 but not twice in one company. An invoice line number may
    // occur twice, once with is_before_correction 0 and once with 1. Two issued invoices that
    // agree in the other indexed values can coexist if number_clash_ordinal differs, as 0 and 1
    // do. Certificates are limited to one per company and type while active or ready, so expired
    // ones may pile up.
    return s;
}

// The migration names are stored in every file, so they are part of the file format.
const std::vector<std::string> kMigrationNames = {
    "001_initial",
    "002_multi_company",
    "003_exchange_rate_table_no",
    "004_contractor_snapshot",
    "005_bank_account_number",
    "006_bank_account_snapshot",
    "007_upo_fields",
    "008_ksef_synced_numbers_company_id",
    "009_oldest_synced_date",
    "010_use_iban",
    "011_opis_rachunku",
    "012_ksef_additional_fields",
    "013_vat_exchange_rate",
    "014_is_read",
    "015_vat_exemption_reason",
    "016_margin_procedure",
    "017_nbp_rate",
    "018_invoice_templates",
    "019_cleanup_empty_company",
    "020_invoice_upo_data",
    "021_invoice_attachments",
    "022_add_local_ksef_status",
    "023_restore_invoice_company_fk",
    "024_fix_contractor_nip_consistency",
    "025_add_payment_date",
    "026_add_invoice_metadata_fields",
    "027_add_ready_to_send_status",
    "028_ksef_certificates",
    "029_recurring_invoices",
    "030_recurring_day_of_week",
    "031_products",
    "032_product_quantity",
    "033_invoice_advance_links",
    "034_advance_link_ksef_number",
    "035_invoice_corrections",
    "036_settlement_correcting_type",
    "037_additional_subjects",
    "038_certificate_type",
    "039_internal_is_paid",
    "040_is_before_correction",
    "041_download_filename_pattern",
    "042_smtp_config",
    "043_contractor_email_language",
    "044_fix_smtp_config_fk",
    "045_smtp_email_templates",
    "046_last_sequence_period",
    "047_per_company_last_sync",
    "048_white_label",
    "049_sidebar_logo",
    "050_vat_exemption_defaults",
    "051_line_calc_mode",
    "052_correction_numbering",
    "053_invoice_bank_accounts",
    "054_template_bank_accounts",
    "055_drop_legacy_bank_columns",
    "056_company_scoped_ksef_number",
    "057_same_nip_profile_routing",
    "058_invoice_delivery_period",
    "059_company_podmiot3_filter",
    "060_company_auth_context_idwew",
    "061_proforma_invoices",
    "062_payment_qr_on_pdf",
    "063_foreign_vat_rates",
    "064_payment_method_full_dictionary",
    "065_other_payment_methods",
    "066_simplified_invoice_type",
    "067_template_is_paid",
    "068_template_payment_description",
    "069_template_payment_days",
    "070_ksef_last_sync_failures",
    "071_xml_backfill_parse_failures",
    "072_ksef_send_queue_blockers",
    "073_ksef_session_lookup",
    "074_free_address_lines",
    "075_additional_subject_free_address_lines",
    "076_company_free_address_lines",
    "077_vat_whitelist_checks",
    "078_agent_confirmations",
    "079_sync_lease",
    "080_background_companies",
    "081_ksef_rate_limits",
    "082_invoice_payment_adjustments",
    "083_line_deposits",
    "084_invoice_list_indexes",
    "085_invoice_number_period_index",
    "086_verification_backfill_index",
    "087_ksef_held_sync_failures",
    "088_line_unit_gross_price",
    "089_invoice_number_marks",
    "090_invoice_realized_as_index",
    "091_issued_number_unique",
    "092_number_clash_promotion",
    "093_ksef_rate_limit_groups",
    "094_invoice_list_covering_indexes",
    "095_invoice_send_session",
    "096_invoice_line_text",
    "097_invoice_sent_documents",
    "098_smtp_polish_template",
};

// Builds the names that _migrations must hold in a new file, in the order they were recorded. That
// is one more than the migration list has: 98 listed names plus the repair entry make 99 rows.
// Because the rest is taken from kMigrationNames, a new migration has to be added there and not
// here.
std::vector<std::string> expected_migration_rows() {
    // This record comes before 001_initial although its number is 039, and migration_list does not
    // contain it. It shares that number with 039_internal_is_paid, so the full name identifies a
    // record, not the number in front. Moving it to its numeric place would make the comparison by
    // rowid fail.
    std::vector<std::string> rows = {"039_repair_jst_gv_columns"};
    // Appends after the existing element, so index 0 stays the repair entry, index 1 becomes
    // 001_initial and index 98 the last listed migration.
    rows.insert(rows.end(), kMigrationNames.begin(), kMigrationNames.end());
    // The order is part of the result: the caller compares it element by element with rows read by
    // rowid.
    return rows;
}

// Runs a query and collects the first column of each row as text, in the order the query delivers.
// Further columns are ignored and a query without rows gives an empty vector. Add an ORDER BY when
// the result is compared with a list, because SQLite promises no order otherwise. The SQL is
// executed as written with nothing bound to it; both callers pass fixed text.
std::vector<std::string> column_strings(SQLite::Database& db, const std::string& sql) {
    // The values are copied into this vector because text that belongs to a statement is valid
    // just until its next step or its end.
    std::vector<std::string> values;
    // Preparing the statement throws SQLite::Exception when the SQL is wrong or names an unknown
    // table. Nothing catches it here, so GoogleTest ends the test and reports the failure. The
    // statement is finalized when the function returns, which leaves no open cursor on db for the
    // queries that follow.
    SQLite::Statement query(db, sql);
    while (query.executeStep()) values.push_back(query.getColumn(0).getString());
    // By now the query has run to its end, so the vector is complete and no longer depends on the
    // database.
    return values;
}

// Opens the database in dir the way the pool does it, with migrations and start-up passes, and
// hands back a ready Pool or ends the test. Callers declare dir before the pool, and the
// connection last. C++ destroys locals in reverse order, so the directory object outlives every
// handle to the file inside it; keep that order in new tests.
Pool open_environment(const test::TempDir& dir) {
    // The environment is fixed to test for all callers, so two calls with the same dir open the
    // same database. SecondOpeningAppliesNothing depends on this.
    auto pool = create_pool(dir.path(), records::KsefEnvironment::test);
    // ASSERT_TRUE cannot be used here, since it expands to a plain return and this function must
    // return a Pool. EXPECT_TRUE records the message and carries on, so the next line has to stop
    // the test. The streamed part is evaluated on failure alone, so error() is not asked of a
    // successful result.
    EXPECT_TRUE(pool) << pool.error();
    // Without this the function would go on to dereference a result that holds no pool. The
    // exception leaves the test body, and GoogleTest catches it and marks the test as failed, so
    // callers need no check of their own.
    if (!pool) throw std::runtime_error(pool.error());
    // Dereferencing gives an lvalue, so the Pool is copied out of the local result and not moved.
    // The copy has to stay usable after the local one is destroyed at the closing brace, so a
    // change to how Pool is copied or closed would show up in each test that calls this helper.
    return *pool;
}

// Compares the compiled migration list with the names written out here, without touching a
// database. Vector equality covers length and order as well as spelling, so a renamed, dropped,
// swapped or inserted migration fails. An existing file keeps the names it was given, so extend
// the list at its end and leave the earlier entries as they are.
TEST(SchemaTest, MigrationListNamesEveryMigrationInOrder) {
    // Collected into the same type as kMigrationNames, so that the two can be compared directly
    // and printed by GoogleTest when they differ.
    std::vector<std::string> names;
    // emplace_back constructs a std::string from each name, so the vector owns its text and does
    // not refer to the migration objects.
    for (const auto& m : migration_list()) names.emplace_back(m.name);
    // Just names are compared here. What the migrations do to a file is the matter of
    // FreshFileMatchesTheDesignedSchema, and what the runner records is checked in
    // FreshFileHoldsOnlyTheMigrationRecords.
    EXPECT_EQ(names, kMigrationNames);
}

// Builds a new file through the full opening path and compares its structure with the design.
// Three kinds of check follow each other: tables and indexes through the rendered specs, triggers
// and views through sqlite_master, and then the references and the journal mode. They are EXPECT
// checks, so one run reports all the differences and does not stop at the first.
TEST(SchemaTest, FreshFileMatchesTheDesignedSchema) {
    // A directory for this test alone, so the schema comes from running the whole list on a new
    // file and not from a database left by another test.
    test::TempDir dir;
    // Goes through create_pool and not the bare runner, so the comparison also covers whatever the
    // start-up passes do to the structure after the migrations.
    auto pool = open_environment(dir);
    // Acquiring can fail like opening can, so the result is checked before it is used. It stays in
    // scope to the end of the test because db below refers into it.
    auto conn = pool.acquire();
    // A test body returns void, so ASSERT_TRUE works here and leaves the test at once. Continuing
    // would dereference a result without a connection.
    ASSERT_TRUE(conn) << conn.error();
    // A reference and not a second connection: it is valid as long as conn is held, so do not move
    // conn into a smaller scope above the queries.
    auto& db = conn->db();

    // The design is rendered by the same function as the file. Layout and formatting are therefore
    // equal on both sides, and a difference in the text comes from a difference in the specs.
    const std::string expected = test::render_schema(expected_schema());
    // read_schema turns the live file back into the same kind of spec that expected_schema builds
    // by hand. A property that the reader does not fill in cannot be compared, so a new field of
    // the specs has to be set on both sides.
    const std::string actual = test::render_schema(test::read_schema(db));
    // Compares with == inside EXPECT_TRUE because EXPECT_EQ would print both long texts in full.
    // The diff is worked out on failure alone and shows the lines that differ: a default changed
    // by a migration would appear as one line with - from the design and one with + from the file.
    // The specs above set tables and indexes, so triggers and views need the separate query that
    // follows. Its expected text has nine triggers and no view, ordered by name.
    EXPECT_TRUE(expected == actual) << "schema differs (- designed, + file):\n"
                                    << test::line_diff(expected, actual);

    // The number marks are dropped by triggers on the invoices table; a migration that rebuilds
    // the table must create them again.
    EXPECT_EQ(test::query_rows(db, "SELECT type, name, tbl_name FROM sqlite_master WHERE type IN ('trigger', 'view') "
                                   "ORDER BY name"),
              "trigger|invoice_line_text_on_delete|invoice_line_items\n"
              "trigger|invoice_line_text_on_insert|invoice_line_items\n"
              "trigger|invoice_line_text_on_update|invoice_line_items\n"
              "trigger|invoice_number_marks_on_delete|invoices\n"
              "trigger|invoice_number_marks_on_insert|invoices\n"
              "trigger|invoice_number_marks_on_update|invoices\n"
              "trigger|invoices_number_clash_ordinal_reset|invoices\n"
              "trigger|invoices_number_clash_promotion_on_delete|invoices\n"
              "trigger|invoices_number_clash_promotion_on_update|invoices");
    EXPECT_EQ(test::query_rows(db, "PRAGMA foreign_key_check"), "");
    EXPECT_EQ(test::query_rows(db, "PRAGMA journal_mode"), "wal");
}

// The runner alone: the start-up passes of create_pool add their own flags and keys afterwards.
TEST(SchemaTest, FreshFileHoldsOnlyTheMigrationRecords) {
    // The runner must begin with no file at all; rows from an earlier run would make the counts
    // below meaningless.
    test::TempDir dir;
    // Kept in a variable because the runner and the reading connection must use the very same
    // file.
    const auto path = dir / "fresh.db";
    // Takes a path and returns a result that can carry an error. No pool is involved, so the rows
    // found afterwards come from the migrations themselves. Replacing this with open_environment
    // would bring in the rows of the start-up passes and break the counts of zero.
    auto migrated = run_migrations_at_path(path);
    // Stops here on failure, since a half-migrated file would produce a list of follow-up errors
    // that hide the first message.
    ASSERT_TRUE(migrated) << migrated.error();

    // Opens the finished file on a connection of its own. Read-only mode does not create a file,
    // so if the runner had written nowhere or to another path, the constructor would throw and the
    // test could not pass on an empty database. It also rules out that the checks change what they
    // measure.
    SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
    // name is a TEXT key, so rowid is a separate counter that grows with each insert, and sorting
    // by it gives the order of recording. Without ORDER BY, SQLite may walk the index on name and
    // deliver alphabetical order, where the repair entry comes after 039_is_before-style
    // neighbours of the same number and not first.
    EXPECT_EQ(column_strings(db, "SELECT name FROM _migrations ORDER BY rowid"), expected_migration_rows());
    // Finds the tables in the file itself, so a table added by a later migration is covered
    // without a change here. Names that begin with sqlite_ belong to SQLite: sqlite_sequence holds
    // the AUTOINCREMENT counters and can have rows although the tables are empty. _migrations was
    // checked just above. The list is complete before the loop starts, so no query is open while
    // the tables are counted.
    for (const auto& table :
         column_strings(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                            "AND name != '_migrations'")) {
        // A table name cannot be bound as a parameter, so it is put into the SQL inside double
        // quotes, which make it an identifier. query_rows gives text, hence "0" and not the
        // number. The name is added to the message, and as this is an EXPECT the loop goes on and
        // reports each table that has rows.
        EXPECT_EQ(test::query_rows(db, "SELECT count(*) FROM \"" + table + "\""), "0") << table;
    }
}

// Fixes the id that the first company gets in a new file. company_config is AUTOINCREMENT, so
// SQLite continues from the highest id ever used and not from the rows present. The migrations
// leave the table empty, as the previous test shows, and yet the next id is 2. Without
// AUTOINCREMENT an empty table would start again at 1. A migration that rebuilds the table has to
// carry the counter over, or this test fails.
TEST(SchemaTest, FirstCompanyGetsIdTwo) {
    // The counter lives in the file, so the test needs one in which no company has been inserted
    // before.
    test::TempDir dir;
    // Uses the full opening path, so the number is the one a company gets after the start-up
    // passes have run as well.
    auto pool = open_environment(dir);
    // One connection serves both the insert and the question for its id, because SQLite keeps the
    // last inserted rowid per connection.
    auto conn = pool.acquire();
    // Leaves the test before conn is dereferenced for the statement below.
    ASSERT_TRUE(conn) << conn.error();
    // id is left out so that SQLite assigns it. The other columns may be left out too, because
    // each is nullable or has a default, for example 'production' for ksef_environment and 'blue'
    // for accent_color, which also satisfy the CHECK clauses. A new NOT NULL column without a
    // default would make this insert fail.
    SQLite::Statement insert(conn->db(), "INSERT INTO company_config (company_name, nip) VALUES (?, ?)");
    // Parameters are numbered from 1, in the order of the question marks.
    insert.bind(1, "Firma");
    // Bound as text to match the TEXT column, in which digits are characters and a leading zero
    // would be kept.
    insert.bind(2, "5260001246");
    // Must run before the id is asked for. A broken constraint throws here, which GoogleTest
    // reports as a failure of the test.
    insert.exec();
    // With the counter at 1 the next id is 1 + 1 = 2. A result of 1 would mean that the counter
    // was lost, and 3 or more that further ids had been used up before the first company.
    EXPECT_EQ(conn->db().getLastInsertRowid(), 2);
}

// Opens the same directory twice and checks that the second opening changes neither the migration
// history nor the schema. The first opening creates the file and takes two text snapshots; the
// second runs the same code on a finished file and must give equal text. Rows in other tables are
// not compared.
TEST(SchemaTest, SecondOpeningAppliesNothing) {
    // Declared outside the inner block, so that the same directory, and with it the file, is still
    // there for the second opening.
    test::TempDir dir;
    // Kept in one string so that both snapshots come from the same query. rowid and applied_at are
    // included on purpose: comparing names alone would miss a record that was removed and written
    // again, which can differ in its number or its time.
    const std::string history = "SELECT rowid, name, applied_at FROM _migrations ORDER BY rowid";
    // Both snapshots are declared before the block because they must outlive the first pool and
    // its connection.
    std::string before;
    // Holds the complete SQL of the schema and not the rendered specs, so that the comparison also
    // covers details the specs do not spell out.
    std::string schema_before;
    {
        // This opening finds an empty directory and does all the work: it creates the file, runs
        // the migrations and then the start-up passes.
        auto pool = open_environment(dir);
        // Belongs to the first pool and is confined to this block, so it cannot be mistaken for
        // the connection of the second opening.
        auto conn = pool.acquire();
        // If this fails the test returns from inside the block, and no comparison with empty
        // snapshots takes place.
        ASSERT_TRUE(conn) << conn.error();
        // Taken after the opening has finished, so it holds all 99 records with their times.
        before = test::query_rows(conn->db(), history);
        // The sql column has the full text of tables, indexes, triggers and views. That includes
        // trigger bodies and index expressions, of which FreshFileMatchesTheDesignedSchema sees
        // just the names or a "NULL" column. Sorting by name gives both snapshots the same order
        // even if an object had been dropped and created again in between.
        schema_before = test::query_rows(conn->db(), "SELECT type, name, sql FROM sqlite_master ORDER BY name");
        // Closes the first pool by hand, and its locals end at the brace below. The second opening
        // therefore comes after the first and not beside it, like a restart of the program.
        pool.close();
    }
    // Same directory and environment as before, so create_pool now meets a file whose migrations
    // are all recorded. These names do not clash with the earlier pool and conn, whose scope has
    // ended.
    auto pool = open_environment(dir);
    // A connection of the new pool, so the texts below are read from the file again and not
    // through anything left from the first opening.
    auto conn = pool.acquire();
    // Stops before the comparison, which needs a working connection.
    ASSERT_TRUE(conn) << conn.error();
    // Equal text means that no record was added, removed or rewritten. A migration that ran a
    // second time and was recorded again would show up as an additional row or a different
    // applied_at.
    EXPECT_EQ(test::query_rows(conn->db(), history), before);
    // Uses the same query text as the first snapshot; change both together. It would catch a
    // start-up step that drops and recreates an index or trigger with different SQL on each
    // opening, even when the history stays the same.
    EXPECT_EQ(test::query_rows(conn->db(), "SELECT type, name, sql FROM sqlite_master ORDER BY name"), schema_before);
}

}  // namespace
}  // namespace fakton::db
