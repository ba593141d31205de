#pragma once

// Event source of the FA(3) reader: the pull reader's events, with all character data between
// two pieces of markup joined into one trimmed text event.

#include <optional>
#include <string>
#include <string_view>

#include "libxml/libxml.hpp"
#include "util/error.hpp"

namespace fakton::libxml {

enum class EventKind {
    start_element,
    end_element,
    empty_element,
    text,
    cdata,
    comment,
    declaration,
    processing_instruction,
    document_type,
    end_of_document,
};

struct TextEvent {
    EventKind kind = EventKind::end_of_document;
    // Element name with its prefix, or the text; valid until the next read_event.
    std::string_view value;
};

// How character data arrives: trimmed (whitespace-only runs give no event) or exactly as
// written (every run of character data is one event, blanks included).
enum class TextMode { trimmed, exact };

// The start of the error a reference to an entity we do not decode ends a read with.
inline constexpr std::string_view kUnknownEntityError = "Błąd odczytu znaków XML: nieznana encja";

class TextReader {
public:
    // Refuses a document above MAX_DOCUMENT_BYTES. The text must outlive the reader.
    static util::Result<TextReader> open(std::string_view document, TextMode mode = TextMode::trimmed);

    // The next event. Character data is (in the trimmed mode) trimmed of tab, LF, CR and space; whitespace-only
    // runs give no event. Predefined entities and character references arrive decoded (the
    // pull reader decodes them); a reference to any other entity (one a DTD declares) is
    // never expanded and ends the read with kUnknownEntityError and the entity. Malformed documents give
    // "Błąd składni XML w bajcie {}: {}", after any text collected before the fault.
    util::Result<TextEvent> read_event();

private:
    TextReader(XmlPullReader reader, TextMode mode) : reader_(std::move(reader)), mode_(mode) {}
    XmlPullReader reader_;
    TextMode mode_ = TextMode::trimmed;
    std::optional<util::Result<PullEvent>> slot_;
    std::string text_;
};

// The part of an element name after the last colon.
std::string local_name(std::string_view name);
// The same without a copy.
std::string_view local_name_view(std::string_view name);

// Trims tab, line feed, carriage return and space at both ends (no other character).
std::string_view trim_xml_space(std::string_view text);

}  // namespace fakton::libxml
