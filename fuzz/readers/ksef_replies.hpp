#pragma once

// The KSeF reply records a fuzz input's body goes through, in sources of their own: each
// record's reader is a template instantiated where it is called, and together they made one
// of the slowest steps of the fuzz build.

#include <string_view>

namespace fakton::fuzz {

// Challenge, token, public-key and error replies.
void read_auth_replies(std::string_view body);
// Session, invoice and export replies.
void read_session_replies(std::string_view body);
// The listings of sessions and of a session's invoices.
void read_listing_replies(std::string_view body);

}  // namespace fakton::fuzz
