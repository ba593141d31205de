/*
 * Plays the KSeF API over HTTP for tests, with its own cryptography, certificates, archives and
 * request limits. A request enters State::handle, which records it, then answers it from a
 * published limit's 429, from a scripted reply, or from the built-in routes, and finally completes
 * the record with the reply that was given. One mutex guards the shared state; it is released for
 * waits, callbacks and faults, so helpers that lock it themselves must be called without it. The
 * handlers reached from route() run with it held. The recorded exchanges can be written out as
 * JSON lines, and UPO documents can be checked against their schema.
 */
#include "support/fake_ksef.hpp"
#include "support/fake_ksef_state.hpp"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <utility>

#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>
#include <libxml/parser.h>
#include <libxml/xmlschemas.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace fakton::test {

namespace fake_ksef_detail {

// ---------------------------------------------------------------- OpenSSL helpers (the peer's own)

Pkey rsa_key(int bits) {
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
    if (key == nullptr) throw std::runtime_error("fake KSeF: RSA key generation failed");
    return Pkey(key);
}

// Adds one extension, given in OpenSSL's configuration syntax, to a certificate that is not signed
// yet. X509_add_ext stores a copy, so the extension made here is still ours to free.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context tells OpenSSL which certificates a value refers to; "hash" for the subject key
    // identifier, for one, is computed from the public key of cert, which must be set by then.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("fake KSeF: certificate extension failed");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Without an issuer the certificate signs itself: signer falls back to the certificate and the
// signing key to its own key. An issuer and its key therefore belong together, since an issuer
// alone would give a signature its public key does not match.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial) {
    Cert cert(X509_new());
    // X.509 numbers versions from zero, so 2 means version 3, the one that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago, so that a small clock difference does not make it "not yet valid",
    // until 30 days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // The subject name is already filled in here; a self-signed certificate copies it as its
    // issuer name, so swapping these steps would leave the issuer empty.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (ca) {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
        // Clients match the host they connect to against these names, not the common name, so the
        // loopback address has to be listed as an IP entry.
        add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers all the fields and extensions set above.
    // X509_sign returns the signature's size, and 0 on failure.
    if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0)
        throw std::runtime_error("fake KSeF: certificate signing failed");
    return cert;
}

std::vector<std::uint8_t> cert_der(X509* cert) {
    // Given a null pointer, i2d_X509 allocates the buffer itself, which is why it is released with
    // OPENSSL_free. A negative length, its error result, becomes an empty vector.
    unsigned char* out = nullptr;
    const int length = i2d_X509(cert, &out);
    std::vector<std::uint8_t> der(out, out + std::max(length, 0));
    OPENSSL_free(out);
    return der;
}

std::string base64(std::span<const std::uint8_t> bytes) {
    // Every started group of 3 bytes gives 4 characters, and EVP_EncodeBlock adds a terminating
    // NUL. A 32-byte digest needs 4 * 11 = 44 characters and that one byte, which the resize below
    // cuts off again.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                       static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// Decodes padded base64 and returns nothing for a length that is not a multiple of 4 or for text
// the decoder rejects.
std::optional<std::vector<std::uint8_t>> unbase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 1);
    const int length = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0) return std::nullopt;
    std::size_t size = static_cast<std::size_t>(length);
    // EVP_DecodeBlock counts padding as zero bytes, so they are taken off by hand: "QQ==" decodes
    // to 3 bytes, of which 1 is real.
    if (text.ends_with("==")) size -= 2;
    else if (text.ends_with("=")) size -= 1;
    out.resize(size);
    return out;
}

// RSA-OAEP with SHA-256 both as the digest and in the mask function; the sender must use the same
// pair, or decryption fails and the result is empty.
std::optional<std::vector<std::uint8_t>> oaep_decrypt(EVP_PKEY* key, std::span<const std::uint8_t> cipher) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    std::optional<std::vector<std::uint8_t>> result;
    std::size_t length = 0;
    // This first decrypt call has no output buffer and only asks for the largest possible size.
    // The second call does the work and sets length to the real size, to which plain is then cut.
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
    // OpenSSL reads 32 key bytes and 16 IV bytes through bare pointers, so other sizes have to be
    // turned away before the call.
    if (key.size() != 32 || iv.size() != 16) return std::nullopt;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // One spare block, because EVP_DecryptUpdate may need more room than the input's own size.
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

