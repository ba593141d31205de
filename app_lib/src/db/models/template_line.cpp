/*
 * Turns template and schedule lines into invoice line requests, turns stored invoice lines back
 * into template lines, and maps the line list to and from its JSON text. Both conversions start
 * with `assign_common_line_fields` and then set what that helper leaves out: the calculation mode
 * and the gross price. `TemplateLineItem::json_spec` defines the keys of the stored text, so a
 * change there affects the rows already saved.
 */
#include "db/models/template_line.hpp"

namespace fakton::db::models {

// Feeds both the member initialiser of `TemplateLineItem` and the default in its JSON spec, so the
// two cannot drift apart.
std::string default_calc_mode() { return "od_stu"; }

namespace {

CreateInvoiceLinePayload invoice_line_request(const TemplateLineItem& line) {
    CreateInvoiceLinePayload out;
    assign_common_line_fields(out, line);
    // Must follow the common copy, which has just put the line's own net price here. A line with
    // net 100.0 and gross 123.0 ends up with net 0.0 and gross 123.0; without a gross price the
    // net stays 100.0.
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

// Unlike the way out to a request, the net price is kept beside the gross one: net 100.0 and gross
// 123.0 both land in the template line.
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

const records::RecordSpec<TemplateLineItem>& TemplateLineItem::json_spec() {
    // The unary plus turns the captureless lambda into a plain function pointer.
    constexpr auto no_gross_price = +[](const std::optional<double>& price) { return !price; };
    // Built once, on the first call; as a function-local static it stays valid for the rest of the
    // program, so returning a reference is fine.
    static const auto spec = records::record_spec<TemplateLineItem>(
        "TemplateLineItem",                                                                         //
        records::field("name", &TemplateLineItem::name),                                            //
        records::field("pkwiu", &TemplateLineItem::pkwiu),                                          //
        records::field("gtu_code", &TemplateLineItem::gtu_code),                                    //
        records::field("unit", &TemplateLineItem::unit),                                            //
        records::field("quantity", &TemplateLineItem::quantity),                                    //
        records::field("unit_net_price", &TemplateLineItem::unit_net_price),                        //
        records::field("vat_rate", &TemplateLineItem::vat_rate),                                    //
        records::field("discount_percent", &TemplateLineItem::discount_percent),                    //
        records::field("cn_code", &TemplateLineItem::cn_code),                                      //
        records::field("description", &TemplateLineItem::description),                              //
        records::field("vat_exemption_reason_type", &TemplateLineItem::vat_exemption_reason_type),  //
        records::field("vat_exemption_reason", &TemplateLineItem::vat_exemption_reason),            //
        records::field("deposit_per_unit", &TemplateLineItem::deposit_per_unit).or_default(),       //
        records::field("calc_mode", &TemplateLineItem::calc_mode).or_default(default_calc_mode()),
        // Written only when there: a line priced from net keeps its fourteen keys.
        records::field("unit_gross_price", &TemplateLineItem::unit_gross_price)
            .or_default()
            .skip_if(no_gross_price));
    return spec;
}

}  // namespace fakton::db::models
