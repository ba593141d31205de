// The whitelist API client against the fake Ministry server: bases and fallback, request
// shapes, and how every kind of answer becomes a subject, a check or a classified failure.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/fake_whitelist.hpp"
#include "wl_fixture.hpp"
#include "whitelist/client.hpp"

namespace fakton::wl_test {
namespace {

using namespace whitelist::client;
using test::FakeWhitelist;
using test::WhitelistReply;

// These tests drive the client in two ways. Whole calls go over loopback HTTP through a client
// built by over(), and FakeWhitelist records the paths, plays back scripted replies in turn and
// otherwise answers from its registered subjects. The parse functions are called directly on
// literal bodies, so status codes and malformed JSON need no server. Failures are compared as
// whole MfError values, so both the Polish message and the kind are part of the contract.
constexpr const char* kDate = "2026-03-05";

// The order of the list matters: the first base is the primary and the next one is asked only if
// the first gives no usable answer.
MfClient over(std::vector<std::string> bases) {
    auto http = HttpMf::with_bases(std::move(bases));
    EXPECT_TRUE(http);
    return MfClient(std::move(*http));
}

// A loopback port with nothing listening: bound once to learn a free number, then closed.
std::string closed_base() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0) << "socket";
    sockaddr_in address{};
    // The port stays 0 from the value-initialised struct, which makes bind pick a free one;
    // getsockname then reads back the number chosen. As listen is never called and the socket is
    // closed, a connection to that port is refused at once instead of timing out.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << "bind";
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0) << "getsockname";
    EXPECT_NE(address.sin_port, 0) << "no port was given";
    close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

TEST(WhitelistClient, FallbackOnlyWhenThePrimaryCannotAnswer) {
    FakeWhitelist primary;
    FakeWhitelist fallback;
    fallback.add_subject(nip(1), {.accounts = {nrb(1)}});

    // Refused connection: the fallback answers.
    auto found = over({closed_base(), fallback.base_address()}).search_nips(std::vector{nip(1)}, kDate);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->results.size(), 1u);
    EXPECT_EQ(std::get<Subject>(found->results[0].second).account_numbers, std::vector{nrb(1)});

    // 404 is the primary's answer; the fallback is not asked.
    primary.script({WhitelistReply::json(404, "")});
    // A 404 still carries the kind temporary, so the kind alone does not decide whether the next
    // base is tried.
    auto missing = over({primary.base_address(), fallback.base_address()}).check(nip(1), nrb(1), kDate);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), (MfError{"Błąd API MF (HTTP 404)", MfErrorKind::temporary}));
    EXPECT_EQ(fallback.check_count(), 0u);

    // 503 moves on; 503 from both is "no answer".
    primary.script({WhitelistReply::json(503, ""), WhitelistReply::json(503, "")});
    EXPECT_TRUE(over({primary.base_address(), fallback.base_address()}).check(nip(1), nrb(1), kDate));
    fallback.script({WhitelistReply::json(503, "")});
    auto down = over({primary.base_address(), fallback.base_address()}).check(nip(1), nrb(1), kDate);
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error(), (MfError{std::string(no_answer_message), MfErrorKind::temporary}));

    // An empty list of bases still builds a client; the failure comes only with the query.
    EXPECT_FALSE(over({}).check(nip(1), nrb(1), kDate));
}

