/*
 * Answers the login routes and the public-key list of the fake server. A login runs in order: a
 * challenge is stored with its timestamp, one of the two login handlers checks its proof against
 * that challenge and opens an operation, polling reports the operation's status, and redeeming
 * trades it once for an access and a refresh token. The operation's own token is the bearer for
 * polling and redeeming, and the refresh token is the bearer for later access tokens. The handlers
 * share the maps and sets in State, and the poll count kept in each operation picks the status
 * code it has reached.
 */
#include "support/fake_ksef_state.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/x509.h>

namespace fakton::test {

using namespace fake_ksef_detail;

// ---------------------------------------------------------------- authentication and the public keys

void FakeKsef::State::challenge(const httplib::Request& req, httplib::Response& res) {
    // The operation defines no request body.
    if (!req.body.empty()) violation("challenge: a body was sent where the operation defines none");
    const std::string value = utc_now("%Y%m%d") + "-CR-" + random_hex(10) + "-" + random_hex(10) + "-" + random_hex(2);
    // Read from the clock once, so the number stored and the number sent are the same. The token
    // login rebuilds the expected text from the stored one, and a second reading could differ by a
    // millisecond and refuse a right token.
    const auto ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    challenges[value] = ms;
    reply_json(res, 200, Json{{"challenge", value}, {"timestamp", utc_now("%Y-%m-%dT%H:%M:%S.000+00:00")},
                              {"timestampMs", ms}, {"clientIp", "127.0.0.1"}});
}

// Both logins end here with a 202, even when `accepted` is false: a wrong token is not refused at
// once but shows as status 450 when the operation is polled.
void FakeKsef::State::start_operation(httplib::Response& res, bool accepted, bool xades_login) {
    const std::string ref = reference("AU");
    const std::string token = "auth-" + random_hex(24);
    // The poll count starts at 0, which redeem takes as not yet confirmed, so a client has to poll
    // at least once before it can redeem.
    auth_operations[ref] =
        AuthOperation{.token = token, .polls = 0, .accepted = accepted, .redeemed = false, .xades = xades_login};
    reply_json(res, 202, Json{{"referenceNumber", ref},
                              {"authenticationToken", {{"token", token}, {"validUntil", "2099-01-01T00:00:00Z"}}}});
}

// A request that is malformed or does not decrypt gets a 400 and opens no operation. One that
// decrypts to the wrong text still opens one, marked as not accepted.
void FakeKsef::State::ksef_token_auth(const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Content-Type") != "application/json")
        return bad_request(res, "ksef-token: Content-Type is not application/json");
    // Parsed with exceptions off: broken JSON gives a discarded value, which is not an object, so
    // it falls to the same 400 as a missing member.
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("challenge") || !body.contains("contextIdentifier") ||
        !body.contains("encryptedToken"))
        return bad_request(res, "ksef-token: missing member");
    const auto known = challenges.find(body["challenge"].get<std::string>());
    if (known == challenges.end()) return bad_request(res, "ksef-token: unknown challenge");
    const auto& context = body["contextIdentifier"];
    // Noted before the token is decrypted, so a login refused below still leaves its context here.
    // Type "Nip" with value "123" is kept as "Nip:123".
    contexts.push_back(context.value("type", "") + ":" + context.value("value", ""));
    auto cipher = unbase64(body["encryptedToken"].get<std::string>());
    if (!cipher) return bad_request(res, "ksef-token: encryptedToken is not Base64");
    auto plain = oaep_decrypt(mf_key.get(), *cipher);
    if (!plain) return bad_request(res, "ksef-token: encryptedToken does not decrypt");
    const std::string text(plain->begin(), plain->end());
    // The plain text has to be the token, a bar and the challenge's milliseconds: for the token
    // "abc" and a stored 1750932000000 it is "abc|1750932000000".
    start_operation(res, text == ksef_token + "|" + std::to_string(known->second), false);
}

// The cheap checks come first, as the signature check starts a process. Only a document that
// passes them all is kept and opens an operation, which is accepted from the start, so its polls
// follow auth_codes alone.
void FakeKsef::State::xades_auth(const httplib::Request& req, httplib::Response& res) {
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
std::optional<std::string> FakeKsef::State::signature_failure(const std::string& document) const {
    // The random part of the name keeps two checks from writing to the same file.
    const std::filesystem::path file = dir / ("signed-" + random_hex(8) + ".xml");
    {
        // The block closes the stream, so the whole document is on disk before xmlsec1 opens it.
        std::ofstream out(file, std::ios::binary);
        out << document;
    }
    // The id-attr option makes Id an identifier on SignedProperties, without which the signature's
    // reference to that element would not resolve. With --insecure the certificate's chain is not
    // checked, only the signature. The pipe carries standard output alone, so the error stream is
    // joined to it.
    const std::string command = "xmlsec1 --verify --insecure --id-attr:Id "
                                "'http://uri.etsi.org/01903/v1.3.2#:SignedProperties' '" +
                                file.string() + "' 2>&1";
    std::string said;
    // Stays -1 when the pipe cannot be opened, so a check that never ran counts as a failure.
    int status = -1;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        // The output is read to its end before pclose, which waits for the process to finish and
        // gives its exit status.
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) said += buffer;
        status = ::pclose(pipe);
    }
    std::error_code ignored;
    // The overload with an error code does not throw, so a file that cannot be removed leaves the
    // verdict as it is.
    std::filesystem::remove(file, ignored);
    if (status == 0) return std::nullopt;
    return said.empty() ? std::string("xmlsec1 did not run") : said.substr(0, 400);
}

