/*
 * Turns JSON text, or an already parsed value, into one flat vector of nodes in document order,
 * and words the errors for readers of those nodes. `JsonDocument::parse` first runs a fast scanner
 * that gives no reasons; when it stops, the library parses the same text from the start and
 * supplies either the nodes or the error. Both routes build nodes through the same two helpers, so
 * member names, child counts and spans agree. Byte offsets kept in the nodes later become the line
 * and column that `JsonReadContext` adds to the first failure it is given.
 */
#include "records/json_node.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

#include <nlohmann/json.hpp>

#include "records/enum_codes.hpp"
#include "util/json_input.hpp"

namespace fakton::records {

namespace {

std::string position_suffix(std::string_view text, std::size_t offset) {
    // An offset past the end is pulled back to it, which callers such as `check_trailing` may rely
    // on when they pass a place one further on.
    offset = std::min(offset, text.size());
    std::string_view before = text.substr(0, offset);
    std::size_t last_newline = before.rfind('\n');
    std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    auto line = 1 + std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
    return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

}  // namespace

// ------------------------------------------------------------------ building

// The JSON library's lexer reads its input one byte at a time through an iterator; this
// one remembers how far it got, so every value can be given its byte offsets.
struct JsonDocumentBuilder {
    // Lives outside the iterators because the library copies them; each copy reports to the same
    // tracker through its pointer.
    struct Tracker {
        const char* begin = nullptr;
        const char* consumed = nullptr;
        bool reached_end = false;
    };

    class TrackingIterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = const char&;

        TrackingIterator(const char* p, Tracker* tracker) : p_(p), tracker_(tracker) {}
        reference operator*() const { return *p_; }
        TrackingIterator& operator++() {
            ++p_;
            tracker_->consumed = p_;
            return *this;
        }
        TrackingIterator operator++(int) {
            TrackingIterator old = *this;
            ++*this;
            return old;
        }
        // Comparing has a side effect: equality with the end iterator is how the lexer learns that
        // no byte is left, and `number_end` needs to know that. `!=` is derived from this
        // operator, so it records the end too.
        bool operator==(const TrackingIterator& other) const {
            if (p_ != other.p_) return false;
            tracker_->reached_end = true;
            return true;
        }

    private:
        const char* p_;
        Tracker* tracker_;
    };

    // This builder and the text scanner below fill the nodes in document order: a value joins
    // the container open around it (an object's member under the name read before it, which
    // is taken), and a container, once closed, knows where it ends and how many nodes it spans.
    static JsonNode& add_node(std::vector<JsonNode>& nodes, const std::vector<std::uint32_t>& open, std::string& key,
                              std::size_t key_end, JsonKind kind, std::size_t end) {
        // The vector may move its nodes here, so the parent is looked up only afterwards, by
        // index. For the same reason the returned reference holds only until the next node is
        // added.
        JsonNode& node = nodes.emplace_back();
        node.kind_ = kind;
        // A scalar keeps its end as its beginning as well; the two `open_container` methods set
        // the real beginning of a container.
        node.begin_ = end;
        node.end_ = end;
        if (!open.empty()) {
            JsonNode& parent = nodes[open.back()];
            // Counts direct children only, while the span set on closing counts all descendants.
            ++parent.count_;
            if (parent.kind_ == JsonKind::object) {
                node.key_ = std::move(key);
                node.key_end_ = key_end;
                // A moved-from string has no guaranteed content, so it is emptied before the next
                // name arrives.
                key.clear();
            }
        }
        return node;
    }

    // Needs at least one open container. Containers close innermost first, so the last index in
    // `open` is the one that ends.
    static void close_node(std::vector<JsonNode>& nodes, std::vector<std::uint32_t>& open, std::size_t end) {
        const std::uint32_t index = open.back();
        open.pop_back();
        JsonNode& node = nodes[index];
        node.end_ = end;
        // The span includes the container itself: in `[1,[2]]` the inner array is node 2 of 4 and
        // spans 2, the outer one spans 4. Adding the span to an index therefore skips the whole
        // subtree.
        node.span_ = static_cast<std::uint32_t>(nodes.size() - index);
    }

