// Text values of a member measured on its text before it is parsed: where each string ends
// (escaped quotes and runs of backslashes), which key it belongs to, and which limit holds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/text_sizes.hpp"

namespace fakton::test {
namespace {

TEST(RestoreTextSizes, EachStringEndsAtItsOwnQuoteAndIsMeasuredUnderItsKey) {
    const backup::ValueLimits limits{.text = 3, .document = 6};
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases{
        {R"({"a":"abc"})", ""},
        {R"({"a":"abcd"})", R"(pole "a" ma 4 bajtów, a może mieć najwyżej 3)"},
        {R"({"a":"\"\""})", R"(pole "a" ma 4 bajtów, a może mieć najwyżej 3)"},
        {R"({"a":"\\\"x"})", R"(pole "a" ma 5 bajtów, a może mieć najwyżej 3)"},
        {R"({"a":"\\","b":"xyzw"})", R"(pole "b" ma 4 bajtów, a może mieć najwyżej 3)"},
        {R"({"a":"\\","b":"xy"})", ""},
        {R"({"a" : "ok", "b":["x","abcd"]})", R"(pole "b" ma 4 bajtów, a może mieć najwyżej 3)"},
        {R"(["abcd"])", R"(pole "" ma 4 bajtów, a może mieć najwyżej 3)"},
        {R"({"xml_content":"abcdef","upo_xml":"<a/>"})", ""},
        {R"({"upo_xml":"abcdefg"})", R"(pole "upo_xml" ma 7 bajtów, a może mieć najwyżej 6)"},
        {R"({"a":"abcdefgh)", ""},
        {R"({"a":"ab\)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto checked = backup::check_text_sizes(c.text, limits);
        EXPECT_EQ(checked ? std::string() : checked.error(), c.error);
    }
}

}  // namespace
}  // namespace fakton::test
