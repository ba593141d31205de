// NbpRates::fetch against the fake NBP server on loopback.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "nbp/rates.hpp"
#include "support/fake_nbp.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace nbp = fakton::nbp;
using fakton::test::FakeNbp;
using fakton::test::NbpReply;
using namespace std::chrono_literals;

namespace {

// Log target the tests filter by, so lines logged under other targets do not disturb the checks.
constexpr const char* nbp_target = "app_lib::commands::invoices::nbp";

// The 1ms delay unit keeps tests with repeats short. Tests that depend on a wait or a timeout
// override that one field after calling this.
nbp::NbpSettings fast_settings(const FakeNbp& server) {
    return {.base_address = server.base_address(),
            .connect_timeout = 2s,
            .request_timeout = 5s,
            .retry_delay_unit = 1ms};
}

// Gives one expected path per date in the same order. A date listed twice yields its path twice,
// which is how a repeated request is expected.
std::vector<std::string> paths(const char* code, const std::vector<std::string>& dates) {
    std::vector<std::string> out;
    out.reserve(dates.size());
    for (const auto& date : dates) out.push_back(FakeNbp::path_for(code, date));
    return out;
}

std::vector<NbpReply> repeat(const NbpReply& reply, int times) { return std::vector<NbpReply>(times, reply); }

// The fold over the comma operator appends the parts from left to right, so the replies keep the
// order in which they must be served.
template <class... Parts>
std::vector<NbpReply> concat(Parts... parts) {
    std::vector<NbpReply> out;
    (out.insert(out.end(), parts.begin(), parts.end()), ...);
    return out;
}

// Lists count dates backwards, starting with the given day. Stepping through sys_days lets the
// calendar handle month and year ends: days_back(2020, 6, 14, 14) runs from 2020-06-14 down to
// 2020-06-01.
std::vector<std::string> days_back(int year, unsigned month, unsigned first_day, int count) {
    std::vector<std::string> out;
    std::chrono::sys_days day{std::chrono::year(year) / month / first_day};
    for (int i = 0; i < count; ++i, day -= std::chrono::days(1)) {
        std::chrono::year_month_day ymd(day);
        out.push_back(fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())));
    }
    return out;
}

// Works on a copy, so a shared reply can be altered for one case without changing the others.
NbpReply cut(NbpReply reply) {
    reply.cut_body = true;
    return reply;
}

NbpReply delayed(NbpReply reply, std::chrono::milliseconds delay) {
    reply.delay = delay;
    return reply;
}