    // References to the document's nodes and to the tracker in `parse_by_library`; both must
    // outlive the builder.
    std::vector<JsonNode>& nodes;
    Tracker& tracker;
    std::size_t max_values = util::max_json_values;
    std::vector<std::uint32_t> open{};
    std::string pending_key{};
    std::size_t pending_key_end = 0;
    std::string error{};
    std::string_view text{};

    // Bytes the lexer has taken so far. For a token with its own closing byte, such as a string,
    // bracket or literal, this is the offset just after it.
    [[nodiscard]] std::size_t consumed() const { return static_cast<std::size_t>(tracker.consumed - tracker.begin); }

    // A number is only known to end when the lexer has read the byte after it (unless the
    // input ended there).
    [[nodiscard]] std::size_t number_end() const { return tracker.reached_end ? consumed() : consumed() - 1; }

    // A node of an already parsed value; it has no text, so no offsets.
    static void add_value(std::vector<JsonNode>& nodes, const nlohmann::json& value, std::string key) {
        JsonNode node;
        node.key_ = std::move(key);
        // Follows the library's own number kinds, so a value keeps its signed, unsigned or
        // floating form as it does when it comes from text.
        switch (value.type()) {
            case nlohmann::json::value_t::boolean:
                node.kind_ = JsonKind::boolean;
                node.boolean_ = value.get<bool>();
                break;
            case nlohmann::json::value_t::number_integer:
                node.kind_ = JsonKind::integer;
                node.integer_ = value.get<std::int64_t>();
                break;
            case nlohmann::json::value_t::number_unsigned:
                node.kind_ = JsonKind::unsigned_integer;
                node.unsigned_ = value.get<std::uint64_t>();
                break;
            case nlohmann::json::value_t::number_float:
                node.kind_ = JsonKind::floating;
                node.floating_ = value.get<double>();
                break;
            case nlohmann::json::value_t::string:
                node.kind_ = JsonKind::string;
                node.text_ = value.get_ref<const std::string&>();
                break;
            case nlohmann::json::value_t::array:
                node.kind_ = JsonKind::array;
                // Set from the size at once, because children added by `from_value` do not pass
                // through `add_node`, which would count them. The span stays open until
                // `from_value` has added the last descendant.
                node.count_ = static_cast<std::uint32_t>(value.size());
                break;
            case nlohmann::json::value_t::object:
                node.kind_ = JsonKind::object;
                node.count_ = static_cast<std::uint32_t>(value.size());
                break;
            default:  // null, and the library's binary and discarded values, which JSON text never gives
                node.kind_ = JsonKind::null;
                break;
        }
        nodes.push_back(std::move(node));
    }

    // False (with the error set) once the text holds more values than allowed.
    bool room() {
        // Checked before a node is added, so a limit of 3 lets three values in and refuses the
        // fourth. Containers count as values too; member names do not.
        if (nodes.size() < max_values) return true;
        const std::size_t at = consumed();
        error = util::json_too_many_values_text(max_values) + position_suffix(std::string_view(tracker.begin, at), at);
        return false;
    }

    JsonNode& add(JsonKind kind, std::size_t end) {
        return add_node(nodes, open, pending_key, pending_key_end, kind, end);
    }

    // Called when the lexer has just taken the bracket, so the bracket lies at `at - 1`. Both
    // limits are tested before the node exists, and a refusal leaves `nodes` and `open` unchanged.
    bool open_container(JsonKind kind) {
        std::size_t at = consumed();
        // Record readers descend once per level; outside text decides the levels.
        if (!room()) return false;
        // `open` holds the containers around this one, so the deepest nesting accepted is exactly
        // `max_json_depth`.
        if (open.size() >= util::max_json_depth) {
            error = util::json_too_deep_text() + position_suffix(std::string_view(tracker.begin, at), at);
            return false;
        }
        JsonNode& node = add(kind, at);
        node.begin_ = at - 1;
        // An index rather than a pointer, since the nodes move when the vector grows.
        open.push_back(static_cast<std::uint32_t>(nodes.size() - 1));
        return true;
    }

