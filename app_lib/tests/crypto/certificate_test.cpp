/*
 * Checks DER reading, X.509 metadata extraction and PBES2 private key decryption against exact
 * results and exact Polish error texts. Inputs are mostly built byte by byte with der(),
 * der_name() and make_certificate(), so a case can bend one field and leave the rest well formed.
 * The encrypted key tests fill a Shape, turn it into DER with encrypted_key() and hand it to
 * decrypt_pbes2_key(). The last test runs the openssl command line instead, so it needs that
 * program on the path. Tests share one generated P-256 key and otherwise do not depend on each
 * other.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "crypto/certificate.hpp"
#include "crypto/der.hpp"
#include "crypto/pkcs8_decrypt.hpp"
#include "crypto/rsa.hpp"
#include "support/command.hpp"
#include "support/keys.hpp"
#include "support/temp_dir.hpp"

namespace fakton {
namespace {

using namespace test;

// Joins encoded elements into the content of one constructed DER value; the caller still wraps the
// result in der() to give it a tag and length.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Generated on first use and kept for the whole process, so calls in different tests return the
// same key and the cost of generation is paid once.
const Bytes& p256_key() {
    static const Bytes key = generated_ec_pkcs8("P-256");
    return key;
}

TEST(DerReader, LengthFormsAndTheirErrors) {
    struct Case {
        const char* name;
        Bytes input;
        const char* error;  // empty: reads
    };
    // The 0x85 row encodes a length of 1 with its one content byte present, so it is the number of
    // length bytes that gets it refused, not a shortage of data. The 0x84 row declares 4294967295
    // bytes with one present, which must end in the "shorter than declared" error and not in an
    // overflowed bounds check.
    const Case cases[] = {
        {"empty", {}, "Nieoczekiwany koniec danych DER"},
        {"tag only", {0x30}, "Brak pola długości DER"},
        {"indefinite length 0x80", {0x30, 0x80, 0x00, 0x00}, "Nieprawidłowa długość DER"},
        {"five length bytes 0x85", {0x04, 0x85, 0, 0, 0, 0, 1, 0xAA}, "Nieprawidłowa długość DER"},
        {"length bytes missing", {0x04, 0x82, 0x01}, "Nieprawidłowa długość DER"},
        {"one byte short", {0x04, 0x03, 0xAA, 0xBB}, "Dane DER krótsze niż zadeklarowana długość"},
        {"long form one byte short", {0x04, 0x81, 0x03, 0xAA, 0xBB}, "Dane DER krótsze niż zadeklarowana długość"},
        {"huge declared length", {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA}, "Dane DER krótsze niż zadeklarowana długość"},
        {"short form", {0x04, 0x02, 0xAA, 0xBB, 0x05}, ""},
        {"long form", {0x04, 0x81, 0x02, 0xAA, 0xBB, 0x05}, ""},
    };
    for (const Case& c : cases) {
        auto tlv = crypto::read_tlv(c.input);
        if (*c.error == '\0') {
            ASSERT_TRUE(tlv) << c.name << ": " << tlv.error();
            // Both readable rows carry the same tag, the same two content bytes and a stray 0x05
            // behind them, so one set of expectations serves the short and the long length form.
            // The 0x05 must come back in rest, where the next element would be read.
            EXPECT_EQ(tlv->tag, 0x04);
            EXPECT_EQ(Bytes(tlv->content.begin(), tlv->content.end()), (Bytes{0xAA, 0xBB})) << c.name;
            EXPECT_EQ(Bytes(tlv->rest.begin(), tlv->rest.end()), Bytes{0x05}) << c.name;
        } else {
            ASSERT_FALSE(tlv) << c.name;
            EXPECT_EQ(tlv.error(), c.error) << c.name;
        }
    }
    EXPECT_EQ(crypto::expect_sequence(Bytes{0x02, 0x01, 0x00}).error(), "Oczekiwano SEQUENCE (0x30), otrzymano 0x02");
    EXPECT_EQ(crypto::expect_oid(Bytes{0xA0, 0x00}).error(), "Oczekiwano OID (0x06), otrzymano 0xA0");
}

TEST(CertificateMetadata, SerialNamesAndValidity) {
    CertificateSpec spec;
    spec.serial = {0x01, 0xA2};
    spec.subject = der_name({{{"2.5.4.6", 0x13, "PL"}}, {{"2.5.4.3", 0x0C, "Test"}}});
    // Each inner list is one RDN and each entry is OID, string tag and value. The BMP value is
    // built with an explicit length of 4, because it starts with a zero byte and would otherwise
    // become an empty string.
    spec.issuer = der_name({
        {{"2.5.4.6", 0x13, "PL"}},
        {{"2.5.4.10", 0x0C, "Zakład Łódź, \"Gęś\" + syn; <A>\\B"}},
        {{"2.5.4.11", 0x0C, "#1 "}, {"2.5.4.3", 0x1E, std::string("\x00\xC5\x00\x41", 4)}},  // multi-valued, BMP "ÅA"
        {{"2.5.4.97", 0x0C, "VATPL-5260250274"}},  // no short name: OID and DER in hex
        {{"2.5.4.3", 0x04, "ab"}},                  // not a string type
    });
    spec.not_before = der(0x17, bytes_of("991231235959Z"));
    spec.not_after = der(0x18, bytes_of("20350131235909Z"));
    auto meta = crypto::parse_certificate_metadata(make_certificate(p256_key(), spec));
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_EQ(meta->serial_number, "01:A2");
    EXPECT_EQ(meta->subject, "CN=Test,C=PL");
    // RDNs are printed last to first, so C=PL, encoded first, ends the text, while the parts of a
    // multi-valued RDN keep their order around "+". Hex values hold the full DER element: "ab"
    // under tag 0x04 becomes 04 02 61 62. A leading "#" and a trailing space are escaped, as they
    // would otherwise be read as syntax.
    EXPECT_EQ(meta->issuer,
              "2.5.4.3=#04026162,2.5.4.97=#0C10564154504C2D35323630323530323734,OU=\\#1\\ +CN=ÅA,"
              "O=Zakład Łódź\\, \\\"Gęś\\\" \\+ syn\\; \\<A\\>\\\\B,C=PL");
    EXPECT_EQ(meta->valid_from, "1999-12-31T23:59:59Z");
    EXPECT_EQ(meta->valid_to, "2035-01-31T23:59:09Z");

    // A leading zero byte of the serial stays; UTCTime before 50 is this century.
    spec.serial = {0x00, 0xFF};
    // The spec is reused, so names and not_after stay as set above and just the serial and
    // not_before differ in the second certificate.
    spec.not_before = der(0x17, bytes_of("250131235909Z"));
    meta = crypto::parse_certificate_metadata(make_certificate(p256_key(), spec));
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_EQ(meta->serial_number, "00:FF");
    EXPECT_EQ(meta->valid_from, "2025-01-31T23:59:09Z");
}

TEST(CertificateMetadata, IssuerAndDecimalSerialForTheSignature) {
    struct Case {
        Bytes serial;
        const char* decimal;
    };
    // Empty content reads as "0". The powers of ten, 0x3B9ACA00 and 0x0DE0B6B3A7640000, have long
    // runs of zeros that would get lost if a conversion working in digit groups did not pad them.
    // The last row is 2^72, which no longer fits in 64 bits.
    const Case cases[] = {
        {{0x0A}, "10"},
        {{0x00, 0xFF}, "255"},
        {{}, "0"},
        {{0x00}, "0"},
        {from_hex("0102030405060708090A0B0C0D0E0F1011121314"), "5753854965885600108575829560559299546819203860"},
        {from_hex("3B9ACA00"), "1000000000"},
        {from_hex("0DE0B6B3A7640000"), "1000000000000000000"},
        {from_hex("01000000000000000000"), "4722366482869645213696"},
    };
    for (const Case& c : cases) {
        CertificateSpec spec;
        spec.serial = c.serial;
        spec.issuer = der_name({{{"2.5.4.6", 0x13, "PL"}}, {{"2.5.4.3", 0x0C, "A&B <CA>"}}});
        auto facts = crypto::certificate_issuer_serial(make_certificate(p256_key(), spec));
        ASSERT_TRUE(facts) << facts.error();
        EXPECT_EQ(facts->serial_decimal, c.decimal) << to_hex(c.serial);
        // Angle brackets are escaped with a backslash, but "&" stays as it is, since it has no
        // special meaning in a distinguished name.
        EXPECT_EQ(facts->issuer, "CN=A&B \\<CA\\>,C=PL");
    }
    // 2^160000 - 1: a serial this long once kept the reader busy for minutes.
    CertificateSpec spec;
    // 20000 bytes of 0xFF are 160000 one bits, expected as an unsigned number although the top bit
    // is set. 160000 * log10(2) is about 48164.8, hence 48165 digits. Length and both ends are
    // compared in place of the whole number.
    spec.serial = Bytes(20000, 0xFF);
    auto facts = crypto::certificate_issuer_serial(make_certificate(p256_key(), spec));
    ASSERT_TRUE(facts) << facts.error();
    EXPECT_EQ(facts->serial_decimal.size(), 48165u);
    EXPECT_TRUE(facts->serial_decimal.starts_with("629950227326")) << facts->serial_decimal.substr(0, 12);
    EXPECT_TRUE(facts->serial_decimal.ends_with("654740709375"));
}

TEST(CertificateMetadata, UnreadableCertificatesNameTheReason) {
    CertificateSpec bad_time;
    // Holds year, month, day and hour, but no minutes or seconds, unlike the 14 digits used for
    // GeneralizedTime above.
    bad_time.not_after = der(0x18, bytes_of("2035013123Z"));
    const Bytes valid = make_certificate(p256_key());
    // The outer SEQUENCE still declares its full length, so it now asks for one byte more than
    // there is.
    Bytes truncated(valid.begin(), valid.end() - 1);
    struct Case {
        const char* name;
        Bytes der;
        const char* reason;
    };
    // In the "no serial" row the inner SEQUENCE holds just the [0] version element, so the read of
    // the serial starts on empty input and gives the same error as an empty buffer.
    const Case cases[] = {
        {"an INTEGER", {0x02, 0x01, 0x00}, "Oczekiwano SEQUENCE (0x30), otrzymano 0x02"},
        {"truncated", truncated, "Dane DER krótsze niż zadeklarowana długość"},
        {"bad time", make_certificate(p256_key(), bad_time), "Nieobsługiwany format czasu"},
        {"no serial", der(0x30, der(0x30, der(0xA0, der(0x02, {0x02})))), "Nieoczekiwany koniec danych DER"},
    };
    for (const Case& c : cases) {
        auto meta = crypto::parse_certificate_metadata(c.der);
        ASSERT_FALSE(meta) << c.name;
        // The reason is matched as a prefix, so further detail may follow it in the message.
        EXPECT_TRUE(meta.error().starts_with(std::string("Failed to parse X.509 DER: ") + c.reason))
            << c.name << ": " << meta.error();
    }
}

// ------------------------------------------------------------ encrypted private keys

constexpr const char* kPassword = "passwd";
// PBKDF2-HMAC-SHA256 of "passwd" and "salt" (RFC 7914, section 11), first 32 bytes, and the
// same at 2048 iterations as the openssl command line derives it.
const Bytes kKeyOneIteration = from_hex("55AC046E56E3089FEC1691C22544B605F94185216DDE0465E68B9D57C20DACBC");
const Bytes kKey2048 = from_hex("9C64BCE5D6CAF1621D7AC55B4CC203C63766EEC884A9C75E245D8480604B81D1");
const Bytes kIv = from_hex("000102030405060708090A0B0C0D0E0F");
// Deliberately not DER: decryption has to return these 20 bytes unparsed, leaving the key format
// to parse_signing_key().
const Bytes kPlain = bytes_of("PrivateKeyInfo bytes");

// OpenSSL takes bare pointers here and reads 32 key bytes and 16 IV bytes, so shorter arguments
// would be read past their end. Padding is on by default and adds 1 to 16 bytes, which is why the
// buffer gets 16 extra. For kPlain the update writes 16 bytes and the final call 16 more, and the
// 36-byte buffer is cut to 32.
Bytes aes256cbc(const Bytes& key, const Bytes& iv, const Bytes& plain) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Bytes out(plain.size() + 16);
    int n = 0;
    int tail = 0;
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
    EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail);
    out.resize(static_cast<std::size_t>(n) + static_cast<std::size_t>(tail));
    return out;
}

// An EncryptedPrivateKeyInfo whose parts a case may replace.
struct Shape {
    // 0x00000800 is 2048 and belongs with kKey2048 below. The key is not derived from this field,
    // so a case that changes the effective count must set key as well.
    Bytes iterations = {0x00, 0x00, 0x08, 0x00};
    // Everything that follows the iteration count in the PBKDF2 parameters, so a case can drop the
    // PRF, swap it or put a keyLength in front of it.
    Bytes after_iterations = der(0x30, cat({der_oid("1.2.840.113549.2.9"), der(0x05, {})}));  // PRF with NULL
    // Names aes-256-cbc. Changing it relabels the data only; aes256cbc() still does the
    // encryption.
    std::string cipher = "2.16.840.1.101.3.4.1.42";
    Bytes iv = kIv;
    Bytes key = kKey2048;
    Bytes trailer;  // after encryptedData
};

// Nests the PBKDF2 and cipher descriptions inside the PBES2 parameters, followed by the
// ciphertext. The salt is fixed because both precomputed keys depend on it.
Bytes encrypted_key(const Shape& s) {
    const Bytes kdf = der(0x30, cat({der_oid("1.2.840.113549.1.5.12"),
                                     der(0x30, cat({der(0x04, bytes_of("salt")), der(0x02, s.iterations),
                                                    s.after_iterations}))}));
    const Bytes cipher = der(0x30, cat({der_oid(s.cipher), der(0x04, s.iv)}));
    const Bytes algorithm = der(0x30, cat({der_oid("1.2.840.113549.1.5.13"), der(0x30, cat({kdf, cipher}))}));
    // Encrypts with kIv and not s.iv, so that a case may declare an 8-byte IV without the cipher
    // reading beyond it. The trailer lands inside the outer SEQUENCE.
    return der(0x30, cat({algorithm, der(0x04, aes256cbc(s.key, kIv, kPlain)), s.trailer}));
}

TEST(EncryptedKey, DerivesWithPbkdf2Sha256AndDecrypts) {
    struct Case {
        const char* name;
        Shape shape;
    };
    Shape one;
    one.iterations = {0x01};
    one.key = kKeyOneIteration;
    // Copied from one, so it keeps the one-iteration key that a count of zero must lead to.
    Shape zero = one;
    zero.iterations = {0x00};  // counts as one iteration
    Shape shifted;
    // 0x0700000800 keeps its low 32 bits, 0x00000800 = 2048, so the default key still fits.
    shifted.iterations = {0x07, 0x00, 0x00, 0x08, 0x00};  // bytes before the last four shift out
    // Covers two tolerated variations at once: an extra element after the encrypted data and a PRF
    // identifier without parameters.
    Shape trailing;
    trailing.trailer = der(0x05, {});
    trailing.after_iterations = der(0x30, der_oid("1.2.840.113549.2.9"));  // PRF without NULL
    for (const Case& c : {Case{"2048 as 00 00 08 00", Shape{}}, Case{"one", one}, Case{"zero", zero},
                          Case{"shifted", shifted}, Case{"trailing bytes", trailing}}) {
        auto plain = crypto::decrypt_pbes2_key(encrypted_key(c.shape), kPassword);
        ASSERT_TRUE(plain) << c.name << ": " << plain.error();
        EXPECT_EQ(Bytes(plain->bytes().begin(), plain->bytes().end()), kPlain) << c.name;
    }
    // A wrong key normally shows up as broken CBC padding, yet about one key in 256 would pass
    // that by chance. Salt, IV and both passwords are fixed, so the outcome is the same on each
    // run.
    auto wrong = crypto::decrypt_pbes2_key(encrypted_key(Shape{}), "passwd2");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "Nieprawidłowe hasło do klucza prywatnego");
}

TEST(EncryptedKey, RefusesOtherShapesInOrder) {
    struct Case {
        const char* name;
        Bytes der;
        const char* error;
    };
    // Applies one change to a fresh default Shape, so the rest of the structure stays acceptable
    // and the error can be traced to that change.
    auto with = [](auto change) {
        Shape s;
        change(s);
        return encrypted_key(s);
    };
    // The second and third rows have PBES2 without parameters, yet the error concerns the
    // encrypted data, so its tag is checked before the parameters are read. A keyLength is refused
    // even at the fitting value 32, because a SEQUENCE is expected right after the iteration
    // count. 0x00989681 is 10000001, one above the highest accepted count.
    const Case cases[] = {
        {"unencrypted PKCS#8", p256_key(), "Oczekiwano SEQUENCE (0x30), otrzymano 0x02"},
        {"no encrypted data", der(0x30, der(0x30, der_oid("1.2.840.113549.1.5.13"))),
         "Nieoczekiwany koniec danych DER"},
        {"encrypted data not an OCTET STRING",
         der(0x30, cat({der(0x30, der_oid("1.2.840.113549.1.5.13")), der(0x02, {0x01})})),
         "Oczekiwano OCTET STRING (0x04) z zaszyfrowanymi danymi, otrzymano 0x02"},
        {"PBES1", der(0x30, cat({der(0x30, cat({der_oid("1.2.840.113549.1.12.1.3"), der(0x30, {})})), der(0x04, {1})})),
         "Nieobsługiwany algorytm szyfrowania — wymagany PBES2"},
        {"default PRF", with([](Shape& s) { s.after_iterations.clear(); }),
         "Klucz używa PBKDF2 z domyślną funkcją hmacWithSHA1, wymagana hmacWithSHA256"},
        {"PRF hmacWithSHA1", with([](Shape& s) { s.after_iterations = der(0x30, der_oid("1.2.840.113549.2.7")); }),
         "Nieobsługiwana funkcja PRF — wymagana hmacWithSHA256"},
        {"keyLength", with([](Shape& s) { s.after_iterations = cat({der(0x02, {32}), s.after_iterations}); }),
         "Oczekiwano SEQUENCE (0x30), otrzymano 0x02"},
        {"AES-128", with([](Shape& s) { s.cipher = "2.16.840.1.101.3.4.1.2"; }),
         "Nieobsługiwany algorytm szyfrowania — wymagany aes-256-cbc"},
        {"short IV", with([](Shape& s) { s.iv.resize(8); }), "Nieprawidłowa długość IV: 8"},
        {"iterations over the cap", with([](Shape& s) { s.iterations = {0x00, 0x98, 0x96, 0x81}; }),
         "Zbyt duża liczba iteracji PBKDF2 w kluczu prywatnym: 10000001 (dopuszczalne najwyżej 10000000)"},
    };
    for (const Case& c : cases) {
        auto result = crypto::decrypt_pbes2_key(c.der, kPassword);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        // No refusal may quote the password in its text.
        EXPECT_EQ(result.error().find(kPassword), std::string::npos);
    }
}

// Key files as the openssl command line writes them: the accepted scheme opens into the same
// PKCS#8 key, the others are refused by name.
TEST(EncryptedKey, KeyFilesOfTheOpensslCommandLine) {
    TempDir dir;
    write_pkcs8_pem(dir / "key.pem", p256_key());
    // Each call overwrites the same out.der, so the content is returned as a string before the
    // next conversion. The status check is an EXPECT because ASSERT macros need a function
    // returning void.
    auto convert = [&](const std::string& options) {
        const auto out = dir / "out.der";
        auto result = run_command("openssl pkcs8 -topk8 -in '" + (dir / "key.pem").string() + "' -outform DER -out '" +
                                  out.string() + "' " + options + " 2>/dev/null");
        EXPECT_EQ(result.status, 0) << options;
        return run_command("cat '" + out.string() + "'").out;
    };
    // The non-ASCII password checks that its UTF-8 bytes reach the key derivation unchanged. The
    // count 4096 is written by openssl as the short INTEGER 10 00, unlike the padded four bytes in
    // Shape.
    const std::string pbes2 = convert("-v2 aes-256-cbc -v2prf hmacWithSHA256 -iter 4096 -passout pass:zażółć");
    auto plain = crypto::decrypt_pbes2_key(bytes_of(pbes2), "zażółć");
    ASSERT_TRUE(plain) << plain.error();
    // With -nocrypt openssl writes the same key as plain PKCS#8 DER, which is exactly what
    // decryption should have produced.
    EXPECT_EQ(Bytes(plain->bytes().begin(), plain->bytes().end()), bytes_of(convert("-nocrypt")));
    auto key = crypto::parse_signing_key(plain->bytes());
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->kind(), crypto::SigningKey::Kind::P256);

    struct Case {
        const char* options;
        const char* error;
    };
    // SHA-1 is the default PRF of PBKDF2 and openssl leaves defaults out of the DER, so the first
    // row gets the message for a missing PRF, not the one for an unsupported PRF.
    for (const Case& c : {
             Case{"-v2 aes-256-cbc -v2prf hmacWithSHA1 -passout pass:x",
                  "Klucz używa PBKDF2 z domyślną funkcją hmacWithSHA1, wymagana hmacWithSHA256"},
             Case{"-v2 aes-128-cbc -v2prf hmacWithSHA256 -passout pass:x",
                  "Nieobsługiwany algorytm szyfrowania — wymagany aes-256-cbc"},
             Case{"-v1 PBE-SHA1-3DES -passout pass:x", "Nieobsługiwany algorytm szyfrowania — wymagany PBES2"},
         }) {
        auto refused = crypto::decrypt_pbes2_key(bytes_of(convert(c.options)), "x");
        ASSERT_FALSE(refused) << c.options;
        EXPECT_EQ(refused.error(), c.error) << c.options;
    }
}

}  // namespace
}  // namespace fakton
