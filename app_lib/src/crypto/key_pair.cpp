/*
 * Turns a PEM certificate and an encrypted PEM key into two DER buffers, and refuses them unless
 * they belong together. The certificate is parsed and encoded again as DER, while the key's PEM
 * body goes to decrypt_pbes2_key and the plain result is parsed as PKCS#8. Two comparisons follow,
 * first the algorithm identifiers, then the public keys themselves. The parsed OpenSSL objects
 * serve only these checks and are freed on return; the caller gets the bytes.
 */
#include "crypto/key_pair.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <spdlog/spdlog.h>

#include <array>
#include <memory>
#include <string>

#include "crypto/openssl_error.hpp"
#include "crypto/pkcs8_decrypt.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace fakton::crypto {
namespace {

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Deleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct InfoDeleter {
    void operator()(PKCS8_PRIV_KEY_INFO* info) const { PKCS8_PRIV_KEY_INFO_free(info); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

constexpr std::string_view kTarget = "app_lib::commands::ksef";

// The BIO reads straight from the caller's text without copying it, so the text must stay alive as
// long as the BIO.
Bio memory_bio(std::string_view text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// The last argument 1 asks for the numeric form, so an RSA key shows as 1.2.840.113549.1.1.1 and
// not by name. OBJ_obj2txt returns the full text length even when the buffer was too short, hence
// the cap at 127 characters.
std::string dotted(const ASN1_OBJECT* object) {
    std::array<char, 128> text{};
    const int length = OBJ_obj2txt(text.data(), static_cast<int>(text.size()), object, 1);
    return length > 0
               ? std::string(text.data(), std::min<std::size_t>(static_cast<std::size_t>(length), text.size() - 1))
               : std::string("?");
}

// The body of the first PEM document whatever its label.
util::Result<std::vector<std::uint8_t>> pem_body(std::string_view pem) {
    Bio bio = memory_bio(pem);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1)
        return std::unexpected(openssl_error("no PEM document"));
    // PEM_read_bio allocated all three buffers, so the body is copied out and each one is released
    // here. The body's buffer is also wiped, since it holds the key file's content.
    std::vector<std::uint8_t> body(data, data + length);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<std::size_t>(length));
    return body;
}

}  // namespace

util::Result<CertificateKeyPair> read_certificate_key_pair(std::string_view certificate_pem, std::string_view key_pem,
                                                           std::string_view password) {
    Bio cert_bio = memory_bio(certificate_pem);
    std::unique_ptr<X509, X509Deleter> cert(cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr)
                                                     : nullptr);
    if (!cert)
        return std::unexpected(
            util::log_and_err("Nie udało się odczytać certyfikatu PEM", openssl_error("no certificate")));
    // With a null pointer i2d_X509 allocates the buffer itself; it is copied and then freed with
    // OPENSSL_free.
    unsigned char* der = nullptr;
    const int der_length = i2d_X509(cert.get(), &der);
    if (der_length <= 0)
        return std::unexpected(
            util::log_and_err("Nie udało się zakodować certyfikatu do DER", openssl_error("encoding failed")));
    std::vector<std::uint8_t> certificate_der(der, der + der_length);
    OPENSSL_free(der);

    auto encrypted = pem_body(key_pem);
    if (!encrypted) return std::unexpected(util::log_and_err("Nie udało się odczytać klucza PEM", encrypted.error()));
    auto decrypted = decrypt_pbes2_key(*encrypted, password);
    if (!decrypted) {
        // The decryption's text goes to the user unchanged, and the log gets the same reason.
        util::log::get(kTarget)->warn("Private key decryption failed: {}", decrypted.error());
        return std::unexpected(std::move(decrypted.error()));
    }

    // d2i functions move the pointer they are given, so a separate cursor is passed.
    const unsigned char* cursor = decrypted->bytes().data();
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, InfoDeleter> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(decrypted->size())));
    // A failed parse leaves info null and so key null too; the one check below covers both, and
    // info can be used after it.
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
    if (!key)
        return std::unexpected(util::log_and_err("Nie udało się sparsować odszyfrowanego klucza prywatnego",
                                                 openssl_error("not a PKCS#8 private key")));

    // Both algorithm pointers are borrowed from info and cert, so they are not freed here and are
    // valid only while those two live.
    const ASN1_OBJECT* key_algorithm = nullptr;
    const X509_ALGOR* key_algor = nullptr;
    PKCS8_pkey_get0(nullptr, nullptr, nullptr, &key_algor, info.get());
    if (key_algor != nullptr) X509_ALGOR_get0(&key_algorithm, nullptr, nullptr, key_algor);
    ASN1_OBJECT* cert_algorithm = nullptr;
    X509_PUBKEY_get0_param(&cert_algorithm, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(cert.get()));
    // Only the algorithm identifiers are compared, not curve or size. An RSA key with an EC
    // certificate stops here, with both identifiers in the message.
    if (key_algorithm == nullptr || cert_algorithm == nullptr || OBJ_cmp(key_algorithm, cert_algorithm) != 0) {
        const std::string message =
            "Algorytm klucza prywatnego (" + (key_algorithm ? dotted(key_algorithm) : std::string("?")) +
            ") nie pasuje do certyfikatu (" + (cert_algorithm ? dotted(cert_algorithm) : std::string("?")) + ")";
        util::log::get(kTarget)->warn("Certificate upload rejected: {}", message);
        return std::unexpected(message);
    }
    // The same algorithm is not yet the same pair: a key of another certificate would be
    // stored and then fail every login.
    if (EVP_PKEY_eq(key.get(), X509_get0_pubkey(cert.get())) != 1) {
        const std::string message = "Klucz prywatny nie pasuje do certyfikatu (to klucz innej pary kluczy)";
        util::log::get(kTarget)->warn("Certificate upload rejected: {}", message);
        return std::unexpected(message);
    }
    return CertificateKeyPair{.certificate_der = std::move(certificate_der), .private_key_der = std::move(*decrypted)};
}

}  // namespace fakton::crypto