// Null for an unknown reference and for a wrong bearer alike, so poll answers both with the same
// 401. The pointer leads into the map: what poll counts is kept in the stored operation.
FakeKsef::State::AuthOperation* FakeKsef::State::operation_for(const httplib::Request& req, const std::string& ref) {
    const auto it = auth_operations.find(ref);
    if (it == auth_operations.end() || it->second.token != bearer(req)) return nullptr;
    return &it->second;
}

void FakeKsef::State::poll(const httplib::Request& req, const std::string& ref, httplib::Response& res) {
    AuthOperation* operation = operation_for(req, ref);
    if (operation == nullptr) return unauthorized(res);
    // The last code repeats once the list is used up: with {100, 200} the polls answer 100, 200,
    // 200 and so on. The list must hold at least one code, as size() - 1 wraps round on an empty
    // one.
    std::uint32_t code = auth_codes[std::min(operation->polls, auth_codes.size() - 1)];
    ++operation->polls;
    // Only a 200 is turned into the refusal. With {100, 200} a wrong token still sees 100 first
    // and then 450.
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
        case 500:
        case 550: status = interrupted_status(code); break;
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

// Earlier tokens stay in the sets, so a refresh does not end the access token before it. Without
// `with_refresh` the reply has no refresh token and the client goes on with the one it holds.
void FakeKsef::State::issue_tokens(httplib::Response& res, bool with_refresh) {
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

void FakeKsef::State::redeem(const httplib::Request& req, httplib::Response& res) {
    if (!req.body.empty()) return bad_request(res, "redeem: body must be empty");
    // The request names no operation, so it is found by its bearer token.
    for (auto& [ref, operation] : auth_operations) {
        if (operation.token != bearer(req)) continue;
        // The code the latest poll looked up: poll has already counted itself, hence the minus
        // one. With {100, 200}, one poll gives index 0 and code 100, which is refused, and two
        // polls give 200. A refused token reads 200 here as well, so `accepted` is tested on its
        // own.
        const std::uint32_t last = auth_codes[std::min(operation.polls == 0 ? 0 : operation.polls - 1,
                                                       auth_codes.size() - 1)];
        if (operation.polls == 0 || last != 200 || !operation.accepted || operation.redeemed)
            return bad_request(res, "redeem: authentication not confirmed or already redeemed");
        operation.redeemed = true;
        return issue_tokens(res, true);
    }
    unauthorized(res);
}

void FakeKsef::State::refresh(const httplib::Request& req, httplib::Response& res) {
    if (!refresh_tokens.contains(bearer(req))) return unauthorized(res);
    issue_tokens(res, false);
}

void FakeKsef::State::certificates(httplib::Response& res) {
    Json list = Json::array();
    for (const auto& entry : key_entries) {
        std::vector<std::uint8_t> der;
        if (entry.kind == FakeKeyEntry::Kind::bare_key) {
            // With a null pointer i2d_PUBKEY allocates the buffer itself, so it is copied and then
            // given back with OPENSSL_free. A failure returns a negative length, which max turns
            // into an empty key.
            unsigned char* out = nullptr;
            const int length = i2d_PUBKEY(mf_key.get(), &out);
            der.assign(out, out + std::max(length, 0));
            OPENSSL_free(out);
        } else {
            der = cert_der(entry.kind == FakeKeyEntry::Kind::ministry ? mf_cert.get() : other_cert.get());
        }
        const std::string text(der.begin(), der.end());
        // Both ids are hashes of the listed bytes plus a fixed word, so they stay the same from
        // call to call, and the differing words keep the two apart.
        const std::string id = sha256_b64(text + "certificate");
        list.push_back(Json{{"certificate", base64(der)}, {"certificateId", id},
                            {"publicKeyId", sha256_b64(text + "key")}, {"validFrom", entry.valid_from},
                            {"validTo", entry.valid_to}, {"usage", entry.usages}});
    }
    reply_json(res, 200, list);
}

}  // namespace fakton::test