    // The closing bracket has been taken by now, so the container ends just after it.
    bool close_container() {
        close_node(nodes, open, consumed());
        return true;
    }

    // The SAX interface of the JSON library.
    bool null() {
        if (!room()) return false;
        add(JsonKind::null, consumed());
        return true;
    }
    bool boolean(bool value) {
        if (!room()) return false;
        add(JsonKind::boolean, consumed()).boolean_ = value;
        return true;
    }
    bool number_integer(nlohmann::json::number_integer_t value) {
        if (!room()) return false;
        // In `[12]` the lexer has taken the `]` by the time it reports 12, so four bytes are
        // consumed and the number ends at 3. For a bare `12` there is no byte after it and the end
        // stays 2.
        add(JsonKind::integer, number_end()).integer_ = value;
        return true;
    }
    bool number_unsigned(nlohmann::json::number_unsigned_t value) {
        if (!room()) return false;
        add(JsonKind::unsigned_integer, number_end()).unsigned_ = value;
        return true;
    }
    bool number_float(nlohmann::json::number_float_t value, const std::string& /*text*/) {
        if (!room()) return false;
        add(JsonKind::floating, number_end()).floating_ = value;
        return true;
    }
    bool string(std::string& value) {
        if (!room()) return false;
        // The callback may take the string it is handed, which spares a copy of long texts.
        add(JsonKind::string, consumed()).text_ = std::move(value);
        return true;
    }
    bool binary(nlohmann::json::binary_t& /*value*/) { return false; }
    bool start_object(std::size_t /*elements*/) { return open_container(JsonKind::object); }
    bool key(std::string& name) {
        // Held until the member's value arrives and `add_node` takes it. The end offset is
        // recorded now, because by then the lexer has moved on past the colon and the value.
        pending_key = std::move(name);
        pending_key_end = consumed();
        return true;
    }
    bool end_object() { return close_container(); }
    bool start_array(std::size_t /*elements*/) { return open_container(JsonKind::array); }
    bool end_array() { return close_container(); }
    bool parse_error(std::size_t position, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& ex) {
        // Drop the library's "[json.exception.parse_error.101] " prefix; keep its wording.
        std::string_view what = ex.what();
        // The library calls this for its own faults only. When one of the callbacks above returns
        // false, parsing stops without coming here, and the error that callback set is kept.
        if (!what.empty() && what.front() == '[') {
            if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
        }
        // The place as the other reader of outside JSON gives it, also for the faults the
        // library words without one (a number out of range).
        if (what.starts_with("parse error at line ")) {
            if (auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
        }
        // Text with nothing in it gets one fixed wording in place of the library's.
        if (util::is_blank_json_text(text)) what = util::kBlankJsonText;
        const util::JsonPlace place = util::json_place(text, position);
        error = "parse error at line " + std::to_string(place.line) + ", column " + std::to_string(place.column) +
                ": " + std::string(what);
        return false;
    }
};

util::Result<JsonDocument> JsonDocument::parse_by_library(std::string_view text, std::size_t max_values) {
    JsonDocument document;
    // Set before parsing, because offsets in the nodes and in later error messages refer to this
    // text.
    document.text_ = text;
    document.from_text_ = true;
    // The parser reads the range [data, data + size): no terminator is needed.
    // NOLINTBEGIN(bugprone-suspicious-stringview-data-usage)
    JsonDocumentBuilder::Tracker tracker{text.data(), text.data(), false};
    // The builder writes straight into the document's node vector, so nothing has to be copied
    // over once parsing succeeds.
    JsonDocumentBuilder builder{document.nodes_, tracker, max_values};
    builder.text = text;
    JsonDocumentBuilder::TrackingIterator first(text.data(), &tracker);
    JsonDocumentBuilder::TrackingIterator last(text.data() + text.size(), &tracker);
    // NOLINTEND(bugprone-suspicious-stringview-data-usage)
    bool ok = false;
    try {
        // Not strict: parsing ends with the first complete value and leaves what follows it
        // unread. Callers that must refuse extra text use `check_trailing`.
        ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                       /*strict=*/false);
    } catch (const nlohmann::json::exception& e) {
        builder.error = e.what();
    }
    // The second test makes sure that a returned document has at least its root node. Whichever
    // way parsing failed, the error text is not empty.
    if (!ok || document.nodes_.empty()) {
        if (builder.error.empty()) builder.error = "invalid JSON";
        return std::unexpected(std::move(builder.error));
    }
    return document;
}

// ------------------------------------------------------------------ reading text directly

// Reads well-formed JSON text into the same nodes the library's parser gives through the
// builder above, with the same offsets: a scalar ends after its last byte, a container
// begins at its bracket and ends after its closing one, a member name ends after its
// closing quote. Numbers are the library's kinds (a minus sign gives a signed integer,
// none an unsigned one, a fraction or an exponent a float). It stops at the first byte it
// does not accept, at a value out of range and at the value or depth limit, without saying
// why: the library reads that text again and words the fault.
struct JsonTextScanner {
    // `pos` is the next unread byte and never passes the end of `text`. `open`, `key` and
    // `key_end` play the parts that `open`, `pending_key` and `pending_key_end` play in the
    // builder.
    std::string_view text;
    std::size_t max_values;
    std::vector<JsonNode>& nodes;
    std::size_t pos = 0;
    std::vector<std::uint32_t> open{};
    std::string key{};
    std::size_t key_end = 0;

