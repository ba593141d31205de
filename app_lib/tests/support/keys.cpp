/*
 * Makes keys and certificates as DER bytes and checks signatures through OpenSSL. Private keys
 * pass between the functions as PKCS#8 bytes; a function that needs the key parses them afresh and
 * frees the result on return, so no state is shared. The signature checks meet in verify, which
 * hashes with SHA-256 and takes ECDSA signatures in DER form. Certificates are assembled by hand
 * from the der helpers, so that names, string tags and serials come out byte for byte as given,
 * while OpenSSL encodes the OIDs and the public key and makes the signature.
 */
#include "support/keys.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace fakton::test {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Gives null when the bytes do not parse, which callers must check. The decoded info is freed here
// because the EVP_PKEY does not depend on it.
Pkey parse(const Bytes& pkcs8) {
    const unsigned char* p = pkcs8.data();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pkcs8.size()));
    if (info == nullptr) return nullptr;
    Pkey key(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
    return key;
}

Bytes to_pkcs8(EVP_PKEY* key) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    unsigned char* out = nullptr;
    // With out null, OpenSSL allocates the buffer itself, so it is copied and then released with
    // OPENSSL_free.
    const int size = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
    Bytes der(out, out + size);
    OPENSSL_free(out);
    PKCS8_PRIV_KEY_INFO_free(info);
    return der;
}

bool verify(EVP_PKEY* key, const Bytes& message, const Bytes& der_signature, bool pss) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    if (EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) != 1) return false;
    // The PSS settings go on the context that the init call handed back; ctx owns it, so it is not
    // freed separately. The salt length is exact: a signature with another salt size does not
    // verify.
    if (pss &&
        (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1))
        return false;
    // OpenSSL answers 0 for a mismatch and may answer a negative number for an error; both become
    // false.
    return EVP_DigestVerify(ctx.get(), der_signature.data(), der_signature.size(), message.data(), message.size()) == 1;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

Bytes from_hex(std::string_view hex) {
    Bytes out;
    // Takes whole pairs, so "4A0" gives the single byte 0x4A.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string to_hex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes p256_pkcs8(const Bytes& scalar) {
    Bytes der = from_hex("3041020100301306072A8648CE3D020106082A8648CE3D030107042730250201010420");
    // The lengths inside the prefix are fixed, so the scalar has to be exactly 32 bytes, leading
    // zeros included.
    der.insert(der.end(), scalar.begin(), scalar.end());
    return der;
}

Bytes ed25519_pkcs8() {
    Bytes der = from_hex("302E020100300506032B657004220420");
    // The key bytes are 0, 1, … 31, so each call returns the same key.
    for (std::uint8_t i = 0; i < 32; ++i) der.push_back(i);
    return der;
}

Bytes generated_rsa_pkcs8(unsigned bits) {
    Pkey key(EVP_RSA_gen(bits));
    // Empty bytes signal that generation failed.
    return key ? to_pkcs8(key.get()) : Bytes{};
}

Bytes generated_ec_pkcs8(const char* curve) {
    Pkey key(EVP_EC_gen(curve));
    return key ? to_pkcs8(key.get()) : Bytes{};
}

bool rsa_pss_verifies(const Bytes& pkcs8, const Bytes& message, const Bytes& signature) {
    Pkey key = parse(pkcs8);
    return key && verify(key.get(), message, signature, true);
}

bool rsa_pkcs1_verifies(const Bytes& pkcs8, const Bytes& message, const Bytes& signature) {
    Pkey key = parse(pkcs8);
    return key && verify(key.get(), message, signature, false);
}

bool p256_verifies(const Bytes& pkcs8, const Bytes& message, const Bytes& signature) {
    Pkey key = parse(pkcs8);
    if (!key || signature.size() != 64) return false;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // sig takes ownership of both numbers, so freeing sig frees them too. The detour is needed
    // because verify expects DER, while the input is the two bare 32-byte halves.
    ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), 32, nullptr), BN_bin2bn(signature.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int size = i2d_ECDSA_SIG(sig, &der);
    Bytes der_signature(der, der + size);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return verify(key.get(), message, der_signature, false);
}

std::string p256_public_hex(const Bytes& pkcs8) {
    Pkey key = parse(pkcs8);
    if (!key) return {};
    // An uncompressed point is one marker byte, 32 bytes of x and 32 of y. The marker is cut off
    // below, which leaves 64 bytes or 128 hex digits.
    Bytes point(65);
    std::size_t size = 0;
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &size) != 1 ||
        size != 65)
        return {};
    return to_hex(Bytes(point.begin() + 1, point.end()));
}

