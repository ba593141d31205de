/*
 * Signs with RSA or P-256 private keys and encrypts with RSA-OAEP through OpenSSL. cert_qr_sign
 * and parse_signing_key both read the key with read_signing_key, and its kind decides between
 * rsa_sign and p256_sign. Encryption trims and checks the public numbers, takes a key object from
 * a process-wide cache guarded by a mutex, and runs it in a context kept per thread. The token and
 * AES key helpers only prepare the input and encode the output as Base64. Many error texts come
 * from OpenSSL's per-thread queue, so stale entries are cleared before work starts.
 */
#include "crypto/rsa.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/base64.hpp"
#include "crypto/openssl_error.hpp"
#include "util/log.hpp"

namespace fakton::crypto {

namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BnDeleter {
    // Every number here may be key material or a nonce.
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
struct BnCtxDeleter {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct GroupDeleter {
    void operator()(EC_GROUP* group) const { EC_GROUP_free(group); }
};
// The points handled here are nonce multiples, so their coordinates are wiped on release.
struct PointDeleter {
    void operator()(EC_POINT* point) const { EC_POINT_clear_free(point); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxDeleter>;
using Group = std::unique_ptr<EC_GROUP, GroupDeleter>;
using Point = std::unique_ptr<EC_POINT, PointDeleter>;

using Bytes = std::vector<std::uint8_t>;
using Block = std::array<std::uint8_t, 32>;

util::Result<Pkey> read_pkcs8(std::span<const std::uint8_t> der) {
    const unsigned char* cursor = der.data();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size()));
    if (info == nullptr)
        return std::unexpected("invalid PKCS#8 PrivateKeyInfo: " + openssl_error("DER decoding failed"));
    // The decoder stops after one complete structure and ignores what follows. Comparing the
    // cursor with the end of the input makes a valid key with one extra byte an error.
    const bool whole = cursor == der.data() + der.size();
    // The key object does not refer back to info, which can therefore be freed before either check
    // returns.
    Pkey key(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
    if (!whole)
        return std::unexpected(std::string("invalid PKCS#8 PrivateKeyInfo: trailing bytes after the structure"));
    if (!key) return std::unexpected("unreadable private key in PKCS#8: " + openssl_error("unsupported algorithm"));
    return key;
}

std::string key_type_name(const EVP_PKEY* key) {
    const char* name = EVP_PKEY_get0_type_name(key);
    // Building a string from a null name would be undefined behaviour, hence the substitute.
    return name != nullptr ? name : "unknown";
}

// RSA with SHA-256 under the given padding: PSS (salt 32, MGF1-SHA-256) for the verification
// link, PKCS#1 v1.5 for the XML signature. Errors start with `label`.
util::Result<Bytes> rsa_sign(EVP_PKEY* key, std::span<const std::uint8_t> message, bool pss, std::string_view label) {
    // openssl_error prefers a queued OpenSSL error; the words given here appear only when the
    // queue is empty.
    auto fail = [label](std::string_view what) { return std::unexpected(std::string(label) + openssl_error(what)); };
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) return fail("out of memory");
    EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
    if (EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) != 1) return fail("init failed");
    // The padding is set between the init call, which creates pctx, and the first signing call.
    // PSS mixes in a random salt, so signing the same message twice gives different bytes, whereas
    // PKCS#1 v1.5 repeats them.
    const bool parameters =
        pss ? EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1
            : EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
    if (!parameters) return fail("padding parameters refused");
    std::size_t size = 0;
    // With no output buffer this call only reports the room needed. The second call signs and sets
    // size to the bytes written, to which the buffer is then cut.
    if (EVP_DigestSign(ctx.get(), nullptr, &size, message.data(), message.size()) != 1) return fail("sign failed");
    Bytes signature(size);
    if (EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()) != 1)
        return fail("sign failed");
    signature.resize(size);
    return signature;
}

// False when the library refuses (out of memory, HMAC unavailable): the caller reports it,
// a signature request must never end the process.
bool hmac_sha256(const Block& key, std::initializer_list<std::span<const std::uint8_t>> parts, Block& out) {
    Bytes data;
    for (auto part : parts) data.insert(data.end(), part.begin(), part.end());
    unsigned int length = 0;
    const bool done = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
                           out.data(), &length) != nullptr &&
                      length == out.size();
    // The joined input can hold the private scalar and the stream's state, so it is wiped on
    // success and failure alike.
    OPENSSL_cleanse(data.data(), data.size());
    return done;
}

