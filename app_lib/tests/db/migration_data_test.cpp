/*
 * Runs the migration list in two stages over a table of cases, to show that rows written under an
 * old schema come out right under the newest one. A case gives the migration where the old schema
 * stops, an SQL script that fills it, and queries with their expected text. One parameterised test
 * body looks up the stopping point, migrates to it, executes the script, passes the complete list
 * to the runner and then compares query results in order. Cases share only constant strings and
 * get a database file each, so they can run alone. A new migration that touches these tables can
 * change the expected text of old cases too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>

#include "db/migrations.hpp"
#include "db/pool.hpp"
#include "support/schema_layout.hpp"
#include "support/temp_dir.hpp"

namespace fakton::db {
namespace {

// A file written by an older release: the migrations before `before` are applied, the
// fixture adds rows of that era, then the rest of the list runs and the checks read the
// result (the run itself ends with the foreign-key check, so orphans fail it).
struct Check {
    // May also be a write, which then needs RETURNING so that there is a result to compare.
    // Several cases insert, update or delete after the migrations to exercise the triggers,
    // indexes and defaults that these leave behind. INSERT OR IGNORE with RETURNING and an
    // expected empty result shows that a constraint refused the row: the duplicate 'FV/1/2026'
    // with id 9 is skipped quietly, where a plain INSERT would raise an error. A query that yields
    // several rows needs ORDER BY, because SQLite promises no order without it.
    std::string sql;
    // There is no newline after the last row, and an empty string stands for no rows. NULL is
    // written as the word NULL, while empty text leaves nothing between the bars, so "5||10115"
    // holds an empty apartment number and not a NULL one. Real columns keep a decimal part: the
    // line item amount inserted as 100 is expected as 100.0. Newlines inside a value are not
    // escaped, so one row can span several lines, as the two mail bodies in the 098 case do.
    std::string rows;  // query_rows form: one line per row, columns joined by '|'
};

// The cases are built with designated initialisers, which C++ accepts only in the order of
// declaration, so moving a field here means moving it in the whole table. Two cases may name the
// same migration in `before`; the five cleanup cases all stop at 019 and differ in what their
// fixtures attach to the blank company.
struct LegacyCase {
    // Becomes the last part of the test name through the lambda at the end. GoogleTest requires
    // such names to be unique within the suite and to consist of letters, digits and underscores,
    // so a dash or a space in an id stops the test program at registration.
    std::string id;
    // Full name of a migration as it stands in the list. That migration is not part of the old
    // schema: it is the first one to meet the fixture rows. It may lie well ahead of the behaviour
    // being checked. The case that follows every rebuild of invoices starts at 022, so its one row
    // passes through all the later copies of the table, and the 036 case starts late enough for
    // the correction and order columns to exist already.
    std::string before;
    // SQL script that may use only the tables and columns existing just before `before`. Ids are
    // given explicitly so that the checks can name them. Where a table copy is tested,
    // neighbouring values must differ or a shifted column would go unnoticed: in the 022 rebuild
    // case the invoice is 7, its company 2, its contractor 4 and its account 3, and is_read is 0
    // although rows inserted without it at that stage get 1. A script without kCompanyOne must
    // cope with whatever company rows the earlier migrations left.
    std::string fixture;
    std::vector<Check> checks;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as LegacyCase and keep the pointer parameter. Without it a failing case would be
// described by a dump of the bytes of the struct, since LegacyCase has no stream operator.
// Printing the id is enough to find the case in the table.
void PrintTo(const LegacyCase& c, std::ostream* os) { *os << c.id; }

// OR REPLACE is needed because the first schema already inserts a row with id 1, and a plain
// INSERT would break on the primary key. Columns not listed here fall back to their defaults. From
// 020 on the untouched blank row has been removed by the cleanup in 019, so a case that leaves
// this string out has no company 1. The 023 repair relies on that: invoices with company NULL or
// 99 go to company 1 when it exists, and to 3 when only 3 and 5 do. The closing semicolon lets
// further statements be appended.
const std::string kCompanyOne =
    "INSERT OR REPLACE INTO company_config (id, company_name, nip) VALUES (1, 'Firma A', '5260001246');\n";

// Twelve columns, so an expected row has twelve fields; an invoice without a contractor is its id
// followed by eleven NULLs. The contractor_nip field shows the state after the repair in 024,
// whose own case covers the combinations. With type NIP, an empty or differing NIP is overwritten
// by the tax id value (3333333333 against 4444444444 gives 4444444444), and a NULL tax id value is
// filled from the NIP. With type PESEL the NIP becomes NULL, and with a NULL type both fields are
// left alone.
const std::string kInvoiceSnapshotColumns =
    "SELECT id, contractor_name, contractor_short_name, contractor_nip, contractor_tax_id_type, "
    "contractor_tax_id_value, contractor_street, contractor_building_number, contractor_apartment_number, "
    "contractor_postal_code, contractor_city, contractor_country_code FROM invoices ORDER BY id";

// Sorting by invoice is enough because the fixtures that use this query end with at most one
// account row per invoice. In the 053 case invoice 1 has its own 'Stara nazwa' and '111', so its
// name and number come from there, its swift and bank stay NULL and only the currency comes from
// live account 1. Invoice 2 has no snapshot and takes the live details. Invoice 4 has neither and
// gets no row. Invoice 5 has just a name and still gets one, with a NULL account.
const std::string kInvoiceAccounts =
    "SELECT invoice_id, display_order, bank_account_id, account_name, account_number, iban, swift, bank_name, "
    "opis_rachunku, currency_code, kind FROM invoice_bank_accounts ORDER BY invoice_id";

// The blank profile that the first schema inserts, next to a real one.
const std::string kBlankAndRealCompany =
    "UPDATE company_config SET company_name = '  ', nip = ' ' || char(9) WHERE id = 1;\n"
    "INSERT INTO company_config (id, company_name, nip) VALUES (2, 'Firma B', '7740001454');\n";

// Expected rows hold the result of the complete list, not of the migration named in `before`. The
// account in the 005 case, for example, is checked in invoice_bank_accounts, a table that arrives
// with 053. Boundary rows carry most of the meaning: 26 plain digits move from iban to
// account_number, while 25 digits, a letter, spaces or a PL prefix keep the text where it was.
// Likewise oldest_synced_date becomes 2026-01-01 whether the forward date is in February or March,
// and stays NULL where that date is NULL.
std::vector<LegacyCase> legacy_cases() {
    return {
        {
            .id = "multi_company_keeps_first_company_and_its_sync_state",
            .before = "002_multi_company",
            .fixture = kCompanyOne +
                       "INSERT INTO ksef_sync_state (subject_type, permanent_storage_hwm_date) "
                       "VALUES ('Subject1', '2026-02-01T10:00:00Z'), ('Subject2', NULL);\n",
            .checks =
                {
                    {"SELECT id, company_name, accent_color, is_active FROM company_config", "1|Firma A|blue|1"},
                    {"SELECT company_id, subject_type, oldest_synced_date FROM ksef_sync_state ORDER BY id",
                     "1|Subject1|2026-01-01T00:00:00Z\n1|Subject2|NULL"},
                    {"SELECT key, value FROM app_preferences", "active_company_id|1"},
                },
        },
        {
            .id = "contractor_snapshot_filled_from_active_and_inactive_contractors",
            .before = "004_contractor_snapshot",
            .fixture = kCompanyOne +
                       "INSERT INTO contractors (id, name, short_name, nip, tax_id_type, tax_id_value, street, "
                       "building_number, apartment_number, postal_code, city, country_code, is_active) VALUES "
                       "(1, 'Alfa sp. z o.o.', 'Alfa', '1111111111', 'NIP', '1111111111', 'Polna', '1', '2', "
                       "'00-001', 'Warszawa', 'PL', 1), "
                       "(2, 'Beta GmbH', 'Beta', '', 'VAT_EU', 'DE123456789', 'Hauptstr.', '5', '', '10115', "
                       "'Berlin', 'DE', 0);\n"
                       "INSERT INTO invoices (id, direction, invoice_number, issue_date, contractor_id) VALUES "
                       "(1, 'issued', 'FV/1', '2025-01-10', 1), (2, 'issued', 'FV/2', '2025-01-11', 2), "
                       "(3, 'issued', 'FV/3', '2025-01-12', NULL);\n",
            .checks =
                {
                    // Invoice 2 loses its empty NIP to the later NIP consistency fix (type VAT_EU).
                    {kInvoiceSnapshotColumns,
                     "1|Alfa sp. z o.o.|Alfa|1111111111|NIP|1111111111|Polna|1|2|00-001|Warszawa|PL\n"
                     "2|Beta GmbH|Beta|NULL|VAT_EU|DE123456789|Hauptstr.|5||10115|Berlin|DE\n"
                     "3|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL"},
                },
        },
        {
            .id = "domestic_account_number_moves_out_of_iban",
            .before = "005_bank_account_number",
            .fixture = kCompanyOne +
                       "INSERT INTO bank_accounts (id, account_name, iban) VALUES "
                       "(1, 'NRB', '61109010140000071219812874'), "
                       "(2, 'IBAN', 'PL61109010140000071219812874'), "
                       "(3, 'spaces', '61 1090 1014 0000 0712 1981 2874'), "
                       "(4, 'short', '6110901014000007121981287'), "
                       "(5, 'letters', '6110901014000007121981287X');\n",
            .checks =
                {
                    {"SELECT id, iban, account_number FROM bank_accounts ORDER BY id",
                     "1||61109010140000071219812874\n"
                     "2|PL61109010140000071219812874|\n"
                     "3|61 1090 1014 0000 0712 1981 2874|\n"
                     "4|6110901014000007121981287|\n"
                     "5|6110901014000007121981287X|"},
                },
        },
        {
            .id = "account_snapshot_reaches_invoice_bank_accounts",
            .before = "005_bank_account_number",
            .fixture = kCompanyOne +
                       "INSERT INTO bank_accounts (id, account_name, iban, swift, bank_name, currency_code, "
                       "is_active) VALUES (1, 'Główne', '61109010140000071219812874', 'WBKPPLPP', 'Santander', "
                       "'PLN', 0);\n"
                       "INSERT INTO invoices (id, direction, invoice_number, issue_date, bank_account_id) VALUES "
                       "(1, 'issued', 'FV/1', '2025-01-10', 1);\n",
            .checks =
                {
                    {kInvoiceAccounts, "1|0|1|Główne|61109010140000071219812874||WBKPPLPP|Santander|NULL|PLN|bank"},
                    {"SELECT name FROM pragma_table_info('invoices') WHERE name LIKE 'bank%'", ""},
                },
        },
        {
            .id = "synced_numbers_take_the_company_of_their_invoice",
            .before = "008_ksef_synced_numbers_company_id",
            .fixture = kCompanyOne +
                       "INSERT INTO company_config (id, company_name, nip) VALUES (2, 'Firma B', '7740001454');\n"
                       "INSERT INTO invoices (id, direction, invoice_number, issue_date, company_id, ksef_number) "
                       "VALUES (1, 'received', 'R/1', '2025-01-01', 2, 'KSEF-A');\n"
                       "INSERT INTO ksef_synced_numbers (ksef_number, synced_at) VALUES "
                       "('KSEF-A', '2025-01-02 10:00:00'), ('KSEF-B', '2025-01-03 10:00:00');\n",
            .checks =
                {
                    {"SELECT company_id, ksef_number, synced_at FROM ksef_synced_numbers ORDER BY ksef_number",
                     "2|KSEF-A|2025-01-02 10:00:00\n1|KSEF-B|2025-01-03 10:00:00"},
                },
        },
        {
            .id = "oldest_synced_date_set_where_forward_sync_ran",
            .before = "009_oldest_synced_date",
            .fixture = kCompanyOne +
                       "INSERT INTO ksef_sync_state (company_id, subject_type, permanent_storage_hwm_date) VALUES "
                       "(1, 'Subject1', '2026-03-01T00:00:00Z'), (1, 'Subject2', NULL);\n",
            .checks =
                {
                    {"SELECT subject_type, oldest_synced_date FROM ksef_sync_state ORDER BY id",
                     "Subject1|2026-01-01T00:00:00Z\nSubject2|NULL"},
                },
        },
        {
            .id = "cleanup_removes_blank_company_and_shares_its_contractors",
            .before = "019_cleanup_empty_company",
            .fixture = kBlankAndRealCompany +
                       "INSERT INTO contractors (id, name, company_id) VALUES (1, 'Alfa', 1), (2, 'Beta', 2);\n"
                       "INSERT INTO bank_accounts (id, account_name, iban, company_id) VALUES "
                       "(1, 'K1', '', 1), (2, 'K2', '', 2);\n",
            .checks =
                {
                    {"SELECT id FROM company_config", "2"},
                    {"SELECT id, company_id FROM contractors ORDER BY id", "1|NULL\n2|2"},
                    {"SELECT id FROM bank_accounts", "2"},
                    // It named the removed company.
                    {"SELECT * FROM app_preferences", ""},
                },
        },
        {
            .id = "cleanup_keeps_preference_naming_a_live_company",
            .before = "019_cleanup_empty_company",
            .fixture = kBlankAndRealCompany + "UPDATE app_preferences SET value = '2';\n",
            .checks = {{"SELECT key, value FROM app_preferences", "active_company_id|2"}},
        },
        {
            .id = "cleanup_drops_preference_naming_an_inactive_company",
            .before = "019_cleanup_empty_company",
            .fixture = kBlankAndRealCompany +
                       "INSERT INTO company_config (id, company_name, nip, is_active) VALUES (3, 'Stara', '1', 0);\n"
                       "UPDATE app_preferences SET value = '3';\n",
            .checks =
                {
                    {"SELECT * FROM app_preferences", ""},
                    {"SELECT id FROM company_config ORDER BY id", "2\n3"},
                },
        },
        {
            // Deleting it would leave its invoices without a company, and the repair of
            // 023 would then hand them to another company.
            .id = "cleanup_keeps_blank_company_that_has_invoices",
            .before = "019_cleanup_empty_company",
            .fixture = kBlankAndRealCompany +
                       "INSERT INTO contractors (id, name, company_id) VALUES (1, 'Alfa', 1);\n"
                       "INSERT INTO bank_accounts (id, account_name, iban, company_id) VALUES (1, 'K1', '', 1);\n"
                       "INSERT INTO invoices (id, direction, invoice_number, issue_date, company_id) VALUES "
                       "(1, 'issued', 'FV/1', '2025-01-01', 1), (2, 'issued', 'FV/2', '2025-01-02', 2);\n",
            .checks =
                {
                    {"SELECT id FROM company_config ORDER BY id", "1\n2"},
                    {"SELECT id, company_id FROM invoices ORDER BY id", "1|1\n2|2"},
                    {"SELECT id, company_id FROM contractors", "1|1"},
                    {"SELECT id, company_id FROM bank_accounts", "1|1"},
                    {"SELECT key, value FROM app_preferences", "active_company_id|1"},
                },
        },
        {
            // Numbers without an invoice went to company 1 in 008; removing it would orphan them.
            .id = "cleanup_keeps_blank_company_that_holds_synced_numbers",
            .before = "019_cleanup_empty_company",
            .fixture = kBlankAndRealCompany +
                       "INSERT INTO ksef_synced_numbers (company_id, ksef_number) VALUES (1, 'KSEF-X');\n",
            .checks =
                {
                    {"SELECT id FROM company_config ORDER BY id", "1\n2"},
                    {"SELECT company_id, ksef_number FROM ksef_synced_numbers", "1|KSEF-X"},
                },
        },
        {
            .id = "received_drafts_become_local",
            .before = "022_add_local_ksef_status",
            .fixture = kCompanyOne +
                       "INSERT INTO invoices (id, direction, invoice_number, issue_date, ksef_status) VALUES "
                       "(1, 'received', 'R/1', '2025-02-01', 'draft'), "
                       "(2, 'issued', 'FV/2', '2025-02-02', 'draft'), "
                       "(3, 'received', 'R/3', '2025-02-03', 'synced');\n",
            .checks =
                {
                    // Rows that existed before 014's default change stay read.
                    {"SELECT id, ksef_status, is_read FROM invoices ORDER BY id",
                     "1|local|1\n2|draft|1\n3|synced|1"},
                },
        },
        {
            .id = "invoice_company_fix_with_company_one",
            .before = "023_restore_invoice_company_fk",
            .fixture = kCompanyOne +
                       "INSERT INTO company_config (id, company_name, nip) VALUES (3, 'Firma C', '3');\n"
                       "INSERT INTO invoices (id, direction, invoice_number, issue_date, company_id, "
                       "contractor_id, bank_account_id, bank_account_name) VALUES "
                       "(1, 'issued', 'FV/1', '2025-03-01', NULL, NULL, NULL, NULL), "
                       "(2, 'issued', 'FV/2', '2025-03-02', 99, 77, 88, 'Skasowane'), "
                       "(3, 'issued', 'FV/3', '2025-03-03', 3, NULL, NULL, NULL);\n",
            .checks =
                {
                    {"SELECT id, company_id, contractor_id FROM invoices ORDER BY id", "1|1|NULL\n2|1|NULL\n3|3|NULL"},
                    {kInvoiceAccounts, "2|0|NULL|Skasowane|NULL|NULL|NULL|NULL|NULL|NULL|bank"},
                },
        },
        {
            .id = "invoice_company_fix_without_company_one",
            .before = "023_restore_invoice_company_fk",
            .fixture = "INSERT INTO company_config (id, company_name, nip) VALUES (3, 'Firma C', '3'), "
                       "(5, 'Firma E', '5');\n"
                       "INSERT INTO invoices (id, direction, invoice_number, issue_date, company_id) VALUES "
                       "(1, 'issued', 'FV/1', '2025-03-01', NULL), (2, 'issued', 'FV/2', '2025-03-02', 99), "
                       "(3, 'issued', 'FV/3', '2025-03-03', 5);\n",
            .checks = {{"SELECT id, company_id FROM invoices ORDER BY id", "1|3\n2|3\n3|5"}},
        },
        {
            .id = "contractor_nip_made_consistent_with_tax_id",
            .before = "024_fix_contractor_nip_consistency",
            .fixture = kCompanyOne +
                       "INSERT INTO invoices (id, direction, invoice_number, issue_date, contractor_tax_id_type, "
                       "contractor_nip, contractor_tax_id_value) VALUES "
                       "(1, 'issued', 'A', '2025-01-01', 'NIP', '', '1111111111'), "
                       "(2, 'issued', 'B', '2025-01-01', 'NIP', '2222222222', NULL), "
                       "(3, 'issued', 'C', '2025-01-01', 'NIP', '3333333333', '4444444444'), "
                       "(4, 'issued', 'D', '2025-01-01', 'PESEL', '5555555555', '90010112345'), "
                       "(5, 'issued', 'E', '2025-01-01', NULL, '6666666666', NULL), "
                       "(6, 'issued', 'F', '2025-01-01', 'NIP', NULL, NULL);\n",
            .checks =
                {
                    {"SELECT id, contractor_nip, contractor_tax_id_value FROM invoices ORDER BY id",
                     "1|1111111111|1111111111\n2|2222222222|2222222222\n3|4444444444|4444444444\n"
                     "4|NULL|90010112345\n5|6666666666|NULL\n6|NULL|NULL"},
                },
        },
        {
            // Every rebuild of invoices from 022 on: by name, by position, and the final ones.
            .id = "invoice_rebuilds_keep_every_value",
            .before = "022_add_local_ksef_status",
            .fixture =
                "INSERT INTO company_config (id, company_name, nip) VALUES (2, 'Firma B', '7740001454');\n"
                "INSERT INTO contractors (id, name, company_id) VALUES (4, 'Alfa', 2);\n"
                "INSERT INTO bank_accounts (id, account_name, iban, currency_code, company_id) VALUES "
                "(3, 'Konto', 'PL61109010140000071219812874', 'EUR', 2);\n"
                "INSERT INTO invoices (id, ksef_number, ksef_reference_number, direction, invoice_type, "
                "invoice_number, issue_date, sale_date, due_date, contractor_id, currency_code, exchange_rate, "
                "exchange_rate_date, net_total, vat_total, gross_total, payment_method, bank_account_id, is_paid, "
                "is_split_payment, ksef_status, ksef_send_error, xml_content, notes, created_at, updated_at, "
                "company_id, exchange_rate_table_no, contractor_name, contractor_short_name, contractor_nip, "
                "contractor_tax_id_type, contractor_tax_id_value, contractor_street, contractor_building_number, "
                "contractor_apartment_number, contractor_postal_code, contractor_city, contractor_country_code, "
                "bank_account_name, bank_account_number, bank_iban, bank_swift, bank_name, qr_code_url, "
                "verification_code, upo_timestamp, upo_xml, use_iban, bank_opis_rachunku, is_cash_accounting, "
                "is_self_billing, is_reverse_charge, issue_place, xml_creation_timestamp, vat_exchange_rate, "
                "is_read, margin_procedure_type, nbp_rate, nbp_rate_date, nbp_rate_table_no) VALUES "
                "(7, 'KSEF-7', 'REF-7', 'issued', 'ADVANCE', 'FZ/7', '2025-06-01', '2025-05-31', '2025-06-15', 4, "
                "'EUR', 4.25, '2025-05-30', 100.5, 23.12, 123.62, 'card', 3, 1, 1, 'accepted', 'err', '<x/>', "
                "'uwagi', '2025-06-01 08:00:00', '2025-06-02 09:00:00', 2, '104/A/NBP/2025', 'Alfa', 'A', "
                "'1111111111', 'NIP', '1111111111', 'Polna', '1', '2', '00-001', 'Warszawa', 'PL', 'Konto', "
                "'61109010140000071219812874', 'PL61109010140000071219812874', 'WBKPPLPP', 'Santander', "
                "'https://qr/7', 'VC7', '2025-06-01T10:00:00', '<upo/>', 1, 'Opis', 1, 1, 1, 'Kraków', "
                "'2025-06-01T08:00:00Z', 4.3, 0, 'towary', 4.2512, '2025-05-30', '104/A/NBP/2025');\n",
            .checks =
                {
                    {"SELECT id, ksef_number, ksef_reference_number, direction, invoice_type, invoice_number, "
                     "issue_date, sale_date, due_date, contractor_id, currency_code, exchange_rate, "
                     "exchange_rate_date, net_total, vat_total, gross_total, payment_method, is_paid, "
                     "is_split_payment, ksef_status, ksef_send_error, xml_content, notes, created_at, updated_at, "
                     "company_id, exchange_rate_table_no FROM invoices",
                     "7|KSEF-7|REF-7|issued|ADVANCE|FZ/7|2025-06-01|2025-05-31|2025-06-15|4|EUR|4.25|2025-05-30|"
                     "100.5|23.12|123.62|card|1|1|accepted|err|<x/>|uwagi|2025-06-01 08:00:00|"
                     "2025-06-02 09:00:00|2|104/A/NBP/2025"},
                    {kInvoiceSnapshotColumns,
                     "7|Alfa|A|1111111111|NIP|1111111111|Polna|1|2|00-001|Warszawa|PL"},
                    {"SELECT qr_code_url, verification_code, upo_timestamp, upo_xml, use_iban, is_cash_accounting, "
                     "is_self_billing, is_reverse_charge, issue_place, xml_creation_timestamp, vat_exchange_rate, "
                     "is_read, margin_procedure_type, nbp_rate, nbp_rate_date, nbp_rate_table_no, "
                     "internal_is_paid, document_kind, contractor_is_jst, amount_due FROM invoices",
                     "https://qr/7|VC7|2025-06-01T10:00:00|<upo/>|1|1|1|1|Kraków|2025-06-01T08:00:00Z|4.3|0|"
                     "towary|4.2512|2025-05-30|104/A/NBP/2025|1|invoice|0|NULL"},
                    {kInvoiceAccounts,
                     "7|0|3|Konto|61109010140000071219812874|PL61109010140000071219812874|WBKPPLPP|Santander|Opis|"
                     "EUR|bank"},
                },
        },
        {
            .id = "late_invoice_columns_survive_positional_copy",
            .before = "036_settlement_correcting_type",
            .fixture = kCompanyOne +
                       "INSERT INTO invoices (id, direction, invoice_type, invoice_number, issue_date, "
                       "ksef_status, payment_date, payment_description, system_info, client_number, "
                       "additional_descriptions, order_number, order_date, correction_reason, correction_type, "
                       "correction_period) VALUES (1, 'issued', 'VAT_CORRECTING', 'KOR/1', '2025-07-01', "
                       "'ready_to_send', '2025-07-02', 'gotówka', 'System X', 'K-9', "
                       "'[{\"key\":\"a\",\"value\":\"b\"}]', 'Z/1', '2025-06-20', 'rabat', '2', '2025-06');\n",
            .checks =
                {
                    {"SELECT invoice_type, ksef_status, payment_date, payment_description, system_info, "
                     "client_number, additional_descriptions, order_number, order_date, correction_reason, "
                     "correction_type, correction_period FROM invoices",
                     "VAT_CORRECTING|ready_to_send|2025-07-02|gotówka|System X|K-9|[{\"key\":\"a\",\"value\":\"b\"}]|"
                     "Z/1|2025-06-20|rabat|2|2025-06"},
                },
        },
        {
            .id = "internal_paid_mark_starts_as_paid_flag",
            .before = "039_internal_is_paid",
            .fixture = kCompanyOne +
                       "INSERT INTO invoices (id, direction, invoice_number, issue_date, is_paid) VALUES "
                       "(1, 'issued', 'FV/1', '2025-01-01', 1), (2, 'issued', 'FV/2', '2025-01-01', 0);\n",
            .checks = {{"SELECT id, is_paid, internal_is_paid FROM invoices ORDER BY id", "1|1|1\n2|0|0"}},
        },
        {
            .id = "line_items_rebuilt_with_before_correction_flag",
            .before = "040_is_before_correction",
            .fixture = kCompanyOne +
                       "INSERT INTO invoices (id, direction, invoice_number, issue_date) VALUES "
                       "(1, 'issued', 'FV/1', '2025-01-01');\n"
                       "INSERT INTO invoice_line_items (id, invoice_id, line_number, name, pkwiu, gtu_code, unit, "
                       "quantity, unit_net_price, net_amount, vat_rate, vat_amount, gross_amount, "
                       "discount_percent, cn_code, description, vat_exemption_reason_type, vat_exemption_reason) "
                       "VALUES (5, 1, 1, 'Usługa', '62.01', 'GTU_12', 'h', 2.5, 100, 250, 'zw', 0, 250, 10, "
                       "'8471', 'opis', 'statute', 'art. 43 ust. 1'), "
                       "(6, 1, 2, 'Towar', '', '', 'szt.', 1, 10, 10, 'np', 0, 10, NULL, '', '', NULL, NULL);\n",
            .checks =
                {
                    {"SELECT id, invoice_id, line_number, is_before_correction, name, pkwiu, gtu_code, unit, "
                     "quantity, unit_net_price, net_amount, vat_rate, vat_amount, gross_amount, discount_percent, "
                     "cn_code, description, vat_exemption_reason_type, vat_exemption_reason, calc_mode, "
                     "deposit_per_unit FROM invoice_line_items ORDER BY id",
                     "5|1|1|0|Usługa|62.01|GTU_12|h|2.5|100.0|250.0|zw|0.0|250.0|10.0|8471|opis|statute|"
                     "art. 43 ust. 1|od_stu|NULL\n"
                     "6|1|2|0|Towar|||szt.|1.0|10.0|10.0|np|0.0|10.0|NULL|||NULL|NULL|od_stu|NULL"},
                },
        },
        {
            .id = "invoice_accounts_backfilled_from_snapshot_or_live_account",
            .before = "053_invoice_bank_accounts",
            .fixture = kCompanyOne +
                       "INSERT INTO bank_accounts (id, account_name, iban, account_number, swift, bank_name, "
                       "currency_code, send_opis_rachunku, is_active) VALUES "
                       "(1, 'Konto PLN', '', '61109010140000071219812874', 'WBKPPLPP', 'Santander', 'PLN', 1, 1), "
                       "(2, 'Konto EUR', 'PL61109010140000071219812874', '', 'WBKPPLPP', 'Santander', 'EUR', 0, "
                       "0);\n"
                       "INSERT INTO invoices (id, direction, invoice_number, issue_date, bank_account_id, "
                       "bank_account_name, bank_account_number) VALUES "
                       "(1, 'issued', 'FV/1', '2025-05-01', 1, 'Stara nazwa', '111'), "
                       "(2, 'issued', 'FV/2', '2025-05-02', 1, NULL, NULL), "
                       "(3, 'issued', 'FV/3', '2025-05-03', 2, NULL, NULL), "
                       "(4, 'issued', 'FV/4', '2025-05-04', NULL, NULL, NULL), "
                       "(5, 'issued', 'FV/5', '2025-05-05', NULL, 'Bez konta', NULL);\n",
            .checks =
                {
                    {kInvoiceAccounts,
                     "1|0|1|Stara nazwa|111|NULL|NULL|NULL|NULL|PLN|bank\n"
                     "2|0|1|Konto PLN|61109010140000071219812874|NULL|WBKPPLPP|Santander|Konto PLN|PLN|bank\n"
                     "3|0|2|Konto EUR|NULL|PL61109010140000071219812874|WBKPPLPP|Santander|NULL|EUR|bank\n"
                     "5|0|NULL|Bez konta|NULL|NULL|NULL|NULL|NULL|NULL|bank"},
                },
        },
        {
            .id = "template_account_becomes_first_template_bank_account",
            .before = "054_template_bank_accounts",
            .fixture = kCompanyOne +
                       "INSERT INTO bank_accounts (id, account_name, iban) VALUES (1, 'Konto', '');\n"
                       "INSERT INTO invoice_templates (id, company_id, name, bank_account_id) VALUES "
                       "(1, 1, 'Z kontem', 1), (2, 1, 'Bez konta', NULL);\n",
            .checks =
                {
                    {"SELECT template_id, display_order, bank_account_id, opis_rachunku FROM "
                     "template_bank_accounts",
                     "1|0|1|NULL"},
                    {"SELECT name FROM pragma_table_info('invoice_templates') WHERE name = 'bank_account_id'", ""},
                },
        },
        {
            .id = "leftover_invoices_new_dropped_before_rebuild",
            .before = "056_company_scoped_ksef_number",
            .fixture = kCompanyOne +
                       "CREATE TABLE invoices_new (id INTEGER PRIMARY KEY, half_done TEXT);\n"
                       "INSERT INTO invoices_new VALUES (1, 'x');\n"
                       "INSERT INTO invoices (id, direction, invoice_number, issue_date, ksef_number) VALUES "
                       "(1, 'received', 'R/1', '2025-01-01', 'KSEF-1');\n",
            .checks =
                {
                    {"SELECT id, invoice_number, ksef_number FROM invoices", "1|R/1|KSEF-1"},
                    {"SELECT name FROM sqlite_master WHERE name = 'invoices_new'", ""},
                },
        },
        {
            .id = "existing_rows_become_invoices_not_proformas",
            .before = "061_proforma_invoices",
            .fixture = kCompanyOne +
                       "INSERT INTO invoices (id, direction, invoice_number, issue_date) VALUES "
                       "(1, 'issued', 'FV/1', '2025-01-01');\n",
            .checks =
                {
                    {"SELECT document_kind, parent_proforma_id, proforma_status, realized_as_invoice_id FROM "
                     "invoices",
                     "invoice|NULL|NULL|NULL"},
                },
        },
        {
            // Numbers given twice before they were unique: every holder is listed, the oldest
            // keeps its place in the index, the others are set apart and no number changes.
            // Another year, another company, a pro-forma or a received invoice is no clash.
            .id = "issued_number_clashes_listed_before_the_unique_index",
            .before = "091_issued_number_unique",
            .fixture = kCompanyOne +
                       "INSERT INTO company_config (id, company_name, nip) VALUES (2, 'Firma B', '7740001454');\n"
                       "INSERT INTO invoices (id, company_id, direction, document_kind, invoice_number, issue_date, "
                       "ksef_status) VALUES "
                       "(1, 1, 'issued', 'invoice', 'FV/1/2026', '2026-01-05', 'accepted'), "
                       "(2, 1, 'issued', 'invoice', ' FV/1/2026', '2026-02-05', 'draft'), "
                       "(3, 1, 'issued', 'invoice', 'FV/1/2026', '2025-12-31', 'accepted'), "
                       "(4, 2, 'issued', 'invoice', 'FV/1/2026', '2026-01-05', 'accepted'), "
                       "(5, 1, 'issued', 'proforma', 'FV/1/2026', '2026-01-05', 'draft'), "
                       "(6, 1, 'received', 'invoice', 'FV/1/2026', '2026-01-05', 'local'), "
                       "(7, 1, 'issued', 'invoice', 'FV/1/2026', '2026-03-05', 'rejected'), "
                       "(8, 1, 'issued', 'invoice', 'FV/2/2026', '2026-03-05', 'draft');\n",
            .checks =
                {
                    {"SELECT invoice_id, company_id, invoice_number, issue_year, first_invoice_id FROM "
                     "invoice_number_clashes ORDER BY invoice_id",
                     "1|1|FV/1/2026|2026|1\n2|1|FV/1/2026|2026|1\n7|1|FV/1/2026|2026|1"},
                    {"SELECT id, invoice_number, number_clash_ordinal FROM invoices ORDER BY id",
                     "1|FV/1/2026|0\n2| FV/1/2026|1\n3|FV/1/2026|0\n4|FV/1/2026|0\n5|FV/1/2026|0\n"
                     "6|FV/1/2026|0\n7|FV/1/2026|2\n8|FV/2/2026|0"},
                    // A listed invoice given a free number leaves the list and the set-apart place.
                    {"UPDATE invoices SET invoice_number = 'FV/3/2026' WHERE id = 2 RETURNING id", "2"},
                    {"SELECT id, number_clash_ordinal FROM invoices WHERE id = 2", "2|0"},
                    {"SELECT invoice_id FROM invoice_number_clashes ORDER BY invoice_id", "1\n7"},
                    // The guarded holder deleted: the one set apart takes its place, and the
                    // number still cannot be given again.
                    {"DELETE FROM invoices WHERE id = 1 RETURNING id", "1"},
                    {"SELECT id, number_clash_ordinal FROM invoices WHERE id = 7", "7|0"},
                    {"INSERT OR IGNORE INTO invoices (id, company_id, direction, document_kind, invoice_number, "
                     "issue_date) VALUES (9, 1, 'issued', 'invoice', 'FV/1/2026', '2026-06-01') RETURNING id",
                     ""},
                },
        },
        {
            // The guarded holder of a repeated number renumbered or moved to another year: the
            // next holder set apart is guarded in its place; other numbers are left alone.
            .id = "number_clash_guard_passes_on_when_its_holder_leaves",
            .before = "091_issued_number_unique",
            .fixture = kCompanyOne +
                       "INSERT INTO invoices (id, company_id, direction, document_kind, invoice_number, issue_date) "
                       "VALUES (1, 1, 'issued', 'invoice', 'FV/1/2026', '2026-01-05'), "
                       "(2, 1, 'issued', 'invoice', 'FV/1/2026', '2026-02-05'), "
                       "(3, 1, 'issued', 'invoice', 'FV/1/2026', '2026-03-05'), "
                       "(4, 1, 'issued', 'invoice', 'FV/5/2026', '2026-03-05'), "
                       "(5, 1, 'issued', 'invoice', 'FV/5/2026', '2026-03-06');\n",
            .checks =
                {
                    {"SELECT id, number_clash_ordinal FROM invoices ORDER BY id", "1|0\n2|1\n3|2\n4|0\n5|1"},
                    {"UPDATE invoices SET invoice_number = 'FV/9/2026' WHERE id = 1 RETURNING id", "1"},
                    {"SELECT id, number_clash_ordinal FROM invoices ORDER BY id", "1|0\n2|0\n3|2\n4|0\n5|1"},
                    {"UPDATE invoices SET issue_date = '2027-01-02' WHERE id = 2 RETURNING id", "2"},
                    {"SELECT id, number_clash_ordinal FROM invoices ORDER BY id", "1|0\n2|0\n3|0\n4|0\n5|1"},
                    {"INSERT OR IGNORE INTO invoices (id, company_id, direction, document_kind, invoice_number, "
                     "issue_date) VALUES (9, 1, 'issued', 'invoice', 'FV/1/2026', '2026-06-01') RETURNING id",
                     ""},
                    // A holder set apart that leaves takes nobody's place.
                    {"DELETE FROM invoices WHERE id = 5 RETURNING id", "5"},
                    {"SELECT id, number_clash_ordinal FROM invoices WHERE id = 4", "4|0"},
                },
        },
        {
            // A block kept before groups were told apart stops every group until it ends; a
            // company then holds one block per group.
            .id = "rate_limit_blocks_kept_per_group",
            .before = "093_ksef_rate_limit_groups",
            .fixture = "INSERT INTO ksef_rate_limits (company_id, blocked_until) VALUES "
                       "(1, '2026-01-05T10:00:00.000Z'), (7, '2026-01-05T11:00:00.000Z');\n",
            .checks =
                {
                    {"SELECT company_id, rate_group, blocked_until FROM ksef_rate_limits ORDER BY company_id",
                     "1|*|2026-01-05T10:00:00.000Z\n7|*|2026-01-05T11:00:00.000Z"},
                    {"INSERT INTO ksef_rate_limits (company_id, rate_group, blocked_until) VALUES "
                     "(1, 'invoiceExport', '2026-01-05T10:30:00.000Z') RETURNING rate_group",
                     "invoiceExport"},
                    {"SELECT count(*) FROM ksef_rate_limits WHERE company_id = 1", "2"},
                },
        },
        {
            .id = "backfill_flags_cleared_so_passes_run_again",
            .before = "071_xml_backfill_parse_failures",
            .fixture = kCompanyOne +
                       "INSERT INTO _migrations (name) VALUES ('026_backfill_xml_fields'), "
                       "('064_backfill_payment_method'), ('backfill_gross_line_items');\n",
            .checks =
                {
                    {"SELECT name FROM _migrations WHERE name IN ('026_backfill_xml_fields', "
                     "'064_backfill_payment_method', 'backfill_gross_line_items')",
                     "backfill_gross_line_items"},
                },
        },
        {
            // The old default body takes its Polish letters; a body the company wrote stays, and
            // so does every other setting of the row.
            .id = "polish_mail_body_takes_its_letters_where_never_changed",
            .before = "098_smtp_polish_template",
            .fixture = kCompanyOne +
                       "INSERT INTO company_config (id, company_name, nip) VALUES (2, 'Firma B', '7740001454');\n"
                       "INSERT INTO smtp_config (id, company_id, host, enabled) VALUES (4, 1, 'smtp.a.pl', 1);\n"
                       "INSERT INTO smtp_config (id, company_id, host, template_body_pl, template_body_en) VALUES "
                       "(9, 2, 'smtp.b.pl', 'Witam, faktura {NUMER}.', 'Hello {NUMER}');\n",
            .checks =
                {
                    {"SELECT id, company_id, host, enabled, template_body_pl, template_body_en FROM smtp_config "
                     "ORDER BY id",
                     "4|1|smtp.a.pl|1|Dzień dobry,\n\nw załączeniu przesyłamy fakturę nr {NUMER} z dnia "
                     "{DATA}.\nKwota brutto: {KWOTA}.\n\nZ poważaniem,\n{FIRMA}|Dear Sir/Madam,\n\nPlease find "
                     "attached invoice no. {NUMER} dated {DATA}.\nTotal amount: {KWOTA}.\n\nBest regards,\n{FIRMA}\n"
                     "9|2|smtp.b.pl|0|Witam, faktura {NUMER}.|Hello {NUMER}"},
                    {"INSERT INTO smtp_config (company_id) VALUES (7) RETURNING substr(template_body_pl, 1, 12)",
                     "Dzień dobry,"},
                },
        },
    };
}

// Turns a migration name into the number of migrations that come before it, which is the length of
// the prefix the test applies first. For the first entry this is 0, an empty prefix. An unknown
// name throws instead of returning some index, so a typo or a renamed migration fails the case at
// once. GoogleTest by default catches the exception and reports it as a failure of that test
// alone.
std::size_t position_of(std::string_view name) {
    // Begin, end and the found iterator all have to come from this one object, as iterators from
    // different ranges may not be compared or subtracted.
    auto list = migration_list();
    // The projection compares the name member of an entry with the argument, so no Migration has
    // to be built for the search. The match is exact and covers the whole name: "019" does not
    // find "019_cleanup_empty_company". If a name occurred twice, the first position would be
    // returned.
    auto it = std::ranges::find(list, name, &Migration::name);
    // Has to come before the subtraction. For an unknown name `it` equals end(), and the
    // difference would be the size of the list: the first run would then apply everything, and the
    // fixture would write into the newest schema instead of an old one. The view is copied into a
    // std::string so that it can be joined to the message with +.
    if (it == list.end()) throw std::runtime_error("no migration " + std::string(name));
    // The difference is signed, but after the check above it lies between 0 and the size of the
    // list minus one, so the cast loses nothing. An entry in third place gives 2, and a prefix of
    // length 2 holds the two entries ahead of it.
    return static_cast<std::size_t>(it - list.begin());
}

// Adds nothing to the GoogleTest base class except the parameter type. Directory, pool and
// connections are locals of the test body, so no case can see the rows of another and cleanup
// follows from their scopes.
class LegacyFileTest : public ::testing::TestWithParam<LegacyCase> {};

// Both runs, the fixture and the checks work on one database file. A failure in an early step ends
// the test, as the later steps would only report its consequences; just the comparisons at the end
// carry on after a mismatch. The messages tell the stages apart: an error from the pool or runner,
// one marked "fixture:", or the SQL text of the check that did not match.
TEST_P(LegacyFileTest, RestOfListMovesTheData) {
    const LegacyCase& c = GetParam();
    // Declared ahead of the pool because locals are destroyed in reverse order: the pool and its
    // connection to legacy.db go first, and the directory holding the file goes last.
    test::TempDir dir;
    // Foreign keys are off because fixtures contain references that lead nowhere, such as invoice
    // 2 in the 023 case with company 99, contractor 77 and account 88, which enforcement could
    // refuse at insert. It also means that a DELETE in a check triggers no cascade, so the effects
    // seen there come from elsewhere, such as triggers. With a single connection, the two runs,
    // the fixture and the checks take turns on it, and each holder has to give it back before the
    // next one asks.
    auto pool = Pool::open(ConnectionSettings{.path = dir / "legacy.db", .foreign_keys = false},
                           PoolOptions{.max_connections = 1});
    // Must precede the first *pool, which may be used only when opening succeeded. ASSERT_TRUE
    // returns from the test body on failure, so nothing below runs without a pool.
    ASSERT_TRUE(pool) << pool.error();
    // Kept in a variable because both runs use the same list: a prefix of it first, then the
    // whole.
    auto list = migration_list();

    // Applies the entries ahead of `before` and leaves that one out. If it sits at index n,
    // entries 0 to n-1 run, and the file then has the schema that the fixture was written for.
    auto older = run_migration_list(*pool, list.first(position_of(c.before)));
    // A failure here says that the old part of the list cannot build a schema from an empty file.
    // The fixture has not been touched yet, so its rows cannot be the cause.
    ASSERT_TRUE(older) << older.error();
    {
        // This connection belongs to the inner block on purpose: it is given back at the closing
        // brace, before the second run needs it. Taking it in the outer scope would keep the
        // pool's only connection busy while the migrations ask for one.
        auto conn = pool->acquire();
        ASSERT_TRUE(conn) << conn.error();
        // SQLiteCpp reports errors by throwing, unlike the pool and the runner, whose results are
        // tested with ASSERT_TRUE. Catching the exception here lets the message name the fixture
        // as the source.
        try {
            // Executes the whole script in one call, statement by statement. It opens no
            // transaction of its own, so when a statement fails the ones before it remain in the
            // file; that does no harm, because the case ends there and the file is not used again.
            conn->db().exec(c.fixture);
        } catch (const SQLite::Exception& e) {
            // FAIL returns from the test body, so a half-filled database is not migrated further.
            // The text usually points to the cause directly, for instance a column that does not
            // exist yet in the schema before `before`.
            FAIL() << "fixture: " << e.what();
        }
    }
    // Receives the complete list and not just the tail. Entries applied in the first run have to
    // be skipped by the runner, which keeps names in the _migrations table; running them again
    // would hit tables and columns that already exist. The 071 case works on that table itself:
    // its fixture adds three names, and afterwards the two backfill names with numbers must be
    // gone while 'backfill_gross_line_items' remains.
    auto rest = run_migration_list(*pool, list);
    // Tells whether the migrations could digest the old rows at all, before any value is compared.
    // An orphan left by a rebuild or by a deleted company shows up here as an error, even when no
    // check of the case looks at that table.
    ASSERT_TRUE(rest) << rest.error();

    // Taken after the second run has finished and held until the end of the test, so the checks
    // share one connection and see each other's writes. Being declared after the pool, it is given
    // back before the pool is destroyed.
    auto conn = pool->acquire();
    ASSERT_TRUE(conn) << conn.error();
    // Order matters, since a check may depend on the writes before it. In the holder case invoices
    // 1, 2 and 3 share a number and start with ordinals 0, 1 and 2. Renumbering 1 makes 2 the
    // guarded holder with 0, while 3 keeps its 2: the gap is not closed. Moving 2 to 2027 then
    // gives 3 the 0, and the insert of invoice 9 with the same number in 2026 is still refused.
    // Swapping two of these entries would change the expected rows.
    for (const auto& check : c.checks) {
        // EXPECT_EQ does not stop at a mismatch, so one run shows every differing query of the
        // case together with its SQL. After a failed write the checks that build on it will
        // usually differ too, so the first mismatch is the one to look at. The comparison covers
        // the whole text, including row order, spaces and the form of numbers: invoice 2 of the
        // clash case must still be listed with the leading space in ' FV/1/2026' at first,
        // although that number counts as equal to the trimmed one.
        EXPECT_EQ(test::query_rows(conn->db(), check.sql), check.rows) << check.sql;
    }
}

// Makes one test per entry of the table; without this line the body above would have no cases to
// run. The constants used by legacy_cases() are defined earlier in the same translation unit, so
// they are initialised before anything here can read them. The lambda replaces the default numeric
// suffix with the id, which gives names such as
// Migrations/LegacyFileTest.RestOfListMovesTheData/received_drafts_become_local, and these stay
// the same when cases are added or moved, so a filter can select one.
INSTANTIATE_TEST_SUITE_P(Migrations, LegacyFileTest, ::testing::ValuesIn(legacy_cases()),
                         [](const ::testing::TestParamInfo<LegacyCase>& info) { return info.param.id; });

}  // namespace
}  // namespace fakton::db
