// The loopback API of `fakton-cli serve`: the bearer token on every route, the bodies of its
// routes, and its sockets, files and descriptors.

#include <csignal>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_fixture.hpp"
#include "daemon_link/daemon_info.hpp"

#include "serve_fixture.hpp"

namespace fakton::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sends each wrong header to each target, 11 times 10 requests, and wants the same 401 every time.
// As the targets include an unknown path and wrong methods, this shows that the token is checked
// before routing: without it a caller cannot tell a real route from a missing one.
TEST_F(ServeTest, EveryRequestShowsTheTokenFirst) {
    auto daemon = start();
    const auto info = published(daemon->pid());
    ASSERT_TRUE(info.token);
    const std::string token = info.token->reveal();
    std::string changed = token;
    // Swaps one character for a different hex digit ('a' becomes 'b', anything else becomes 'a'),
    // so the length and alphabet stay right and only the value is wrong.
    changed[10] = changed[10] == 'a' ? 'b' : 'a';
    std::string with_delete = token;
    // A control character inside the header value must lead to the same 401 as any other wrong
    // token.
    with_delete[5] = '\x7f';

    // The position in this list is the number in the trace: header 0 sends no Authorization line,
    // header 3 has two spaces after Bearer, header 5 is one character too long and header 6 one
    // too short. Each is a near miss that a loose comparison could let through.
    const std::vector<std::optional<std::string>> refused{std::nullopt,
                                                          "Authorization: ",
                                                          "Authorization: bearer " + token,
                                                          "Authorization: Bearer  " + token,
                                                          "Authorization: Bearer " + changed,
                                                          "Authorization: Bearer " + token + "0",
                                                          "Authorization: Bearer " + token.substr(1),
                                                          "Authorization: Bearer " + with_delete,
                                                          "Authorization: Bearer",
                                                          "Authorization: Basic " + token};
    // POST /shutdown comes early on purpose of the check: were one wrong header let through, the
    // daemon would stop and the requests after it would fail too.
    const std::pair<const char*, const char*> targets[] = {
        {"POST", "/recovery-notice"}, {"POST", "/data-changed"}, {"POST", "/shutdown"}, {"GET", "/events"},
        {"GET", "/nope"},             {"GET", "/shutdown"},      {"OPTIONS", "/shutdown"}, {"GET", "/status"},
        {"POST", "/sync-now"},        {"POST", "/send-now"},     {"GET", "/send-now"}};
    for (const auto& [method, path] : targets) {
        for (std::size_t i = 0; i < refused.size(); ++i) {
            SCOPED_TRACE(std::string(method) + " " + path + " header " + std::to_string(i));
            std::vector<std::string> headers;
            if (refused[i]) headers.push_back(*refused[i]);
            // Imitates a web page calling the daemon. Without an access-control header in the
            // reply, a browser keeps the answer from that page.
            headers.emplace_back("Origin: http://evil.example");
            const RawReply reply = raw_request(*info.port, request(method, path, headers, R"({"environment":"test"})"));
            EXPECT_EQ(reply.status, 401) << reply.head;
            EXPECT_EQ(reply.body,
                      R"x({"error":"Brak tokenu demona albo token nieprawidłowy (nagłówek Authorization: Bearer)"})x");
            // Header names are case-insensitive, so the head is lowered before the search.
            EXPECT_EQ(lower(reply.head).find("access-control"), std::string::npos) << reply.head;
        }
    }
    // The first header counts.
    EXPECT_EQ(raw_request(*info.port, request("POST", "/recovery-notice",
                                              {auth(info), "Authorization: Bearer " + changed}))
                  .status,
              200);
    // The same two headers in reverse order: a valid token in second place does not rescue a wrong
    // first one.
    EXPECT_EQ(raw_request(*info.port, request("POST", "/recovery-notice",
                                              {"Authorization: Bearer " + changed, auth(info)}))
                  .status,
              401);
    // With the token, the framework's own answers.
    EXPECT_EQ(call(info, "GET", "/nope").status, 404);
    // The path exists but takes another method, hence 405 where the unknown path gives 404.
    EXPECT_EQ(call(info, "GET", "/shutdown").status, 405);
    const RawReply options = call(info, "OPTIONS", "/shutdown");
    EXPECT_EQ(options.status, 405);
    EXPECT_EQ(lower(options.head).find("access-control"), std::string::npos);

    const std::string log = log_text();
    EXPECT_EQ(log.find("/nope"), std::string::npos) << log;
    // A shutdown that is accepted logs its reason with this text, so its absence shows that none
    // of the refused ones took effect.
    EXPECT_EQ(log.find("POST /shutdown"), std::string::npos) << log;
    EXPECT_EQ(log.find(token), std::string::npos);
    daemon->signal(SIGTERM);
    expect_clean_stop(*daemon);
}