// The nonce stream of RFC 6979 section 3.2 for a 256-bit order and HMAC-SHA-256, where
// bits2int is the plain big-endian reading of 32 bytes. `ok()` turns false for good once an
// HMAC step fails.
class NonceStream {
public:
    // Both arguments must be full 32-byte big-endian values, left-padded with zeros, and the
    // digest must already be reduced modulo the order. Other encodings would give nonces that
    // differ from the RFC's.
    NonceStream(const Block& private_key, const Block& digest_mod_order) {
        static constexpr std::array<std::uint8_t, 1> zero{0x00};
        static constexpr std::array<std::uint8_t, 1> one{0x01};
        v_.fill(0x01);
        k_.fill(0x00);
        // These are steps d to g: K is remade from V, a 00 marker, the key and the digest, then V
        // from the new K, and both once more with marker 01. Each step reads what the one before
        // wrote, so the order is fixed, and the first failure stops the chain.
        ok_ = step(k_, k_, {v_, zero, private_key, digest_mod_order}) && step(k_, v_, {v_}) &&
              step(k_, k_, {v_, one, private_key, digest_mod_order}) && step(k_, v_, {v_});
    }
    // A copy would duplicate the secret state and hand out the same nonces a second time.
    NonceStream(const NonceStream&) = delete;
    NonceStream& operator=(const NonceStream&) = delete;
    ~NonceStream() {
        OPENSSL_cleanse(k_.data(), k_.size());
        OPENSSL_cleanse(v_.data(), v_.size());
    }

    [[nodiscard]] bool ok() const { return ok_; }

    // The next candidate; the caller rejects one outside [1, n-1] or giving r = 0 or s = 0.
    // None once the stream has failed.
    std::optional<Block> next() {
        // The first call goes straight to drawing. A later call means that the previous candidate
        // was rejected, and the RFC then renews K and V with a 00 marker before the next draw.
        if (ok_ && started_) {
            static constexpr std::array<std::uint8_t, 1> zero{0x00};
            ok_ = step(k_, k_, {v_, zero}) && step(k_, v_, {v_});
        }
        started_ = true;
        // One HMAC output has 32 bytes, the full width of the P-256 order, so a single step yields
        // a whole candidate.
        if (ok_) ok_ = step(k_, v_, {v_});
        if (!ok_) return std::nullopt;
        return v_;
    }

private:
    // target = HMAC_key(parts), computed aside so a part may be the target itself.
    static bool step(const Block& key, Block& target, std::initializer_list<std::span<const std::uint8_t>> parts) {
        Block out{};
        const bool done = hmac_sha256(key, parts, out);
        // On failure the target keeps its old value.
        if (done) target = out;
        OPENSSL_cleanse(out.data(), out.size());
        return done;
    }

    Block k_{};
    Block v_{};
    bool started_ = false;
    bool ok_ = false;
};

// Why the key cannot be used as a P-256 ECDSA key; none when it can.
std::optional<std::string> p256_refusal(EVP_PKEY* key) {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return "key type " + key_type_name(key) + " is not EC";
    std::array<char, 64> curve{};
    std::size_t curve_length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, curve.data(), curve.size(), &curve_length) != 1)
        return "EC key without a named curve: " + openssl_error("no group name");
    const std::string curve_name(curve.data(), curve_length);
    // The group name is looked up among OpenSSL's short names: prime256v1 passes, while secp384r1
    // or a name it does not know is refused.
    if (OBJ_sn2nid(curve_name.c_str()) != NID_X9_62_prime256v1) return "curve " + curve_name + " is not P-256";
    return std::nullopt;
}

