#pragma once

// How much memory the C library's allocator keeps for reuse once the program has freed it.

namespace fakton::util {

// glibc's malloc gives threads arenas of their own (up to eight per core) and gives an
// arena's free top back to the system only once it passes the trim threshold. By default that
// threshold follows the largest block freed so far, up to 64 MB: a worker that had written one
// long answer (a list of 100,000 invoices) then kept tens of megabytes it no longer used, every
// worker its own, for the life of the program. With fixed thresholds a block of 128 KiB or
// more is mapped on its own and unmapped when freed, and an arena keeps at most 4 MiB of free
// top. For a program that builds long answers on several threads; false when the allocator
// refused a setting (a sanitizer's allocator does).
bool keep_freed_memory_bounded();

}  // namespace fakton::util
