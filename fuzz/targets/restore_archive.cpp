// A backup archive the user picked for a restore: gzip, tar, the members' names and sizes, and
// the invoices, UPO data and synchronisation state members split and read as they arrive.
#include "fuzz.hpp"

#include <filesystem>
#include <string_view>

#include "backup/restore_archive.hpp"
#include "backup/record_member.hpp"
#include "backup/restore_invoices.hpp"
#include "backup/restore_upo.hpp"

namespace {

// Attachment names still go through is_plain_relative_name, and its answer is what begin reports;
// the contents are dropped, so this stage stores nothing.
struct Discard final : fakton::backup::AttachmentStage {
    bool begin(std::string_view filename) override { return fakton::backup::is_plain_relative_name(filename); }
    void write(std::string_view) override {}
    void end() override {}
};

}  // namespace

// Builds the record readers over temporary spools, streams the whole input through them in one
// call, then reads every kept row back. Results are discarded: a refused archive or an unreadable
// row is an ordinary outcome here.
void fuzz_one(std::string_view input) {
    Discard stage;
    const fakton::backup::ArchiveLimits limits{.expansion = 100, .allowance = 4 << 20, .attachment = 1 << 20};
    auto spool = fakton::backup::Spool::open(std::filesystem::temp_directory_path());
    if (!spool) return;
    // The values are the restore's check, not the reading's.
    fakton::backup::ArchiveInvoices invoices(std::move(*spool), nullptr);
    // Each reader takes its spools by move, so none can be shared; failing to open one ends the
    // run quietly, since that says nothing about the input.
    auto upo_spool = fakton::backup::Spool::open(std::filesystem::temp_directory_path());
    if (!upo_spool) return;
    fakton::backup::ArchiveUpoData upo_data(std::move(*upo_spool));
    auto cursors = fakton::backup::Spool::open(std::filesystem::temp_directory_path());
    auto numbers = fakton::backup::Spool::open(std::filesystem::temp_directory_path());
    if (!cursors || !numbers) return;
    using State = fakton::backup::SyncStateExport;
    fakton::backup::RecordPair<State, fakton::backup::SyncStateRow, fakton::backup::SyncedNumberRow> sync_state(
        fakton::backup::kSyncStateMember, "Nieprawidłowe dane synchronizacji", std::move(*cursors), std::move(*numbers),
        &State::sync_state, &State::synced_numbers);
    // Only pointers are passed, so the three readers must outlive this call. Reading back starts
    // only once the whole archive was accepted.
    if (!fakton::backup::read_archive_bytes(input, stage, limits,
                                            {.invoices = &invoices, .upo_data = &upo_data, .sync_state = &sync_state}))
        return;
    for (std::size_t n = 0; n < invoices.size(); ++n) (void)invoices.read(n);
    for (std::size_t n = 0; n < upo_data.size(); ++n) (void)upo_data.read(n);
    (void)sync_state.first().each([](const auto&) -> fakton::util::Result<void> { return {}; });
    (void)sync_state.second().each([](const auto&) -> fakton::util::Result<void> { return {}; });
}
