#include "support/fake_ksef.hpp"
#include "support/loopback_server.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <libxml/parser.h>
#include <libxml/xmlschemas.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace fakton::test {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kUpoNamespace = "http://upo.schematy.mf.gov.pl/KSeF/v4-3";

// ---------------------------------------------------------------- OpenSSL helpers (the peer's own)

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

Pkey rsa_key(int bits) {
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
    if (key == nullptr) throw std::runtime_error("fake KSeF: RSA key generation failed");
    return Pkey(key);
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("fake KSeF: certificate extension failed");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial) {
    Cert cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (ca) {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
        add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0)
        throw std::runtime_error("fake KSeF: certificate signing failed");
    return cert;
}

std::vector<std::uint8_t> cert_der(X509* cert) {
    unsigned char* out = nullptr;
    const int length = i2d_X509(cert, &out);
    std::vector<std::uint8_t> der(out, out + std::max(length, 0));
    OPENSSL_free(out);
    return der;
}

std::string base64(std::span<const std::uint8_t> bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                       static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::optional<std::vector<std::uint8_t>> unbase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 1);
    const int length = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0) return std::nullopt;
    std::size_t size = static_cast<std::size_t>(length);
    if (text.ends_with("==")) size -= 2;
    else if (text.ends_with("=")) size -= 1;
    out.resize(size);
    return out;
}

std::optional<std::vector<std::uint8_t>> oaep_decrypt(EVP_PKEY* key, std::span<const std::uint8_t> cipher) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    std::optional<std::vector<std::uint8_t>> result;
    std::size_t length = 0;
    if (EVP_PKEY_decrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0 &&
        EVP_PKEY_decrypt(ctx, nullptr, &length, cipher.data(), cipher.size()) > 0) {
        std::vector<std::uint8_t> plain(length);
        if (EVP_PKEY_decrypt(ctx, plain.data(), &length, cipher.data(), cipher.size()) > 0) {
            plain.resize(length);
            result = std::move(plain);
        }
    }
    EVP_PKEY_CTX_free(ctx);
    return result;
}

std::optional<std::string> aes_cbc_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                           std::span<const std::uint8_t> cipher) {
    if (key.size() != 32 || iv.size() != 16) return std::nullopt;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string plain(cipher.size() + 16, '\0');
    int out1 = 0;
    int out2 = 0;
    const bool ok =
        EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) > 0 &&
        EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &out1, cipher.data(),
                          static_cast<int>(cipher.size())) > 0 &&
        EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + out1, &out2) > 0;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    plain.resize(static_cast<std::size_t>(out1) + static_cast<std::size_t>(out2));
    return plain;
}

std::string aes_cbc_encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv, std::string_view plain) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string cipher(plain.size() + 32, '\0');
    int out1 = 0;
    int out2 = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &out1,
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(cipher.data()) + out1, &out2);
    EVP_CIPHER_CTX_free(ctx);
    cipher.resize(static_cast<std::size_t>(out1) + static_cast<std::size_t>(out2));
    return cipher;
}

// A ZIP archive in memory holding each (name, content) as a file.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<char> buffer(1 << 20);
    for (const auto& file : files) buffer.resize(buffer.size() + file.second.size() + 512);
    std::size_t used = 0;
    archive* zip = archive_write_new();
    archive_write_set_format_zip(zip);
    archive_write_open_memory(zip, buffer.data(), buffer.size(), &used);
    for (const auto& [name, content] : files) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.c_str());
        archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_write_header(zip, entry);
        archive_write_data(zip, content.data(), content.size());
        archive_entry_free(entry);
    }
    archive_write_close(zip);
    archive_write_free(zip);
    return std::string(buffer.data(), used);
}

std::string sha256_b64(std::string_view bytes) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return base64(std::span<const std::uint8_t>(digest, length));
}

std::string random_hex(std::size_t digits) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::vector<unsigned char> bytes(digits);
    RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
    std::string out;
    for (unsigned char b : bytes) out += hex[b & 0x0F];
    return out;
}

std::string utc_now(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, format, &tm);
    return buffer;
}

// "20250626-SO-0123456789-ABCDEF0123-45": the shape of KSeF's reference numbers.
std::string reference(std::string_view kind) {
    return utc_now("%Y%m%d") + "-" + std::string(kind) + "-" + random_hex(10) + "-" + random_hex(10) + "-" +
           random_hex(2);
}

std::string xml_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string first_element(const std::string& xml, const std::string& name) {
    const std::regex pattern("<(?:[A-Za-z0-9_]+:)?" + name + ">([^<]*)</");
    std::smatch match;
    if (std::regex_search(xml, match, pattern)) return match[1];
    return {};
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                  std::tolower(static_cast<unsigned char>(y)); });
}

Json status_json(std::uint32_t code, std::string_view description) {
    return Json{{"code", code}, {"description", description}};
}

// Appends the exchanges as JSON lines to a file of their own in `folder`; bodies that are not
// text (export parts) are left out.
void write_exchanges(const std::string& folder, const std::string& test, const std::vector<KsefRequest>& exchanges) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    const auto path = std::filesystem::path(folder) / ("exchanges-" + random_hex(16) + ".jsonl");
    std::ofstream out(path);
    auto headers = [](const std::vector<std::pair<std::string, std::string>>& list) {
        Json object = Json::object();
        for (const auto& [key, value] : list) {
            std::string name = key;
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // A token is a secret even in a test's record: only its kind is written.
            if (name != "authorization") object[name] = value;
        }
        return object;
    };
    for (const auto& exchange : exchanges) {
        const bool binary = exchange.reply_type == "application/octet-stream";
        Json line = {{"method", exchange.method},
                     {"target", exchange.target},
                     {"headers", headers(exchange.headers)},
                     {"token", exchange.token_kind},
                     {"body", exchange.body},
                     {"status", exchange.reply_status},
                     {"reply_headers", headers(exchange.reply_headers)},
                     {"reply_body", binary ? std::string() : exchange.reply_body},
                     {"scripted", exchange.scripted},
                     {"fault", exchange.fault},
                     {"test", test}};
        out << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
    }
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

// ---------------------------------------------------------------- published limits

// One operation's request limits as open-api.json publishes them, and the group that shares
// them (the group named in its 429 reply; an operation of its own when none is named).
struct PublishedLimit {
    std::regex path;
    std::string method;
    std::string group;
    std::size_t literal_parts = 0;  // the more fixed segments, the better a match
    std::uint32_t per_second = 0, per_minute = 0, per_hour = 0;
};

