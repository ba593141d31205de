#include "backup/restore_upo.hpp"

#include <string>
#include <vector>

#include "records/json_record.hpp"

namespace fakton::backup {

void ArchiveUpoData::reset() { cleared_ = store_.clear(); }

util::Result<void> ArchiveUpoData::element(std::string_view text) {
    if (!cleared_) return cleared_;
    auto record = records::read_json_text<UpoDataExport>(text, text.size() + 1);
    if (!record) return std::unexpected(std::move(record.error()));
    return store_.add(std::move(*record), text);
}

util::Result<void> ArchiveUpoData::whole(std::string_view text) {
    if (!cleared_) return cleared_;
    auto all = records::read_json_text<std::vector<UpoDataExport>>(text, text.size() + 1);
    if (!all) return std::unexpected(std::move(all.error()));
    for (auto& u : *all) {
        const std::string compact = records::write_json_compact(u);
        if (auto kept = store_.add(std::move(u), compact); !kept) return kept;
    }
    return {};
}

}  // namespace fakton::backup
