#include "db/models/template_line.hpp"

namespace fakton::db::models {

std::string default_calc_mode() { return "od_stu"; }

std::string line_items_to_json(const std::vector<TemplateLineItem>& lines) { return write_json_compact(lines); }

Result<std::vector<TemplateLineItem>> line_items_from_json(std::string_view text) {
    return read_json_text<std::vector<TemplateLineItem>>(text);
}

}  // namespace fakton::db::models
