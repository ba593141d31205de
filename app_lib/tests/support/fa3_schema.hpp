#pragma once

#include <string>
#include <string_view>

namespace fakton::test {

// Validates a document against the official FA(3) schema in shared/ksef-reference/fa3, with
// the reference catalog resolving the imported base schemas offline. Gives the empty text for
// a valid document, otherwise the validator's messages (one per line).
std::string fa3_schema_errors(std::string_view xml);

// The same against the AuthTokenRequest 2.0 schema in shared/ksef-reference/auth.
std::string auth_request_schema_errors(std::string_view xml);

}  // namespace fakton::test
