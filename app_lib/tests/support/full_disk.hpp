#pragma once

// A full disk for SQLite: while it lives, SQLite's default operating-system layer is one that
// passes everything to the real one, except that writes answer SQLITE_FULL (what SQLite's own
// layer answers for ENOSPC) while the disk is filled. Connections opened before it keep the
// real layer.

namespace fakton::test {

class FullDisk {
public:
    FullDisk();
    ~FullDisk();
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    void fill(bool full);
    // Writes fail as an I/O error whose error number is ENOSPC, as a file system gives that runs
    // out of room while it grows a file ahead of the writes.
    void fail_writes_as_io_error(bool full);
};

}  // namespace fakton::test