const std::vector<PublishedLimit>& published_limits() {
    static const std::vector<PublishedLimit> limits = [] {
        std::vector<PublishedLimit> out;
        std::ifstream in(std::string(FAKTON_SHARED_DIR) + "/ksef-reference/open-api.json");
        const Json spec = Json::parse(in);
        static const std::regex group_cell(R"(\|\s*(\w+)\s*$)");
        for (const auto& [tmpl, item] : spec.at("paths").items()) {
            std::string pattern;
            std::size_t literal = 0;
            for (std::size_t pos = 1; pos <= tmpl.size();) {
                const std::size_t end = std::min(tmpl.find('/', pos), tmpl.size());
                const std::string part = tmpl.substr(pos, end - pos);
                if (part.starts_with('{')) {
                    pattern += "/[^/]+";
                } else {
                    pattern += "/" + std::regex_replace(part, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
                    ++literal;
                }
                pos = end + 1;
            }
            for (const auto& [method, operation] : item.items()) {
                if (!operation.is_object() || !operation.contains("x-rate-limits")) continue;
                const Json& numbers = operation["x-rate-limits"];
                PublishedLimit limit{.path = std::regex(pattern),
                                     .method = method,
                                     .group = method + " " + tmpl,
                                     .literal_parts = literal,
                                     .per_second = numbers.value("perSecond", 0u),
                                     .per_minute = numbers.value("perMinute", 0u),
                                     .per_hour = numbers.value("perHour", 0u)};
                std::transform(limit.method.begin(), limit.method.end(), limit.method.begin(),
                               [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
                const Json* busy = operation.contains("responses") && operation["responses"].contains("429")
                                       ? &operation["responses"]["429"]
                                       : nullptr;
                if (busy != nullptr && busy->contains("description")) {
                    std::string text = (*busy)["description"].get<std::string>();
                    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
                    std::smatch m;
                    if (std::regex_search(text, m, group_cell)) limit.group = m[1];
                }
                out.push_back(std::move(limit));
            }
        }
        return out;
    }();
    return limits;
}

// The published limit of a request (path without "/v2"), the most specific template first.
const PublishedLimit* published_limit_for(std::string_view method, const std::string& path) {
    const PublishedLimit* best = nullptr;
    for (const auto& limit : published_limits()) {
        if (limit.method != method || !std::regex_match(path, limit.path)) continue;
        if (best == nullptr || limit.literal_parts > best->literal_parts) best = &limit;
    }
    return best;
}

// ---------------------------------------------------------------- replies

KsefReply KsefReply::json(int status, std::string body) {
    KsefReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

KsefReply KsefReply::exception(int status, std::uint32_t code, std::string description,
                               std::vector<std::string> details) {
    Json detail = {{"exceptionCode", code}, {"exceptionDescription", description}, {"details", details}};
    Json body = {{"exception",
                  {{"exceptionDetailList", Json::array({detail})},
                   {"referenceNumber", "a1b2c3d4-e5f6-4789-ab12-cd34ef567890"},
                   {"serviceCode", "00-c02cc3747020c605be02159bf3324f0e-eee7647dc67aa74a-00"},
                   {"serviceCtx", "srvABCDA"},
                   {"serviceName", "Undefined"},
                   {"timestamp", "2025-10-11T12:23:56.0154302+00:00"}}}};
    return json(status, body.dump());
}

KsefReply KsefReply::problem(int status, std::string detail) {
    const char* title = status == 400   ? "Bad Request"
                        : status == 401 ? "Unauthorized"
                        : status == 403 ? "Forbidden"
                        : status == 410 ? "Gone"
                        : status == 429 ? "Too Many Requests"
                                        : "Error";
    Json body = {{"title", title},
                 {"status", status},
                 {"instance", "/v2/operation"},
                 {"detail", detail},
                 {"timestamp", "2025-10-11T12:23:56.0154302+00:00"},
                 {"traceId", "673843e023c432286660bc0501a3af44"}};
    if (status == 400)
        body["errors"] = Json::array({Json{{"code", 21405}, {"description", "Błąd walidacji danych wejściowych."},
                                           {"details", Json::array({detail})}}});
    if (status == 403) body["reasonCode"] = "missing-permissions";
    KsefReply reply = json(status, body.dump());
    reply.content_type = "application/problem+json";
    return reply;
}

KsefReply KsefReply::rate_limited(std::optional<std::string> retry_after, bool problem_form) {
    KsefReply reply = problem_form
                          ? problem(429, "Przekroczono limit 20 żądań na minutę. Spróbuj ponownie po 30 sekundach.")
                          : json(429, Json{{"status",
                                            {{"code", 429},
                                             {"description", "Too Many Requests"},
                                             {"details", Json::array({"Przekroczono limit 20 żądań na minutę."})}}}}
                                          .dump());
    if (retry_after) reply.headers.emplace_back("Retry-After", *retry_after);
    return reply;
}

KsefReply KsefReply::invoice_status(std::string_view status_json) {
    Json body = {{"ordinalNumber", 1},
                 {"referenceNumber", "20250626-EE-1A2B3C4D5E-6F7A8B9C0D-1E"},
                 {"invoiceHash", sha256_b64("invoice")},
                 {"invoicingDate", "2025-06-26T10:15:30.123+00:00"},
                 {"status", Json::parse(status_json)}};
    return json(200, body.dump());
}

KsefReply KsefReply::auth_status(std::uint32_t code, std::string_view description) {
    Json body = {{"startDate", "2025-06-26T10:15:30.123+00:00"},
                 {"authenticationMethod", "Token"},
                 {"authenticationMethodInfo", {{"category", "Token"}, {"code", "Token.Ksef"}, {"displayName", "Token KSeF"}}},
                 {"status", status_json(code, description)}};
    return json(200, body.dump());
}

KsefReply KsefReply::as_fault() && {
    fault = true;
    return std::move(*this);
}

KsefReply KsefReply::for_route(std::string path_part) && {
    route = std::move(path_part);
    return std::move(*this);
}

std::string KsefRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (equals_ignore_case(key, name)) return value;
    return {};
}

// ---------------------------------------------------------------- the server

struct FakeKsef::State {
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
    // Set by a handler whose reply leaves out what the description requires (on a test's request).
    bool off_contract = false;
    // The test that runs the server, named in the recorded exchanges.
    std::string test;
    bool script_faults = false;
    // When set, a request past its group's published limit gets 429 with Retry-After.
    bool enforce_limits = false;
    std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> group_requests;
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
    // Copies refused as duplicates; `ksef_number` is the original's.
    std::vector<FakeKsefInvoice> copies;
    std::optional<std::pair<KsefReplyFault, std::chrono::milliseconds>> reply_fault;
    std::string acceptance_date;

    void violation(std::string text) { violations.push_back(std::move(text)); }

    static void reply_json(httplib::Response& res, int status, const Json& body) {
        res.status = status;
        res.set_content(body.dump(), "application/json");
    }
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
    // Seconds until the request's group may be asked again, when it is past a published limit;
    // otherwise the request is counted.
    std::optional<std::uint64_t> over_published_limit(const std::string& method, const std::string& path) {
        const PublishedLimit* limit = published_limit_for(method, path);
        if (limit == nullptr) return std::nullopt;
        auto& seen = group_requests[limit->group];
        const auto now = std::chrono::steady_clock::now();
        while (!seen.empty() && now - seen.front() >= std::chrono::hours(1)) seen.pop_front();
        const std::pair<std::uint32_t, std::chrono::seconds> windows[] = {
            {limit->per_second, std::chrono::seconds(1)},
            {limit->per_minute, std::chrono::seconds(60)},
            {limit->per_hour, std::chrono::seconds(3600)}};
        for (const auto& [allowed, span] : windows) {
            if (allowed == 0) continue;
            const auto in_window = std::count_if(seen.begin(), seen.end(), [&](auto at) { return now - at < span; });
            if (static_cast<std::uint32_t>(in_window) < allowed) continue;
            // The request that frees a place is the allowed-th from the newest.
            const auto frees = *(seen.end() - allowed) + span;
            return static_cast<std::uint64_t>(
                std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(frees - now).count()));
        }
        seen.push_back(now);
        return std::nullopt;
    }
    std::string token_kind(const httplib::Request& req) const {
        if (req.get_header_value("Authorization").empty()) return {};
        const std::string token = bearer(req);
        if (access_tokens.contains(token)) return "access";
        if (refresh_tokens.contains(token)) return "refresh";
        for (const auto& [ref, operation] : auth_operations)
            if (operation.token == token) return "authentication";
        return "unknown";
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        std::string path = req.path;
        if (path.starts_with("/v2/")) path = path.substr(3);
        std::optional<KsefReply> scripted;
        bool limited = false;  // the reply is the published limit's 429
        std::size_t index = 0;
        {
            std::lock_guard lock(mutex);
            index = requests.size();
            KsefRequest recorded{.method = req.method, .target = req.target, .path = path, .headers = {}, .body = req.body};
            recorded.token_kind = token_kind(req);
            for (const auto& [key, value] : req.headers) {
                if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") continue;
                recorded.headers.emplace_back(key, value);
            }
            requests.push_back(std::move(recorded));
            if (enforce_limits && req.path.starts_with("/v2/")) {
                if (auto wait = over_published_limit(req.method, path)) {
                    scripted = KsefReply::rate_limited(std::to_string(*wait));
                    limited = true;
                }
            }
            for (auto it = script.begin(); !scripted && it != script.end(); ++it) {
                if (it->route.empty() || path.find(it->route) != std::string::npos) {
                    scripted = std::move(*it);
                    script.erase(it);
                    break;
                }
            }
        }
        if (scripted) {
            if (scripted->delay.count() > 0) {
                std::unique_lock lock(mutex);
                wake.wait_for(lock, scripted->delay, [this] { return stopping; });
            }
            res.status = scripted->status;
            for (const auto& [key, value] : scripted->headers) res.set_header(key, value);
            if (!scripted->body.empty()) res.set_content(scripted->body, scripted->content_type);
            note_scripted_verdict(req.method, path, scripted->body);
        } else {
            std::optional<std::pair<KsefReplyFault, std::chrono::milliseconds>> fault;
            {
                std::lock_guard lock(mutex);
                if (req.path.starts_with("/v2/")) route(req, path, res);
                else if (req.path.starts_with("/storage/")) storage(req, res);
                else bad_request(res, "no route outside /v2: " + req.path);
                static const std::regex online_invoices(R"(/sessions/online/([^/]+)/invoices)");
                if (reply_fault && req.method == "POST" && std::regex_match(path, online_invoices) && res.status == 202)
                    fault = std::exchange(reply_fault, std::nullopt);
            }
            if (fault) apply_fault(*fault, res);
        }
        std::lock_guard lock(mutex);
        KsefRequest& recorded = requests[index];
        recorded.reply_status = res.status;
        recorded.reply_type = res.get_header_value("Content-Type");
        recorded.reply_body = res.body;
        for (const auto& [key, value] : res.headers) recorded.reply_headers.emplace_back(key, value);
        recorded.scripted = scripted.has_value() && !limited;
        recorded.fault = (scripted && scripted->fault) || std::exchange(off_contract, false);
    }

    // A scripted status answer that refuses an invoice means KSeF does not hold it: a later copy
    // of it is no duplicate.
    void note_scripted_verdict(const std::string& method, const std::string& path, const std::string& body) {
        static const std::regex invoice_status(R"(/sessions/([^/]+)/invoices/([^/]+))");
        std::smatch m;
        if (method != "GET" || !std::regex_match(path, m, invoice_status)) return;
        const Json answer = Json::parse(body, nullptr, false);
        if (!answer.is_object() || !answer.contains("status") || !answer["status"].is_object()) return;
        const auto code = answer["status"].value("code", 0u);
        std::lock_guard lock(mutex);
        if (code >= 300) final_codes[m[2]] = code;
    }

    // The document is already held; only its reply goes wrong.
    void apply_fault(const std::pair<KsefReplyFault, std::chrono::milliseconds>& fault, httplib::Response& res) {
        if (fault.first == KsefReplyFault::late) {
            std::unique_lock lock(mutex);
            wake.wait_for(lock, fault.second, [this] { return stopping; });
            return;
        }
        // The announced length is never reached: the connection closes after the header fields.
        {
            std::lock_guard lock(mutex);
            off_contract = true;  // a broken reply on purpose, not one to hold to the description
        }
        const std::string body = res.body;
        const std::string type = res.get_header_value("Content-Type");
        res.body.clear();
        res.set_content_provider(body.size(), type, [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    }

    void route(const httplib::Request& req, const std::string& path, httplib::Response& res) {
        static const std::regex auth_status(R"(/auth/([^/]+))");
        static const std::regex online_invoices(R"(/sessions/online/([^/]+)/invoices)");
        static const std::regex online_close(R"(/sessions/online/([^/]+)/close)");
        static const std::regex invoice_status(R"(/sessions/([^/]+)/invoices/([^/]+))");
        static const std::regex upo(R"(/sessions/([^/]+)/invoices/ksef/([^/]+)/upo)");
        static const std::regex session_invoices(R"(/sessions/([^/]+)/invoices)");
        static const std::regex invoice_by_number(R"(/invoices/ksef/([^/]+))");
        static const std::regex export_ref(R"(/invoices/exports/([^/]+))");
        std::smatch m;
        const bool post = req.method == "POST";
        if (post && path == "/auth/challenge") return challenge(req, res);
        if (post && path == "/auth/ksef-token") return ksef_token_auth(req, res);
        if (post && path == "/auth/xades-signature") return xades_auth(req, res);
        if (post && path == "/auth/token/redeem") return redeem(req, res);
        if (post && path == "/auth/token/refresh") return refresh(req, res);
        if (!post && path == "/security/public-key-certificates") return certificates(res);
        if (post && path == "/sessions/online") return open_session(req, res);
        if (post && std::regex_match(path, m, online_invoices)) return send_invoice(req, m[1], res);
        if (post && std::regex_match(path, m, online_close)) return close_session(req, m[1], res);
        if (post && path == "/invoices/exports") return start_export(req, res);
        if (post) return bad_request(res, "unknown route POST " + path);
        if (std::regex_match(path, m, upo)) return get_upo(req, m[1], m[2], res);
        if (std::regex_match(path, m, session_invoices)) return list_session_invoices(req, m[1], res);
        if (std::regex_match(path, m, invoice_status)) return get_invoice_status(req, m[1], m[2], res);
        if (path == "/sessions") return list_sessions(req, res);
        if (std::regex_match(path, m, invoice_by_number)) return get_invoice(req, m[1], res);
        if (std::regex_match(path, m, export_ref)) return export_status(req, m[1], static_cast<std::uint16_t>(port), res);
        if (std::regex_match(path, m, auth_status)) return poll(req, m[1], res);
        bad_request(res, "unknown route GET " + path);
    }

    void challenge(const httplib::Request& req, httplib::Response& res) {
        // The operation defines no request body.
        if (!req.body.empty()) violation("challenge: a body was sent where the operation defines none");
        const std::string value = utc_now("%Y%m%d") + "-CR-" + random_hex(10) + "-" + random_hex(10) + "-" + random_hex(2);
        const auto ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        challenges[value] = ms;
        reply_json(res, 200, Json{{"challenge", value}, {"timestamp", utc_now("%Y-%m-%dT%H:%M:%S.000+00:00")},
                                  {"timestampMs", ms}, {"clientIp", "127.0.0.1"}});
    }

    void start_operation(httplib::Response& res, bool accepted, bool xades_login) {
        const std::string ref = reference("AU");
        const std::string token = "auth-" + random_hex(24);
        auth_operations[ref] =
            AuthOperation{.token = token, .polls = 0, .accepted = accepted, .redeemed = false, .xades = xades_login};
        reply_json(res, 202, Json{{"referenceNumber", ref},
                                  {"authenticationToken", {{"token", token}, {"validUntil", "2099-01-01T00:00:00Z"}}}});
    }

    void ksef_token_auth(const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("Content-Type") != "application/json")
            return bad_request(res, "ksef-token: Content-Type is not application/json");
        Json body = Json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("challenge") || !body.contains("contextIdentifier") ||
            !body.contains("encryptedToken"))
            return bad_request(res, "ksef-token: missing member");
        const auto known = challenges.find(body["challenge"].get<std::string>());
        if (known == challenges.end()) return bad_request(res, "ksef-token: unknown challenge");
        const auto& context = body["contextIdentifier"];
        contexts.push_back(context.value("type", "") + ":" + context.value("value", ""));
        auto cipher = unbase64(body["encryptedToken"].get<std::string>());
        if (!cipher) return bad_request(res, "ksef-token: encryptedToken is not Base64");
        auto plain = oaep_decrypt(mf_key.get(), *cipher);
        if (!plain) return bad_request(res, "ksef-token: encryptedToken does not decrypt");
        const std::string text(plain->begin(), plain->end());
        start_operation(res, text == ksef_token + "|" + std::to_string(known->second), false);
    }

    void xades_auth(const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("Content-Type") != "application/xml")
            return bad_request(res, "xades-signature: Content-Type is not application/xml");
        const std::string challenge_value = first_element(req.body, "Challenge");
        if (!challenges.contains(challenge_value)) return bad_request(res, "xades-signature: unknown challenge");
        if (auto failure = signature_failure(req.body))
            return bad_request(res, "xades-signature: the signature does not verify: " + *failure);
        xades.push_back(req.body);
        start_operation(res, true, true);
    }

    // The enveloped signature over the request and its signed properties, checked by xmlsec1
    // with the certificate the signature carries; what xmlsec1 said when it does not hold.
    std::optional<std::string> signature_failure(const std::string& document) const {
        const std::filesystem::path file = dir / ("signed-" + random_hex(8) + ".xml");
        {
            std::ofstream out(file, std::ios::binary);
            out << document;
        }
        const std::string command = "xmlsec1 --verify --insecure --id-attr:Id "
                                    "'http://uri.etsi.org/01903/v1.3.2#:SignedProperties' '" +
                                    file.string() + "' 2>&1";
        std::string said;
        int status = -1;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[512];
            while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) said += buffer;
            status = ::pclose(pipe);
        }
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        if (status == 0) return std::nullopt;
        return said.empty() ? std::string("xmlsec1 did not run") : said.substr(0, 400);
    }

    AuthOperation* operation_for(const httplib::Request& req, const std::string& ref) {
        const auto it = auth_operations.find(ref);
        if (it == auth_operations.end() || it->second.token != bearer(req)) return nullptr;
        return &it->second;
    }

    void poll(const httplib::Request& req, const std::string& ref, httplib::Response& res) {
        AuthOperation* operation = operation_for(req, ref);
        if (operation == nullptr) return unauthorized(res);
        std::uint32_t code = auth_codes[std::min(operation->polls, auth_codes.size() - 1)];
        ++operation->polls;
        if (code == 200 && !operation->accepted) code = 450;
        // The descriptions and details of the published status table (400: its certificate example).
        Json status;
        switch (code) {
            case 100: status = status_json(code, "Uwierzytelnianie w toku"); break;
            case 200: status = status_json(code, "Uwierzytelnianie zakończone sukcesem"); break;
            case 415:
                status = status_json(code, "Uwierzytelnianie zakończone niepowodzeniem");
                status["details"] = Json::array({"Brak przypisanych uprawnień"});
                break;
            case 450:
                status = status_json(code, "Uwierzytelnianie zakończone niepowodzeniem z powodu błędnego tokenu");
                status["details"] = Json::array({"Nieprawidłowy token"});
                break;
            case 460:
                status = status_json(code, "Uwierzytelnianie zakończone niepowodzeniem z powodu błędu certyfikatu");
                status["details"] = Json::array({"Certyfikat odwołany"});
                break;
            case 400:
                status = status_json(code, "Uwierzytelnianie zakończone niepowodzeniem");
                status["details"] = Json::array({"Nieważny certyfikat."});
                break;
            case 500: status = status_json(code, "Nieznany błąd (500)"); break;
            case 550:
                status = status_json(code, "Operacja została anulowana przez system");
                status["details"] =
                    Json::array({"Przetwarzanie zostało przerwane z przyczyn wewnętrznych systemu. Spróbuj ponownie"});
                break;
            default: status = status_json(code, "Uwierzytelnianie zakończone niepowodzeniem");
        }
        const bool xades = operation->xades;
        reply_json(res, 200,
                   Json{{"startDate", utc_now("%Y-%m-%dT%H:%M:%S+00:00")},
                        {"authenticationMethod", xades ? "QualifiedSeal" : "Token"},
                        {"authenticationMethodInfo",
                         {{"category", xades ? "XadesSignature" : "Token"},
                          {"code", xades ? "Seal.Qualified" : "Token.Ksef"},
                          {"displayName", xades ? "Pieczęć kwalifikowana" : "Token KSeF"}}},
                        {"status", status}});
    }

    void issue_tokens(httplib::Response& res, bool with_refresh) {
        last_access = "access-" + random_hex(24);
        access_tokens.insert(last_access);
        Json body = {{"accessToken", {{"token", last_access}, {"validUntil", "2099-01-01T00:00:00Z"}}}};
        if (with_refresh) {
            last_refresh = "refresh-" + random_hex(24);
            refresh_tokens.insert(last_refresh);
            body["refreshToken"] = {{"token", last_refresh}, {"validUntil", "2099-01-01T00:00:00Z"}};
        }
        reply_json(res, 200, body);
    }

    void redeem(const httplib::Request& req, httplib::Response& res) {
        if (!req.body.empty()) return bad_request(res, "redeem: body must be empty");
        for (auto& [ref, operation] : auth_operations) {
            if (operation.token != bearer(req)) continue;
            const std::uint32_t last = auth_codes[std::min(operation.polls == 0 ? 0 : operation.polls - 1,
                                                           auth_codes.size() - 1)];
            if (operation.polls == 0 || last != 200 || !operation.accepted || operation.redeemed)
                return bad_request(res, "redeem: authentication not confirmed or already redeemed");
            operation.redeemed = true;
            return issue_tokens(res, true);
        }
        unauthorized(res);
    }

    void refresh(const httplib::Request& req, httplib::Response& res) {
        if (!refresh_tokens.contains(bearer(req))) return unauthorized(res);
        issue_tokens(res, false);
    }

    void certificates(httplib::Response& res) {
        Json list = Json::array();
        for (const auto& entry : key_entries) {
            std::vector<std::uint8_t> der;
            if (entry.kind == FakeKeyEntry::Kind::bare_key) {
                unsigned char* out = nullptr;
                const int length = i2d_PUBKEY(mf_key.get(), &out);
                der.assign(out, out + std::max(length, 0));
                OPENSSL_free(out);
            } else {
                der = cert_der(entry.kind == FakeKeyEntry::Kind::ministry ? mf_cert.get() : other_cert.get());
            }
            const std::string text(der.begin(), der.end());
            const std::string id = sha256_b64(text + "certificate");
            list.push_back(Json{{"certificate", base64(der)}, {"certificateId", id},
                                {"publicKeyId", sha256_b64(text + "key")}, {"validFrom", entry.valid_from},
                                {"validTo", entry.valid_to}, {"usage", entry.usages}});
        }
        reply_json(res, 200, list);
    }

    void open_session(const httplib::Request& req, httplib::Response& res) {
        if (!has_access(req)) return unauthorized(res);
        if (req.get_header_value("Content-Type") != "application/json")
            return bad_request(res, "sessions/online: Content-Type is not application/json");
        Json body = Json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("formCode") || !body.contains("encryption"))
            return bad_request(res, "sessions/online: missing member");
        const Json& form = body["formCode"];
        if (form.value("systemCode", "") != "FA (3)" || form.value("schemaVersion", "") != "1-0E" ||
            form.value("value", "") != "FA")
            return bad_request(res, "sessions/online: unexpected formCode");
        auto wrapped = unbase64(body["encryption"].value("encryptedSymmetricKey", ""));
        auto iv = unbase64(body["encryption"].value("initializationVector", ""));
        if (!wrapped || !iv || iv->size() != 16) return bad_request(res, "sessions/online: bad encryption member");
        auto key = oaep_decrypt(mf_key.get(), *wrapped);
        if (!key || key->size() != 32) return bad_request(res, "sessions/online: symmetric key does not decrypt to 32 bytes");
        OnlineSession session;
        session.listed.reference = reference("SO");
        session.listed.type = "Online";
        session.listed.date_created = utc_now("%Y-%m-%dT%H:%M:%SZ");
        session.listed.status_code = 100;
        session.key = std::move(*key);
        session.iv = std::move(*iv);
        const std::string ref = session.listed.reference;
        sessions[ref] = std::move(session);
        session_order.push_back(ref);
        reply_json(res, 201, Json{{"referenceNumber", ref}, {"validUntil", "2099-01-01T00:00:00Z"}});
    }

    void send_invoice(const httplib::Request& req, const std::string& ref, httplib::Response& res) {
        if (!has_access(req)) return unauthorized(res);
        const auto it = sessions.find(ref);
        if (it == sessions.end() || it->second.closed) return bad_request(res, "invoices: no open session " + ref);
        Json body = Json::parse(req.body, nullptr, false);
        for (const char* key : {"invoiceHash", "invoiceSize", "encryptedInvoiceHash", "encryptedInvoiceSize",
                                "encryptedInvoiceContent"}) {
            if (!body.is_object() || !body.contains(key)) return bad_request(res, std::string("invoices: missing ") + key);
        }
        auto cipher = unbase64(body["encryptedInvoiceContent"].get<std::string>());
        if (!cipher) return bad_request(res, "invoices: content is not Base64");
        const std::string cipher_text(cipher->begin(), cipher->end());
        if (body["encryptedInvoiceSize"].get<std::uint64_t>() != cipher->size() ||
            body["encryptedInvoiceHash"].get<std::string>() != sha256_b64(cipher_text))
            return bad_request(res, "invoices: encrypted size or hash does not match the content");
        auto xml = aes_cbc_decrypt(it->second.key, it->second.iv, *cipher);
        if (!xml) return bad_request(res, "invoices: content does not decrypt with the session key");
        if (body["invoiceSize"].get<std::uint64_t>() != xml->size() ||
            body["invoiceHash"].get<std::string>() != sha256_b64(*xml))
            return bad_request(res, "invoices: invoice size or hash does not match the decrypted document");
        std::string nip = first_element(*xml, "NIP");
        if (nip.empty()) nip = "5260250274";
        if (const FakeKsefInvoice* original = held_with(nip, first_element(*xml, "P_2"))) {
            FakeKsefInvoice copy{.session_reference = ref,
                                 .invoice_reference = reference("EE"),
                                 .ksef_number = original->ksef_number,
                                 .xml = *xml};
            const std::string copy_ref = copy.invoice_reference;
            copies.push_back(std::move(copy));
            return reply_json(res, 202, Json{{"referenceNumber", copy_ref}});
        }
        const std::string date = acceptance_date.empty() ? utc_now("%Y%m%d") : acceptance_date;
        FakeKsefInvoice invoice{.session_reference = ref,
                                .invoice_reference = reference("EE"),
                                .ksef_number = nip + "-" + date + "-" + random_hex(12) + "-" + random_hex(2),
                                .xml = *xml};
        it->second.listed.ksef_numbers.push_back(invoice.ksef_number);
        const std::string invoice_ref = invoice.invoice_reference;
        final_codes[invoice_ref] = invoice_codes.back();
        keep(std::move(invoice));
        reply_json(res, 202, Json{{"referenceNumber", invoice_ref}});
    }

    void close_session(const httplib::Request& req, const std::string& ref, httplib::Response& res) {
        if (!has_access(req)) return unauthorized(res);
        const auto it = sessions.find(ref);
        if (it == sessions.end()) return bad_request(res, "close: unknown session " + ref);
        if (!req.body.empty()) return bad_request(res, "close: body must be empty");
        it->second.closed = true;
        it->second.listed.status_code = 200;
        res.status = 204;
    }

    // KSeF keeps a document it did not refuse: those alone are duplicates, exported or listed.
    bool held(const FakeKsefInvoice& invoice) const {
        const auto code = final_codes.find(invoice.invoice_reference);
        return code == final_codes.end() || code->second == 200;
    }

    // A document that came, under its seller NIP and invoice number.
    void keep(FakeKsefInvoice invoice) {
        std::string seller = first_element(invoice.xml, "NIP");
        if (seller.empty()) seller = "5260250274";
        by_seller_and_number[{std::move(seller), first_element(invoice.xml, "P_2")}].push_back(invoices.size());
        invoices.push_back(std::move(invoice));
    }

    // The first document held under this seller NIP and invoice number: KSeF's test for a duplicate.
    const FakeKsefInvoice* held_with(const std::string& nip, const std::string& number) const {
        if (number.empty()) return nullptr;
        const auto found = by_seller_and_number.find({nip, number});
        if (found == by_seller_and_number.end()) return nullptr;
        for (const std::size_t at : found->second)
            if (held(invoices[at])) return &invoices[at];
        return nullptr;
    }

    const FakeKsefInvoice* original_of(const FakeKsefInvoice& copy) const {
        for (const auto& invoice : invoices)
            if (invoice.ksef_number == copy.ksef_number) return &invoice;
        return nullptr;
    }

    const FakeKsefInvoice* invoice_by(const std::string& session, const std::string& ksef_number) const {
        for (const auto& invoice : invoices)
            if (invoice.ksef_number == ksef_number && (session.empty() || invoice.session_reference == session))
                return &invoice;
        return nullptr;
    }

    static Json invoice_status_json(std::uint32_t code, const FakeKsefInvoice& invoice) {
        Json status;
        switch (code) {
            case 100: status = status_json(code, "Faktura przyjęta do dalszego przetwarzania"); break;
            case 150: status = status_json(code, "Trwa przetwarzanie"); break;
            case 200: status = status_json(code, "Sukces"); break;
            case 440:
                status = status_json(code, "Duplikat faktury");
                status["extensions"] = {{"originalSessionReferenceNumber", invoice.session_reference},
                                        {"originalKsefNumber", invoice.ksef_number}};
                break;
            case 450: status = status_json(code, "Błąd weryfikacji semantyki dokumentu faktury"); break;
            case 500: status = status_json(code, "Nieznany błąd (500)"); break;
            case 550:
                status = status_json(code, "Operacja została anulowana przez system");
                status["details"] =
                    Json::array({"Przetwarzanie zostało przerwane z przyczyn wewnętrznych systemu. Spróbuj ponownie"});
                break;
            default: status = status_json(code, "Błąd weryfikacji pliku faktury");
        }
        Json body = {{"ordinalNumber", 1},
                     {"referenceNumber", invoice.invoice_reference},
                     {"invoiceHash", sha256_b64(invoice.xml)},
                     {"invoicingDate", "2025-06-26T10:15:30.123+00:00"},
                     {"status", status}};
        if (code == 200) {
            body["ksefNumber"] = invoice.ksef_number;
            body["acquisitionDate"] = "2025-06-26T10:15:31.456+00:00";
        }
        return body;
    }

    void get_invoice_status(const httplib::Request& req, const std::string& ref, const std::string& invoice_ref,
                            httplib::Response& res) {
        if (!has_access(req)) return unauthorized(res);
        for (const auto& invoice : invoices) {
            if (invoice.session_reference == ref && invoice.invoice_reference == invoice_ref) {
                std::size_t& polls = invoice_polls[invoice_ref];
                const std::uint32_t code = invoice_codes[std::min(polls, invoice_codes.size() - 1)];
                ++polls;
                return reply_json(res, 200, invoice_status_json(code, invoice));
            }
        }
        for (const auto& copy : copies) {
            if (copy.session_reference != ref || copy.invoice_reference != invoice_ref) continue;
            const FakeKsefInvoice* original = original_of(copy);
            Json body = invoice_status_json(440, original != nullptr ? *original : copy);
            body["referenceNumber"] = copy.invoice_reference;
            body["invoiceHash"] = sha256_b64(copy.xml);
            return reply_json(res, 200, body);
        }
        bad_request(res, "invoice status: unknown invoice " + invoice_ref + " in session " + ref);
    }

    std::string upo_document(const FakeKsefInvoice& invoice) const {
        const std::string nip = invoice.ksef_number.substr(0, 10);
        std::string number = first_element(invoice.xml, "P_2");
        if (number.empty()) number = "FV/1";
        std::string issue_date = first_element(invoice.xml, "P_1");
        if (issue_date.empty()) issue_date = "2025-06-26";
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
        xml += "<Potwierdzenie xmlns=\"" + std::string(kUpoNamespace) + "\" wersjaSchemy=\"4-3\">";
        xml += "<NazwaPodmiotuPrzyjmujacego>Ministerstwo Finansów</NazwaPodmiotuPrzyjmujacego>";
        xml += "<NumerReferencyjnySesji>" + invoice.session_reference + "</NumerReferencyjnySesji>";
        xml += "<Uwierzytelnienie><IdKontekstu><Nip>" + nip + "</Nip></IdKontekstu>";
        xml += "<NumerReferencyjnyTokenaKSeF>" + invoice.session_reference + "</NumerReferencyjnyTokenaKSeF>";
        xml += "</Uwierzytelnienie>";
        xml += "<NazwaStrukturyLogicznej>schemat_FA(3)_v1-0E.xsd</NazwaStrukturyLogicznej>";
        xml += "<KodFormularza>FA (3)</KodFormularza>";
        xml += "<Dokument><NipSprzedawcy>" + nip + "</NipSprzedawcy>";
        xml += "<NumerKSeFDokumentu>" + invoice.ksef_number + "</NumerKSeFDokumentu>";
        xml += "<NumerFaktury>" + xml_escape(number) + "</NumerFaktury>";
        xml += "<DataWystawieniaFaktury>" + issue_date + "</DataWystawieniaFaktury>";
        xml += "<DataPrzeslaniaDokumentu>2025-06-26T10:15:30.123Z</DataPrzeslaniaDokumentu>";
        xml += "<DataNadaniaNumeruKSeF>2025-06-26T10:15:31.456Z</DataNadaniaNumeruKSeF>";
        xml += "<SkrotDokumentu>" + sha256_b64(invoice.xml) + "</SkrotDokumentu>";
        xml += "<TrybWysylki>Online</TrybWysylki></Dokument></Potwierdzenie>";
        return xml;
    }

    const FakeKsefSession* listed_session(const std::string& ref) const {
        const auto it = sessions.find(ref);
        return it == sessions.end() ? nullptr : &it->second.listed;
    }

    void get_upo(const httplib::Request& req, const std::string& ref, const std::string& ksef_number,
                 httplib::Response& res) {
        if (!has_access(req)) return unauthorized(res);
        if (req.get_header_value("Accept") != "application/xml") violation("upo: Accept is not application/xml");
        const FakeKsefInvoice* invoice = invoice_by(ref, ksef_number);
        const FakeKsefSession* session = listed_session(ref);
        if (invoice == nullptr || session == nullptr || !session->upo_available) {
            const KsefReply reply = KsefReply::exception(
                400, 21178, "Nie znaleziono UPO dla podanych kryteriów.",
                {"UPO o numerze KSeF " + ksef_number + " i numerze referencyjnym sesji " + ref +
                 " nie zostało znalezione."});
            res.status = 400;
            res.set_content(reply.body, "application/json");
            return;
        }
        res.status = 200;
        const std::string document = upo_document(*invoice);
        res.set_header("x-ms-meta-hash", sha256_b64(document));
        res.set_content(document, "application/xml");
    }

    void get_invoice(const httplib::Request& req, const std::string& ksef_number, httplib::Response& res) {
        if (!has_access(req)) return unauthorized(res);
        const FakeKsefInvoice* invoice = invoice_by("", ksef_number);
        if (invoice == nullptr || !invoice->downloadable) {
            const KsefReply reply =
                invoice == nullptr
                    ? KsefReply::exception(400, 21164, "Faktura o podanym identyfikatorze nie istnieje.",
                                           {"Faktura o numerze KSeF " + ksef_number + " nie została znaleziona."})
                    : KsefReply::exception(400, 21165, "Faktura o podanym numerze KSeF nie jest jeszcze dostępna.",
                                           {"Faktura o numerze KSeF " + ksef_number +
                                            " została przetworzona, ale nie jest jeszcze dostępna do pobrania. "
                                            "Spróbuj ponownie później."});
            res.status = 400;
            res.set_content(reply.body, "application/json");
            return;
        }
        res.status = 200;
        res.set_header("x-ms-meta-hash", sha256_b64(invoice->xml));
        res.set_content(invoice->xml, "application/xml");
    }

    // Pages of `items`: the continuation token is the index of the next item.
    template <class Item>
    std::pair<std::vector<Item>, std::optional<std::string>> page(const httplib::Request& req,
                                                                  const std::vector<Item>& items) {
        const std::string size_text = req.get_param_value("pageSize");
        std::size_t size = size_text.empty() ? 10 : std::stoul(size_text);
        if (page_size_cap > 0) size = std::min(size, page_size_cap);
        std::size_t start = 0;
        const std::string token = req.get_header_value("x-continuation-token");
        if (!token.empty()) start = std::stoul(token);
        std::vector<Item> out;
        for (std::size_t i = start; i < items.size() && out.size() < size; ++i) out.push_back(items[i]);
        std::optional<std::string> next;
        if (start + out.size() < items.size()) next = std::to_string(start + out.size());
        return {out, next};
    }

    void list_sessions(const httplib::Request& req, httplib::Response& res) {
        if (!has_access(req)) return unauthorized(res);
        const std::string type = req.get_param_value("sessionType");
        if (type != "Online" && type != "Batch") return bad_request(res, "sessions: sessionType missing or unknown");
        // Every parameter but the type is optional.
        const std::string from = req.get_param_value("dateCreatedFrom");
        const std::string to = req.get_param_value("dateCreatedTo");
        std::vector<Json> items;
        for (const auto& ref : session_order) {
            const FakeKsefSession& s = sessions.at(ref).listed;
            if (s.type != type || (!from.empty() && s.date_created < from) || (!to.empty() && s.date_created > to))
                continue;
            const auto count = static_cast<std::uint32_t>(s.ksef_numbers.size());
            items.push_back(Json{{"referenceNumber", s.reference}, {"status", status_json(s.status_code, "Status")},
                                 {"dateCreated", s.date_created}, {"dateUpdated", s.date_created},
                                 {"totalInvoiceCount", s.total_invoice_count.value_or(count)},
                                 {"successfulInvoiceCount", s.successful_invoice_count.value_or(count)},
                                 {"failedInvoiceCount", 0}});
        }
        auto [out, next] = page(req, items);
        Json body = {{"sessions", out}};
        if (next) body["continuationToken"] = *next;
        reply_json(res, 200, body);
    }

    void list_session_invoices(const httplib::Request& req, const std::string& ref, httplib::Response& res) {
        if (!has_access(req)) return unauthorized(res);
        const FakeKsefSession* session = listed_session(ref);
        if (session == nullptr) return bad_request(res, "session invoices: unknown session " + ref);
        std::vector<Json> items;
        for (const auto& number : session->ksef_numbers) {
            const FakeKsefInvoice* invoice = invoice_by("", number);
            items.push_back(Json{{"ordinalNumber", items.size() + 1},
                                 {"referenceNumber", invoice != nullptr ? invoice->invoice_reference : reference("EE")},
                                 {"ksefNumber", number},
                                 {"invoiceHash", sha256_b64(invoice != nullptr ? invoice->xml : number)},
                                 {"invoicingDate", "2025-06-26T10:15:30.123+00:00"},
                                 {"status", status_json(200, "Sukces")}});
        }
        auto [out, next] = page(req, items);
        Json body = {{"invoices", out}};
        if (next) body["continuationToken"] = *next;
        reply_json(res, 200, body);
    }

    std::size_t page_size_cap = 0;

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
    };
    std::size_t exports_ordered = 0;
    std::map<std::string, Export> exports;
    std::size_t export_part_size = 0;  // 0: one part
    FakeExportShape export_shape;
    std::size_t export_polls_pending = 0;
    std::vector<std::string> export_bodies;

    void start_export(const httplib::Request& req, httplib::Response& res) {
        if (!has_access(req)) return unauthorized(res);
        if (req.get_header_value("Content-Type") != "application/json")
            return bad_request(res, "exports: Content-Type is not application/json");
        Json body = Json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("filters") || !body.contains("encryption") ||
            !body["filters"].contains("subjectType") || !body["filters"].contains("dateRange"))
            return bad_request(res, "exports: missing member");
        auto wrapped = unbase64(body["encryption"].value("encryptedSymmetricKey", ""));
        auto iv = unbase64(body["encryption"].value("initializationVector", ""));
        if (!wrapped || !iv || iv->size() != 16) return bad_request(res, "exports: bad encryption member");
        auto key = oaep_decrypt(mf_key.get(), *wrapped);
        if (!key || key->size() != 32) return bad_request(res, "exports: symmetric key does not decrypt to 32 bytes");
        export_bodies.push_back(req.body);
        const Json& filters = body["filters"];
        const std::string subject = filters.value("subjectType", "");
        const Json range = filters.value("dateRange", Json::object());
        const std::string from = range.value("from", "");
        const std::string to = range.value("to", "");
        std::vector<const FakeKsefInvoice*> listed;
        for (const auto& invoice : invoices) {
            if (!held(invoice)) continue;
            if (!invoice.subjects.empty() &&
                std::find(invoice.subjects.begin(), invoice.subjects.end(), subject) == invoice.subjects.end())
                continue;
            if (!invoice.stored_at.empty() && (invoice.stored_at < from || (!to.empty() && invoice.stored_at >= to)))
                continue;
            listed.push_back(&invoice);
        }
        std::stable_sort(listed.begin(), listed.end(), [](const FakeKsefInvoice* a, const FakeKsefInvoice* b) {
            return a->stored_at < b->stored_at;
        });
        Export made;
        made.truncated = export_shape.max_invoices != 0 && listed.size() > export_shape.max_invoices;
        if (made.truncated) listed.resize(export_shape.max_invoices);
        std::vector<std::pair<std::string, std::string>> files;
        std::string last_stored;
        for (const auto* invoice : listed) {
            files.emplace_back(invoice->ksef_number + ".xml", invoice->xml);
            last_stored = std::max(last_stored, invoice->stored_at);
        }
        made.invoice_count = export_shape.invoice_count.value_or(static_cast<std::uint32_t>(files.size()));
        for (const auto& extra : export_shape.extra_entries) files.push_back(extra);
        made.last_storage_date = !last_stored.empty() ? last_stored : !to.empty() ? to : "2025-06-26T10:15:31.456Z";
        made.hwm = export_shape.hwm.value_or(!to.empty() ? to : utc_now("%Y-%m-%dT%H:%M:%SZ"));
        made.expired = exports_ordered++ < export_shape.expired_exports;
        made.wrong_part_hash = export_shape.wrong_part_hash;
        made.omit_truncated = export_shape.omit_truncated;
        made.omit_last_storage_date = export_shape.omit_last_storage_date;
        // The archive is cut first; each piece is then encrypted on its own with the request's key.
        const std::string zip = zip_of(files);
        made.size = zip.size();
        std::size_t size = export_part_size == 0 ? zip.size() : export_part_size;
        if (export_shape.parts != 0) size = (zip.size() + export_shape.parts - 1) / export_shape.parts;
        for (std::size_t at = 0; at < zip.size(); at += size) {
            std::string piece = zip.substr(at, size);
            std::string cipher = aes_cbc_encrypt(*key, *iv, piece);
            made.parts.push_back(Export::Part{.plain = std::move(piece), .cipher = std::move(cipher)});
        }
        const std::string ref = reference("EX");
        exports[ref] = std::move(made);
        reply_json(res, 201, Json{{"referenceNumber", ref}});
    }

    void export_status(const httplib::Request& req, const std::string& ref, std::uint16_t port, httplib::Response& res) {
        if (!has_access(req)) return unauthorized(res);
        const auto it = exports.find(ref);
        if (it == exports.end()) return bad_request(res, "exports: unknown export " + ref);
        const Export& made = it->second;
        if (it->second.polls++ < export_polls_pending)
            return reply_json(res, 200, Json{{"status", status_json(100, "Eksport faktur w toku")}});
        if (made.expired) {
            return reply_json(res, 200,
                              Json{{"status", status_json(210, "Eksport faktur wygasł i nie jest już dostępny do pobrania")}});
        }
        Json parts = Json::array();
        // Listed out of order: the client orders them by ordinal number.
        for (std::size_t i = made.parts.size(); i-- > 0;) {
            const Export::Part& part = made.parts[i];
            char name[24];
            std::snprintf(name, sizeof name, "%03zu", i + 1);
            const bool wrong = made.wrong_part_hash == i + 1;
            parts.push_back(Json{
                {"ordinalNumber", i + 1},
                {"partName", ref + "-" + name + ".zip.aes"},
                {"method", "GET"},
                // A pre-signed link on a storage host: another host name than the API's.
                {"url", "https://localhost:" + std::to_string(port) + "/storage/exports/" + ref + "/" +
                            std::to_string(i + 1) + "?skoid=fake&sr=b&sp=r&sig=signed%3D"},
                {"partSize", part.plain.size()},
                {"partHash", sha256_b64(wrong ? part.plain + "x" : part.plain)},
                {"encryptedPartSize", part.cipher.size()},
                {"encryptedPartHash", sha256_b64(part.cipher)},
                {"expirationDate", "2099-01-01T00:00:00+00:00"}});
        }
        Json package = {{"invoiceCount", made.invoice_count}, {"size", made.size}, {"parts", parts}};
        if (!made.omit_truncated) package["isTruncated"] = made.truncated;
        // The storage date of the last invoice only on a cut package, as the description has it.
        if (made.truncated && !made.omit_last_storage_date) package["lastPermanentStorageDate"] = made.last_storage_date;
        package["permanentStorageHwmDate"] = made.hwm;
        off_contract = made.omit_truncated;
        reply_json(res, 200, Json{{"status", status_json(200, "Eksport faktur zakończony sukcesem")},
                                  {"completedDate", utc_now("%Y-%m-%dT%H:%M:%S+00:00")},
                                  {"package", package}});
    }

    // The storage host of the export parts: pre-signed links, no token.
    void storage(const httplib::Request& req, httplib::Response& res) {
        static const std::regex part(R"(/storage/exports/([^/]+)/(\d+))");
        std::smatch m;
        if (!std::regex_match(req.path, m, part)) {
            res.status = 404;
            return;
        }
        if (!req.get_header_value("Authorization").empty()) violation("export part: the storage host was sent a token");
        if (!req.has_param("sig")) violation("export part: the link lost its signature");
        const auto it = exports.find(m[1]);
        const std::size_t ordinal = std::stoul(m[2]);
        if (it == exports.end() || ordinal == 0 || ordinal > it->second.parts.size()) {
            res.status = 404;
            return;
        }
        res.status = 200;
        res.set_content(it->second.parts[ordinal - 1].cipher, "application/octet-stream");
    }
};

