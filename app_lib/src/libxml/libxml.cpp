#include "libxml/libxml.hpp"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "util/log.hpp"

namespace fakton::libxml {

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
        if (end > 0) util::log::get("app_lib::libxml")->debug("libxml2: {}", pending.substr(0, end));
        pending.erase(0, end + 1);
    }
    // A message that never ends its line still comes out, bounded.
    if (pending.size() > 4096) {
        util::log::get("app_lib::libxml")->debug("libxml2: {}", pending);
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

}  // namespace

std::string oversize_message(std::size_t size) {
    return "Dokument XML ma " + std::to_string(size) + " bajtów, a przyjmowane są dokumenty do " +
           std::to_string(MAX_DOCUMENT_BYTES) + " bajtów";
}

// ---- writer ----

struct XmlWriter::Impl {
    struct Open {
        std::string name;
        bool start_tag_open = true;  // its start tag still takes attributes
    };
    std::string out;
    std::vector<Open> open;
    bool wrote = false;
    // False right after character data: the end tag that follows stays on its line.
    bool indent_end = true;

    void close_start_tag(std::string_view after) {
        if (open.empty() || !open.back().start_tag_open) return;
        out += '>';
        out += after;
        open.back().start_tag_open = false;
    }
};

namespace {

std::unexpected<std::string> write_error(const char* what) {
    return std::unexpected(std::string("Błąd zapisu XML (") + what + ")");
}

void append_attribute_value(std::string& out, std::string_view value) {
    for (const char c : value) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\n':
                out += "&#10;";
                break;
            case '\r':
                out += "&#13;";
                break;
            case '\t':
                out += "&#9;";
                break;
            default:
                out += c;
        }
    }
}

}  // namespace

XmlWriter::XmlWriter() : impl_(std::make_unique<Impl>()) { impl_->out.reserve(std::size_t{16} * 1024); }
XmlWriter::~XmlWriter() = default;
XmlWriter::XmlWriter(XmlWriter&&) noexcept = default;
XmlWriter& XmlWriter::operator=(XmlWriter&&) noexcept = default;

util::Result<void> XmlWriter::start_document() {
    if (impl_->wrote) return write_error("deklaracja");
    impl_->out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    impl_->wrote = true;
    return {};
}

util::Result<void> XmlWriter::start_element(std::string_view name) {
    Impl& w = *impl_;
    w.close_start_tag("\n");
    w.out.append(2 * w.open.size(), ' ');
    w.out += '<';
    w.out += name;
    w.open.push_back({.name = std::string(name)});
    w.wrote = true;
    return {};
}

util::Result<void> XmlWriter::attribute(std::string_view name, std::string_view value) {
    Impl& w = *impl_;
    if (w.open.empty() || !w.open.back().start_tag_open) return write_error("atrybut");
    w.out += ' ';
    w.out += name;
    w.out += "=\"";
    append_attribute_value(w.out, value);
    w.out += '"';
    return {};
}

util::Result<void> XmlWriter::write_raw(std::string_view escaped) {
    Impl& w = *impl_;
    w.close_start_tag("");
    w.out += escaped;
    w.indent_end = false;
    w.wrote = true;
    return {};
}

util::Result<void> XmlWriter::end_element() {
    Impl& w = *impl_;
    if (w.open.empty()) return write_error("koniec elementu");
    if (w.open.back().start_tag_open) {
        w.close_start_tag("");
        w.indent_end = false;
    }
    if (w.indent_end) w.out.append(2 * (w.open.size() - 1), ' ');
    w.indent_end = true;
    w.out += "</";
    w.out += w.open.back().name;
    w.out += ">\n";
    w.open.pop_back();
    return {};
}

