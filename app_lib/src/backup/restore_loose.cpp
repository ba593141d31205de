/*
 * Turns the JSON elements of an archive member into plain values and gathers the integer ids of
 * their rows. Each element goes through `parse`, whose result `accept` takes: the ids are copied
 * out first, because the value is then moved on to the store. `reread` parses a text that passed
 * `read` before, without the record reader's checks. `whole` makes an error of a member that is no
 * array, and `reset` empties both id lists along with the base's state.
 */
#include "backup/restore_loose.hpp"

#include <spdlog/fmt/fmt.h>

#include "commands/restore_rows.hpp"
#include "util/json_input.hpp"

namespace fakton::backup {

namespace {

void add_id(std::vector<std::int64_t>& ids, const nlohmann::json& record) {
    if (!record.is_object()) return;
    // An id that is missing or no integer, such as the text "7", is passed over without an error.
    const auto id = record.find("id");
    if (id != record.end() && id->is_number_integer()) ids.push_back(id->get<std::int64_t>());
}

}  // namespace

util::Result<nlohmann::json> LooseReader::read(std::string_view text, const TextRelease& /*release*/) {
    return commands::parse_record_text(text, expected_values(text));
}

util::Result<nlohmann::json> LooseReader::reread(std::string_view text) {
    auto parsed = util::parse_json_input(text);
    if (!parsed) return std::unexpected(std::move(parsed.error().message));
    return std::move(*parsed);
}

util::Result<std::unique_ptr<ArrayMember::Parsed>> parse_json_element(std::string_view text) {
    auto value = LooseReader::read(text);
    if (!value) return std::unexpected(std::move(value.error()));
    auto out = std::make_unique<ParsedJson>();
    out->value = std::move(*value);
    return out;
}

util::Result<std::unique_ptr<ArrayMember::Parsed>> ArchiveLoose::parse(std::string_view text,
                                                                        const TextRelease& /*release*/) const {
    return parse_json_element(text);
}

util::Result<void> ArchiveLoose::accept(std::unique_ptr<ArrayMember::Parsed> parsed, std::string_view text) {
    // A failure held in `cleared_` refuses the element before an id is gathered.
    if (!cleared_) return cleared_;
    nlohmann::json& record = static_cast<ParsedJson&>(*parsed).value;
    add_id(ids_, record);
    if (!nested_.empty() && record.is_object())
        if (const auto nested = record.find(nested_); nested != record.end() && nested->is_array())
            for (const auto& element : *nested) add_id(nested_ids_, element);
    return store_.add(std::move(record), text);
}

// A member that is no array: its value's fault, or what it is instead.
util::Result<void> ArchiveLoose::whole(std::string_view text) {
    auto value = LooseReader::read(text);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::unexpected(fmt::format("invalid type: {}, expected a sequence", value->type_name()));
}

void ArchiveLoose::reset() {
    StoredArrayMember::reset();
    ids_.clear();
    nested_ids_.clear();
}

}  // namespace fakton::backup
