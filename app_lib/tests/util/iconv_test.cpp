#include "util/iconv.hpp"

#include <gtest/gtest.h>

namespace fakton::util {
namespace {

TEST(IconvTest, DecodesACodePageAndReplacesWhatDoesNotDecode) {
    // "Łódź" in Windows-1250, then a byte UTF-8 cannot start with.
    EXPECT_EQ(decode_to_utf8("\xA3\xF3" "d\x9F", "WINDOWS-1250"), "Łódź");
    EXPECT_EQ(decode_to_utf8("a\xFF" "b", "UTF-8"), "a\xEF\xBF\xBD" "b");
    // A sequence cut off at the end is one replacement.
    EXPECT_EQ(decode_to_utf8("a\xC5", "UTF-8"), "a\xEF\xBF\xBD");
    EXPECT_EQ(decode_to_utf8("zażółć", "no-such-encoding"), "zażółć");
}

TEST(IconvTest, EncodesIntoACodePageWithReferencesForWhatItCannotHold) {
    EXPECT_EQ(encode_from_utf8("Łódź", "WINDOWS-1250"), "\xA3\xF3" "d\x9F");
    EXPECT_EQ(encode_from_utf8("a😀b€", "WINDOWS-1250"), "a&#128512;b\x80");
    EXPECT_EQ(encode_from_utf8("a\xFF" "b", "WINDOWS-1250"), "ab");
    // Round trip through the decoder.
    EXPECT_EQ(decode_to_utf8(encode_from_utf8("Źdźbło ŻÓŁW", "WINDOWS-1250"), "WINDOWS-1250"), "Źdźbło ŻÓŁW");
}

}  // namespace
}  // namespace fakton::util