// Inspects the running daemon from outside through /proc, so it needs Linux.
TEST_F(ServeTest, ListensOnLoopbackOnlyWithPrivateFilesAndNoInheritableDescriptors) {
    auto daemon = start();
    const auto info = published(daemon->pid());
    ASSERT_TRUE(info.token);
    const std::string proc = "/proc/" + std::to_string(daemon->pid());

    std::set<std::string> socket_inodes;
    for (const auto& entry : fs::directory_iterator(proc + "/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        // A descriptor may close between the listing and this read; with the error code the target
        // is then empty instead of an exception ending the test.
        std::error_code ec;
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        // Keeps only the inode: "socket:[12345]" has 14 characters, so 5 are taken from position
        // 8, giving "12345".
        if (target.starts_with("socket:[")) socket_inodes.insert(target.substr(8, target.size() - 9));
        // The standard streams are meant to be inherited.
        if (fd <= 2) continue;
        const std::string fdinfo = read_text(proc + "/fdinfo/" + std::to_string(fd));
        const auto at = fdinfo.find("flags:");
        if (at == std::string::npos) continue;  // closed since the folder was listed
        // The kernel prints the flags in octal, and 02000000 is the close-on-exec bit: 02100002
        // has it, 0100002 does not.
        const unsigned long flags = std::stoul(fdinfo.substr(at + 6), nullptr, 8);
        EXPECT_NE(flags & 02000000UL, 0UL) << "fd " << fd << " (" << target << ") is inherited by children";
    }
    // These tables list the sockets of the whole network namespace, not just the daemon's, so rows
    // are matched by the inodes gathered above.
    std::istringstream tcp(read_text(proc + "/net/tcp") + read_text(proc + "/net/tcp6"));
    std::string line;
    int own_sockets = 0;
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::vector<std::string> parts;
        for (std::string part; fields >> part;) parts.push_back(part);
        // The tenth column of a row is the inode. The heading line has a word there, which is in
        // no inode set, so it is skipped as well.
        if (parts.size() < 10 || !socket_inodes.contains(parts[9])) continue;
        ++own_sockets;
        EXPECT_TRUE(parts[1].starts_with("0100007F:")) << line;
    }
    // Without this, the loop would pass having matched no socket at all.
    EXPECT_GE(own_sockets, 1);

    const std::string text = read_text(info_file());
    // The file holds the token, so only its owner may read it.
    EXPECT_EQ(mode_of(info_file()), 0600U);
    EXPECT_EQ(mode_of(machine_.data_dir() / "daemon.lock"), 0600U);
    EXPECT_EQ(mode_of(machine_.data_dir() / "logs"), 0700U);
    EXPECT_EQ(mode_of(machine_.data_dir() / "logs" / "daemon.log"), 0600U);
    EXPECT_NE(text.back(), '\n');
    std::vector<std::string> keys;
    // The ordered type keeps the keys as written; the plain one would sort them and hide a change
    // of order.
    const auto document = nlohmann::ordered_json::parse(text);
    for (const auto& [key, value] : document.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"pid", "version", "started_at", "port", "token"}));
    EXPECT_EQ(info.version, "0.19.1");
    EXPECT_EQ(info.token->reveal().find_first_not_of("0123456789abcdef"), std::string::npos);
    // 64 hex digits are 32 bytes.
    EXPECT_EQ(info.token->reveal().size(), 64U);
    EXPECT_EQ(log_text().find(info.token->reveal()), std::string::npos);
    // "[local time with microseconds and offset] LEVEL [target] file:line: message"
    const std::regex listening(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [+-]\d\d:\d\d\] INFO \[app_lib::daemon::serve\] )"
                               R"(app_lib/src/daemon/serve\.cpp:[1-9]\d*: Demon słucha na 127\.0\.0\.1:)" +
                               std::to_string(*info.port) + "\n");
    // A search, as the line stands among others in the log. The source line number may be any that
    // does not start with 0, but the port must be the published one.
    EXPECT_TRUE(std::regex_search(log_text(), listening)) << log_text();
    daemon->signal(SIGTERM);
    expect_clean_stop(*daemon);
}

