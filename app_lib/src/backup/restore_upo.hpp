#pragma once

// The UPO data of a backup archive ("upo_data.json", every receipt's document with it) read
// as the member arrives, each element checked as it completes and kept (backup/array_member)
// until the transaction writes it.

#include <cstddef>
#include <string_view>

#include "backup/array_member.hpp"
#include "backup/backup_archive.hpp"
#include "backup/spool.hpp"
#include "util/error.hpp"

namespace fakton::backup {

class ArchiveUpoData final : public StoredArrayMember<UpoDataExport> {
public:
    explicit ArchiveUpoData(Spool spool, std::size_t keep_bytes = kKeepBytes)
        : StoredArrayMember(kUpoDataMember, "Nieprawidłowe dane UPO", std::move(spool), keep_bytes) {}
    ~ArchiveUpoData() override { stop_workers(); }
    static constexpr std::size_t kKeepBytes = std::size_t{16} << 20;

private:
    struct Parsed;
    [[nodiscard]] util::Result<std::unique_ptr<ArrayMember::Parsed>> parse(std::string_view text) const override;
    util::Result<void> accept(std::unique_ptr<ArrayMember::Parsed> parsed, std::string_view text) override;
    util::Result<void> whole(std::string_view text) override;
};

}  // namespace fakton::backup
