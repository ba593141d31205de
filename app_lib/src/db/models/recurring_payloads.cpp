/*
 * Gives the create and the update request their JSON tables, both built from the same key list, so
 * that they differ only in the member types the keys are bound to.
 */
#include "db/models/recurring.hpp"

namespace fakton::db::models {

const records::RecordSpec<CreateRecurringInvoicePayload>& CreateRecurringInvoicePayload::json_spec() {
    static const auto spec = records::record_spec<CreateRecurringInvoicePayload>(
        "CreateRecurringInvoicePayload", recurring_request_fields<CreateRecurringInvoicePayload>());
    return spec;
}

// The nested optionals of this type are what let a null differ from an absent key.
const records::RecordSpec<UpdateRecurringInvoicePayload>& UpdateRecurringInvoicePayload::json_spec() {
    static const auto spec = records::record_spec<UpdateRecurringInvoicePayload>(
        "UpdateRecurringInvoicePayload", recurring_request_fields<UpdateRecurringInvoicePayload>());
    return spec;
}

}  // namespace fakton::db::models
