#pragma once

// libxml/ holds the one wrapper of libxml2 (this file) and the text reader over it
// (xml_text.hpp), for every module that reads or writes XML.
//
// A thin owning layer over libxml2: a text writer into memory, a pull reader over a document
// in memory (read through SAX2), and a parsed document tree. libxml2's headers stay in the .cpp.
//
// Every outside document (received invoices, imported files, replies) is read with the same
// options: no network, no DTD loading, no entity substitution, no default attributes from a
// DTD, and a size cap, so a hostile file can neither reach out nor blow up in memory.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace fakton::libxml {

// KSeF takes documents of at most a few MiB (with attachments); anything above this cap is
// refused before parsing.
inline constexpr std::size_t MAX_DOCUMENT_BYTES = std::size_t{10} * 1024 * 1024;

// The refusal of a document above the cap.
std::string oversize_message(std::size_t size);

// Streaming writer into a string: two-space indentation, every start tag on its own line, a
// leaf's text and end tag on the line of its start tag (the layout of libxml2's indenting text
// writer, which the stored documents have).
class XmlWriter {
public:
    XmlWriter();
    ~XmlWriter();
    XmlWriter(XmlWriter&&) noexcept;
    XmlWriter& operator=(XmlWriter&&) noexcept;
    XmlWriter(const XmlWriter&) = delete;
    XmlWriter& operator=(const XmlWriter&) = delete;

    // The declaration with version 1.0 and encoding UTF-8, without standalone.
    util::Result<void> start_document();
    util::Result<void> start_element(std::string_view name);
    // Attribute value: escaped here (&, <, >, the quote, and line breaks and tabs as references).
    util::Result<void> attribute(std::string_view name, std::string_view value);
    // Character data that the caller has already escaped.
    util::Result<void> write_raw(std::string_view escaped);
    // Closes the open element with an end tag (never self-closing).
    util::Result<void> end_element();
    // Closes everything and gives the text, without a final line break.
    util::Result<std::string> finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Kinds of node the pull reader reports.
enum class PullKind {
    start_element,
    end_element,
    empty_element,
    text,  // character data (whitespace-only runs included), references already decoded
    cdata,
    comment,
    processing_instruction,
    document_type,
    entity_reference,  // a reference to an entity other than the five predefined ones
    end_of_document,
};

struct PullEvent {
    PullKind kind = PullKind::end_of_document;
    // Element name (with its prefix), entity name, or the text; valid until the next call.
    std::string_view value;
};

// Pull reader over a document read through libxml2's SAX2 callbacks with the safe options above
// (the whole document is read by open; next hands out its nodes, then the error if any). End tags must match their start
// tags; a self-closing element is one event; no text is trimmed.
class XmlPullReader {
public:
    // Refuses a document above MAX_DOCUMENT_BYTES. The text must outlive the reader.
    static util::Result<XmlPullReader> open(std::string_view document);
    ~XmlPullReader();
    XmlPullReader(XmlPullReader&&) noexcept;
    XmlPullReader& operator=(XmlPullReader&&) noexcept;
    XmlPullReader(const XmlPullReader&) = delete;
    XmlPullReader& operator=(const XmlPullReader&) = delete;

    // The next node, or "Błąd składni XML w bajcie {}: {}".
    util::Result<PullEvent> next();

private:
    XmlPullReader();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A parsed document tree (xmlReadMemory with the safe options). The raw pointer is for
// modules that walk or validate the tree with libxml2 themselves.
class XmlDocument {
public:
    static util::Result<XmlDocument> parse(std::string_view document);
    ~XmlDocument();
    XmlDocument(XmlDocument&&) noexcept;
    XmlDocument& operator=(XmlDocument&&) noexcept;
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;

    // An xmlDocPtr.
    [[nodiscard]] void* raw() const { return doc_; }

private:
    explicit XmlDocument(void* doc) : doc_(doc) {}
    void* doc_ = nullptr;
};

}  // namespace fakton::libxml
