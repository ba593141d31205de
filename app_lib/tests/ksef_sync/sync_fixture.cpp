/*
 * Builds the FA(3) documents, KSeF numbers and environment that the sync tests share. Setting up
 * opens a test database, adds a company, creates the application state for it and puts that state
 * on a manual clock which the fake KSeF server follows too. It then connects a client to the fake,
 * issues a token and fetches the key, so that both the state and the sync context hold a working
 * session. The remaining helpers run SQL on that database or hand documents to the fake server.
 */
#include "sync_fixture.hpp"

#include <cstdlib>
#include <cstdio>

#include <SQLiteCpp/Statement.h>

#include "db/pool.hpp"
#include "ksef/client.hpp"

namespace fakton::sync_test {
namespace {

// An empty NIP writes the BrakID marker in its place. The texts go in unescaped, so a name must
// not contain characters that are special in XML.
std::string party(const std::string& nip, const std::string& name) {
    const std::string id = nip.empty() ? "<BrakID>1</BrakID>" : "<NIP>" + nip + "</NIP>";
    return "<DaneIdentyfikacyjne>" + id + "<Nazwa>" + name +
           "</Nazwa></DaneIdentyfikacyjne><Adres><KodKraju>PL</KodKraju><AdresL1>ul. Prosta 1</AdresL1>"
           "<AdresL2>00-001 Warszawa</AdresL2></Adres>";
}

}  // namespace

// Elements are appended in the order the schema demands, which the store tests check, so a new one
// has to go in its proper place. Totals are written as given and not summed from the lines: a test
// that changes lines must keep them consistent itself.
std::string Doc::xml() const {
    const std::string company = party(kCompanyNip, "Firma");
    const std::string other = party(other_nip, other_name);
    std::string out =
        R"(<?xml version="1.0" encoding="UTF-8"?><Faktura xmlns="http://crd.gov.pl/wzor/2025/06/25/13775/"><Naglowek>)"
        R"X(<KodFormularza kodSystemowy="FA (3)" wersjaSchemy="1-0E">FA</KodFormularza><WariantFormularza>3</WariantFormularza>)X"
        "<DataWytworzeniaFa>2026-02-10T10:00:00Z</DataWytworzeniaFa><SystemInfo>Test</SystemInfo></Naglowek>";
    // Podmiot1 is the seller and Podmiot2 the buyer, so issued simply swaps the two parties. The
    // JST and GV marks stay with the buyer.
    out += "<Podmiot1>" + (issued ? company : other) + "</Podmiot1>";
    out += "<Podmiot2>" + (issued ? other : company) + "<JST>2</JST><GV>2</GV></Podmiot2>";
    out += "<Fa><KodWaluty>" + currency + "</KodWaluty><P_1>" + issue_date + "</P_1><P_2>" + number + "</P_2>";
    out += "<P_13_1>" + net_total + "</P_13_1><P_14_1>" + vat_total + "</P_14_1>";
    // A foreign currency document also needs its VAT in PLN; the same figure is repeated, with no
    // exchange rate applied.
    if (currency != "PLN") out += "<P_14_1W>" + vat_total + "</P_14_1W>";
    out += "<P_15>" + gross_total + "</P_15>";
    out += "<Adnotacje><P_16>2</P_16><P_17>2</P_17><P_18>2</P_18><P_18A>2</P_18A><Zwolnienie><P_19N>1</P_19N>"
           "</Zwolnienie><NoweSrodkiTransportu><P_22N>1</P_22N></NoweSrodkiTransportu><P_23>2</P_23>"
           "<PMarzy><P_PMarzyN>1</P_PMarzyN></PMarzy></Adnotacje>";
    out += correction_of.empty() ? "<RodzajFaktury>VAT</RodzajFaktury>" : "<RodzajFaktury>KOR</RodzajFaktury>";
    if (!correction_of.empty()) {
        out += "<PrzyczynaKorekty>Błąd ceny</PrzyczynaKorekty>";
        if (!correction_type.empty()) out += "<TypKorekty>" + correction_type + "</TypKorekty>";
        // The corrected invoice is named by its own number alone, with NrKSeFN in place of a KSeF
        // number.
        out += "<DaneFaKorygowanej><DataWystFaKorygowanej>2026-02-01</DataWystFaKorygowanej><NrFaKorygowanej>" +
               correction_of + "</NrFaKorygowanej><NrKSeFN>1</NrKSeFN></DaneFaKorygowanej>";
    }
    for (const auto& [key, value] : descriptions)
        out += "<DodatkowyOpis><Klucz>" + key + "</Klucz><Wartosc>" + value + "</Wartosc></DodatkowyOpis>";
    int n = 0;
    for (const auto& line : lines) {
        out += "<FaWiersz><NrWierszaFa>" + std::to_string(++n) + "</NrWierszaFa><P_7>" + line.name +
               "</P_7><P_8A>kg</P_8A><P_8B>" + line.quantity + "</P_8B><P_9A>" + line.unit_price + "</P_9A><P_11>" +
               line.net + "</P_11><P_12>" + line.rate + "</P_12></FaWiersz>";
    }
    // The payment section is left out when it would be empty. The payment date is fixed, and tests
    // compare stored rows with it.
    if (paid || !bank_account.empty()) {
        out += "<Platnosc>";
        if (paid) out += "<Zaplacono>1</Zaplacono><DataZaplaty>2026-02-12</DataZaplaty>";
        if (!bank_account.empty()) out += "<RachunekBankowy><NrRB>" + bank_account + "</NrRB></RachunekBankowy>";
        out += "</Platnosc>";
    }
    out += "</Fa></Faktura>";
    return out;
}

std::string ksef_number(int n, const std::string& nip) {
    char tail[16];
    // Pads to twelve digits, which with the closing zero fits the buffer: n = 1 gives
    // 1234563218-20260210-000000000001-AB with the default NIP.
    std::snprintf(tail, sizeof tail, "%012d", n);
    return nip + "-20260210-" + tail + "-AB";
}

// The order matters: the state needs the pool and the company's id, the key needs the client, and
// the context needs them all. A fixture that overrides this has to call it before using any
// member.
void SyncDb::SetUp() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the test's thread; the fakes' threads read no environment
    ::setenv("FAKTON_NBP_BASE_URL", nbp_.base_address().c_str(), 1);
    auto pool = db::create_pool(dir_.path(), records::KsefEnvironment::test);
    ASSERT_TRUE(pool) << pool.error();
    pool_.emplace(*pool);
    company_ = add_company();
    state_ = std::shared_ptr<app_state::AppState>(
        app_state::AppState::create(*pool_, records::KsefEnvironment::test, dir_.path(), company_));
    using namespace std::chrono;
    // Virtual time starts at 07:00 UTC on 5 March 2026. Tests write absolute times against it, so
    // a block until 07:10 is one of 600 seconds.
    clock_ = std::make_shared<test_support::ManualClock>(sys_days{year{2026} / 3 / 5} + hours(7));
    state_->set_clock(std::make_shared<SyncClock>(clock_));
    // KSeF sees each request at the client's time: the exchange check holds it to Retry-After.
    ksef_.set_clock([clock = clock_] { return clock->now(); });
    auto client = ksef::KsefClient::build(ksef_.base_url(), records::KsefEnvironment::test, ksef_.client_options());
    ASSERT_TRUE(client.has_value());
    state_->ksef_client.set(*client);
    // The fake issues the token itself and so accepts it. The state and the context get the same
    // one, as both are used for requests.
    const std::string token = ksef_.issue_access_token();
    state_->access_token.set(token);
    auto key = (*client)->fetch_mf_session_key();
    ASSERT_TRUE(key.has_value());
    context_ =
        ksef_sync::SyncContext{.company_id = company_, .access_token = token, .client = *client, .mf_public_key = *key};
}

