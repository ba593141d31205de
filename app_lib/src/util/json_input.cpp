/*
 * Parses JSON text into a document whose nesting is bounded, and turns a failed parse into a
 * Polish sentence with line and column. The parse runs the library's SAX parser through a builder
 * that counts open containers and records why it stopped; the error carries either the library's
 * English message or a ready Polish text, plus a count of bytes read. Wording that error needs the
 * same text that was parsed, because line and column are counted from it. Values that are already
 * built are held to the same depth limit by a separate walk.
 */
#include "util/json_input.hpp"

#include <algorithm>

#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakton::util {
namespace {

// Strips the library's leading "[json.exception…] " tag; a message without the tag or without its
// closing "] " comes back whole.
std::string without_tag(std::string_view what) {
    if (what.starts_with('[')) {
        if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return std::string(what);
}

// The library's document builder with a depth count in front of it. The library's parser
// itself keeps its nesting on the heap; only what is built afterwards recurses.
class DepthBoundedBuilder {
public:
    // `dom_` writes straight into `result`, so `result` must outlive the builder and may be half
    // built after a failure.
    explicit DepthBoundedBuilder(nlohmann::json& result) : dom_(result, /*allow_exceptions=*/false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    bool number_integer(nlohmann::json::number_integer_t value) { return dom_.number_integer(value); }
    bool number_unsigned(nlohmann::json::number_unsigned_t value) { return dom_.number_unsigned(value); }
    bool number_float(nlohmann::json::number_float_t value, const std::string& text) {
        return dom_.number_float(value, text);
    }
    bool string(std::string& value) { return dom_.string(value); }
    bool binary(nlohmann::json::binary_t& value) { return dom_.binary(value); }
    // `enter()` runs first, so a refused container never reaches `dom_`; the false result makes
    // the parser stop.
    bool start_object(std::size_t elements) { return enter() && dom_.start_object(elements); }
    bool key(std::string& name) { return dom_.key(name); }
    bool end_object() {
        // Cannot wrap below zero: the parser reports an end only for a container whose start was
        // accepted.
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t elements) { return enter() && dom_.start_array(elements); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    // Records the error instead of passing it to `dom_`. The base exception type lets one handler
    // take syntax errors and the out-of-range error of a number too large.
    bool parse_error(std::size_t position, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& error) {
        const std::string what = error.what();
        error_ = JsonInputError{.message = what.find("ill-formed UTF-8") != std::string::npos
                                               ? json_not_utf8_text(position)
                                               : without_tag(what),
                                .byte = position};
        return false;
    }

    [[nodiscard]] bool failed() const { return error_.has_value(); }
    // Only after failed(): every caller asks it first.
    JsonInputError take_error() { return std::move(*error_); }  // NOLINT(bugprone-unchecked-optional-access)

private:
    bool enter() {
        if (++depth_ > max_json_depth) {
            // No byte is known here; `parse_json_input` fills it in afterwards.
            error_ = JsonInputError{.message = json_too_deep_text()};
            return false;
        }
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<nlohmann::json> dom_;
    std::size_t depth_ = 0;
    std::optional<JsonInputError> error_;
};

// The parser does not tell where a container opens: find, past the strings, the bracket that
// went one level too deep (bytes read up to and including it).
std::size_t too_deep_offset(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // The character after a backslash is skipped unread, so `\"` does not end the string
            // and `\\` does not escape the quote behind it.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 2, `["[",[[1]]]` gives 7: the quoted bracket is not counted, and the
            // third real one sits at index 6.
            if (++depth > max_json_depth) return i + 1;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return text.size();
}

}  // namespace

std::string json_too_many_values_text(std::size_t limit) {
    return "Zbyt wiele wartości w danych JSON (dopuszczalne " + std::to_string(limit) + ")";
}

// `polish_json_input_error` recognises this text by its opening words, so a change here must be
// made there too.
std::string json_not_utf8_text(std::size_t byte) {
    return "Dane JSON nie są poprawnym tekstem UTF-8 (bajt " + std::to_string(byte) + ")";
}

// Doubles as the marker of a depth error: other functions here compare a message with this whole
// text.
std::string json_too_deep_text() {
    return "Zbyt głębokie zagnieżdżenie danych JSON (dopuszczalne " + std::to_string(max_json_depth) + " poziomy)";
}

// Empty text counts as blank too.
bool is_blank_json_text(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The order of the tests matters, as the library's messages contain one another's phrases.
// "unexpected end of input" (text cut short, as `[1,`) must be tested before "end of input", which
// is what remains for `{} 1`, where the end was expected. Likewise "missing closing quote" goes
// before "invalid string", and bare "unexpected" comes last.
std::string json_syntax_in_words(std::string_view message) {
    std::string what = "błąd składni";
    if (message.find(kBlankJsonText) != std::string_view::npos) {
        what = "tekst jest pusty";
    } else if (message.find("missing closing quote") != std::string_view::npos) {
        what = "tekst w cudzysłowie nie ma cudzysłowu zamykającego";
    } else if (message.find("unexpected end of input") != std::string_view::npos) {
        what = "tekst urywa się przed końcem wartości";
    } else if (message.find("invalid literal") != std::string_view::npos) {
        what = "nieznane słowo — bez cudzysłowu piszemy tylko liczby, true, false i null";
    } else if (message.find("number overflow") != std::string_view::npos) {
        what = "liczba jest za duża";
    } else if (message.find("invalid number") != std::string_view::npos) {
        what = "niepoprawna liczba — liczbę zapisuje się z kropką dziesiętną, bez spacji";
    } else if (message.find("invalid string") != std::string_view::npos) {
        what = "niepoprawny tekst w cudzysłowie (znak sterujący albo nieznany znak po \\)";
    } else if (message.find("end of input") != std::string_view::npos) {
        what = "po wartości są jeszcze inne znaki";
    } else if (message.find("unexpected") != std::string_view::npos) {
        what = "nieoczekiwany znak — sprawdź przecinki, dwukropki i nawiasy";
    }
    return what;
}

JsonPlace json_place(std::string_view text, std::size_t byte) {
    const std::size_t read = std::min<std::size_t>(byte, text.size());
    const std::string_view before = text.substr(0, read);
    const auto line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    // As the record reader counts it: the bytes of the line before the place, at least 1.
    return {.line = line, .column = std::max<std::size_t>(1, read - line_start)};
}

std::string polish_json_input_error(const JsonInputError& error, std::string_view text) {
    const auto [line, column] = json_place(text, error.byte);
    const std::string place =
        " (wiersz " + std::to_string(line) + ", kolumna " + std::to_string(column) + ")";
    const std::string_view message = error.message;
    if (message == json_too_deep_text())
        return std::string(message) + ", wiersz " + std::to_string(line) + ", kolumna " +
               std::to_string(column) + ".";
    // This text already names its byte, so no line and column are added.
    if (message.starts_with("Dane JSON nie są poprawnym tekstem UTF-8")) return std::string(message) + ".";
    // For blank text the library's message is replaced by the marker that the first test in
    // `json_syntax_in_words` looks for.
    const std::string what = json_syntax_in_words(is_blank_json_text(text) ? kBlankJsonText : message);
    return "Tekst nie jest poprawnym dokumentem JSON: " + what + place + ".";
}

std::expected<nlohmann::json, JsonInputError> parse_json_input(std::string_view text) {
    nlohmann::json result;
    DepthBoundedBuilder builder(result);
    try {
        const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
        // Asked before `ok`, since the builder's error says more than the bare false.
        if (builder.failed()) {
            JsonInputError error = builder.take_error();
            // The second pass over the text is paid for only when the depth limit was hit.
            if (error.message == json_too_deep_text()) error.byte = too_deep_offset(text);
            return std::unexpected(std::move(error));
        }
        if (!ok) return std::unexpected(JsonInputError{.message = "invalid JSON"});
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(JsonInputError{.message = without_tag(error.what())});
    }
    return result;
}

// Keeps its own stack on the heap, so a very deep value cannot exhaust the call stack. The
// outermost container is level 1, as in the builder, so both accept exactly `max_json_depth`
// levels; a scalar passes at once.
Result<void> check_json_depth(const nlohmann::json& value) {
    // Pairs of (container, depth) still to look into.
    std::vector<std::pair<const nlohmann::json*, std::size_t>> pending;
    if (value.is_structured()) pending.emplace_back(&value, 1);
    while (!pending.empty()) {
        // Copied, not bound by reference: `pop_back` and the later `emplace_back` would leave a
        // reference dangling.
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (depth > max_json_depth) return std::unexpected(json_too_deep_text());
        for (const auto& child : *node)
            if (child.is_structured()) pending.emplace_back(&child, depth + 1);
    }
    return {};
}

}  // namespace fakton::util
