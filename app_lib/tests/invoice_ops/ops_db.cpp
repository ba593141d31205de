/*
 * Gives the invoice operation tests a working database, raw SQL access to it and a shortcut
 * through the real invoice creation. The fixture opens the pool first, then builds the rate
 * client, then inserts the company whose id the later helpers bind. Rows added through run bypass
 * the creation core, so a test can store states that the core might refuse. A payload from request
 * goes through create, which does use the core and the rate client.
 */
#include "ops_db.hpp"


#include "commands/invoices/create.hpp"
#include "support/sql.hpp"


namespace fakton::ops_test {


db::models::CreateInvoiceLinePayload line(std::string name, double quantity, double unit_net_price,
                                          std::string vat_rate) {
    db::models::CreateInvoiceLinePayload out;
    out.name = std::move(name);
    out.quantity = quantity;
    out.unit_net_price = unit_net_price;
    out.vat_rate = std::move(vat_rate);
    return out;
}

// ASSERT_TRUE returns from SetUp at once, so a pool that fails to open is never dereferenced. The
// company comes last because its insert already runs through pool_.
void OpsDb::SetUp() {
    auto pool = db::create_pool(dir_.path(), records::KsefEnvironment::test);
    ASSERT_TRUE(pool) << pool.error();
    pool_.emplace(std::move(*pool));
    using namespace std::chrono_literals;
    rates_ = std::make_unique<nbp::NbpRates>(nbp::NbpSettings{
        .base_address = nbp_.base_address(), .connect_timeout = 2s, .request_timeout = 5s, .retry_delay_unit = 1ms});
    company_ = add_company();
}

std::int64_t OpsDb::run(const std::string& sql, const std::vector<Value>& values) {
    return test::sql_run(*pool_, sql, values);
}

std::string OpsDb::scalar(const std::string& sql, const std::vector<Value>& values) {
    return test::sql_scalar(*pool_, sql, values);
}

// std::stoll throws on the "NULL" and "<no row>" texts of scalar, so use this only for queries
// that yield a number, such as COUNT(*).
std::int64_t OpsDb::count(const std::string& sql, const std::vector<Value>& values) {
    return std::stoll(scalar(sql, values));
}

std::int64_t OpsDb::add_contractor() {
    return run(
        "INSERT INTO contractors (name, nip, tax_id_type, tax_id_value, country_code, company_id, street, "
        "building_number, postal_code, city) VALUES ('Klient Sp.', '1234563218', 'NIP', '1234563218', 'PL', ?, "
        "'Prosta', '1', '00-001', 'Warszawa')",
        {company_});
}

std::int64_t OpsDb::add_company(const std::string& pattern) {
    return run(
        "INSERT INTO company_config (company_name, nip, invoice_number_pattern, next_invoice_sequence, "
        "last_sequence_period, street, building_number, postal_code, city) "
        "VALUES ('Firma', '5260250274', ?, 1, '', 'Długa', '5', '00-950', 'Warszawa')",
        {pattern});
}

// The serial number is built from type, status and expiry, e.g. "SN-offline-active-2099-12-31
// 00:00:00", so two calls with the same three values store the same serial.
void OpsDb::add_offline_certificate(std::int64_t company, const std::string& status, const std::string& valid_to,
                                    const std::string& type) {
    run("INSERT INTO ksef_certificates (company_id, serial_number, certificate_type, enrollment_status, valid_to) "
        "VALUES (?, ?, ?, ?, ?)",
        {company, "SN-" + type + "-" + status + "-" + valid_to, type, status, valid_to});
}

db::models::CreateInvoicePayload OpsDb::request(std::optional<std::string> number) const {
    db::models::CreateInvoicePayload p;
    p.direction = records::Direction::issued;
    p.invoice_number = std::move(number);
    p.issue_date = "2025-03-12";
    p.sale_date = "2025-03-12";
    p.contractor_name = "Kontrahent sp. z o.o.";
    p.contractor_nip = "1234563218";
    p.contractor_street = "Prosta";
    p.contractor_building_number = "1";
    p.contractor_postal_code = "00-001";
    p.contractor_city = "Warszawa";
    p.line_items.push_back(line("Usługa", 1, 100.0));
    return p;
}

// ADD_FAILURE does not stop the test. After an error the caller goes on with a default-constructed
// invoice, so a test that depends on the result should check it first.
db::models::InvoiceWithDetails OpsDb::create(db::models::CreateInvoicePayload request) {
    auto created = commands::invoices::create_invoice_core(*pool_, *rates_, company_, std::move(request));
    if (!created) {
        ADD_FAILURE() << "create failed: " << created.error();
        return {};
    }
    return std::move(created->invoice);
}

std::string OpsDb::status_of(std::int64_t invoice_id) {
    return scalar("SELECT ksef_status FROM invoices WHERE id = ?", {invoice_id});
}

}  // namespace fakton::ops_test
