/*
 * Extracts the RSA modulus and exponent from a DER certificate. The certificate's public key is
 * encoded as a SubjectPublicKeyInfo and read back as a key object, from which bn_param copies the
 * two numbers as big-endian bytes. Each stage has its own error prefix, followed by OpenSSL's
 * reason when there is one.
 */
#include "crypto/keys.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "crypto/openssl_error.hpp"

namespace fakton::crypto {

namespace {

// OpenSSL allocates the number because raw starts as null, and bn frees it. The result has no
// leading zeros: 65537 comes out as 01 00 01.
util::Result<std::vector<std::uint8_t>> bn_param(EVP_PKEY* key, const char* name) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return std::unexpected(openssl_error("parameter missing"));
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(raw, BN_free);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), out.data());
    return out;
}

}  // namespace

util::Result<RsaPublicKey> parse_mf_certificate(std::span<const std::uint8_t> der) {
    // openssl_error reports the oldest queued error, so one left by earlier work on this thread
    // would otherwise be blamed on this certificate.
    ERR_clear_error();
    const unsigned char* cursor = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())),
                                                     X509_free);
    if (!cert) return std::unexpected("Failed to parse X.509 DER: " + openssl_error("not a certificate"));

    unsigned char* spki = nullptr;
    const int spki_size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &spki);
    if (spki_size <= 0) return std::unexpected("Failed to encode SPKI to DER: " + openssl_error("encoding failed"));
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> spki_owner(spki, [](unsigned char* p) { OPENSSL_free(p); });

    auto fail = [](std::string_view what) {
        return std::unexpected("Failed to parse RSA public key from SPKI: " + std::string(what));
    };
    // d2i_PUBKEY advances its pointer; the copy leaves spki_owner with the start of the buffer,
    // which is what must be freed.
    const unsigned char* spki_cursor = spki;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &spki_cursor, spki_size),
                                                            EVP_PKEY_free);
    if (!key) return fail(openssl_error("unreadable SubjectPublicKeyInfo"));
    // A key typed RSA-PSS has a different base id and is refused here as well.
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        const char* name = EVP_PKEY_get0_type_name(key.get());
        return fail(std::string("key type ") + (name != nullptr ? name : "unknown") + " is not RSA");
    }
    auto n = bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N);
    if (!n) return fail(n.error());
    auto e = bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E);
    if (!e) return fail(e.error());
    return RsaPublicKey{.modulus = std::move(*n), .exponent = std::move(*e)};
}

}  // namespace fakton::crypto
