/*
 * Runs a TLS server on the loopback address that plays KSeF for one test, and gives the test its
 * controls. GET and POST requests go to State::handle on the server's threads, while the test's
 * methods arm, change or read the same State. What requests may change is reached under the
 * State's mutex and handed out as a copy, so a test may look at it while requests run. The
 * constructor prepares keys, CA file and routes before it listens; the destructor wakes held
 * requests before it stops the server and joins its thread.
 */
#include "support/fake_ksef_state.hpp"
#include "support/loopback_server.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace fakton::test {

using namespace fake_ksef_detail;

namespace {

// Key generation dominates start-up; every server of a test program shares one set.
struct TestMaterial {
    // The CA pair stands behind the TLS certificate, mf_key unwraps the symmetric key a client
    // sends when it opens a session, and the other pair is a second certificate made the same way
    // as the mf one.
    Pkey ca_key, tls_key, mf_key, other_key;
    Cert ca_cert, tls_cert, mf_cert, other_cert;
};
const TestMaterial& test_material() {
    // A local static is built once, on the first call, even when several threads ask at the same
    // time, and then lives until the program ends.
    static const TestMaterial material = [] {
        TestMaterial m;
        m.ca_key = rsa_key(2048);
        m.ca_cert = make_cert(m.ca_key.get(), "Fakton Test CA", nullptr, nullptr, true, 1);
        m.tls_key = rsa_key(2048);
        // The CA has to be made first, as its certificate and key go into this one. The name is
        // the host that base_address() hands out, so a client that checks host names finds a
        // match.
        m.tls_cert = make_cert(m.tls_key.get(), "127.0.0.1", m.ca_cert.get(), m.ca_key.get(), false, 2);
        m.mf_key = rsa_key(2048);
        m.mf_cert = make_cert(m.mf_key.get(), "Ministerstwo Finansow Test", nullptr, nullptr, false, 3);
        m.other_key = rsa_key(2048);
        m.other_cert = make_cert(m.other_key.get(), "Ministerstwo Finansow Inny", nullptr, nullptr, false, 4);
        return m;
    }();
    return material;
}

// The certificate as a PEM file a client trusts; `who` names the server in the failure.
void write_ca_bundle(const std::filesystem::path& path, X509* cert, const std::string& who) {
    FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) throw std::runtime_error(who + ": cannot write the CA bundle " + path.string());
    const bool written = PEM_write_X509(out, cert) == 1;
    // fclose comes first in the condition so that the file is closed even after a failed write.
    // Its own result counts too, because buffered data may reach the disk only at this point.
    if (std::fclose(out) != 0 || !written)
        throw std::runtime_error(who + ": the CA bundle " + path.string() + " was not written whole");
}

}  // namespace

// The server is returned unbound and without routes; the caller owns it and starts it. It uses the
// same CA as FakeKsef, and the PEM file written to ca_pem is what its clients have to trust.
std::unique_ptr<httplib::SSLServer> make_test_tls_server(const std::filesystem::path& ca_pem) {
    const TestMaterial& material = test_material();
    write_ca_bundle(ca_pem, material.ca_cert.get(), "test TLS");
    auto server = std::make_unique<httplib::SSLServer>(material.tls_cert.get(), material.tls_key.get());
    if (!server->is_valid()) throw std::runtime_error("test TLS: server not valid");
    return server;
}