TEST(WhitelistClient, RequestShapes) {
    FakeWhitelist api;
    std::vector<std::string> thirty;
    thirty.reserve(31);
    for (int i = 0; i < 31; ++i) thirty.push_back(nip(i * 20));
    // The trailing slashes must be dropped when paths are joined, since the paths checked below
    // start with a single slash.
    auto client = over({api.base_address() + "//"});

    // One request takes 1 to 30 NIPs. Both 31 and 0 are refused before anything is sent, which the
    // empty path list proves.
    auto too_many = client.search_nips(thirty, kDate);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error(), (MfError{"Nieprawidłowa liczba NIP-ów w zapytaniu: 31", MfErrorKind::permanent}));
    EXPECT_FALSE(client.search_nips(std::vector<std::string>{}, kDate));
    EXPECT_EQ(api.request_paths().size(), 0u);

    thirty.pop_back();
    ASSERT_TRUE(client.search_nips(thirty, kDate));
    ASSERT_TRUE(client.check(nip(0), nrb(7), kDate));
    const auto paths = api.request_paths();
    ASSERT_EQ(paths.size(), 2u);
    // Thirty NIPs joined by commas give 29 separators, and the commas must arrive unescaped to be
    // counted here.
    EXPECT_EQ(std::ranges::count(paths[0], ','), 29);
    EXPECT_TRUE(paths[0].starts_with("/api/search/nips/" + nip(0) + ",")) << paths[0];
    EXPECT_TRUE(paths[0].ends_with("?date=2026-03-05"));
    EXPECT_EQ(paths[1], "/api/check/nip/" + nip(0) + "/bank-account/" + nrb(7) + "?date=2026-03-05");

    // Values that are not the expected digits never reach the path.
    const std::vector<std::string> odd{"52600/../x"};
    // Each value would alter the URL or miss the expected form: a path step, a country prefix in
    // front of the account number, and an extra query parameter behind the date. The count still
    // being 2 shows that they were stopped locally.
    EXPECT_EQ(client.search_nips(odd, kDate).error().kind, MfErrorKind::permanent);
    EXPECT_FALSE(client.check(nip(0), "PL" + nrb(7), kDate));
    EXPECT_FALSE(client.check(nip(0), nrb(7), "2026-03-05&x=1"));
    EXPECT_EQ(api.request_paths().size(), 2u);
}

