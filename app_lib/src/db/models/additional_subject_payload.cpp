/*
 * Builds on first use the JSON field list for a subject in a request, from the shared field
 * template with its free-line defaults switched on.
 */
#include "db/models/additional_subject_payload.hpp"

namespace fakton::db::models {

const records::RecordSpec<AdditionalSubjectPayload>& AdditionalSubjectPayload::json_spec() {
    using S = AdditionalSubjectPayload;
    static const auto spec = records::record_spec<S>("AdditionalSubjectPayload",  //
                                                     additional_subject_fields<S>(/*defaulted_free_lines=*/true));
    return spec;
}

}  // namespace fakton::db::models
