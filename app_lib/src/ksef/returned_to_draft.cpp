/*
 * Gives the two records their JSON specs, which tie each key to its member. Each spec is a
 * function-local static, built on the first call and handed out by reference from then on.
 */
#include "ksef/returned_to_draft.hpp"

namespace fakton::ksef {

const records::RecordSpec<ReturnedToDraft>& ReturnedToDraft::json_spec() {
    using records::field;
    using Self = ReturnedToDraft;
    static const auto spec =
        records::record_spec<Self>("ReturnedToDraft", field("invoice_id", &Self::invoice_id),
                                   field("invoice_number", &Self::invoice_number), field("reason", &Self::reason));
    return spec;
}

const records::RecordSpec<QueueReturnedToDraftPayload>& QueueReturnedToDraftPayload::json_spec() {
    using records::field;
    using Self = QueueReturnedToDraftPayload;
    // The two company keys are tested separately, so a payload with an id but no name still writes
    // the id.
    static const auto spec = records::record_spec<Self>(
        "QueueReturnedToDraftPayload", field("documents", &Self::documents),
        field("company_id", &Self::company_id).skip_if([](const std::optional<std::int64_t>& v) { return !v; }),
        field("company_name", &Self::company_name).skip_if([](const std::optional<std::string>& v) { return !v; }));
    return spec;
}

}  // namespace fakton::ksef
