/*
 * Encrypts with public keys and lets the private half prove the result. The path starts at a
 * PKCS#8 private key: public_of wraps it in a certificate and reads the public key back, the
 * crypto code encrypts with that, and openssl_oaep_decrypt has to recover the text. Expected
 * refusals are compared by their error text, since callers see that text. The last tests turn to
 * signing keys, checked with verifiers and a fixed deterministic signature. The tests need the
 * openssl program and a shell, and they share one lazily generated 2048-bit key.
 */
#include "crypto/rsa.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "crypto/base64.hpp"
#include "crypto/keys.hpp"
#include "support/command.hpp"
#include "support/keys.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fakton {
namespace {

using namespace test;

// The openssl command line decrypts what we encrypted: the independent check of OAEP with
// SHA-256 and MGF1-SHA-256.
std::optional<std::string> openssl_oaep_decrypt(const Bytes& pkcs8, const Bytes& ciphertext) {
    TempDir dir;
    write_pkcs8_pem(dir / "key.pem", pkcs8);
    write_bytes(dir / "c.bin", ciphertext);
    // The paths are in single quotes so the shell takes them literally. Error output is discarded,
    // which leaves the exit status as the sign of failure and the output as the bare plaintext.
    auto result = run_command("openssl pkeyutl -decrypt -inkey '" + (dir / "key.pem").string() + "' -in '" +
                              (dir / "c.bin").string() +
                              "' -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256"
                              " 2>/dev/null");
    // A failed decryption must stay distinct from an empty plaintext: the tests also encrypt a
    // 0-byte message, and nullopt never compares equal to the string "".
    if (result.status != 0) return std::nullopt;
    return result.out;
}

// Shared by the tests: generating RSA keys is the slow part.
const Bytes& rsa2048() {
    // A function-local static is built once, on the first call, and lives until the program ends,
    // so the returned reference stays valid in all tests.
    static const Bytes key = generated_rsa_pkcs8(2048);
    return key;
}

// Takes the private key through a certificate, so the tests use the public key as the certificate
// parser delivers it. A parse failure is recorded and an empty key returned, because the fatal
// ASSERT macros cannot be used in a function that returns a value; the caller then runs on with
// that empty key.
crypto::RsaPublicKey public_of(const Bytes& pkcs8) {
    auto key = crypto::parse_mf_certificate(make_certificate(pkcs8));
    EXPECT_TRUE(key) << key.error();
    return key.value_or(crypto::RsaPublicKey{});
}

// OAEP with SHA-256 costs two 32-byte hashes plus 2 bytes, 66 in all. For a 2048-bit key k is 256,
// so 190 bytes is the longest message, and the loop covers empty, typical and longest.
TEST(RsaOaep, EncryptsUpToKMinus66BytesAsOpensslDecryptsIt) {
    const crypto::RsaPublicKey key = public_of(rsa2048());
    ASSERT_EQ(key.modulus.size(), 256U);
    for (std::size_t size : {0U, 32U, 190U}) {
        SCOPED_TRACE(size);
        const std::string message(size, 'm');
        auto first = crypto::rsa_encrypt_oaep(key, bytes_of(message));
        auto second = crypto::rsa_encrypt_oaep(key, bytes_of(message));
        ASSERT_TRUE(first) << first.error();
        ASSERT_TRUE(second) << second.error();
        EXPECT_EQ(first->size(), 256U);
        EXPECT_NE(*first, *second);  // fresh seed
        EXPECT_EQ(openssl_oaep_decrypt(rsa2048(), *first), message);
        EXPECT_EQ(openssl_oaep_decrypt(rsa2048(), *second), message);
    }
    // One byte over the limit: 191 + 66 = 257, which no longer fits in 256.
    auto too_long = crypto::rsa_encrypt_oaep(key, Bytes(191, 1));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), "RSA-OAEP encryption error: message too long");
}

TEST(RsaOaep, EachKeyOfSeveralEncryptsForItselfOnAnyThread) {
    // The key objects built for one call serve later ones: a key in between, or another
    // thread, must never meet the other key's.
    const Bytes other_key = generated_rsa_pkcs8(2048);
    const crypto::RsaPublicKey first = public_of(rsa2048());
    const crypto::RsaPublicKey second = public_of(other_key);
    // The alternating order makes the first key come back after the second was used, so a key
    // object kept from the previous call would show up as a failed decryption.
    for (const auto* key : {&first, &second, &first, &second}) {
        auto encrypted = crypto::rsa_encrypt_oaep(*key, bytes_of("klucz"));
        ASSERT_TRUE(encrypted) << encrypted.error();
        EXPECT_EQ(openssl_oaep_decrypt(key == &first ? rsa2048() : other_key, *encrypted), "klucz");
    }
    // The result starts as an error, so a thread that never assigned it fails the assertion below.
    // join() ends before the value is read, so the two threads never touch it at once.
    util::Result<Bytes> from_thread = std::unexpected(std::string("not run"));
    std::thread([&] { from_thread = crypto::rsa_encrypt_oaep(second, bytes_of("wątek")); }).join();
    ASSERT_TRUE(from_thread) << from_thread.error();
    EXPECT_EQ(openssl_oaep_decrypt(other_key, *from_thread), "wątek");
}

