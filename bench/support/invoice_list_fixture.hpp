#pragma once

// The invoice data of the list and command-line benchmarks: 10 companies with 10,000
// invoices each over two years, 10 lines per invoice, bank accounts on received invoices and
// an attachment on every twentieth, from a fixed random seed.

#include <cstdint>
#include <vector>

namespace SQLite {
class Database;
}

namespace fakton::bench {

inline constexpr int kCompanies = 10;
inline constexpr int kInvoicesPerCompany = 10'000;
inline constexpr int kLinesPerInvoice = 10;

struct InvoiceListData {
    std::vector<std::int64_t> companies;
    std::vector<std::int64_t> first_invoice;  // of each company, in company order
};

// Inserts everything in one transaction on a migrated database.
InvoiceListData fill_invoice_list_db(SQLite::Database& db);

// `count` invoices of the same kind for an existing company, in one transaction; the id of the
// first.
std::int64_t fill_company_invoices(SQLite::Database& db, std::int64_t company_id, int count);

}  // namespace fakton::bench
