#include "libxml/libxml.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>
#include <libxml/xmlwriter.h>

#include "util/log.hpp"

namespace fakton::invoice_xml {

namespace {

// No network, no DTD loading or default attributes, no entity substitution (no NOENT), and
// libxml2's own size limits left in force (no HUGE).
constexpr int SAFE_READ_OPTIONS = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// libxml2 reports some failures (a byte the declared encoding cannot convert) on its generic
// channel whatever the parse options say; by default that is standard error. They go to the
// log instead, one line per message. The channel is per thread, so every entry sets it.
void generic_to_log(void* /*context*/, const char* format, ...) {
    thread_local std::string pending;
    char buffer[1024];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (length < 0) return;
    pending.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof buffer - 1));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        if (end > 0) log::get("app_lib::libxml")->debug("libxml2: {}", pending.substr(0, end));
        pending.erase(0, end + 1);
    }
    // A message that never ends its line still comes out, bounded.
    if (pending.size() > 4096) {
        log::get("app_lib::libxml")->debug("libxml2: {}", pending);
        pending.clear();
    }
}

void init_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        xmlThrDefSetGenericErrorFunc(nullptr, generic_to_log);
    });
    xmlSetGenericErrorFunc(nullptr, generic_to_log);
}

const xmlChar* xml_chars(const std::string& text) { return reinterpret_cast<const xmlChar*>(text.c_str()); }

// The parser's fault in Polish: the usual ones by name, any other by its code (the parser's
// own texts are English and reach users inside Polish sentences).
std::string message_of(const xmlError* error) {
    if (error == nullptr) return "nieznany błąd";
    switch (error->code) {
        case XML_ERR_DOCUMENT_EMPTY:
            return "dokument jest pusty";
        case XML_ERR_DOCUMENT_END:
            return "po zamknięciu głównego elementu dokument ma jeszcze dalszą treść";
        case XML_ERR_TAG_NAME_MISMATCH:
            return "znacznik zamykający nie pasuje do otwierającego";
        case XML_ERR_TAG_NOT_FINISHED:
            return "dokument urywa się przed zamknięciem elementu";
        case XML_ERR_GT_REQUIRED:
            return "znacznik nie jest zamknięty znakiem '>'";
        case XML_ERR_LTSLASH_REQUIRED:
            return "brak znacznika zamykającego";
        case XML_ERR_NAME_REQUIRED:
            return "oczekiwano nazwy elementu";
        case XML_ERR_UNDECLARED_ENTITY:
        case XML_WAR_UNDECLARED_ENTITY:
            return "nieznana encja";
        case XML_ERR_INVALID_CHAR:
        case XML_ERR_INVALID_CHARREF:
            return "niedozwolony znak";
        case XML_ERR_INVALID_ENCODING:
            return "tekst nie jest zapisany w UTF-8";
        case XML_ERR_ATTRIBUTE_REDEFINED:
            return "atrybut powtórzony w jednym elemencie";
        case XML_ERR_ATTRIBUTE_WITHOUT_VALUE:
        case XML_ERR_ATTRIBUTE_NOT_STARTED:
        case XML_ERR_ATTRIBUTE_NOT_FINISHED:
            return "nieprawidłowy zapis atrybutu";
        case XML_ERR_LT_IN_ATTRIBUTE:
            return "znak '<' w wartości atrybutu";
        case XML_ERR_NOT_WELL_BALANCED:
            return "elementy nie są poprawnie zagnieżdżone";
        case XML_ERR_RESERVED_XML_NAME:
        case XML_ERR_XMLDECL_NOT_FINISHED:
            return "nieprawidłowa deklaracja XML";
        case XML_ERR_NO_MEMORY:
            return "brak pamięci";
        default:
            return "nieprawidłowa składnia XML (kod błędu " + std::to_string(error->code) + ")";
    }
}

// The byte offset of a 1-based line and column, as far as the document reaches.
std::size_t byte_offset(std::string_view document, int line, int column) {
    std::size_t pos = 0;
    for (int current = 1; current < line && pos < document.size(); ++pos) {
        if (document[pos] == '\n') ++current;
    }
    if (column > 1) pos += static_cast<std::size_t>(column - 1);
    return std::min(pos, document.size());
}

