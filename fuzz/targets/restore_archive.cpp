// A backup archive the user picked for a restore: gzip, tar, the members' names and sizes, and
// the invoices and UPO data members split and read as they arrive.
#include "fuzz.hpp"

#include <filesystem>
#include <string_view>

#include "backup/restore_archive.hpp"
#include "backup/restore_invoices.hpp"
#include "backup/restore_upo.hpp"

namespace {

struct Discard final : fakton::backup::AttachmentStage {
    bool begin(std::string_view filename) override { return fakton::backup::is_plain_relative_name(filename); }
    void write(std::string_view) override {}
    void end() override {}
};

}  // namespace

void fuzz_one(std::string_view input) {
    Discard stage;
    const fakton::backup::ArchiveLimits limits{.expansion = 100, .allowance = 4 << 20, .attachment = 1 << 20};
    auto spool = fakton::backup::Spool::open(std::filesystem::temp_directory_path());
    if (!spool) return;
    // The values are the restore's check, not the reading's.
    fakton::backup::ArchiveInvoices invoices(std::move(*spool), nullptr);
    auto upo_spool = fakton::backup::Spool::open(std::filesystem::temp_directory_path());
    if (!upo_spool) return;
    fakton::backup::ArchiveUpoData upo_data(std::move(*upo_spool));
    if (!fakton::backup::read_archive_bytes(input, stage, limits, {.invoices = &invoices, .upo_data = &upo_data}))
        return;
    for (std::size_t n = 0; n < invoices.size(); ++n) (void)invoices.read(n);
    for (std::size_t n = 0; n < upo_data.size(); ++n) (void)upo_data.read(n);
}
