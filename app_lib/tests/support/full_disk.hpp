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
};

}  // namespace fakton::test
