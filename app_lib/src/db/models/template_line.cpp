#include "db/models/template_line.hpp"

namespace fakton::db::models {

std::string default_calc_mode() { return "od_stu"; }

namespace {

CreateInvoiceLinePayload invoice_line_request(const TemplateLineItem& line) {
    CreateInvoiceLinePayload out;
    assign_common_line_fields(out, line);
    out.unit_net_price = requested_unit_net_price(line);
    out.calc_mode = line.calc_mode;
    out.unit_gross_price = line.unit_gross_price;
    // Older rows store "no GTU" as an empty text (the column's default), which no invoice
    // request accepts: a schedule made from such a line would fail every occurrence.
    if (out.gtu_code && out.gtu_code->find_first_not_of(" \t") == std::string::npos) out.gtu_code.reset();
    return out;
}

}  // namespace

std::vector<CreateInvoiceLinePayload> invoice_line_requests(const std::vector<TemplateLineItem>& lines) {
    std::vector<CreateInvoiceLinePayload> out;
    out.reserve(lines.size());
    for (const auto& line : lines) out.push_back(invoice_line_request(line));
    return out;
}

TemplateLineItem template_line_from(const InvoiceLineItem& line) {
    TemplateLineItem out;
    assign_common_line_fields(out, line);
    out.calc_mode = line.calc_mode;
    out.unit_gross_price = line.unit_gross_price;
    return out;
}

std::string line_items_to_json(const std::vector<TemplateLineItem>& lines) {
    return records::write_json_compact(lines);
}

util::Result<std::vector<TemplateLineItem>> line_items_from_json(std::string_view text) {
    return records::read_json_text<std::vector<TemplateLineItem>>(text);
}

}  // namespace fakton::db::models
