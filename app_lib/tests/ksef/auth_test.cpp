/*
 * Drives the KSeF login and session code against FakeKsef, which plays scripted replies and
 * records the requests and rule violations it sees. A login fetches a challenge, submits an
 * encrypted token or a signed document, polls the returned reference number and finally redeems
 * the access and refresh tokens, and each step needs a value from the one before. submit_token
 * covers the first half for token logins and poll_and_redeem the second half for both kinds. The
 * tests near the end need no server: they check contexts, certificate subjects and the Polish
 * messages, whose wording other code classifies.
 */
#include "ksef/auth.hpp"

#include <gtest/gtest.h>

#include "crypto/aes.hpp"
#include "crypto/base64.hpp"
#include "crypto/rsa.hpp"
#include "crypto/xades.hpp"
#include "ksef/client.hpp"
#include "ksef/credential_error.hpp"
#include "ksef/token_store.hpp"
#include "support/fa3_document.hpp"
#include "support/fake_ksef.hpp"
#include "support/keys.hpp"

namespace fakton::ksef {
namespace {

using test::FakeKsef;
using test::KsefReply;

// A wait of one millisecond keeps the polling tests quick. The number of attempts is what the
// time-out test counts, so the two must change together.
const PollSettings fast{.interval = std::chrono::milliseconds(1), .attempts = 30};

// The client talks to the fake's own address, so the fake has to outlive it. The tests declare the
// fake first, which means it is destroyed last.
std::shared_ptr<KsefClient> client_for(const FakeKsef& fake) {
    return *KsefClient::build(fake.base_url(), records::KsefEnvironment::test, fake.client_options());
}

// Challenge and token submission, as the login orchestration does them.
KsefResult<AuthTokenResponse> submit_token(KsefClient& client, const AuthContext& context, std::string_view token) {
    // There is no token to authenticate with at this stage, hence nullopt here and in the
    // submission below.
    auto challenge = client.post_empty<ChallengeResponse>("/auth/challenge", std::nullopt);
    if (!challenge) return std::unexpected(challenge.error());
    auto key = client.fetch_mf_token_key();
    if (!key) return std::unexpected(key.error());
    // The challenge's timestamp is encrypted together with the token, so the challenge must be
    // fetched first and the result belongs to that one challenge.
    auto encrypted = crypto::encrypt_ksef_token(*key, token, challenge->timestamp_ms);
    // The crypto layer reports a plain text, which is wrapped here so that callers meet a single
    // error type for every step.
    if (!encrypted) return std::unexpected(KsefError::crypto(encrypted.error()));
    return client.post<AuthTokenResponse>("/auth/ksef-token",
                                          AuthTokenRequest{.challenge = challenge->challenge,
                                                           .context_identifier = context.to_context_identifier(),
                                                           .encrypted_token = *encrypted},
                                          std::nullopt);
}

TEST(KsefAuthFlow, TokenLoginEndsWithTheRedeemedTokens) {
    FakeKsef fake;
    // Code 100 means still in progress, so this sequence makes exactly three polls, the third of
    // which succeeds. The request count below confirms it.
    fake.set_auth_status_codes({100, 100, 200});
    auto client = client_for(fake);
    const AuthContext context{AuthContext::Kind::InternalId, "5260250274-00001"};
    auto started = submit_token(*client, context, "test-ksef-token");
    ASSERT_TRUE(started.has_value()) << started.error().to_string();
    // Polling and redeeming use the temporary authentication token from the submission. The access
    // token exists only once this call has returned.
    auto tokens = poll_and_redeem(*client, started->reference_number, started->authentication_token.token.value, fast);
    ASSERT_TRUE(tokens.has_value()) << tokens.error().to_string();
    EXPECT_EQ(tokens->access_token.token.value, fake.access_token());
    EXPECT_EQ(tokens->refresh_token.token.value, fake.refresh_token());
    EXPECT_EQ(fake.requests_to("/auth/" + started->reference_number).size(), 3u);
    EXPECT_EQ(fake.requests_to("/auth/token/redeem").size(), 1u);
    // The fake notes each context as kind and value, which proves that the internal identifier was
    // sent and not the bare NIP in front of it.
    EXPECT_EQ(fake.auth_contexts(), std::vector<std::string>{"InternalId:5260250274-00001"});
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(fake.violations().empty()) << fake.violations().front();

    // The refresh token renews the access token.
    auto refreshed = client->post_empty<TokenRefreshResponse>("/auth/token/refresh", tokens->refresh_token.token.value);
    ASSERT_TRUE(refreshed.has_value());
    EXPECT_EQ(refreshed->access_token.token.value, fake.access_token());
}

TEST(KsefAuthFlow, TheLongestTokenThatCanBeSavedFitsTheKeysEncryption) {
    FakeKsef fake;
    // The suffix "|nip-52602502" has 13 characters, so the whole token is exactly
    // kMaxKsefTokenLength long. RSA can encrypt only a limited number of bytes and the timestamp
    // takes up some of them, so raising the limit may make this login fail.
    const std::string longest = std::string(kMaxKsefTokenLength - 13, 'A') + "|nip-52602502";
    // Confirms that the settings would accept this token, otherwise the test would prove nothing
    // about tokens that can be saved.
    ASSERT_TRUE(check_ksef_token_form(longest).has_value());
    fake.set_ksef_token(longest);
    auto client = client_for(fake);
    auto started = submit_token(*client, {AuthContext::Kind::Nip, "5260250274"}, longest);
    ASSERT_TRUE(started.has_value()) << started.error().to_string();
    auto tokens = poll_and_redeem(*client, started->reference_number, started->authentication_token.token.value, fast);
    EXPECT_TRUE(tokens.has_value()) << tokens.error().to_string();
}

TEST(KsefAuthFlow, AWrongTokenIsRejectedWithItsCode) {
    FakeKsef fake;
    // The scripted 200 is not reached: the fake recognises the foreign token and answers 450
    // instead.
    fake.set_auth_status_codes({100, 200});
    auto client = client_for(fake);
    auto started = submit_token(*client, {AuthContext::Kind::Nip, "5260250274"}, "someone-elses-token");
    // Submitting succeeds even with a wrong token. The refusal shows up only while polling, so
    // callers cannot treat a successful submission as a login.
    ASSERT_TRUE(started.has_value());
    auto tokens = poll_and_redeem(*client, started->reference_number, started->authentication_token.token.value, fast);
    ASSERT_FALSE(tokens.has_value());
    EXPECT_EQ(tokens.error().kind, KsefError::Kind::AuthRejected);
    EXPECT_EQ(tokens.error().auth_code, 450u);
    EXPECT_TRUE(fake.requests_to("/auth/token/redeem").empty());
    // The message is built from the arguments alone: it names production although the client was
    // made for the test environment.
    EXPECT_EQ(auth_failure_message(tokens.error(), {LoginCredential::Kind::Token, std::nullopt},
                                   {AuthContext::Kind::Nip, "5260250274"}, records::KsefEnvironment::production),
              "KSeF odrzucił token jako nieprawidłowy albo unieważniony (kod 450). Wygeneruj nowy token w kontekście "
              "firmy NIP 5260250274 w Aplikacji Podatnika KSeF (produkcja) i zapisz go w ustawieniach firmy.");
}

TEST(KsefAuthFlow, CertificateLoginSendsTheSignedDocument) {
    FakeKsef fake;
    auto client = client_for(fake);
    auto challenge = client->post_empty<ChallengeResponse>("/auth/challenge", std::nullopt);
    ASSERT_TRUE(challenge.has_value());
    const test::Bytes pkcs8 = test::generated_ec_pkcs8("P-256");
    // The certificate is made from the same key that signs below. The server checks the signature
    // against the certificate, so the two have to belong together.
    const test::Bytes certificate = test::make_certificate(pkcs8);
    auto key = crypto::parse_signing_key(pkcs8);
    ASSERT_TRUE(key.has_value());
    const std::string unsigned_xml =
        build_auth_token_request_xml(challenge->challenge, {AuthContext::Kind::Nip, "5260250274"});
    auto signed_xml = crypto::sign_xades_enveloped(unsigned_xml, *key, certificate);
    ASSERT_TRUE(signed_xml.has_value()) << signed_xml.error();
    // The signed document takes the place of the encrypted token. From the reference number
    // onwards the flow is the same as for a token login.
    auto started = client->post_xml<AuthTokenResponse>("/auth/xades-signature", *signed_xml);
    ASSERT_TRUE(started.has_value()) << started.error().to_string();
    auto tokens = poll_and_redeem(*client, started->reference_number, started->authentication_token.token.value, fast);
    ASSERT_TRUE(tokens.has_value());
    ASSERT_EQ(fake.xades_documents().size(), 1u);
    EXPECT_NE(fake.xades_documents()[0].find("<ds:Signature"), std::string::npos);
    EXPECT_TRUE(fake.violations().empty());
}

// The server checks the signature over the document it was sent: a context changed after
// signing, or a signature made with another key than the certificate's, is refused.
TEST(KsefAuthFlow, ASignedDocumentChangedAfterSigningIsRefused) {
    FakeKsef fake;
    auto client = client_for(fake);
    const test::Bytes pkcs8 = test::generated_ec_pkcs8("P-256");
    auto key = crypto::parse_signing_key(pkcs8);
    ASSERT_TRUE(key.has_value());
    // A second generated key, which does not belong to the certificate used in the loop.
    auto other = crypto::parse_signing_key(test::generated_ec_pkcs8("P-256"));
    ASSERT_TRUE(other.has_value());
    const struct {
        const char* name;
        bool other_key;
        // An empty from leaves the signed text untouched. The change is made after signing, so the
        // signature still covers the old NIP.
        std::string from, to;  // a change made to the signed text
        bool accepted;
    } cases[] = {
        {"as signed", false, "", "", true},
        {"another context", false, "<Nip>5260250274</Nip>", "<Nip>1234563218</Nip>", false},
        {"signed with another key", true, "", "", false},
    };
    for (const auto& c : cases) {
        // Each row fetches its own challenge, so that a refusal comes from the signature and not
        // from a challenge used before.
        auto challenge = client->post_empty<ChallengeResponse>("/auth/challenge", std::nullopt);
        ASSERT_TRUE(challenge.has_value()) << c.name;
        const std::string unsigned_xml =
            build_auth_token_request_xml(challenge->challenge, {AuthContext::Kind::Nip, "5260250274"});
        auto signed_xml = crypto::sign_xades_enveloped(unsigned_xml, c.other_key ? *other : *key,
                                                       test::make_certificate(pkcs8));
        ASSERT_TRUE(signed_xml.has_value()) << signed_xml.error();
        std::string sent = *signed_xml;
        if (!c.from.empty()) {
            const auto at = sent.find(c.from);
            // Makes sure the text to be changed really occurs. Without this check a new document
            // layout could leave the row unchanged.
            ASSERT_NE(at, std::string::npos) << c.name;
            sent.replace(at, c.from.size(), c.to);
        }
        auto started = client->post_xml<AuthTokenResponse>("/auth/xades-signature", sent);
        EXPECT_EQ(started.has_value(), c.accepted) << c.name;
    }
    const auto violations = fake.violations();
    // Two of the three rows are refused, and each must be refused for its signature and for no
    // other reason.
    ASSERT_EQ(violations.size(), 2u);
    for (const auto& v : violations) EXPECT_NE(v.find("the signature does not verify"), std::string::npos) << v;
}

TEST(KsefAuthPolling, FailedPollsAreToleratedUntilFiveInARow) {
    FakeKsef fake;
    auto client = client_for(fake);
    // Both reference numbers used below begin with 20, so the same replies serve the polls of
    // either run.
    auto fail = [] { return KsefReply::json(503, "").for_route("/auth/20"); };
    auto pending = [] {
        return KsefReply::auth_status(100, "Uwierzytelnianie w toku").for_route("/auth/20");
    };
    auto done = [] { return KsefReply::auth_status(200, "Uwierzytelnianie zakończone sukcesem").for_route("/auth/20"); };
    auto redeemed = KsefReply::json(
        200, R"({"accessToken":{"token":"a","validUntil":"2099-01-01T00:00:00Z"},"refreshToken":{"token":"r","validUntil":"2099-01-01T00:00:00Z"}})");

    // Eight polls fail here, but never five in a row: after four failures the pending answer sets
    // the count back to zero, and four more are tolerated before the success. If failures were
    // only added up, the first failure after the pending answer would already end the login.
    fake.script({fail(), fail(), fail(), fail(), pending(), fail(), fail(), fail(), fail(), done(), redeemed});
    auto recovered = poll_and_redeem(*client, "20250626-AU-0000000001-0000000001-01", "auth", fast);
    ASSERT_TRUE(recovered.has_value()) << recovered.error().to_string();
    EXPECT_EQ(recovered->access_token.token.value, "a");

    fake.script({fail(), fail(), fail(), fail(), fail()});
    auto failed = poll_and_redeem(*client, "20250626-AU-0000000002-0000000002-02", "auth", fast);
    ASSERT_FALSE(failed.has_value());
    // The fifth failure in a row is returned as it came. The reply had no body, so the standard
    // reason phrase serves as its text.
    EXPECT_EQ(failed.error(), KsefError::http(503, "Service Unavailable"));
    EXPECT_EQ(fake.requests_to("/auth/token/redeem").size(), 1u);  // only the first run redeemed
}

TEST(KsefAuthPolling, EveryCodeOfThePublishedStatusTableHasItsDecision) {
    // The three outcomes a caller must tell apart: tokens received, credential refused, or broken
    // off with nothing said about the credential.
    enum class Decision { done, rejected, retry_later };
    const std::vector<std::pair<std::uint32_t, Decision>> cases{
        {200, Decision::done},     {400, Decision::rejected}, {415, Decision::rejected},
        {425, Decision::rejected}, {450, Decision::rejected}, {460, Decision::rejected},
        {470, Decision::rejected}, {480, Decision::rejected}, {500, Decision::retry_later},
        {550, Decision::retry_later},
    };
    for (const auto& [code, decision] : cases) {
        // Each code gets its own fake, so the request counts start from zero.
        FakeKsef fake;
        fake.set_auth_status_codes({100, code});  // 100 always means: poll on
        auto client = client_for(fake);
        auto started = submit_token(*client, {AuthContext::Kind::Nip, "5260250274"}, "test-ksef-token");
        ASSERT_TRUE(started.has_value());
        auto tokens = poll_and_redeem(*client, started->reference_number, started->authentication_token.token.value, fast);
        // One poll for the 100 and one for the code itself: every final code stops the polling at
        // once, the retryable ones included.
        EXPECT_EQ(fake.requests_to("/auth/" + started->reference_number).size(), 2u) << code;
        if (decision == Decision::done) {
            EXPECT_TRUE(tokens.has_value()) << code;
            continue;
        }
        ASSERT_FALSE(tokens.has_value()) << code;
        EXPECT_TRUE(fake.requests_to("/auth/token/redeem").empty()) << code;
        // Both the outage check and the credential check work on the text, so rewording a message
        // can change how it is classified.
        const std::string text = tokens.error().to_string();
        if (decision == Decision::rejected) {
            EXPECT_EQ(tokens.error().kind, KsefError::Kind::AuthRejected) << code;
            EXPECT_EQ(tokens.error().auth_code, code);
            // A refusal must not read like an outage, or a bad credential would be taken for a
            // passing fault.
            EXPECT_FALSE(KsefError::is_outage_message(text)) << text;
        } else {
            // Broken off inside KSeF: no verdict on the credential, a later login may pass.
            EXPECT_NE(tokens.error().kind, KsefError::Kind::AuthRejected) << code;
            EXPECT_TRUE(KsefError::is_outage_message(text)) << text;
            EXPECT_EQ(classify_credential_error(text), std::nullopt) << text;
        }
    }
}

TEST(KsefAuthPolling, ThirtyPollsInProgressTimeOut) {
    FakeKsef fake;
    // A single code is repeated for every poll, so the login stays in progress until the attempts
    // run out.
    fake.set_auth_status_codes({100});
    auto client = client_for(fake);
    auto started = submit_token(*client, {AuthContext::Kind::Nip, "5260250274"}, "test-ksef-token");
    ASSERT_TRUE(started.has_value());
    auto tokens = poll_and_redeem(*client, started->reference_number, started->authentication_token.token.value, fast);
    ASSERT_FALSE(tokens.has_value());
    EXPECT_EQ(tokens.error().to_string(),
              "KSeF nie potwierdził uwierzytelnienia w ciągu 60 sekund. Spróbuj ponownie za chwilę.");
    // The count equals fast.attempts: there is no further poll after the last attempt.
    EXPECT_EQ(fake.requests_to("/auth/" + started->reference_number).size(), 30u);
}

TEST(KsefSessions, AnEncryptedInvoiceIsDecryptedByTheServerAndClosedSessionsAnswer) {
    FakeKsef fake;
    auto client = client_for(fake);
    auto started = submit_token(*client, {AuthContext::Kind::Nip, "5260250274"}, "test-ksef-token");
    ASSERT_TRUE(started.has_value());
    auto tokens = poll_and_redeem(*client, started->reference_number, started->authentication_token.token.value, fast);
    ASSERT_TRUE(tokens.has_value());
    const std::string access = tokens->access_token.token.value;

    // This is the key for wrapping session keys, fetched by a different call from the one
    // submit_token uses for tokens.
    auto mf_key = client->fetch_mf_session_key();
    ASSERT_TRUE(mf_key.has_value());
    // The same AES key and initialization vector must serve both the opening of the session and
    // the encryption of the invoice. The server learns them only from the opening request and
    // could not decrypt anything made with others.
    const crypto::AesKey aes = crypto::generate_aes_key();
    const crypto::AesIv iv = crypto::generate_iv();
    auto wrapped = crypto::encrypt_aes_key(*mf_key, aes);
    ASSERT_TRUE(wrapped.has_value());
    auto opened = client->post<SessionOpenResponse>(
        "/sessions/online",
        SessionOpenRequest{.form_code = {}, .encryption = {.encrypted_symmetric_key = *wrapped,
                                                           .initialization_vector = crypto::base64_encode(iv)}},
        access);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();

    const std::string xml = test::small_fa3_document("5260250274", "FV/7/2025");
    // Only a view of the bytes in xml, which therefore has to stay alive and unchanged until the
    // request has been built.
    const std::span<const std::uint8_t> plain(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size());
    const std::vector<std::uint8_t> cipher = crypto::aes_encrypt(aes, iv, plain);
    // Size and hash are sent twice, once for the plain document and once for the encrypted one.
    // Each pair has to be taken from its own bytes, because encryption changes both.
    auto sent = client->post<InvoiceSendResponse>(
        "/sessions/online/" + path_segment(opened->reference_number) + "/invoices",
        InvoiceSendRequest{.invoice_hash = crypto::sha256_base64(plain),
                           .invoice_size = xml.size(),
                           .encrypted_invoice_hash = crypto::sha256_base64(cipher),
                           .encrypted_invoice_size = cipher.size(),
                           .encrypted_invoice_content = crypto::base64_encode(cipher)},
        access);
    ASSERT_TRUE(sent.has_value()) << sent.error().to_string();
    ASSERT_TRUE(close_session(*client, opened->reference_number, access).has_value());

    ASSERT_EQ(fake.invoices().size(), 1u);
    // The document the server decrypted equals the original byte for byte, which covers the key
    // wrapping, the vector and the encryption in one comparison.
    EXPECT_EQ(fake.invoices()[0].xml, xml);
    // Asked after the session was closed, with the same access token: closing ends the sending but
    // not the reading of results.
    auto status = client->get_page<InvoiceStatusResponse>("/sessions/" + opened->reference_number + "/invoices/" +
                                                              sent->reference_number,
                                                          access);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->status.code, 200u);
    EXPECT_EQ(status->ksef_number, fake.invoices()[0].ksef_number);
    EXPECT_TRUE(fake.violations().empty()) << fake.violations().front();

