/*
 * Builds a database for each test and fills it with rows for the reading tests. Setup opens a
 * pool, keeps one connection from it and adds a default company, which later invoices fall back
 * on. The row helpers hand their SQL and values to one routine that binds by position, executes
 * and returns the last row id, so a test can link child rows to the invoice it just added. A
 * statement that SQLite rejects throws, which stops the test at the write.
 */
#include "reading_db.hpp"

#include <SQLiteCpp/Statement.h>

namespace fakton::reading_test {

namespace {

// SQLite numbers parameters from 1, so values[0] goes to index 1. Too many values throw, while a
// placeholder left without a value stays NULL.
void bind_all(SQLite::Statement& st, const std::vector<Value>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        const int index = static_cast<int>(i) + 1;
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                // The one-argument bind stores NULL. With if constexpr the two-argument call is
                // not compiled for nullptr at all.
                if constexpr (std::is_same_v<T, std::nullptr_t>)
                    st.bind(index);
                else
                    st.bind(index, v);
            },
            values[i]);
    }
}

// An empty optional becomes NULL; a present 0 or empty string is kept as a value.
template <class T>
Value opt(const std::optional<T>& v) {
    if (v) return Value(*v);
    return Value(nullptr);
}

}  // namespace

// The company insert comes last because it needs the connection. A failed ASSERT here makes gtest
// skip the test body.
void ReadingDb::SetUp() {
    auto pool = db::create_pool(dir_.path(), records::KsefEnvironment::test);
    ASSERT_TRUE(pool) << pool.error();
    pool_.emplace(std::move(*pool));
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn) << conn.error();
    conn_.emplace(std::move(*conn));
    company_ = add_company();
}

// The id is the connection's latest insert: for a multi-row INSERT that is the last row, and after
// an UPDATE it is still that of an earlier insert.
std::int64_t ReadingDb::run(const std::string& sql, const std::vector<Value>& values) {
    SQLite::Statement st(db(), sql);
    bind_all(st, values);
    st.exec();
    return db().getLastInsertRowid();
}

// No row and a NULL column give different texts, so a test can tell them apart; numbers come back
// as text.
std::string ReadingDb::scalar(const std::string& sql, const std::vector<Value>& values) {
    SQLite::Statement st(db(), sql);
    bind_all(st, values);
    if (!st.executeStep()) return "<no row>";
    return st.getColumn(0).isNull() ? "NULL" : st.getColumn(0).getString();
}

// Companies added in one test share this nip and differ by id and name.
std::int64_t ReadingDb::add_company(const std::string& name) {
    return run("INSERT INTO company_config (company_name, nip) VALUES (?, '5260250274')", {name});
}

std::int64_t ReadingDb::add_invoice(const InvoiceRow& r) {
    // Reading takes whatever a file holds, numbers given twice by older versions included: such
    // a row is stored set apart from the unique number index, as the migration stores it.
    const std::int64_t company = r.company ? r.company : company_;
    // Counted before the insert, so the new row does not count itself. With two issued invoices
    // "FV/1" from 2025 in the company, a third, even as " FV/1 ", gets ordinal 2; one dated 2024
    // gets 0, as does a proforma, since the tests on the bound direction and kind fail.
    const std::string holders = scalar(
        "SELECT count(*) FROM invoices WHERE company_id = ? AND direction = 'issued' AND document_kind = 'invoice' "
        "AND ? = 'issued' AND ? = 'invoice' AND trim(invoice_number, char(32, 9, 10, 11, 12, 13)) = "
        "trim(?, char(32, 9, 10, 11, 12, 13)) AND substr(issue_date, 1, 4) = substr(?, 1, 4)",
        {company, r.direction, r.kind, r.number, r.issue_date});
    // Values must follow the column order exactly, as a swap of two like-typed ones is stored
    // without complaint.
    return run(
        "INSERT INTO invoices (company_id, direction, invoice_number, issue_date, sale_date, period_end, ksef_status, "
        "invoice_type, document_kind, currency_code, net_total, vat_total, gross_total, nbp_rate, contractor_id, "
        "contractor_name, contractor_nip, ksef_number, is_paid, internal_is_paid, proforma_status, "
        "number_clash_ordinal) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {company,
         r.direction,
         r.number,
         r.issue_date,
         opt(r.sale_date),
         opt(r.period_end),
         r.status,
         r.type,
         r.kind,
         r.currency,
         r.net,
         r.vat,
         r.gross,
         opt(r.nbp_rate),
         opt(r.contractor_id),
         opt(r.contractor_name),
         opt(r.contractor_nip),
         opt(r.ksef_number),
         std::int64_t{r.is_paid},
         std::int64_t{r.internal_is_paid},
         r.kind == "proforma" ? Value(std::string("pending")) : Value(nullptr),
         std::stoll(holders)});
}

// Amounts are fixed and agree with each other: 1 × 100 net at 23% gives 23 VAT and 123 gross.
std::int64_t ReadingDb::add_line(std::int64_t invoice, std::int64_t line_number, const std::string& name,
                                 const std::optional<std::string>& description, bool before) {
    return run(
        "INSERT INTO invoice_line_items (invoice_id, line_number, name, description, is_before_correction, quantity, "
        "unit_net_price, net_amount, vat_rate, vat_amount, gross_amount) VALUES (?, ?, ?, ?, ?, 1, 100, 100, '23', "
        "23, 123)",
        {invoice, line_number, name, opt(description), std::int64_t{before}});
}

// Totals are stored as passed; nothing checks that net plus VAT equals gross.
void ReadingDb::add_vat(std::int64_t invoice, const std::string& rate, double net, double vat, double gross) {
    run("INSERT INTO invoice_vat_summary (invoice_id, vat_rate, net_amount, vat_amount, gross_amount) VALUES (?, ?, ?, "
        "?, ?)",
        {invoice, rate, net, vat, gross});
}

// The last two arguments share a type, so mind their order: (3, 1) means rola 3 at sort position
// 1.
void ReadingDb::add_subject(std::int64_t invoice, const std::string& tax_id_type,
                            const std::optional<std::string>& value, std::int64_t rola, std::int64_t sort_order) {
    run("INSERT INTO invoice_additional_subjects (invoice_id, name, tax_id_type, tax_id_value, rola, sort_order) "
        "VALUES (?, 'Jednostka', ?, ?, ?, ?)",
        {invoice, tax_id_type, opt(value), rola, sort_order});
}

// The company is stored as given, not taken from the invoice, so the two can differ.
void ReadingDb::add_attachment(std::int64_t invoice, std::int64_t company, const std::string& type) {
    run("INSERT INTO invoice_attachments (invoice_id, company_id, attachment_type, filename, original_name, mime_type) "
        "VALUES (?, ?, ?, 'a.pdf', 'a.pdf', 'application/pdf')",
        {invoice, company, type});
}

void ReadingDb::set_pref(const std::string& key, const std::string& value) {
    run("INSERT OR REPLACE INTO app_preferences (key, value) VALUES (?, ?)", {key, value});
}

}  // namespace fakton::reading_test
