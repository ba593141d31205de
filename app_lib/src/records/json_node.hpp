#pragma once

// A JSON document as the record readers see it: members in input order, a key given twice
// kept twice, and the byte offsets of each value so that errors can say where reading
// stopped. Built either from JSON text or from an already parsed nlohmann value.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/error.hpp"
#include "util/json_input.hpp"

namespace fakton::records {

// White space between JSON tokens: space, tab, line feed, carriage return.
constexpr bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

enum class JsonKind : std::uint8_t { null, boolean, integer, unsigned_integer, floating, string, array, object };

class JsonDocument;

// One value of a JSON document. The children of an array or object follow it directly,
// each child's subtree before its next sibling.
class JsonNode {
public:
    class Iterator {
    public:
        using value_type = JsonNode;
        using difference_type = std::ptrdiff_t;
        Iterator() = default;
        explicit Iterator(const JsonNode* node) : node_(node) {}
        const JsonNode& operator*() const { return *node_; }
        const JsonNode* operator->() const { return node_; }
        Iterator& operator++() {
            node_ += node_->span_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const Iterator&) const = default;

    private:
        const JsonNode* node_ = nullptr;
    };

    struct Children {
        const JsonNode* first;
        const JsonNode* last;
        [[nodiscard]] Iterator begin() const { return Iterator(first); }
        [[nodiscard]] Iterator end() const { return Iterator(last); }
    };

    [[nodiscard]] JsonKind kind() const { return kind_; }
    [[nodiscard]] bool is_null() const { return kind_ == JsonKind::null; }
    [[nodiscard]] bool is_container() const { return kind_ == JsonKind::array || kind_ == JsonKind::object; }

    [[nodiscard]] bool boolean() const { return boolean_; }
    [[nodiscard]] std::int64_t integer() const { return integer_; }
    [[nodiscard]] std::uint64_t unsigned_integer() const { return unsigned_; }
    [[nodiscard]] double floating() const { return floating_; }
    [[nodiscard]] const std::string& string() const { return text_; }

    // Elements of an array or members of an object, in input order.
    [[nodiscard]] std::size_t size() const { return count_; }
    [[nodiscard]] Children children() const { return {this + 1, this + span_}; }
    // The member name, for a child of an object.
    [[nodiscard]] const std::string& key() const { return key_; }

    // Byte offsets into the text: where the value starts, where it ends, and (for a member)
    // where its name ends. All zero for a document built from a parsed value.
    [[nodiscard]] std::size_t begin_offset() const { return begin_; }
    [[nodiscard]] std::size_t end_offset() const { return end_; }
    [[nodiscard]] std::size_t key_end_offset() const { return key_end_; }

    bool operator==(const JsonNode&) const = default;

private:
    friend class JsonDocument;
    friend struct JsonDocumentBuilder;
    friend struct JsonTextScanner;

    JsonKind kind_ = JsonKind::null;
    bool boolean_ = false;
    std::uint32_t count_ = 0;
    std::uint32_t span_ = 1;  // nodes of this subtree, itself included
    std::int64_t integer_ = 0;
    std::uint64_t unsigned_ = 0;
    double floating_ = 0.0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t key_end_ = 0;
    std::string key_;
    std::string text_;
};

class JsonDocument {
public:
    // Parses the first JSON value of `text`; what follows it is left for
    // `check_trailing`. Syntax errors carry the JSON library's own wording; a text of more
    // than `max_values` values is refused when the next one would be built. The text must
    // outlive the document. With `expected_values` (counted beforehand), the nodes are made
    // room for at once: a large text then never holds its nodes twice while they grow.
    static util::Result<JsonDocument> parse(std::string_view text, std::size_t max_values = util::max_json_values,
                                            std::size_t expected_values = 0);
    // The same document read through the JSON library's own parser. `parse` reads well-formed
    // text itself and hands anything else to this one, so every fault is worded, and placed,
    // by the library.
    static util::Result<JsonDocument> parse_by_library(std::string_view text,
                                                       std::size_t max_values = util::max_json_values);
    static JsonDocument from_value(const nlohmann::json& value);

    [[nodiscard]] const JsonNode& root() const { return nodes_.front(); }
    [[nodiscard]] bool from_text() const { return from_text_; }
    [[nodiscard]] std::string_view text() const { return text_; }

    // Fails with "trailing characters at line <l> column <c>" when anything but white space
    // follows the root value.
    [[nodiscard]] util::Result<void> check_trailing() const;

    // The same nodes, keys, values and offsets over equal text.
    bool operator==(const JsonDocument&) const = default;

private:
    friend struct JsonDocumentBuilder;
    friend struct JsonTextScanner;
    std::vector<JsonNode> nodes_;
    std::string_view text_;
    bool from_text_ = false;
};

// Collects the first failure of a read and words it the way every record reader does.
// Each failing call returns false, so a reader can `return ctx.invalid_type(...)`.
class JsonReadContext {
public:
    explicit JsonReadContext(const JsonDocument& document) : document_(&document) {}

    [[nodiscard]] bool from_text() const { return document_->from_text(); }

    // A member no record of the value has is refused at any depth, as `refuse_unknown_members`
    // words it (an agent's tool arguments); otherwise skipped (files, archives, replies).
    void refuse_unknown() { refuse_unknown_ = true; }
    [[nodiscard]] bool refuses_unknown() const { return refuse_unknown_; }

    // `message` as it stands, plus " at line <l> column <c>" for text, where the column is
    // the number of bytes of that line before `offset`.
    bool fail_at(std::size_t offset, std::string message);
    // Positioned at the end of `node` (after its last byte).
    bool fail(const JsonNode& node, std::string message);

    // "invalid type: <found>, expected <expected>"
    bool invalid_type(const JsonNode& node, std::string_view expected);
    // "invalid value: <unexpected>, expected <expected>"
    bool invalid_value(const JsonNode& node, std::string_view unexpected, std::string_view expected);
    // "unknown variant `<text>`, expected …" listing `codes` in their order.
    bool unknown_variant(const JsonNode& node, std::size_t offset, std::string_view text,
                         std::span<const std::string_view> codes);

    [[nodiscard]] const std::string& error() const { return error_; }
    std::string take_error() { return std::move(error_); }

    // Where the failure lies, noted on the way out of the reading: each record member and list
    // element a failed read leaves puts its key or place in front ("line_items[2].unit_net_price").
    // The message itself names no place; people's channels show both.
    void within(std::string_view key);
    void within(std::size_t index);
    [[nodiscard]] const std::string& field() const { return field_; }
    [[nodiscard]] std::string_view text() const { return document_->text(); }

private:
    const JsonDocument* document_;
    std::string error_;
    std::string field_;
    bool failed_ = false;
    bool refuse_unknown_ = false;
};

// How reader messages show a value that was met: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_found(const JsonNode& node);

// A float as the messages show it: every digit written out, whole values with ".0".
std::string format_float_plain(double value);

}  // namespace fakton::records
