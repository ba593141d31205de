/*
 * Fills an invoice database with generated rows that are the same in every run. Both entry points
 * open a transaction, seed a generator with 42 and leave the rows to fill_company, which draws
 * from it in a fixed order. That order is part of the data: an added, removed or moved draw
 * changes the rows after it and makes earlier measurements hard to compare. The tables must exist
 * already, and no transaction may be open on the connection.
 */
#include "support/invoice_list_fixture.hpp"

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace fakton::bench {

namespace {

// Picked with `rng() % 8`, so the list and that divisor have to change together; the same holds
// for the products.
const char* const kContractors[] = {
    "Łódzka Spółdzielnia Mleczarska",  "Żabka Polska sp. z o.o.", "ACME S.A.",
    "Przedsiębiorstwo Świętokrzyskie", "Gdańskie Młyny",          "Biuro Rachunkowe Ćma",
    "Zakład Energetyczny Śląsk",       "Kowalski i Wspólnicy"};
const char* const kProducts[] = {"Usługa księgowa",    "Chleb żytni",       "Mleko 3,2%",
                                 "Konsultacja prawna", "Transport krajowy", "Licencja oprogramowania",
                                 "Serwis urządzeń",    "Papier A4"};
// Repeats act as weights: 4 of 7 issued invoices are accepted on average, and 3 of 4 received ones
// synced. The divisors 7 and 4 in fill_company match these lengths.
const char* const kIssuedStatuses[] = {"accepted", "accepted", "accepted", "accepted", "draft", "pending", "rejected"};
const char* const kReceivedStatuses[] = {"synced", "synced", "synced", "local"};

// One of about a thousand NIPs, chosen by `n`, each with a valid check digit: the weighted sum
// of the first nine digits modulo 11 (a prefix whose remainder is 10 gives way to the next one).
std::string buyer_nip(unsigned n) {
    constexpr int kWeights[] = {6, 5, 7, 2, 3, 4, 5, 6, 7};
    // The prefix always has nine digits, one for each weight. For n = 0 the sum is 6, which gives
    // 1000000006. For n = 16 it is 6 + 6 + 42 = 54, remainder 10, so 100000017 is tried: 61 leaves
    // 6, giving 1000000176. Numbers 16 and 17 therefore share a NIP.
    for (unsigned prefix = 100000000 + n % 1000;; ++prefix) {
        const std::string head = std::to_string(prefix);
        int sum = 0;
        for (std::size_t i = 0; i < head.size(); ++i) sum += kWeights[i] * (head[i] - '0');
        if (sum % 11 != 10) return head + static_cast<char>('0' + sum % 11);
    }
}

// The invoices of one company, with their lines, VAT rows, accounts and attachments; the id of
// the first. `rng` carries on from company to company, so the data stays the same.
std::int64_t fill_company(SQLite::Database& db, std::int64_t c, int count, std::mt19937& rng) {
    // Stays 0 when `count` is 0; the loop is then skipped, and with it the division by `count`.
    std::int64_t first = 0;
    // Prepared once and reused for every row. The indexes bound below count only the question
    // marks, so the fixed 'VAT' and the closing 1 of is_read have none.
    SQLite::Statement invoice(
        db,
        "INSERT INTO invoices (company_id, direction, invoice_type, invoice_number, issue_date, sale_date, "
        "due_date, currency_code, net_total, vat_total, gross_total, ksef_status, ksef_number, nbp_rate, "
        "nbp_rate_date, contractor_name, contractor_nip, is_paid, is_read) VALUES (?, ?, 'VAT', ?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)");
    SQLite::Statement line(db,
                           "INSERT INTO invoice_line_items (invoice_id, line_number, name, description, "
                           "quantity, unit_net_price, net_amount, vat_rate, vat_amount, gross_amount) VALUES "
                           "(?, ?, ?, ?, 2, 50, 100, '23', 23, 123)");
    SQLite::Statement vat(db,
                          "INSERT INTO invoice_vat_summary (invoice_id, vat_rate, net_amount, vat_amount, "
                          "gross_amount) VALUES (?, '23', 1000, 230, 1230)");
    SQLite::Statement account(db,
                              "INSERT INTO invoice_bank_accounts (invoice_id, display_order, account_name, "
                              "account_number) VALUES (?, 0, 'Konto', '61109010140000071219812874')");
    SQLite::Statement attachment(db,
                                 "INSERT INTO invoice_attachments (invoice_id, company_id, filename, "
                                 "original_name) VALUES (?, ?, 'f.pdf', 'f.pdf')");
    for (int n = 0; n < count; ++n) {
        const bool issued = rng() % 10 < 6;
        // Spread evenly over two years (10,000 give about 417 a month).
        const int day_index = n * 730 / count;
        // With 10,000 invoices, number 5,000 has day index 365 and is the first of 2025. The
        // product n * 730 is an int, which limits `count` to about 2.9 million.
        const int year = 2024 + day_index / 365;
        const int month = (day_index % 365) / 31 + 1;
        // Stays within 1 to 28, so the date is valid in every month. Day 100 of the year becomes
        // month 4, day 17; day 30 becomes January 3, so dates do not strictly rise with n.
        const int day = (day_index % 365) % 28 + 1;
        char date[32];
        std::snprintf(date, sizeof date, "%04d-%02d-%02d", year, std::min(month, 12), day);
        const bool foreign = rng() % 10 == 0;
        const double gross = 100.0 + static_cast<double>(rng() % 100'000) / 100.0;
        invoice.bind(1, c);
        invoice.bind(2, issued ? "issued" : "received");
        invoice.bind(3, (issued ? "FV/" : "ZAK/") + std::to_string(year) + "/" + std::to_string(n));
        invoice.bind(4, date);
        // Bindings survive reset(), so the other branch has to bind NULL, or the row would repeat
        // the sale date of an earlier invoice.
        if (rng() % 4 == 0)
            invoice.bind(5, date);
        else
            invoice.bind(5);
        invoice.bind(6, date);
        invoice.bind(7, foreign ? "EUR" : "PLN");
        // The total includes 23% VAT: a gross of 123 splits into 100 net and 23 VAT. Neither part
        // is rounded.
        invoice.bind(8, gross / 1.23);
        invoice.bind(9, gross - gross / 1.23);
        invoice.bind(10, gross);
        invoice.bind(11, issued ? kIssuedStatuses[rng() % 7] : kReceivedStatuses[rng() % 4]);
        invoice.bind(12, "KSEF-" + std::to_string(c) + "-" + std::to_string(n));
        // About one foreign invoice in five is left without a rate. For PLN the test stops at
        // `foreign` and draws no number.
        if (foreign && rng() % 5 != 0) {
            invoice.bind(13, 4.3);
            invoice.bind(14, date);
        } else {
            invoice.bind(13);
            invoice.bind(14);
        }
        invoice.bind(15, kContractors[rng() % 8]);
        invoice.bind(16, buyer_nip(rng()));
        invoice.bind(17, static_cast<int>(rng() % 2));
        invoice.exec();
        invoice.reset();
        // Taken before the lines are inserted, since each insert on this connection replaces the
        // last row id.
        const std::int64_t id = db.getLastInsertRowid();
        if (n == 0) first = id;
        for (int l = 1; l <= kLinesPerInvoice; ++l) {
            line.bind(1, id);
            line.bind(2, l);
            line.bind(3, kProducts[rng() % 8]);
            line.bind(4, "pozycja " + std::to_string(l));
            line.exec();
            line.reset();
        }
        vat.bind(1, id);
        vat.exec();
        vat.reset();
        if (!issued) {
            account.bind(1, id);
            account.exec();
            account.reset();
        }
        // One in twenty on average, by chance rather than by position.
        if (rng() % 20 == 0) {
            attachment.bind(1, id);
            attachment.bind(2, c);
            attachment.exec();
            attachment.reset();
        }
    }
    return first;
}

}  // namespace

InvoiceListData fill_invoice_list_db(SQLite::Database& db) {
    InvoiceListData out;
    // One transaction for everything, so SQLite does not commit after each of the million line
    // rows.
    db.exec("BEGIN");
    for (int c = 1; c <= kCompanies; ++c) {
        db.exec("INSERT INTO company_config (company_name, nip) VALUES ('Firma " + std::to_string(c) +
                "', '5260250274')");
        out.companies.push_back(db.getLastInsertRowid());
    }
    // A single generator serves all companies in turn, so their invoices differ from each other.
    std::mt19937 rng(42);  // NOLINT(cert-msc51-cpp): the same data in every run, so runs compare
    for (const std::int64_t c : out.companies) out.first_invoice.push_back(fill_company(db, c, kInvoicesPerCompany, rng));
    db.exec("COMMIT");
    return out;
}

std::int64_t fill_company_invoices(SQLite::Database& db, std::int64_t company_id, int count) {
    // Seeded afresh on each call, so an equal `count` gives equal invoices for any company, apart
    // from ids and the company in the KSeF number. Numbering also starts at 0 again: a second call
    // for one company repeats its invoice numbers.
    std::mt19937 rng(42);  // NOLINT(cert-msc51-cpp): the same data in every run, so runs compare
    db.exec("BEGIN");
    const std::int64_t first = fill_company(db, company_id, count, rng);
    db.exec("COMMIT");
    return first;
}

}  // namespace fakton::bench
