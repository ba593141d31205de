/*
 * Builds, on the first call, the one table of JSON keys through which a pro-forma conversion
 * request is read, and returns that same table afterwards.
 */
#include "db/models/proforma.hpp"

namespace fakton::db::models {

const records::RecordSpec<ConvertProformaRequest>& ConvertProformaRequest::json_spec() {
    using R = ConvertProformaRequest;
    static const auto spec = records::record_spec<R>(    //
        "ConvertProformaRequest",                        //
        records::field("target_type", &R::target_type),  //
        records::field("payment_date", &R::payment_date));
    return spec;
}

}  // namespace fakton::db::models
