/*
 * Checks number patterns in both directions: building a number from a pattern, a sequence and a
 * date, and getting the sequence back out of a finished number. Most cases sit in tables whose
 * rows are traced, so a failure names its pattern. Parsing is compared with fixed results and also
 * with the published expression run through std::regex. The remaining tests cover logging of
 * malformed patterns, parallel use, the rules handed to company profiles, and issue dates. None of
 * them opens a database; the fixture header is needed for ymd.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "commands/companies.hpp"
#include "commands/invoices/numbering.hpp"
#include "numbering_db.hpp"
#include "support/log_capture.hpp"

namespace fakton::commands::invoices {
namespace {

using numbering_test::ymd;

TEST(NumberPattern, FormatPeriodAndLikeTable) {
    struct Case {
        const char* pattern;
        std::int64_t seq;
        std::chrono::year_month_day date;
        const char* number;
        // Empty when the pattern has no year or month token, which means the sequence never
        // restarts.
        const char* period;
        // Selects stored issue dates of the same period: the period followed by "-%", or a bare
        // "%" when there is no period.
        const char* like;
    };
    // The finest of the year and month tokens sets the period, and the year in it has four digits
    // even for {YY}: "FV-{YY}{MM}-{NN}" on 2026-11-30 gives "2026-11". A minus sign counts towards
    // the padded width, so -5 in {NNN} becomes "-05".
    const Case cases[] = {
        {"FV/{NNN}/{MM}/{YYYY}", 7, ymd(2026, 3, 5), "FV/007/03/2026", "2026-03", "2026-03-%"},
        {"FV-{YY}{MM}-{NN}", 5, ymd(2026, 11, 30), "FV-2611-05", "2026-11", "2026-11-%"},
        {"{N}", 12, ymd(2026, 1, 1), "12", "", "%"},
        {"FV/{N}/{YY}", 3, ymd(2026, 12, 31), "FV/3/26", "2026", "2026-%"},
        {"FV/{N}/{YYYY}", 3, ymd(2027, 1, 1), "FV/3/2027", "2027", "2027-%"},
        {"{DD}/{N}", 4, ymd(2026, 2, 9), "09/4", "", "%"},       // {DD} never makes a daily period
        {"FV/{NN}", 1234, ymd(2026, 1, 1), "FV/1234", "", "%"},  // padding is a minimum width
        {"FV/{NNN}", -5, ymd(2026, 1, 1), "FV/-05", "", "%"},
        {"{YYYY}{YYYY}/{N}", 1, ymd(2026, 5, 1), "20262026/1", "2026", "2026-%"},
        {"FV/{YYYY}", 99, ymd(2026, 5, 1), "FV/2026", "2026", "2026-%"},  // no sequence: same number
        {"A{N}B{N}", 2, ymd(2026, 5, 1), "A2B2", "", "%"},
        {"FV/{nn}/{N}", 2, ymd(2026, 5, 1), "FV/{nn}/2", "", "%"},  // tokens are case-sensitive
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(format_invoice_number(c.pattern, c.seq, c.date), c.number);
        EXPECT_EQ(current_period(c.pattern, c.date), c.period);
        EXPECT_EQ(period_like_pattern(c.pattern, c.date), c.like);
    }
}

TEST(NumberPattern, RegexSourceAndRefusals) {
    auto compiled = pattern_to_regex("FV/{NNN}/{MM}/{YYYY}");
    ASSERT_TRUE(compiled) << compiled.error();
    // The sequence is the only capture group, and {NNN} sets a minimum of three digits with no
    // maximum. Date tokens match an exact number of digits and are not captured.
    EXPECT_EQ((*compiled)->regex_source(), R"(^FV/(\d{3,})/\d{2}/\d{4}$)");
    EXPECT_EQ((*pattern_to_regex("F.V+{N}"))->regex_source(), R"(^F\.V\+(\d+)$)");

    struct Refusal {
        const char* pattern;
        const char* message;
    };
    // Reading a number back needs exactly one sequence token. Formatting is more lenient: the
    // table above formats "FV/{YYYY}" and "A{N}B{N}", though patterns with none or two are refused
    // here.
    const Refusal refusals[] = {
        {"FV/{N}/{N}", "Pattern 'FV/{N}/{N}' contains more than one sequence placeholder ({N}/{NN}/{NNN})"},
        {"FV/{NNN}-{NN}", "Pattern 'FV/{NNN}-{NN}' contains more than one sequence placeholder ({N}/{NN}/{NNN})"},
        {"FV/{YYYY}", "Pattern 'FV/{YYYY}' has no sequence placeholder ({N}/{NN}/{NNN})"},
        {"FV/{nn}", "Pattern 'FV/{nn}' has no sequence placeholder ({N}/{NN}/{NNN})"},
        {"", "Pattern '' has no sequence placeholder ({N}/{NN}/{NNN})"},
    };
    for (const Refusal& r : refusals) {
        auto refused = pattern_to_regex(r.pattern);
        ASSERT_FALSE(refused) << r.pattern;
        EXPECT_EQ(refused.error(), r.message);
        EXPECT_FALSE(pattern_is_valid(r.pattern));
    }
    // Brackets, the star and the question mark are ordinary text in a pattern, so they do not make
    // it invalid.
    EXPECT_TRUE(pattern_is_valid("Faktura nr {N} (korekta) [{YYYY}]*?"));
}

// The matcher decides by the tokens; the expression it publishes must agree with it on every
// number, match or not, and on the captured sequence.
TEST(NumberPattern, ParseTableAgreesWithTheExpression) {
    struct Case {
        const char* pattern;
        const char* number;
        // Empty both when the number does not fit the pattern and when its digits exceed the
        // 64-bit range.
        std::optional<std::int64_t> seq;
    };
    // With "{NNN}{YYYY}" the last four digits belong to the year: "0012026" leaves "001", so the
    // sequence is 1, while "012026" leaves only "01", too short for {NNN}.
    const Case cases[] = {
        {"FV/{NNN}/{MM}/{YYYY}", "FV/1234/03/2026", 1234},
        {"FV/{NNN}/{MM}/{YYYY}", "FV/007/03/2026", 7},
        {"FV/{NNN}/{MM}/{YYYY}", "FV/07/03/2026", std::nullopt},  // two digits are fewer than three
        {"FV/{NNN}/{MM}/{YYYY}", "FV/007/3/2026", std::nullopt},
        {"FV/{NNN}/{MM}/{YYYY}", "FV/007/03/2026 ", std::nullopt},
        {"FV/{NNN}/{MM}/{YYYY}", "fv/007/03/2026", std::nullopt},
        {"FV/{NNN}/{MM}/{YYYY}", "FV/0a7/03/2026", std::nullopt},
        {"F.V+{N}", "F.V+3", 3},
        {"F.V+{N}", "FxV+3", std::nullopt},  // the dot and the plus are literal
        {"F.V+{N}", "F.VV+3", std::nullopt},
        {"{N}", "9223372036854775807", 9223372036854775807LL},
        {"{N}", "9223372036854775808", std::nullopt},  // beyond the 64-bit range
        {"FV/{N}", "FV/000000000000000000000042", 42},
        {"FV/{N}", "FV/", std::nullopt},
        {"FV/{N}", "FV/-5", std::nullopt},
        {"{NNN}{YYYY}", "00012026", 1},  // the sequence takes what the fixed tokens leave
        {"{NNN}{YYYY}", "0012026", 1},
        {"{NNN}{YYYY}", "012026", std::nullopt},
        {"Fą/{N}/{MM}", "Fą/5/11", 5},
        {"Fą/{N}/{MM}", "Fa/5/11", std::nullopt},
        {"(FV)[{N}]", "(FV)[8]", 8},
        {"{DD}.{MM}.{YY}-{NN}", "31.12.25-99", 99},
        {"{DD}.{MM}.{YY}-{NN}", "31.12.25-9", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.number);
        // Parsing is tried by pattern text here and through the compiled object below; both must
        // give the same answer.
        EXPECT_EQ(parse_seq_from_invoice_number(c.pattern, c.number), c.seq);

        auto compiled = pattern_to_regex(c.pattern);
        ASSERT_TRUE(compiled) << compiled.error();
        const std::regex expression((*compiled)->regex_source());
        std::smatch match;
        // The match keeps iterators into this string, so it has to be a named object that outlives
        // the reading of match[1].
        const std::string number = c.number;
        const auto parsed = (*compiled)->parse_seq(number);
        if (!std::regex_match(number, match, expression)) {
            EXPECT_EQ(parsed, std::nullopt) << (*compiled)->regex_source();
            // Without a match there is no group 1 to compare.
            continue;
        }
        const std::string digits = match[1].str();
        std::int64_t value = 0;
        // from_chars takes leading zeros, so "000000000000000000000042" gives 42, and it reports
        // 9223372036854775808 as out of range through ec.
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec == std::errc())
            EXPECT_EQ(parsed, value);
        else
            EXPECT_EQ(parsed, std::nullopt);  // matches, but the sequence does not fit
    }
}

// The same pattern is used twice on purpose: the second call must write its own line, even if the
// outcome of the first was remembered.
TEST(NumberPattern, MalformedPatternIsLoggedOnEveryUse) {
    test::LogCapture logs;
    EXPECT_EQ(parse_seq_from_invoice_number("X/{N}{N}", "X/12"), std::nullopt);
    EXPECT_EQ(parse_seq_from_invoice_number("X/{N}{N}", "X/12"), std::nullopt);
    int lines = 0;
    for (const auto& line : logs.lines("app_lib::commands::invoices::numbering"))
        if (line.message.starts_with("Invoice number pattern 'X/{N}{N}' is malformed: Pattern 'X/{N}{N}' contains"))
            ++lines;
    EXPECT_EQ(lines, 2);
}

TEST(NumberPattern, ThreadsParsingANewPatternAgree) {
    // No other test in this file uses this text, so the threads are the first here to parse it and
    // may all meet it at once.
    const std::string pattern = "T{NN}/{YYYY}-concurrent";
    // Sized before the threads start: each one writes its own element, so no lock is needed and
    // nothing moves in memory.
    std::vector<std::optional<std::int64_t>> results(8);
    {
        // The jthreads join when this block ends, so all results are written before they are read
        // below.
        std::vector<std::jthread> threads;
        threads.reserve(results.size());
        for (std::size_t i = 0; i < results.size(); ++i)
            threads.emplace_back(
                [&, i] { results[i] = parse_seq_from_invoice_number(pattern, "T42/2026-concurrent"); });
    }
    for (const auto& r : results) EXPECT_EQ(r, 42);
}

// The rules must behave like the free functions: "FV" lacks a sequence and is refused, and a
// two-digit year still gives the period "2026-04".
TEST(NumberPattern, RulesForCompanyProfiles) {
    const NumberingRules rules = numbering_rules();
    EXPECT_TRUE(rules.pattern_is_valid("FV/{N}"));
    EXPECT_FALSE(rules.pattern_is_valid("FV"));
    EXPECT_EQ(rules.current_period("FV/{N}/{MM}/{YY}", ymd(2026, 4, 30)), "2026-04");
}

TEST(IssueDate, OnlyRealDaysInTheStoredForm) {
    EXPECT_EQ(parse_issue_date("2026-02-28"), ymd(2026, 2, 28));
    // Spaces around the date are accepted, and 29 February passes because 2024 is a leap year; the
    // same day in 2026 is refused below.
    EXPECT_EQ(parse_issue_date(" 2024-02-29 "), ymd(2024, 2, 29));
    for (const char* text : {"2026-02-29", "26-01-2026", "2026-1-05", "2026/01/05", "", "2026-13-01", "2026-01-0x"})
        EXPECT_EQ(parse_issue_date(text), std::nullopt) << text;
}

}  // namespace
}  // namespace fakton::commands::invoices