    [[nodiscard]] bool at_end() const { return pos >= text.size(); }
    [[nodiscard]] unsigned char peek() const { return static_cast<unsigned char>(text[pos]); }

    void skip_space() {
        while (pos < text.size()) {
            const char c = text[pos];
            // Only the four white space bytes that JSON allows; a form feed or a no-break space
            // ends the skipping and is then refused as a value or separator.
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
            ++pos;
        }
    }

    // Returns null at the value limit. Callers pass the failure on, and the library run then meets
    // the same limit and words it.
    JsonNode* add(JsonKind kind, std::size_t end) {
        if (nodes.size() >= max_values) return nullptr;
        return &JsonDocumentBuilder::add_node(nodes, open, key, key_end, kind, end);
    }

    bool open_container(JsonKind kind) {
        if (open.size() >= util::max_json_depth) return false;
        // The bracket is stepped over first, so that the node is given the same offsets as in the
        // builder: it begins at the bracket, and its provisional end is just after it.
        ++pos;
        JsonNode* node = add(kind, pos);
        if (node == nullptr) return false;
        node->begin_ = pos - 1;
        open.push_back(static_cast<std::uint32_t>(nodes.size() - 1));
        return true;
    }

    // Expects `pos` at the closing bracket, which `run` has already matched against the kind of
    // the open container.
    void close_container() {
        ++pos;
        JsonDocumentBuilder::close_node(nodes, open, pos);
    }

    // The bytes after a lead byte of a well-formed UTF-8 sequence; false for anything else.
    bool utf8_sequence(unsigned char lead) {
        // `pos` already stands after the lead byte, and `more` is the number of bytes still to
        // come. Leads 0xC0 and 0xC1 are refused because they could only start overlong forms.
        std::size_t more = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2;
            // Four leads narrow the range of the next byte: 0xE0 and 0xF0 to exclude overlong
            // forms, 0xED to exclude surrogates, 0xF4 to exclude code points above U+10FFFF. So ED
            // A0 80 is refused while ED 9F BF passes.
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // `pos` is at most the size, so the subtraction cannot wrap around.
        if (text.size() - pos < more) return false;
        for (std::size_t i = 0; i < more; ++i) {
            const auto byte = static_cast<unsigned char>(text[pos + i]);
            if (byte < low || byte > high) return false;
            // The narrowed range holds for the first following byte only; the others take the full
            // 0x80 to 0xBF.
            low = 0x80;
            high = 0xBF;
        }
        pos += more;
        return true;
    }

    // Reads four hex digits of either case and moves `pos` only when all four are good. "00e9"
    // gives 14 * 16 + 9 = 233, which is 0xE9.
    bool hex4(std::uint32_t& out) {
        if (text.size() - pos < 4) return false;
        out = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const char c = text[pos + i];
            std::uint32_t digit = 0;
            if (c >= '0' && c <= '9')
                digit = static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                digit = static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                digit = static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return false;
            out = out * 16 + digit;
        }
        pos += 4;
        return true;
    }