TEST(WhitelistClient, ErrorAnswersAreClassified) {
    struct Case {
        long status;
        std::string body;
        MfError expected;
    };
    // A known code decides the kind ahead of the status: WL-191 is rate_limited even with a 500.
    // An unknown code such as WL-999 leaves it to the status, so 429 gives rate_limited and 502
    // temporary. The text is code and message, whichever of the two is present, or the generic
    // line with the status. A line break inside a message becomes a space, which keeps it on one
    // line.
    const std::vector<Case> cases = {
        {429, "Too many", {"Błąd API MF (HTTP 429)", MfErrorKind::rate_limited}},
        {500, "", {"Błąd API MF (HTTP 500)", MfErrorKind::temporary}},
        {400, R"({"code":"WL-113","message":"Zły NIP"})", {"WL-113: Zły NIP", MfErrorKind::permanent}},
        {400, R"({"code":"WL-195","message":"Chwilowo"})", {"WL-195: Chwilowo", MfErrorKind::temporary}},
        {500, R"({"code":"WL-191"})", {"WL-191", MfErrorKind::rate_limited}},
        {400, R"({"message":"Tylko opis"})", {"Tylko opis", MfErrorKind::temporary}},
        {429, R"({"code":"WL-999","message":null})", {"WL-999", MfErrorKind::rate_limited}},
        {502, R"({"code":"WL-999"})", {"WL-999", MfErrorKind::temporary}},
        {400, R"({"code":null,"message":null})", {"Błąd API MF (HTTP 400)", MfErrorKind::temporary}},
        {400, "{\"message\":\"linia\\nfałszywa\"}", {"linia fałszywa", MfErrorKind::temporary}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_error(c.status, c.body), c.expected) << c.body;
}

TEST(WhitelistClient, SearchAnswers) {
    // Whitespace after the last brace is allowed. Entry 1 has two subjects, and the first one is
    // taken.
    const std::string body = R"({"result":{"entries":[
        {"identifier":"1","subjects":[{"name":"A","statusVat":"Czynny","accountNumbers":["X","Y"],
                                       "hasVirtualAccounts":true,"removalDate":null},{"statusVat":"Zwolniony"}]},
        {"identifier":"2","subjects":[]},
        {"identifier":"3","subjects":null},
        {"identifier":"4","error":{"code":"WL-191","message":"Limit"}},
        {"identifier":"5","error":{"code":"WL-113","message":"Zły"}},
        {"identifier":"6","error":{}},
        {"identifier":"7","subjects":[{"statusVat":"Czynny","accountNumbers":null,"hasVirtualAccounts":null}]}],
        "requestId":"abc","requestDateTime":"05-03-2026 09:41:07"}}  )";
    auto read = parse_search(body);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->request_id, "abc");
    EXPECT_EQ(read->request_date_time, "05-03-2026 09:41:07");
    ASSERT_EQ(read->results.size(), 7u);
    EXPECT_EQ(std::get<Subject>(read->results[0].second),
              (Subject{.found = true, .status_vat = "Czynny", .has_virtual_accounts = true, .account_numbers = {"X", "Y"}}));
    // An empty subjects list is a valid answer that nobody was found, while null in its place is a
    // format error for that entry alone; its neighbours are still read.
    EXPECT_EQ(std::get<Subject>(read->results[1].second), Subject{});
    EXPECT_EQ(std::get<MfError>(read->results[2].second),
              (MfError{"Nieoczekiwany format odpowiedzi MF", MfErrorKind::temporary}));
    EXPECT_EQ(std::get<MfError>(read->results[3].second).kind, MfErrorKind::rate_limited);
    EXPECT_EQ(std::get<MfError>(read->results[4].second).kind, MfErrorKind::permanent);
    // An entry error without code or message is worded as if it were a bare HTTP 400.
    EXPECT_EQ(std::get<MfError>(read->results[5].second), (MfError{"Błąd API MF (HTTP 400)", MfErrorKind::temporary}));
    EXPECT_EQ(std::get<Subject>(read->results[6].second), (Subject{.found = true, .status_vat = "Czynny"}));
    EXPECT_EQ(read->results[6].first, "7");

    // Unlike a bad entry, these faults reject the whole answer: text after the JSON, a repeated
    // key, a missing requestId, and entries set to null. Leaving entries out altogether is
    // accepted below as an empty result.
    const MfError unreadable{std::string(unreadable_message), MfErrorKind::temporary};
    for (const std::string bad : {
             R"({"result":{"requestId":"a","requestDateTime":"b"}} x)",
             R"({"result":{"requestId":"a","requestId":"a","requestDateTime":"b"}})",
             R"({"result":{"requestDateTime":"b"}})",
             R"({"result":{"entries":null,"requestId":"a","requestDateTime":"b"}})",
         }) {
        auto failed = parse_search(bad);
        ASSERT_FALSE(failed) << bad;
        EXPECT_EQ(failed.error(), unreadable);
    }
    auto empty = parse_search(R"({"result":{"requestId":"a","requestDateTime":"b"}})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->results.empty());
}

TEST(WhitelistClient, CheckAnswers) {
    const auto body = [](std::string_view assigned) {
        return R"({"result":{"accountAssigned":")" + std::string(assigned) +
               R"(","requestId":"r","requestDateTime":"t"}})";
    };
    EXPECT_EQ(parse_check(body("TAK")), (CheckOutcome{"r", "t", true}));
    EXPECT_EQ(parse_check(body("NIE")), (CheckOutcome{"r", "t", false}));
    const MfError unreadable{std::string(unreadable_message), MfErrorKind::temporary};
    // Only the exact upper-case words count. Anything else is unreadable and is never taken as
    // "not assigned", so a changed format cannot turn into a false NIE.
    EXPECT_EQ(parse_check(body("tak")).error(), unreadable);
    EXPECT_EQ(parse_check(body("TAK") + "}").error(), unreadable);
    EXPECT_EQ(parse_check(R"({"result":{"accountAssigned":"TAK","requestId":"r"}})").error(), unreadable);
}

}  // namespace
}  // namespace fakton::wl_test