    // A refused close says what KSeF said, never its raw document: the reason phrase of a 404
    // without a body, the description and code of KSeF's error document; a 429, in either
    // form, is a rate limit like on every other route.
    // The test is the client here: it asks again only once a 429's Retry-After has passed.
    auto now = std::chrono::system_clock::now();
    // The lambda holds now by reference, so adding to now later moves the fake's clock without any
    // real waiting.
    fake.set_clock([&now] { return now; });
    // One reply for each of the four close calls below, used in this order. The two 429 replies
    // differ in form but must give the same kind of error.
    fake.script({KsefReply::json(404, ""), KsefReply::exception(400, 21180, "Sesja jest już zamknięta."),
                 KsefReply::rate_limited("7"), KsefReply::rate_limited("8", false)});
    auto closed = close_session(*client, opened->reference_number, access);
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error(), KsefError::http(404, "Not Found"));
    EXPECT_EQ(close_session(*client, opened->reference_number, access).error(),
              KsefError::api("21180", "Sesja jest już zamknięta.", 400));
    EXPECT_EQ(close_session(*client, opened->reference_number, access).error(),
              KsefError::rate_limited(7, RateGroup::OnlineSession));
    // Moves the clock by exactly the 7 seconds the first 429 asked for. The next 429 then reports
    // its own wait of 8 seconds.
    now += std::chrono::seconds(7);
    EXPECT_EQ(close_session(*client, opened->reference_number, access).error(),
              KsefError::rate_limited(8, RateGroup::OnlineSession));
}

