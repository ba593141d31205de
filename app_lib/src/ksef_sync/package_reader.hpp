#pragma once

// Reading an export package's ZIP archive, decrypted and joined: the invoice entries one at a
// time within the package's limits.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace fakton::ksef_sync {

// Above what KSeF serves: one unpacked entry.
inline constexpr std::size_t max_entry_bytes = std::size_t{64} << 20;

// One invoice entry of a package, unpacked.
struct PackageInvoice {
    std::string file_name;    // "{KSeF number}.xml"
    std::string ksef_number;
    std::string xml;
};

// An entry that could not be taken: its name as it may be shown (or "<entry {index}>"), and why.
struct PackageEntryFailure {
    std::string file_name;
    std::string error;
};

// Reads an export package's invoices one entry at a time, so only one entry's text is held.
// The entries are those the central directory lists (what only a local header names is not
// read); their names are only ever compared, never used as paths.
class PackageReader {
public:
    // Lists the archive and checks the package's limits before anything is unpacked: at most
    // `invoice_count` (KSeF's count, itself at most `max_package_invoices`) entries and a few
    // more, and the invoice entries' declared sizes together within
    // `unpacked_budget(invoice entries)`. A package beyond them is refused whole.
    static util::Result<PackageReader> open(std::span<const std::uint8_t> archive,
                                            std::optional<std::uint32_t> invoice_count);

    PackageReader(PackageReader&&) noexcept;
    PackageReader& operator=(PackageReader&&) noexcept;
    ~PackageReader();

    // Entries that count as invoices (read or failed): named "*.xml", not "_*", not folders.
    [[nodiscard]] std::size_t invoice_entries() const { return planned_.size(); }

    // The next invoice entry in the archive's order, or why it could not be taken; nothing
    // after the last.
    std::optional<std::expected<PackageInvoice, PackageEntryFailure>> next();

    struct Archive;  // libarchive's reader

private:
    struct Planned {
        std::size_t index = 0;  // the entry's place in the archive
        std::string file_name;
        std::optional<std::string> ksef_number;  // none: `error` says why the entry is not read
        std::string error;
        std::uint64_t declared = 0;
    };
    PackageReader() = default;

    std::span<const std::uint8_t> bytes_;
    std::vector<Planned> planned_;
    std::size_t next_planned_ = 0;
    std::size_t next_index_ = 0;  // of the unpacking pass
    std::unique_ptr<Archive> archive_;
};

// KSeF puts at most this many invoices in one package, beside a metadata file.
inline constexpr std::uint32_t max_package_invoices = 10'000;
inline constexpr std::size_t extra_package_entries = 16;
// Unpacked bytes allowed to a package with this many invoice entries: a mean of 4 MiB each
// (KSeF takes no invoice over 3 MB) and room for one entry of the largest size, never more
// than 16 GiB.
std::uint64_t unpacked_budget(std::size_t invoice_entries);

}  // namespace fakton::ksef_sync