FakeKsef::FakeKsef() : state_(std::make_shared<State>()) {
    // The handler below keeps this plain pointer. A shared one would form a cycle, since the State
    // owns the server that owns the handler; the destructor joins the server thread before the
    // State can go.
    State* s = state_.get();
    // GoogleTest gives null when no test is running, for example in a suite's set-up; the name is
    // then left as it was.
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
        s->test = std::string(info->test_suite_name()) + "." + info->name();
    // The random part keeps servers that run at the same time, in one program or several, out of
    // each other's folders.
    s->dir = std::filesystem::temp_directory_path() / ("fake-ksef-" + random_hex(12));
    std::filesystem::create_directories(s->dir);
    const TestMaterial& material = test_material();
    // Pkey and Cert each release one reference when they are destroyed. Taking an extra one here
    // lets every State own its handles; without it the first server destroyed would free keys the
    // next one still uses.
    auto share_key = [](EVP_PKEY* key) { EVP_PKEY_up_ref(key); return Pkey(key); };
    auto share_cert = [](X509* cert) { X509_up_ref(cert); return Cert(cert); };
    s->ca_key = share_key(material.ca_key.get());
    s->tls_key = share_key(material.tls_key.get());
    s->mf_key = share_key(material.mf_key.get());
    s->ca_cert = share_cert(material.ca_cert.get());
    s->tls_cert = share_cert(material.tls_cert.get());
    s->mf_cert = share_cert(material.mf_cert.get());
    s->other_key = share_key(material.other_key.get());
    s->other_cert = share_cert(material.other_cert.get());
    write_ca_bundle(s->dir / "ca.pem", s->ca_cert.get(), "fake KSeF");
    s->server = std::make_unique<httplib::SSLServer>(s->tls_cert.get(), s->tls_key.get());
    if (!s->server->is_valid()) throw std::runtime_error("fake KSeF: TLS server not valid");
    // A worker gives up an idle kept-alive connection after a second, so a client that keeps its
    // connection open does not tie the worker up for long.
    s->server->set_keep_alive_timeout(1);
    s->server->set_tcp_nodelay(true);
    auto handler = [s](const httplib::Request& req, httplib::Response& res) { s->handle(req, res); };
    // The pattern matches any path, so handle() does the routing and also sees the paths it does
    // not know.
    s->server->Get(".*", handler);
    s->server->Post(".*", handler);
    // This has to come last: a request can arrive as soon as the server listens, and it needs the
    // keys, the certificates and the routes.
    s->port = serve_on_loopback(*s->server, s->thread, "fake KSeF");
}