    // Expects a code point up to 0x10FFFF that is no surrogate, which `escape` ensures. 0xE9 takes
    // two bytes: 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
    static void append_utf8(std::string& out, std::uint32_t code) {
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }

    // After a backslash: one escape appended to `out`.
    bool escape(std::string& out) {
        if (at_end()) return false;
        const char c = text[pos++];
        switch (c) {
            case '"': out.push_back('"'); return true;
            case '\\': out.push_back('\\'); return true;
            case '/': out.push_back('/'); return true;
            case 'b': out.push_back('\b'); return true;
            case 'f': out.push_back('\f'); return true;
            case 'n': out.push_back('\n'); return true;
            case 'r': out.push_back('\r'); return true;
            case 't': out.push_back('\t'); return true;
            case 'u': break;
            default: return false;
        }
        std::uint32_t code = 0;
        if (!hex4(code)) return false;
        // A low surrogate with no high one before it stands for no character.
        if (code >= 0xDC00 && code <= 0xDFFF) return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
            std::uint32_t low = 0;
            if (text.size() - pos < 2 || text[pos] != '\\' || text[pos + 1] != 'u') return false;
            pos += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, code);
        return true;
    }

    // At the opening quote: the text up to the closing one, which `pos` ends after.
    bool string(std::string& out) {
        ++pos;
        const std::size_t start = pos;
        // Until the first backslash nothing is copied, and a text without escapes is taken in one
        // piece at the end. From the first escape on, `out` is built character by character.
        bool escaped = false;
        while (true) {
            if (at_end()) return false;
            const unsigned char c = peek();
            if (c == '"') break;
            // Control characters must be escaped in JSON, so a raw line break inside a string is
            // refused.
            if (c < 0x20) return false;
            if (c == '\\') {
                // The first escape copies what was read before it: for `ab\ncd` it puts "ab" in
                // `out`, then the line feed is appended, then c and d. `assign` also clears
                // whatever `out` held before.
                if (!escaped) out.assign(text.substr(start, pos - start));
                escaped = true;
                ++pos;
                if (!escape(out)) return false;
                continue;
            }
            const std::size_t from = pos;
            ++pos;
            // A character of several bytes is checked as a whole and `pos` ends after it, so the
            // append below never splits one.
            if (c >= 0x80 && !utf8_sequence(c)) return false;
            if (escaped) out.append(text.substr(from, pos - from));
        }
        if (!escaped) out.assign(text.substr(start, pos - start));
        ++pos;
        return true;
    }

    bool digits() {
        const std::size_t from = pos;
        while (!at_end() && peek() >= '0' && peek() <= '9') ++pos;
        // False when there was no digit, which refuses forms such as `1.` and `1e`.
        return pos > from;
    }

    // Needs a byte at `pos`, which `run` has checked. The grammar is walked first and only then is
    // the value converted, so `from_chars` sees just the bytes of the number.
    bool number() {
        const std::size_t start = pos;
        const bool negative = peek() == '-';
        if (negative) ++pos;
        if (at_end()) return false;
        // Nothing but a fraction or an exponent may extend a leading zero. In `[01]` the number
        // ends after the 0, and `run` then refuses the 1 where it expects a comma or a bracket.
        if (peek() == '0') {
            ++pos;
        } else if (!digits()) {
            return false;
        }
        bool whole = true;
        if (!at_end() && peek() == '.') {
            ++pos;
            if (!digits()) return false;
            whole = false;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++pos;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++pos;
            if (!digits()) return false;
            whole = false;
        }
        const char* first = text.data() + start;
        const char* last = text.data() + pos;
        // Out of range, the library would read the value again as a float (or refuse it).
        if (whole && negative) {
            std::int64_t value = 0;
            // Takes values down to -9223372036854775808. One lower fails here and sends the whole
            // text to the library.
            auto [end, ec] = std::from_chars(first, last, value);
            if (ec != std::errc() || end != last) return false;
            JsonNode* node = add(JsonKind::integer, pos);
            if (node == nullptr) return false;
            node->integer_ = value;
        } else if (whole) {
            std::uint64_t value = 0;
            // The unsigned range goes up to 18446744073709551615, so a positive number above the
            // signed range is still a whole number.
            auto [end, ec] = std::from_chars(first, last, value);
            if (ec != std::errc() || end != last) return false;
            JsonNode* node = add(JsonKind::unsigned_integer, pos);
            if (node == nullptr) return false;
            node->unsigned_ = value;
        } else {
            double value = 0.0;
            auto [end, ec] = std::from_chars(first, last, value);
            // The whole token must be used and the result finite; `1e999` is thus left to the
            // library.
            if (ec != std::errc() || end != last || !std::isfinite(value)) return false;
            JsonNode* node = add(JsonKind::floating, pos);
            if (node == nullptr) return false;
            node->floating_ = value;
        }
        return true;
    }

    bool literal(std::string_view word, JsonKind kind, bool value) {
        // `substr` shortens the piece at the end of the text, so a cut-off `tru` compares unequal
        // instead of being read past. What follows the word is not looked at here: in `[truex]`
        // the x is refused by `run`.
        if (text.substr(pos, word.size()) != word) return false;
        pos += word.size();
        JsonNode* node = add(kind, pos);
        if (node == nullptr) return false;
        node->boolean_ = value;
        return true;
    }

    // At the opening quote of a member name: the name and the colon after it.
    bool member_name() {
        // The name goes into the `key` field, where it waits until `add` gives it to the member's
        // value.
        if (at_end() || peek() != '"' || !string(key)) return false;
        // Taken before the space and the colon are skipped, so that it marks the end of the name
        // itself.
        key_end = pos;
        skip_space();
        if (at_end() || peek() != ':') return false;
        ++pos;
        return true;
    }

    // A loop with two states: the outer part expects a value, the inner part what may follow one.
    // Nesting is kept in `open` and not in recursion, so deep input uses no more call stack. It
    // returns true as soon as the root value ends and leaves later text unread.
    bool run() {
        skip_space();
        while (true) {
            // A value starts here.
            skip_space();
            if (at_end()) return false;
            bool ok = false;
            switch (peek()) {
                case '{':
                    if (!open_container(JsonKind::object)) return false;
                    skip_space();
                    // An empty object is closed at once and counts as a finished value. This is
                    // the only place where `}` may come without a member before it.
                    if (!at_end() && peek() == '}') {
                        close_container();
                        ok = true;
                        break;
                    }
                    if (!member_name()) return false;
                    // Goes back to the outer loop for the first member's value; the container
                    // stays open and `ok` is not consulted.
                    continue;
                case '[':
                    if (!open_container(JsonKind::array)) return false;
                    skip_space();
                    // An empty array is tested for here because the outer loop takes no `]`; that
                    // is also why `[1,]` is refused after its comma.
                    if (!at_end() && peek() == ']') {
                        close_container();
                        ok = true;
                        break;
                    }
                    continue;
                case '"': {
                    std::string value;
                    if (!string(value)) return false;
                    JsonNode* node = add(JsonKind::string, pos);
                    if (node == nullptr) return false;
                    node->text_ = std::move(value);
                    ok = true;
                    break;
                }
                case 't': ok = literal("true", JsonKind::boolean, true); break;
                case 'f': ok = literal("false", JsonKind::boolean, false); break;
                case 'n': ok = literal("null", JsonKind::null, false); break;
                default:
                    if (peek() == '-' || (peek() >= '0' && peek() <= '9')) ok = number();
                    break;
            }
            // Covers failed literals and numbers as well as a byte that cannot start a value, for
            // which `ok` was left false.
            if (!ok) return false;
            // A value ended: what follows it in its container.
            while (true) {
                // No open container means that the value just ended was the root.
                if (open.empty()) return true;
                skip_space();
                if (at_end()) return false;
                const bool in_object = nodes[open.back()].kind_ == JsonKind::object;
                const char c = text[pos];
                if (c == ',') {
                    ++pos;
                    if (in_object) {
                        skip_space();
                        // After a comma in an object a name must follow, so `{"a":1,}` fails here
                        // on the closing brace.
                        if (!member_name()) return false;
                    }
                    // Leaves the inner loop only: the comma promises another value, which the
                    // outer loop reads.
                    break;
                }
                if (c != (in_object ? '}' : ']')) return false;
                // The closed container is itself a finished value, so the inner loop goes round
                // again for its parent. In `[[1]]` both brackets are handled here without a return
                // to the outer loop.
                close_container();
            }
        }
    }
};

