/*
 * Signs messages with crypto::cert_qr_sign and builds the KSeF links that carry such signatures,
 * then verifies the results with helpers from the fixtures. The first group goes straight to the
 * signer: P-256 keys must give repeatable raw signatures, RSA keys fresh PSS ones, and other keys
 * an error. The second group builds invoice and certificate links, and takes a finished
 * certificate link apart to verify its signature over the link's own text. Hosts come from process
 * environment variables, so the link tests set those through ScopedEnv before they build a link.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "crypto/base64.hpp"
#include "crypto/rsa.hpp"
#include "fixtures.hpp"
#include "ksef/upo.hpp"

namespace fakton {
namespace {

using namespace test;
using namespace test::pdf_qr;
using records::KsefEnvironment;

// The P-256 key of RFC 6979, appendix A.2.5.
const Bytes kRfcScalar = from_hex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");

// Both r and s are 64 upper-case hex digits, 32 bytes each, so they can be joined and compared
// with to_hex of a whole signature.
struct RfcVector {
    const char* message;
    const char* r;
    const char* s;
};

TEST(CertQrSign, P256MatchesTheRfc6979VectorsAndVerifies) {
    // The public key is checked before anything is signed: x then y, 128 hex digits. If the
    // fixture encoded the scalar wrongly, the test stops here instead of blaming the signer.
    const Bytes key = p256_pkcs8(kRfcScalar);
    // The fixture really is the RFC's key.
    ASSERT_EQ(p256_public_hex(key),
              "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
              "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299");
    // Exact values can be expected because RFC 6979 derives the nonce from the key and the message
    // digest. A signer with a random nonce would still verify but would not match these rows.
    for (const RfcVector& v : {
             RfcVector{"sample", "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
                       "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
             RfcVector{"test", "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
                       "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
         }) {
        SCOPED_TRACE(v.message);
        auto signature = crypto::cert_qr_sign(key, bytes_of(v.message));
        ASSERT_TRUE(signature) << signature.error();
        // The signature is raw r followed by s, not a DER sequence, so 64 bytes print as 128 hex
        // digits.
        EXPECT_EQ(to_hex(*signature), std::string(v.r) + v.s);
        EXPECT_TRUE(p256_verifies(key, bytes_of(v.message), *signature));
    }
}

// A generated key has no published signature to compare with, so repeatability, length and
// verification stand in for it.
TEST(CertQrSign, P256IsDeterministicAndVerifiesForAFreshKey) {
    const Bytes key = generated_ec_pkcs8("P-256");
    const Bytes message = bytes_of("qr-test.ksef.mf.gov.pl/certificate/Nip/5260250274/5260250274/01AB/abc");
    auto first = crypto::cert_qr_sign(key, message);
    auto second = crypto::cert_qr_sign(key, message);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    // The size does not depend on the key: r and s take 32 bytes each, even when one of them
    // starts with zero bytes.
    EXPECT_EQ(first->size(), 64U);
    EXPECT_EQ(*first, *second);
    EXPECT_TRUE(p256_verifies(key, message, *first));
    // Guards the helper itself: a verifier that accepted everything would pass the check above but
    // fail here.
    EXPECT_FALSE(p256_verifies(key, bytes_of("other"), *first));
}

// PSS mixes a random salt into each signature, so two signatures of one message differ and yet
// both must verify. Callers cannot compare RSA signatures for equality as they can P-256 ones.
TEST(CertQrSign, RsaGivesAFreshPssSignatureOfModulusLength) {
    const Bytes key = generated_rsa_pkcs8(2048);
    const Bytes message = bytes_of("host/certificate/Nip/1/1/serial/digest");
    auto first = crypto::cert_qr_sign(key, message);
    auto second = crypto::cert_qr_sign(key, message);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    // 2048 bits / 8 = 256 bytes.
    EXPECT_EQ(first->size(), 256U);
    EXPECT_NE(*first, *second);  // random salt
    EXPECT_TRUE(rsa_pss_verifies(key, message, *first));
    EXPECT_TRUE(rsa_pss_verifies(key, message, *second));
}

// A key that reads as RSA stays RSA: when signing fails, that failure is reported by itself and
// the signer does not go on to try P-256. PSS would need 32 + 32 + 2 = 66 bytes here, and a
// 512-bit modulus has 64.
TEST(CertQrSign, RsaKeyTooSmallForPssIsASigningErrorNotAP256Attempt) {
    // 64 bytes cannot hold a SHA-256 digest with a 32-byte salt.
    auto signature = crypto::cert_qr_sign(generated_rsa_pkcs8(512), bytes_of("x"));
    ASSERT_FALSE(signature);
    EXPECT_TRUE(signature.error().starts_with("RSA-PSS signing error: ")) << signature.error();
}

// When neither reading of the key works, the message holds the RSA failure first and the P-256
// failure second, so both halves are checked.
TEST(CertQrSign, OtherKeysNameBothFailures) {
    struct Case {
        const char* name;
        Bytes key;
        // A fragment expected in the ECDSA half of the message; the wording around it is left
        // open.
        const char* ecdsa_detail;
    };
    const Case cases[] = {
        {"ed25519", ed25519_pkcs8(), "ED25519"},
        {"p384", generated_ec_pkcs8("P-384"), "not P-256"},
        {"garbage", bytes_of("not a key"), "PKCS#8"},
        {"trailing byte",
         [] {
             // A valid key with one byte too many. The P-256 reader must use up the whole input,
             // so the leftover byte is refused, not ignored.
             Bytes k = p256_pkcs8(kRfcScalar);
             k.push_back(0);
             return k;
         }(),
         "trailing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto signature = crypto::cert_qr_sign(c.key, bytes_of("x"));
        ASSERT_FALSE(signature);
        const std::string& e = signature.error();
        EXPECT_TRUE(e.starts_with("Nieobsługiwany typ klucza prywatnego (nie RSA ani ECDSA P-256). Błąd RSA: ")) << e;
        EXPECT_NE(e.find(". Błąd ECDSA P-256: "), std::string::npos) << e;
        // The search starts at the ECDSA half, so a fragment that occurs only in the RSA half does
        // not count. The word "Błąd" is part of the marker because the opening sentence already
        // mentions ECDSA.
        EXPECT_NE(e.find(c.ecdsa_detail, e.find("Błąd ECDSA")), std::string::npos) << e;
        EXPECT_TRUE(e.ends_with(".")) << e;
    }
}

// The date is turned round, 2025-03-07 to 07-03-2025, and a host variable replaces only the host,
// leaving scheme and path as they are.
TEST(VerificationLinks, InvoiceLinkPerEnvironmentWithDateAndUrlSafeDigest) {
    ScopedEnv test_host(ksef::qr_host_test_env, nullptr);
    ScopedEnv demo_host(ksef::qr_host_demo_env, "");  // empty counts as unset
    ScopedEnv production_host(ksef::qr_host_production_env, "verify.example.test");
    // Holds each character that must change: + becomes -, / becomes _, and the == padding goes,
    // which gives ab-_cd-_ef.
    const std::string code = "ab+/cd+/ef==";
    struct Case {
        KsefEnvironment environment;
        const char* expected;
    };
    for (const Case& c : {
             Case{KsefEnvironment::test, "https://qr-test.ksef.mf.gov.pl/invoice/5260250274/07-03-2025/ab-_cd-_ef"},
             Case{KsefEnvironment::demo, "https://qr-demo.ksef.mf.gov.pl/invoice/5260250274/07-03-2025/ab-_cd-_ef"},
             Case{KsefEnvironment::production, "https://verify.example.test/invoice/5260250274/07-03-2025/ab-_cd-_ef"},
         }) {
        auto url = ksef::build_qr_url(c.environment, "5260250274", "2025-03-07", code);
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(*url, c.expected);
    }
    // Overrides the value production_host set earlier in this test, so the default production host
    // shows.
    ScopedEnv unset_production(ksef::qr_host_production_env, nullptr);
    EXPECT_EQ(ksef::build_qr_url(KsefEnvironment::production, "1", "2025-03-07", "A").value(),
              "https://qr.ksef.mf.gov.pl/invoice/1/07-03-2025/A");
}

// The date is split at the dashes and must give parts of 4, 2 and 2 characters. A fourth part, no
// dash at all and empty text are refused alike, and the error quotes the input.
TEST(VerificationLinks, IssueDateMustSplitIntoFourTwoTwo) {
    for (const char* date : {"2025-3-07", "25-03-07", "2025-03-07-01", "20250307", "", "2025-03-7"}) {
        auto url = ksef::build_qr_url(KsefEnvironment::test, "5260250274", date, "A");
        ASSERT_FALSE(url) << date;
        EXPECT_EQ(url.error(),
                  "Invalid issue_date format '" + std::string(date) + "', expected YYYY-MM-DD with zero-padded values");
    }
    // Only the lengths count.
    EXPECT_EQ(ksef::build_qr_url(KsefEnvironment::test, "N", "abcd-ef-gh", "A").value(),
              "https://qr-test.ksef.mf.gov.pl/invoice/N/gh-ef-abcd/A");
}

TEST(VerificationLinks, CertificateLinkCarriesASignatureOverItsOwnText) {
    ScopedEnv host(ksef::qr_host_demo_env, nullptr);
    const Bytes key = p256_pkcs8(kRfcScalar);
    auto url = ksef::build_certificate_qr_url(KsefEnvironment::demo, "Nip", "5260250274", "5260250274", "01F2",
                                              "KjH0TaS9fey70939GjeuBNAuxmXiwmiIFszGVjFYbtE", key);
    ASSERT_TRUE(url) << url.error();
    const std::string signed_text =
        "qr-demo.ksef.mf.gov.pl/certificate/Nip/5260250274/5260250274/01F2/KjH0TaS9fey70939GjeuBNAuxmXiwmiIFszGVjFYbtE";
    // An assertion, not an expectation, because the substr below throws when the link is shorter
    // than this prefix.
    ASSERT_TRUE(url->starts_with("https://" + signed_text + "/")) << *url;
    const std::string signature_text = url->substr(("https://" + signed_text + "/").size());
    // 63 of the bytes make 84 characters and the last byte makes 2 more.
    EXPECT_EQ(signature_text.size(), 86U);  // 64 bytes, URL-safe, unpadded
    EXPECT_EQ(signature_text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    std::string standard = signature_text;
    // Undoes the URL alphabet for the standard decoder; with the two padding signs the length is
    // 88, a multiple of 4.
    for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
    standard += "==";
    auto signature = crypto::base64_decode(standard);
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_TRUE(p256_verifies(key, bytes_of(signed_text), *signature));
    // Holds for a P-256 key only because its signature is deterministic; an RSA key would give a
    // new link each time.
    auto again = ksef::build_certificate_qr_url(KsefEnvironment::demo, "Nip", "5260250274", "5260250274", "01F2",
                                                "KjH0TaS9fey70939GjeuBNAuxmXiwmiIFszGVjFYbtE", key);
    EXPECT_EQ(*url, again.value());

    // The signer's error must come through unchanged. It can be compared with an error for the
    // message "x" because the text depends on the key and not on what was to be signed.
    auto refused = ksef::build_certificate_qr_url(KsefEnvironment::demo, "Nip", "1", "1", "S", "D", ed25519_pkcs8());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), crypto::cert_qr_sign(ed25519_pkcs8(), bytes_of("x")).error());
}

}  // namespace
}  // namespace fakton
