#pragma once

// JSON from outside (service replies, tool and window arguments, files a user picks) enters
// through here: nesting is bounded before any value is built, and every exception of the JSON
// library becomes an error value.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/error.hpp"

namespace fakton::util {

// Deeper structures are refused; no reply or record of ours comes near it, and the
// library's own copy, comparison and output recurse once per level.
inline constexpr std::size_t max_json_depth = 64;

// "Zbyt głębokie zagnieżdżenie danych JSON (dopuszczalne 64 poziomy)"
std::string json_too_deep_text();

// Values one JSON text may hold when read into records: each value read costs more than a
// hundred bytes of memory, so the count bounds what a text of a given size can make us hold.
// Far above any record list of ours; readers of outside replies pass a tighter bound.
inline constexpr std::size_t max_json_values = 2'000'000;

// "Zbyt wiele wartości w danych JSON (dopuszczalne {limit})"
std::string json_too_many_values_text(std::size_t limit);

// "Dane JSON nie są poprawnym tekstem UTF-8 (bajt {byte})": a string holds bytes of another
// encoding (say CP1250), which could be neither stored nor printed back.
std::string json_not_utf8_text(std::size_t byte);

struct JsonInputError {
    // The library's wording without its "[json.exception…] " tag, `json_too_deep_text()` or
    // `json_not_utf8_text()`.
    std::string message;
    // Bytes read when reading stopped.
    std::size_t byte = 0;
};

// The syntax message of a text that holds nothing but blanks, which ends before its value as
// a cut one does and is told apart by the readers.
inline constexpr std::string_view kBlankJsonText = "blank text";
bool is_blank_json_text(std::string_view text);

// What the JSON library's syntax message says, in Polish words ("tekst urywa się przed końcem
// wartości", …; `kBlankJsonText`: "tekst jest pusty").
std::string json_syntax_in_words(std::string_view message);

// Where reading stopped after `byte` bytes of `text` (the library counts the end of the text as
// one more): the line, and the bytes of that line read, at least 1. Both readers of outside
// JSON place a fault by it, so the same fault is named at the same place whichever reads it.
struct JsonPlace {
    std::size_t line = 1;
    std::size_t column = 1;
};
JsonPlace json_place(std::string_view text, std::size_t byte);

// The failure as a Polish sentence with the line and column of `text` where reading stopped:
// "Tekst nie jest poprawnym dokumentem JSON: <what> (wiersz <l>, kolumna <c>)." The library's
// wording goes to no one; an error that is a Polish sentence already is kept with its place.
std::string polish_json_input_error(const JsonInputError& error, std::string_view text);

// The whole of `text` as one JSON value (white space around it allowed).
std::expected<nlohmann::json, JsonInputError> parse_json_input(std::string_view text);

// For a value parsed elsewhere: fails with `json_too_deep_text()` when containers nest deeper
// than `max_json_depth`. Walks without recursion.
Result<void> check_json_depth(const nlohmann::json& value);

}  // namespace fakton::util
