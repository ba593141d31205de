/*
 * Reads minisign keys and signatures from text and checks a file against them with Ed25519. Both
 * readers split the text into lines, decode the Base64 ones and cut them up by fixed offsets,
 * refusing any other length. verify_file then works in order: the key ids must match, the file's
 * signature must verify, and last the global signature over that signature and the trusted
 * comment. A trusted comment taken from read_signature alone is unproven until verify_file has
 * succeeded.
 */
#include "crypto/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <span>
#include <vector>

#include "crypto/base64.hpp"

namespace fakton::crypto::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
// The closing space belongs to the prefix: read_signature cuts off these 17 characters, and what
// remains is the exact text the global signature covers.
constexpr std::string_view kTrusted = "trusted comment: ";
// A signature file is four short lines; anything much longer is not one.
constexpr std::size_t kMaxSignatureText = std::size_t{8} * 1024;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The lines of a small text file, without their "\n" or "\r\n" endings.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the given text, which must outlive them. A final line break adds no
    // empty line: "a\r\nb\n" gives "a" and "b".
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// A set-up failure and a wrong signature both give false, so a caller cannot mistake an error for
// a match.
bool ed25519_verifies(const PublicKey& key, std::span<const std::uint8_t> signature,
                      std::span<const std::uint8_t> message) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return false;
    // No digest is named because Ed25519 does its own hashing. It also needs the whole message in
    // one call, which is why callers pass a complete buffer.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// What the file signature covers: the BLAKE2b-512 digest of the file, or the file itself.
util::Result<std::vector<std::uint8_t>> signed_message(const std::filesystem::path& file, bool prehashed) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected("Nie można otworzyć pobranego pliku do weryfikacji podpisu");
    std::vector<std::uint8_t> message;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // The context is needed only for the hashed form; without prehashing a null one does no harm.
    if (prehashed && (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1))
        return std::unexpected("Nie można obliczyć skrótu pobranego pliku");
    std::vector<char> buffer(std::size_t{64} * 1024);
    // The last read usually comes up short and sets the stream's fail state, yet its bytes still
    // count. A file of 102400 bytes is taken as 65536 and then 36864, after which the loop ends.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        if (prehashed) {
            if (EVP_DigestUpdate(ctx.get(), buffer.data(), got) != 1)
                return std::unexpected("Nie można obliczyć skrótu pobranego pliku");
        } else {
            // Without prehashing the whole file is collected in memory, since Ed25519 has to see
            // it in one piece.
            message.insert(message.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
        }
    }
    // Reaching the end sets the eof and fail bits; only the bad bit means that reading itself
    // broke off.
    if (in.bad()) return std::unexpected("Nie można odczytać pobranego pliku do weryfikacji podpisu");
    if (prehashed) {
        // The buffer starts at the largest digest size and is then cut to the length reported, 64
        // bytes for BLAKE2b-512.
        message.resize(EVP_MAX_MD_SIZE);
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(ctx.get(), message.data(), &length) != 1)
            return std::unexpected("Nie można obliczyć skrótu pobranego pliku");
        message.resize(length);
    }
    return message;
}

}  // namespace

util::Result<PublicKey> read_public_key(std::string_view file_text) {
    const auto lines = lines_of(file_text);
    if (lines.size() < 2 || !lines[0].starts_with(kUntrusted))
        return std::unexpected("Klucz publiczny aktualizacji ma nieprawidłowy format");
    auto bytes = base64_decode(lines[1]);
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of key. Lines after the second are ignored.
    if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return std::unexpected("Klucz publiczny aktualizacji ma nieprawidłowy format");
    PublicKey key;
    std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
    std::copy_n(bytes->begin() + 10, 32, key.key.begin());
    return key;
}

util::Result<PublicKey> read_public_key_base64(std::string_view base64) {
    auto text = base64_decode(base64);
    if (!text) return std::unexpected("Klucz publiczny aktualizacji ma nieprawidłowy format");
    return read_public_key(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

util::Result<Signature> read_signature(std::string_view file_text) {
    if (file_text.size() > kMaxSignatureText) return std::unexpected("Podpis aktualizacji ma nieprawidłowy format");
    const auto lines = lines_of(file_text);
    // The size test has to come first, since the indexes and begin() + 4 rely on four lines.
    // Further lines are accepted only if empty.
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted) ||
        std::any_of(lines.begin() + 4, lines.end(), [](std::string_view rest) { return !rest.empty(); }))
        return std::unexpected("Podpis aktualizacji ma nieprawidłowy format");
    auto file_sig = base64_decode(lines[1]);
    auto global_sig = base64_decode(lines[3]);
    // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the global signature is a bare
    // 64.
    if (!file_sig || file_sig->size() != 74 || !global_sig || global_sig->size() != 64)
        return std::unexpected("Podpis aktualizacji ma nieprawidłowy format");
    Signature signature;
    const std::string_view algorithm(reinterpret_cast<const char*>(file_sig->data()), 2);
    // Only the case of the second letter tells the two forms apart, so the comparison must stay
    // case-sensitive.
    if (algorithm == "ED") {
        signature.prehashed = true;
    } else if (algorithm == "Ed") {
        signature.prehashed = false;
    } else {
        return std::unexpected("Podpis aktualizacji używa nieznanego algorytmu");
    }
    std::copy_n(file_sig->begin() + 2, 8, signature.key_id.begin());
    std::copy_n(file_sig->begin() + 10, 64, signature.signature.begin());
    signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    std::copy_n(global_sig->begin(), 64, signature.global_signature.begin());
    return signature;
}

util::Result<void> verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file) {
    // The key id is only a label and proves nothing; comparing it first gives a clearer message
    // and spares reading the file.
    if (signature.key_id != key.key_id)
        return std::unexpected("Podpis aktualizacji pochodzi od innego klucza niż zaufany");
    auto message = signed_message(file, signature.prehashed);
    if (!message) return std::unexpected(std::move(message.error()));
    if (!ed25519_verifies(key, signature.signature, *message))
        return std::unexpected("Podpis pobranej aktualizacji jest nieprawidłowy");
    // The comment (which carries the version) is trusted only through this second signature.
    std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
    // The signed bytes are the 64 of the file signature, without algorithm and key id, followed
    // directly by the comment: a comment of 20 bytes makes 84.
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (!ed25519_verifies(key, signature.global_signature, global))
        return std::unexpected("Zaufany komentarz podpisu aktualizacji został zmieniony");
    return {};
}

}  // namespace fakton::crypto::minisign
