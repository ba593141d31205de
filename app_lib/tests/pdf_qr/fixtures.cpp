#include "fixtures.hpp"

#include <cairo/cairo.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "support/command.hpp"
#include "support/temp_dir.hpp"

namespace fakton::test::pdf_qr {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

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
    if (pss &&
        (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1))
        return false;
    return EVP_DigestVerify(ctx.get(), der_signature.data(), der_signature.size(), message.data(), message.size()) == 1;
}

}  // namespace

Bytes from_hex(std::string_view hex) {
    Bytes out;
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
    der.insert(der.end(), scalar.begin(), scalar.end());
    return der;
}

Bytes ed25519_pkcs8() {
    Bytes der = from_hex("302E020100300506032B657004220420");
    for (std::uint8_t i = 0; i < 32; ++i) der.push_back(i);
    return der;
}

Bytes generated_rsa_pkcs8(unsigned bits) {
    Pkey key(EVP_RSA_gen(bits));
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

bool p256_verifies(const Bytes& pkcs8, const Bytes& message, const Bytes& signature) {
    Pkey key = parse(pkcs8);
    if (!key || signature.size() != 64) return false;
    ECDSA_SIG* sig = ECDSA_SIG_new();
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
    Bytes point(65);
    std::size_t size = 0;
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &size) != 1 ||
        size != 65)
        return {};
    return to_hex(Bytes(point.begin() + 1, point.end()));
}

std::optional<PngHeader> png_header(const Bytes& png) {
    static constexpr std::array<std::uint8_t, 8> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (png.size() < 33 || !std::equal(signature.begin(), signature.end(), png.begin())) return std::nullopt;
    if (std::memcmp(png.data() + 12, "IHDR", 4) != 0) return std::nullopt;
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) | (std::uint32_t{png[at + 2]} << 8) |
               png[at + 3];
    };
    return PngHeader{.width = be32(16), .height = be32(20), .bit_depth = png[24], .colour_type = png[25]};
}

std::optional<std::vector<std::uint8_t>> png_grey_pixels(const Bytes& png, std::uint32_t& width,
                                                         std::uint32_t& height) {
    struct Reader {
        const Bytes* png;
        std::size_t at = 0;
    } reader{&png};
    auto read = [](void* closure, unsigned char* data, unsigned int length) {
        auto* r = static_cast<Reader*>(closure);
        if (r->at + length > r->png->size()) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(data, r->png->data() + r->at, length);
        r->at += length;
        return CAIRO_STATUS_SUCCESS;
    };
    cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(read, &reader);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return std::nullopt;
    }
    width = static_cast<std::uint32_t>(cairo_image_surface_get_width(surface));
    height = static_cast<std::uint32_t>(cairo_image_surface_get_height(surface));
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    std::vector<std::uint8_t> grey;
    grey.reserve(std::size_t{width} * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint32_t pixel = 0;
            std::memcpy(&pixel, data + static_cast<std::ptrdiff_t>(y) * stride + x * 4, 4);
            grey.push_back(static_cast<std::uint8_t>(pixel & 0xFF));
        }
    }
    cairo_surface_destroy(surface);
    return grey;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        setenv(name_, old_->c_str(), 1);
    else
        unsetenv(name_);
}

std::optional<std::string> decode_qr(const Bytes& png) {
    TempDir dir;
    const auto path = dir / "code.png";
    write_bytes(path, png);
    auto result = run_command("zbarimg --quiet --raw -Sbinary '" + path.string() + "' 2>/dev/null");
    if (result.status != 0) return std::nullopt;
    return std::move(result.out);
}

}  // namespace fakton::test::pdf_qr
