// JSON text into records: the invoice create request, a company-lookup reply, template lines;
// and the document read directly must be the JSON library's, offsets and wording included.
#include "fuzz.hpp"

#include <string_view>

#include "db/models/company_lookup.hpp"
#include "db/models/invoice_payload.hpp"
#include "records/json_node.hpp"
#include "records/json_record.hpp"
#include "db/models/template_line.hpp"

void fuzz_one(std::string_view input) {
    using namespace fakton::db::models;
    (void)fakton::records::read_json_text<CreateInvoicePayload>(input);
    (void)fakton::records::read_json_text<CompanyLookupResult>(input);
    (void)fakton::records::read_json_text<std::vector<TemplateLineItem>>(input);

    using fakton::records::JsonDocument;
    const auto direct = JsonDocument::parse(input);
    const auto library = JsonDocument::parse_by_library(input);
    if (direct.has_value() != library.has_value()) __builtin_trap();
    if (direct ? !(*direct == *library) : direct.error() != library.error()) __builtin_trap();
}