TEST_F(ServeTest, RoutesAnswerTheirBodies) {
    // A send left in 'sending' by a process that died: the recovery pass parks its notice.
    machine_.exec("UPDATE invoices SET ksef_status = 'sending' WHERE id = " +
                  std::to_string(machine_.add_invoice(company_, "FV/1/2026")));
    // Started only after the row is in place, so that the daemon finds the stuck invoice left from
    // before.
    auto daemon = start();
    const auto info = published(daemon->pid());
    ASSERT_TRUE(info.token);

    struct Case {
        std::string body;
        int status;
        std::string reply;  // exact, or the start of the error text with `prefix`
        bool prefix = false;
    };
    // The daemon runs with --env test. Unknown fields and surrounding blanks are accepted, a known
    // but different environment is a conflict (409), and a body that cannot be read is a 400 with
    // its reason. Values are case-sensitive: "Test" is refused.
    const Case cases[] = {
        {R"({"environment":"test"})", 202, R"({"accepted":true})"},
        {R"({"environment":"test","other":[1,{"a":null}]})", 202, R"({"accepted":true})"},
        {R"(  {"environment":"test"}  )", 202, R"({"accepted":true})"},
        {R"({"environment":"demo"})", 409, R"({"error":"Demon pracuje na środowisku test, powiadomienie dotyczy demo."})"},
        {"", 400, R"({"error":"Nieprawidłowe ciało żądania. Tekst nie jest poprawnym dokumentem JSON: tekst jest pusty)", true},
        {" \n ", 400, R"({"error":"Nieprawidłowe ciało żądania. Tekst nie jest poprawnym dokumentem JSON: tekst jest pusty)", true},
        {"{}", 400, R"({"error":"Nieprawidłowe ciało żądania. Brak wymaganego pola „environment”)", true},
        {R"({"environment":"Test"})", 400, R"({"error":"Nieprawidłowe ciało żądania. Pole „environment”: nieznana wartość „Test”; dozwolone: )", true},
        {R"({"environment":"test","environment":"test"})", 400, R"({"error":"Nieprawidłowe ciało żądania. Pole „environment” podano dwa razy)", true},
        {R"(["test"])", 400, R"({"error":"Nieprawidłowe ciało żądania. Oczekiwano obiektu w nawiasach { }, a podano listę)", true},
        {R"({"environment":"test"} x)", 400, R"({"error":"Nieprawidłowe ciało żądania. Po wartości są jeszcze inne znaki)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const RawReply reply = call(info, "POST", "/data-changed", c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.prefix)
            EXPECT_TRUE(reply.body.starts_with(c.reply)) << reply.body;
        else
            EXPECT_EQ(reply.body, c.reply);
        // Holds for refusals as well as for accepted bodies.
        EXPECT_NE(lower(reply.head).find("content-type: application/json"), std::string::npos);
    }
    // Past the body limit the framework refuses before the handler.
    EXPECT_EQ(call(info, "POST", "/data-changed", R"({"environment":"test","x":")" + std::string(70'000, 'x') + "\"}")
                  .status,
              413);

    nlohmann::json notice;
    // The recovery pass runs in the background, so the first answers may still hold a null notice.
    ASSERT_TRUE(eventually(
        [&] {
            // The notice is handed out once, so the answer that carries it is kept outside the
            // lambda for the checks below.
            notice = nlohmann::json::parse(call(info, "POST", "/recovery-notice").body);
            return !notice["notice"].is_null();
        },
        20s))
        << log_text();
    // KSeF may hold it: it is not sent again here (no KSeF), and stays 'sending', not a draft.
    EXPECT_EQ(notice["notice"]["stuck"][0]["invoice_number"], "FV/1/2026");
    EXPECT_EQ(notice["notice"]["stuck"][0]["ksef_status"], "sending");
    // The same request again: the notice was taken by the poll above.
    EXPECT_EQ(call(info, "POST", "/recovery-notice").body, R"({"notice":null})");

    // The reply arrives in full before the daemon goes, so accepting the request comes ahead of
    // the stop.
    const RawReply first = call(info, "POST", "/shutdown");
    // A second request while stopping is accepted again, or refused as the stop refuses new
    // connections (with its JSON body), unless the daemon is gone already.
    const RawReply second = call_if_running(info, "POST", "/shutdown");
    EXPECT_EQ(first.status, 202);
    EXPECT_EQ(first.body, R"({"accepted":true})");
    // Status 0 is the empty reply that raw_request gives when the connection is refused.
    EXPECT_TRUE(second.status == 202 || second.status == 0 ||
                (second.status == 503 && second.body.find("\"error\"") != std::string::npos))
        << second.head << second.body;
    expect_clean_stop(*daemon);
    // The log names what caused the stop, here the route instead of a signal.
    EXPECT_NE(log_text().find("Demon kończy pracę: POST /shutdown"), std::string::npos);
}

}  // namespace
}  // namespace fakton::test