util::Result<JsonDocument> JsonDocument::parse(std::string_view text, std::size_t max_values,
                                               std::size_t expected_values) {
    JsonDocument document;
    document.text_ = text;
    document.from_text_ = true;
    // The expected count only saves reallocations. It is capped by the limit, so a too large
    // estimate reserves no more nodes than could be accepted.
    document.nodes_.reserve(std::min(expected_values, max_values));
    JsonTextScanner scanner{text, max_values, document.nodes_};
    if (scanner.run()) return document;
    // The library run starts with a new document and the nodes scanned so far are dropped. It may
    // also succeed: a whole number beyond 64 bits stops the scanner, but the library reads it as a
    // float.
    return parse_by_library(text, max_values);
}

// Lays a parsed value out in the same order as the text readers do: each container, then its
// descendants. Each frame is an open container with the next child to visit and the index of its
// node. Neither the value limit nor the depth limit is applied here.
JsonDocument JsonDocument::from_value(const nlohmann::json& value) {
    JsonDocument document;
    auto& nodes = document.nodes_;
    struct Frame {
        const nlohmann::json* value;
        nlohmann::json::const_iterator next;
        std::uint32_t index;
    };
    // An explicit stack: the depth of a value from outside must not decide our stack use.
    std::vector<Frame> stack;
    JsonDocumentBuilder::add_value(nodes, value, {});
    // The root is always node 0. A scalar root leaves the stack empty and is the only node.
    if (value.is_structured()) stack.push_back({&value, value.cbegin(), 0});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.value->cend()) {
            // All descendants have been added by now, so the span is the number of nodes from the
            // container to the end of the vector.
            nodes[frame.index].span_ = static_cast<std::uint32_t>(nodes.size() - frame.index);
            stack.pop_back();
            continue;
        }
        const nlohmann::json& child = *frame.next;
        // Only object iterators have a key; the library throws when it is asked of an array
        // iterator.
        std::string key = frame.value->is_object() ? frame.next.key() : std::string();
        // The frame is advanced before the push below, which may move the stack's storage and
        // leave `frame` dangling.
        ++frame.next;
        auto index = static_cast<std::uint32_t>(nodes.size());
        JsonDocumentBuilder::add_value(nodes, child, std::move(key));
        if (child.is_structured()) stack.push_back({&child, child.cbegin(), index});
    }
    return document;
}

