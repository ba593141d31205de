#include "crypto/token_crypto.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/aes.hpp"
#include "crypto/base64.hpp"
#include "support/keys.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fakton::crypto {
namespace {

constexpr const char* kTarget = "app_lib::crypto::token_crypto";

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

AesKey key_from_hex(std::string_view hex) {
    AesKey key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return key;
}

// Settings whose identifier file holds `content` (none: no readable file).
TokenKeySettings settings_with(const test::TempDir& dir, std::optional<std::string> content) {
    TokenKeySettings settings;
    settings.machine_id_files = {dir / "missing-machine-id", dir / "machine-id"};
    if (content) std::ofstream(dir / "machine-id") << *content;
    return settings;
}

TEST(Base64, StrictStandardAlphabetWithCanonicalPadding) {
    EXPECT_EQ(base64_encode(std::string_view("")), "");
    EXPECT_EQ(base64_encode(std::string_view("ab")), "YWI=");
    EXPECT_EQ(base64_encode(std::string_view("\xfb\xff")), "+/8=");
    EXPECT_EQ(base64_decode("YWI="), bytes("ab"));
    EXPECT_EQ(base64_decode("+/8="), bytes("\xfb\xff"));
    EXPECT_EQ(base64_decode(""), bytes(""));
    for (const char* bad : {"YWI", "YW=I", "YWJ=", "YQ==YQ==", "Y-8=", "YWI=\n", " YWI=", "====", "YQ==="}) {
        EXPECT_FALSE(base64_decode(bad)) << bad;
    }
}

TEST(Aes, Cbc256MatchesTheNistVectors) {
    // NIST SP 800-38A, F.2.5 and F.2.6: four blocks; our padding adds a fifth block of 16s.
    const AesKey key = key_from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const AesIv iv{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const auto plain = test::from_hex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const auto expected = test::from_hex(
        "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
        "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
    const auto cipher = aes_encrypt(key, iv, plain);
    ASSERT_EQ(cipher.size(), 80u);
    EXPECT_EQ(std::vector<std::uint8_t>(cipher.begin(), cipher.begin() + 64), expected);
    EXPECT_EQ(aes_decrypt(key, iv, cipher), plain);
}

TEST(Aes, PaddingAlwaysAddsAndIsCheckedOnDecrypt) {
    const AesKey key = generate_aes_key();
    const AesIv iv = generate_iv();
    EXPECT_EQ(aes_encrypt(key, iv, bytes("")).size(), 16u);
    EXPECT_EQ(aes_encrypt(key, iv, bytes("123456789012345")).size(), 16u);
    EXPECT_EQ(aes_encrypt(key, iv, bytes("1234567890123456")).size(), 32u);
    EXPECT_EQ(aes_decrypt(key, iv, aes_encrypt(key, iv, bytes(""))), bytes(""));

    // A last byte of 0 or above 16 after decryption: made by encrypting such a block with
    // its own padding and dropping that padding block.
    for (std::uint8_t last : {std::uint8_t{0}, std::uint8_t{17}}) {
        std::vector<std::uint8_t> block(16, 7);
        block.back() = last;
        auto two_blocks = aes_encrypt(key, iv, block);
        two_blocks.resize(16);
        auto result = aes_decrypt(key, iv, two_blocks);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "AES decrypt error: Unpad Error");
    }
    for (std::size_t size : {0u, 17u}) {
        auto result = aes_decrypt(key, iv, std::vector<std::uint8_t>(size, 1));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "AES decrypt error: Unpad Error");
    }
}

TEST(TokenCrypto, FixedVectorUnderTheDerivedKey) {
    test::TempDir dir;
    // The identifier is trimmed; the key is SHA-256 of the label followed by it.
    const AesKey key = derive_key(settings_with(dir, "  0123456789abcdef0123456789abcdef\n"));
    EXPECT_EQ(key, key_from_hex("08fc8e6f81f6bc4dea228bf6d1794914b4f394a88a5bc76bb80dc3dfacb1b262"));
    EXPECT_EQ(decrypt_token_with(key, "enc1:AAECAwQFBgcICQoLDA0ODw==:uCzaSeQxyeer2yTathC+dQ=="), "token-ĄĘ-123");
}

TEST(TokenCrypto, RoundTripsAnyTextWithAFreshIvEachTime) {
    const AesKey key = generate_aes_key();
    for (const std::string& plain : {std::string(""), std::string("tok"), std::string("zażółć gęślą jaźń"),
                                     std::string(1000, 'x'), std::string("a:b:c")}) {
        const std::string stored = encrypt_token_with(key, plain);
        EXPECT_TRUE(is_encrypted(stored));
        EXPECT_EQ(decrypt_token_with(key, stored), plain);
        EXPECT_NE(encrypt_token_with(key, plain), stored);
    }
    // The empty text is one block: a 24-character IV part and a 24-character ciphertext part.
    EXPECT_EQ(encrypt_token_with(key, "").size(), 5u + 24 + 1 + 24);
    // The process key works the same way.
    EXPECT_EQ(decrypt_token(encrypt_token("sekret")), "sekret");
}

TEST(TokenCrypto, PlainValuesPassAndMalformedOnesFailByPart) {
    const AesKey key = key_from_hex("08fc8e6f81f6bc4dea228bf6d1794914b4f394a88a5bc76bb80dc3dfacb1b262");
    for (const char* plain : {"", "enc1", "token-bez-szyfru", "ENC1:abc:def", "enc2:a:b"}) {
        EXPECT_FALSE(is_encrypted(plain));
        EXPECT_EQ(decrypt_token_with(key, plain), plain);
    }
    struct Case {
        std::string stored;
        std::string error;
    };
    const std::string format = "Invalid encrypted token format: expected enc1:iv:ciphertext";
    const std::vector<Case> cases = {
        {"enc1:", format},
        {"enc1:AAECAwQFBgcICQoLDA0ODw==", format},
        {"enc1:a:b:c", format},
        {"enc1:AAEC*wQF:uCzaSeQxyeer2yTathC+dQ==", "Failed to decode IV: "},
        {"enc1:AAECAwQFBgcICQoL:uCzaSeQxyeer2yTathC+dQ==", "Invalid IV length: expected 16, got 12"},
        {"enc1:AAECAwQFBgcICQoLDA0ODw==:uCz", "Failed to decode ciphertext: "},
        {"enc1:AAECAwQFBgcICQoLDA0ODw==:", "AES decrypt error: Unpad Error"},
        {"enc1:AAECAwQFBgcICQoLDA0ODw==:QpdQ5xsBZYR3XXnhGRen2A==", "Decrypted token is not valid UTF-8: "},
    };
    for (const auto& c : cases) {
        auto result = decrypt_token_with(key, c.stored);
        ASSERT_FALSE(result) << c.stored;
        EXPECT_TRUE(result.error().starts_with(c.error)) << c.stored << " → " << result.error();
    }
}

TEST(TokenCrypto, KeyFollowsTheMachineIdentifier) {
    test::TempDir dir;
    test::LogCapture log;

    // No identifier file: the fallback text, the same in every run, with a warning.
    const AesKey fallback = derive_key(settings_with(dir, std::nullopt));
    EXPECT_EQ(fallback, key_from_hex("fd5c8e78f1e8426c60f620acf0dc083fc38d3093b66d224f74d94e51a2bfc4b1"));
    EXPECT_EQ(derive_key(settings_with(dir, std::nullopt)), fallback);
    EXPECT_TRUE(log.contains(kTarget, "Could not read machine-id: "));
    EXPECT_TRUE(log.contains(kTarget, "Using fallback salt — tokens will not survive machine migration."));

    // A path naming no regular file (a directory, a device, a FIFO with no writer) falls back the
    // same way without aborting, reading on or waiting.
    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::filesystem::path& odd : {dir.path(), std::filesystem::path("/dev/zero"), fifo}) {
        TokenKeySettings settings;
        settings.machine_id_files = {odd};
        EXPECT_EQ(derive_key(settings), fallback) << odd;
    }
    EXPECT_TRUE(log.contains(kTarget, "nie jest zwykłym plikiem"));