util::Result<std::string> XmlWriter::finish() {
    // What is still open is closed, an element without content as an empty-element tag.
    while (!impl_->open.empty()) {
        Impl& w = *impl_;
        if (w.open.back().start_tag_open) {
            w.out += "/>\n";
            w.open.pop_back();
            w.indent_end = true;
        } else {
            (void)end_element();  // an element is open, so it ends
        }
    }
    std::string text = std::move(impl_->out);
    impl_->out.clear();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// ---- pull reader ----

// The document is read in one pass through libxml2's SAX2 callbacks (no tree, no reader
// cursor); the nodes are kept in order and handed out by next(). The nodes are those the
// reader of a tree would give: an element closed by "/>" is one node, adjacent character data
// is one text node, attributes and the declaration are not reported.
struct XmlPullReader::Impl {
    struct Node {
        PullKind kind;
        std::size_t offset;  // into `arena`
        std::size_t length;
    };
    std::string_view document;
    xmlParserCtxtPtr ctxt = nullptr;  // while parsing
    std::string arena;
    std::vector<Node> nodes;
    std::size_t cursor = 0;
    std::vector<std::string> declared_entities;
    bool stopped = false;  // by a reference to a declared entity; its node ends the list
    std::string error;
    int error_line = 0;
    int error_column = 0;
    bool parse_failed = false;

    [[nodiscard]] bool closed() const { return stopped || !error.empty(); }

    void push(PullKind kind, std::string_view value) {
        if (kind == PullKind::text && !nodes.empty() && nodes.back().kind == PullKind::text &&
            nodes.back().offset + nodes.back().length == arena.size()) {
            arena.append(value);
            nodes.back().length += value.size();
            return;
        }
        nodes.push_back({kind, arena.size(), value.size()});
        arena.append(value);
    }

    void push_name(PullKind kind, const xmlChar* prefix, const xmlChar* local) {
        const std::size_t offset = arena.size();
        if (prefix != nullptr) {
            arena.append(reinterpret_cast<const char*>(prefix));
            arena.push_back(':');
        }
        arena.append(reinterpret_cast<const char*>(local));
        nodes.push_back({kind, offset, arena.size() - offset});
    }

    static Impl& of(void* context) { return *static_cast<Impl*>(context); }
    static std::string_view text(const xmlChar* chars, int length) {
        return {reinterpret_cast<const char*>(chars), static_cast<std::size_t>(length)};
    }
    static std::string_view text(const xmlChar* chars) {
        return chars == nullptr ? std::string_view{} : std::string_view(reinterpret_cast<const char*>(chars));
    }

    static void on_start(void* context, const xmlChar* local, const xmlChar* prefix, const xmlChar*, int,
                         const xmlChar**, int, int, const xmlChar**) {
        Impl& self = of(context);
        if (!self.closed()) self.push_name(PullKind::start_element, prefix, local);
    }

    static void on_end(void* context, const xmlChar* local, const xmlChar* prefix, const xmlChar*) {
        Impl& self = of(context);
        if (self.closed()) return;
        // libxml2 reports "<a/>" as a start and an end; the end follows the "/>" at once,
        // which no end tag ends with.
        const xmlParserInput* input = self.ctxt->input;
        const bool self_closing = input != nullptr && input->cur - input->base >= 2 && input->cur[-2] == '/' &&
                                  input->cur[-1] == '>';
        if (self_closing && !self.nodes.empty() && self.nodes.back().kind == PullKind::start_element) {
            self.nodes.back().kind = PullKind::empty_element;
            return;
        }
        self.push_name(PullKind::end_element, prefix, local);
    }

    static void on_characters(void* context, const xmlChar* chars, int length) {
        Impl& self = of(context);
        if (!self.closed()) self.push(PullKind::text, text(chars, length));
    }
    static void on_cdata(void* context, const xmlChar* chars, int length) {
        Impl& self = of(context);
        if (!self.closed()) self.push(PullKind::cdata, text(chars, length));
    }
    static void on_comment(void* context, const xmlChar* value) {
        Impl& self = of(context);
        if (!self.closed()) self.push(PullKind::comment, text(value));
    }
    static void on_processing_instruction(void* context, const xmlChar* target, const xmlChar*) {
        Impl& self = of(context);
        if (!self.closed()) self.push(PullKind::processing_instruction, text(target));
    }
    static void on_internal_subset(void* context, const xmlChar* name, const xmlChar*, const xmlChar*) {
        Impl& self = of(context);
        if (!self.closed()) self.push(PullKind::document_type, text(name));
    }
    // Declarations are only noted: nothing is stored, expanded or fetched.
    static void on_entity_declaration(void* context, const xmlChar* name, int, const xmlChar*, const xmlChar*,
                                      xmlChar*) {
        of(context).declared_entities.emplace_back(text(name));
    }
    // A reference to a declared entity is reported and ends the read; libxml2 itself reports
    // one to an undeclared entity.
    static xmlEntityPtr on_get_entity(void* context, const xmlChar* name) {
        Impl& self = of(context);
        // The parser also looks an entity up right after its declaration.
        if (self.closed() || self.ctxt->inSubset != 0) return nullptr;
        const std::string_view wanted = text(name);
        if (std::ranges::find(self.declared_entities, wanted) == self.declared_entities.end()) return nullptr;
        self.push(PullKind::entity_reference, wanted);
        self.stopped = true;
        xmlStopParser(self.ctxt);
        return nullptr;
    }
    static void on_reference(void* context, const xmlChar* name) {
        Impl& self = of(context);
        if (self.closed()) return;
        self.push(PullKind::entity_reference, text(name));
        self.stopped = true;
        xmlStopParser(self.ctxt);
    }
    static void on_error(void* context, xmlErrorPtr error) {
        Impl& self = of(context);
        if (self.closed() || error == nullptr || error->level < XML_ERR_ERROR) return;
        self.error = message_of(error);
        self.error_line = error->line;
        self.error_column = error->int2;
    }

    void parse() {
        xmlSAXHandler handler{};
        handler.initialized = XML_SAX2_MAGIC;
        handler.startElementNs = on_start;
        handler.endElementNs = on_end;
        handler.characters = on_characters;
        handler.ignorableWhitespace = on_characters;
        handler.cdataBlock = on_cdata;
        handler.comment = on_comment;
        handler.processingInstruction = on_processing_instruction;
        handler.internalSubset = on_internal_subset;
        handler.entityDecl = on_entity_declaration;
        handler.getEntity = on_get_entity;
        handler.reference = on_reference;
        handler.serror = on_error;
        // An empty text gives no context; one blank reads as the same empty document.
        const std::string_view input = document.empty() ? std::string_view(" ") : document;
        ctxt = xmlCreateMemoryParserCtxt(input.data(), static_cast<int>(input.size()));
        if (ctxt == nullptr) {
            error = "nie można utworzyć czytnika XML";
            return;
        }
        *ctxt->sax = handler;
        ctxt->userData = this;
        xmlCtxtUseOptions(ctxt, SAFE_READ_OPTIONS);
        const int rc = xmlParseDocument(ctxt);
        parse_failed = rc != 0 || ctxt->wellFormed == 0;
        // Entity declarations make libxml2 keep a document of its own even in SAX mode.
        if (ctxt->myDoc != nullptr) {
            xmlFreeDoc(ctxt->myDoc);
            ctxt->myDoc = nullptr;
        }
        xmlFreeParserCtxt(ctxt);
        ctxt = nullptr;
    }
};

XmlPullReader::XmlPullReader() : impl_(std::make_unique<Impl>()) {}
XmlPullReader::~XmlPullReader() = default;
XmlPullReader::XmlPullReader(XmlPullReader&&) noexcept = default;
XmlPullReader& XmlPullReader::operator=(XmlPullReader&&) noexcept = default;

util::Result<XmlPullReader> XmlPullReader::open(std::string_view document) {
    if (document.size() > MAX_DOCUMENT_BYTES) return std::unexpected(oversize_message(document.size()));
    init_once();
    XmlPullReader out;
    out.impl_->document = document;
    out.impl_->arena.reserve(document.size());
    out.impl_->nodes.reserve(document.size() / 16 + 16);  // about one node per tag
    out.impl_->parse();
    return out;
}

util::Result<PullEvent> XmlPullReader::next() {
    Impl& s = *impl_;
    if (s.cursor < s.nodes.size()) {
        const Impl::Node& node = s.nodes[s.cursor++];
        return PullEvent{node.kind, std::string_view(s.arena).substr(node.offset, node.length)};
    }
    if (s.stopped) return PullEvent{PullKind::end_of_document, {}};
    if (s.parse_failed || !s.error.empty()) {
        const std::string reason = s.error.empty() ? std::string("nieprawidłowy dokument XML") : s.error;
        return std::unexpected("Błąd składni XML w bajcie " +
                               std::to_string(byte_offset(s.document, s.error_line, s.error_column)) + ": " + reason);
    }
    return PullEvent{PullKind::end_of_document, {}};
}

// ---- document tree ----

util::Result<XmlDocument> XmlDocument::parse(std::string_view document) {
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

}  // namespace fakton::libxml