// The key must have passed p256_refusal.
util::Result<Bytes> p256_sign(EVP_PKEY* key, std::span<const std::uint8_t> message) {
    auto fail = [](std::string_view what) {
        return std::unexpected("ECDSA P-256 signing error: " + openssl_error(what));
    };
    BIGNUM* raw_d = nullptr;
    // OpenSSL allocates the number because raw_d is null; d then owns it and wipes it on release.
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &raw_d) != 1) return fail("no private scalar");
    Bn d(raw_d);
    // The flag asks OpenSSL's number routines to choose constant-time paths where they have them,
    // so that timing depends less on the scalar.
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);

    Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    BnCtx ctx(BN_CTX_new());
    if (!group || !ctx) return fail("out of memory");
    const BIGNUM* n = EC_GROUP_get0_order(group.get());
    // A usable scalar lies in [1, n-1]. This also guarantees that it fits the 32 bytes it is
    // written to below.
    if (BN_is_zero(d.get()) || BN_is_negative(d.get()) || BN_cmp(d.get(), n) >= 0)
        return std::unexpected(std::string("ECDSA P-256 signing error: private scalar out of range"));

    Block digest{};
    if (SHA256(message.data(), message.size(), digest.data()) == nullptr) return fail("digest failed");
    // The digest is as wide as the order, so nothing is cut off; it is only reduced modulo n. The
    // same reduced value feeds the nonce stream and the signature equation.
    Bn e(BN_bin2bn(digest.data(), static_cast<int>(digest.size()), nullptr));
    if (!e || BN_nnmod(e.get(), e.get(), n, ctx.get()) != 1) return fail("digest reduction failed");

    Block x_octets{};
    Block h_octets{};
    if (BN_bn2binpad(d.get(), x_octets.data(), static_cast<int>(x_octets.size())) < 0 ||
        BN_bn2binpad(e.get(), h_octets.data(), static_cast<int>(h_octets.size())) < 0)
        return fail("encoding failed");
    NonceStream nonces(x_octets, h_octets);
    // The constructor has already mixed the scalar into its state and keeps no reference to these
    // bytes.
    OPENSSL_cleanse(x_octets.data(), x_octets.size());
    if (!nonces.ok()) return fail("nonce derivation failed");

    // Allocated once and overwritten in each round. t holds r * d + e, and s is k_inv * t, both
    // modulo n.
    Bn k(BN_new()), k_inv(BN_new()), n_minus_2(BN_dup(n)), r(BN_new()), s(BN_new()), t(BN_new());
    Point point(EC_POINT_new(group.get()));
    if (!k || !k_inv || !n_minus_2 || !r || !s || !t || !point) return fail("out of memory");
    if (BN_sub_word(n_minus_2.get(), 2) != 1) return fail("arithmetic failed");
    // k is the nonce: anyone who learned it for one signature could compute the private scalar
    // from r and s.
    BN_set_flags(k.get(), BN_FLG_CONSTTIME);

    // Almost always one round; each rejected candidate moves the stream on as the RFC says.
    for (int round = 0; round < 64; ++round) {
        auto next = nonces.next();
        if (!next) return fail("nonce derivation failed");
        Block& candidate = *next;
        const bool read = BN_bin2bn(candidate.data(), static_cast<int>(candidate.size()), k.get()) != nullptr;
        // The candidate now lives on in k only, so its bytes are wiped before the outcome is
        // checked.
        OPENSSL_cleanse(candidate.data(), candidate.size());
        if (!read) return fail("arithmetic failed");
        // Reducing an oversized candidate modulo n would bias the nonce, so it is dropped and the
        // next one drawn.
        if (BN_is_zero(k.get()) || BN_cmp(k.get(), n) >= 0) continue;
        // r is the x coordinate of k times the base point, reduced modulo n. The reduction is
        // needed because coordinates run up to the field prime, which is slightly above n.
        if (EC_POINT_mul(group.get(), point.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
            EC_POINT_get_affine_coordinates(group.get(), point.get(), r.get(), nullptr, ctx.get()) != 1 ||
            BN_nnmod(r.get(), r.get(), n, ctx.get()) != 1)
            return fail("point multiplication failed");
        if (BN_is_zero(r.get())) continue;
        // k^(n-2) mod n: the inverse by Fermat, in constant time for the secret nonce.
        if (BN_mod_exp_mont_consttime(k_inv.get(), k.get(), n_minus_2.get(), n, ctx.get(), nullptr) != 1 ||
            BN_mod_mul(t.get(), r.get(), d.get(), n, ctx.get()) != 1 ||
            BN_mod_add(t.get(), t.get(), e.get(), n, ctx.get()) != 1 ||
            BN_mod_mul(s.get(), k_inv.get(), t.get(), n, ctx.get()) != 1)
            return fail("arithmetic failed");
        // With s = 0 a verifier could not invert it, so the round is repeated with a new nonce.
        if (BN_is_zero(s.get())) continue;
        // The result is r followed by s, each padded on the left to 32 bytes, not the DER sequence
        // that OpenSSL's own signing call returns. An r of 31 bytes starts with one 00.
        Bytes signature(64);
        if (BN_bn2binpad(r.get(), signature.data(), 32) < 0 || BN_bn2binpad(s.get(), signature.data() + 32, 32) < 0)
            return fail("encoding failed");
        return signature;
    }
    // Reached only after 64 rejected candidates; the bound keeps the loop finite.
    return std::unexpected(std::string("ECDSA P-256 signing error: no usable nonce"));
}

