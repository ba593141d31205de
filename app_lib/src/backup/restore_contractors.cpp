#include "backup/restore_contractors.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/fmt/fmt.h>

#include "backup/backup_archive.hpp"
#include "backup/restore_loose.hpp"
#include "commands/restore_rows.hpp"
#include "records/json_record.hpp"

namespace fakton::backup {

namespace m = db::models;

namespace {

std::string not_an_object(std::size_t number) { return fmt::format("element {} nie jest obiektem", number); }

// The element as the restore writes it: its defective values replaced, noted in `warnings`.
util::Result<m::Contractor> read_element(nlohmann::json element, std::size_t number,
                                         commands::RestoreWarnings& warnings) {
    if (!element.is_object()) return std::unexpected(not_an_object(number));
    commands::sanitize_contractor_value(element, warnings);
    return records::read_json_value<m::Contractor>(element);
}

// What a worker made of an element: its contractor (or why not), and the warnings its reading
// noted, for the reading thread to add in the array's order.
struct ParsedContractor final : ArrayMember::Parsed {
    bool object = true;
    util::Result<m::Contractor> contractor;
    commands::RestoreWarnings warnings;
};

}  // namespace

util::Result<m::Contractor> ContractorReader::read(std::string_view text, const TextRelease& /*release*/) {
    auto element = LooseReader::read(text);
    if (!element) return std::unexpected(std::move(element.error()));
    // Its warnings were given when it was first read.
    commands::RestoreWarnings again;
    return read_element(std::move(*element), 1, again);
}

util::Result<m::Contractor> ContractorReader::reread(std::string_view text) {
    auto element = LooseReader::reread(text);
    if (!element) return std::unexpected(std::move(element.error()));
    commands::RestoreWarnings again;
    return read_element(std::move(*element), 1, again);
}

ArchiveContractors::ArchiveContractors(Spool spool, std::size_t keep_bytes)
    : StoredArrayMember(kContractorsMember, "Nieprawidłowe dane kontrahentów", std::move(spool), keep_bytes) {}

// On a worker: the element read and its defective values replaced, its warnings kept for
// `accept`.
util::Result<std::unique_ptr<ArrayMember::Parsed>> ArchiveContractors::parse(std::string_view text,
                                                                              const TextRelease& /*release*/) const {
    auto element = LooseReader::read(text);
    if (!element) return std::unexpected(std::move(element.error()));
    auto out = std::make_unique<ParsedContractor>();
    out->object = element->is_object();
    if (out->object) out->contractor = read_element(std::move(*element), 0, out->warnings);
    return out;
}

// On the reading thread, so that the warnings keep the array's order.
util::Result<void> ArchiveContractors::accept(std::unique_ptr<ArrayMember::Parsed> parsed, std::string_view text) {
    if (!cleared_) return cleared_;
    auto& read = static_cast<ParsedContractor&>(*parsed);
    if (!read.object) return std::unexpected(not_an_object(store_.size() + 1));
    warnings_.add_from(std::move(read.warnings));
    auto& contractor = read.contractor;
    if (!contractor) return std::unexpected(std::move(contractor.error()));
    ids_.push_back(contractor->id);
    if (!contractor->company_id) shared_.push_back(size());
    return store_.add(std::move(*contractor), text);
}

// A member that is no array: its value's fault, or what it is instead, as the record reader
// names it.
util::Result<void> ArchiveContractors::whole(std::string_view text) {
    auto value = LooseReader::read(text);
    if (!value) return std::unexpected(std::move(value.error()));
    auto all = records::read_json_value<std::vector<m::Contractor>>(*value);
    if (!all) return std::unexpected(std::move(all.error()));
    return std::unexpected(fmt::format("invalid type: {}, expected a sequence", value->type_name()));
}

void ArchiveContractors::reset() {
    StoredArrayMember::reset();
    ids_.clear();
    shared_.clear();
    warnings_ = {};
}

}  // namespace fakton::backup