// Complements the parsers, which stop after the first value. A caller that skips it accepts text
// such as `1 x`.
util::Result<void> JsonDocument::check_trailing() const {
    // A document made from a parsed value has no text that could go on.
    if (!from_text_) return {};
    std::size_t i = root().end_offset();
    while (i < text_.size() && is_json_space(text_[i])) ++i;
    if (i == text_.size()) return {};
    // One past the offending byte, so that the column names that byte: in `1 x` the x is at index
    // 2 and is reported as column 3.
    return std::unexpected("trailing characters" + position_suffix(text_, i + 1));
}

// ------------------------------------------------------------------ messages

bool JsonReadContext::fail_at(std::size_t offset, std::string message) {
    // The first failure is kept and later ones are ignored, so the message names the original
    // cause. The result is false either way, which lets a reader return the call directly.
    if (failed_) return false;
    failed_ = true;
    error_ = std::move(message);
    if (from_text()) error_ += position_suffix(document_->text(), offset);
    return false;
}

// Builds the path of the failed field from the inside out: each level adds its own part in front
// as the readers return. "price", then index 2, then "lines" grows from `price` to `[2].price` to
// `lines[2].price`. A part that starts with a bracket takes no dot before it.
void JsonReadContext::within(std::string_view key) {
    if (!failed_) return;
    field_ = field_.empty() || field_.front() == '[' ? std::string(key) + field_ : std::string(key) + "." + field_;
}

