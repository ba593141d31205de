/*
 * Turns stored codes and refused texts into readable messages. `parse_enum` in the header calls
 * `unknown_code_sentence` once no code matches; the quoting and the debug names stand on their own
 * and share no state.
 */
#include "records/enum_codes.hpp"

#include <cstdio>

namespace fakton::records {

std::string_view debug_name(KsefEnvironment env) {
    switch (env) {
        case KsefEnvironment::test: return "Test";
        case KsefEnvironment::demo: return "Demo";
        case KsefEnvironment::production: return "Production";
    }
    // Reached only by a value outside the three members, such as one cast from a number.
    return "Production";
}

std::string detail::unknown_code_sentence(std::string_view subject, std::string_view text,
                                          std::span<const std::string_view> codes) {
    std::string sentence = std::string(subject) + ": '" + std::string(text) + "'. Dozwolone: ";
    for (std::size_t i = 0; i < codes.size(); ++i) {
        // The separator goes before each code but the first, so an empty `codes` leaves nothing
        // after "Dozwolone: ".
        if (i > 0) sentence += ", ";
        sentence += codes[i];
    }
    return sentence;
}

std::string quote_text(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buffer[16];
                    std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
                    out += buffer;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace fakton::records