// The order matters: wake the held requests, stop the server, join its thread, and only then write
// the record and remove the folder. After the join the requests are read without the mutex.
FakeKsef::~FakeKsef() {
    {
        // The flag is set under the mutex so that a waiting thread cannot test it, miss the change
        // and then sleep through the wake-up.
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    // A request still held would keep its worker busy, and the stop and join below would wait for
    // it.
    state_->wake.notify_all();
    state_->server->stop();
    if (state_->thread.joinable()) state_->thread.join();
    if (const char* folder = std::getenv("FAKTON_KSEF_EXCHANGES"); folder != nullptr && *folder != '\0') {
        // Thrown out of a destructor it would end the whole test program: a lost record fails this test.
        try {
            write_exchanges(folder, state_->test, state_->requests);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "fake KSeF: the exchanges were not recorded: " << e.what();
        }
    }
    // With an error code the removal does not throw, and a folder left behind does not fail the
    // test.
    std::error_code ignored;
    std::filesystem::remove_all(state_->dir, ignored);
}

std::string FakeKsef::base_address() const { return "https://127.0.0.1:" + std::to_string(state_->port); }
std::string FakeKsef::base_url() const { return base_address() + "/v2"; }
// The file is removed with the server, so a client must not load it after that.
std::string FakeKsef::ca_bundle() const { return (state_->dir / "ca.pem").string(); }

util::HttpClientOptions FakeKsef::client_options(std::chrono::milliseconds timeout) const {
    util::HttpClientOptions options;
    options.connect_timeout = timeout;
    options.request_timeout = timeout;
    options.ca_bundle = ca_bundle();
    return options;
}

void FakeKsef::script(std::vector<KsefReply> replies) {
    std::lock_guard lock(state_->mutex);
    for (auto& reply : replies) {
        // The flag is folded into each reply as it is queued, so replies scripted before
        // script_faults() keep their own setting. New replies go behind those still waiting.
        reply.fault = reply.fault || state_->script_faults;
        state_->script.push_back(std::move(reply));
    }
}

void FakeKsef::enforce_published_limits() {
    std::lock_guard lock(state_->mutex);
    state_->enforce_limits = true;
}

void FakeKsef::script_faults() {
    std::lock_guard lock(state_->mutex);
    state_->script_faults = true;
}

std::vector<KsefRequest> FakeKsef::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

// The loop runs over the copy that requests() returns, so moving elements out leaves the record
// whole. That call takes the mutex; locking here as well would lock it twice.
std::vector<KsefRequest> FakeKsef::requests_to(std::string_view prefix) const {
    std::vector<KsefRequest> out;
    for (auto& request : requests())
        if (request.path.starts_with(prefix)) out.push_back(std::move(request));
    return out;
}

std::vector<std::string> FakeKsef::violations() const {
    std::lock_guard lock(state_->mutex);
    return state_->violations;
}

void FakeKsef::set_ksef_token(std::string token) {
    std::lock_guard lock(state_->mutex);
    state_->ksef_token = std::move(token);
}

void FakeKsef::set_auth_status_codes(std::vector<std::uint32_t> codes) {
    std::lock_guard lock(state_->mutex);
    // An empty list is ignored, so the codes set earlier stay in force.
    if (!codes.empty()) state_->auth_codes = std::move(codes);
}

// The token issued last, even after expire_access_tokens(), which empties the set of valid ones
// but leaves this text alone. A test can therefore still send an expired token.
std::string FakeKsef::access_token() const {
    std::lock_guard lock(state_->mutex);
    return state_->last_access;
}

std::string FakeKsef::refresh_token() const {
    std::lock_guard lock(state_->mutex);
    return state_->last_refresh;
}

// The new token joins the valid ones; those issued earlier are not withdrawn.
std::string FakeKsef::issue_access_token() {
    std::lock_guard lock(state_->mutex);
    state_->last_access = "access-" + random_hex(24);
    state_->access_tokens.insert(state_->last_access);
    return state_->last_access;
}

void FakeKsef::expire_access_tokens() {
    std::lock_guard lock(state_->mutex);
    state_->access_tokens.clear();
}

std::vector<std::string> FakeKsef::auth_contexts() const {
    std::lock_guard lock(state_->mutex);
    return state_->contexts;
}

std::vector<std::string> FakeKsef::xades_documents() const {
    std::lock_guard lock(state_->mutex);
    return state_->xades;
}

// No lock is needed: the certificate is set in the constructor and not replaced afterwards.
std::vector<std::uint8_t> FakeKsef::mf_certificate_der() const { return cert_der(state_->mf_cert.get()); }

// Makes one key entry per inner list and replaces the whole set through set_key_entries(), which
// takes the mutex, so none is taken here.
void FakeKsef::set_certificate_usages(std::vector<std::vector<std::string>> usages_per_certificate) {
    std::vector<FakeKeyEntry> entries;
    entries.reserve(usages_per_certificate.size());
    for (auto& usages : usages_per_certificate) entries.push_back(FakeKeyEntry{.usages = std::move(usages)});
    set_key_entries(std::move(entries));
}

void FakeKsef::set_key_entries(std::vector<FakeKeyEntry> entries) {
    std::lock_guard lock(state_->mutex);
    state_->key_entries = std::move(entries);
}

void FakeKsef::answer_next_taken_invoice(KsefReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->taken_reply = std::move(reply);
}

void FakeKsef::fault_next_invoice_reply(KsefReplyFault fault, std::chrono::milliseconds delay) {
    std::lock_guard lock(state_->mutex);
    state_->reply_fault = std::make_pair(fault, delay);
}

// While a clock is set, open_session also writes its day into new session references; an empty
// function ends that.
void FakeKsef::set_clock(std::function<std::chrono::system_clock::time_point()> now) {
    std::lock_guard lock(state_->mutex);
    state_->clock = std::move(now);
}

// Applies to listings of a session's invoices. With a count of 1 and 2 as `after`, two listings
// are answered, the third gets a 503 and the fourth is answered again.
void FakeKsef::fail_session_listings(std::size_t count, std::size_t after) {
    std::lock_guard lock(state_->mutex);
    state_->failing_listings = count;
    state_->listings_before_failure = after;
}

// Zero means no cap. It limits the two paged listings, sessions and session invoices; the metadata
// query has bounds of its own.
void FakeKsef::set_page_size_cap(std::size_t cap) {
    std::lock_guard lock(state_->mutex);
    state_->page_size_cap = cap;
}

void FakeKsef::on_next_invoice_taken(std::function<void()> action) {
    std::lock_guard lock(state_->mutex);
    state_->on_invoice_taken = std::move(action);
}

void FakeKsef::drop_script() {
    std::lock_guard lock(state_->mutex);
    state_->script.clear();
}

// Setting it behind a second time keeps the first moment, so the completeness mark does not creep
// forward. Only a call with false clears it.
void FakeKsef::set_metadata_behind(bool behind) {
    std::lock_guard lock(state_->mutex);
    if (!behind)
        state_->metadata_behind_since.reset();
    else if (!state_->metadata_behind_since)
        state_->metadata_behind_since = state_->now();
}

void FakeKsef::hold_next_invoice_post(std::chrono::milliseconds hold) {
    std::lock_guard lock(state_->mutex);
    state_->hold_next_post = hold;
}

bool FakeKsef::wait_for_held_post(std::chrono::milliseconds within) {
    std::unique_lock lock(state_->mutex);
    // The wait gives up the mutex while it sleeps, so the handler can count its post. The
    // condition is tested first: a post already held returns true at once, and a timeout returns
    // false.
    return state_->wake.wait_for(lock, within, [this] { return state_->held_posts > 0; });
}

void FakeKsef::release_held_posts() {
    {
        std::lock_guard lock(state_->mutex);
        // The count changes under the mutex, but the waiters are woken after the block ends, so
        // they do not wake only to wait for the lock.
        ++state_->releases;
    }
    state_->wake.notify_all();
}

// A switched-off document stays accepted and listed; get_invoice alone answers that it is not yet
// available. An unknown number changes nothing.
void FakeKsef::set_downloadable(std::string_view ksef_number, bool downloadable) {
    std::lock_guard lock(state_->mutex);
    for (auto& invoice : state_->invoices)
        if (invoice.ksef_number == ksef_number) invoice.downloadable = downloadable;
}

// This goes by the final code: a document on its way to 200 is included even while its polls still
// answer 100 or 150.
std::vector<FakeKsefInvoice> FakeKsef::held_invoices() const {
    std::lock_guard lock(state_->mutex);
    std::vector<FakeKsefInvoice> held;
    for (const auto& invoice : state_->invoices)
        if (state_->held(invoice)) held.push_back(invoice);
    return held;
}

std::vector<FakeKsefInvoice> FakeKsef::duplicate_copies() const {
    std::lock_guard lock(state_->mutex);
    return state_->copies;
}

void FakeKsef::set_invoice_status_codes(std::vector<std::uint32_t> codes) {
    std::lock_guard lock(state_->mutex);
    // An empty list is ignored, because the code lookups index size() - 1. A document already sent
    // keeps the codes it was given on arrival.
    if (!codes.empty()) state_->invoice_codes = std::move(codes);
}

// Ends the processing of every document that came through send_invoice, including those already
// finished. One code is left in each walk, so any number of polls lands on it, and the final code
// is set with it so that both tell the same outcome. Documents added by a test have no walk and
// stay accepted.
void FakeKsef::finish_processing(std::uint32_t code) {
    std::lock_guard lock(state_->mutex);
    for (auto& [reference, codes] : state_->codes_of) {
        codes = {code};
        state_->final_codes[reference] = code;
    }
}

// The date goes into the KSeF numbers of documents sent from now on; empty text brings back the
// current UTC day.
void FakeKsef::set_acceptance_date(std::string yyyymmdd) {
    std::lock_guard lock(state_->mutex);
    state_->acceptance_date = std::move(yyyymmdd);
}

void FakeKsef::set_export_shape(std::size_t part_size, std::size_t polls_in_progress) {
    std::lock_guard lock(state_->mutex);
    state_->export_part_size = part_size;
    state_->export_polls_pending = polls_in_progress;
}

void FakeKsef::set_export_package(FakeExportShape shape) {
    std::lock_guard lock(state_->mutex);
    state_->export_shape = std::move(shape);
}

std::vector<std::string> FakeKsef::export_requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->export_bodies;
}

