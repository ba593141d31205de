/*
 * Checks the lookup of a company by NIP against a fake HTTP server that answers from registered
 * companies or from scripted replies. A typed NIP is cleaned and its check digit verified before
 * any request goes out; the reply's status, charset and JSON then decide between a company and a
 * Polish message for the user. Technical details go to the log, which several tests capture and
 * search. The last two tests need no server: they cover decoding of body text and settings taken
 * from the environment.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "commands/company_lookup.hpp"
#include "support/fake_company_lookup.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace fakton::commands {
namespace {

using namespace std::chrono_literals;
using test::FakeCompanyLookup;
using test::LookupReply;

// Log target under which the lookup writes; captured lines are searched under this name.
constexpr const char* kTarget = "app_lib::commands::company_lookup";

// The registered company has no apartment number, yet lookups of it succeed with an empty one,
// although a reply lacking that member counts as unreadable.
class CompanyLookupTest : public ::testing::Test {
protected:
    CompanyLookupTest() {
        server.add_company("5260250274", {{"name", "Ministerstwo Finansów"},
                                          {"regon", "000002217"},
                                          {"street", "ul. Świętokrzyska"},
                                          {"building_number", "12"},
                                          {"postal_code", "00-916"},
                                          {"city", "Warszawa"}});
    }
    // The default equals the timeout from_environment() gives; the timeout test passes a much
    // shorter one.
    CompanyLookupSettings settings(std::chrono::milliseconds timeout = 15'000ms) const {
        return {.base_address = server.base_address(), .timeout = timeout};
    }
    // The error text of one lookup of a valid NIP answered by `reply`.
    std::string error_for(LookupReply reply) {
        server.script({std::move(reply)});
        auto result = search_company_by_nip("5260250274", settings());
        // The "found " prefix turns an unexpected success into a readable mismatch, and lets a
        // test assert success through the same helper.
        return result ? "found " + result->name : result.error();
    }

    FakeCompanyLookup server;
};

TEST_F(CompanyLookupTest, FoundCompanyComesBackAsTheServiceSentIt) {
    // Spaces and hyphens are dropped wherever they stand, even in an unusual grouping such as
    // "526-02-50-274".
    for (const char* typed : {"5260250274", "526-025-02-74", "  526 025 02 74 ", "526-02-50-274"}) {
        auto result = search_company_by_nip(typed, settings());
        ASSERT_TRUE(result) << typed << ": " << result.error();
        EXPECT_EQ(result->nip, "5260250274");
        EXPECT_EQ(result->name, "Ministerstwo Finansów");
        EXPECT_EQ(result->street, "ul. Świętokrzyska");
        EXPECT_EQ(result->apartment_number, "");
    }
    // Whatever was typed, the service sees the ten bare digits.
    for (const auto& target : server.request_targets()) EXPECT_EQ(target, "/api/company?nip=5260250274");

    // Members are not trimmed and the service's own NIP is returned; unknown members are ignored.
    server.script({LookupReply::json(
        R"({"nip":"526-025-02-74","name":"  Firma ","regon":"","street":"","building_number":"","apartment_number":"",)"
        R"("postal_code":"","city":"","status":"active"})")});
    auto raw = search_company_by_nip("5260250274", settings());
    ASSERT_TRUE(raw) << raw.error();
    EXPECT_EQ(raw->nip, "526-025-02-74");
    EXPECT_EQ(raw->name, "  Firma ");
}

TEST_F(CompanyLookupTest, MalformedNipIsRefusedWithoutAsking) {
    // A country prefix, 9 or 11 digits, empty text, full-width digits and an inner tab are all
    // refused: just ASCII digits count, and a tab is not a separator that gets dropped.
    for (const char* typed : {"PL5260250274", "526025027", "52602502741", "", "５２６０２５０２７４", "5260250\t274"}) {
        auto result = search_company_by_nip(typed, settings());
        ASSERT_FALSE(result) << typed;
        EXPECT_EQ(result.error(), "NIP musi składać się z 10 cyfr") << typed;
    }
    // Ten digits whose check digit is wrong: a NIP that cannot exist.
    for (const char* typed : {"5260250275", "526-025-02-70", "1234567890"}) {
        // The first nine digits are weighted 6,5,7,2,3,4,5,6,7 and summed modulo 11. For 526025027
        // the sum is 169, remainder 4, so the NIP must end in 4, not 5 or 0. For 123456789 the sum
        // is 230, remainder 10, which no digit can match.
        auto result = search_company_by_nip(typed, settings());
        ASSERT_FALSE(result) << typed;
        EXPECT_EQ(result.error(),
                  "Ten NIP ma błędną cyfrę kontrolną, więc nie ma go w rejestrze — sprawdź, czy nie ma pomyłki.")
            << typed;
    }
    // Checked once at the end: none of the inputs above reached the server.
    EXPECT_TRUE(server.request_targets().empty());
}

TEST_F(CompanyLookupTest, StatusesHaveTheirOwnMessages) {
    struct Case {
        LookupReply reply;
        std::string expected;
    };
    // The 400 reply is the one whose body is shown to the user, so it is the one used to test
    // charsets. Literals are split after \xEA because the following "d" is a hex digit and would
    // be read as part of the escape. 502 and 504 share a message, while 503 falls into the general
    // one with its reason phrase.
    const std::vector<Case> cases = {
        {LookupReply::text(404, "brak"), "Nie znaleziono firmy o podanym NIP"},
        {LookupReply::text(400, "Błędny numer NIP"), "Nieprawidłowy NIP: Błędny numer NIP"},
        // The same text in ISO-8859-2, named by the reply's charset.
        {LookupReply::text(400, "B\xB3\xEA" "dny numer NIP", "text/plain; charset=\"ISO-8859-2\""),
         "Nieprawidłowy NIP: Błędny numer NIP"},
        {LookupReply::text(400, "B\xB3\xEA" "dny", "text/plain; charset=latin2"), "Nieprawidłowy NIP: Błędny"},
        // An unknown label reads as UTF-8; a malformed byte becomes U+FFFD.
        {LookupReply::text(400, "z\xB3y", "text/plain; charset=klingon"), "Nieprawidłowy NIP: z\xEF\xBF\xBDy"},
        {LookupReply::text(429, ""),
         "Zbyt wiele zapytań do serwisu wyszukiwania firm. Odczekaj chwilę i spróbuj ponownie."},
        {LookupReply::text(502, ""), "Serwis GUS jest chwilowo niedostępny, spróbuj ponownie"},
        {LookupReply::text(504, ""), "Serwis GUS jest chwilowo niedostępny, spróbuj ponownie"},
        {LookupReply::text(503, ""), "Błąd serwisu wyszukiwania (HTTP 503 Service Unavailable)"},
        {LookupReply::text(599, ""), "Błąd serwisu wyszukiwania (HTTP 599 <unknown status code>)"},
        {LookupReply::text(401, ""), "Błąd serwisu wyszukiwania (HTTP 401 Unauthorized)"},
        {LookupReply::text(403, ""), "Błąd serwisu wyszukiwania (HTTP 403 Forbidden)"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_for(c.reply), c.expected) << c.reply.status << " " << c.reply.body;
}

TEST_F(CompanyLookupTest, UnreadableRepliesAreOneMessage) {
    const std::string parse_error = "Nie udało się odczytać danych firmy z odpowiedzi serwera";
    // The members after the name, without braces, so that each body below can drop, repeat or
    // retype one of them.
    const std::string all = R"("regon":"1","street":"s","building_number":"1","apartment_number":"","postal_code":"p","city":"c")";
    test::LogCapture log;
    // In turn: not JSON, a missing member, regon repeated as null, city as a number, and a root
    // that is an array.
    for (const std::string& body : {
             std::string("<html>oops</html>"),
             std::string(R"({"nip":"5260250274","name":"X","regon":"1","street":"s","building_number":"1",)"
                         R"("postal_code":"p","city":"c"})"),  // no apartment_number
             R"({"nip":"5260250274","name":"X",)" + all + R"(,"regon":null})",
             R"({"nip":"5260250274","name":"X",)" + all.substr(0, all.find(",\"city\"")) + R"(,"city":7})",
             std::string("[]"),
         }) {
        EXPECT_EQ(error_for(LookupReply::json(body)), parse_error) << body;
    }
    LookupReply cut = LookupReply::json(R"({"nip":"5260250274","name":"X",)" + all + "}");
    // The JSON text is complete; the interrupted transfer alone makes the reply unreadable.
    cut.cut_body = true;
    EXPECT_EQ(error_for(cut), parse_error);
    // The user's message is the same for every such reply, so the log has to carry the NIP.
    EXPECT_TRUE(log.contains(kTarget, "Company lookup parse error for NIP 5260250274"));

    // An empty name gets its own message, but a single space passes because names are not trimmed:
    // "found " plus " " gives two trailing spaces.
    EXPECT_EQ(error_for(LookupReply::json(R"({"nip":"5260250274","name":"",)" + all + "}")),
              "Serwis GUS zwrócił pustą nazwę firmy");
    EXPECT_EQ(error_for(LookupReply::json(R"({"nip":"5260250274","name":" ",)" + all + "}")), "found  ");
}

TEST_F(CompanyLookupTest, SlowServiceTimesOut) {
    test::LogCapture log;
    // "{}" would give the parse message if it arrived, so the timeout message proves that the wait
    // was cut off.
    LookupReply slow = LookupReply::json("{}");
    slow.delay = 5s;
    server.script({slow});
    const auto started = std::chrono::steady_clock::now();
    auto result = search_company_by_nip("5260250274", settings(300ms));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Przekroczono czas oczekiwania na odpowiedź serwisu wyszukiwania firm");
    // The bound lies between the 300 ms timeout and the 5 s delay, leaving a slow machine some
    // room while still failing if the reply is awaited.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_TRUE(log.contains(kTarget, "Company lookup timeout for NIP 5260250274"));

}

// The transport's words (libcurl's, in English) go to the log; the user reads what happened.
TEST_F(CompanyLookupTest, TransportFailuresAreSentencesAndTheirWordsAreLogged) {
    std::string dead_address;
    {
        // The server is destroyed at the end of the block, which leaves an address that was in use
        // a moment ago but no longer has a listener.
        FakeCompanyLookup gone;
        dead_address = gone.base_address();
    }
    std::string https_address = server.base_address();
    // Swaps the scheme alone: host and port still lead to the plain HTTP server, so the TLS
    // handshake fails.
    https_address.replace(0, https_address.find("://"), "https");
    LookupReply cut_refusal = LookupReply::text(400, "Błędny numer NIP, bo");
    cut_refusal.cut_body = true;
    struct Case {
        const char* name;
        std::string address;
        // Left empty where the connection fails before any reply could be sent.
        std::optional<LookupReply> reply;
        std::string expected;
        std::string logged;
    };
    // The oversized body is 1048577 bytes, one more than 1 MiB. The cut refusal keeps its 400
    // wording, with a note in place of the unreadable text.
    const std::vector<Case> cases = {
        {"nobody listens", dead_address, std::nullopt,
         "Nie udało się połączyć z serwisem wyszukiwania firm: serwer jest nieosiągalny albo odrzucił połączenie. "
         "Sprawdź połączenie z internetem i spróbuj ponownie.",
         "Company lookup connection error for NIP 5260250274: "},
        {"TLS to a plain server", https_address, std::nullopt,
         "Połączenie z serwisem wyszukiwania firm nie powiodło się (przerwane połączenie albo błąd bezpiecznego "
         "połączenia). Spróbuj ponownie później.",
         "Company lookup connection error for NIP 5260250274: "},
        {"a reply past the limit", server.base_address(), LookupReply::json(std::string((1 << 20) + 1, ' ')),
         "Odpowiedź serwera przekracza dopuszczalny rozmiar 1 MiB.", "Company lookup connection error"},
        {"a refusal cut short", server.base_address(), cut_refusal,
         "Nieprawidłowy NIP: (nie udało się odczytać odpowiedzi serwisu)", "Company lookup: HTTP 400 body unreadable: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, because three of them log the same opening words and an
        // earlier line could otherwise satisfy the check.
        test::LogCapture log;
        if (c.reply) server.script({*c.reply});
        auto refused = search_company_by_nip("5260250274", {.base_address = c.address, .timeout = 5s});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.expected);
        EXPECT_TRUE(log.contains(kTarget, c.logged));
    }
}

TEST(CompanyLookupDecodeTest, TextComesOutAsWellFormedUtf8) {
    // U+FFFD, the replacement character, in UTF-8.
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string body;
        std::string content_type;
        std::string text;
    };
    // Bytes that cannot form a character are replaced one by one: the surrogate ED A0 80 gives
    // three marks. A sequence cut off by the end of the text, F0 9F 98, gives a single mark for
    // all its bytes.
    const Case cases[] = {
        {"Zaż\xC3\xB3\xC5\x82\xC4\x87 \xF0\x9F\x98\x80", "text/plain; charset=utf-8", "Zażółć 😀"},
        {"\xAF\xF3\xB3w", "text/plain; charset=windows-1250", "Żółw"},
        // What iconv lets through: above U+10FFFF, the old 5- and 6-byte forms.
        {"a\xF4\x90\x80\x80z", "text/plain", "a" + fffd + fffd + fffd + fffd + "z"},
        {"\xF7\xBF\xBF\xBF", "text/plain; charset=UTF-8", fffd + fffd + fffd + fffd},
        {"\xF8\x88\x80\x80\x80", "", fffd + fffd + fffd + fffd + fffd},
        {"\xFC\x84\x80\x80\x80\x80", "", fffd + fffd + fffd + fffd + fffd + fffd},
        // Surrogates, overlong forms and cut sequences.
        {"\xED\xA0\x80", "", fffd + fffd + fffd},
        {"\xC0\xAF\xE0\x80\xAF", "", fffd + fffd + fffd + fffd + fffd},
        {"\xE2\x82" "A\xF0\x9F\x98", "", fffd + fffd + "A" + fffd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decode_body_text(c.body, c.content_type), c.text);
    }
}

TEST(CompanyLookupSettingsTest, BaseAddressComesFromTheEnvironment) {
    {
        // A null value removes the variable; the block ends this override before the next one
        // begins.
        const test::ScopedEnv unset(company_lookup_base_address_env, nullptr);
        EXPECT_EQ(CompanyLookupSettings::from_environment().base_address, default_company_lookup_base_address);
        EXPECT_EQ(CompanyLookupSettings::from_environment().timeout, std::chrono::seconds(15));
    }
    // The trailing slash is dropped, as the request path /api/company brings its own.
    const test::ScopedEnv set(company_lookup_base_address_env, "http://127.0.0.1:9/");
    EXPECT_EQ(CompanyLookupSettings::from_environment().base_address, "http://127.0.0.1:9");
}

}  // namespace
}  // namespace fakton::commands
