// Verifying minisign signatures: the program's own output passes; a changed file, an edited
// trusted comment or another key's signature does not.

#include "crypto/minisign.hpp"

#include <gtest/gtest.h>

#include "minisign_fixture.hpp"

namespace fakton::crypto::minisign {
namespace {

using test::MinisignKey;

class MinisignTest : public ::testing::Test {
protected:
    // The key pairs are made once for the suite because each one costs a run of an external
    // program. Tests share them and only call their const methods.
    static void SetUpTestSuite() {
        key = new MinisignKey();
        other = new MinisignKey();
    }
    static void TearDownTestSuite() {
        delete key;
        delete other;
    }
    static inline MinisignKey* key = nullptr;
    static inline MinisignKey* other = nullptr;
    test::TempDir dir;
};

TEST_F(MinisignTest, TheKeySettingIsTheKeyFileInBase64) {
    // minisign writes the key id in the comment without leading zeros, so the file's length varies.
    EXPECT_TRUE(key->public_text().starts_with("untrusted comment: minisign public key ")) << key->public_text();
    auto from_file = read_public_key(key->public_text());
    auto from_setting = read_public_key_base64(key->public_base64());
    ASSERT_TRUE(from_file) << from_file.error();
    ASSERT_TRUE(from_setting) << from_setting.error();
    EXPECT_EQ(from_file->key, from_setting->key);
    EXPECT_EQ(from_file->key_id, from_setting->key_id);
    // Refused in turn: empty text, a comment with no key line, a key line that decodes to just two
    // bytes, and text whose first line is not a comment.
    for (const char* bad : {"", "untrusted comment: x\n", "untrusted comment: x\nRWQ=\n", "garbage\nRWQf6LRCGA9i5=\n"})
        EXPECT_FALSE(read_public_key(bad)) << bad;
}

TEST_F(MinisignTest, SignedFilesVerifyAndChangesAreRefused) {
    const auto file = dir / "package.AppImage";
    test::write_file(file, std::string(100'000, 'x') + "payload");
    const auto public_key = *read_public_key(key->public_text());
    for (const bool legacy : {false, true}) {
        auto signature = read_signature(key->sign(file, "version:1.5.0", legacy));
        ASSERT_TRUE(signature) << signature.error();
        EXPECT_EQ(signature->prehashed, !legacy);
        EXPECT_EQ(signature->trusted_comment, "version:1.5.0");
        EXPECT_TRUE(verify_file(public_key, *signature, file)) << legacy;

        // Only the comment changes here, so the signature over the file still matches. The
        // separate signature over the trusted comment has to catch it, which the distinct error
        // message confirms.
        auto edited = *signature;
        edited.trusted_comment = "version:9.9.9";
        auto refused = verify_file(public_key, edited, file);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Zaufany komentarz podpisu aktualizacji został zmieniony");

        // One flipped bit keeps the length the same, so the signature alone can reveal it. The
        // change goes to a copy because the next round signs the original again.
        const auto flipped = dir / "flipped";
        std::string bytes = test::read_text(file);
        bytes[5000] ^= 0x01;
        test::write_file(flipped, bytes);
        refused = verify_file(public_key, *signature, flipped);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Podpis pobranej aktualizacji jest nieprawidłowy");
    }
    // A signature with a different key id gets its own message, before any claim that the file was
    // altered.
    auto foreign = read_signature(other->sign(file, "version:1.5.0"));
    ASSERT_TRUE(foreign);
    auto refused = verify_file(public_key, *foreign, file);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Podpis aktualizacji pochodzi od innego klucza niż zaufany");
    // The other key's signature under this key's id still fails on the signature itself.
    foreign->key_id = public_key.key_id;
    EXPECT_FALSE(verify_file(public_key, *foreign, file));
}

TEST_F(MinisignTest, MalformedSignatureFilesAreRefused) {
    const auto file = dir / "f";
    test::write_file(file, "abc");
    const std::string good = key->sign(file, "version:1.0.0");
    // Shows that the unmodified text is accepted, so the refusals below come from the edits.
    ASSERT_TRUE(read_signature(good));
    std::string unknown_algorithm = good;
    // line2 is the index where the Base64 line starts. An X as its second character is still valid
    // Base64 and leaves the first byte as E, so the refusal is about the algorithm, not the
    // decoding.
    const auto line2 = good.find('\n') + 1;
    unknown_algorithm[line2 + 1] = 'X';  // the Base64 of "ED"/"Ed" starts "RU"/"RW"
    for (const std::string& bad :
         {std::string(), std::string("untrusted comment: x\n"), good.substr(0, good.size() / 2), good + "extra line\n",
          unknown_algorithm, std::string(9000, 'a')})
        EXPECT_FALSE(read_signature(bad)) << bad;
}

}  // namespace
}  // namespace fakton::crypto::minisign