Result<void> check(int rc, const char* what) {
    if (rc < 0) return std::unexpected(std::string("Błąd zapisu XML (") + what + ")");
    return {};
}

}  // namespace

std::string oversize_message(std::size_t size) {
    return "Dokument XML ma " + std::to_string(size) + " bajtów, a przyjmowane są dokumenty do " +
           std::to_string(MAX_DOCUMENT_BYTES) + " bajtów";
}

// ---- writer ----

struct XmlWriter::Impl {
    xmlBufferPtr buffer = nullptr;
    xmlTextWriterPtr writer = nullptr;
    ~Impl() {
        if (writer != nullptr) xmlFreeTextWriter(writer);
        if (buffer != nullptr) xmlBufferFree(buffer);
    }
};

XmlWriter::XmlWriter() : impl_(std::make_unique<Impl>()) {
    init_once();
    impl_->buffer = xmlBufferCreateSize(16 * 1024);
    if (impl_->buffer != nullptr) impl_->writer = xmlNewTextWriterMemory(impl_->buffer, 0);
    if (impl_->writer != nullptr) {
        xmlTextWriterSetIndent(impl_->writer, 1);
        xmlTextWriterSetIndentString(impl_->writer, reinterpret_cast<const xmlChar*>("  "));
    }
}
XmlWriter::~XmlWriter() = default;
XmlWriter::XmlWriter(XmlWriter&&) noexcept = default;
XmlWriter& XmlWriter::operator=(XmlWriter&&) noexcept = default;

Result<void> XmlWriter::start_document() {
    if (impl_->writer == nullptr) return std::unexpected(std::string("Błąd zapisu XML (brak pamięci)"));
    return check(xmlTextWriterStartDocument(impl_->writer, "1.0", "UTF-8", nullptr), "deklaracja");
}

Result<void> XmlWriter::start_element(std::string_view name) {
    const std::string n(name);
    return check(xmlTextWriterStartElement(impl_->writer, xml_chars(n)), "element");
}

Result<void> XmlWriter::attribute(std::string_view name, std::string_view value) {
    const std::string n(name);
    const std::string v(value);
    return check(xmlTextWriterWriteAttribute(impl_->writer, xml_chars(n), xml_chars(v)), "atrybut");
}

Result<void> XmlWriter::write_raw(std::string_view escaped) {
    return check(xmlTextWriterWriteRawLen(impl_->writer, reinterpret_cast<const xmlChar*>(escaped.data()),
                                          static_cast<int>(escaped.size())),
                 "tekst");
}

Result<void> XmlWriter::end_element() {
    return check(xmlTextWriterFullEndElement(impl_->writer), "koniec elementu");
}