    // A file of blanks counts as read: the key of the label alone, no warning.
    test::TempDir blank_dir;
    test::LogCapture quiet;
    EXPECT_EQ(derive_key(settings_with(blank_dir, " \n\t")),
              key_from_hex("d5b8b8a4b4ec4c59b6008acea64e25d86d4abf8a02785d447699142f2806c5ed"));
    EXPECT_TRUE(quiet.lines(kTarget).empty());

    // A value encrypted on one machine does not decrypt on another.
    auto moved = decrypt_token_with(fallback, "enc1:AAECAwQFBgcICQoLDA0ODw==:uCzaSeQxyeer2yTathC+dQ==");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "AES decrypt error: Unpad Error");
}

// Runs `work` in a child process, with FAKTON_MACHINE_ID_FILE set to `id_file`, and returns
// what it gave. A forked child inherits the process key if an earlier test already derived it,
// so `work` takes the key a separate program would derive from its environment.
std::string in_child_process(const std::filesystem::path& id_file,
                             const std::function<std::string(const AesKey&)>& work) {
    test::TempDir dir;
    const auto out = dir / "out";
    const pid_t pid = fork();
    if (pid == 0) {
        ::setenv("FAKTON_MACHINE_ID_FILE", id_file.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): a forked child
        std::ofstream(out) << work(derive_key(TokenKeySettings::from_environment()));
        std::_Exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(out);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(TokenCrypto, ValuesWrittenByOneProcessAreReadByAnother) {
    test::TempDir dir;
    std::ofstream(dir / "machine-id") << "4a1c0de0b3f94f3c9d2e7a5b6c8d9e0f\n";
    std::ofstream(dir / "other-machine-id") << "0f9e8d7c6b5a4e3d2c1b0a9f8e7d6c5b\n";
    auto decrypt_or_error = [](const AesKey& key, const std::string& stored) {
        auto plain = decrypt_token_with(key, stored);
        return plain ? "ok:" + *plain : "error:" + plain.error();
    };
    for (const auto& id_file : {dir / "machine-id", dir / "missing-machine-id"}) {
        SCOPED_TRACE(id_file.filename().string());
        const std::string stored =
            in_child_process(id_file, [](const AesKey& key) { return encrypt_token_with(key, "sekret-ĄĘ"); });
        ASSERT_TRUE(is_encrypted(stored)) << stored;
        EXPECT_EQ(in_child_process(id_file, [&](const AesKey& key) { return decrypt_or_error(key, stored); }),
                  "ok:sekret-ĄĘ");
        // Another machine's key almost always fails the padding check; never does it give the value.
        EXPECT_NE(in_child_process(dir / "other-machine-id",
                                   [&](const AesKey& key) { return decrypt_or_error(key, stored); }),
                  "ok:sekret-ĄĘ");
    }
}

// NOLINTBEGIN(concurrency-mt-unsafe): this test runs no other thread
TEST(TokenCrypto, SettingsComeFromTheEnvironment) {
    ::setenv("FAKTON_MACHINE_ID_FILE", "/nonexistent/id", 1);
    ::setenv("FAKTON_TOKEN_KEY_LABEL", "etykieta", 1);
    const TokenKeySettings s = TokenKeySettings::from_environment();
    EXPECT_EQ(s.machine_id_files, std::vector<std::filesystem::path>{"/nonexistent/id"});
    EXPECT_EQ(s.label, "etykieta");
    EXPECT_EQ(s.fallback, "fakton-no-machine-id-fallback");
    ::unsetenv("FAKTON_MACHINE_ID_FILE");
    ::unsetenv("FAKTON_TOKEN_KEY_LABEL");
    const TokenKeySettings defaults = TokenKeySettings::from_environment();
    EXPECT_EQ(defaults.machine_id_files,
              (std::vector<std::filesystem::path>{"/var/lib/dbus/machine-id", "/etc/machine-id"}));
    EXPECT_EQ(defaults.label.size(), 26u);
    EXPECT_EQ(defaults.fallback.size(), 29u);
}
// NOLINTEND(concurrency-mt-unsafe)

}  // namespace
}  // namespace fakton::crypto