TEST(RsaOaep, OutputKeepsLeadingZeroBytes) {
    // About one ciphertext in 256 starts with a zero byte; it must still be k bytes long.
    const Bytes private_key = generated_rsa_pkcs8(1024);
    const crypto::RsaPublicKey key = public_of(private_key);
    // The loop stops at the first hit. At one in 256, the chance of 5000 misses in a row is about
    // 3 in a billion, so reaching the end points to a real defect and not to bad luck.
    for (int attempt = 0; attempt < 5000; ++attempt) {
        auto ciphertext = crypto::rsa_encrypt_oaep(key, bytes_of("x"));
        ASSERT_TRUE(ciphertext) << ciphertext.error();
        // The size is checked on every attempt: a number written without its leading zero would
        // come out as 127 bytes here instead of 128.
        ASSERT_EQ(ciphertext->size(), 128U);
        if (ciphertext->front() == 0) {
            EXPECT_EQ(openssl_oaep_decrypt(private_key, *ciphertext), "x");
            return;
        }
    }
    FAIL() << "no ciphertext with a leading zero byte in 5000 attempts";
}

// Each row breaks one rule for public keys and names the message expected for it. The message "k"
// is short, so with the 2048-bit modulus its length cannot be the cause of the refusal.
TEST(RsaOaep, RefusesUnusablePublicKeys) {
    const crypto::RsaPublicKey good = public_of(rsa2048());
    struct Case {
        const char* name;
        Bytes modulus;
        Bytes exponent;
        const char* error;
    };
    Bytes even = good.modulus;
    // An RSA modulus is a product of odd primes, so clearing its lowest bit lowers it by one and
    // leaves the length as it was.
    even.back() &= 0xFE;
    // Numbers are big-endian bytes: 01 00 01 is 65537, and 02 00 00 00 01 is 2 * 2^32 + 1 = 2^33 +
    // 1. In the last row the exponent 00 05 is 5, above the modulus 3.
    const Case cases[] = {
        {"even modulus", even, {0x01, 0x00, 0x01}, "modulus is even"},
        {"zero modulus", {0x00, 0x00}, {0x03}, "modulus is zero"},
        {"exponent 1", good.modulus, {0x01}, "exponent is below 3"},
        {"even exponent", good.modulus, {0x01, 0x00, 0x00}, "exponent is even"},
        {"exponent 2^33 + 1", good.modulus, {0x02, 0x00, 0x00, 0x00, 0x01}, "exponent is too large"},
        {"modulus below exponent", {0x03}, {0x00, 0x05}, "modulus is not above the exponent"},
    };
    for (const Case& c : cases) {
        auto result = crypto::rsa_encrypt_oaep({c.modulus, c.exponent}, bytes_of("k"));
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), std::string("RSA-OAEP encryption error: invalid public key: ") + c.error) << c.name;
    }
    // The largest allowed exponent, 2^33 - 1, passes the checks (and leading zeros don't count).
    crypto::RsaPublicKey big_e{good.modulus, {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}};
    EXPECT_TRUE(crypto::rsa_encrypt_oaep(big_e, bytes_of("k")));
}

TEST(RsaOaep, KsefTokenAndSessionKeyAreBase64OfTheirOaepEncryption) {
    const crypto::RsaPublicKey key = public_of(rsa2048());
    // Token and stamp are joined with a bar before encryption, so "abc" and 5 must decrypt to
    // "abc|5". A 13-digit stamp follows, which would not survive a 32-bit integer.
    auto token = crypto::encrypt_ksef_token(key, "abc", 5);
    ASSERT_TRUE(token) << token.error();
    auto token_bytes = crypto::base64_decode(*token);
    ASSERT_TRUE(token_bytes);
    EXPECT_EQ(openssl_oaep_decrypt(rsa2048(), *token_bytes), "abc|5");
    // Same input, different text: the fresh OAEP seed must reach this level too.
    EXPECT_NE(crypto::encrypt_ksef_token(key, "abc", 5).value(), *token);
    auto long_stamp = crypto::encrypt_ksef_token(key, "t", 1767225600123);
    EXPECT_EQ(openssl_oaep_decrypt(rsa2048(), crypto::base64_decode(long_stamp.value()).value()), "t|1767225600123");

    const Bytes aes_key = from_hex("00067880F5E256C7C47EEF1BB4E86325E82DCEBCDFAD870F21490F3DAED05397");
    auto wrapped = crypto::encrypt_aes_key(key, aes_key);
    ASSERT_TRUE(wrapped) << wrapped.error();
    // Base64 writes 4 characters for every 3 bytes begun: 256 bytes make 86 groups, so 344
    // characters.
    EXPECT_EQ(wrapped->size(), 344U);
    EXPECT_EQ(openssl_oaep_decrypt(rsa2048(), crypto::base64_decode(*wrapped).value()),
              std::string(aes_key.begin(), aes_key.end()));

    // The OAEP error passes through unchanged.
    EXPECT_EQ(crypto::encrypt_ksef_token(key, std::string(200, 't'), 1).error(),
              "RSA-OAEP encryption error: message too long");
    // The modulus 2 is even and also below the exponent 3; the evenness is what gets reported, so
    // the order of the checks shows here.
    EXPECT_EQ(crypto::encrypt_aes_key({{0x02}, {0x03}}, aes_key).error(),
              "RSA-OAEP encryption error: invalid public key: modulus is even");
}