namespace {

// Key generation dominates start-up; every server of a test program shares one set.
struct TestMaterial {
    Pkey ca_key, tls_key, mf_key, other_key;
    Cert ca_cert, tls_cert, mf_cert, other_cert;
};
const TestMaterial& test_material() {
    static const TestMaterial material = [] {
        TestMaterial m;
        m.ca_key = rsa_key(2048);
        m.ca_cert = make_cert(m.ca_key.get(), "Fakton Test CA", nullptr, nullptr, true, 1);
        m.tls_key = rsa_key(2048);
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
    if (std::fclose(out) != 0 || !written)
        throw std::runtime_error(who + ": the CA bundle " + path.string() + " was not written whole");
}

}  // namespace

std::unique_ptr<httplib::SSLServer> make_test_tls_server(const std::filesystem::path& ca_pem) {
    const TestMaterial& material = test_material();
    write_ca_bundle(ca_pem, material.ca_cert.get(), "test TLS");
    auto server = std::make_unique<httplib::SSLServer>(material.tls_cert.get(), material.tls_key.get());
    if (!server->is_valid()) throw std::runtime_error("test TLS: server not valid");
    return server;
}

FakeKsef::FakeKsef() : state_(std::make_shared<State>()) {
    State* s = state_.get();
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
        s->test = std::string(info->test_suite_name()) + "." + info->name();
    s->dir = std::filesystem::temp_directory_path() / ("fake-ksef-" + random_hex(12));
    std::filesystem::create_directories(s->dir);
    const TestMaterial& material = test_material();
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
    s->server->set_keep_alive_timeout(1);
    s->server->set_tcp_nodelay(true);
    auto handler = [s](const httplib::Request& req, httplib::Response& res) { s->handle(req, res); };
    s->server->Get(".*", handler);
    s->server->Post(".*", handler);
    s->port = serve_on_loopback(*s->server, s->thread, "fake KSeF");
}

FakeKsef::~FakeKsef() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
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
    std::error_code ignored;
    std::filesystem::remove_all(state_->dir, ignored);
}