// One scenario: what is asked, what the server replies and what must come back. The scripted
// replies are used up in order, and later requests are answered from the server's own rates, so an
// empty script means an ordinary lookup.
struct FetchCase {
    const char* name;
    const char* code;
    const char* date;
    std::vector<NbpReply> script;
    std::vector<std::string> dates_asked;  // of the upper-cased code, in order
    // When set, the fetch must succeed with exactly this rate; when empty, it must fail with the
    // error below.
    std::optional<nbp::NbpExchangeRate> rate;
    std::string error;            // the whole error text, or its start with error_is_prefix
    bool error_is_prefix = false;
    // Replaces the timeout of fast_settings. The slow reply case lowers it to 300ms against a
    // reply delayed by 10s, so that the timeout comes first.
    std::chrono::milliseconds request_timeout = 5s;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name on failure instead
// of the raw bytes of the struct.
void PrintTo(const FetchCase& c, std::ostream* os) { *os << c.name; }

// Shared by the two cases that use up all 14 requests, one on different days and one with a repeat
// among them.
const std::string not_found_2020 = "Nie znaleziono kursu USD w NBP dla daty 2020-06-15 (sprawdzono do 14 dni wstecz)";
// Must stay above fetch_cases, which copies these strings while it is initialized; objects in one
// source file are initialized in the order of their definitions.
const std::string long_body = "line one\n" + std::string(1000, 'x');

// A lookup starts on the day before the given date and moves back a day on each 404: for
// 2025-03-10 it asks for the 9th, the 8th and the 7th, where it finds a table. Statuses 429 and
// 5xx repeat the same day at most twice, and the third in a row ends the lookup. A 404 starts that
// count afresh. Other statuses, unreadable bodies and timeouts end it at once.
const FetchCase fetch_cases[] = {
    {"WeekendWalksBack", "usd", "2025-03-10", {}, {"2025-03-09", "2025-03-08", "2025-03-07"},
     nbp::NbpExchangeRate{3.8497, "2025-03-07", "046/A/NBP/2025"}},
    {"DayBeforeHasTable", "EUR", "2025-03-11", {}, {"2025-03-10"},
     nbp::NbpExchangeRate{4.1778, "2025-03-10", "047/A/NBP/2025"}},
    {"ChristmasHolidays", "usd", "2024-12-27", {}, {"2024-12-26", "2024-12-25", "2024-12-24"},
     nbp::NbpExchangeRate{4.0918, "2024-12-24", "248/A/NBP/2024"}},
    {"NewYearCrossesIntoPreviousYear", "eur", "2025-01-02", {}, {"2025-01-01", "2024-12-31"},
     nbp::NbpExchangeRate{4.2730, "2024-12-31", "251/A/NBP/2024"}},
    {"EasterMondayAndWeekend", "usd", "2025-04-22", {}, {"2025-04-21", "2025-04-20", "2025-04-19", "2025-04-18"},
     nbp::NbpExchangeRate{3.7714, "2025-04-18", "076/A/NBP/2025"}},
    {"NoTableWithinFourteenRequests", "usd", "2020-06-15", {}, days_back(2020, 6, 14, 14), std::nullopt,
     not_found_2020},
    {"TwoTransientRepeatsThenRate", "usd", "2025-03-08", repeat(NbpReply::status_only(503), 2),
     {"2025-03-07", "2025-03-07", "2025-03-07"}, nbp::NbpExchangeRate{3.8497, "2025-03-07", "046/A/NBP/2025"}},
    {"ThirdUnavailableGivesUp", "usd", "2025-03-08", repeat(NbpReply::status_only(503), 3),
     {"2025-03-07", "2025-03-07", "2025-03-07"}, std::nullopt,
     "API NBP jest chwilowo niedostępne (błąd 503). Spróbuj ponownie za chwilę."},
    {"RateLimitAndServerErrorsShareTheCount", "usd", "2025-03-08",
     {NbpReply::status_only(429), NbpReply::status_only(500), NbpReply::status_only(429)},
     {"2025-03-07", "2025-03-07", "2025-03-07"}, std::nullopt,
     "API NBP jest chwilowo niedostępne (błąd 429). Spróbuj ponownie za chwilę."},
    {"UnknownServerErrorStatusIsTransient", "usd", "2025-03-08",
     {NbpReply::status_only(599), NbpReply::status_only(599), NbpReply::status_only(599)},
     {"2025-03-07", "2025-03-07", "2025-03-07"}, std::nullopt,
     "API NBP jest chwilowo niedostępne (błąd 599). Spróbuj ponownie za chwilę."},
    {"NotFoundResetsTransientCount", "usd", "2025-03-10",
     concat(repeat(NbpReply::status_only(503), 2), repeat(NbpReply::status_only(404), 1),
            repeat(NbpReply::status_only(503), 2)),
     {"2025-03-09", "2025-03-09", "2025-03-09", "2025-03-08", "2025-03-08", "2025-03-08", "2025-03-07"},
     nbp::NbpExchangeRate{3.8497, "2025-03-07", "046/A/NBP/2025"}},
    {"RepeatsCountAgainstTheBudget", "usd", "2020-06-15",
     concat(repeat(NbpReply::status_only(404), 12), repeat(NbpReply::status_only(503), 2)),
     [] {
         // Twelve 404 replies cover 14 June down to 3 June. Request 13 asks for 2 June and gets a
         // 503, and request 14 repeats that day, hence the doubled last date. The budget of 14 is
         // then spent, so the answer is "not found" rather than the 503 message.
         auto d = days_back(2020, 6, 14, 13);
         d.push_back(d.back());
         return d;
     }(),
     std::nullopt, not_found_2020},
    {"OtherStatusFailsWithBody", "usd", "2025-03-10", {NbpReply::status_only(400)}, {"2025-03-09"}, std::nullopt,
     "API NBP odmówiło podania kursu (błąd 400). Spróbuj ponownie później."},
    {"OtherStatusBodyIsCapped", "usd", "2025-03-10",
     {[] {
         // A long body under status 403. The error given to the caller names the status alone and
         // must hold none of this text.
         auto r = NbpReply::json(long_body);
         r.status = 403;
         return r;
     }()},
     {"2025-03-09"}, std::nullopt,
     "API NBP odmówiło podania kursu (błąd 403). Spróbuj ponownie później."},
    {"OtherStatusUnreadableBody", "usd", "2025-03-10", {cut(NbpReply::status_only(400))}, {"2025-03-09"},
     std::nullopt, "API NBP odmówiło podania kursu (błąd 400). Spróbuj ponownie później."},
    {"MalformedJsonIsNotRetried", "usd", "2025-03-10", {NbpReply::json("<html>maintenance</html>")},
     {"2025-03-09"}, std::nullopt, "NBP przysłało nieczytelną odpowiedź, więc kursu nie pobrano. Spróbuj ponownie później."},
    {"CutJsonBodyIsAParseError", "usd", "2025-03-10",
     {cut(NbpReply::rate("USD", "2025-03-07", 3.8497, "046/A/NBP/2025"))}, {"2025-03-09"}, std::nullopt,
     "NBP przysłało nieczytelną odpowiedź, więc kursu nie pobrano. Spróbuj ponownie później."},
    {"EmptyRatesIsNotRetried", "usd", "2025-03-10", {NbpReply::json(R"({"table":"A","code":"USD","rates":[]})")},
     {"2025-03-09"}, std::nullopt, "Pusta tablica kursów w odpowiedzi NBP"},
    {"MidAsTextIsNotARate", "usd", "2025-03-10",
     {NbpReply::json(R"({"rates":[{"no":"046/A/NBP/2025","effectiveDate":"2025-03-07","mid":"3.8497"}]})")},
     {"2025-03-09"}, std::nullopt, "Brak kursu w odpowiedzi NBP"},
    {"SlowReplyTimesOutWithoutRetry", "usd", "2025-03-10", {delayed(NbpReply::status_only(503), 10s)},
     {"2025-03-09"}, std::nullopt, "Nie udało się połączyć z NBP, więc kursu nie pobrano: serwis NBP jest niedostępny albo nie ma połączenia z internetem. Spróbuj ponownie później.", false, 300ms},
};

class NbpFetch : public testing::TestWithParam<FetchCase> {};

// Runs one scenario with its own server and its own NbpRates, so neither cached rates nor leftover
// replies pass from case to case.
TEST_P(NbpFetch, AsksExactPathsAndReturnsRateOrError) {
    const FetchCase& c = GetParam();
    FakeNbp server;
    server.script(c.script);
    auto settings = fast_settings(server);
    settings.request_timeout = c.request_timeout;
    nbp::NbpRates rates(settings);

    auto result = rates.fetch(c.code, c.date);

    // The code goes to fetch as written, yet the requests must carry it in upper case. The cast to
    // unsigned char is needed because toupper is undefined for negative values other than EOF.
    std::string upper = c.code;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Comparing the whole list catches a missing, extra or misplaced request, even when the final
    // rate is right.
    EXPECT_EQ(server.request_paths(), paths(upper.c_str(), c.dates_asked));
    if (c.rate) {
        // The assertion has to stop the test here, since reading the value of a failed result
        // below would be undefined or throw.
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, *c.rate);
    } else {
        ASSERT_FALSE(result.has_value());
        if (c.error_is_prefix) {
            // rfind with position 0 can match at the start alone, which makes this a prefix test.
            EXPECT_EQ(result.error().rfind(c.error, 0), 0u) << result.error();
        } else {
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

// Each name becomes part of a test name, so it must be unique and made of letters, digits or
// underscores. The prefix gives the suite "Scenarios/NbpFetch", apart from the plain NbpFetch
// tests below.
INSTANTIATE_TEST_SUITE_P(Scenarios, NbpFetch, testing::ValuesIn(fetch_cases),
                         [](const testing::TestParamInfo<FetchCase>& info) { return std::string(info.param.name); });

TEST(NbpFetchCache, AnswersRepeatsFromCacheByUpperCodeAndDateText) {
    FakeNbp server;
    nbp::NbpRates rates(fast_settings(server));

    auto first = rates.fetch("usd", "2025-03-10");
    ASSERT_TRUE(first.has_value()) << first.error();
    // The 9th and the 8th have no table and the 7th has one, which makes three requests.
    EXPECT_EQ(server.request_count(), 3u);

    for (const char* code : {"usd", "USD", "uSd"}) {
        auto again = rates.fetch(code, "2025-03-10");
        ASSERT_TRUE(again.has_value()) << again.error();
        EXPECT_EQ(*again, *first);
    }
    // Still three: none of the spellings of the code reached the server.
    EXPECT_EQ(server.request_count(), 3u);

    // The key is the date text as given, so another spelling of the same day asks again.
    ASSERT_TRUE(rates.fetch("USD", "2025-3-10").has_value());
    // The same three days were asked for again, 3 + 3.
    EXPECT_EQ(server.request_count(), 6u);
    // The rate of the day the table belongs to is a key of its own.
    ASSERT_TRUE(rates.fetch("USD", "2025-03-09").has_value());
    // Starting from the 9th, the lookup asks for the 8th and the 7th, 6 + 2. The rate already
    // found for the 7th does not shorten it, because results are kept under the date asked for,
    // not the days tried.
    EXPECT_EQ(server.request_count(), 8u);
}

// Three 503 replies make the first lookup fail. The second must go back to the server, where the
// script is used up, and gets the rate with one request, 3 + 1 in total.
TEST(NbpFetchCache, KeepsNoFailure) {
    FakeNbp server;
    server.script(repeat(NbpReply::status_only(503), 3));
    nbp::NbpRates rates(fast_settings(server));

    ASSERT_FALSE(rates.fetch("USD", "2025-03-08").has_value());
    auto retry = rates.fetch("USD", "2025-03-08");
    ASSERT_TRUE(retry.has_value()) << retry.error();
    EXPECT_EQ(retry->table_no, "046/A/NBP/2025");
    EXPECT_EQ(server.request_count(), 4u);
}

// Currency and date are checked before any request. PLN is recognized in lower case too, the
// message for a bad code quotes it as given, and 2025-02-30 fails because the day does not exist.
TEST(NbpFetch, RefusedRequestsNeverReachTheServer) {
    FakeNbp server;
    nbp::NbpRates rates(fast_settings(server));
    EXPECT_EQ(rates.fetch("pln", "2025-03-10").error(), "Kurs wymiany nie jest wymagany dla PLN");
    EXPECT_EQ(rates.fetch("us", "2025-03-10").error(), "Nieprawidłowy kod waluty: us");
    EXPECT_EQ(rates.fetch("usd", "2025-02-30").error(), "Nieprawidłowy format daty: input is out of range");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(NbpFetch, WithoutBaseAddressFailsOnCacheMiss) {
    nbp::NbpSettings settings;
    // An unset address turns the source off, which is different from falling back to the default
    // address.
    settings.base_address.reset();
    nbp::NbpRates rates(settings);
    EXPECT_EQ(rates.fetch("USD", "2025-03-10").error(), "Brak połączenia z API NBP (źródło kursów wyłączone)");
    // Validation still comes first.
    EXPECT_EQ(rates.fetch("PLN", "2025-03-10").error(), "Kurs wymiany nie jest wymagany dla PLN");
}

TEST(NbpFetch, TrailingSlashOfBaseAddressIsDropped) {
    FakeNbp server;
    auto settings = fast_settings(server);
    // Two slashes, so that dropping just one would still leave a wrong path.
    settings.base_address = server.base_address() + "//";
    nbp::NbpRates rates(settings);
    ASSERT_TRUE(rates.fetch("EUR", "2025-03-11").has_value());
    EXPECT_EQ(server.request_paths(), paths("EUR", {"2025-03-10"}));
}

TEST(NbpFetch, UnreachableServerIsAConnectionErrorWithoutRetry) {
    std::string address;
    {
        // Lives just long enough to supply an address; once the block ends, the test relies on
        // nothing answering there.
        FakeNbp gone;
        address = gone.base_address();
    }
    nbp::NbpSettings settings{.base_address = address, .connect_timeout = 1s, .request_timeout = 2s,
                              .retry_delay_unit = 1ms};
    nbp::NbpRates rates(settings);
    // Has to exist before the fetch, whose log lines are checked below.
    fakton::test::LogCapture logs;
    auto result = rates.fetch("usd", "2025-03-10");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Nie udało się połączyć z NBP, więc kursu nie pobrano: serwis NBP jest niedostępny albo nie ma połączenia z internetem. Spróbuj ponownie później.");
    // The transport's own words stay in the log.
    EXPECT_TRUE(logs.contains(nbp_target, "NBP API connection error for USD on 2025-03-10: "));
    // Leaves out the first letter so that both "Connect" and "connect" match.
    EXPECT_TRUE(logs.contains(nbp_target, "onnect")) << "the transport's cause is logged";
}

// The wait is the delay unit times the number of the repeat: 40ms before the first and 80ms before
// the second. Only lower bounds are checked, as a busy machine may add any amount.
TEST(NbpFetch, WaitsGrowWithEachRepeat) {
    FakeNbp server;
    server.script(repeat(NbpReply::status_only(503), 2));
    auto settings = fast_settings(server);
    settings.retry_delay_unit = 40ms;
    nbp::NbpRates rates(settings);

    ASSERT_TRUE(rates.fetch("USD", "2025-03-08").has_value());
    auto times = server.request_times();
    ASSERT_EQ(times.size(), 3u);
    EXPECT_GE(times[1] - times[0], 40ms);
    EXPECT_GE(times[2] - times[1], 80ms);
}

// The 503 is repeated on the same day, the 404 moves on to the day before, and the 403 ends the
// lookup. That makes three requests but two warnings, since the 404 logs none at that level.
TEST(NbpFetch, LogsTransientRepeatsAndCapsBodies) {
    FakeNbp server;
    auto forbidden = NbpReply::json(std::string(2000, 'y'));
    forbidden.status = 403;
    server.script({NbpReply::status_only(503), NbpReply::status_only(404), forbidden});
    nbp::NbpRates rates(fast_settings(server));
    fakton::test::LogCapture logs;

    ASSERT_FALSE(rates.fetch("usd", "2025-03-10").has_value());

    std::vector<std::string> warnings;
    for (const auto& line : logs.lines(nbp_target)) {
        if (line.level == spdlog::level::warn) warnings.push_back(line.message);
    }
    ASSERT_EQ(warnings.size(), 2u);
    // Both warnings name the date passed to fetch, not the day of the request that failed.
    EXPECT_EQ(warnings[0], "NBP API transient error for USD on 2025-03-10: 503 Service Unavailable (retry 1/2)");
    // Of the 2000 characters in the body, the log keeps 300 and marks the cut with an ellipsis.
    EXPECT_EQ(warnings[1], "NBP API error for USD on 2025-03-10: 403 Forbidden " + std::string(300, 'y') + "…");
}

TEST(NbpFetch, StopEndsTheWaitBetweenRepeats) {
    FakeNbp server;
    server.script({NbpReply::status_only(503)});
    auto settings = fast_settings(server);
    // Long enough that the test can finish quickly only if the stop request wakes the wait.
    settings.retry_delay_unit = 60s;
    nbp::NbpRates rates(settings);
    std::stop_source stop;
    // Declared after the stop source it refers to, so on leaving the test the thread is joined
    // before the source is destroyed.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });

    auto result = rates.fetch("USD", "2025-03-08", stop.get_token());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Pobieranie kursu z NBP przerwano.");
    // The count of one shows that the stop came during the wait and that no repeat was sent
    // afterwards.
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(NbpFetch, StopAbortsARequestInFlight) {
    FakeNbp server;
    // The reply takes 60s and the timeout below is 120s, so after 100ms the stop request is the
    // first thing that can end the call.
    server.script({delayed(NbpReply::status_only(404), 60s)});
    auto settings = fast_settings(server);
    settings.request_timeout = 120s;
    nbp::NbpRates rates(settings);
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });

    auto result = rates.fetch("USD", "2025-03-08", stop.get_token());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Pobieranie kursu z NBP przerwano.");
}

// An unset variable gives the default address, while one set to an empty text gives no address at
// all and so turns the source off.
TEST(NbpSettings, BaseAddressFromEnvironment) {
    struct Case {
        const char* value;  // nullptr: unset
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {nullptr, std::string(nbp::default_nbp_base_address)},
        {"http://127.0.0.1:8080", std::string("http://127.0.0.1:8080")},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // Must stay alive while from_environment reads the variable, and is made anew for each
        // case so that no value carries over to the next.
        const fakton::test::ScopedEnv env(nbp::nbp_base_address_env, c.value);
        EXPECT_EQ(nbp::NbpSettings::from_environment().base_address, c.expected) << (c.value ? c.value : "unset");
    }
}

}  // namespace