struct KeyReading {
    SigningKey::Kind kind;
    Pkey key;
};
// One reason per attempted key type, as the callers put both into their message.
struct KeyRefusal {
    std::string rsa;
    std::string ecdsa;
};

// RSA first; a valid RSA key is never looked at as P-256.
std::expected<KeyReading, KeyRefusal> read_signing_key(std::span<const std::uint8_t> der) {
    ERR_clear_error();
    auto key = read_pkcs8(der);
    // Input that is not readable PKCS#8 fails for both types at once, so the same text fills both
    // fields.
    if (!key) return std::unexpected(KeyRefusal{key.error(), key.error()});
    // The base id of an RSA-PSS key is not EVP_PKEY_RSA, so such a key goes on to the P-256 check
    // and is refused there too.
    if (EVP_PKEY_get_base_id(key->get()) == EVP_PKEY_RSA) return KeyReading{SigningKey::Kind::Rsa, std::move(*key)};
    std::string rsa_error = "key type " + key_type_name(key->get()) + " is not RSA";
    if (auto refusal = p256_refusal(key->get())) return std::unexpected(KeyRefusal{std::move(rsa_error), *refusal});
    return KeyReading{SigningKey::Kind::P256, std::move(*key)};
}

// Big-endian bytes without their leading zeros.
std::span<const std::uint8_t> significant(std::span<const std::uint8_t> bytes) {
    // 00 00 05 becomes 05. A value of zero becomes an empty span, which public_key_refusal relies
    // on to detect it.
    std::size_t skip = 0;
    while (skip < bytes.size() && bytes[skip] == 0) ++skip;
    return bytes.subspan(skip);
}

