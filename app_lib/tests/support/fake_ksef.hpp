#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/http_client.hpp"

namespace httplib {
class SSLServer;
}

namespace fakton::test {

// An HTTPS server (routes not yet set) certified for 127.0.0.1 by the fake KSeF's test
// authority, whose certificate is written to `ca_pem` for the client to trust.
std::unique_ptr<httplib::SSLServer> make_test_tls_server(const std::filesystem::path& ca_pem);

// One reply the fake KSeF server gives in place of its own behaviour.
struct KsefReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Held back this long before anything is sent (a slow server).
    std::chrono::milliseconds delay{0};
    // Only a request whose path (after "/v2") contains this text takes the reply; empty: any.
    std::string route;
    // Breaks the published description on purpose (a cut or garbled body under test): the
    // exchange check leaves it unjudged. Every other reply, scripted or not, is held to it.
    bool fault = false;

    static KsefReply json(int status, std::string body);
    // KSeF's error document: one detail with the code, the description and the details.
    static KsefReply exception(int status, std::uint32_t code, std::string description,
                               std::vector<std::string> details = {});
    // A ProblemDetails body (what KSeF sends with 401, 403 and 410, and with 400 when asked):
    // the members the description requires for that status.
    static KsefReply problem(int status, std::string detail);
    // 429 with the Retry-After value when given, as problem details or, with `problem` false,
    // as the older JSON status document.
    static KsefReply rate_limited(std::optional<std::string> retry_after, bool problem = true);
    // The status document of one invoice in a session, whole, around the given status object.
    static KsefReply invoice_status(std::string_view status_json);
    // The status of an authentication operation, whole, with the given code and description.
    static KsefReply auth_status(std::uint32_t code, std::string_view description);
    KsefReply for_route(std::string path_part) &&;
    KsefReply as_fault() &&;
};

struct KsefRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // without the "/v2" prefix and the query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The reply given: status, content type, body, whether a scripted reply gave it.
    int reply_status = 0;
    std::string reply_type;
    std::string reply_body;
    std::vector<std::pair<std::string, std::string>> reply_headers;
    bool scripted = false;
    bool fault = false;
    // The kind of bearer token sent: "authentication", "access", "refresh", "unknown", or empty.
    std::string token_kind;
    // When it came by the client's clock (set_clock; the real clock without one), in
    // milliseconds since the epoch.
    std::optional<std::int64_t> at_ms;
    // The document an invoice send carried, as the server decrypted it.
    std::optional<std::string> plain;
    // The value of the first header of that name (any case); empty when absent.
    [[nodiscard]] std::string header(std::string_view name) const;
};

// An invoice the server accepted in an online session (or one seeded by a test).
struct FakeKsefInvoice {
    std::string session_reference;
    std::string invoice_reference;
    std::string ksef_number;
    std::string xml;
    // Exports list it only for these subject types ("Subject1", …); empty: for every one.
    std::vector<std::string> subjects = {};
    // Its permanent-storage time ("%Y-%m-%dT%H:%M:%SZ"); an export lists it only when the
    // time lies in [from, to). Empty: in every range.
    std::string stored_at = {};
    // False: known but not yet downloadable by its number (400, code 21165).
    bool downloadable = true;
};

// What happens to the reply of an invoice KSeF took (the document is held either way).
enum class KsefReplyFault : std::uint8_t {
    late,               // sent only after the given delay (past the client's time-out: no reply byte)
    cut_after_headers,  // the status line and header fields arrive, then the connection closes
};

// One entry of the Ministry's public-key list.
struct FakeKeyEntry {
    enum class Kind : std::uint8_t {
        ministry,    // the certificate of the key the server decrypts with
        other,       // a certificate of another key (what the server cannot decrypt)
        bare_key,    // the Ministry's key as a bare SubjectPublicKeyInfo, no certificate
    };
    std::vector<std::string> usages;
    Kind kind = Kind::ministry;
    std::string valid_from = "2025-01-01T00:00:00+00:00";
    std::string valid_to = "2099-01-01T00:00:00+00:00";
};

