/*
 * Turns the bytes of one export ZIP into invoices, in two passes over the same memory. open()
 * walks the entry headers once, skips an entry, plans it or plans it as a failure, and refuses the
 * whole package when the entry count or declared sizes exceed the limits. It then opens a second
 * libarchive reader, which next() moves forward to unpack planned entries one per call. The passes
 * are tied together by the entry index, so both must count headers alike. The bytes are borrowed
 * and must outlive the reader.
 */
#include "ksef_sync/package_reader.hpp"

#include <algorithm>

#include <archive.h>
#include <archive_entry.h>

#include "ksef/upo.hpp"
#include "util/http_client.hpp"
#include "util/log.hpp"
#include "util/text_util.hpp"
#include "util/util.hpp"

namespace fakton::ksef_sync {

// Owns libarchive's handle and frees it on destruction, so a copy would free the handle twice; it
// is held through a unique_ptr instead.
struct PackageReader::Archive {
    archive* a = archive_read_new();
    ~Archive() { archive_read_free(a); }
};

namespace {

auto package_reader_logger() { return util::log::get("app_lib::ksef::sync::export_chunk"); }

std::string archive_error(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "nieznany błąd archiwum";
}

// The seekable reader starts from the central directory: the entries it lists are the
// archive's, whatever local headers lie between them.
util::Result<std::unique_ptr<PackageReader::Archive>> open_archive(std::span<const std::uint8_t> bytes) {
    auto made = std::make_unique<PackageReader::Archive>();
    archive_read_support_format_zip_seekable(made->a);
    // libarchive reads straight from this memory without copying it, so the span must stay valid
    // for as long as the returned reader is used.
    if (archive_read_open_memory(made->a, bytes.data(), bytes.size()) != ARCHIVE_OK)
        return std::unexpected(util::log_and_err("Nie udało się rozpakować ZIP", archive_error(made->a)));
    return made;
}

// A name as a failure may show it: well-formed UTF-8, no control characters, cut short.
std::string shown_name(std::string_view name) {
    return util::excerpt_for_log(util::text_util::to_valid_utf8(name), 120);
}

// Rounds up, so a total just over a limit does not print as equal to it: 104 MiB plus one byte
// gives "105 MiB".
std::string mib(std::uint64_t bytes) { return std::to_string((bytes + (std::uint64_t{1} << 20) - 1) >> 20) + " MiB"; }

}  // namespace

// Ten entries get 64 + 10 × 4 = 104 MiB. The ceiling takes over from 4080 entries, where 64 + 4080
// × 4 is exactly 16384 MiB.
std::uint64_t unpacked_budget(std::size_t invoice_entries) {
    constexpr std::uint64_t per_invoice = std::uint64_t{4} << 20;
    constexpr std::uint64_t ceiling = std::uint64_t{16} << 30;
    return std::min<std::uint64_t>(ceiling, max_entry_bytes + per_invoice * invoice_entries);
}

// Defaulted here and not in the header, because destroying the unique_ptr needs the complete
// Archive type.
PackageReader::PackageReader(PackageReader&&) noexcept = default;
PackageReader& PackageReader::operator=(PackageReader&&) noexcept = default;
PackageReader::~PackageReader() = default;

util::Result<PackageReader> PackageReader::open(std::span<const std::uint8_t> bytes,
                                                std::optional<std::uint32_t> invoice_count) {
    // A count of 3 allows 3 + 16 = 19 entries; a missing count, or one above 10,000, allows
    // 10,016.
    const std::size_t max_entries =
        std::size_t{std::min(invoice_count.value_or(max_package_invoices), max_package_invoices)} +
        extra_package_entries;
    PackageReader reader;
    reader.bytes_ = bytes;
    // An archive of no entries is its end record alone, which the seekable reader does not
    // recognise (it looks for the record after some other byte).
    static constexpr std::uint8_t end_record[] = {'P', 'K', 5, 6};
    // 22 bytes is the size of an end record without a comment. The reader returned here has an
    // empty plan and a null archive_, which next() does not touch because it finds the plan
    // exhausted first.
    if (bytes.size() >= 22 && std::equal(std::begin(end_record), std::end(end_record), bytes.begin())) return reader;
    auto listing = open_archive(bytes);
    if (!listing) return std::unexpected(listing.error());
    std::uint64_t declared_total = 0;
    for (std::size_t index = 0;; ++index) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header((*listing)->a, &entry);
        if (status == ARCHIVE_EOF) break;
        // Tested after the end of the archive, so exactly max_entries entries still pass. Skipped
        // entries count too, which bounds the walk itself.
        if (index >= max_entries) {
            return std::unexpected(util::log_and_err(
                "Nie udało się rozpakować ZIP", "paczka ma więcej wpisów niż dopuszczalne " +
                                                    std::to_string(max_entries) + " (liczba faktur według KSeF: " +
                                                    std::to_string(invoice_count.value_or(max_package_invoices)) +
                                                    ")"));
        }
        // A fatal error on the first header leaves nothing to list, so the package is refused. A
        // later one only ends the listing, and the entries planned before it are kept.
        if (status == ARCHIVE_FATAL && index == 0)
            return std::unexpected(util::log_and_err("Nie udało się rozpakować ZIP", archive_error((*listing)->a)));
        if (status < ARCHIVE_WARN) {
            const std::string error = archive_error((*listing)->a);
            package_reader_logger()->error("Nie udało się odczytać wpisu {} z archiwum ZIP: {} — pominięto wpis", index,
                                           error);
            reader.planned_.push_back({.index = index,
                                       .file_name = "<entry " + std::to_string(index) + ">",
                                       .ksef_number = std::nullopt,
                                       .error = error,
                                       .declared = 0});
            if (status == ARCHIVE_FATAL) break;
            continue;
        }
        // The UTF-8 form when the archive gives one, else the bytes as stored; a KSeF number is
        // ASCII either way.
        const char* raw_name = archive_entry_pathname_utf8(entry);
        if (raw_name == nullptr) raw_name = archive_entry_pathname(entry);
        const std::string name = raw_name ? raw_name : "";
        if (raw_name == nullptr) {
            package_reader_logger()->error("Nie udało się odczytać nazwy wpisu {} z archiwum ZIP — pominięto wpis",
                                           index);
            reader.planned_.push_back({.index = index,
                                       .file_name = "<entry " + std::to_string(index) + ">",
                                       .ksef_number = std::nullopt,
                                       .error = "nazwa wpisu jest nieczytelna",
                                       .declared = 0});
            continue;
        }
        // These entries stay out of the plan, so they are neither counted by invoice_entries() nor
        // reported as failures. The suffix test is case-sensitive: "X.XML" is skipped.
        if (name.size() < 4 || name.starts_with("_") || !name.ends_with(".xml") ||
            archive_entry_filetype(entry) == AE_IFDIR) {
            package_reader_logger()->debug("Skipping non-invoice file in export ZIP: {}", shown_name(name));
            continue;
        }
        const std::string stem = name.substr(0, name.size() - 4);
        if (!ksef::has_ksef_number_form(stem)) {
            const std::string shown = shown_name(name);
            package_reader_logger()->error("Nazwa wpisu {} w archiwum ZIP nie jest numerem KSeF ({}) — pominięto plik",
                                           index, shown);
            // A misnamed .xml file is planned as a failure and not skipped, so the caller hears of
            // it from next().
            reader.planned_.push_back({.index = index,
                                       .file_name = shown,
                                       .ksef_number = std::nullopt,
                                       .error = "nazwa pliku nie jest numerem KSeF",
                                       .declared = 0});
            continue;
        }
        // An entry without a stated size is charged the full 64 MiB towards the package total.
        const std::uint64_t declared = archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0
                                           ? static_cast<std::uint64_t>(archive_entry_size(entry))
                                           : max_entry_bytes;
        // The cap keeps the sum from overflowing and lets an oversized entry fail alone in next():
        // a single entry declaring 1 GiB adds 64 MiB + 1 byte, within the 68 MiB budget for one
        // entry.
        declared_total += std::min<std::uint64_t>(declared, max_entry_bytes + 1);
        reader.planned_.push_back(
            {.index = index, .file_name = name, .ksef_number = stem, .error = {}, .declared = declared});
    }
    const std::uint64_t budget = unpacked_budget(reader.planned_.size());
    if (declared_total > budget) {
        return std::unexpected(util::log_and_err(
            "Nie udało się rozpakować ZIP", "pliki faktur w paczce zajmują po rozpakowaniu " + mib(declared_total) +
                                                ", a dopuszczalne jest " + mib(budget) + " dla " +
                                                std::to_string(reader.planned_.size()) + " plików"));
    }
    // The listing reader only moves forward and is already past the entries, so unpacking needs a
    // new one that starts at the first header.
    auto unpacking = open_archive(bytes);
    if (!unpacking) return std::unexpected(unpacking.error());
    reader.archive_ = std::move(*unpacking);
    return reader;
}

