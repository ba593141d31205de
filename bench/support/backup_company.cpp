/*
 * Fills a database through a handful of set-based SQL statements and then writes the attachment
 * files those rows name. The invoices go in first, because the line, VAT and attachment rows are
 * selected from them by company id. The files come last, driven by the file names read back from
 * the committed rows. A separate helper reports the memory high-water mark of the calling process.
 */
#include "support/backup_company.hpp"

#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

namespace fakton::bench {

namespace {

// A failed statement ends the process, so the callers check no result; the open transaction is
// then never committed.
void exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::cerr << (error ? error : sql) << "\n";
        std::abort();
    }
}

}  // namespace

std::int64_t fill_backup_company(sqlite3* db, const std::filesystem::path& data_dir, const BackupCompanyShape& shape) {
    exec(db, "BEGIN");
    exec(db,
         "INSERT INTO company_config (company_name, nip, is_active, street, building_number, postal_code, city) "
         "VALUES ('Firma', '5260250274', 1, 'Długa', '5', '00-950', 'Warszawa')");
    // Read before the next insert, which would replace the connection's last rowid.
    const std::int64_t company = sqlite3_last_insert_rowid(db);
    const std::string c = std::to_string(company);
    // A document of the given size, different on each invoice (hex of random bytes).
    const std::string xml = shape.xml_bytes == 0
                                ? std::string("NULL")
                                : "'<Faktura>' || hex(randomblob(" + std::to_string(shape.xml_bytes / 2) +
                                      ")) || '</Faktura>'";
    // The recursive query yields k = 1, 2, 3 and so on, one invoice for each. The random blob is
    // evaluated per row: 6000 asked bytes give 3000 random bytes, 6000 hex digits and 19
    // characters of tags.
    exec(db, "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < " +
                 std::to_string(shape.invoices) +
                 ") INSERT INTO invoices (company_id, direction, invoice_type, invoice_number, issue_date, "
                 "currency_code, net_total, vat_total, gross_total, ksef_status, contractor_name, contractor_nip, "
                 "contractor_street, contractor_city, contractor_postal_code, contractor_country_code, xml_content) "
                 "SELECT " +
                 c +
                 ", 'issued', 'VAT', 'FV/' || k || '/2025', '2025-03-12', 'PLN', 300, 69, 369, 'local', "
                 "'Kontrahent sp. z o.o.', '1234563218', 'Prosta 1', 'Kraków', '30-001', 'PL', " +
                 xml + " FROM n");
    // The cross join with k = 1 to 3 gives three lines of 100 + 23, matching the invoice's 300, 69
    // and 369.
    exec(db,
         "INSERT INTO invoice_line_items (invoice_id, line_number, name, unit, quantity, unit_net_price, net_amount, "
         "vat_rate, vat_amount, gross_amount) SELECT i.id, l.k, 'Usługa doradcza ' || l.k, 'szt.', 1, 100, 100, "
         "'23', 23, 123 FROM invoices i, (SELECT 1 AS k UNION ALL SELECT 2 UNION ALL SELECT 3) l WHERE "
         "i.company_id = " +
             c);
    exec(db,
         "INSERT INTO invoice_vat_summary (invoice_id, vat_rate, net_amount, vat_amount, gross_amount) SELECT id, "
         "'23', 300, 69, 369 FROM invoices WHERE company_id = " +
             c);
    // The invoice id in the file name keeps the paths distinct. A limit above the invoice count
    // attaches one to each invoice.
    exec(db, "INSERT INTO invoice_attachments (invoice_id, company_id, filename, original_name) SELECT id, " + c +
                 ", '2025/03/' || id || '_invoice_1_skan.pdf', 'skan.pdf' FROM invoices WHERE company_id = " + c +
                 " ORDER BY id LIMIT " + std::to_string(shape.attachments));
    // The recursion's first row comes unconditionally, so a count of 0 would still insert one
    // product without this test.
    if (shape.products > 0)
        exec(db, "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < " +
                     std::to_string(shape.products) +
                     ") INSERT INTO products (company_id, name, unit, unit_net_price, vat_rate) SELECT " + c +
                     ", 'Towar ' || k, 'szt.', 10 + k % 90, '23' FROM n");
    exec(db, "COMMIT");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT filename FROM invoice_attachments", -1, &st, nullptr);
    const std::string bytes(1024, 'x');
    // Must match the folder in the stored file names, since opening a stream creates no
    // directories.
    std::filesystem::create_directories(data_dir / "attachments" / "2025" / "03");
    while (sqlite3_step(st) == SQLITE_ROW)
        std::ofstream(data_dir / "attachments" / reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) << bytes;
    sqlite3_finalize(st);
    return company;
}

// Linux gives the figure in KiB, so 204800 becomes 200. It never falls during a process's life, so
// a later case also carries earlier peaks.
double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace fakton::bench