// The counterpart of aes_cbc_decrypt, without its size check: the caller must pass a 32-byte key
// and a 16-byte IV.
std::string aes_cbc_encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv, std::string_view plain) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Padding adds 1 to 16 bytes, a whole block when the text already ends on one: 16 bytes of
    // text become 32 of ciphertext. The 32 spare bytes cover that, and the resize below cuts to
    // the true size.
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
    // libarchive writes into this fixed block and cannot grow it, so it is sized beforehand: 1 MiB
    // for the archive's own structures, plus each file's content and 512 bytes for its headers. It
    // must not be resized once it has been opened for writing.
    std::vector<char> buffer(1 << 20);
    for (const auto& file : files) buffer.resize(buffer.size() + file.second.size() + 512);
    std::size_t used = 0;
    archive* zip = archive_write_new();
    archive_write_set_format_zip(zip);
    archive_write_open_memory(zip, buffer.data(), buffer.size(), &used);
    for (const auto& [name, content] : files) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.c_str());
        // The size is declared before the header is written, and archive_write_data takes no more
        // than that many bytes for the entry.
        archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_write_header(zip, entry);
        archive_write_data(zip, content.data(), content.size());
        archive_entry_free(entry);
    }
    // Closing writes the central directory, so used is complete only after this call; reading the
    // buffer earlier would give an archive that cannot be opened properly.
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
    // One random byte for each digit, of which only the low four bits are used. That works for odd
    // counts too, and each digit is equally likely because 256 divides evenly by 16.
    std::vector<unsigned char> bytes(digits);
    RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
    std::string out;
    for (unsigned char b : bytes) out += hex[b & 0x0F];
    return out;
}

std::string utc_now(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // gmtime_r fills a local tm, whereas gmtime would share one between the server's threads.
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
        // Each character is replaced on its own in a single pass, so the ampersand of an entity
        // just written is not escaped again. The apostrophe stays as it is, so attribute values
        // need double quotes.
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
    // Matches the element with or without a namespace prefix, but only without attributes or child
    // elements: for "Code", <a:Code>12</a:Code> gives "12". The name goes into the pattern
    // unescaped. The text comes back with its entities still in place, and a missing element looks
    // the same as an empty one.
    const std::regex pattern("<(?:[A-Za-z0-9_]+:)?" + name + ">([^<]*)</");
    std::smatch match;
    if (std::regex_search(xml, match, pattern)) return match[1];
    return {};
}

Json status_json(std::uint32_t code, std::string_view description) {
    return Json{{"code", code}, {"description", description}};
}

Json interrupted_status(std::uint32_t code) {
    // Only 550 has a wording and details of its own here; another code gets the general text with
    // its number in it.
    if (code != 550) return status_json(code, "Nieznany błąd (" + std::to_string(code) + ")");
    Json status = status_json(code, "Operacja została anulowana przez system");
    status["details"] = Json::array({"Przetwarzanie zostało przerwane z przyczyn wewnętrznych systemu. Spróbuj ponownie"});
    return status;
}

