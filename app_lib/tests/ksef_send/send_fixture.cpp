/*
 * Prepares a temporary database, an application state on a virtual clock and a KSeF client pointed
 * at the fake server, then gives tests small SQL and invoice helpers over them. The helpers go
 * through state_, which stays null until SetUp has run.
 */
#include "send_fixture.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "commands/invoices/create.hpp"
#include "crypto/token_crypto.hpp"
#include "ksef/client.hpp"
#include "support/invoice_request.hpp"

namespace fakton::send_test {

// A failed assertion here ends SetUp, and gtest then skips the test body.
void SendFixture::SetUp() {
    auto pool = db::create_pool(dir_.path(), records::KsefEnvironment::test);
    ASSERT_TRUE(pool.has_value()) << pool.error();
    state_ = app_state::AppState::create(*pool, records::KsefEnvironment::test, dir_.path(), company_);
    state_->set_clock(clock_);
    judge_retry_after();
    state_->ksef_client.set(
        *ksef::KsefClient::build(fake_.base_url(), records::KsefEnvironment::test, fake_.client_options()));
    run("INSERT INTO company_config (id, company_name, nip, invoice_number_pattern, next_invoice_sequence, "
        "last_sequence_period, street, building_number, postal_code, city, ksef_token_encrypted) VALUES (1, 'Firma', "
        "'5260250274', 'FV/{NNN}/{YYYY}', 1, '', 'Długa', '5', '00-950', 'Warszawa', '" +
        crypto::encrypt_token("test-ksef-token") + "')");
}

// A failed assertion leaves just this function, not the calling test; an SQL error throws.
void SendFixture::run(const std::string& sql) {
    auto conn = state_->db().acquire();
    ASSERT_TRUE(conn.has_value()) << conn.error();
    SQLite::Statement(conn->db(), sql).exec();
}

// Reads the first column of the first row, with numbers as text. A connection error comes back as
// the value, so it appears in the failed comparison.
std::string SendFixture::scalar(const std::string& sql) {
    auto conn = state_->db().acquire();
    if (!conn) return conn.error();
    SQLite::Statement query(conn->db(), sql);
    if (!query.executeStep()) return "<no row>";
    return query.getColumn(0).isNull() ? "NULL" : query.getColumn(0).getString();
}

db::models::CreateInvoicePayload SendFixture::request(const std::string& contractor, const std::string& issue_date) const {
    return test::issued_invoice_request(contractor, issue_date);
}

std::int64_t SendFixture::create_invoice(const std::string& contractor, const std::string& issue_date) {
    auto created = commands::invoices::create_invoice_core(state_->db(), state_->nbp, company_,
                                                           request(contractor, issue_date));
    // EXPECT, because ASSERT needs a void function; a failure yields id 0.
    EXPECT_TRUE(created.has_value()) << created.error();
    return created ? created->invoice.invoice.id : 0;
}

void SendFixture::use_short_client_timeout() {
    state_->ksef_client.set(*ksef::KsefClient::build(fake_.base_url(), records::KsefEnvironment::test,
                                                     fake_.client_options(kClientTimeout)));
}

std::vector<test::FakeKsefInvoice> SendFixture::held_under_number(std::int64_t invoice_id) {
    // The enclosing P_2 element keeps the number from matching elsewhere in the XML or as part of
    // a longer one.
    const std::string tag =
        "<P_2>" + scalar("SELECT invoice_number FROM invoices WHERE id = " + std::to_string(invoice_id)) + "</P_2>";
    std::vector<test::FakeKsefInvoice> found;
    for (const auto& invoice : fake_.held_invoices())
        if (invoice.xml.find(tag) != std::string::npos) found.push_back(invoice);
    return found;
}

}  // namespace fakton::send_test
