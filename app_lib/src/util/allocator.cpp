#include "util/allocator.hpp"

#include <malloc.h>

namespace fakton::util {

bool keep_freed_memory_bounded() {
    // Setting either value turns off glibc's moving thresholds; both are set, so neither keeps
    // whatever it had moved to before this call.
    constexpr int kOwnMappingBytes = 128 << 10;
    constexpr int kKeptTopBytes = 4 << 20;
    // NOLINTBEGIN(concurrency-mt-unsafe): glibc's mallopt takes the allocator's lock; programs
    // call this before their threads start
    const bool mapped = mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes) == 1;
    const bool trimmed = mallopt(M_TRIM_THRESHOLD, kKeptTopBytes) == 1;
    // NOLINTEND(concurrency-mt-unsafe)
    return mapped && trimmed;
}

}  // namespace fakton::util