std::string FakeKsef::base_address() const { return "https://127.0.0.1:" + std::to_string(state_->port); }
std::string FakeKsef::base_url() const { return base_address() + "/v2"; }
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
    if (!codes.empty()) state_->auth_codes = std::move(codes);
}

std::string FakeKsef::access_token() const {
    std::lock_guard lock(state_->mutex);
    return state_->last_access;
}

std::string FakeKsef::refresh_token() const {
    std::lock_guard lock(state_->mutex);
    return state_->last_refresh;
}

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

std::vector<std::uint8_t> FakeKsef::mf_certificate_der() const { return cert_der(state_->mf_cert.get()); }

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

void FakeKsef::fault_next_invoice_reply(KsefReplyFault fault, std::chrono::milliseconds delay) {
    std::lock_guard lock(state_->mutex);
    state_->reply_fault = std::make_pair(fault, delay);
}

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
    if (!codes.empty()) state_->invoice_codes = std::move(codes);
}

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
    if (invoice.invoice_reference.empty()) invoice.invoice_reference = reference("EE");
    std::lock_guard lock(state_->mutex);
    state_->keep(std::move(invoice));
}

std::vector<FakeKsefInvoice> FakeKsef::invoices() const {
    std::lock_guard lock(state_->mutex);
    return state_->invoices;
}

