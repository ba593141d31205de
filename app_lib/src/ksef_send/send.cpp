/*
 * Ties the members of the send-progress payload to their JSON keys.
 */
#include "ksef_send/send.hpp"

namespace fakton::ksef_send {

const records::RecordSpec<KsefSendProgressPayload>& KsefSendProgressPayload::json_spec() {
    using records::field;
    using Self = KsefSendProgressPayload;
    // Static, so the reference returned below outlives the call; built once, on first use.
    static const auto spec =
        records::record_spec<Self>("KsefSendProgressPayload", field("invoice_id", &Self::invoice_id),
                                   field("step", &Self::step), field("attempt", &Self::attempt));
    return spec;
}

}  // namespace fakton::ksef_send