Result<std::string> XmlWriter::finish() {
    if (auto done = check(xmlTextWriterEndDocument(impl_->writer), "koniec dokumentu"); !done) {
        return std::unexpected(done.error());
    }
    xmlFreeTextWriter(impl_->writer);  // flushes into the buffer
    impl_->writer = nullptr;
    std::string text(reinterpret_cast<const char*>(xmlBufferContent(impl_->buffer)),
                     static_cast<std::size_t>(xmlBufferLength(impl_->buffer)));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// ---- pull reader ----

struct XmlPullReader::Impl {
    xmlTextReaderPtr reader = nullptr;
    std::string_view document;
    std::string error;
    int error_line = 0;
    int error_column = 0;
    ~Impl() {
        if (reader != nullptr) xmlFreeTextReader(reader);
    }
};

XmlPullReader::XmlPullReader() : impl_(std::make_unique<Impl>()) {}
XmlPullReader::~XmlPullReader() = default;
XmlPullReader::XmlPullReader(XmlPullReader&&) noexcept = default;
XmlPullReader& XmlPullReader::operator=(XmlPullReader&&) noexcept = default;

Result<XmlPullReader> XmlPullReader::open(std::string_view document) {
    if (document.size() > MAX_DOCUMENT_BYTES) return std::unexpected(oversize_message(document.size()));
    init_once();
    XmlPullReader out;
    out.impl_->document = document;
    out.impl_->reader = xmlReaderForMemory(document.data(), static_cast<int>(document.size()), nullptr, nullptr,
                                           SAFE_READ_OPTIONS);
    if (out.impl_->reader == nullptr) {
        return std::unexpected(std::string("Błąd składni XML w bajcie 0: nie można utworzyć czytnika XML"));
    }
    auto* impl = out.impl_.get();
    xmlTextReaderSetStructuredErrorHandler(
        impl->reader,
        [](void* arg, xmlErrorPtr error) {
            auto* self = static_cast<Impl*>(arg);
            if (!self->error.empty() || error == nullptr || error->level < XML_ERR_ERROR) return;
            self->error = message_of(error);
            self->error_line = error->line;
            self->error_column = error->int2;
        },
        impl);
    return out;
}

Result<PullEvent> XmlPullReader::next() {
    Impl& s = *impl_;
    while (true) {
        const int rc = xmlTextReaderRead(s.reader);
        if (rc == 0) return PullEvent{PullKind::end_of_document, {}};
        if (rc < 0 || !s.error.empty()) {
            const std::string reason = s.error.empty() ? std::string("nieprawidłowy dokument XML") : s.error;
            return std::unexpected("Błąd składni XML w bajcie " +
                                   std::to_string(byte_offset(s.document, s.error_line, s.error_column)) + ": " +
                                   reason);
        }
        const int type = xmlTextReaderNodeType(s.reader);
        auto name = [&] {
            const xmlChar* n = xmlTextReaderConstName(s.reader);
            return n == nullptr ? std::string_view{} : std::string_view(reinterpret_cast<const char*>(n));
        };
        auto value = [&] {
            const xmlChar* v = xmlTextReaderConstValue(s.reader);
            return v == nullptr ? std::string_view{} : std::string_view(reinterpret_cast<const char*>(v));
        };
        switch (type) {
            case XML_READER_TYPE_ELEMENT:
                if (xmlTextReaderIsEmptyElement(s.reader) == 1) return PullEvent{PullKind::empty_element, name()};
                return PullEvent{PullKind::start_element, name()};
            case XML_READER_TYPE_END_ELEMENT:
                return PullEvent{PullKind::end_element, name()};
            case XML_READER_TYPE_TEXT:
            case XML_READER_TYPE_WHITESPACE:
            case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
                return PullEvent{PullKind::text, value()};
            case XML_READER_TYPE_CDATA:
                return PullEvent{PullKind::cdata, value()};
            case XML_READER_TYPE_COMMENT:
                return PullEvent{PullKind::comment, value()};
            case XML_READER_TYPE_PROCESSING_INSTRUCTION:
                return PullEvent{PullKind::processing_instruction, name()};
            case XML_READER_TYPE_DOCUMENT_TYPE:
                return PullEvent{PullKind::document_type, name()};
            case XML_READER_TYPE_ENTITY_REFERENCE:
                return PullEvent{PullKind::entity_reference, name()};
            default:
                continue;  // entity start/end markers, notations, attributes: not reported
        }
    }
}

// ---- document tree ----

Result<XmlDocument> XmlDocument::parse(std::string_view document) {
    if (document.size() > MAX_DOCUMENT_BYTES) return std::unexpected(oversize_message(document.size()));
    init_once();
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (ctxt == nullptr) return std::unexpected(std::string("Błąd składni XML w bajcie 0: brak pamięci"));
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, document.data(), static_cast<int>(document.size()), nullptr, nullptr,
                                      SAFE_READ_OPTIONS);
    if (doc == nullptr) {
        const xmlError* error = xmlCtxtGetLastError(ctxt);
        std::string text = "Błąd składni XML w bajcie " +
                           std::to_string(error ? byte_offset(document, error->line, error->int2) : 0) + ": " +
                           message_of(error);
        xmlFreeParserCtxt(ctxt);
        return std::unexpected(std::move(text));
    }
    xmlFreeParserCtxt(ctxt);
    return XmlDocument(doc);
}

XmlDocument::~XmlDocument() {
    if (doc_ != nullptr) xmlFreeDoc(static_cast<xmlDocPtr>(doc_));
}
XmlDocument::XmlDocument(XmlDocument&& other) noexcept : doc_(other.doc_) { other.doc_ = nullptr; }
XmlDocument& XmlDocument::operator=(XmlDocument&& other) noexcept {
    if (this != &other) {
        if (doc_ != nullptr) xmlFreeDoc(static_cast<xmlDocPtr>(doc_));
        doc_ = other.doc_;
        other.doc_ = nullptr;
    }
    return *this;
}

}  // namespace fakton::invoice_xml
