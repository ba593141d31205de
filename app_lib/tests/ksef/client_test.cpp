/*
 * Exercises the KSeF client from the outside: what it puts on the wire, how it turns a reply into
 * a value or an error, and what that error's text says. Most tests follow one path: start a
 * FakeKsef, build a client on its address, queue replies with script(), make the calls, then
 * compare the returned error with the requests the fake recorded. Queued replies are used up in
 * order, one per request, so a call added or moved shifts the replies of those after it. Error
 * texts are compared word for word because KsefError also reads the outage, the wait and the rate
 * group back out of plain text. Tests that queue several 429 replies move the fake's clock
 * themselves instead of sleeping.
 */
#include "ksef/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "crypto/aes.hpp"
#include "crypto/keys.hpp"
#include "crypto/rsa.hpp"
#include "invoice_xml/duplicate_check.hpp"
#include "ksef/auth.hpp"
#include "ksef/types.hpp"
#include "ksef/upo_lookup.hpp"
#include "support/fake_ksef.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace fakton::ksef {
namespace {

using test::FakeKsef;
using test::KsefReply;

// Address and options both come from the fake, because its options carry the CA bundle that its
// certificate is checked against; a client built with other options is refused at the TLS step.
// The client knows the fake only by address, so the fake has to live for as long as requests are
// sent. The five-second default suits replies that come at once; a test about slowness passes its
// own time-out.
std::shared_ptr<KsefClient> client_with_timeout(const FakeKsef& fake, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto client = KsefClient::build(fake.base_url(), records::KsefEnvironment::test, fake.client_options(timeout));
    EXPECT_TRUE(client.has_value());
    return *client;
}

// ---------------------------------------------------------------- error texts

TEST(KsefErrorText, EachKindPrintsItsFixedText) {
    // For a refused login the description and the details are trimmed, blank details dropped, and
    // the rest joined with ". " and closed by one full stop. With "Token nieprawidłowy. " and
    // {"Zły token.", "   "} both texts lose their end stop, the blank detail goes, and the result
    // is "Token nieprawidłowy. Zły token.". The description "..." trims to nothing and becomes
    // "brak opisu". In "Odmowa!." the exclamation mark is kept and the closing stop is put back
    // after it.
    const struct {
        KsefError error;
        // The whole printed text, not a fragment. An interrupted operation without details gets
        // "Spróbuj ponownie później." added, while one whose detail already ends with "Spróbuj
        // ponownie" does not, so the reader is asked once in both rows.
        const char* text;
    } cases[] = {
        {KsefError::http(503, "Service Unavailable"), "KSeF HTTP error 503: Service Unavailable"},
        {KsefError::api("", "Opis"), "KSeF API error : Opis"},
        {KsefError::rate_limited(0), "KSeF rate limited (429), retry after 0s"},
        {KsefError::network("timeout"), "KSeF network error: timeout"},
        {KsefError::parse("bad"), "Nie udało się odczytać odpowiedzi KSeF: bad"},
        {KsefError::crypto("x"), "KSeF crypto error: x"},
        {KsefError::other(""), ""},
        {KsefError::auth_rejected(450, "Token nieprawidłowy. ", {"Zły token.", "   "}),
         "Uwierzytelnianie KSeF nie powiodło się (kod 450): Token nieprawidłowy. Zły token."},
        {KsefError::auth_rejected(460, "...", {}), "Uwierzytelnianie KSeF nie powiodło się (kod 460): brak opisu"},
        {KsefError::auth_rejected(415, "Odmowa!.", {}), "Uwierzytelnianie KSeF nie powiodło się (kod 415): Odmowa!."},
        // Only the full stops at the very end go, then the blanks, once each.
        {KsefError::auth_rejected(400, "Word . .", {}), "Uwierzytelnianie KSeF nie powiodło się (kod 400): Word .."},
        // KSeF's own break-off: its text asks for another try once.
        {KsefError::interrupted(550, "Operacja została anulowana przez system",
                                {"Przetwarzanie zostało przerwane z przyczyn wewnętrznych systemu. Spróbuj ponownie"}),
         "KSeF przerwał operację po swojej stronie (status 550): Operacja została anulowana przez system. Przetwarzanie "
         "zostało przerwane z przyczyn wewnętrznych systemu. Spróbuj ponownie."},
        {KsefError::interrupted(500, "Nieznany błąd (500)", {}),
         "KSeF przerwał operację po swojej stronie (status 500): Nieznany błąd (500). Spróbuj ponownie później."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

// An error may reach its reader as a string only, with other words put in front. The readers
// therefore have to find their marker anywhere in the text, and any change to the wording of
// to_string() has to be matched in them.
TEST(KsefErrorText, OutagesAndRateLimitsAreReadBackFromTexts) {
    EXPECT_TRUE(KsefError::is_outage_message("x: " + KsefError::http(503, "").to_string()));
    EXPECT_TRUE(KsefError::is_outage_message(KsefError::network("reset").to_string()));
    // Shares the words "KSeF HTTP error" with the 503 above, so the wording alone cannot decide:
    // the status number has to be read from the text as well.
    EXPECT_FALSE(KsefError::is_outage_message(KsefError::http(404, "").to_string()));
    EXPECT_TRUE(KsefError::is_outage_message("Błąd: " + KsefError::interrupted(550, "Anulowano", {}).to_string()));
    // A refused login is an answer, not an outage: waiting and asking again with the same token
    // would not change it. The interrupted operation above is the opposite case, although both
    // carry a status code of KSeF's own.
    EXPECT_FALSE(KsefError::is_outage_message(KsefError::auth_rejected(450, "Zły token", {}).to_string()));
    EXPECT_NE(KsefError::http(401, "").to_string().find("HTTP error 401"), std::string::npos);

    EXPECT_EQ(KsefError::rate_limit_retry_after("Błąd: " + KsefError::rate_limited(120).to_string()), 120u);
    // Zero is a real wait and must stay apart from nullopt, which means that the text holds no
    // readable wait at all.
    EXPECT_EQ(KsefError::rate_limit_retry_after(KsefError::rate_limited(0).to_string()), 0u);
    EXPECT_EQ(KsefError::rate_limit_retry_after("KSeF rate limited (429), retry after s"), std::nullopt);
    // The number has twenty digits and is larger than 18446744073709551615, the greatest 64-bit
    // unsigned value. It has to count as no wait; a wrapped or cut number would give a wait that
    // KSeF never asked for.
    EXPECT_EQ(KsefError::rate_limit_retry_after("KSeF rate limited (429), retry after 99999999999999999999s"),
              std::nullopt);
    // Ends in "5s" like a real wait, but without the rate-limit words before it the number means
    // nothing.
    EXPECT_EQ(KsefError::rate_limit_retry_after("no marker 5s"), std::nullopt);
}

// The Ministry's key out of reach: one Polish sentence of what it was needed for and what
// happened, the transport's words left out; an outage still reads as one, and a rate limit
// keeps the wait its readers take from it.
TEST(KsefErrorText, AKeyFetchFailureIsOneSentenceThatStillReadsAsItsKind) {
    // A row gives the error, a piece its sentence must contain, and what the two text readers must
    // then find in that sentence.
    struct Case {
        const char* name;
        KsefError error;
        const char* says;
        bool outage;
        // nullopt for errors that are no rate limit. The loop also uses it to choose which wording
        // rules apply, since the rate-limit text has to keep its English marker.
        std::optional<std::uint64_t> wait;
    };
    const Case cases[] = {
        {"unreachable", KsefError::network("Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect"),
         "Brak połączenia z KSeF: serwer nie odpowiedział", true, std::nullopt},
        {"a gateway's 502", KsefError::http(502, "<html><body>Bad gateway</body></html>"),
         "KSeF jest chwilowo niedostępny (odpowiedź HTTP 502)", true, std::nullopt},
        {"an unreadable list", KsefError::parse("Failed to parse response from https://h/v2/security: x"),
         "KSeF przysłał odpowiedź, której nie udało się odczytać", false, std::nullopt},
        {"a rate limit", KsefError::rate_limited(120), "KSeF rate limited (429), retry after 120s", false, 120u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The argument is the purpose, already in the grammatical case that follows "potrzebnego
        // do", and is put into the first sentence as it stands.
        const std::string text = c.error.key_fetch_failure("zaszyfrowania faktury do wysyłki");
        EXPECT_TRUE(text.starts_with("Nie udało się pobrać klucza publicznego M")) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        // The rate limit is left out of these checks because rate_limit_retry_after finds the wait
        // by the phrase "KSeF rate limited (429), retry after 120s", which therefore has to
        // survive inside the sentence.
        if (!c.wait) {
            EXPECT_NE(text.find("potrzebnego do zaszyfrowania faktury do wysyłki. "), std::string::npos) << text;
            // The last two entries are not English: they make sure that the reason starts a
            // sentence of its own after a full stop and is not hung on with a colon. The others
            // would show that the transport's message or the gateway's HTML had leaked into the
            // text.
            for (const char* english : {"KSeF network error", "Failed", "html", "HTTP error", ": Brak", ": KSeF"})
                EXPECT_EQ(text.find(english), std::string::npos) << english << " in " << text;
        }
        // The sentences for the first two rows no longer hold "KSeF network error" or "HTTP error
        // 502", so is_outage_message has to know the Polish wordings too. Rewording
        // key_fetch_failure without it would turn an outage into a plain failure.
        EXPECT_EQ(KsefError::is_outage_message(text), c.outage) << text;
        EXPECT_EQ(KsefError::rate_limit_retry_after(text), c.wait) << text;
    }
}

TEST(KsefUrls, LogFormHidesTheQueryAndSegmentsAreEscaped) {
    // The question mark stays, so the log still shows that there was a query, while its values,
    // such as the signature of a download link, are gone.
    EXPECT_EQ(url_for_log("https://h/p?sig=secret&x=1"), "https://h/p?…");
    EXPECT_EQ(url_for_log("https://h/p"), "https://h/p");
    // With the slashes, the question mark and the hash escaped, the whole value remains one
    // segment: "/../" becomes "%2F..%2F" and can neither climb to another route nor start a query
    // or a fragment. Dots and hyphens are left as they are, so an ordinary reference number passes
    // unchanged.
    EXPECT_EQ(path_segment("20250626-SO-AB/../x?y#z"), "20250626-SO-AB%2F..%2Fx%3Fy%23z");
    // A raw CR LF would end the request line, so both are escaped byte by byte, as is the blank.
    EXPECT_EQ(path_segment("a\r\nb c"), "a%0D%0Ab%20c");
}

// No fake is needed here, as the clients are only created and send nothing. The result depends on
// the process's environment: a host setting for one of these environments would replace the
// address and fail the check.
TEST(KsefUrls, EveryEnvironmentHasAnApiBaseUrl) {
    for (auto env :
         {records::KsefEnvironment::test, records::KsefEnvironment::demo, records::KsefEnvironment::production}) {
        auto client = KsefClient::create(env);
        ASSERT_TRUE(client.has_value());
        EXPECT_TRUE((*client)->base_url().starts_with("https://"));
        EXPECT_TRUE((*client)->base_url().ends_with(".mf.gov.pl/v2"));
    }
}

TEST(KsefUrls, AHostSettingGivenAsAUrlGivesItsHostOrASentence) {
    const std::string context = "Nieprawidłowy host KSeF w ustawieniu FAKTON_KSEF_API_HOST_TEST: ";
    const struct {
        // The value exactly as a user might type it, blanks and tabs included, since these are
        // reported and not trimmed away.
        const char* setting;
        std::string base_url;  // empty: refused with `refusal`
        std::string refusal;
    } cases[] = {
        {"api-test.ksef.mf.gov.pl", "https://api-test.ksef.mf.gov.pl/v2", ""},
        {"127.0.0.1:9", "https://127.0.0.1:9/v2", ""},
        {"https://ksef.example.test", "https://ksef.example.test/v2", ""},
        {"HTTPS://ksef.example.test:8443/", "https://ksef.example.test:8443/v2", ""},
        {"http://ksef.example.test", "",
         context + "KSeF przyjmuje tylko połączenia https, a adres „http://ksef.example.test” zaczyna się od "
                   "„http://” — podaj sam host, np. api-test.ksef.mf.gov.pl."},
        {"ftp://ksef.example.test/", "",
         context + "KSeF przyjmuje tylko połączenia https, a adres „ftp://ksef.example.test/” zaczyna się od "
                   "„ftp://” — podaj sam host, np. api-test.ksef.mf.gov.pl."},
        {"https://ksef.example.test/v2", "",
         context + "adres „https://ksef.example.test/v2” ma po nazwie hosta dalszą część „/v2”, a ścieżkę API (/v2) "
                   "program dodaje sam — podaj sam host, np. api-test.ksef.mf.gov.pl."},
        {"https://ksef.example.test?x=1", "",
         context + "adres „https://ksef.example.test?x=1” ma po nazwie hosta dalszą część „?x=1”, a ścieżkę API (/v2) "
                   "program dodaje sam — podaj sam host, np. api-test.ksef.mf.gov.pl."},
        {"https:///v2", "",
         context + "w adresie „https:///v2” brakuje nazwy hosta — podaj sam host, np. api-test.ksef.mf.gov.pl."},
        {"[::1]:8443", "https://[::1]:8443/v2", ""},
        {"https://[::1]/", "https://[::1]/v2", ""},
        // What is before an "@" is no host: the login would go to the one after it.
        {"https://api-test.ksef.mf.gov.pl@127.0.0.1", "",
         context + "adres „https://api-test.ksef.mf.gov.pl@127.0.0.1” ma przed nazwą hosta część zakończoną „@”, "
                   "która kierowałaby połączenie do innego hosta — podaj sam host, np. api-test.ksef.mf.gov.pl."},
        {"user:pass@ksef.example.test", "",
         context + "adres „user:pass@ksef.example.test” ma przed nazwą hosta część zakończoną „@”, która "
                   "kierowałaby połączenie do innego hosta — podaj sam host, np. api-test.ksef.mf.gov.pl."},
        {"ksef.example.test /v2", "",
         context + "adres „ksef.example.test /v2” zawiera spacje albo znaki, których nie ma w nazwie hosta — podaj "
                   "sam host, np. api-test.ksef.mf.gov.pl."},
        {" ksef.example.test", "",
         context + "adres „ ksef.example.test” zawiera spacje albo znaki, których nie ma w nazwie hosta — podaj sam "
                   "host, np. api-test.ksef.mf.gov.pl."},
        {"ksef.example.test\t", "",
         context + "adres „ksef.example.test\t” zawiera spacje albo znaki, których nie ma w nazwie hosta — podaj "
                   "sam host, np. api-test.ksef.mf.gov.pl."},
        {"ksef.example.test/api", "",
         context + "adres „ksef.example.test/api” ma po nazwie hosta dalszą część „/api”, a ścieżkę API (/v2) "
                   "program dodaje sam — podaj sam host, np. api-test.ksef.mf.gov.pl."},
        {"https://ksef.example.test#x", "",
         context + "adres „https://ksef.example.test#x” ma po nazwie hosta dalszą część „#x”, a ścieżkę API (/v2) "
                   "program dodaje sam — podaj sam host, np. api-test.ksef.mf.gov.pl."},
        {"ksef.example.test:99999", "",
         context + "„ksef.example.test:99999” nie jest nazwą hosta z ewentualnym portem (host albo host:port) — "
                   "podaj sam host, np. api-test.ksef.mf.gov.pl."},
        {"ksef.example.test:", "",
         context + "„ksef.example.test:” nie jest nazwą hosta z ewentualnym portem (host albo host:port) — podaj "
                   "sam host, np. api-test.ksef.mf.gov.pl."},
        // Empty labels: no host has them; the root's trailing dot is no empty label.
        {"1..2", "",
         context + "w nazwie hosta „1..2” jest pusta część między kropkami (kropka na początku albo dwie kropki obok "
                   "siebie) — podaj sam host, np. api-test.ksef.mf.gov.pl."},
        {"https://ksef..example.test:8443/", "",
         context + "w nazwie hosta „ksef..example.test:8443” jest pusta część między kropkami (kropka na początku "
                   "albo dwie kropki obok siebie) — podaj sam host, np. api-test.ksef.mf.gov.pl."},
        {".ksef.example.test", "",
         context + "w nazwie hosta „.ksef.example.test” jest pusta część między kropkami (kropka na początku albo "
                   "dwie kropki obok siebie) — podaj sam host, np. api-test.ksef.mf.gov.pl."},
        {"ksef.example.test.", "https://ksef.example.test./v2", ""},
        // A hyphen stands only inside a label.
        {"https://api-.ksef.mf.gov.pl/", "",
         context + "w nazwie hosta „api-.ksef.mf.gov.pl” część „api-” zaczyna się albo kończy myślnikiem, a myślnik "
                   "może stać tylko wewnątrz części nazwy — podaj sam host, np. api-test.ksef.mf.gov.pl."},
        {"ksef.-example.test:8443", "",
         context + "w nazwie hosta „ksef.-example.test:8443” część „-example” zaczyna się albo kończy myślnikiem, a "
                   "myślnik może stać tylko wewnątrz części nazwy — podaj sam host, np. api-test.ksef.mf.gov.pl."},
        {"-ksef.example.test", "",
         context + "w nazwie hosta „-ksef.example.test” część „-ksef” zaczyna się albo kończy myślnikiem, a myślnik "
                   "może stać tylko wewnątrz części nazwy — podaj sam host, np. api-test.ksef.mf.gov.pl."},
        {"ksef.example.test-", "",
         context + "w nazwie hosta „ksef.example.test-” część „test-” zaczyna się albo kończy myślnikiem, a myślnik "
                   "może stać tylko wewnątrz części nazwy — podaj sam host, np. api-test.ksef.mf.gov.pl."},
        {"ksef_example.test", "",
         context + "„ksef_example.test” nie jest nazwą hosta z ewentualnym portem (host albo host:port) — podaj sam "
                   "host, np. api-test.ksef.mf.gov.pl."},
    };
    for (const auto& row : cases) {
        // Set inside the loop body, so a row's value lasts for that row only. create() has to read
        // the environment when it is called; a value read once and kept would make every later row
        // see the first one.
        test::ScopedEnv host(api_host_test_env, row.setting);
        auto client = KsefClient::create(records::KsefEnvironment::test);
        if (row.base_url.empty()) {
            ASSERT_FALSE(client.has_value()) << row.setting;
            // Compared whole: the sentence has to name the setting, quote the value at fault and
            // end with an example of a right one.
            EXPECT_EQ(client.error().to_string(), row.refusal);
        } else {
            ASSERT_TRUE(client.has_value()) << row.setting << ": " << client.error().to_string();
            EXPECT_EQ((*client)->base_url(), row.base_url);
        }
    }
    // Each environment reads its own setting.
    test::ScopedEnv demo(api_host_demo_env, "http://demo.example.test");
    // The http address is refused, and the message names the DEMO setting, so the environment
    // asked for decides both which variable is read and which one the user is told to correct.
    EXPECT_NE(KsefClient::create(records::KsefEnvironment::demo).error().to_string().find("FAKTON_KSEF_API_HOST_DEMO"),
              std::string::npos);
    // The bad demo value is still set at this point and must not touch production.
    EXPECT_TRUE(KsefClient::create(records::KsefEnvironment::production).has_value());
}

// ---------------------------------------------------------------- answers → error kinds

TEST(KsefClientAnswers, StatusAndBodyShapeDecideTheKind) {
    // Rules the rows below fix for any failing status: a 429 is a rate limit whatever its body, a
    // 5xx stays an HTTP error even when KSeF sent a code, and other statuses become an API error
    // where the body names a refusal. Otherwise the client falls back to the text of the reply, or
    // to the standard reason phrase if the body gives none.
    FakeKsef fake;
    fake.script_faults();
    auto client = client_with_timeout(fake);
    // A null pointer stands for a reply without the header, which has to be told apart from a
    // header with an odd value.
    auto retry_after = [](const char* value) {
        return KsefReply::rate_limited(value == nullptr ? std::nullopt : std::optional<std::string>(value));
    };
    // Two entries in the list, of which the first decides: its code, its description and its
    // details joined as "[a; b]" make the error, while "second" and the service code do not appear
    // in it.
    const std::string detail_body =
        R"({"exception":{"exceptionDetailList":[{"exceptionCode":21405,"exceptionDescription":"Błąd walidacji","details":["a","b"]},{"exceptionCode":1,"exceptionDescription":"second"}],"serviceCode":"svc","timestamp":"t"}})";
    // A Retry-After counts when it is a whole number of seconds, with blanks or a plus allowed:
    // "+7" gives 7 and " 0 " gives 0. A missing, negative, worded or dated value gives 60. An
    // exception code sent as the string "1" makes the error document unreadable, so that row falls
    // back to "Bad Request". A 503 with code 21999 keeps the code in its message as "(kod 21999)",
    // because the error must still read as an outage.
    const struct {
        const char* name;
        KsefReply reply;
        KsefError expected;
    } cases[] = {
        {"429 with seconds", retry_after("120"), KsefError::rate_limited(120)},
        {"429 without header", retry_after(nullptr), KsefError::rate_limited(60)},
        {"429 with plus", retry_after("+7"), KsefError::rate_limited(7)},
        {"429 negative", retry_after("-5"), KsefError::rate_limited(60)},
        {"429 letters", retry_after("soon"), KsefError::rate_limited(60)},
        {"429 http date", retry_after("Wed, 21 Oct 2015 07:28:00 GMT"), KsefError::rate_limited(60)},
        {"429 zero", retry_after(" 0 "), KsefError::rate_limited(0)},
        {"400 with detail", KsefReply::json(400, detail_body), KsefError::api("21405", "Błąd walidacji [a; b]", 400)},
        {"published error document", KsefReply::exception(400, 21405, "Błąd walidacji danych wejściowych.", {"Pole X"}),
         KsefError::api("21405", "Błąd walidacji danych wejściowych. [Pole X]", 400)},
        // The service code is a trace of the request: never shown as the refusal's code.
        {"null detail list", KsefReply::json(400, R"({"exception":{"exceptionDetailList":null,"serviceCode":"00-ab"}})"),
         KsefError::http(400, "Bad Request (identyfikator zgłoszenia w KSeF: 00-ab)")},
        {"null members of a detail",
         KsefReply::json(400, R"({"exception":{"exceptionDetailList":[{"exceptionCode":21405,"exceptionDescription":null,"details":null}],"referenceNumber":null,"serviceCode":null,"serviceCtx":null,"serviceName":null}})"),
         KsefError::api("21405", "Unknown API error", 400)},
        {"null details beside a description",
         KsefReply::json(400, R"({"exception":{"exceptionDetailList":[{"exceptionCode":21178,"exceptionDescription":"Nie znaleziono UPO","details":null}]}})"),
         KsefError::api("21178", "Nie znaleziono UPO", 400)},
        // The first error's code names the refusal, as in the older form.
        {"problem details 400", KsefReply::problem(400, "Żądanie jest nieprawidłowe."),
         KsefError::api("21405",
                        "Żądanie jest nieprawidłowe. [Błąd walidacji danych wejściowych.: Żądanie jest nieprawidłowe.]",
                        400)},
        {"problem details 403", KsefReply::problem(403, "Brak uprawnień."),
         KsefError::http(403, "Brak uprawnień.")},
        {"problem details 410", KsefReply::problem(410, "Operacja wygasła."),
         KsefError::http(410, "Operacja wygasła.")},
        {"429 as the JSON status document", KsefReply::rate_limited("30", false), KsefError::rate_limited(30)},
        {"400 detail without code and description",
         KsefReply::json(400, R"({"exception":{"exceptionDetailList":[{}]}})"), KsefError::api("", "Unknown API error", 400)},
        {"400 empty detail list", KsefReply::json(400, R"({"exception":{"exceptionDetailList":[],"serviceCode":"00-ab"}})"),
         KsefError::http(400, "Bad Request (identyfikator zgłoszenia w KSeF: 00-ab)")},
        {"400 exception without list", KsefReply::json(400, R"({"exception":{}})"), KsefError::http(400, "Bad Request")},
        {"503 empty", KsefReply::json(503, ""), KsefError::http(503, "Service Unavailable")},
        {"404 html", KsefReply::json(404, "<html>nope</html>"), KsefError::http(404, "Not Found")},
        // Markup that does not open the body is markup all the same: not quoted.
        {"502 page behind stray bytes",
         KsefReply{.status = 502, .body = "4html><body>Bad gateway</body></html>", .content_type = "text/html"},
         KsefError::http(502, "Bad Gateway")},
        {"502 page cut at its start", KsefReply{.status = 502, .body = "\r\n  html><body>Bad gat", .content_type = "text/html"},
         KsefError::http(502, "Bad Gateway")},
        {"599 empty", KsefReply::json(599, ""), KsefError::http(599, "Unknown")},
        {"401 without body", KsefReply::json(401, ""), KsefError::http(401, "Unauthorized")},
        {"401 problem details", KsefReply::problem(401, "Brak tokenu"),
         KsefError::http(401, "Brak tokenu")},
        {"exception null", KsefReply::json(400, R"({"exception":null})"),
         KsefError::http(400, "Bad Request")},
        {"empty object", KsefReply::json(500, "{}"), KsefError::http(500, "Internal Server Error")},
        {"code as string", KsefReply::json(400, R"({"exception":{"exceptionDetailList":[{"exceptionCode":"1"}]}})"),
         KsefError::http(400, "Bad Request")},
        {"problem details with errors",
         KsefReply::json(400, R"({"title":"Bad Request","status":400,"instance":"/v2/x","detail":"Żądanie jest nieprawidłowe.","errors":[{"code":21405,"description":"Błąd walidacji danych wejściowych.","details":["Wskazany kod formularza nie jest wspierany."]},{"code":21157,"description":"Nieprawidłowy rozmiar części pakietu."}],"timestamp":"2025-07-11T12:23:56+00:00","traceId":"67"})"),
         KsefError::api("21405",
                        "Żądanie jest nieprawidłowe. [Błąd walidacji danych wejściowych.: Wskazany kod formularza nie "
                        "jest wspierany.; Nieprawidłowy rozmiar części pakietu.]",
                        400)},
        {"problem details with an error without code",
         KsefReply::json(400, R"({"title":"Bad Request","status":400,"instance":"/v2/x","detail":"Żądanie jest nieprawidłowe.","errors":[{"description":"Błąd."}],"timestamp":"2025-07-11T12:23:56+00:00","traceId":"67"})"),
         KsefError::http(400, "Żądanie jest nieprawidłowe. [Błąd.]")},
        {"plain text body", KsefReply{.status = 502, .body = "upstream\nfailed", .content_type = "text/plain"},
         KsefError::http(502, "upstream failed")},
        // 5xx is an outage whatever the body: KSeF's own error document included.
        {"503 with the error document",
         KsefReply::exception(503, 21999, "Usługa chwilowo niedostępna.", {"Spróbuj później"}),
         KsefError::http(503, "Usługa chwilowo niedostępna. [Spróbuj później] (kod 21999)")},
        {"500 with an empty detail list", KsefReply::json(500, R"({"exception":{"exceptionDetailList":[],"serviceCode":"00-cd"}})"),
         KsefError::http(500, "Internal Server Error (identyfikator zgłoszenia w KSeF: 00-cd)")},
        {"405 with the error document", KsefReply::exception(405, 21000, "Niedozwolone."),
         KsefError::api("21000", "Niedozwolone.", 405)},
    };
    // The test is the caller: each case asks once the last one's Retry-After passed.
    auto now = std::chrono::system_clock::now();
    // The lambda holds the variable by reference, so adding to it in the loop moves the fake's
    // time without setting the clock again.
    fake.set_clock([&now] { return now; });
    for (const auto& c : cases) {
        // Two minutes equals the longest wait in the table, the 120 s row. A row with a longer
        // Retry-After needs a bigger step, or the next request would come while that wait still
        // runs.
        now += std::chrono::minutes(2);
        fake.script({c.reply});
        // The response type has no bearing here: every queued reply has a failing status, so no
        // body is read as a ChallengeResponse.
        auto result = client->get_page<ChallengeResponse>("/security/public-key-certificates", std::nullopt);
        // Errors are asked for in the published form.
        EXPECT_EQ(fake.requests().back().header("X-Error-Format"), "problem-details") << c.name;
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name << ": " << result.error().to_string();
        // The outage is judged from the text alone and has to agree with the status on every row:
        // 500 and above is one, while 429 and the other 4xx are not.
        EXPECT_EQ(KsefError::is_outage_message(result.error().to_string()), c.reply.status >= 500) << c.name;
    }
}

// A success reply the client cannot read is told in Polish, whether it is no JSON at all or JSON
// of another shape; the reply's bytes reach the log only, and only an excerpt of them.
TEST(KsefClientAnswers, SuccessBodyOfAnotherShapeIsAParseError) {
    // Both kinds of unreadable body arrive with status 200, so it is the reading of the body and
    // not the status that produces the error. The two texts differ so that a page from some
    // gateway can be told from a change in KSeF's own answers.
    FakeKsef fake;
    fake.script_faults();
    auto client = client_with_timeout(fake);
    const std::string route = "/security/public-key-certificates";
    const std::string not_json = "Nie udało się odczytać odpowiedzi KSeF: odpowiedź na " + fake.base_url() + route +
                                 " nie jest dokumentem JSON";
    const std::string other_shape = "Nie udało się odczytać odpowiedzi KSeF: odpowiedź na " + fake.base_url() + route +
                                    " nie ma postaci, którą opisuje interfejs KSeF";
    const struct {
        const char* name;
        // The endless string opens a quote that never closes and runs to about 20,000 characters,
        // which makes it invalid JSON and also tests how much of a body is logged. The last row is
        // well-formed JSON that does not fit ChallengeResponse.
        std::string body;
        std::string expected;
        std::string logged;  // a piece of the body the log line quotes
    } cases[] = {
        {"plain text", "not json", not_json, "no"},
        {"an HTML page", "<html><body>Bramka: błąd 7781</body></html>", not_json, "<"},
        {"an endless string", "\"secret-" + std::string(20'000, 'a'), not_json, "secret-aaa"},
        {"another shape", R"({"challenge":"c","timestamp":"t","timestampMs":"12"})", other_shape, "timestampMs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so the lines searched below belong to this reply and not to an
        // earlier one.
        test::LogCapture log;
        fake.script({KsefReply::json(200, c.body)});
        auto result = client->get_page<ChallengeResponse>(route, std::nullopt);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, KsefError::Kind::Parse);
        EXPECT_EQ(result.error().to_string(), c.expected);
        // Leaves out the address and the difference between the two kinds, which are of use in
        // to_string() but not to the person reading the message.
        EXPECT_EQ(result.error().user_text(), "KSeF przysłał odpowiedź, której nie udało się odczytać.");
        const auto lines = log.lines("app_lib::ksef::client");
        const bool quoted = std::ranges::any_of(lines, [&](const test::LogLine& line) {
            return line.message.find(c.logged) != std::string::npos;
        });
        EXPECT_TRUE(quoted) << "the log quotes the reply";
        // The bound is a tenth of the endless string's length, so a line that quoted the body
        // whole would fail here.
        for (const auto& line : lines) EXPECT_LT(line.message.size(), 2'000u) << line.message.substr(0, 200);
    }
    // An authentication reply's values are tokens: not even the log quotes them.
    test::LogCapture log;
    // The same kind of misfit as above, but on a route under /auth/. What differs is the logging,
    // so the client has to take the route into account before it quotes a body.
    fake.script({KsefReply::json(200, R"({"challenge":"c","timestamp":"t","timestampMs":"token-123"})")});
    auto result = client->post_empty<ChallengeResponse>("/auth/challenge", std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "Nie udało się odczytać odpowiedzi KSeF: odpowiedź na " + fake.base_url() +
                                              "/auth/challenge nie ma postaci, którą opisuje interfejs KSeF");
    // Looks at the lines of every log target and not just the client's, because a leaked token
    // would be as bad in another one.
    for (const auto& line : log.lines()) EXPECT_EQ(line.message.find("token-123"), std::string::npos) << line.message;
}

// ---------------------------------------------------------------- request shapes

TEST(KsefClientRequests, EachShapeSendsItsMethodHeadersAndBody) {
    FakeKsef fake;
    fake.script_faults();
    auto client = client_with_timeout(fake);
    // A reference number is all that InvoiceSendResponse needs, so one body can answer the four
    // calls that parse JSON. What comes back is not the point of this test.
    const std::string ok = R"({"referenceNumber":"r"})";
    // Five replies for the five calls below, in their order. The last is XML because raw_get hands
    // its body back unread, where the other calls would try to parse it.
    fake.script({KsefReply::json(200, ok), KsefReply::json(200, ok), KsefReply::json(200, ok), KsefReply::json(200, ok),
                 KsefReply::json(200, "<x/>")});

    const EncryptionInfo encryption{.encrypted_symmetric_key = "a2V5", .initialization_vector = "aXY="};
    // The form code is left at its defaults, so the body compared further down also pins those:
    // "FA (3)", "1-0E" and "FA".
    ASSERT_TRUE(client->post<InvoiceSendResponse>("/sessions/online", SessionOpenRequest{.form_code = {}, .encryption = encryption},
                                                  "tok"));
    ASSERT_TRUE(client->post_xml<InvoiceSendResponse>("/auth/xades-signature", "<a/>"));
    ASSERT_TRUE(client->post_empty<InvoiceSendResponse>("/auth/token/redeem", "tok2"));
    // The continuation token is the third argument and travels in a header of its own. The path,
    // with the query it already has, is sent as given.
    ASSERT_TRUE(client->get_page<InvoiceSendResponse>("/sessions?sessionType=Online", "tok3", "cont-1"));
    auto raw = client->raw_get("/invoices/ksef/5260250274-20250626-0123456789AB-CD", "tok4");
    ASSERT_TRUE(raw.has_value());

    const auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/sessions/online");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
    // Compared as text, so the names of the members and their order are both fixed, as is the
    // passing on of the key and the vector unchanged.
    EXPECT_EQ(seen[0].body,
              R"j({"formCode":{"systemCode":"FA (3)","schemaVersion":"1-0E","value":"FA"},"encryption":{"encryptedSymmetricKey":"a2V5","initializationVector":"aXY="}})j");

    EXPECT_EQ(seen[1].header("Content-Type"), "application/xml");
    EXPECT_EQ(seen[1].header("Accept"), "application/json");
    // post_xml takes no access token, as the signed document itself is the login, so no
    // Authorization header may go with it.
    EXPECT_EQ(seen[1].header("Authorization"), "");
    EXPECT_EQ(seen[1].body, "<a/>");

    EXPECT_EQ(seen[2].method, "POST");
    EXPECT_EQ(seen[2].body, "");
    EXPECT_EQ(seen[2].header("Content-Type"), "");  // no form type smuggled in by the transport
    EXPECT_EQ(seen[2].header("Authorization"), "Bearer tok2");

    EXPECT_EQ(seen[3].method, "GET");
    EXPECT_EQ(seen[3].header("x-continuation-token"), "cont-1");
    EXPECT_EQ(seen[3].header("Authorization"), "Bearer tok3");

    // raw_get asks for XML, unlike post_xml, which sends XML but wants JSON back.
    EXPECT_EQ(seen[4].header("Accept"), "application/xml");
    EXPECT_EQ(seen[4].header("Authorization"), "Bearer tok4");
    EXPECT_TRUE(fake.violations().empty());
}

// A line break in the token would end the Authorization header and let the rest of the value stand
// as a header of its own, here "X-Evil: 1". The check comes before any connection is made, which
// the empty request list confirms.
TEST(KsefClientRequests, ATokenWithALineBreakIsRefusedBeforeSending) {
    FakeKsef fake;
    auto client = client_with_timeout(fake);
    auto result = client->post<InvoiceSendResponse>("/p", ContextIdentifier{}, "tok\r\nX-Evil: 1");
    ASSERT_FALSE(result.has_value());
    // Not a network error: those read as outages, and trying again with the same token could never
    // succeed.
    EXPECT_EQ(result.error().kind, KsefError::Kind::Other);
    EXPECT_TRUE(result.error().message.starts_with("Invalid auth header value: "));
    EXPECT_TRUE(fake.requests().empty());
}

TEST(KsefClientTransport, SlowAnswersAndUntrustedServersAreNetworkErrors) {
    FakeKsef fake;
    fake.script_faults();
    // The reply is held back for 3000 ms, ten times this limit, so a busy machine does not change
    // the outcome. Its body is valid, which leaves the time-out as the one thing that can fail the
    // call.
    auto client = client_with_timeout(fake, std::chrono::milliseconds(300));
    KsefReply slow = KsefReply::json(200, R"({"referenceNumber":"r"})");
    slow.delay = std::chrono::milliseconds(3000);
    fake.script({slow});
    auto late = client->get_page<InvoiceSendResponse>("/security/public-key-certificates", std::nullopt);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().kind, KsefError::Kind::Network);

    // Without the test authority the server's certificate is not trusted: verification is on.
    util::HttpClientOptions untrusting = fake.client_options();
    // With the bundle cleared, nothing vouches for the fake's certificate and the TLS handshake
    // has to fail. Everything else about the options is as in the tests that succeed.
    untrusting.ca_bundle.clear();
    auto strict = KsefClient::build(fake.base_url(), records::KsefEnvironment::test, untrusting);
    ASSERT_TRUE(strict.has_value());
    auto refused = (*strict)->get_page<InvoiceSendResponse>("/security/public-key-certificates", std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, KsefError::Kind::Network);
}

// A client made with a stop token: the stop ends a request whose reply is on its way (KSeF
// answers only after 20 s, within the client's time-out) as cut off by the process's end,
// neither a reply nor a network failure, and nothing goes out after it.
TEST(KsefClientTransport, TheStopCutsARequestInFlightOffAndSendsNothingAfterIt) {
    struct Case {
        const char* name;
        // Makes one call and gives its error, or nullopt if a reply arrived after all. This lets
        // two calls with different result types share the steps below.
        std::function<std::optional<KsefError>(KsefClient&, const FakeKsef&)> request;
    };
    const Case cases[] = {
        {"a JSON answer",
         [](KsefClient& client, const FakeKsef&) -> std::optional<KsefError> {
             auto answer = client.get_page<InvoiceSendResponse>("/security/public-key-certificates", std::nullopt);
             if (answer) return std::nullopt;
             return answer.error();
         }},
        {"an export part",
         [](KsefClient& client, const FakeKsef& fake) -> std::optional<KsefError> {
             // A download takes a whole link, hence the base address with the path added. get_page
             // above takes a path that the client puts after its own base URL.
             auto part = client.download_bytes(fake.base_address() + "/storage/part1", "token");
             if (part) return std::nullopt;
             return part.error();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKsef fake;
        fake.script_faults();
        KsefReply slow = KsefReply::json(200, R"({"referenceNumber":"r"})");
        // The delay is longer than the test means to wait and shorter than the client's 30 s
        // time-out. An error that comes early can therefore be put down to the stop and not to the
        // time-out.
        slow.delay = std::chrono::seconds(20);
        fake.script({slow});
        std::stop_source stop;
        auto built = KsefClient::build(fake.base_url(), records::KsefEnvironment::test,
                                       fake.client_options(std::chrono::seconds(30)), stop.get_token());
        ASSERT_TRUE(built.has_value());
        // The stop is requested only after the fake has seen the request. Stopping sooner could
        // end the call before it was sent, and the count of one request below would not hold. The
        // thread is declared after the fake and the stop source that it uses, so it is joined
        // before either of them is destroyed.
        std::jthread stopper([&] {
            while (fake.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            stop.request_stop();
        });
        const auto error = c.request(**built, fake);
        ASSERT_TRUE(error.has_value()) << "the reply was waited for";
        EXPECT_TRUE(error->ends_work()) << error->to_string();
        EXPECT_EQ(error->user_text(), "Przerwano, bo program kończy pracę; dokończy to jego następne uruchomienie.");
        // If it read as an outage, the end of the program would be taken for a failure of KSeF.
        EXPECT_FALSE(KsefError::is_outage_message(error->to_string()));

        // The same client with its stop already requested: the call has to end at once with the
        // same kind of error, and the request count stays at one.
        const auto after = c.request(**built, fake);
        ASSERT_TRUE(after.has_value());
        EXPECT_TRUE(after->ends_work()) << after->to_string();
        EXPECT_EQ(fake.requests().size(), 1U);
    }
}

// ---------------------------------------------------------------- published limits

// With the published limits kept, a group answers 429 once one of its counts is reached (the
// session list: 5 a second, 10 a minute), with the wait until a place frees; another group is
// not held by it.
TEST(KsefClientLimits, TheFakeKeepsThePublishedLimitsPerGroup) {
    FakeKsef fake;
    // From here on the fake counts requests per group and answers 429 by itself, so no reply is
    // queued in this test.
    fake.enforce_published_limits();
    auto client = client_with_timeout(fake);
    const std::string list = "/sessions?sessionType=Online&pageSize=10&dateCreatedFrom=2025-06-24T00%3A00%3A00Z";
    const std::string token = fake.issue_access_token();
    int first_refused = 0;
    std::optional<KsefError> refusal;
    // Ends at the first refusal. Twelve turns are one more than the latest point at which it may
    // come, so a fake that never refuses leaves first_refused at 0 and fails the checks below.
    for (int i = 1; i <= 12 && first_refused == 0; ++i) {
        auto page = client->get_page<SessionsQueryResponse>(list, token);
        if (!page) {
            first_refused = i;
            refusal = page.error();
        }
    }
    // The sixth at the earliest (five a second), the eleventh at the latest (ten a minute).
    EXPECT_GE(first_refused, 6);
    // On a fast machine five requests fit into one second and the sixth is refused. On a slow one
    // the limit per second may never be reached, but ten requests within the minute are still the
    // most, which makes the eleventh the last possible.
    EXPECT_LE(first_refused, 11);
    ASSERT_TRUE(refusal);
    // The limit is an error of the list's group with the wait until a place frees, which the
    // text carries on.
    EXPECT_EQ(refusal->kind, KsefError::Kind::RateLimited) << refusal->to_string();
    // At least a second, since a wait of 0 would invite a request that is refused again; at most
    // the minute that the longer of the two counts covers.
    EXPECT_GE(refusal->retry_after_secs, 1u);
    EXPECT_LE(refusal->retry_after_secs, 60u);
    EXPECT_EQ(refusal->rate_group, RateGroup::SessionList);
    // The group is read back from the text in the same way as the wait, so a reader holding only a
    // string can pause the session list and leave the other groups alone.
    EXPECT_EQ(KsefError::rate_limit_group(refusal->to_string()), RateGroup::SessionList);
    // Another group (an invoice's status) still answers.
    auto other = client->raw_get("/sessions/20250626-SO-0000000001-0000000001-01/invoices/20250626-EE-0000000001-0000000000-01",
                                 "tok");
    ASSERT_TRUE(other.has_value());
    // Whatever else this route answers does not matter here; a 429 alone would show that the
    // list's limit had spilled over.
    EXPECT_NE(other->status, 429);
}

// ---------------------------------------------------------------- downloads

TEST(KsefClientDownload, PartsComeFromTheApiOrAnHttpsHostAndOnlyTheApiGetsTheToken) {
    FakeKsef fake;
    auto client = client_with_timeout(fake);
    // A link that is neither on the API's origin nor https is a reply the client cannot use.
    for (const std::string& url : {std::string("http://127.0.0.1:1/part?sig=1"), std::string("ftp://h/part"),
                                  std::string("/storage/part"), std::string("https:///part")}) {
        // The four links are plain http on another port, another scheme, a bare path and an https
        // link without a host. Each is refused before anything is sent, so the token has gone
        // nowhere.
        auto refused = client->download_bytes(url, "tok");
        ASSERT_FALSE(refused.has_value()) << url;
        EXPECT_EQ(refused.error().kind, KsefError::Kind::Parse) << url;
        // The link would be just as unusable on the next try, so nothing may take this for a
        // passing outage.
        EXPECT_FALSE(KsefError::is_outage_message(refused.error().to_string())) << url;
    }
    EXPECT_TRUE(fake.requests().empty());

    // A part as the storage host serves it: its bytes with the hash of what it serves.
    const auto part = [](std::string bytes) {
        // The hash has to be taken before the bytes are moved into the reply's body; afterwards
        // the string would no longer hold them.
        const auto hash = crypto::sha256_base64(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        return KsefReply{.status = 200,
                         .body = std::move(bytes),
                         .content_type = "application/octet-stream",
                         .headers = {{"x-ms-meta-hash", hash}}};
    };
    // Five replies for the five downloads that follow, part1 to part5. The length 3 is needed for
    // the first: its first byte is zero, and without a length the string would end there and be
    // empty.
    fake.script({part(std::string("\x00\x01\xFF", 3)), part("x"), KsefReply::json(404, ""),
                 KsefReply::rate_limited("9"), part("y")});
    auto signed_part = client->download_bytes(fake.base_address() + "/storage/part1?sig=abc", "tok");
    ASSERT_TRUE(signed_part.has_value());
    // Zero and 0xFF come through unchanged, so the body is handled as bytes and not as text.
    EXPECT_EQ(*signed_part, (std::vector<std::uint8_t>{0x00, 0x01, 0xFF}));
    ASSERT_TRUE(client->download_bytes(fake.base_address() + "/storage/part2", "tok"));
    auto missing = client->download_bytes(fake.base_address() + "/storage/part3", "tok");
    ASSERT_FALSE(missing.has_value());
    // A missing part is an API error with the code "404", not the HTTP kind that a 404 on the JSON
    // routes gives.
    EXPECT_EQ(missing.error(), KsefError::api("404", "Download returned HTTP 404 Not Found"));
    auto limited = client->download_bytes(fake.base_address() + "/storage/part4", "tok");
    ASSERT_FALSE(limited.has_value());
    EXPECT_EQ(limited.error(), KsefError::rate_limited(9, RateGroup::InvoiceExport));
    // "localhost" is the same server under another host name: a storage host of its own.
    const std::string port = fake.base_address().substr(fake.base_address().rfind(':'));
    auto elsewhere = client->download_bytes("https://localhost" + port + "/storage/part5", "tok");
    ASSERT_TRUE(elsewhere.has_value()) << elsewhere.error().to_string();
    // A failing storage host is an outage (the sync waits it out), however its page reads.
    for (const int status : {500, 502, 503}) {
        // The body is a page and not an error document, so the status has to be enough to make
        // this an outage.
        fake.script({KsefReply{.status = status, .body = "<html>Service Unavailable</html>", .content_type = "text/html"}});
        auto down = client->download_bytes("https://localhost" + port + "/storage/part6", "");
        ASSERT_FALSE(down.has_value()) << status;
        EXPECT_TRUE(KsefError::is_outage_message(down.error().to_string())) << down.error().to_string();
    }

    const auto seen = fake.requests();
    // Five scripted downloads and three from the loop over failing statuses. The four refused
    // links add nothing.
    ASSERT_EQ(seen.size(), 8u);
    // The first link lies on the API's own origin but carries a "sig" query, and goes out without
    // the token. The second, on the same origin without a query, does get it.
    EXPECT_EQ(seen[0].header("Authorization"), "");
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer tok");
    // The same server and port reached as "localhost" is a different origin, so the token is
    // withheld although the caller passed it.
    EXPECT_EQ(seen[4].header("Authorization"), "");
}

// ---------------------------------------------------------------- the Ministry's keys

TEST(KsefClientKeys, KeysAreFetchedOnceAndFiledByUsage) {
    FakeKsef fake;
    // Two entries: one without any usage and one for tokens, so no entry serves the session key.
    fake.set_certificate_usages({{}, {"KsefTokenEncryption"}});
    auto client = client_with_timeout(fake);
    auto session_key = client->fetch_mf_session_key();
    ASSERT_FALSE(session_key.has_value());
    EXPECT_EQ(session_key.error(),
              KsefError::crypto("No certificate with usage 'SymmetricKeyEncryption' found in KSeF API response"));
    auto token_key = client->fetch_mf_token_key();
    ASSERT_TRUE(token_key.has_value());
    ASSERT_TRUE(client->fetch_mf_token_key().has_value());
    // One request covers three calls. The failed search for a session key already read the list
    // and filed the token key, which the two later calls took from memory. Dropping the list on
    // such a failure would raise this to two.
    EXPECT_EQ(fake.requests_to("/security/public-key-certificates").size(), 1u);
    // 256 bytes is a 2048-bit RSA modulus.
    EXPECT_EQ(token_key->modulus.size(), 256u);
}

// A cached key serves until its certificate's validity ends, whatever offset the end is written
// with; then the list is read again and the next certificate's key is taken.
TEST(KsefClientKeys, AKeyPastItsValidityIsFetchedAgain) {
    struct Case {
        const char* offset;
        int minutes;  // east of UTC
    };
    const Case cases[] = {{"Z", 0}, {"+00:00", 0}, {"+02:00", 120}, {"-05:30", -330}};
    // Both lists are held side by side and share their index with the cases: client i talks to
    // fake i. The fakes are kept by pointer, so each stays at its address while the list grows.
    std::vector<std::unique_ptr<FakeKsef>> fakes;
    std::vector<std::shared_ptr<KsefClient>> clients;
    fakes.reserve(std::size(cases));
    clients.reserve(std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        clients.push_back(client_with_timeout(*fakes.emplace_back(std::make_unique<FakeKsef>())));
    }
    // Every case's key ends at the same moment, so one wait serves them all; the servers are
    // started first, so that a slow start on a busy machine does not take up the key's time.
    const auto soon = std::chrono::system_clock::now() + std::chrono::seconds(3);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case c = cases[i];
        SCOPED_TRACE(c.offset);
        auto& fake = *fakes[i];
        // Shifting the moment by the offset gives the local clock time to write in front of it.
        // For +02:00 the text shows a time two hours later than UTC, and for -05:30 one five and a
        // half hours earlier, yet all four name the same instant. A reader that ignored the offset
        // would end the key at the wrong time.
        const std::time_t end = std::chrono::system_clock::to_time_t(soon + std::chrono::minutes(c.minutes));
        std::tm tm{};
        // Breaks the shifted time down as UTC, so that the time zone of the machine running the
        // test does not enter the text.
        gmtime_r(&end, &tm);
        char ends[32];
        std::strftime(ends, sizeof ends, "%Y-%m-%dT%H:%M:%S", &tm);
        fake.set_key_entries({{.usages = {"KsefTokenEncryption"}, .valid_to = std::string(ends) + c.offset}});
        auto& client = clients[i];
        ASSERT_TRUE(client->fetch_mf_token_key().has_value());
        ASSERT_TRUE(client->fetch_mf_token_key().has_value());
        EXPECT_EQ(fake.requests_to("/security/public-key-certificates").size(), 1u) << "read again before its end";
        // Puts a list with the default validity in place while the client still holds the first
        // key. The client has no reason to ask for it until that key ends.
        fake.set_key_entries({{.usages = {"KsefTokenEncryption"}}});
    }
    // The text written above holds whole seconds, so the key's end may differ from this moment by
    // a fraction of a second. The extra 1.1 s puts the next calls past the end in either case.
    std::this_thread::sleep_until(soon + std::chrono::milliseconds(1100));
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(cases[i].offset);
        ASSERT_TRUE(clients[i]->fetch_mf_token_key().has_value());
        ASSERT_TRUE(clients[i]->fetch_mf_token_key().has_value());
        // One read at the start and one after the end. The second call of this round is served by
        // the key just fetched, which shows that the new one is kept as well.
        EXPECT_EQ(fakes[i]->requests_to("/security/public-key-certificates").size(), 2u)
            << "kept past its end, or read every time";
    }
}

// A key whose validity does not cover the moment it is read serves that call only: the list is
// read again at the next, and the current key it then holds is taken.
TEST(KsefClientKeys, AKeyThatDoesNotCoverNowIsNotKept) {
    FakeKsef fake;
    // The entry's end lies in the past, so the key is out of date at the moment it arrives. The
    // call still succeeds, since this is all the list offers.
    fake.set_key_entries({{.usages = {"KsefTokenEncryption"}, .valid_to = "2021-01-01T00:00:00Z"}});
    auto client = client_with_timeout(fake);
    ASSERT_TRUE(client->fetch_mf_token_key().has_value());
    fake.set_key_entries({{.usages = {"KsefTokenEncryption"}}});
    ASSERT_TRUE(client->fetch_mf_token_key().has_value());
    ASSERT_TRUE(client->fetch_mf_token_key().has_value());
    // Three calls and two reads: the outdated key is not kept, so the second call asks again, and
    // the third is served by the current key that the second brought.
    EXPECT_EQ(fake.requests_to("/security/public-key-certificates").size(), 2u);
}

TEST(KsefClientKeys, AnUnreadableEntryIsSkippedAndTheCurrentCertificateServes) {
    using test::FakeKeyEntry;
    using Kind = FakeKeyEntry::Kind;
    const std::vector<std::string> both{"KsefTokenEncryption", "SymmetricKeyEncryption"};
    const std::vector<std::string> session{"SymmetricKeyEncryption"};
    // Uses a different certificate from the Ministry's, as the future entry does. The modulus of
    // the returned key then tells which entry was chosen.
    const FakeKeyEntry past{.usages = session, .kind = Kind::other, .valid_from = "2020-01-01T00:00:00+00:00",
                            .valid_to = "2021-01-01T00:00:00Z"};
    const FakeKeyEntry future{.usages = session, .kind = Kind::other, .valid_from = "2098-01-01T00:00:00.000+00:00",
                              .valid_to = "2099-01-01T00:00:00+00:00"};
    const FakeKeyEntry current{.usages = both};
    // Entries stand in the order in which the fake lists them, and several rows differ in that
    // order alone: the choice must depend on validity and readability, not on position.
    struct Case {
        const char* name;
        std::vector<FakeKeyEntry> entries;
        bool token_key;  // whether the token usage gets a key
    };
    const std::vector<Case> cases{
        {"a bare key before a certificate", {{.usages = both, .kind = Kind::bare_key}, current}, true},
        {"a bare key after a certificate", {current, {.usages = both, .kind = Kind::bare_key}}, true},
        {"past and future around the current one", {past, current, future}, true},
        {"the current one first", {current, past}, true},
        {"a bare key alone for one usage",
         {{.usages = {"KsefTokenEncryption"}, .kind = Kind::bare_key}, {.usages = session}}, false},
    };
    FakeKsef fake;
    // Read straight from the fake's own certificate, this is the key that the chosen entry is
    // compared with.
    const auto ministry = crypto::parse_mf_certificate(fake.mf_certificate_der());
    ASSERT_TRUE(ministry.has_value());
    for (const auto& c : cases) {
        fake.set_key_entries(c.entries);
        // A new client for each row, because one that had already fetched would answer from its
        // stored key and never see the new entries.
        auto client = client_with_timeout(fake);
        auto key = client->fetch_mf_session_key();
        ASSERT_TRUE(key.has_value()) << c.name << ": " << key.error().to_string();
        EXPECT_EQ(key->modulus, ministry->modulus) << c.name;
        auto token_key = client->fetch_mf_token_key();
        EXPECT_EQ(token_key.has_value(), c.token_key) << c.name;
        // The token usage has a bare key and nothing else. The error then tells of the certificate
        // that could not be read, not of a missing usage, so the skipped entry's failure has to be
        // remembered.
        if (!c.token_key) {
            EXPECT_TRUE(token_key.error().to_string().starts_with("KSeF crypto error: Failed to parse MF certificate: "))
                << token_key.error().to_string();
        }
    }
    // With none current, the later of two serves.
    fake.set_key_entries({past, {.usages = session, .valid_from = "2098-01-01T00:00:00Z", .valid_to = "2099-01-01T00:00:00Z"}});
    // The list holds one entry that ended in 2021 and one that starts in 2098. The later carries
    // the Ministry's certificate, so the modulus below confirms that it won. A key is still
    // returned although neither covers now.
    auto later = client_with_timeout(fake)->fetch_mf_session_key();
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->modulus, ministry->modulus);
}

// Validity read from outside may name any year of four digits: a key valid to 9999 is valid
// now and stays cached, one that starts after the system clock's last year is not current yet.
TEST(KsefClientKeys, FarYearsOfAValidityAreReadAsTheYearsTheyAre) {
    using test::FakeKeyEntry;
    using Kind = FakeKeyEntry::Kind;
    const std::vector<std::string> session{"SymmetricKeyEncryption"};
    struct Case {
        const char* valid_from;
        const char* valid_to;
        bool current;  // whether the Ministry's key (the later entry) covers now
    };
    // Dates around the edges of a signed 64-bit count of nanoseconds since 1970, which runs from
    // 21 September 1677 to 11 April 2262. In such a count a start on 2262-04-12 would wrap into
    // the past and an end on 1677-09-21T00:00:00Z into the future, and both keys would wrongly
    // look current. The second row leaves the four-digit years once its offsets are applied: its
    // end falls on 1 January 10000 in UTC.
    const Case cases[] = {
        {"1600-01-01T00:00:00Z", "9999-12-31T23:59:59Z", true},
        {"0000-01-01T00:30:00+01:00", "9999-12-31T23:59:59.999-05:00", true},
        {"2025-01-01T00:00:00Z", "2262-04-12T00:00:00Z", true},
        {"2262-04-12T00:00:00Z", "9999-12-31T23:59:59Z", false},
        {"1600-01-01T00:00:00Z", "1677-09-21T00:00:00Z", false},
    };
    FakeKsef fake;
    const auto ministry = crypto::parse_mf_certificate(fake.mf_certificate_der());
    ASSERT_TRUE(ministry.has_value());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.valid_from) + " … " + c.valid_to);
        // Another current certificate first: the Ministry's one replaces it only if it covers now too.
        fake.set_key_entries({{.usages = session, .kind = Kind::other},
                              {.usages = session, .valid_from = c.valid_from, .valid_to = c.valid_to}});
        // The fake serves all the rows and goes on counting, so the reads of a row are measured
        // from here.
        const auto before = fake.requests_to("/security/public-key-certificates").size();
        auto client = client_with_timeout(fake);
        auto key = client->fetch_mf_session_key();
        ASSERT_TRUE(key.has_value()) << key.error().to_string();
        EXPECT_EQ(key->modulus == ministry->modulus, c.current);
        ASSERT_TRUE(client->fetch_mf_session_key().has_value());
        // One read for two calls on every row, including those where the other certificate wins,
        // since that one covers now and may be kept.
        EXPECT_EQ(fake.requests_to("/security/public-key-certificates").size(), before + 1) << "read again";
    }
}

TEST(KsefClientKeys, EmptyOrBrokenCertificateListsAreCryptoErrors) {
    FakeKsef fake;
    fake.script_faults();
    auto client = client_with_timeout(fake);
    // One reply for each of the three calls. A failed fetch leaves nothing stored, so each call
    // goes back to the server and meets the next list.
    fake.script({KsefReply::json(200, "[]"),
                 KsefReply::json(200, R"([{"certificate":"!!!!","usage":["KsefTokenEncryption"]}])"),
                 KsefReply::json(200, R"([{"usage":["KsefTokenEncryption"]}])")});
    auto empty = client->fetch_mf_token_key();
    ASSERT_FALSE(empty.has_value());
    // An empty list is a valid answer in form. It fails as a crypto error because there is no key
    // to work with, not because the reply was unreadable.
    EXPECT_EQ(empty.error(), KsefError::crypto("No certificates returned by KSeF API"));
    auto bad = client->fetch_mf_token_key();
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().to_string().starts_with("KSeF crypto error: Failed to decode Base64 certificate: "));
    auto unreadable = client->fetch_mf_token_key();
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().kind, KsefError::Kind::Parse);  // "certificate" is required
}

// ---------------------------------------------------------------- a 429 on every route

TEST(KsefClientAnswers, A429OnEveryRouteInEitherFormIsARateLimit) {
    FakeKsef fake;
    fake.script_faults();
    auto client = client_with_timeout(fake);
    const std::string session = "20250626-SO-0000000001-0000000001-01";
    const std::string invoice = "20250626-EE-0000000001-0000000001-01";
    const std::string number = "5260250274-20250626-0123456789AB-CD";
    const std::string hash = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
    const EncryptionInfo encryption{.encrypted_symmetric_key = "a2V5", .initialization_vector = "aXY="};
    ExportRequest export_request;
    // The request is filled in as for a real export, though the fake answers 429 whatever it
    // holds.
    export_request.filters.subject_type = SubjectType::Subject2;
    export_request.filters.date_range.from = "2026-02-01T00:00:00Z";
    export_request.filters.date_range.to = "2026-03-01T00:00:00Z";
    export_request.encryption = encryption;
    // Takes results of any type and keeps just the error, so routes with different replies fit
    // into one list.
    auto error_of = [](const auto& result) -> std::optional<KsefError> {
        if (result) return std::nullopt;
        return result.error();
    };
    // Each route is a call that can be repeated, as the loop below runs the list twice. Some go
    // through helpers such as close_session, fetch_upo and fetch_original, which have to hand the
    // rate limit on unchanged and not wrap it in an error of their own. The keys route asks the
    // server on both rounds because a refused fetch stores no key.
    const std::vector<std::pair<const char*, std::function<std::optional<KsefError>()>>> routes{
        {"challenge", [&] { return error_of(client->post_empty<ChallengeResponse>("/auth/challenge", std::nullopt)); }},
        {"token login",
         [&] {
             return error_of(client->post<AuthTokenResponse>(
                 "/auth/ksef-token", AuthTokenRequest{.challenge = "20250626-CR-0000000001-0000000001-01",
                                                      .context_identifier = {"Nip", "5260250274"},
                                                      .encrypted_token = "dA=="},
                 std::nullopt));
         }},
        {"signature login", [&] { return error_of(client->post_xml<AuthTokenResponse>("/auth/xades-signature", "<x/>")); }},
        {"login status", [&] { return error_of(client->get_page<AuthStatusResponse>("/auth/" + session, "auth")); }},
        {"redeem", [&] { return error_of(client->post_empty<TokenRedeemResponse>("/auth/token/redeem", "auth")); }},
        {"refresh", [&] { return error_of(client->post_empty<TokenRefreshResponse>("/auth/token/refresh", "refresh")); }},
        {"keys", [&] { return error_of(client->fetch_mf_session_key()); }},
        {"open session",
         [&] {
             return error_of(client->post<SessionOpenResponse>(
                 "/sessions/online", SessionOpenRequest{.form_code = {}, .encryption = encryption}, "tok"));
         }},
        {"send invoice",
         [&] {
             return error_of(client->post<InvoiceSendResponse>("/sessions/online/" + session + "/invoices",
                                                               InvoiceSendRequest{hash, 1, hash, 16, "Yw=="}, "tok"));
         }},
        {"close session", [&] { return error_of(close_session(*client, session, "tok")); }},
        {"invoice status",
         [&] {
             return error_of(client->get_page<InvoiceStatusResponse>("/sessions/" + session + "/invoices/" + invoice, "tok"));
         }},
        {"UPO", [&] { return error_of(fetch_upo(*client, "tok", session, number)); }},
        {"session listing",
         [&] { return error_of(client->get_page<SessionsQueryResponse>("/sessions?sessionType=Online&pageSize=10", "tok")); }},
        {"session invoices",
         [&] {
             return error_of(
                 client->get_page<SessionInvoicesResponse>("/sessions/" + session + "/invoices?pageSize=10", "tok"));
         }},
        {"invoice by number", [&] { return error_of(invoice_xml::fetch_original(*client, "tok", number)); }},
        {"export",
         [&] { return error_of(client->post<ExportStartResponse>("/invoices/exports", export_request, "tok")); }},
        {"export status",
         [&] { return error_of(client->get_page<ExportStatusResponse>("/invoices/exports/" + session, "tok")); }},
        {"part download",
         [&] { return error_of(client->download_bytes(fake.base_address() + "/storage/part?sig=1", "tok")); }},
    };
    // The group each limit belongs to: the one KSeF's description names for the operation; the
    // login and the keys are in none, and a part goes with its export.
    const std::map<std::string, RateGroup> groups{
        {"challenge", RateGroup::All},           {"token login", RateGroup::All},
        {"signature login", RateGroup::All},     {"login status", RateGroup::All},
        {"redeem", RateGroup::All},              {"refresh", RateGroup::All},
        {"keys", RateGroup::All},                {"open session", RateGroup::OnlineSession},
        {"send invoice", RateGroup::InvoiceSend}, {"close session", RateGroup::OnlineSession},
        {"invoice status", RateGroup::InvoiceStatus}, {"UPO", RateGroup::SessionMisc},
        {"session listing", RateGroup::SessionList}, {"session invoices", RateGroup::SessionInvoiceList},
        {"invoice by number", RateGroup::InvoiceDownload}, {"export", RateGroup::InvoiceExport},
        {"export status", RateGroup::InvoiceExportStatus}, {"part download", RateGroup::InvoiceExport},
    };
    // The test is the caller: it asks the next route once the last one's Retry-After passed.
    auto now = std::chrono::system_clock::now();
    fake.set_clock([&now] { return now; });
    for (const bool problem : {true, false}) {
        for (const auto& [name, call] : routes) {
            // As long as the Retry-After of the reply before it. The two numbers belong together:
            // a longer wait without a longer step would bring the next request too early.
            now += std::chrono::seconds(42);
            fake.script({KsefReply::rate_limited("42", problem)});
            const auto error = call();
            ASSERT_TRUE(error.has_value()) << name;
            // Stops with the route's name if a route was added above but not to the groups; at()
            // would otherwise throw and say nothing about which one.
            ASSERT_TRUE(groups.contains(name)) << name;
            // The comparison covers the wait and the group together. Callers pause by group, so a
            // right wait filed under the wrong group would hold back the wrong requests.
            EXPECT_EQ(*error, KsefError::rate_limited(42, groups.at(name)))
                << name << (problem ? ", problem details" : ", status document");
        }
    }
}

// ---------------------------------------------------------------- reply limits

TEST(KsefClientAnswers, EachKindOfRouteHasItsOwnReplyLimit) {
    FakeKsef fake;
    fake.script_faults();
    // Longer than the usual five seconds, as some of the replies below are as large as the client
    // accepts.
    auto options = fake.client_options(std::chrono::seconds(20));
    // Replaces the fake's own bound with the client's default, so that the limits measured are
    // those of a client made with default options.
    options.max_reply_bytes = KsefClient::default_options().max_reply_bytes;
    auto client = KsefClient::build(fake.base_url(), records::KsefEnvironment::test, options);
    ASSERT_TRUE(client.has_value());
    const std::string ref = "20250626-EX-0000000001-0000000001-01";
    const std::string number = "5260250274-20250626-0123456789AB-CD";
    ExportRequest request;
    request.filters.subject_type = SubjectType::Subject2;
    request.filters.date_range.from = "2026-02-01T00:00:00Z";
    request.filters.date_range.to = "2026-03-01T00:00:00Z";
    request.encryption = {.encrypted_symmetric_key = "a2V5", .initialization_vector = "aXY="};
    // An empty text stands for success. It cannot contain the message searched for, so both
    // outcomes go through the same check.
    const auto error_text = [](const auto& result) { return result ? std::string() : result.error().to_string(); };
    const struct {
        const char* route;
        std::size_t limit;
        std::function<std::string()> call;
    } cases[] = {
        {"JSON POST", json_reply_bytes,
         [&] { return error_text((*client)->post<ExportStartResponse>("/invoices/exports", request, "tok")); }},
        {"JSON GET", json_reply_bytes,
         [&] { return error_text((*client)->get_page<ExportStatusResponse>("/invoices/exports/" + ref, "tok")); }},
        {"invoice or receipt", document_reply_bytes,
         [&] { return error_text((*client)->raw_get("/invoices/ksef/" + number, "tok")); }},
        {"export part", export_part_bytes,
         [&] { return error_text((*client)->download_bytes(fake.base_address() + "/storage/part?sig=1", "tok")); }},
    };
    for (const auto& c : cases) {
        const std::string too_large = util::reply_too_large_text(c.limit);
        // One byte over the limit, made of blanks so that the size is the first thing wrong with
        // it.
        fake.script({KsefReply::json(200, std::string(c.limit + 1, ' '))});
        EXPECT_NE(c.call().find(too_large), std::string::npos) << c.route;
        // Exactly at the limit. The blanks may still be refused as JSON or for another reason, so
        // the check is just that the size is not what is blamed.
        fake.script({KsefReply::json(200, std::string(c.limit, ' '))});
        EXPECT_EQ(c.call().find(too_large), std::string::npos) << c.route;
    }

    // Within the size, a JSON answer is still read as a bounded number of values.
    std::string zeros = R"({"referenceNumber":[0)";
    // Starts at 1 because the text already holds one zero. The array ends up with
    // json_reply_values numbers, and the values that enclose them take the total over the bound.
    for (std::size_t i = 1; i < json_reply_values; ++i) zeros += ",0";
    zeros += "]}";
    // Keeps the two limits apart: at about two bytes a value the text stays below the byte limit,
    // so the refusal that follows must come from the count.
    ASSERT_LT(zeros.size(), json_reply_bytes);
    fake.script({KsefReply::json(200, zeros)});
    test::LogCapture log;
    const std::string error = error_text((*client)->post<ExportStartResponse>("/invoices/exports", request, "tok"));
    // The caller is told the same as for any reply of another shape; the real reason, the number
    // of values, stands in the log alone.
    EXPECT_EQ(error, "Nie udało się odczytać odpowiedzi KSeF: odpowiedź na " + fake.base_url() +
                         "/invoices/exports nie ma postaci, którą opisuje interfejs KSeF");
    EXPECT_TRUE(log.contains("app_lib::ksef::client", "Zbyt wiele wartości w danych JSON (dopuszczalne 200000) at line 1"));
}

// ---------------------------------------------------------------- one client, many threads

TEST(KsefClientThreads, ManyThreadsShareOneClient) {
    // The threads share one client with no locking of their own, and mix the stored key with plain
    // requests. On the first round several may ask for the key before any has been stored.
    FakeKsef fake;
    auto client = client_with_timeout(fake);
    // Atomic because all six threads add to it. The threads count successes and leave the judging
    // to the main thread.
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    threads.reserve(6);
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                auto key = client->fetch_mf_session_key();
                auto listed = client->get_page<std::vector<PublicKeyCertificateItem>>("/security/public-key-certificates",
                                                                                    std::nullopt);
                // A good round needs the key, a readable list and exactly one certificate in it,
                // which is what the fake serves by default. A reply mixed up between threads would
                // leave the count short.
                if (key && listed && listed->size() == 1) ++good;
            }
        });
    }
    // All the threads have to end before the count is read and before the client and the fake go
    // out of scope.
    for (auto& thread : threads) thread.join();
    // Six threads with five rounds each.
    EXPECT_EQ(good.load(), 30);
}

}  // namespace
}  // namespace fakton::ksef
