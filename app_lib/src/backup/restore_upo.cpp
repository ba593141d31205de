/*
 * Turns the text of one UPO element, or of a whole array, into records and adds each to the store
 * together with JSON text for it. An element takes two steps: parse, which is const and leaves the
 * store alone, then accept, which adds the record.
 */
#include "backup/restore_upo.hpp"

#include <string>
#include <vector>

#include "records/json_record.hpp"

namespace fakton::backup {

struct ArchiveUpoData::Parsed final : ArrayMember::Parsed {
    UpoDataExport record;
};

util::Result<std::unique_ptr<ArrayMember::Parsed>> ArchiveUpoData::parse(std::string_view text) const {
    auto record = records::read_json_text<UpoDataExport>(text, text.size() + 1);
    if (!record) return std::unexpected(std::move(record.error()));
    auto out = std::make_unique<Parsed>();
    out->record = std::move(*record);
    return out;
}

util::Result<void> ArchiveUpoData::accept(std::unique_ptr<ArrayMember::Parsed> parsed, std::string_view text) {
    if (!cleared_) return cleared_;
    return store_.add(std::move(static_cast<Parsed&>(*parsed).record), text);
}

util::Result<void> ArchiveUpoData::whole(std::string_view text) {
    if (!cleared_) return cleared_;
    auto all = records::read_json_text<std::vector<UpoDataExport>>(text, text.size() + 1);
    if (!all) return std::unexpected(std::move(all.error()));
    for (auto& u : *all) {
        // The array's text is not split by element, so each record is written out again, before
        // the move below gives it away.
        const std::string compact = records::write_json_compact(u);
        if (auto kept = store_.add(std::move(u), compact); !kept) return kept;
    }
    return {};
}

}  // namespace fakton::backup
