// The FA(3) reader and the create request an import builds from what it read.
#include "fuzz.hpp"

#include <string_view>

#include "invoice_xml/import_payload.hpp"
#include "invoice_xml/xml_parser.hpp"

void fuzz_one(std::string_view input) {
    auto parsed = fakton::invoice_xml::parse_fa3_xml(input);
    if (!parsed) return;
    (void)fakton::invoice_xml::parsed_invoice_to_create_payload(*parsed, "5260250274", {}, {});
}
