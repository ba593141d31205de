#pragma once

// JSON-RPC 2.0 as the MCP server meets it on standard input: the input split into lines, each
// bounded, and one line read into the few envelope members the server acts on. A line is
// read with the record layer's JSON document, so a key given twice is seen, not silently
// folded; the `arguments` object of a call stays text for the tool's own reader.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace fakton::cli::mcp {

// JSON-RPC error codes the server answers with.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

// The longest line taken: far above any invoice an agent sends; a longer one is answered
// with an error and its bytes are dropped up to its end.
inline constexpr std::size_t kMaxLine = 16u << 20;

struct Line {
    std::string text;
    bool too_long = false;  // text is empty then
};

// Cuts a byte stream into lines at "\n" (a "\r" before it is dropped). Lines of white space
// only are skipped.
class LineSplitter {
public:
    explicit LineSplitter(std::size_t max_line = kMaxLine) : max_line_(max_line) {}
    void feed(std::string_view bytes, const std::function<void(Line)>& out);
    // End of input: the unterminated last line, if there is one.
    std::optional<Line> finish();

private:
    void emit(const std::function<void(Line)>& out);
    std::size_t max_line_;
    std::string pending_;
    bool overflow_ = false;
};

enum class MessageKind {
    request,       // method and id
    notification,  // method, no id
    response,      // a reply of the client to a request of ours (we send none): ignored
    batch,         // a JSON array
    invalid,       // JSON, but no JSON-RPC 2.0 message: -32600
    parse_error,   // not JSON: -32700
};

// One line, read. Owned texts: the line may go once it is read.
struct Message {
    MessageKind kind = MessageKind::invalid;
    // The id as JSON text ("7", "\"a\""), "null" when there is none or it cannot be used.
    std::string id = "null";
    std::string method;
    // Why the line is invalid or not JSON (for the log and the error's data).
    std::string error;
    // From `params`, where present: tools/call's `name` and the text of its `arguments`,
    // initialize's `protocolVersion`, notifications/cancelled's `requestId` as JSON text.
    bool has_params = false;
    std::optional<std::string> tool_name;
    std::optional<std::string> arguments_text;
    bool arguments_not_object = false;
    std::optional<std::string> protocol_version;
    std::optional<std::string> cancelled_id;
};

Message read_message(std::string_view line);

// {"jsonrpc":"2.0","id":<id>,"result":<result>} on one line, without its line end.
std::string result_line(std::string_view id, const nlohmann::json& result);
// {"jsonrpc":"2.0","id":<id>,"error":{"code":…,"message":…}}.
std::string error_line(std::string_view id, int code, std::string_view message);

}  // namespace fakton::cli::mcp