// How the exports that follow are packed beyond their invoices.
struct FakeExportShape {
    // At most this many invoices per package (0: KSeF's 10,000); more make a truncated package
    // whose lastPermanentStorageDate is the storage time of its last invoice.
    std::size_t max_invoices = 0;
    // Added to every package's ZIP as they are (metadata, foreign files, broken documents).
    std::vector<std::pair<std::string, std::string>> extra_entries = {};
    // Sent in place of the real count when set.
    std::optional<std::uint32_t> invoice_count = std::nullopt;
    // Leave "isTruncated" or "lastPermanentStorageDate" out of the package.
    bool omit_truncated = false;
    bool omit_last_storage_date = false;
    // "permanentStorageHwmDate" in place of the range's end (the default).
    std::optional<std::string> hwm = std::nullopt;
    // Cut every package into this many parts of near-equal size (0: as `set_export_shape` says).
    std::size_t parts = 0;
    // The first this many exports end in status 210 (expired) instead of 200.
    std::size_t expired_exports = 0;
    // The part with this ordinal number is listed with a wrong hash of its plain bytes.
    std::optional<std::size_t> wrong_part_hash = std::nullopt;
    // Listed in place of the parts' own numbers 1…n, one for each part (numbers KSeF's
    // description does not allow, to see them refused); each link still serves its own part.
    std::vector<std::uint32_t> listed_ordinals = {};
    // Members left out of every part listed ("partHash", "encryptedPartSize", …).
    std::vector<std::string> omit_part_members = {};
};

// A session as the listing shows it; seeded ones hold the KSeF numbers of their invoices.
struct FakeKsefSession {
    std::string reference;
    std::string type = "Online";                          // or "Batch"
    std::string date_created = "2025-06-26T10:00:00Z";
    std::uint32_t status_code = 200;
    std::optional<std::uint32_t> total_invoice_count;     // default: the number of invoices
    std::optional<std::uint32_t> successful_invoice_count;
    std::vector<std::string> ksef_numbers;
    // The UPO is served only while this is true (a 400 with code 21178 otherwise).
    bool upo_available = true;
};

// The KSeF API v2 on 127.0.0.1 over HTTPS, with a certificate of its own test authority; a
// client trusts it through `client_options()` (the authority's PEM as CA bundle), never by
// turning verification off. It speaks the routes the system calls: challenge, token and XAdES
// authentication with status polling, redeem and refresh; the Ministry's public-key
// certificates (a key pair made at start); online sessions that really decrypt the AES key and
// the invoice, check both hashes and sizes and hold the document to the FA(3) schema (450 when
// it is off it), refusing a document sent to a closed session (21180); invoice status; a
// session's status with its counts; UPO documents valid against the
// published UPO schema; session listings with continuation tokens; invoices by KSeF number;
// the metadata of the invoices it stores (only those it accepted), queried by seller, number
// and issue date, with the permanent-storage mark on a query by that date;
// exports of what KSeF stored, at most 10,000 invoices a package, whose ZIP is cut into parts of
// at most 50 MB, each AES-encrypted on its own and served at a pre-signed link on another host
// name ("localhost") than the API's.
// Routes live under "/v2", the API root KSeF publishes. With FAKTON_KSEF_EXCHANGES naming a
// folder, every exchange is written there as JSON lines when the server ends, for the check
// of requests and replies against the published API description.
// Scripted replies go first: the first queued reply whose route matches takes the request.
// Protocol breaches it notices (a wrong header, a bad hash, a missing token) are answered as
// KSeF would and listed in `violations()`.
class FakeKsef {
public:
    FakeKsef();
    ~FakeKsef();
    FakeKsef(const FakeKsef&) = delete;
    FakeKsef& operator=(const FakeKsef&) = delete;