TEST(MfCertificate, ReadsTheRsaKeyAndRefusesOthers) {
    // The key read from the certificate is the one whose private half decrypts.
    const crypto::RsaPublicKey key = public_of(rsa2048());
    EXPECT_EQ(key.exponent, (Bytes{0x01, 0x00, 0x01}));
    EXPECT_EQ(openssl_oaep_decrypt(rsa2048(), crypto::rsa_encrypt_oaep(key, bytes_of("ok")).value()), "ok");

    // This certificate is well-formed X.509 with an elliptic-curve key, so the refusal has to come
    // from the later step that reads the RSA key, with its own prefix.
    auto ec = crypto::parse_mf_certificate(make_certificate(generated_ec_pkcs8("P-256")));
    ASSERT_FALSE(ec);
    EXPECT_TRUE(ec.error().starts_with("Failed to parse RSA public key from SPKI: ")) << ec.error();

    // The last sample is a DER sequence that announces 3 bytes but holds 2, so it tests truncated
    // input next to plain text and no input.
    for (const Bytes& junk : {bytes_of("not a certificate at all"), Bytes{}, Bytes{0x30, 0x03, 0x02, 0x01}}) {
        auto result = crypto::parse_mf_certificate(junk);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("Failed to parse X.509 DER: ")) << result.error();
    }
}

}  // namespace
}  // namespace fakton

namespace fakton {
namespace {

using namespace test;

TEST(SigningKey, RsaSignsPkcs1AndP256SignsDeterministically) {
    const Bytes message = bytes_of("<ds:SignedInfo>…</ds:SignedInfo>");
    const Bytes rsa_der = generated_rsa_pkcs8(2048);
    auto rsa = crypto::parse_signing_key(rsa_der);
    ASSERT_TRUE(rsa) << rsa.error();
    EXPECT_EQ(rsa->kind(), crypto::SigningKey::Kind::Rsa);
    auto rsa_signature = rsa->sign(message);
    ASSERT_TRUE(rsa_signature) << rsa_signature.error();
    EXPECT_EQ(rsa_signature->size(), 256U);
    // Both schemes give 256 bytes with this key, so size cannot tell them apart; accepting PKCS#1
    // v1.5 and refusing PSS does.
    EXPECT_TRUE(rsa_pkcs1_verifies(rsa_der, message, *rsa_signature));
    EXPECT_FALSE(rsa_pss_verifies(rsa_der, message, *rsa_signature));

    // One P-256 signer for the link and the XML signature: the RFC 6979 key gives the same bytes.
    const Bytes p256_der = p256_pkcs8(from_hex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721"));
    auto p256 = crypto::parse_signing_key(p256_der);
    ASSERT_TRUE(p256) << p256.error();
    EXPECT_EQ(p256->kind(), crypto::SigningKey::Kind::P256);
    auto p256_signature = p256->sign(bytes_of("sample"));
    ASSERT_TRUE(p256_signature) << p256_signature.error();
    // The signature is the raw pair r and s, 32 bytes each, not a DER structure. A random nonce
    // would change these bytes on each run.
    EXPECT_EQ(to_hex(*p256_signature),
              "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716"
              "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8");
    EXPECT_EQ(*p256_signature, crypto::cert_qr_sign(p256_der, bytes_of("sample")).value());
}

TEST(SigningKey, UnreadableKeysNameBothReasons) {
    struct Case {
        const char* name;
        Bytes der;
        const char* ecdsa_detail;
    };
    const Case cases[] = {
        {"empty", {}, "PKCS#8"},
        {"ed25519", ed25519_pkcs8(), "ED25519"},
        {"p384", generated_ec_pkcs8("P-384"), "not P-256"},
    };
    for (const Case& c : cases) {
        // The capture is made inside the loop, before the parse, so the warning has to come from
        // this case's key.
        LogCapture log;
        auto key = crypto::parse_signing_key(c.der);
        EXPECT_TRUE(log.contains("app_lib::crypto::rsa", "Failed to parse private key — RSA: ")) << c.name;
        ASSERT_FALSE(key) << c.name;
        EXPECT_TRUE(key.error().starts_with("Nie udało się odczytać klucza prywatnego. RSA: ")) << key.error();
        const auto ecdsa = key.error().find(", ECDSA P-256: ");
        ASSERT_NE(ecdsa, std::string::npos) << key.error();
        // The search starts at the ECDSA marker, so a detail that appears only in the RSA half of
        // the message does not count.
        EXPECT_NE(key.error().find(c.ecdsa_detail, ecdsa), std::string::npos) << key.error();
    }
}

}  // namespace
}  // namespace fakton