Bytes der(std::uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    const std::size_t n = content.size();
    // Lengths up to 127 fit in one byte. Longer ones are written as a count of length bytes, then
    // the length with its high byte first: 300 is 0x012C and becomes 82 01 2C.
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        Bytes length;
        for (std::size_t v = n; v > 0; v >>= 8) length.insert(length.begin(), static_cast<std::uint8_t>(v & 0xFF));
        out.push_back(static_cast<std::uint8_t>(0x80 | length.size()));
        out.insert(out.end(), length.begin(), length.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes der_oid(std::string_view dotted) {
    // The 1 accepts dotted numbers only, not names such as "CN".
    ASN1_OBJECT* object = OBJ_txt2obj(std::string(dotted).c_str(), 1);
    if (object == nullptr) throw std::invalid_argument("bad OID");
    unsigned char* out = nullptr;
    // The result already carries its tag and length, so callers must not wrap it in der() as an
    // OID again.
    const int size = i2d_ASN1_OBJECT(object, &out);
    Bytes bytes(out, out + size);
    OPENSSL_free(out);
    ASN1_OBJECT_free(object);
    return bytes;
}

Bytes der_name(const std::vector<std::vector<NameAttribute>>& rdns) {
    Bytes sequence;
    for (const auto& rdn : rdns) {
        Bytes set;
        // Attributes are written in the order given, without the sorting DER asks of a SET, so a
        // multi-valued RDN must be passed already sorted.
        for (const auto& a : rdn) {
            const Bytes value = der(a.tag, bytes_of(a.value));
            const Bytes atv = der(0x30, cat({der_oid(a.oid), value}));
            set.insert(set.end(), atv.begin(), atv.end());
        }
        const Bytes element = der(0x31, set);
        sequence.insert(sequence.end(), element.begin(), element.end());
    }
    return der(0x30, sequence);
}

Bytes make_certificate(const Bytes& pkcs8, const CertificateSpec& spec) {
    Pkey key = parse(pkcs8);
    if (!key) throw std::invalid_argument("bad PKCS#8 key");
    unsigned char* spki_raw = nullptr;
    const int spki_size = i2d_PUBKEY(key.get(), &spki_raw);
    Bytes spki(spki_raw, spki_raw + spki_size);
    OPENSSL_free(spki_raw);

    const bool rsa = EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA;
    // The RSA identifier carries an explicit NULL parameter and the ECDSA one has none. The same
    // bytes go inside the signed part and beside the signature, since X.509 requires the two to
    // match.
    const Bytes algorithm = rsa ? der(0x30, cat({der_oid("1.2.840.113549.1.1.11"), der(0x05, {})}))
                                : der(0x30, der_oid("1.2.840.10045.4.3.2"));
    const Bytes subject = spec.subject.empty() ? der_name({{{"2.5.4.3", 0x0C, "Test"}}}) : spec.subject;
    const Bytes issuer = spec.issuer.empty() ? subject : spec.issuer;
    // X.509 fixes this order of fields. Versions count from 0, so 2 means v3. The serial is a
    // signed INTEGER: a first byte of 0x80 or more would make it negative.
    const Bytes tbs = der(0x30, cat({der(0xA0, der(0x02, {0x02})), der(0x02, spec.serial), algorithm, issuer,
                                     der(0x30, cat({spec.not_before, spec.not_after})), subject, spki}));

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The first EVP_DigestSign call, without a buffer, reports the largest possible size; the
    // second writes the signature and sets the real size.
    std::size_t size = 0;
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &size, tbs.data(), tbs.size()) != 1)
        throw std::runtime_error("cannot sign certificate");
    Bytes signature(size);
    if (EVP_DigestSign(ctx.get(), signature.data(), &size, tbs.data(), tbs.size()) != 1)
        throw std::runtime_error("cannot sign certificate");
    // An ECDSA signature in DER may be shorter than that maximum, and leftover bytes would end up
    // in the certificate.
    signature.resize(size);
    signature.insert(signature.begin(), 0x00);  // no unused bits
    return der(0x30, cat({tbs, algorithm, der(0x03, signature)}));
}

void write_pkcs8_pem(const std::filesystem::path& path, const Bytes& pkcs8) {
    Pkey key = parse(pkcs8);
    if (!key) throw std::invalid_argument("bad PKCS#8 key");
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) throw std::runtime_error("cannot write " + path.string());
    const int written = PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    // fclose flushes the buffered text, so a write error may first show here. Closing before the
    // check below also releases the file when the PEM write failed.
    const bool closed = std::fclose(file) == 0;
    if (written != 1 || !closed) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace fakton::test
