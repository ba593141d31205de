// The counts the benches are given: a whole number from 1 up, anything else refused.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/count_arg.hpp"

namespace {

TEST(CountArg, OnlyAWholeNumberFromOneUp) {
    struct Case {
        const char* text;
        std::optional<int> count;
    };
    // Each way to fail is covered: "0" and "-3" parse but lie below 1, "abc" and "" hold no
    // number, "5x" has text left over, and "99999999999" does not fit an int.
    for (const Case& c : std::vector<Case>{{"5", 5},
                                           {"100000", 100000},
                                           {"0", std::nullopt},
                                           {"-3", std::nullopt},
                                           {"abc", std::nullopt},
                                           {"5x", std::nullopt},
                                           {"", std::nullopt},
                                           {"99999999999", std::nullopt}}) {
        // Capturing starts anew for each case and ends with GetCapturedStderr, so a message cannot
        // run over into the next one.
        testing::internal::CaptureStderr();
        EXPECT_EQ(fakton::bench::count_arg(c.text, "number of runs"), c.count) << c.text;
        const std::string said = testing::internal::GetCapturedStderr();
        if (c.count) {
            // An accepted count prints nothing, so a message always means a refusal.
            EXPECT_EQ(said, "") << c.text;
        } else {
            EXPECT_EQ(said, std::string("the number of runs must be a whole number from 1 up, not \"") + c.text + "\"\n");
        }
    }
}

}  // namespace