std::optional<std::expected<PackageInvoice, PackageEntryFailure>> PackageReader::next() {
    if (next_planned_ == planned_.size()) return std::nullopt;
    // The position moves on before anything can fail, so a failed entry is reported once and the
    // following call takes the next one.
    Planned& planned = planned_[next_planned_++];
    auto failed = [&](std::string error) {
        return std::unexpected(PackageEntryFailure{.file_name = std::move(planned.file_name), .error = std::move(error)});
    };
    if (!planned.ksef_number) return failed(std::move(planned.error));
    // The unpacking pass walks the same listing; entries that are not invoices are passed by.
    archive_entry* entry = nullptr;
    // With planned indexes 1 and 3, one call reads headers 0 and 1 and the next reads 2 and 3.
    // Moving to a header discards the unread data of the entry before it.
    while (next_index_ <= planned.index) {
        const int status = archive_read_next_header(archive_->a, &entry);
        ++next_index_;
        if (status < ARCHIVE_WARN) return failed(archive_error(archive_->a));
    }
    const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(planned.declared, max_entry_bytes));
    std::string text;
    std::optional<std::string> error;
    char buffer[64 * 1024];
    for (;;) {
        const la_ssize_t got = archive_read_data(archive_->a, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            error = archive_error(archive_->a);
            break;
        }
        // Tested before the append, so the text held never exceeds the limit. An entry that
        // declares 100 bytes and yields 150 in one block fails here with nothing appended.
        if (text.size() + static_cast<std::size_t>(got) > limit) {
            error = planned.declared > max_entry_bytes
                        ? "wpis przekracza " + std::to_string(max_entry_bytes >> 20) + " MiB"
                        : "wpis jest dłuższy niż zapowiedziane " + std::to_string(planned.declared) + " B";
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    if (!error && !util::text_util::is_valid_utf8(text)) error = "zawartość nie jest poprawnym tekstem UTF-8";
    if (error) {
        package_reader_logger()->error("Nie udało się odczytać XML z archiwum ({}): {} — pominięto plik",
                                       planned.file_name, *error);
        return failed(std::move(*error));
    }
    return PackageInvoice{.file_name = std::move(planned.file_name),
                          .ksef_number = std::move(*planned.ksef_number),
                          .xml = std::move(text)};
}

}  // namespace fakton::ksef_sync
