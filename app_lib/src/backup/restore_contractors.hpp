#pragma once

// The contractors of a backup archive, read as their member arrives, never held whole: each
// element is read as the loose readers read it, its defective values replaced (with their
// warnings, in the array's order), and kept (backup/array_member) until the transaction writes
// it. What the writing must know beforehand stays in memory: the ids, and which contractors
// are shared.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/array_member.hpp"
#include "backup/spool.hpp"
#include "commands/backup_warnings.hpp"
#include "db/models/contractor.hpp"
#include "util/error.hpp"

namespace fakton::backup {

struct ContractorReader {
    static constexpr bool kReadsAhead = true;
    static util::Result<db::models::Contractor> read(std::string_view text, const TextRelease& release = {});
    // A text `read` took before, its repeated keys refused then: not checked for them again.
    static util::Result<db::models::Contractor> reread(std::string_view text);
};

class ArchiveContractors final : public StoredArrayMember<db::models::Contractor, ContractorReader> {
public:
    explicit ArchiveContractors(Spool spool, std::size_t keep_bytes = kKeepBytes);
    ~ArchiveContractors() override { stop_workers(); }
    // A contractor takes a few times its text: few are kept parsed.
    static constexpr std::size_t kKeepBytes = std::size_t{4} << 20;

    // In archive order.
    [[nodiscard]] const std::vector<std::int64_t>& ids() const { return ids_; }
    // The same, handed over once, for the writing.
    [[nodiscard]] std::vector<std::int64_t> take_ids() { return std::exchange(ids_, {}); }
    // The places of the contractors of no company, in archive order: the database's row of the
    // same id must match such a one, which is read again to tell.
    [[nodiscard]] const std::vector<std::size_t>& shared() const { return shared_; }
    // The defective values replaced, in the order they were met.
    [[nodiscard]] commands::RestoreWarnings take_warnings() { return std::move(warnings_); }

private:
    void reset() override;
    [[nodiscard]] util::Result<std::unique_ptr<ArrayMember::Parsed>> parse(std::string_view text,
                                                                           const TextRelease& release) const override;
    util::Result<void> accept(std::unique_ptr<ArrayMember::Parsed> parsed, std::string_view text) override;
    util::Result<void> whole(std::string_view text) override;

    std::vector<std::int64_t> ids_;
    std::vector<std::size_t> shared_;
    commands::RestoreWarnings warnings_;
};

}  // namespace fakton::backup
