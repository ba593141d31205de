#pragma once

// Scratch space of a benchmark run: one directory under TMPDIR (or /tmp when it is unset),
// removed with everything in it when the program ends, whichever way it returns.

#include <filesystem>
#include <string_view>

namespace fakton::bench {

// The run's directory, created on first use; "fakton-bench-{name}-XXXXXX" under TMPDIR.
// Removed at exit (after the statics built later, such as open pools, are gone).
const std::filesystem::path& scratch_root(std::string_view name);

// A new empty directory inside the run's directory.
std::filesystem::path scratch_dir(std::string_view name, std::string_view sub);

}  // namespace fakton::bench