// The variable belongs to the whole process, so it is removed before this test's fake server goes
// away and its address becomes useless to the next test.
void SyncDb::TearDown() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the test's thread; the fakes' threads read no environment
    ::unsetenv("FAKTON_NBP_BASE_URL");
}

std::int64_t SyncDb::run(const std::string& sql, const std::vector<Value>& values) {
    return test::sql_run(*pool_, sql, values);
}

std::string SyncDb::scalar(const std::string& sql, const std::vector<Value>& values) {
    return test::sql_scalar(*pool_, sql, values);
}

// For queries that yield one whole number; std::stoll throws on text that is not one.
std::int64_t SyncDb::count(const std::string& sql, const std::vector<Value>& values) {
    return std::stoll(scalar(sql, values));
}

// Returns the new row's id. With the default NIP a further company becomes another profile of the
// same taxpayer, which the routing and rate-limit tests rely on.
std::int64_t SyncDb::add_company(const std::string& name, const std::string& nip) {
    return run(
        "INSERT INTO company_config (company_name, nip, invoice_number_pattern, next_invoice_sequence, "
        "last_sequence_period, street, building_number, postal_code, city) "
        "VALUES (?, ?, 'FV/{NNN}/{YYYY}', 1, '', 'Długa', '5', '00-950', 'Warszawa')",
        {name, nip});
}

void SyncDb::serve(const std::string& number, const std::string& xml, const std::string& stored_at,
                   std::vector<std::string> subjects) {
    // The invoice reference is derived from the KSeF number, so documents with different numbers
    // never share one.
    ksef_.add_invoice({.session_reference = "S",
                       .invoice_reference = "E-" + number,
                       .ksef_number = number,
                       .xml = xml,
                       .subjects = std::move(subjects),
                       .stored_at = stored_at});
}

// Usable only after SetUp, which fills the pool, the state and the context.
ksef_sync::SyncRun SyncDb::sync_run() {
    return ksef_sync::SyncRun{.state = state_, .context = context_, .pool = *pool_, .sink = sink_};
}

}  // namespace fakton::sync_test
