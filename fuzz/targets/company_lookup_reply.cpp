// A company-lookup reply: the body decoded by its declared character set (the first line of
// the input is the Content-Type), then read as the lookup record.
#include "fuzz.hpp"

#include <string>
#include <string_view>

#include "commands/company_lookup.hpp"
#include "db/models/company_lookup.hpp"
#include "records/json_record.hpp"
#include "util/text_util.hpp"

void fuzz_one(std::string_view input) {
    const auto line_end = input.find('\n');
    const std::string_view content_type = line_end == std::string_view::npos ? "" : input.substr(0, line_end);
    const std::string_view body = line_end == std::string_view::npos ? input : input.substr(line_end + 1);
    const std::string text = fakton::commands::decode_body_text(body, content_type);
    // The decoded text is promised to be well-formed UTF-8.
    if (fakton::util::text_util::to_valid_utf8(text) != text) __builtin_trap();
    (void)fakton::records::read_json_text<fakton::db::models::CompanyLookupResult>(body);
}
