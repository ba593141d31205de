// The release list from the update service: its readable entries, the newest offer and the
// banner line of its notes.
#include <string_view>

#include "updates/update_feed.hpp"
#include "fuzz.hpp"

void fuzz_one(std::string_view input) {
    using namespace fakton::updates;
    auto entries = read_release_list(input);
    if (!entries) return;
    static const SemVer current = *parse_semver("1.4.2");
    (void)newest_release(*entries, current, installer_suffixes(), "https://fakton.pl/download");
    for (const auto& entry : *entries) (void)summarize_body(entry.body, entry.tag_name);
}
