/*
 * Cuts incoming bytes into lines, classifies each line as a JSON-RPC message and formats the
 * replies. LineSplitter keeps an unfinished line between calls to feed, and finish hands over what
 * is left at the end of input. read_message turns one line into a Message whose kind tells the
 * caller what to do with it; a refusal keeps the request's id where one could be read. That id is
 * already JSON text, which result_line and error_line paste in unchanged.
 */
#include "cli/mcp/jsonrpc.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "records/json_node.hpp"

namespace fakton::cli::mcp {

namespace {

using records::JsonKind;
using records::JsonNode;

// True for empty text too, so blank lines are dropped along with those of spaces. "\n" isn't in
// the set because the splitter has already cut there.
bool is_space_only(std::string_view text) {
    return text.find_first_not_of(" \t\r") == std::string_view::npos;
}

// The replace handler puts a substitute character in place of invalid UTF-8, where the default
// handler would throw.
std::string quoted(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A request id as JSON text: a string or a whole number; anything else cannot be answered by
// id.
std::optional<std::string> id_text(const JsonNode& node) {
    // The number 7 becomes 7 and the string "7" keeps its quotes, so the two stay different ids.
    // 1.5, true and null give nothing.
    switch (node.kind()) {
        case JsonKind::integer: return std::to_string(node.integer());
        case JsonKind::unsigned_integer: return std::to_string(node.unsigned_integer());
        case JsonKind::string: return quoted(node.string());
        default: return std::nullopt;
    }
}

// The first key an object holds twice.
std::optional<std::string> repeated_key(const JsonNode& object) {
    // For the keys a, b, b, a the answer is b, whose second appearance comes first.
    std::set<std::string_view> seen;
    for (const JsonNode& member : object.children())
        if (!seen.insert(member.key()).second) return member.key();
    return std::nullopt;
}

// Takes the message over and hands it back, so the id and other members read so far survive the
// refusal.
Message invalid(Message message, std::string why) {
    message.kind = MessageKind::invalid;
    message.error = std::move(why);
    return message;
}

// Reads the members of `params` the server acts on; false (with the message made invalid)
// when the object repeats a key.
bool read_params(const JsonNode& params, std::string_view line, Message& message) {
    // Set for params of every kind. Params that aren't an object are accepted, but nothing is read
    // from them.
    message.has_params = true;
    if (params.kind() != JsonKind::object) return true;
    if (auto key = repeated_key(params)) {
        message = invalid(std::move(message), "duplicate field `" + *key + "` in params");
        return false;
    }
    for (const JsonNode& member : params.children()) {
        const std::string& key = member.key();
        if (key == "name" && member.kind() == JsonKind::string) {
            message.tool_name = member.string();
        } else if (key == "arguments") {
            // Copies the object's text out of the line by its offsets, end excluded: from 60 to 67
            // gives the 7 characters of {"x":1}. The offsets count from the start of the parsed
            // text, so `line` must be that same text. A null counts as not sent; other kinds only
            // set the flag.
            if (member.kind() == JsonKind::object)
                message.arguments_text =
                    std::string(line.substr(member.begin_offset(), member.end_offset() - member.begin_offset()));
            else if (!member.is_null())
                message.arguments_not_object = true;
        } else if (key == "protocolVersion" && member.kind() == JsonKind::string) {
            message.protocol_version = member.string();
        } else if (key == "requestId") {
            message.cancelled_id = id_text(member);
        }
    }
    return true;
}

}  // namespace

// Ends the current line and resets the state for the next one. An overlong line is reported here,
// once, when its end is reached.
void LineSplitter::emit(const std::function<void(Line)>& out) {
    if (overflow_) {
        out(Line{.text = {}, .too_long = true});
    } else {
        if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
        if (!is_space_only(pending_)) out(Line{.text = std::move(pending_)});
    }
    pending_.clear();
    overflow_ = false;
}

// Takes chunks of any size: one may end in mid-line or hold several lines. With a limit of 5,
// "abc" followed by "def\n" makes 6, so the stored part is dropped and a too_long line is emitted
// at the "\n"; exactly 5 still fits. A trailing "\r" counts towards the limit, since it is removed
// only in emit.
void LineSplitter::feed(std::string_view bytes, const std::function<void(Line)>& out) {
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        const std::string_view part = bytes.substr(0, end);
        if (!overflow_) {
            if (pending_.size() + part.size() > max_line_) {
                overflow_ = true;
                pending_.clear();
                pending_.shrink_to_fit();
            } else {
                pending_.append(part);
            }
        }
        if (end == std::string_view::npos) return;
        emit(out);
        bytes.remove_prefix(end + 1);
    }
}

// Returns nothing when the rest is only white space, because emit then skips the callback. The
// state is reset, so a second call returns nothing.
std::optional<Line> LineSplitter::finish() {
    std::optional<Line> last;
    if (overflow_ || !pending_.empty()) emit([&](Line line) { last = std::move(line); });
    return last;
}

Message read_message(std::string_view line) {
    Message message;
    auto document = records::JsonDocument::parse(line);
    if (document) {
        // Text after the first JSON value, as in `{} {}`, makes the whole line a parse error.
        if (auto trailing = document->check_trailing(); !trailing) document = std::unexpected(trailing.error());
    }
    if (!document) {
        message.kind = MessageKind::parse_error;
        message.error = document.error();
        return message;
    }
    const JsonNode& root = document->root();
    if (root.kind() == JsonKind::array) {
        message.kind = MessageKind::batch;
        return message;
    }
    if (root.kind() != JsonKind::object) return invalid(std::move(message), "not an object");
    // The id first, so that a refusal can be addressed to the request.
    bool has_id = false;
    for (const JsonNode& member : root.children()) {
        if (member.key() != "id") continue;
        // Given twice, the request cannot be told which answer is its.
        if (has_id) {
            message.id = "null";
            break;
        }
        has_id = true;
        if (auto id = id_text(member)) message.id = std::move(*id);
    }
    // Comes after the id search, so the refusal of a repeated `method` still carries the id. From
    // here on each key is known to occur once.
    if (auto key = repeated_key(root)) return invalid(std::move(message), "duplicate field `" + *key + "`");
    bool version = false;
    bool has_method = false;
    bool has_reply = false;
    // Only remembered in the loop and read after it, so faults in the envelope are reported before
    // faults in params, whatever the member order.
    const JsonNode* params = nullptr;
    for (const JsonNode& member : root.children()) {
        const std::string& key = member.key();
        if (key == "jsonrpc") {
            version = member.kind() == JsonKind::string && member.string() == "2.0";
        } else if (key == "method") {
            if (member.kind() != JsonKind::string) return invalid(std::move(message), "method is not a string");
            message.method = member.string();
            has_method = true;
        } else if (key == "params") {
            params = &member;
        } else if (key == "result" || key == "error") {
            has_reply = true;
        }
    }
    if (!version) return invalid(std::move(message), "jsonrpc is not \"2.0\"");
    // A usable string id keeps its quotes, so the id "null" isn't mistaken for the bare null that
    // marks an unusable one.
    if (has_id && message.id == "null") return invalid(std::move(message), "id is neither a string nor an integer");
    if (!has_method) {
        if (has_reply && has_id) {
            message.kind = MessageKind::response;
            return message;
        }
        return invalid(std::move(message), "no method");
    }
    // On false, read_params has already turned the message into an invalid one with its reason.
    if (params != nullptr && !read_params(*params, line, message)) return message;
    message.kind = has_id ? MessageKind::request : MessageKind::notification;
    return message;
}

// `id` must be valid JSON text, as it is neither quoted nor checked: 7 gives
// {"jsonrpc":"2.0","id":7,"result":{}} for an empty result. The compact dump escapes line breaks
// inside strings, so the reply stays on one line.
std::string result_line(std::string_view id, const nlohmann::json& result) {
    std::string out = R"({"jsonrpc":"2.0","id":)";
    out.append(id);
    out.append(R"(,"result":)");
    out.append(result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    out.push_back('}');
    return out;
}

std::string error_line(std::string_view id, int code, std::string_view message) {
    const nlohmann::json error = {{"code", code}, {"message", std::string(message)}};
    std::string out = R"({"jsonrpc":"2.0","id":)";
    out.append(id);
    out.append(R"(,"error":)");
    out.append(error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    out.push_back('}');
    return out;
}

}  // namespace fakton::cli::mcp
