/*
 * Tries one body as four reply shapes in the listed order, whatever each read returns, and keeps
 * nothing.
 */
#include "readers/ksef_replies.hpp"

#include "ksef/types.hpp"
#include "readers/read_all.hpp"

namespace fakton::fuzz {

void read_session_replies(std::string_view body) {
    using namespace fakton::ksef;
    read_all<SessionOpenResponse, InvoiceSendResponse, ExportStartResponse, ExportStatusResponse>(body);
}

}  // namespace fakton::fuzz
