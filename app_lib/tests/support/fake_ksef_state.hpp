#pragma once

// The fake KSeF server's state and request handlers, shared by its sources: the routing and
// the published limits in fake_ksef.cpp, the start and the public face in fake_ksef_server.cpp,
// the scripted replies in fake_ksef_replies.cpp, the handler groups in fake_ksef_auth.cpp,
// fake_ksef_sessions.cpp, fake_ksef_exports.cpp and fake_ksef_metadata.cpp.

#include "support/fake_ksef.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace fakton::test {

// What the fake KSeF's sources share beside the state: OpenSSL, ZIP and text helpers.
namespace fake_ksef_detail {

using Json = nlohmann::ordered_json;

constexpr std::string_view kUpoNamespace = "http://upo.schematy.mf.gov.pl/KSeF/v4-3";
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

Pkey rsa_key(int bits);
// Signed by `issuer_key` (by `key` itself when null); a CA's or a server's for 127.0.0.1 and
// localhost.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial);
std::vector<std::uint8_t> cert_der(X509* cert);
std::string base64(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> unbase64(std::string_view text);
std::optional<std::vector<std::uint8_t>> oaep_decrypt(EVP_PKEY* key, std::span<const std::uint8_t> cipher);
std::optional<std::string> aes_cbc_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                           std::span<const std::uint8_t> cipher);
std::string aes_cbc_encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv, std::string_view plain);
// A ZIP archive in memory holding each (name, content) as a file.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& files);
std::string sha256_b64(std::string_view bytes);
std::string random_hex(std::size_t digits);
std::string utc_now(const char* format);
// "20250626-SO-0123456789-ABCDEF0123-45": the shape of KSeF's reference numbers.
std::string reference(std::string_view kind);
std::string xml_escape(std::string_view text);
std::string first_element(const std::string& xml, const std::string& name);
Json status_json(std::uint32_t code, std::string_view description);
// The status of an operation that KSeF broke off on its own side (500, or 550 with its
// details), in the same words whatever the operation was.
Json interrupted_status(std::uint32_t code);
// Appends the exchanges as JSON lines to a file of their own in `folder`; bodies that are not
// text (export parts) are left out.
void write_exchanges(const std::string& folder, const std::string& test, const std::vector<KsefRequest>& exchanges);

}  // namespace fake_ksef_detail

struct FakeKsef::State {
    using Json = fake_ksef_detail::Json;
    using Pkey = fake_ksef_detail::Pkey;
    using Cert = fake_ksef_detail::Cert;

    std::filesystem::path dir;
    Pkey ca_key;
    Cert ca_cert;
    Pkey tls_key;
    Cert tls_cert;
    Pkey mf_key;
    Cert mf_cert;
    Pkey other_key;
    Cert other_cert;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::deque<KsefReply> script;
    std::vector<KsefRequest> requests;
    std::vector<std::string> violations;

    std::string ksef_token = "test-ksef-token";
    std::vector<std::uint32_t> auth_codes{200};
    std::vector<FakeKeyEntry> key_entries{FakeKeyEntry{.usages = {"KsefTokenEncryption", "SymmetricKeyEncryption"}}};
    std::vector<std::uint32_t> invoice_codes{200};
    std::map<std::string, std::size_t> invoice_polls;  // invoice reference → status polls so far
    // Invoice reference → the status codes scripted when it came, which its polls walk through.
    std::map<std::string, std::vector<std::uint32_t>> codes_of;
    // Set by a handler whose reply leaves out what the description requires (on a test's request).
    bool off_contract = false;
    // The test that runs the server, named in the recorded exchanges.
    std::string test;
    bool script_faults = false;
    // When set, a request past its group's published limit gets 429 with Retry-After.
    bool enforce_limits = false;
    // By the client's clock where the test set one, so a test in virtual time is held to the limits.
    std::map<std::string, std::deque<std::chrono::system_clock::time_point>> group_requests;
    std::map<std::string, std::uint64_t> challenges;  // challenge → timestampMs
    struct AuthOperation {
        std::string token;
        std::size_t polls = 0;
        bool accepted = false;  // the credential itself checked out
        bool redeemed = false;
        bool xades = false;
    };
    std::map<std::string, AuthOperation> auth_operations;  // reference → operation
    std::set<std::string> access_tokens;
    std::set<std::string> refresh_tokens;
    std::string last_access;
    std::string last_refresh;
    std::vector<std::string> contexts;
    std::vector<std::string> xades;

