// What an agent writes to `fakton-cli mcp`: bytes cut into bounded lines, each read as one
// JSON-RPC message, and the answers the server would write for it.
#include "fuzz.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/mcp/jsonrpc.hpp"

void fuzz_one(std::string_view input) {
    using namespace fakton::cli::mcp;
    LineSplitter lines(4096);
    const auto take = [](const Line& line) {
        if (line.too_long) return;
        const Message message = read_message(line.text);
        (void)error_line(message.id, kInvalidRequest, message.error);
        (void)result_line(message.id, nlohmann::json{{"method", message.method}});
        if (message.arguments_text) (void)read_message(*message.arguments_text);
    };
    // In two pieces, as reads from a pipe arrive.
    lines.feed(input.substr(0, input.size() / 2), take);
    lines.feed(input.substr(input.size() / 2), take);
    if (const auto last = lines.finish()) take(*last);
}
