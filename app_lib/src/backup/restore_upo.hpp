#pragma once

// The UPO data of a backup archive ("upo_data.json", every receipt's document with it) read
// as the member arrives, each element checked as it completes and kept (backup/record_member)
// until the transaction writes it.

#include <cstddef>

#include "backup/backup_archive.hpp"
#include "backup/record_member.hpp"
#include "backup/spool.hpp"

namespace fakton::backup {

class ArchiveUpoData final : public RecordArray<UpoDataExport> {
public:
    static constexpr std::size_t kKeepBytes = std::size_t{16} << 20;
    explicit ArchiveUpoData(Spool spool, std::size_t keep_bytes = kKeepBytes)
        : RecordArray(std::move(spool), kUpoDataMember, "Nieprawidłowe dane UPO", keep_bytes) {}
};

}  // namespace fakton::backup