std::string FakeKsef::upo_for(std::string_view ksef_number) const {
    std::lock_guard lock(state_->mutex);
    const FakeKsefInvoice* invoice = state_->invoice_by("", std::string(ksef_number));
    return invoice == nullptr ? std::string() : state_->upo_document(*invoice);
}

namespace {

void collect_schema_error(void* ctx, xmlErrorPtr error) {
    auto* out = static_cast<std::string*>(ctx);
    if (error == nullptr || error->message == nullptr) return;
    *out += "line " + std::to_string(error->line) + ": " + error->message;
    if (out->back() != '\n') out->push_back('\n');
}

}  // namespace

std::string upo_schema_errors(std::string_view xml) {
    static std::once_flag once;
    static xmlSchemaPtr schema = nullptr;
    std::call_once(once, [] {
        xmlInitParser();
        const std::string path = std::string(FAKTON_SHARED_DIR) + "/ksef-reference/upo/upo-v4-3.xsd";
        xmlSchemaParserCtxtPtr parser = xmlSchemaNewParserCtxt(path.c_str());
        schema = xmlSchemaParse(parser);
        xmlSchemaFreeParserCtxt(parser);
        if (schema == nullptr) throw std::runtime_error("UPO schema not parsed");
    });
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) return "not well-formed";
    std::string errors;
    xmlSchemaValidCtxtPtr valid = xmlSchemaNewValidCtxt(schema);
    xmlSchemaSetValidStructuredErrors(valid, collect_schema_error, &errors);
    const int rc = xmlSchemaValidateDoc(valid, doc);
    xmlSchemaFreeValidCtxt(valid);
    xmlFreeDoc(doc);
    if (rc != 0 && errors.empty()) errors = "invalid (code " + std::to_string(rc) + ")";
    return errors;
}

}  // namespace fakton::test