// The session counts as closed, so sending to it is refused, while its status and listings work.
// Its reference should be new, since session_order would otherwise name it twice.
void FakeKsef::add_session(FakeKsefSession session) {
    std::lock_guard lock(state_->mutex);
    const std::string ref = session.reference;
    State::OnlineSession online;
    online.listed = std::move(session);
    online.closed = true;
    state_->sessions[ref] = std::move(online);
    state_->session_order.push_back(ref);
}

void FakeKsef::add_invoice(FakeKsefInvoice invoice) {
    // The processing maps are keyed by this reference, so an empty one must not be stored: such
    // invoices would share one poll count.
    if (invoice.invoice_reference.empty()) invoice.invoice_reference = reference("EE");
    std::lock_guard lock(state_->mutex);
    // With no codes of its own the invoice counts as accepted at once. It is not added to any
    // session's numbers, so a session lists it only if the test named its number there.
    state_->keep(std::move(invoice));
}

std::vector<FakeKsefInvoice> FakeKsef::invoices() const {
    std::lock_guard lock(state_->mutex);
    return state_->invoices;
}

// An unknown number gives empty text. Unlike the HTTP route, this builds the receipt without
// asking whether the document is accepted.
std::string FakeKsef::upo_for(std::string_view ksef_number) const {
    std::lock_guard lock(state_->mutex);
    const FakeKsefInvoice* invoice = state_->invoice_by("", std::string(ksef_number));
    return invoice == nullptr ? std::string() : state_->upo_document(*invoice);
}

}  // namespace fakton::test
