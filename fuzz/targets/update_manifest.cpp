// An update manifest from the update service, read for one platform; a version it accepts
// prints back as itself.
#include <string_view>

#include "updates/update_feed.hpp"
#include "fuzz.hpp"

void fuzz_one(std::string_view input) {
    auto manifest = fakton::updates::read_manifest(input, "linux-x86_64");
    if (!manifest) return;
    if (fakton::updates::to_string(manifest->version) != manifest->version_text) __builtin_trap();
    if (const auto& package = manifest->package;
        package && (package->size == 0 || package->size > fakton::updates::max_package_bytes))
        __builtin_trap();
}