    struct OnlineSession {
        FakeKsefSession listed;
        std::vector<std::uint8_t> key;
        std::vector<std::uint8_t> iv;
        bool closed = false;
    };
    std::map<std::string, OnlineSession> sessions;
    std::vector<std::string> session_order;
    std::vector<FakeKsefInvoice> invoices;
    // (seller NIP, invoice number) → the positions in `invoices` of the documents under them, in
    // the order they came: a send looks its duplicates up here rather than reading every document.
    std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> by_seller_and_number;
    // Invoice reference → the last status code scripted when it came: only one that ends in 200
    // is a document KSeF holds, against which later copies are duplicates.
    std::map<std::string, std::uint32_t> final_codes;
    // Invoice reference → the schema's complaint about a document refused with 450.
    std::map<std::string, std::vector<std::string>> schema_complaints;
    static std::vector<std::string> schema_complaint(const std::string& xml);
    // Copies refused as duplicates; `ksef_number` is the original's.
    std::vector<FakeKsefInvoice> copies;
    std::optional<std::pair<KsefReplyFault, std::chrono::milliseconds>> reply_fault;
    std::optional<KsefReply> taken_reply;
    std::string acceptance_date;

    void violation(std::string text) { violations.push_back(std::move(text)); }

    static void reply_json(httplib::Response& res, int status, const Json& body) {
        res.status = status;
        res.set_content(body.dump(), "application/json");
    }
    // A refusal with KSeF's code in the form the request asked for: problem details with
    // "X-Error-Format: problem-details", the older exception document otherwise.
    static void refuse(const httplib::Request& req, httplib::Response& res, int status, std::uint32_t code,
                       const std::string& description, const std::vector<std::string>& details);
    void bad_request(httplib::Response& res, const std::string& text) {
        violation(text);
        const KsefReply reply = KsefReply::exception(400, 21405, "Błąd walidacji danych wejściowych.", {text});
        res.status = 400;
        res.set_content(reply.body, "application/json");
    }
    static void unauthorized(httplib::Response& res) {
        const KsefReply reply = KsefReply::problem(401, "Brak lub nieprawidłowy token dostępu.");
        res.status = 401;
        res.set_content(reply.body, "application/problem+json");
    }

