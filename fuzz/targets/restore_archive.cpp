// A backup archive the user picked for a restore: gzip, tar and the members' names and sizes.
#include "fuzz.hpp"

#include <string_view>

#include "backup/restore_archive.hpp"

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
    (void)fakton::backup::read_archive_bytes(input, stage, limits);
}