// Both numbers must come without leading zeros. Then the longer one is the larger, and at equal
// length byte order is numeric order: 03 is below 01 00 01 because it is shorter.
bool less_than(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return a.size() < b.size();
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// What is wrong with the public key, or none: an odd modulus above an odd exponent of at
// least 3 and below 2^33, the bound RSA libraries commonly put on public exponents.
std::optional<std::string> public_key_refusal(std::span<const std::uint8_t> n, std::span<const std::uint8_t> e) {
    // The empty test must precede back(), which is undefined on an empty span; the exponent test
    // below keeps the same order.
    if (n.empty()) return "invalid public key: modulus is zero";
    if ((n.back() & 1) == 0) return "invalid public key: modulus is even";
    if (e.empty() || (e.back() & 1) == 0) return "invalid public key: exponent is even";
    static constexpr std::array<std::uint8_t, 1> three{3};
    static constexpr std::array<std::uint8_t, 5> two_to_33{0x02, 0x00, 0x00, 0x00, 0x00};
    // Even exponents are gone by now, so the only value this still catches is 1.
    if (less_than(e, three)) return "invalid public key: exponent is below 3";
    if (!less_than(e, two_to_33)) return "invalid public key: exponent is too large";
    if (!less_than(e, n)) return "invalid public key: modulus is not above the exponent";
    return std::nullopt;
}

util::Result<Pkey> rsa_public_pkey(std::span<const std::uint8_t> n, std::span<const std::uint8_t> e) {
    // The builder keeps pointers to these numbers until OSSL_PARAM_BLD_to_param copies them, so
    // they must live at least that long.
    Bn bn_n(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
    Bn bn_e(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> builder(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    if (!bn_n || !bn_e || !builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1)
        return std::unexpected(openssl_error("out of memory"));
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(builder.get()),
                                                                   OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    // Only the public part is supplied and selected, so the resulting key can encrypt but not
    // decrypt.
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return std::unexpected(openssl_error("the key was refused"));
    return Pkey(raw);
}

// Every session of a run wraps its key for the same Ministry key: building OpenSSL's key object
// costs several times the encryption, so the last key built is kept. OpenSSL's key objects may
// be used from several threads at once, each with its own operation context.
util::Result<std::shared_ptr<EVP_PKEY>> shared_public_pkey(std::span<const std::uint8_t> n,
                                                           std::span<const std::uint8_t> e) {
    struct Last {
        Bytes n, e;
        std::shared_ptr<EVP_PKEY> key;
    };
    // OpenSSL is set up before the kept key exists, so that its clean-up at exit runs after the
    // key is freed.
    static const bool ready = (init_openssl(), true);
    // Guards last only; the key it points to is used after the lock is released.
    static std::mutex mutex;
    static Last last;
    (void)ready;
    {
        std::lock_guard lock(mutex);
        // The returned pointer shares ownership, so the key stays valid for this caller even if
        // another thread replaces the kept one.
        if (last.key && std::ranges::equal(last.n, n) && std::ranges::equal(last.e, e)) return last.key;
    }
    // Building happens outside the lock, so a slow build does not hold up threads that need only
    // the cached key. Two threads that miss together each build a key; both keys work, and the
    // later store is the one kept.
    auto built = rsa_public_pkey(n, e);
    if (!built) return std::unexpected(std::move(built.error()));
    // The deleter must be named, because a shared_ptr would otherwise call delete on an object
    // that only OpenSSL can free.
    std::shared_ptr<EVP_PKEY> key(built->release(), PkeyDeleter{});
    std::lock_guard lock(mutex);
    last = Last{.n = Bytes(n.begin(), n.end()), .e = Bytes(e.begin(), e.end()), .key = key};
    return key;
}

}  // namespace

util::Result<Bytes> rsa_encrypt_oaep(const RsaPublicKey& key, std::span<const std::uint8_t> message) {
    auto fail = [](std::string_view what) { return std::unexpected("RSA-OAEP encryption error: " + std::string(what)); };
    ERR_clear_error();
    // Leading zeros must go before the size is taken: a 2048-bit modulus stored with a leading 00
    // has 257 bytes, but k has to be 256.
    const auto n = significant(key.modulus);
    const auto e = significant(key.exponent);
    if (auto refusal = public_key_refusal(n, e)) return fail(*refusal);
    const std::size_t k = n.size();
    // OAEP with SHA-256 uses up 2 * 32 + 2 = 66 bytes, so a modulus of 256 bytes takes messages of
    // up to 190. The test for k below 66 comes first because the unsigned subtraction would wrap.
    if (k < 66 || message.size() > k - 66) return fail("message too long");
    auto pkey = shared_public_pkey(n, e);
    if (!pkey) return fail(pkey.error());
    // The operation set up for a key serves every later call with it on this thread.
    struct Oaep {
        std::shared_ptr<EVP_PKEY> key;
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx{nullptr, EVP_PKEY_CTX_free};
    };
    thread_local Oaep oaep;
    // Comparing pointers is enough: the struct holds its own reference, so the address cannot be
    // reused by a different key meanwhile. An equal key built anew merely causes another set-up.
    if (oaep.key != *pkey) {
        // Emptied before the new set-up, so that a failure leaves a null key; the next call then
        // sees a mismatch and tries again.
        oaep = Oaep{};
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pkey->get(), nullptr),
                                                                        EVP_PKEY_CTX_free);
        if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1)
            return fail(openssl_error("OAEP set-up failed"));
        oaep.key = *pkey;
        oaep.ctx = std::move(ctx);
    }
    // On entry size is the room in the buffer, on return the number of bytes written.
    std::size_t size = k;
    Bytes out(k);
    if (EVP_PKEY_encrypt(oaep.ctx.get(), out.data(), &size, message.data(), message.size()) != 1) {
        // A context that has failed is not reused; the next call on this thread sets up a new one.
        oaep = Oaep{};
        return fail(openssl_error("encryption failed"));
    }
    // OpenSSL already writes k bytes; keep the leading zeros should it ever give fewer.
    if (size < k) {
        out.resize(size);
        // With 255 bytes for a 256-byte modulus, one 00 goes in front, which keeps the number's
        // value.
        out.insert(out.begin(), k - size, 0);
    }
    return out;
}