// KSeF can report a certificate fault under code 400 as well, with the cause only in the details.
// The message for 460 is taken as the model, and each of the five details sent with 400 must give
// the same text.
TEST(KsefAuthMessages, ACertificateFailureKsefSendsAs400ReadsAs460Does) {
    const AuthContext context{AuthContext::Kind::Nip, "5260250274"};
    const LoginCredential certificate{LoginCredential::Kind::Certificate, std::nullopt};
    const LoginCredential token{LoginCredential::Kind::Token, std::nullopt};
    const KsefError revoked = KsefError::auth_rejected(
        460, "Uwierzytelnianie zakończone niepowodzeniem z powodu błędu certyfikatu", {"Certyfikat odwołany"});
    const std::string as_460 = auth_failure_message(revoked, certificate, context, records::KsefEnvironment::test);
    for (const char* detail : {"Nieważny certyfikat.", "Błąd weryfikacji łańcucha certyfikatów.",
                               "Niezaufany łańcuch certyfikatów.", "Certyfikat odwołany.", "Niepoprawny certyfikat."}) {
        const KsefError as_400 = KsefError::auth_rejected(400, "Uwierzytelnianie zakończone niepowodzeniem", {detail});
        const std::string message = auth_failure_message(as_400, certificate, context, records::KsefEnvironment::test);
        EXPECT_EQ(message, as_460) << detail;
        // The kind of fault is worked out from the finished message, so a change of wording has to
        // keep it recognisable.
        EXPECT_EQ(classify_credential_error(message), CredentialErrorKind::certificate_rejected) << detail;
        // A token login is not told to replace a certificate.
        EXPECT_EQ(auth_failure_message(as_400, token, context, records::KsefEnvironment::test), as_400.to_string());
    }
    // Without a detail that names a certificate fault, a 400 keeps its plain text even for a
    // certificate login.
    const KsefError other_400 = KsefError::auth_rejected(400, "Uwierzytelnianie zakończone niepowodzeniem", {});
    EXPECT_EQ(auth_failure_message(other_400, certificate, context, records::KsefEnvironment::test),
              other_400.to_string());
}

