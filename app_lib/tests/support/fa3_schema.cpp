/*
 * Checks XML texts with libxml2 against one of two schemas, each parsed at its first use and kept
 * until the process ends. The public functions pick the schema and hand it to schema_errors, which
 * parses the text, validates it and gathers the messages through the collect callback. A schema
 * that cannot be loaded throws, and the next call tries to load it again, since call_once does not
 * count a run that threw.
 */
#include "support/fa3_schema.hpp"

#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <stdexcept>

#include <libxml/catalog.h>
#include <libxml/parser.h>
#include <libxml/xmlschemas.h>

namespace fakton::test {

namespace {

// Called by libxml2 for each validation error; ctx is the string that schema_errors registered. A
// line break is added just where the message does not bring its own.
void collect(void* ctx, xmlErrorPtr error) {
    auto* out = static_cast<std::string*>(ctx);
    if (error == nullptr || error->message == nullptr) return;
    *out += "line " + std::to_string(error->line) + ": " + error->message;
    if (out->empty() || out->back() != '\n') out->push_back('\n');
}

// Parsed once; a schema is read-only after parsing, and each validation has its own context.
xmlSchemaPtr fa3_schema() {
    static std::once_flag once;
    static xmlSchemaPtr schema = nullptr;
    std::call_once(once, [] {
        xmlInitParser();
        const std::string root = std::string(FAKTON_SHARED_DIR) + "/ksef-reference/";
        xmlInitializeCatalog();
        // Has to come before the schema is parsed, because the imports are looked up in the
        // catalog during parsing.
        if (xmlLoadCatalog((root + "catalog.xml").c_str()) != 0) throw std::runtime_error("FA(3) catalog not loaded");
        xmlSchemaParserCtxtPtr parser = xmlSchemaNewParserCtxt((root + "fa3/schemat_FA(3)_v1-0E.xsd").c_str());
        schema = xmlSchemaParse(parser);
        xmlSchemaFreeParserCtxt(parser);
        if (schema == nullptr) throw std::runtime_error("FA(3) schema not parsed");
    });
    return schema;
}

xmlSchemaPtr auth_schema() {
    static std::once_flag once;
    static xmlSchemaPtr schema = nullptr;
    std::call_once(once, [] {
        xmlInitParser();
        const std::string path = std::string(FAKTON_SHARED_DIR) + "/ksef-reference/auth/schemat_auth_v2-0.xsd";
        std::ifstream in(path, std::ios::binary);
        // Read into memory because the text is changed before parsing. A file that cannot be
        // opened gives an empty text, hence no schema and the throw below.
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The optional IP patterns use "^", "$" and "\b", which XML Schema regular expressions
        // do not have and libxml2 refuses; they are dropped, the rest of the schema is as published.
        text = std::regex_replace(text, std::regex(R"(<xsd:pattern value="\^[^"]*"/>)"), "");
        // The parser context reads from the buffer of text, which therefore has to stay unchanged
        // until xmlSchemaParse is done.
        xmlSchemaParserCtxtPtr parser = xmlSchemaNewMemParserCtxt(text.data(), static_cast<int>(text.size()));
        schema = xmlSchemaParse(parser);
        xmlSchemaFreeParserCtxt(parser);
        if (schema == nullptr) throw std::runtime_error("AuthTokenRequest schema not parsed");
    });
    return schema;
}

std::string schema_errors(xmlSchemaPtr schema, std::string_view xml) {
    std::string errors;
    // NONET keeps the parser off the network; the other two flags stop it from printing, as the
    // result already tells of a broken document.
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) return "not well-formed";
    xmlSchemaValidCtxtPtr valid = xmlSchemaNewValidCtxt(schema);
    xmlSchemaSetValidStructuredErrors(valid, collect, &errors);
    const int rc = xmlSchemaValidateDoc(valid, doc);
    xmlSchemaFreeValidCtxt(valid);
    xmlFreeDoc(doc);
    // Keeps the empty text for valid documents alone: a code of -1 without a message becomes
    // "invalid (code -1)".
    if (rc != 0 && errors.empty()) errors = "invalid (code " + std::to_string(rc) + ")";
    return errors;
}

}  // namespace

std::string fa3_schema_errors(std::string_view xml) { return schema_errors(fa3_schema(), xml); }

std::string auth_request_schema_errors(std::string_view xml) { return schema_errors(auth_schema(), xml); }

}  // namespace fakton::test