// Appends the exchanges as JSON lines to a file of their own in `folder`; bodies that are not
// text (export parts) are left out.
void write_exchanges(const std::string& folder, const std::string& test, const std::vector<KsefRequest>& exchanges) {
    // An error is not reported here: if the folder cannot be made, the stream does not open and
    // the check after the last line throws.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    // A random name gives each call its own file, so tests running side by side do not write into
    // one another's.
    const auto path = std::filesystem::path(folder) / ("exchanges-" + random_hex(16) + ".jsonl");
    std::ofstream out(path);
    auto headers = [](const std::vector<std::pair<std::string, std::string>>& list) {
        Json object = Json::object();
        for (const auto& [key, value] : list) {
            std::string name = key;
            // Header names are case-insensitive, so they are lowered to give one spelling in the
            // record. A header that occurs twice keeps its last value, as the names are keys of a
            // JSON object.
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
        if (exchange.at_ms) line["at_ms"] = *exchange.at_ms;
        // What a binary body states about itself is judged by its hash.
        if (binary) line["reply_sha256"] = sha256_b64(exchange.reply_body);
        // Present only when the exchange carried a document that was decrypted; the size and hash
        // are those of the decrypted text.
        if (exchange.plain) {
            line["plain_size"] = exchange.plain->size();
            line["plain_sha256"] = sha256_b64(*exchange.plain);
            line["plain"] = *exchange.plain;
        }
        // Bytes that are not valid UTF-8 are replaced; with the default handler dump() would throw
        // on them and the remaining exchanges would be lost.
        out << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
    }
    // Flushing first brings out errors that are still hidden in the buffer, and a file that never
    // opened fails here too.
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace fake_ksef_detail

using namespace fake_ksef_detail;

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

// Reads the description once, on first use, and keeps the compiled patterns for the rest of the
// run. If the file cannot be parsed the exception leaves the list unset, so the next call tries
// again.
const std::vector<PublishedLimit>& published_limits() {
    static const std::vector<PublishedLimit> limits = [] {
        std::vector<PublishedLimit> out;
        std::ifstream in(std::string(FAKTON_SHARED_DIR) + "/ksef-reference/open-api.json");
        const Json spec = Json::parse(in);
        // Takes the word after the last "|" of the 429 description, the final cell of a table row:
        // "a | b" gives "b".
        static const std::regex group_cell(R"(\|\s*(\w+)\s*$)");
        for (const auto& [tmpl, item] : spec.at("paths").items()) {
            std::string pattern;
            std::size_t literal = 0;
            // Turns a path template into a pattern, one segment at a time from behind the leading
            // slash: "/sessions/{ref}/invoices" becomes "/sessions/[^/]+/invoices" with 2 literal
            // parts. For the last segment find() returns npos, which min() brings down to the
            // size, and end + 1 then ends the loop.
            for (std::size_t pos = 1; pos <= tmpl.size();) {
                const std::size_t end = std::min(tmpl.find('/', pos), tmpl.size());
                const std::string part = tmpl.substr(pos, end - pos);
                if (part.starts_with('{')) {
                    pattern += "/[^/]+";
                } else {
                    // Fixed segments are escaped, so that a dot or a plus in the path matches only
                    // itself.
                    pattern += "/" + std::regex_replace(part, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
                    ++literal;
                }
                pos = end + 1;
            }
            for (const auto& [method, operation] : item.items()) {
                // A path item may also hold entries that are not operations, and an operation
                // without limits is left out, so its requests are never counted.
                if (!operation.is_object() || !operation.contains("x-rate-limits")) continue;
                const Json& numbers = operation["x-rate-limits"];
                PublishedLimit limit{.path = std::regex(pattern),
                                     .method = method,
                                     .group = method + " " + tmpl,
                                     .literal_parts = literal,
                                     .per_second = numbers.value("perSecond", 0u),
                                     .per_minute = numbers.value("perMinute", 0u),
                                     .per_hour = numbers.value("perHour", 0u)};
                // The description writes methods in lower case while requests carry them in upper
                // case. The group name above keeps the lower-case form, as it serves only as a
                // key.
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
        // Only a strictly better match replaces the current one, so the first of two equally
        // specific templates stays.
        if (best == nullptr || limit.literal_parts > best->literal_parts) best = &limit;
    }
    return best;
}

// ---------------------------------------------------------------- the server

// Seconds until the request's group may be asked again, when it is past a published limit;
// otherwise the request is counted.
std::optional<std::uint64_t> FakeKsef::State::over_published_limit(const std::string& method, const std::string& path) {
    // Expects the caller to hold the mutex, as handle() does, because it reads and changes the
    // request times of the group.
    const PublishedLimit* limit = published_limit_for(method, path);
    if (limit == nullptr) return std::nullopt;
    // Keyed by group, not by path, so operations that share a group use up one another's
    // allowance.
    auto& seen = group_requests[limit->group];
    const auto at = now();
    while (!seen.empty() && at - seen.front() >= std::chrono::hours(1)) seen.pop_front();
    // Checked from the shortest window up; the first one that is full decides the wait.
    const std::pair<std::uint32_t, std::chrono::seconds> windows[] = {
        {limit->per_second, std::chrono::seconds(1)},
        {limit->per_minute, std::chrono::seconds(60)},
        {limit->per_hour, std::chrono::seconds(3600)}};
    for (const auto& [allowed, span] : windows) {
        // A limit of 0 means none was published for this window.
        if (allowed == 0) continue;
        const auto in_window = std::count_if(seen.begin(), seen.end(), [&](auto t) { return at - t < span; });
        if (static_cast<std::uint32_t>(in_window) < allowed) continue;
        // The request that frees a place is the allowed-th from the newest.
        const auto frees = *(seen.end() - allowed) + span;
        // With 2 allowed per second and requests at 0.0 s and 0.4 s, one at 0.7 s is refused: the
        // older leaves the window at 1.0 s, and the 0.3 s left are rounded up to 1. At least 1 is
        // returned, so the client is never told to retry after 0 seconds.
        return static_cast<std::uint64_t>(
            std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(frees - at).count()));
    }
    // Only a request that passes all the windows is counted, so retries during a wait do not make
    // it longer.
    seen.push_back(at);
    return std::nullopt;
}

// Names the kind of bearer token by looking it up among those held in the state: empty without an
// Authorization header, "unknown" when no list has it. It reads shared maps, so the caller holds
// the mutex.
std::string FakeKsef::State::token_kind(const httplib::Request& req) const {
    if (req.get_header_value("Authorization").empty()) return {};
    const std::string token = bearer(req);
    if (access_tokens.contains(token)) return "access";
    if (refresh_tokens.contains(token)) return "refresh";
    for (const auto& [ref, operation] : auth_operations)
        if (operation.token == token) return "authentication";
    return "unknown";
}

void FakeKsef::State::handle(const httplib::Request& req, httplib::Response& res) {
    std::string path = req.path;
    // Drops three characters, not four, to keep the slash: "/v2/sessions" becomes "/sessions".
    // Other paths, such as those under /storage/, stay whole.
    if (path.starts_with("/v2/")) path = path.substr(3);
    std::optional<KsefReply> scripted;
    std::optional<std::string> plain;  // the document an invoice send carried, decrypted
    bool limited = false;  // the reply is the published limit's 429
    std::size_t index = 0;
    {
        std::lock_guard lock(mutex);
        // The place is remembered as an index because other requests may be appended before this
        // one is answered; the reply is filled in through it at the end.
        index = requests.size();
        KsefRequest recorded{.method = req.method, .target = req.target, .path = path, .headers = {}, .body = req.body};
        // Judged on arrival, before a handler has had a chance to change the tokens.
        recorded.token_kind = token_kind(req);
        // By the client's clock where its test runs it on one; the real clock otherwise.
        const auto now = clock ? clock() : std::chrono::system_clock::now();
        recorded.at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
        for (const auto& [key, value] : req.headers) {
            // httplib adds these four to the headers itself; the client did not send them.
            if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") continue;
            recorded.headers.emplace_back(key, value);
        }
        requests.push_back(std::move(recorded));
        // Limits come before the script, and a refused request skips the loop below, so the
        // scripted reply waits for the next request that gets through.
        if (enforce_limits && req.path.starts_with("/v2/")) {
            if (auto wait = over_published_limit(req.method, path)) {
                scripted = KsefReply::rate_limited(std::to_string(*wait));
                limited = true;
            }
        }
        // The first entry whose route occurs anywhere in the path is taken, an empty route
        // matching every path, and it is used once. Entries for other routes are passed over and
        // keep their order.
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
            // Waiting releases the mutex, so other requests are served meanwhile, and stopping
            // ends the delay early so that shutdown need not sit it out.
            wake.wait_for(lock, scripted->delay, [this] { return stopping; });
        }
        res.status = scripted->status;
        for (const auto& [key, value] : scripted->headers) res.set_header(key, value);
        if (!scripted->body.empty()) res.set_content(scripted->body, scripted->content_type);
        // Called without the mutex, which this function takes itself.
        note_scripted_verdict(req.method, path, scripted->body);
    } else {
        std::optional<std::pair<KsefReplyFault, std::chrono::milliseconds>> fault;
        std::optional<KsefReply> taken_instead;
        std::function<void()> taken;
        {
            static const std::regex online_post(R"(/sessions/online/([^/]+)/invoices)");
            std::unique_lock lock(mutex);
            // Held in front of KSeF: KSeF reads it only after the hold, in the state it has then.
            if (hold_next_post && req.method == "POST" && std::regex_match(path, online_post)) {
                // Taking the value out makes the hold apply to one post only; others that arrive
                // meanwhile go straight through.
                const auto hold = *std::exchange(hold_next_post, std::nullopt);
                ++held_posts;
                wake.notify_all();
                // The release count is captured when the wait begins, so only a later release ends
                // it. The wait is also over when the time runs out or the server stops, and it
                // lets go of the mutex meanwhile.
                wake.wait_for(lock, hold, [this, at = releases] { return stopping || releases != at; });
                --held_posts;
            }
            // Cleared so that a document left by an earlier request is not recorded with this one.
            last_plain.reset();
            if (req.path.starts_with("/v2/")) route(req, path, res);
            else if (req.path.starts_with("/storage/")) storage(req, res);
            else bad_request(res, "no route outside /v2: " + req.path);
            static const std::regex online_invoices(R"(/sessions/online/([^/]+)/invoices)");
            // The one-time hooks below fire only for an invoice accepted with 202; a refused one
            // leaves them armed for the next.
            const bool invoice_taken =
                req.method == "POST" && std::regex_match(path, online_invoices) && res.status == 202;
            if (reply_fault && invoice_taken) fault = std::exchange(reply_fault, std::nullopt);
            if (taken_reply && invoice_taken) taken_instead = std::exchange(taken_reply, std::nullopt);
            if (on_invoice_taken && invoice_taken) taken = std::exchange(on_invoice_taken, nullptr);
            plain = std::exchange(last_plain, std::nullopt);
        }
        // Runs after the lock is released, so the callback may use the fake, or take its time,
        // without blocking other requests.
        if (taken) taken();
        if (fault) apply_fault(*fault, res);
        if (taken_instead) {
            // KSeF holds the document; what stands in front of it answers otherwise.
            std::lock_guard lock(mutex);
            off_contract = true;
            res.status = taken_instead->status;
            res.headers.clear();
            for (const auto& [key, value] : taken_instead->headers) res.set_header(key, value);
            res.body.clear();
            if (!taken_instead->body.empty()) res.set_content(taken_instead->body, taken_instead->content_type);
        }
    }
    // The second half of the record: until this point a request that is held or delayed is listed
    // without its reply.
    std::lock_guard lock(mutex);
    KsefRequest& recorded = requests[index];
    recorded.reply_status = res.status;
    recorded.reply_type = res.get_header_value("Content-Type");
    recorded.reply_body = res.body;
    for (const auto& [key, value] : res.headers) recorded.reply_headers.emplace_back(key, value);
    // A 429 from the published limits travels as a KsefReply as well, but it is not something the
    // test scripted.
    recorded.scripted = scripted.has_value() && !limited;
    recorded.plain = std::move(plain);
    recorded.fault = (scripted && scripted->fault) || std::exchange(off_contract, false);
}

// A scripted status answer that refuses an invoice means KSeF does not hold it: a later copy
// of it is no duplicate.
void FakeKsef::State::note_scripted_verdict(const std::string& method, const std::string& path,
                                            const std::string& body) {
    static const std::regex invoice_status(R"(/sessions/([^/]+)/invoices/([^/]+))");
    std::smatch m;
    if (method != "GET" || !std::regex_match(path, m, invoice_status)) return;
    // Parsing without exceptions yields a discarded value for a body that is not JSON; that is no
    // object, so the next line returns.
    const Json answer = Json::parse(body, nullptr, false);
    if (!answer.is_object() || !answer.contains("status") || !answer["status"].is_object()) return;
    const auto code = answer["status"].value("code", 0u);
    std::lock_guard lock(mutex);
    // Codes below 300, and a missing code read as 0, change nothing. A scripted 440, for example,
    // is stored under the invoice reference, the second part of the path.
    if (code >= 300) final_codes[m[2]] = code;
}

// The document is already held; only its reply goes wrong.
void FakeKsef::State::apply_fault(const std::pair<KsefReplyFault, std::chrono::milliseconds>& fault,
                                  httplib::Response& res) {
    // A late reply arrives complete after the delay, or sooner when the server stops, and does not
    // count as off contract.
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
    // Size and type are read before the body is cleared, because the header fields must still
    // announce the full reply. The provider then returns false at once, which makes httplib give
    // up on the connection.
    const std::string body = res.body;
    const std::string type = res.get_header_value("Content-Type");
    res.body.clear();
    res.set_content_provider(body.size(), type, [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
}

// Picks the handler by method and path while handle() holds the mutex, so a handler must not lock
// it again. The patterns are static and so are compiled once, and each is matched against the
// whole path.
void FakeKsef::State::route(const httplib::Request& req, const std::string& path, httplib::Response& res) {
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
    if (post && path == "/invoices/query/metadata") return query_metadata(req, res);
    // No POST gets past this line; what follows serves GET, and any other method is treated the
    // same way.
    if (post) return bad_request(res, "unknown route POST " + path);
    if (std::regex_match(path, m, upo)) return get_upo(req, m[1], m[2], res);
    if (std::regex_match(path, m, session_invoices)) return list_session_invoices(req, m[1], res);
    if (std::regex_match(path, m, invoice_status)) return get_invoice_status(req, m[1], m[2], res);
    if (path == "/sessions") return list_sessions(req, res);
    static const std::regex session_ref(R"(/sessions/([^/]+))");
    // "online" and "batch" are fixed path names, not session references; without this check GET
    // /sessions/online would be looked up as a session instead of ending as an unknown route.
    if (std::regex_match(path, m, session_ref) && m[1] != "online" && m[1] != "batch")
        return session_status(req, m[1], res);
    if (std::regex_match(path, m, invoice_by_number)) return get_invoice(req, m[1], res);
    if (std::regex_match(path, m, export_ref)) return export_status(req, m[1], static_cast<std::uint16_t>(port), res);
    if (std::regex_match(path, m, auth_status)) return poll(req, m[1], res);
    bad_request(res, "unknown route GET " + path);
}

namespace {

// Called by libxml2 for each finding; ctx is the string that upo_schema_errors passes in, which
// gains one line per error. A newline is added only where the message lacks one.
void collect_schema_error(void* ctx, xmlErrorPtr error) {
    auto* out = static_cast<std::string*>(ctx);
    if (error == nullptr || error->message == nullptr) return;
    *out += "line " + std::to_string(error->line) + ": " + error->message;
    if (out->back() != '\n') out->push_back('\n');
}

}  // namespace

// Returns an empty string for a valid document and otherwise the findings, one per line. The
// schema is parsed on first use and kept for the whole process.
std::string upo_schema_errors(std::string_view xml) {
    static std::once_flag once;
    static xmlSchemaPtr schema = nullptr;
    // If this throws, the flag stays unset and the next call tries to parse again; a null schema
    // is never used for validation.
    std::call_once(once, [] {
        xmlInitParser();
        const std::string path = std::string(FAKTON_SHARED_DIR) + "/ksef-reference/upo/upo-v4-3.xsd";
        xmlSchemaParserCtxtPtr parser = xmlSchemaNewParserCtxt(path.c_str());
        schema = xmlSchemaParse(parser);
        xmlSchemaFreeParserCtxt(parser);
        if (schema == nullptr) throw std::runtime_error("UPO schema not parsed");
    });
    // XML_PARSE_NONET stops the parser from fetching anything over the network, and the other two
    // flags keep its messages off stderr, as the return value already tells of a failure.
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) return "not well-formed";
    std::string errors;
    xmlSchemaValidCtxtPtr valid = xmlSchemaNewValidCtxt(schema);
    xmlSchemaSetValidStructuredErrors(valid, collect_schema_error, &errors);
    const int rc = xmlSchemaValidateDoc(valid, doc);
    xmlSchemaFreeValidCtxt(valid);
    xmlFreeDoc(doc);
    // A failure that came without a message must not look like success, since an empty string
    // means valid.
    if (rc != 0 && errors.empty()) errors = "invalid (code " + std::to_string(rc) + ")";
    return errors;
}

}  // namespace fakton::test
