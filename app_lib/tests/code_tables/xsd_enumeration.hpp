#pragma once

#include <set>
#include <string>

namespace fakton::test {

// The enumeration values of a named simple type in one of the FA(3) schema files
// (shared/ksef-reference/fa3/); empty when the file or the type cannot be read.
std::set<std::string> fa3_xsd_enumeration(const std::string& file_name, const std::string& type_name);

}  // namespace fakton::test