    std::string bearer(const httplib::Request& req) const {
        const std::string value = req.get_header_value("Authorization");
        return value.starts_with("Bearer ") ? value.substr(7) : std::string();
    }
    bool has_access(const httplib::Request& req) const { return access_tokens.contains(bearer(req)); }
    std::optional<std::uint64_t> over_published_limit(const std::string& method, const std::string& path);
    std::string token_kind(const httplib::Request& req) const;
    void handle(const httplib::Request& req, httplib::Response& res);
    void note_scripted_verdict(const std::string& method, const std::string& path, const std::string& body);
    void apply_fault(const std::pair<KsefReplyFault, std::chrono::milliseconds>& fault, httplib::Response& res);
    void route(const httplib::Request& req, const std::string& path, httplib::Response& res);
    void challenge(const httplib::Request& req, httplib::Response& res);
    void start_operation(httplib::Response& res, bool accepted, bool xades_login);
    void ksef_token_auth(const httplib::Request& req, httplib::Response& res);
    void xades_auth(const httplib::Request& req, httplib::Response& res);
    std::optional<std::string> signature_failure(const std::string& document) const;
    AuthOperation* operation_for(const httplib::Request& req, const std::string& ref);
    void poll(const httplib::Request& req, const std::string& ref, httplib::Response& res);
    void issue_tokens(httplib::Response& res, bool with_refresh);
    void redeem(const httplib::Request& req, httplib::Response& res);
    void refresh(const httplib::Request& req, httplib::Response& res);
    void certificates(httplib::Response& res);
    void open_session(const httplib::Request& req, httplib::Response& res);
    void send_invoice(const httplib::Request& req, const std::string& ref, httplib::Response& res);
    void close_session(const httplib::Request& req, const std::string& ref, httplib::Response& res);
    bool held(const FakeKsefInvoice& invoice) const;
    // Held, and its processing done: status 200 now (a copy, a refused document or one still
    // in processing is not, and cannot be downloaded or confirmed).
    bool accepted_now(const FakeKsefInvoice& invoice) const;
    bool refused_now(const FakeKsefInvoice& invoice) const;
    // The status code an invoice's polls so far reached (200 for one seeded by a test).
    std::uint32_t code_now(const std::string& invoice_reference) const;
    void keep(FakeKsefInvoice invoice);
    const FakeKsefInvoice* held_with(const std::string& nip, const std::string& number) const;
    const FakeKsefInvoice* original_of(const FakeKsefInvoice& copy) const;
    const FakeKsefInvoice* invoice_by(const std::string& session, const std::string& ksef_number) const;
    Json invoice_status_json(std::uint32_t code, const FakeKsefInvoice& invoice) const;
    // The status code an invoice has now, after its polls so far (`advance`: this is a poll).
    std::uint32_t current_code(const std::string& invoice_reference, bool advance);
    // The status document of an invoice or a copy of the session, as a poll or the list gives it.
    std::optional<Json> session_invoice_json(const std::string& session, const std::string& invoice_reference,
                                             bool advance);
    void get_invoice_status(const httplib::Request& req, const std::string& ref, const std::string& invoice_ref,
                            httplib::Response& res);
    std::string upo_document(const FakeKsefInvoice& invoice) const;
    const FakeKsefSession* listed_session(const std::string& ref) const;
    void get_upo(const httplib::Request& req, const std::string& ref, const std::string& ksef_number,
                 httplib::Response& res);
    void get_invoice(const httplib::Request& req, const std::string& ksef_number, httplib::Response& res);
    template <class Item>
    std::pair<std::vector<Item>, std::optional<std::string>> page(const httplib::Request& req,
                                                                  const std::vector<Item>& items);
    void list_sessions(const httplib::Request& req, httplib::Response& res);
    void list_session_invoices(const httplib::Request& req, const std::string& ref, httplib::Response& res);
    struct SessionCount {
        std::uint32_t total = 0;
        std::uint32_t successful = 0;
        std::uint32_t failed = 0;
    };
    SessionCount count_session(const std::string& ref) const;
    void session_status(const httplib::Request& req, const std::string& ref, httplib::Response& res);
    // While set, the metadata query lists no invoice and gives this permanent-storage mark:
    // KSeF's index is behind what it stored.
    std::optional<std::chrono::system_clock::time_point> metadata_behind_since;
    // How long the next invoice POST is held in front of KSeF before KSeF reads it (none: not
    // held); `held_posts` counts those held now.
    std::optional<std::chrono::milliseconds> hold_next_post;
    std::size_t held_posts = 0;
    std::size_t releases = 0;
    std::chrono::system_clock::time_point now() const { return clock ? clock() : std::chrono::system_clock::now(); }
    void query_metadata(const httplib::Request& req, httplib::Response& res);

    std::size_t page_size_cap = 0;
    std::function<std::chrono::system_clock::time_point()> clock;
    // The document the invoice send being handled carried, decrypted.
    std::optional<std::string> last_plain;
    std::size_t failing_listings = 0;
    std::size_t listings_before_failure = 0;
    std::function<void()> on_invoice_taken;

    struct Export {
        struct Part {
            std::string plain;   // a piece of the ZIP archive
            std::string cipher;  // that piece, encrypted on its own
        };
        std::vector<Part> parts;  // in order
        std::size_t size = 0;     // of the whole archive
        std::uint32_t invoice_count = 0;
        std::size_t polls = 0;
        bool truncated = false;
        bool expired = false;
        std::string last_storage_date;
        std::string hwm;
        std::optional<std::size_t> wrong_part_hash;
        bool omit_truncated = false;
        bool omit_last_storage_date = false;
        std::vector<std::uint32_t> listed_ordinals;
        std::vector<std::string> omit_part_members;
    };
    std::size_t exports_ordered = 0;
    std::map<std::string, Export> exports;
    std::size_t export_part_size = 0;  // 0: one part
    FakeExportShape export_shape;
    std::size_t export_polls_pending = 0;
    std::vector<std::string> export_bodies;

    void start_export(const httplib::Request& req, httplib::Response& res);
    void export_status(const httplib::Request& req, const std::string& ref, std::uint16_t port, httplib::Response& res);
    void storage(const httplib::Request& req, httplib::Response& res);
};

}  // namespace fakton::test
