/*
 * Puts companies, numbering columns and invoices into a test database by plain SQL and reads the
 * counters back, so a test can begin from a state of its own choosing. SetUp must run first: it
 * opens the pool in the temporary directory and adds the company whose id stands in wherever a
 * test passes company 0. Writes go through run, which binds the values in order, and counters are
 * read through read_counter.
 */
#include "numbering_db.hpp"

#include <SQLiteCpp/Statement.h>

namespace fakton::numbering_test {

namespace {

// Values must be listed in the order of the ? marks: SQLite counts parameters from 1, so values[0]
// goes to parameter 1.
void bind_all(SQLite::Statement& st, const std::vector<Value>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        const int index = static_cast<int>(i) + 1;
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                // The bind overload without a value is the one that stores NULL.
                if constexpr (std::is_same_v<T, std::nullptr_t>)
                    st.bind(index);
                else
                    st.bind(index, v);
            },
            values[i]);
    }
}

// An empty optional becomes the nullptr_t alternative, which bind_all then writes as NULL.
template <class T>
Value opt(const std::optional<T>& v) {
    if (v) return Value(*v);
    return Value(nullptr);
}

}  // namespace

std::chrono::year_month_day ymd(int y, unsigned m, unsigned d) {
    return std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d};
}

void NumberingDb::SetUp() {
    auto pool = db::create_pool(dir_.path(), records::KsefEnvironment::test);
    ASSERT_TRUE(pool) << pool.error();
    pool_.emplace(std::move(*pool));
    // Has to follow the emplace, since add_company goes through pool_.
    company_ = add_company();
}

// The returned id means something only after an INSERT; an UPDATE does not change SQLite's last
// insert rowid.
std::int64_t NumberingDb::run(const std::string& sql, const std::vector<Value>& values) {
    auto conn = pool_->acquire();
    EXPECT_TRUE(conn) << conn.error();
    SQLite::Statement st(conn->db(), sql);
    bind_all(st, values);
    st.exec();
    return conn->db().getLastInsertRowid();
}

std::int64_t NumberingDb::add_company(const std::string& name) {
    return run("INSERT INTO company_config (company_name, nip) VALUES (?, '5260250274')", {name});
}

void NumberingDb::set_regular(const std::string& pattern, std::int64_t next, const std::string& period,
                              std::int64_t company) {
    run("UPDATE company_config SET invoice_number_pattern = ?, next_invoice_sequence = ?, last_sequence_period = ? "
        "WHERE id = ?",
        {pattern, next, period, company ? company : company_});
}

// Overwrites all three columns at once: an empty optional stores NULL and does not keep the
// earlier value.
void NumberingDb::set_correction(const std::optional<std::string>& pattern, std::optional<std::int64_t> next,
                                 const std::optional<std::string>& period, std::int64_t company) {
    run("UPDATE company_config SET correction_number_pattern = ?, next_correction_sequence = ?, "
        "last_correction_period = ? WHERE id = ?",
        {opt(pattern), opt(next), opt(period), company ? company : company_});
}

// A proforma is stored with the status 'pending'; every other kind gets NULL there.
std::int64_t NumberingDb::add_invoice(const StoredInvoice& r) {
    return run(
        "INSERT INTO invoices (company_id, direction, invoice_number, issue_date, ksef_status, invoice_type, "
        "document_kind, proforma_status, contractor_name, contractor_nip, contractor_tax_id_type, "
        "contractor_tax_id_value, number_clash_ordinal) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {r.company ? r.company : company_, r.direction, r.number, r.issue_date, r.status, r.type, r.kind,
         r.kind == "proforma" ? Value(std::string("pending")) : Value(nullptr), opt(r.contractor_name),
         opt(r.contractor_nip), opt(r.tax_id_type), opt(r.tax_id_value), r.clash_ordinal});
}

namespace {
Counter read_counter(const db::Pool& pool, const char* sql, std::int64_t company) {
    auto conn = pool.acquire();
    EXPECT_TRUE(conn) << conn.error();
    SQLite::Statement st(conn->db(), sql);
    st.bind(1, company);
    // A company without a row gives the same empty Counter as one whose two columns are both NULL.
    if (!st.executeStep()) return {};
    Counter c;
    if (!st.getColumn(0).isNull()) c.next = st.getColumn(0).getInt64();
    if (!st.getColumn(1).isNull()) c.period = st.getColumn(1).getString();
    return c;
}
}  // namespace

Counter NumberingDb::regular_counter(std::int64_t company) {
    return read_counter(*pool_, "SELECT next_invoice_sequence, last_sequence_period FROM company_config WHERE id = ?",
                        company ? company : company_);
}

Counter NumberingDb::correction_counter(std::int64_t company) {
    return read_counter(*pool_,
                        "SELECT next_correction_sequence, last_correction_period FROM company_config WHERE id = ?",
                        company ? company : company_);
}

}  // namespace fakton::numbering_test