util::Result<std::string> encrypt_ksef_token(const RsaPublicKey& key, std::string_view token,
                                             std::uint64_t timestamp_ms) {
    // The token abc at 1700000000000 is encrypted as abc|1700000000000. The separator and digits
    // count towards the OAEP limit too.
    std::string plain = std::string(token) + "|" + std::to_string(timestamp_ms);
    auto encrypted = rsa_encrypt_oaep(key, std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
    // The plain text holds the token, so it is wiped before the result is checked, which covers
    // both outcomes.
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!encrypted) return std::unexpected(std::move(encrypted.error()));
    return base64_encode(*encrypted);
}

// The raw key bytes are encrypted as they are, with no encoding around them; Base64 applies only
// to the result.
util::Result<std::string> encrypt_aes_key(const RsaPublicKey& key, std::span<const std::uint8_t> symmetric_key) {
    auto encrypted = rsa_encrypt_oaep(key, symmetric_key);
    if (!encrypted) return std::unexpected(std::move(encrypted.error()));
    return base64_encode(*encrypted);
}

util::Result<Bytes> cert_qr_sign(std::span<const std::uint8_t> private_key_der, std::span<const std::uint8_t> message) {
    auto key = read_signing_key(private_key_der);
    if (!key)
        return std::unexpected("Nieobsługiwany typ klucza prywatnego (nie RSA ani ECDSA P-256). Błąd RSA: " +
                               key.error().rsa + ". Błąd ECDSA P-256: " + key.error().ecdsa + ".");
    // RSA keys sign with PSS here but with PKCS#1 v1.5 in SigningKey::sign, so the two signatures
    // are not interchangeable. P-256 keys sign the same way in both.
    if (key->kind == SigningKey::Kind::Rsa) return rsa_sign(key->key.get(), message, true, "RSA-PSS signing error: ");
    return p256_sign(key->key.get(), message);
}

util::Result<Bytes> SigningKey::sign(std::span<const std::uint8_t> message) const {
    // The key was read earlier, possibly on another thread, so this thread's error queue has to be
    // cleared here as well.
    ERR_clear_error();
    return kind_ == Kind::Rsa ? rsa_sign(key_.get(), message, false, "RSA signing error: ") : p256_sign(key_.get(), message);
}

util::Result<SigningKey> parse_signing_key(std::span<const std::uint8_t> der) {
    auto key = read_signing_key(der);
    if (!key) {
        util::log::get("app_lib::crypto::rsa")
            ->error("Failed to parse private key — RSA: {}, ECDSA P-256: {}", key.error().rsa, key.error().ecdsa);
        return std::unexpected("Nie udało się odczytać klucza prywatnego. RSA: " + key.error().rsa +
                               ", ECDSA P-256: " + key.error().ecdsa);
    }
    // release() gives up the unique ownership, and the shared pointer takes over with the matching
    // OpenSSL deleter.
    return SigningKey(key->kind, std::shared_ptr<evp_pkey_st>(key->key.release(), PkeyDeleter{}));
}

}  // namespace fakton::crypto
