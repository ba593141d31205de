/*
 * Reads a schema file with libxml2 and collects the values of one named simple type through an
 * XPath query.
 */
#include "xsd_enumeration.hpp"

#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <memory>

namespace fakton::test {

std::set<std::string> fa3_xsd_enumeration(const std::string& file_name, const std::string& type_name) {
    const std::string path = std::string(FAKTON_SHARED_DIR) + "/ksef-reference/fa3/" + file_name;
    // XML_PARSE_NONET keeps the parser off the network. The document is declared first, so it is
    // freed last, after the context and the result that point into it.
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET),
                                                       &xmlFreeDoc);
    if (!doc) return {};
    std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> ctx(xmlXPathNewContext(doc.get()),
                                                                         &xmlXPathFreeContext);
    // XPath does not pick up prefixes from the document, so without this registration the query
    // could not resolve xsd.
    xmlXPathRegisterNs(ctx.get(), BAD_CAST "xsd", BAD_CAST "http://www.w3.org/2001/XMLSchema");
    const std::string query = "//xsd:simpleType[@name='" + type_name + "']//xsd:enumeration/@value";
    std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> result(
        xmlXPathEvalExpression(BAD_CAST query.c_str(), ctx.get()), &xmlXPathFreeObject);
    std::set<std::string> values;
    if (!result || !result->nodesetval) return values;
    for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
        // The call returns an allocated copy, which must be released with xmlFree once the set has
        // its own string.
        xmlChar* text = xmlNodeGetContent(result->nodesetval->nodeTab[i]);
        values.emplace(reinterpret_cast<const char*>(text));
        xmlFree(text);
    }
    return values;
}

}  // namespace fakton::test
