#pragma once

// The cutting of a JSON member that arrives in chunks into its values, shared by the readers
// of array members and of object members (backup/array_member, backup/object_member): where
// the reading stands in the member, one value's text cut out without parsing it, and the
// faults worded with their place in the member.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fakton::backup {

// Where the reading stands in a member's text: the line (from 1) and how many bytes of it were
// read, so the byte just read is at that column counted from 1.
struct TextPosition {
    std::uint64_t line = 1;
    std::uint64_t column = 0;

    void step(char c) {
        if (c == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    void over(std::string_view run);
};

// One JSON value cut out of text that arrives in chunks, without parsing it: strings and
// brackets are followed so that the comma or the closing bracket after the value is found.
// The value's text is kept and its values counted as `count_json_values` counts them.
class ValueCut {
public:
    // The value's first byte.
    void start(char c);
    // The byte at `i`, already counted in `at`: taken, with the run after it up to the next
    // byte that matters (`i` left on the last byte taken, `at` past it), or, when it ends the
    // value (a comma or `close` outside strings and brackets), nothing taken and false. A
    // quote where no string may begin (after a literal, a number or another value) ends the
    // value too, taken, and after a whole value with the string it begins: false comes with
    // the quote (or that string's closing quote) and `cut_short` tells so; the value is then
    // no valid JSON.
    bool take(std::string_view bytes, std::size_t& i, char close, TextPosition& at);
    // The value was ended by a quote out of place (or its string), the last byte taken.
    [[nodiscard]] bool cut_short() const { return cut_short_; }
    // More than one record may hold: `kMaxRecordBytes` or `kMaxRecordValues`.
    [[nodiscard]] bool too_large() const;
    [[nodiscard]] std::size_t size() const { return text_.size(); }
    // The values taken so far, as `count_json_values` counts them.
    [[nodiscard]] std::size_t values() const { return values_; }
    // The value's text without the blanks after it; the cut is empty afterwards.
    std::string finish();
    // Drops the text and the memory it took.
    void clear();

private:
    // Outside strings: whether a quote at this point may begin one (it follows the value's
    // start, an opening bracket, a comma or a colon).
    [[nodiscard]] bool opens_string() const;
    // Whether what comes last is a whole value (a string, object, array, literal or number).
    [[nodiscard]] bool after_whole_value() const;

    std::string text_;
    std::size_t depth_ = 0;
    std::size_t values_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;
    bool cut_short_ = false;
};

bool is_json_blank(char c);

// The fault of the text of a value the member's end cut short, placed as `placed` places it
// from (`line`, `column`), when one comes before that end (a number after a number, a word that
// is no literal); none when the end is the first fault. The whole member's reader names the
// same one.
std::optional<std::string> fault_before_end(std::string_view text, std::uint64_t line, std::uint64_t column);

// The start of a member's text read whole from `rest` on, its first byte read at `at`: blanks
// in place of the bytes before it, so that the reader's positions are the member's.
std::string whole_from(const TextPosition& at, std::string_view rest);

// A fault's position made to count from the start of the member, not of the value that
// starts at (`line`, `column`) (`column` bytes of that line before it). Record readers end
// their texts " at line L column C"; the JSON library words a syntax fault "parse error at
// line L, column C: …". Any other text stays as it is.
std::string placed(std::string error, std::uint64_t line, std::uint64_t column);

// A value beginning at (`line`, `column`) larger than one record of a backup may be.
std::string record_too_large(std::uint64_t line, std::uint64_t column);
// The archive holds more records than `limit` (backup/backup_archive.hpp `RecordCount`).
std::string too_many_records(std::uint64_t limit);

}  // namespace fakton::backup
