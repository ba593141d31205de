/*
 * Builds the JSON field list of the payload once, on the first call, and returns that same object
 * by reference afterwards.
 */
#include "ksef_send/auth.hpp"

namespace fakton::ksef_send {

const records::RecordSpec<KsefAuthExpiredPayload>& KsefAuthExpiredPayload::json_spec() {
    using records::field;
    using Self = KsefAuthExpiredPayload;
    static const auto spec = records::record_spec<Self>(
        "KsefAuthExpiredPayload", field("environment", &Self::environment), field("reason", &Self::reason));
    return spec;
}

}  // namespace fakton::ksef_send
