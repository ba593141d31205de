#pragma once

// The company of the backup export and restore benchmarks, on a migrated database: invoices
// of three lines and one VAT row each, the first ones with an attachment row and its file of
// 1 KiB under `<data_dir>/attachments`, and optionally a stored FA(3) document of a given size
// on every invoice and a catalogue of small products (a name, a price, a rate and a unit each).

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace fakton::bench {

struct BackupCompanyShape {
    int invoices = 10'000;
    int attachments = 10'000;
    std::size_t xml_bytes = 0;  // of each invoice's xml_content; none when 0
    int products = 0;
};

// Inserts the company and its rows in one transaction and writes the files; its id.
std::int64_t fill_backup_company(sqlite3* db, const std::filesystem::path& data_dir, const BackupCompanyShape& shape);

// The process's peak resident size so far (ru_maxrss).
double peak_rss_mib();

}  // namespace fakton::bench