void JsonReadContext::within(std::size_t index) {
    // Without a failure the path is left alone, so readers may call this after every element.
    if (!failed_) return;
    const std::string place = "[" + std::to_string(index) + "]";
    field_ = field_.empty() || field_.front() == '[' ? place + field_ : place + "." + field_;
}

// Reports at the end of the node, for a container just after its closing bracket.
bool JsonReadContext::fail(const JsonNode& node, std::string message) {
    return fail_at(node.end_offset(), std::move(message));
}

bool JsonReadContext::invalid_type(const JsonNode& node, std::string_view expected) {
    // A container is refused before it is entered, a scalar after it was read.
    std::size_t at = node.is_container() ? node.begin_offset() : node.end_offset();
    return fail_at(at, "invalid type: " + describe_found(node) + ", expected " + std::string(expected));
}

// Like `invalid_type`, but for a value of the right kind that is not acceptable; the caller
// describes what was found.
bool JsonReadContext::invalid_value(const JsonNode& node, std::string_view unexpected, std::string_view expected) {
    std::size_t at = node.is_container() ? node.begin_offset() : node.end_offset();
    return fail_at(at, "invalid value: " + std::string(unexpected) + ", expected " + std::string(expected));
}

// The caller gives the offset because the refused text need not be the node's own value; the node
// plays no part.
bool JsonReadContext::unknown_variant(const JsonNode& /*node*/, std::size_t offset, std::string_view text,
                                      std::span<const std::string_view> codes) {
    std::string message = "unknown variant `" + std::string(text) + "`, ";
    auto tick = [](std::string_view code) { return "`" + std::string(code) + "`"; };
    // The wording depends on the number of codes: one is named alone, two are joined by "or", and
    // three or more are listed with commas.
    switch (codes.size()) {
        case 0: message += "there are no variants"; break;
        case 1: message += "expected " + tick(codes[0]); break;
        case 2: message += "expected " + tick(codes[0]) + " or " + tick(codes[1]); break;
        default:
            message += "expected one of ";
            for (std::size_t i = 0; i < codes.size(); ++i) {
                if (i > 0) message += ", ";
                message += tick(codes[i]);
            }
    }
    return fail_at(offset, std::move(message));
}

// Writes a float without an exponent and with at least one digit after the point. The shortest
// digits that read back as the same value are taken from scientific form, and the point is then
// placed by the exponent.
std::string format_float_plain(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    // Without a precision `to_chars` gives the shortest exact round trip, at most 24 characters
    // for a double, so the buffer always suffices.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits += c;
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    // `from_chars` accepts a minus sign but no plus, and `to_chars` writes one, as in `1e+21`.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    const int n = static_cast<int>(digits.size());
    const int point = exponent + 1;  // digits before the decimal point
    // Three cases by where the point falls. 0.00025 is `2.5e-04`: digits 25, point -3, so three
    // zeros follow "0.". 1e21 has one digit and point 22, so 21 zeros and ".0" are added. 1.5 has
    // digits 15 and point 1, which splits them.
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= n) {
        out += digits + std::string(static_cast<std::size_t>(point - n), '0') + ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

// Names what was found in the "invalid type" messages. Scalars show their value, while containers
// show only their kind, which keeps the message short whatever they hold.
std::string describe_found(const JsonNode& node) {
    switch (node.kind()) {
        case JsonKind::null: return "null";
        case JsonKind::boolean: return node.boolean() ? "boolean `true`" : "boolean `false`";
        case JsonKind::integer: return "integer `" + std::to_string(node.integer()) + "`";
        case JsonKind::unsigned_integer: return "integer `" + std::to_string(node.unsigned_integer()) + "`";
        case JsonKind::floating: return "floating point `" + format_float_plain(node.floating()) + "`";
        // Quoting escapes line breaks and other control characters, so a text from outside cannot
        // break up the message.
        case JsonKind::string: return "string " + quote_text(node.string());
        case JsonKind::array: return "sequence";
        case JsonKind::object: return "map";
    }
    return "null";
}

}  // namespace fakton::records
