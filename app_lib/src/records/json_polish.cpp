// The reader's messages in Polish, for the channels people and agents read.

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "records/json_record.hpp"
#include "util/json_input.hpp"

namespace fakton::records {

namespace {

// On a match the view itself moves past the prefix; on a mismatch it stays as it was, so a caller
// can test several prefixes in turn on the same view.
bool take_prefix(std::string_view& text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return false;
    text.remove_prefix(prefix.size());
    return true;
}

// " at line <l> column <c>" at the end, taken off and given as " (wiersz <l>, kolumna <c>)".
std::string take_position(std::string_view& text) {
    const std::size_t at = text.rfind(" at line ");
    if (at == std::string_view::npos) return {};
    std::string_view tail = text.substr(at + 9);
    const std::size_t column = tail.find(" column ");
    if (column == std::string_view::npos) return {};
    const std::string_view line = tail.substr(0, column);
    const std::string_view col = tail.substr(column + 8);
    const auto digits = [](std::string_view t) {
        return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (!digits(line) || !digits(col)) return {};
    text = text.substr(0, at);
    return " (wiersz " + std::string(line) + ", kolumna " + std::string(col) + ")";
}

// "<what> `<inner>`" → inner; else none.
std::string_view ticked(std::string_view text, std::string_view what) {
    // The 3 stands for the space and two separate ticks. Without it, a rest of " `" would pass
    // both checks below with its single tick, and `rest.size() - 3` would wrap around. An empty
    // value between the ticks returns an empty view, which callers can't tell from no match.
    if (!text.starts_with(what) || text.size() < what.size() + 3) return {};
    std::string_view rest = text.substr(what.size());
    if (!rest.starts_with(" `") || !rest.ends_with('`')) return {};
    return rest.substr(2, rest.size() - 3);
}

// The unsigned names all begin with 'u' and the signed ones with 'i'; `expected_in_words` picks
// its wording by that first letter, so a new name has to keep to it.
bool integer_type(std::string_view expected) {
    for (const std::string_view name : {"i8", "i16", "i32", "i64", "isize", "u8", "u16", "u32", "u64", "usize"})
        if (expected == name) return true;
    return false;
}

// The phrases are in the genitive because they follow "oczekiwano". An expectation with no entry
// here is passed on in its original wording after "wartości: ".
std::string expected_in_words(std::string_view expected) {
    if (expected == "f64" || expected == "f32") return "liczby";
    if (integer_type(expected)) return expected.starts_with('u') ? "liczby całkowitej nieujemnej" : "liczby całkowitej";
    if (expected == "a string") return "tekstu w cudzysłowie";
    if (expected == "a boolean") return "wartości true albo false";
    if (expected == "a sequence") return "listy w nawiasach [ ]";
    if (expected == "a map" || expected == "map" || expected.starts_with("struct ")) return "obiektu w nawiasach { }";
    return "wartości: " + std::string(expected);
}

// The counterpart of `expected_in_words`, in the accusative because it follows "a podano". A
// string keeps the quotes it came with: string "x" becomes tekst "x". Unrecognised descriptions
// pass through unchanged.
std::string found_in_words(std::string_view found) {
    if (found == "null") return "null";
    if (found == "sequence") return "listę";
    if (found == "map" || found == "object") return "obiekt";
    if (found == "array") return "listę";
    if (auto inner = ticked(found, "boolean"); !inner.empty()) return std::string(inner);
    if (auto inner = ticked(found, "integer"); !inner.empty()) return "liczbę " + std::string(inner);
    if (auto inner = ticked(found, "floating point"); !inner.empty()) return "liczbę " + std::string(inner);
    if (found.starts_with("string ")) return "tekst " + std::string(found.substr(7));
    return std::string(found);
}

// A number typed as text ("4,2666", "12"): how JSON writes it, or none.
std::string number_hint(std::string_view found) {
    // Eight characters of opening, at least one of content and the closing quote make 10, so an
    // empty string (9) gets no hint. For string "12", 11 characters long, the cut below takes 2
    // characters from index 8: 12.
    if (!found.starts_with("string \"") || !found.ends_with('"') || found.size() < 10) return {};
    std::string number(found.substr(8, found.size() - 9));
    bool fraction = false;
    for (char& c : number) {
        if (c == ',') c = '.';
        if (c == '.') fraction = true;
    }
    double parsed = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), parsed);
    // The whole text has to be consumed, so "12 kg" gives no hint. Neither does "1,234.5", which
    // has become "1.234.5" and stops at the second dot.
    if (ec != std::errc() || end != number.data() + number.size()) return {};
    // The hint shows the rewritten text, not `parsed`, so the digits stay as typed: "4,2666" is
    // shown as 4.2666.
    return std::string(" — w JSON liczbę zapisuje się bez cudzysłowu") + (fraction ? ", z kropką dziesiętną" : "") +
           ": " + number;
}

// Ticks are taken as opening and closing by turns, so "`a`, `b`" becomes „a”, „b”. An unpaired
// tick shifts the role of each one after it.
std::string backticks_to_quotes(std::string_view text) {
    std::string out;
    bool open = true;
    for (const char c : text) {
        if (c == '`') {
            out += open ? "„" : "”";
            open = !open;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

// Tries the known message forms one after another and returns at the first that fits; a message
// that fits none is kept as it stands at the end. The position is taken off first, because the
// exact comparisons and the closing tick that `ticked` needs only work on the bare message. Each
// branch then puts it back before the final full stop.
std::string polish_read_failure(const JsonReadFailure& failure) {
    std::string_view text = failure.message;
    const std::string position = take_position(text);
    const std::string at = failure.field.empty() ? std::string() : "Pole „" + failure.field + "”: ";
    const auto sentence = [&](std::string body) {
        // Only a sentence without a field in front starts with the body, so only then is its first
        // letter raised. This works on one byte: a body has to start with an ASCII letter, as
        // those below do. The cast to unsigned char is needed because `toupper` is undefined for
        // negative values.
        if (at.empty() && !body.empty()) body[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(body[0])));
        return at + body + position + ".";
    };
    std::string_view rest = text;
    if (take_prefix(rest, "invalid type: ")) {
        // Taken from the end, since the found value may be a string that itself contains ",
        // expected ".
        const std::size_t comma = rest.rfind(", expected ");
        if (comma != std::string_view::npos) {
            const std::string_view found = rest.substr(0, comma);
            const std::string_view expected = rest.substr(comma + 11);
            std::string hint;
            if (expected == "f64" || expected == "f32" || integer_type(expected)) hint = number_hint(found);
            return sentence("oczekiwano " + expected_in_words(expected) + ", a podano " + found_in_words(found) +
                            hint);
        }
    }
    if (auto key = ticked(text, "missing field"); !key.empty()) {
        // The failure's field names the enclosing record, so the key is added to it:
        // "line_items[2]" and "unit_net_price" give "line_items[2].unit_net_price". At the top
        // level the key stands alone.
        const std::string where = failure.field.empty() ? std::string(key) : failure.field + "." + std::string(key);
        return "Brak wymaganego pola „" + where + "”" + position + ".";
    }
    if (auto key = ticked(text, "duplicate field"); !key.empty()) {
        const std::string where = failure.field.empty() ? std::string(key) : failure.field + "." + std::string(key);
        return "Pole „" + where + "” podano dwa razy" + position + ".";
    }
    // Starts again from the full message, as an earlier branch may have taken its prefix off
    // `rest` without returning.
    rest = text;
    if (take_prefix(rest, "unknown field ")) {
        const std::size_t comma = rest.find(", ");
        // Named by its whole place, as a missing field is ("invoice.line_items[1].quantiy").
        std::string_view bare = rest.substr(0, comma);
        if (bare.size() >= 2 && bare.front() == '`' && bare.back() == '`') bare = bare.substr(1, bare.size() - 2);
        const std::string where = failure.field.empty() ? std::string(bare) : failure.field + "." + std::string(bare);
        const std::string key = "„" + where + "”";
        std::string allowed = comma == std::string_view::npos ? std::string() : std::string(rest.substr(comma + 2));
        if (allowed == "there are no fields") return "Nieznane pole " + key + "; żadne pole nie jest tu dozwolone" + position + ".";
        // The longer opening is tested first, because "expected " would match it too and leave
        // "one of " in the Polish text.
        if (allowed.starts_with("expected one of ")) allowed = backticks_to_quotes(allowed.substr(16));
        else if (allowed.starts_with("expected ")) allowed = backticks_to_quotes(allowed.substr(9));
        return "Nieznane pole " + key + (allowed.empty() ? std::string() : "; dozwolone: " + allowed) + position + ".";
    }
    rest = text;
    if (take_prefix(rest, "unknown variant ")) {
        const std::size_t comma = rest.find(", ");
        const std::string value = backticks_to_quotes(rest.substr(0, comma));
        std::string allowed = comma == std::string_view::npos ? std::string() : std::string(rest.substr(comma + 2));
        if (allowed.starts_with("expected one of ")) allowed = "dozwolone: " + backticks_to_quotes(allowed.substr(16));
        else if (allowed.starts_with("expected ")) allowed = "dozwolone: " + backticks_to_quotes(allowed.substr(9));
        else if (allowed == "there are no variants") allowed = "żadna wartość nie jest tu dozwolona";
        return sentence("nieznana wartość " + value + (allowed.empty() ? std::string() : "; " + allowed));
    }
    rest = text;
    if (take_prefix(rest, "invalid length ")) {
        const std::size_t comma = rest.find(", expected ");
        const std::string count(rest.substr(0, comma));
        std::string_view expected = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 11);
        if (expected == "fewer elements in array") return sentence("lista ma za dużo elementów");
        if (take_prefix(expected, "struct ")) {
            const std::size_t with = expected.find(" with ");
            const std::string_view elements =
                with == std::string_view::npos ? std::string_view() : expected.substr(with + 6);
            // From "struct Item with 3 elements" this takes the word after " with ", here 3. If
            // that part is absent, `elements` is empty and so is the number.
            return sentence("wartości pól podane listą mają ich " + count + ", a potrzeba " +
                            std::string(elements.substr(0, elements.find(' '))) +
                            " — podaj pola obiektem { \"nazwa\": wartość }");
        }
        return sentence("lista ma " + count + " elementów, a oczekiwano " +
                        std::string(expected.substr(0, expected.find(' '))));
    }
    rest = text;
    if (take_prefix(rest, "invalid value: ")) {
        const std::size_t comma = rest.rfind(", expected ");
        if (comma == std::string_view::npos) return sentence("niepoprawna wartość (" + std::string(rest) + ")");
        return sentence("oczekiwano " + expected_in_words(rest.substr(comma + 11)) + ", a podano " +
                        found_in_words(rest.substr(0, comma)) + ", spoza zakresu");
    }
    if (text == "trailing characters") return sentence("po wartości są jeszcze inne znaki");
    // The library's syntax message: "parse error at line <l>, column <c>: <what>".
    rest = text;
    if (take_prefix(rest, "parse error")) {
        std::string place;
        if (take_prefix(rest, " at line ")) {
            const std::size_t comma = rest.find(", column ");
            const std::size_t colon = rest.find(": ");
            // With "1, column 5: x" the comma is at 1 and the colon at 11, so the column is 11 - 1
            // - 9 = 1 character long: 5. Requiring the comma before the colon keeps a colon found
            // earlier from making that length wrap around.
            if (comma != std::string_view::npos && colon != std::string_view::npos && comma < colon)
                place = " (wiersz " + std::string(rest.substr(0, comma)) + ", kolumna " +
                        std::string(rest.substr(comma + 9, colon - comma - 9)) + ")";
        }
        return "Tekst nie jest poprawnym dokumentem JSON: " + util::json_syntax_in_words(rest) + place + ".";
    }
    // The streaming readers' own syntax message ("syntax error: expected ':'"), worded as the
    // library's: a sign where another belongs, or the text ending early.
    rest = text;
    if (take_prefix(rest, "syntax error: "))
        return "Tekst nie jest poprawnym dokumentem JSON: " +
               util::json_syntax_in_words(rest.starts_with("expected ") ? "unexpected character" : rest) +
               position + ".";
    if (text == "invalid JSON") return "Tekst nie jest poprawnym dokumentem JSON.";
    // A Polish sentence already (bounds, UTF-8, the readers' own rules).
    std::string kept(text);
    while (!kept.empty() && kept.back() == '.') kept.pop_back();
    // Closing full stops were dropped so that the position comes before a single new one: "Zła
    // wartość." becomes "Zła wartość (wiersz 2, kolumna 5)."
    return at + kept + position + ".";
}

}  // namespace fakton::records
