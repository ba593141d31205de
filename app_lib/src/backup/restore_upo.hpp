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

class ArchiveUpoData final : public ArrayMember {
public:
    explicit ArchiveUpoData(Spool spool, std::size_t keep_bytes = kKeepBytes)
        : ArrayMember(kUpoDataMember, "Nieprawidłowe dane UPO"), store_(std::move(spool), keep_bytes) {}
    ArchiveUpoData(const ArchiveUpoData&) = delete;
    ArchiveUpoData& operator=(const ArchiveUpoData&) = delete;
    ArchiveUpoData(ArchiveUpoData&&) = delete;
    ArchiveUpoData& operator=(ArchiveUpoData&&) = delete;
    ~ArchiveUpoData() override { stop_workers(); }
    static constexpr std::size_t kKeepBytes = std::size_t{16} << 20;

    [[nodiscard]] std::size_t size() const { return store_.size(); }
    // The element at `index` (each one read once, in order).
    util::Result<UpoDataExport> read(std::size_t index) { return store_.read(index); }
    [[nodiscard]] std::size_t kept() const { return store_.kept(); }

private:
    struct Parsed;
    void reset() override;
    [[nodiscard]] util::Result<std::unique_ptr<ArrayMember::Parsed>> parse(std::string_view text) const override;
    util::Result<void> accept(std::unique_ptr<ArrayMember::Parsed> parsed, std::string_view text) override;
    util::Result<void> whole(std::string_view text) override;

    ElementStore<UpoDataExport> store_;
    util::Result<void> cleared_;
};

}  // namespace fakton::backup