// ---------------------------------------------------------------- context, document, messages

TEST(KsefAuthContext, FromCompanySettings) {
    // A missing or blank internal identifier falls back to the company's NIP, and spaces around a
    // filled one are trimmed. The part before the dash must equal the NIP, and "5260250274-1"
    // shows that a matching NIP is not enough: the suffix must have the right form too. Both
    // faults are errors, with no silent return to the NIP.
    const struct {
        const char* nip;
        std::optional<std::string_view> idwew;
        util::Result<AuthContext> expected;
    } cases[] = {
        {"5260250274", std::nullopt, AuthContext{AuthContext::Kind::Nip, "5260250274"}},
        {"5260250274", "   ", AuthContext{AuthContext::Kind::Nip, "5260250274"}},
        {"5260250274", " 5260250274-00012 ", AuthContext{AuthContext::Kind::InternalId, "5260250274-00012"}},
        {"5260250274", "1234567890-00001",
         std::unexpected("Zapisany identyfikator wewnętrzny jednostki '1234567890-00001' nie pasuje do NIP firmy "
                         "(5260250274) — "
                         "zaktualizuj ustawienie \"Kontekst uwierzytelniania KSeF\" w Ustawieniach firmy")},
        {"5260250274", "5260250274-1",
         std::unexpected("Zapisany identyfikator wewnętrzny jednostki '5260250274-1' ma niepoprawny format — "
                         "popraw ustawienie "
                         "\"Kontekst uwierzytelniania KSeF\" w Ustawieniach firmy")},
    };
    for (const auto& c : cases) EXPECT_EQ(AuthContext::from_company(c.nip, c.idwew), c.expected) << c.nip;
    // The display text uses the label IDWew, unlike the element name InternalId in the request
    // document.
    EXPECT_EQ((AuthContext{AuthContext::Kind::InternalId, "5260250274-00012"}.to_string()), "IDWew 5260250274-00012");
}

