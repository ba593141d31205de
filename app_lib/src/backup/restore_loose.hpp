#pragma once

// The products, templates and recurring schedules of a backup archive, read as their members
// arrive, never held whole: each element of the array is read as the loose readers read it (a
// plain JSON value, a key given twice refused) as soon as it is complete and kept
// (backup/array_member) until the transaction writes it; only the row ids the writing must
// know beforehand stay in memory.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/array_member.hpp"
#include "backup/spool.hpp"
#include "util/error.hpp"

namespace fakton::backup {

struct LooseReader {
    static constexpr bool kReadsAhead = true;
    static util::Result<nlohmann::json> read(std::string_view text, const TextRelease& release = {});
    // A text `read` took before: its plain value alone.
    static util::Result<nlohmann::json> reread(std::string_view text);
};

// An element read as `LooseReader` reads it, for the readers of members whose records are
// plain JSON before anything else.
struct ParsedJson final : ArrayMember::Parsed {
    nlohmann::json value;
};
util::Result<std::unique_ptr<ArrayMember::Parsed>> parse_json_element(std::string_view text);

class ArchiveLoose final : public StoredArrayMember<nlohmann::json, LooseReader> {
public:
    // `member` and `invalid` as `ArrayMember` takes them; `nested`: the key of an array in each
    // record whose elements are rows of their own, their ids gathered too (a template's
    // additional subjects), or empty.
    ArchiveLoose(Spool spool, std::string_view member, std::string_view invalid, std::string nested = {},
                 std::size_t keep_bytes = kKeepBytes)
        : StoredArrayMember(member, invalid, std::move(spool), keep_bytes), nested_(std::move(nested)) {}
    ~ArchiveLoose() override { stop_workers(); }
    // A plain JSON value takes several times its text: few are kept parsed.
    static constexpr std::size_t kKeepBytes = std::size_t{4} << 20;

    // The integer ids of the records that are objects, in archive order.
    [[nodiscard]] const std::vector<std::int64_t>& ids() const { return ids_; }
    // The same of the elements of each record's `nested` array.
    [[nodiscard]] const std::vector<std::int64_t>& nested_ids() const { return nested_ids_; }
    // Each of the two, handed over once, for the writing.
    [[nodiscard]] std::vector<std::int64_t> take_ids() { return std::exchange(ids_, {}); }
    [[nodiscard]] std::vector<std::int64_t> take_nested_ids() { return std::exchange(nested_ids_, {}); }

private:
    void reset() override;
    // The plain value is read from the text once more after its check: no use in releasing it.
    [[nodiscard]] util::Result<std::unique_ptr<ArrayMember::Parsed>> parse(std::string_view text,
                                                                           const TextRelease& release) const override;
    util::Result<void> accept(std::unique_ptr<ArrayMember::Parsed> parsed, std::string_view text) override;
    util::Result<void> whole(std::string_view text) override;

    std::string nested_;
    std::vector<std::int64_t> ids_;
    std::vector<std::int64_t> nested_ids_;
};

}  // namespace fakton::backup
