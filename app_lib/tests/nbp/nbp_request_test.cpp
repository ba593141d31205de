// Checking a rate request and reading an NBP reply, without a server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "nbp/rates.hpp"
#include "db/models/invoice_details.hpp"
#include "support/log_capture.hpp"
#include "util/http_client.hpp"

namespace nbp = fakton::nbp;
using namespace std::chrono;

namespace {

// LogCapture::lines filters by this target. If the logging side used another name, the code would
// still compile, but the parse tests would find 0 lines where they expect 1. The store test spells
// out the same text, so the two must change together.
constexpr const char* kNbpRequestTarget = "app_lib::commands::invoices::nbp";

// The error field also chooses the branch in the loop: an empty string means the row must succeed.
// On refusal rows the expected code and date are not looked at, hence the "" and {} there.
struct ValidationCase {
    const char* code;
    const char* date;
    const char* expected_code;  // upper-cased code on success
    year_month_day expected_date;
    const char* error;  // empty on success
};

// The rows also fix the order of the checks. "PLN" with "not a date" gives the PLN message, so the
// currency is judged before the date is parsed. A refused code is echoed exactly as sent, without
// trimming or upper-casing, which is why " usd" leaves two spaces in its message.
TEST(NbpValidation, AcceptsOrRefusesCodeAndDate) {
    // Month and day may come without a leading zero here, so "2025-3-5" is 5 March. Calendar rules
    // apply too: 29 February passes for 2024 and is out of range for 2023. "2025-03-100" reports
    // trailing input, not a day out of range, so the third digit counts as text left over after
    // the date.
    const ValidationCase cases[] = {
        {"usd", "2025-03-10", "USD", 2025y / March / 10, ""},
        {"EuR", "2024-02-29", "EUR", 2024y / February / 29, ""},
        {"chf", "2025-3-5", "CHF", 2025y / March / 5, ""},
        {"pln", "2025-03-10", "", {}, "Kurs wymiany nie jest wymagany dla PLN"},
        {"PLN", "not a date", "", {}, "Kurs wymiany nie jest wymagany dla PLN"},
        {"us", "2025-03-10", "", {}, "Nieprawidłowy kod waluty: us"},
        {"u5d", "2025-03-10", "", {}, "Nieprawidłowy kod waluty: u5d"},
        {"usdx", "2025-03-10", "", {}, "Nieprawidłowy kod waluty: usdx"},
        {" usd", "2025-03-10", "", {}, "Nieprawidłowy kod waluty:  usd"},
        {"", "2025-03-10", "", {}, "Nieprawidłowy kod waluty: "},
        // Only ASCII letters count: a dotless ı must not turn into a valid code.
        {"usı", "2025-03-10", "", {}, "Nieprawidłowy kod waluty: usı"},
        {"usd", "2025-02-30", "", {}, "Nieprawidłowy format daty: input is out of range"},
        {"usd", "2023-02-29", "", {}, "Nieprawidłowy format daty: input is out of range"},
        {"usd", "2025-13-01", "", {}, "Nieprawidłowy format daty: input is out of range"},
        {"usd", "2025-03-00", "", {}, "Nieprawidłowy format daty: input is out of range"},
        {"usd", "2025-03", "", {}, "Nieprawidłowy format daty: premature end of input"},
        {"usd", "", "", {}, "Nieprawidłowy format daty: premature end of input"},
        {"usd", "2025/03/10", "", {}, "Nieprawidłowy format daty: input contains invalid characters"},
        {"usd", "10-03-2025", "", {}, "Nieprawidłowy format daty: input contains invalid characters"},
        {"usd", "2025-03-10T00:00", "", {}, "Nieprawidłowy format daty: trailing input"},
        {"usd", "2025-03-100", "", {}, "Nieprawidłowy format daty: trailing input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.code) + " " + c.date);
        auto result = nbp::validate_nbp_request(c.code, c.date);
        // Looks at the first character because error is a const char*, and comparing it with ""
        // would compare addresses.
        if (*c.error == '\0') {
            // ASSERT leaves the test before the lines below dereference an empty result. The
            // streamed error() is evaluated only when the assertion fails, so it does not run on a
            // success.
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(result->currency_code, c.expected_code);
            EXPECT_EQ(result->date, c.expected_date);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

// One NBP reply and its outcome. As in ValidationCase, an empty error marks success, and the rate
// of a failure row stays at {} without being compared.
struct ParseCase {
    const char* reply;
    nbp::NbpExchangeRate rate;
    const char* error;  // empty on success
    const char* log;    // start of the warn line on failure
};

// Failure rows often break more than one rule, which pins the order of the checks.
// {"rates":["4.1"]} lacks every field and is reported for 'mid', so that comes first. The rows
// without a date or with a numeric 'no' also lack "code", yet the field is what gets reported, so
// the currency is compared after the fields are read.
TEST(NbpParse, ReadsFirstRateOrNamesWhatIsMissing) {
    // A 'mid' given as the string "4.1" or as true counts as missing, while the integer 4 is read
    // as 4.0. The date is held to a stricter form than in a request: "2025-1-02" is refused here,
    // although validation takes "2025-3-5".
    const ParseCase cases[] = {
        {R"({"table":"A","code":"USD","rates":[{"no":"046/A/NBP/2025","effectiveDate":"2025-03-07","mid":3.8497}]})",
         {3.8497, "2025-03-07", "046/A/NBP/2025"}, "", ""},
        // An integer mid is a rate too; only the first element counts.
        {R"({"code":"USD","rates":[{"no":"1/A","effectiveDate":"2025-01-02","mid":4},{"no":"x","effectiveDate":"x","mid":9}]})",
         {4.0, "2025-01-02", "1/A"}, "", ""},
        {R"([])", {}, "Nieoczekiwana struktura odpowiedzi NBP (brak tablicy 'rates')",
         "NBP API unexpected structure for USD on 2025-03-09: []"},
        {R"({"rates":{"mid":1}})", {}, "Nieoczekiwana struktura odpowiedzi NBP (brak tablicy 'rates')",
         "NBP API unexpected structure for USD on 2025-03-09: "},
        {R"({"rates":[]})", {}, "Pusta tablica kursów w odpowiedzi NBP",
         R"(NBP API empty rates for USD on 2025-03-09: {"rates":[]})"},
        {R"({"rates":[{"no":"1/A","effectiveDate":"2025-01-02","mid":"4.1"}]})", {}, "Brak kursu w odpowiedzi NBP",
         "NBP API missing 'mid' for USD on 2025-03-09: "},
        {R"({"rates":[{"no":"1/A","effectiveDate":"2025-01-02","mid":true}]})", {}, "Brak kursu w odpowiedzi NBP",
         "NBP API missing 'mid'"},
        {R"({"rates":["4.1"]})", {}, "Brak kursu w odpowiedzi NBP", "NBP API missing 'mid'"},
        {R"({"rates":[{"no":"1/A","mid":4.1}]})", {}, "Brak daty kursu w odpowiedzi NBP",
         "NBP API missing 'effectiveDate' for USD on 2025-03-09: "},
        {R"({"rates":[{"no":7,"effectiveDate":"2025-01-02","mid":4.1}]})", {}, "Brak numeru tabeli w odpowiedzi NBP",
         "NBP API missing 'no' for USD on 2025-03-09: "},
        // Values that would end up on the invoice.
        {R"({"code":"EUR","rates":[{"no":"1/A","effectiveDate":"2025-01-02","mid":4.1}]})", {},
         "Odpowiedź NBP nie dotyczy waluty USD", "NBP API reply for another currency than USD on 2025-03-09: "},
        {R"({"rates":[{"no":"1/A","effectiveDate":"2025-01-02","mid":4.1}]})", {}, "Odpowiedź NBP nie dotyczy waluty USD",
         "NBP API reply for another currency"},
        {R"({"code":"USD","rates":[{"no":"1/A","effectiveDate":"2025-01-02","mid":0}]})", {},
         "Nieprawidłowy kurs w odpowiedzi NBP: 0", "NBP API implausible rate for USD"},
        {R"({"code":"USD","rates":[{"no":"1/A","effectiveDate":"2025-01-02","mid":-1.5}]})", {},
         "Nieprawidłowy kurs w odpowiedzi NBP: -1.5", "NBP API implausible rate"},
        {R"({"code":"USD","rates":[{"no":"1/A","effectiveDate":"2025-01-02","mid":1e300}]})", {},
         "Nieprawidłowy kurs w odpowiedzi NBP: 1e+300", "NBP API implausible rate"},
        {R"({"code":"USD","rates":[{"no":"1/A","effectiveDate":"2025-1-02","mid":4.1}]})", {},
         "Nieprawidłowa data kursu w odpowiedzi NBP: 2025-1-02", "NBP API invalid 'effectiveDate' for USD"},
        {R"({"code":"USD","rates":[{"no":"1/A","effectiveDate":"2025-02-30","mid":4.1}]})", {},
         "Nieprawidłowa data kursu w odpowiedzi NBP: 2025-02-30", "NBP API invalid 'effectiveDate'"},
        // Text the JSON library refuses: a number past double, nesting past the limit.
        {R"({"code":"USD","rates":[{"no":"1/A","effectiveDate":"2025-01-02","mid":1e999}]})", {},
         "NBP przysłało nieczytelną odpowiedź, więc kursu nie pobrano. Spróbuj ponownie później.", "NBP API parse error for USD on 2025-03-09: number overflow parsing '1e999'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // Must exist before the parse call to catch its output. A new capture per row keeps the
        // counts of 0 or 1 line below tied to a single reply.
        fakton::test::LogCapture logs;
        // The requested day serves the log text, not the result: the first row asks for 2025-03-09
        // and must return 2025-03-07, the effectiveDate of the reply.
        auto result = nbp::parse_nbp_response(c.reply, "USD", "2025-03-09");
        if (*c.error == '\0') {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(*result, c.rate);
            EXPECT_TRUE(logs.lines(kNbpRequestTarget).empty());
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.error);
            auto lines = logs.lines(kNbpRequestTarget);
            // Fatal, because lines[0] is read next.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, spdlog::level::warn);
            // rfind with position 0 can match only at the start, so this is a prefix test, and a
            // mismatch gives npos. Rows can therefore leave out the echoed reply that ends the
            // message.
            EXPECT_EQ(lines[0].message.rfind(c.log, 0), 0u) << lines[0].message;
        }
    }
}

TEST(NbpParse, LogsAtMostAFewHundredBytesOfTheReply) {
    fakton::test::LogCapture logs;
    // Valid JSON with an empty 'rates' array, so parsing succeeds and the empty-rates branch logs
    // it. The padding makes the dump longer than 5000 bytes, far above the 400 allowed for the
    // whole line.
    nlohmann::json reply = {{"rates", nlohmann::json::array()}, {"padding", std::string(5000, 'x')}};
    ASSERT_FALSE(nbp::parse_nbp_response(reply.dump(), "USD", "2025-03-09").has_value());
    auto lines = logs.lines(kNbpRequestTarget);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_LT(lines[0].message.size(), 400u);
    EXPECT_TRUE(lines[0].message.ends_with("…"));
}

// The brackets balance, so depth is the one thing wrong with this text. It must end in the same
// user message as the unreadable number 1e999, with one short log line despite a reply of 180,000
// bytes.
TEST(NbpParse, DeeplyNestedReplyIsRefusedWithoutBuildingIt) {
    // 90,000 levels once overflowed the stack while the reply was written out for a log line.
    const std::string reply = std::string(90'000, '[') + std::string(90'000, ']');
    fakton::test::LogCapture logs;
    auto result = nbp::parse_nbp_response(reply, "USD", "2025-03-09");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "NBP przysłało nieczytelną odpowiedź, więc kursu nie pobrano. Spróbuj ponownie później.");
    const auto lines = logs.lines(kNbpRequestTarget);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_LT(lines[0].message.size(), 400u);
}

// The limit counts bytes of the body, and the added "…" is not part of it. "abcdefghijk" is 11
// bytes, so 10 are kept and the mark follows, while "exactly10!" fits and gets none. In
// "abcdefghiłx" byte 10 is the first half of "ł", so the cut moves back to 9.
TEST(ReplyExcerpt, CutsAtCharacterBoundaryAndBlanksControlCharacters) {
    struct Case {
        std::string body;
        std::size_t max;
        std::string expected;
    };
    // Control characters turn into one space apiece: "\r\n" becomes two, so a peer's text cannot
    // start a log line of its own. In the last row "d" is a separate literal because a hex escape
    // would otherwise take it in as another digit. The two stray bytes become one U+FFFD each,
    // three bytes long in UTF-8.
    const Case cases[] = {
        {"short", 10, "short"},
        {"exactly10!", 10, "exactly10!"},
        {"abcdefghijk", 10, "abcdefghij…"},
        // "ł" is two bytes; a cut inside it drops the whole letter.
        {"abcdefghiłx", 10, "abcdefghi…"},
        {"line\r\nforged\x1b[0m\x7f", 100, "line  forged [0m "},
        // A peer's text in another encoding comes out as UTF-8 all the same.
        {"B\xB3\xB9" "d", 100, "B\xEF\xBF\xBD\xEF\xBF\xBD" "d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fakton::util::excerpt_for_log(c.body, c.max), c.expected) << c.body;
    }
}

TEST(NbpRateMissingPayload, CopiesTheInvoiceAndWritesEveryKeyInOrder) {
    fakton::db::models::InvoiceWithDetails details;
    // A reference, so the assignments below, including the later one to invoice_number, change
    // details itself.
    auto& invoice = details.invoice;
    invoice.id = 7;
    invoice.invoice_number = "";  // a draft without a number yet
    invoice.currency_code = "EUR";
    invoice.issue_date = "2025-03-10";

    auto payload = nbp::nbp_rate_missing_payload(details, "Błąd połączenia z API NBP: x");
    // Compares the raw text because a parsed object would hide the key order. An empty invoice
    // number has to appear as null, not as "".
    EXPECT_EQ(fakton::records::write_json_compact(payload),
              R"({"invoice_id":7,"invoice_number":null,"currency_code":"EUR","issue_date":"2025-03-10",)"
              R"("error":"Błąd połączenia z API NBP: x"})");

    invoice.invoice_number = "FV/1/2025";
    // Passes the bare invoice this time, where the first call passed the details around it; both
    // forms must be accepted.
    payload = nbp::nbp_rate_missing_payload(invoice, "e");
    EXPECT_EQ(payload.invoice_number, "FV/1/2025");
    EXPECT_EQ(fakton::records::to_json_value(payload).at("invoice_number"), "FV/1/2025");
}

}  // namespace