TEST(KsefAuthContext, TokenRequestDocumentIsOneEscapedLine) {
    // Special characters in the challenge are escaped, "a&b<c" becoming "a&amp;b&lt;c". The whole
    // string is compared because this text is what a certificate login signs.
    EXPECT_EQ(build_auth_token_request_xml("a&b<c", {AuthContext::Kind::InternalId, "5260250274-00012"}),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><AuthTokenRequest "
              "xmlns=\"http://ksef.mf.gov.pl/auth/token/2.0\"><Challenge>a&amp;b&lt;c</Challenge><ContextIdentifier>"
              "<InternalId>5260250274-00012</InternalId></ContextIdentifier><SubjectIdentifierType>certificateSubject"
              "</SubjectIdentifierType></AuthTokenRequest>");
}

TEST(KsefAuthMessages, CertificateSubjectsAndRejectionTexts) {
    using test::NameAttribute;
    const test::Bytes key = test::generated_ec_pkcs8("P-256");
    // Each inner list is one part of the subject name, and an attribute consists of its OID, the
    // ASN.1 string tag and the value. Tag 0x0C is a UTF8String and 0x13 a PrintableString.
    auto certificate = [&](const std::vector<std::vector<NameAttribute>>& rdns) {
        test::CertificateSpec spec;
        spec.subject = test::der_name(rdns);
        return test::make_certificate(key, spec);
    };
    const auto person = certificate({{{"2.5.4.3", 0x0C, "Jan"}}, {{"2.5.4.5", 0x13, "PNOPL-85010112345"}}});
    // Carries both an organisation identifier and a personal serial number, and the expected
    // subject is the organisation's NIP.
    const auto entity_first = certificate({{{"2.5.4.97", 0x0C, "VATPL-5260250274"}}, {{"2.5.4.5", 0x13, "PNOPL-85010112345"}}});
    // The prefix is right but the number is too short for a PESEL, so no subject is recognised.
    const auto nobody = certificate({{{"2.5.4.5", 0x13, "PNOPL-123"}}});
    EXPECT_EQ(cert_subject(person), (CertSubject{CertSubject::Kind::Pesel, "85010112345"}));
    EXPECT_EQ(cert_subject(entity_first), (CertSubject{CertSubject::Kind::Nip, "5260250274"}));
    EXPECT_EQ(cert_subject(nobody), std::nullopt);
    // Bytes that are no certificate at all give nullopt as well, so callers need only one check.
    EXPECT_EQ(cert_subject(std::vector<std::uint8_t>{1, 2, 3}), std::nullopt);

    const AuthContext nip{AuthContext::Kind::Nip, "5260250274"};
    const AuthContext unit{AuthContext::Kind::InternalId, "5260250274-00012"};
    const KsefError rejected415 = KsefError::auth_rejected(415, "Brak uprawnień", {});
    // Code 415 is about missing permissions, so the text says that replacing the certificate will
    // not help. The PESEL is shortened to its first four and last three digits, and the full
    // number must not appear in the message.
    EXPECT_EQ(auth_failure_message(rejected415, {LoginCredential::Kind::Certificate, cert_subject(person)}, nip,
                                   records::KsefEnvironment::test),
              "KSeF nie znalazł uprawnień osoby PESEL 8501…345 do firmy NIP 5260250274 w środowisku testowym (kod "
              "415). Certyfikat jest poprawny, wymiana go nie pomoże. Nadaj uprawnienia w Aplikacji Podatnika KSeF "
              "(test) i spróbuj ponownie. Każde środowisko ma osobne uprawnienia.");
    // A network error is no refusal, so its text is passed on. Because the context is an internal
    // identifier, a hint is added to check which context the token or certificate was made for.
    EXPECT_EQ(auth_failure_message(KsefError::network("reset"), {LoginCredential::Kind::Token, std::nullopt}, unit,
                                   records::KsefEnvironment::demo),
              "Uwierzytelnianie KSeF nie powiodło się: KSeF network error: reset Sprawdź, czy token/certyfikat został "
              "wygenerowany w kontekście identyfikatora wewnętrznego jednostki (NIP-XXXXX), a nie dla głównego "
              "NIP.");
    // 450 is a token code: with a certificate the plain text stands.
    EXPECT_EQ(auth_failure_message(KsefError::auth_rejected(450, "x", {}), {LoginCredential::Kind::Certificate, {}},
                                   nip, records::KsefEnvironment::demo),
              "Uwierzytelnianie KSeF nie powiodło się (kod 450): x.");
}

}  // namespace
}  // namespace fakton::ksef
