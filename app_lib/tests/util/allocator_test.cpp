#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "util/allocator.hpp"

// What is checked here is glibc's malloc; a sanitizer's allocator takes its place in the
// sanitized build (and refuses its settings), so that build has no such test.
#ifndef __SANITIZE_ADDRESS__

namespace fakton::util {
namespace {

// The process's anonymous resident memory, in bytes.
std::size_t anonymous_resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    std::size_t kib = 0;
    while (status >> key) {
        if (key == "RssAnon:" && status >> kib) return kib << 10;
        status.ignore(1 << 10, '\n');
    }
    return 0;
}

// What a worker does for one long answer: many small records, then the answer's text written
// from them (growing as it is written), then the records dropped, then the text.
void write_long_answer_on_a_thread_of_its_own() {
    std::thread([] {
        std::vector<std::string> records;
        records.reserve(200'000);
        for (std::size_t i = 0; i < records.capacity(); ++i)
            records.emplace_back(24 + i % 200, static_cast<char>('a' + i % 26));
        std::string text;
        for (const std::string& record : records) text.append(record).push_back(',');
        records.clear();
        records.shrink_to_fit();
    }).join();
}

TEST(Allocator, MemoryAThreadFreedAfterALongAnswerGoesBackToTheSystem) {
    ASSERT_TRUE(keep_freed_memory_bounded());
    const std::size_t before = anonymous_resident_bytes();
    ASSERT_GT(before, 0u) << "no RssAnon in /proc/self/status";
    write_long_answer_on_a_thread_of_its_own();
    const std::size_t after = anonymous_resident_bytes();
    const std::size_t kept = after > before ? after - before : 0;
    // The records took about 30 MB and the text about 25 MB. With glibc's moving thresholds
    // (raised by the text's earlier, smaller buffers) the thread's arena kept 26 MB of it.
    EXPECT_LT(kept, std::size_t{8} << 20) << "kept " << (kept >> 20) << " MB";
}

}  // namespace
}  // namespace fakton::util

#endif
