// What the daemon's clients read from it: the event stream, cut at an input-chosen point, and
// the reply check over every status.
#include "fuzz.hpp"

#include <string_view>

#include "daemon_link/client.hpp"
#include "daemon_link/events.hpp"

void fuzz_one(std::string_view input) {
    using namespace fakton::daemon_link;
    if (input.empty()) return;
    const std::size_t cut = static_cast<unsigned char>(input[0]) % input.size();
    const std::string_view body = input.substr(1);
    SseParser parser;
    if (auto first = parser.push(body.substr(0, cut))) (void)parser.push(body.substr(cut));

    fakton::util::HttpResponse response;
    response.status = 100 + static_cast<long>(static_cast<unsigned char>(input[0])) * 2;
    response.body = std::string(body);
    (void)check(std::move(response));
    (void)excerpt(body, 200);
}
