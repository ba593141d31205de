// A UPO receipt as KSeF serves it.
#include "fuzz.hpp"

#include <string_view>

#include "invoice_xml/upo_parse.hpp"

void fuzz_one(std::string_view input) { (void)fakton::invoice_xml::parse_upo(input); }