    // "https://127.0.0.1:<port>"
    [[nodiscard]] std::string base_address() const;
    // base_address() + "/v2"
    [[nodiscard]] std::string base_url() const;
    // PEM file of the test authority.
    [[nodiscard]] std::string ca_bundle() const;
    // Trusts the test authority; short time-outs for tests.
    [[nodiscard]] util::HttpClientOptions client_options(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    void script(std::vector<KsefReply> replies);
    // Forgets the scripted replies no request took.
    void drop_script();
    // The client's clock: each request is stamped with its time, so the exchange check can hold
    // a request after a 429 to the Retry-After it came with. A test whose client runs on a clock
    // of its own sets it; without one the real clock stamps.
    void set_clock(std::function<std::chrono::system_clock::time_point()> now);
    // Every reply scripted from now on breaks the description on purpose (a test of how the
    // client copes with what KSeF should never send): left unjudged by the exchange check.
    void script_faults();
    // From now on each request counts against its group's published limits (x-rate-limits of
    // open-api.json, per second, minute and hour); one past them gets 429 with Retry-After.
    void enforce_published_limits();
    [[nodiscard]] std::vector<KsefRequest> requests() const;
    // Requests whose path (without "/v2") starts with `prefix`.
    [[nodiscard]] std::vector<KsefRequest> requests_to(std::string_view prefix) const;
    [[nodiscard]] std::vector<std::string> violations() const;

    // The KSeF token the server accepts (default "test-ksef-token").
    void set_ksef_token(std::string token);
    // Status codes of the authentication polls, in order; the last one repeats. Default {200}.
    void set_auth_status_codes(std::vector<std::uint32_t> codes);
    // Status codes of each invoice's status polls before its final answer, in order; the last
    // one repeats. Default {200}: accepted at the first poll. 200 is answered with the KSeF
    // number; 440 with the original's number and session as extensions.
    // A document off the FA(3) schema is refused whatever these say: its polls end in 450 with
    // the schema's complaint as details.
    // Whatever these say, a document whose seller NIP and invoice number (P_2) match one the
    // server already holds is not taken: it is a copy, whose status is 440 naming the original.
    void set_invoice_status_codes(std::vector<std::uint32_t> codes);
    // KSeF ends the processing of every invoice it holds: from its next status poll on, each
    // answers `code` (200: accepted with its number).
    void finish_processing(std::uint32_t code = 200);
    // The next invoice sent in an online session is taken as usual, and its reply suffers `fault`.
    void fault_next_invoice_reply(KsefReplyFault fault, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    // The next invoice sent in an online session is taken as usual, and `reply` is given in
    // place of KSeF's 202 (a gateway's 5xx after KSeF took the document).
    void answer_next_taken_invoice(KsefReply reply);
    // After the next `after` readings of a session's invoice list (pages count one each), the
    // `count` that follow answer 503 (KSeF briefly away).
    void fail_session_listings(std::size_t count, std::size_t after = 0);
    // At most this many entries on a page of a listing, whatever pageSize asked (0: no cap):
    // a short page makes a client follow the continuation token.
    void set_page_size_cap(std::size_t cap);
    // Runs once, when the next invoice sent in an online session has been taken (KSeF holds
    // it), before its reply leaves: e.g. a test ends the sending process there.
    void on_next_invoice_taken(std::function<void()> action);
    // KSeF's metadata index falls behind from now on (true) or catches up (false): while behind,
    // the metadata query lists no invoice and its permanent-storage mark stays at this moment.
    void set_metadata_behind(bool behind);
    // The next invoice POST is held this long in front of KSeF (a slow gateway) before KSeF
    // reads it, in whatever state KSeF then has (a session closed meanwhile refuses it, 21180).
    void hold_next_invoice_post(std::chrono::milliseconds hold);
    // Waits until a POST is held (true) or `within` passed (false).
    bool wait_for_held_post(std::chrono::milliseconds within);
    // Ends every hold at once.
    void release_held_posts();
    // Whether the invoice under `ksef_number` can be downloaded by its number (400, code 21165
    // while not).
    void set_downloadable(std::string_view ksef_number, bool downloadable);
    // Of `invoices()`, those KSeF keeps: without the ones whose status answer refused them.
    [[nodiscard]] std::vector<FakeKsefInvoice> held_invoices() const;
    // Copies refused as duplicates so far (each names its original in `ksef_number`).
    [[nodiscard]] std::vector<FakeKsefInvoice> duplicate_copies() const;
    // Tokens handed out so far (the latest of each).
    [[nodiscard]] std::string access_token() const;
    [[nodiscard]] std::string refresh_token() const;
    // An access token valid without a login, for tests of what comes after one.
    std::string issue_access_token();
    // Every access token issued so far answers 401 from now on.
    void expire_access_tokens();
    // The context identifiers ("Nip:123…") and signed documents the server received.
    [[nodiscard]] std::vector<std::string> auth_contexts() const;
    [[nodiscard]] std::vector<std::string> xades_documents() const;

    // The Ministry's certificate (DER) and the usages listed for it; by default one
    // certificate serves both usages.
    [[nodiscard]] std::vector<std::uint8_t> mf_certificate_der() const;
    void set_certificate_usages(std::vector<std::vector<std::string>> usages_per_certificate);
    void set_key_entries(std::vector<FakeKeyEntry> entries);

    // The acceptance date written into new KSeF numbers ("YYYYMMDD"); default today (UTC).
    void set_acceptance_date(std::string yyyymmdd);
    // Exports: the ZIP of every stored invoice ("{ksefNumber}.xml"), encrypted with the key and IV
    // of the request and cut into parts of `part_size` bytes (0: KSeF's 50 MB), listed after
    // `polls_in_progress` status answers of code 100, each at a pre-signed link.
    void set_export_shape(std::size_t part_size, std::size_t polls_in_progress);
    void set_export_package(FakeExportShape shape);
    // The bodies of the export requests received.
    [[nodiscard]] std::vector<std::string> export_requests() const;
    void add_session(FakeKsefSession session);
    void add_invoice(FakeKsefInvoice invoice);
    // The documents the server holds, each with its own KSeF number (copies refused as
    // duplicates are not among them).
    [[nodiscard]] std::vector<FakeKsefInvoice> invoices() const;
    // The UPO document of an accepted invoice (empty when unknown).
    [[nodiscard]] std::string upo_for(std::string_view ksef_number) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The UPO schema's messages for a document, one per line; empty when valid.
std::string upo_schema_errors(std::string_view xml);

}  // namespace fakton::test
