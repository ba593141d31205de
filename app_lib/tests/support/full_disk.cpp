/*
 * Wraps SQLite's default VFS and registers the wrapper as the new default, so that writes can be
 * refused on demand. x_open puts a wrapper record in front of the real file in one allocation and
 * fills a method table whose entries forward to that real file. Two global flags, read at each
 * xWrite, choose the failure. Connections opened through the wrapper must be closed before the
 * FullDisk goes, because x_open and x_last_error go through g_real, which the destructor resets.
 */
#include "support/full_disk.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>

namespace fakton::test {
namespace {

std::atomic<bool> g_full{false};
std::atomic<bool> g_io_full{false};
// Null while no FullDisk exists, which the constructor uses as its guard.
sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs{};

// Our file first, the real layer's file right after it in the same allocation.
struct File {
    // Must stay the first member: SQLite passes a sqlite3_file* that is cast back to File*.
    sqlite3_file base;
    sqlite3_io_methods methods;
};

// Adding 1 steps over one whole File, to where the real layer's file begins.
sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<File*>(file) + 1); }
const sqlite3_io_methods& io(sqlite3_file* file) { return *real(file)->pMethods; }

int x_close(sqlite3_file* f) { return io(f).xClose(real(f)); }
int x_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return io(f).xRead(real(f), b, n, o); }
int x_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    // With both flags set, SQLITE_FULL wins. Reads, syncs and truncates still go through.
    if (g_full.load()) return SQLITE_FULL;
    if (g_io_full.load()) return SQLITE_IOERR_WRITE;
    return io(f).xWrite(real(f), b, n, o);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) { return io(f).xTruncate(real(f), size); }
int x_sync(sqlite3_file* f, int flags) { return io(f).xSync(real(f), flags); }
// The error number SQLite records beside an I/O error.
int x_last_error(sqlite3_vfs* vfs, int n, char* text) {
    if (g_io_full.load()) return ENOSPC;
    return g_real->xGetLastError(vfs, n, text);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return io(f).xFileSize(real(f), size); }
int x_lock(sqlite3_file* f, int level) { return io(f).xLock(real(f), level); }
int x_unlock(sqlite3_file* f, int level) { return io(f).xUnlock(real(f), level); }
int x_check_reserved(sqlite3_file* f, int* out) { return io(f).xCheckReservedLock(real(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) { return io(f).xFileControl(real(f), op, arg); }
int x_sector_size(sqlite3_file* f) { return io(f).xSectorSize(real(f)); }
int x_device(sqlite3_file* f) { return io(f).xDeviceCharacteristics(real(f)); }
int x_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    return io(f).xShmMap(real(f), page, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) { return io(f).xShmLock(real(f), offset, n, flags); }
void x_shm_barrier(sqlite3_file* f) { io(f).xShmBarrier(real(f)); }
int x_shm_unmap(sqlite3_file* f, int remove) { return io(f).xShmUnmap(real(f), remove); }
int x_fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** out) { return io(f).xFetch(real(f), o, n, out); }
int x_unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return io(f).xUnfetch(real(f), o, p); }

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* file = reinterpret_cast<File*>(f);
    file->base.pMethods = nullptr;
    real(f)->pMethods = nullptr;
    const int rc = g_real->xOpen(g_real, name, real(f), flags, out_flags);
    // A null table means the real layer has nothing to close, and ours stays null so that SQLite
    // does not call xClose. With a table present the wrapper is installed even if rc is an error,
    // since SQLite then does close the file.
    if (real(f)->pMethods == nullptr) return rc;
    // Copying the table keeps the real iVersion, so SQLite does not call methods the real layer
    // lacks.
    file->methods = *real(f)->pMethods;
    sqlite3_io_methods& m = file->methods;
    m.xClose = x_close;
    m.xRead = x_read;
    m.xWrite = x_write;
    m.xTruncate = x_truncate;
    m.xSync = x_sync;
    m.xFileSize = x_file_size;
    m.xLock = x_lock;
    m.xUnlock = x_unlock;
    m.xCheckReservedLock = x_check_reserved;
    m.xFileControl = x_file_control;
    m.xSectorSize = x_sector_size;
    m.xDeviceCharacteristics = x_device;
    // Shared-memory methods exist from version 2 on, and the fetch pair from version 3.
    if (m.iVersion >= 2) {
        m.xShmMap = x_shm_map;
        m.xShmLock = x_shm_lock;
        m.xShmBarrier = x_shm_barrier;
        m.xShmUnmap = x_shm_unmap;
    }
    if (m.iVersion >= 3) {
        m.xFetch = x_fetch;
        m.xUnfetch = x_unfetch;
    }
    file->base.pMethods = &file->methods;
    return rc;
}

}  // namespace

FullDisk::FullDisk() {
    if (g_real != nullptr) throw std::logic_error("one FullDisk at a time");
    sqlite3_initialize();
    // Has to come before the registration below, or the lookup would return the wrapper itself.
    g_real = sqlite3_vfs_find(nullptr);
    g_vfs = *g_real;
    g_vfs.pNext = nullptr;
    g_vfs.zName = "fakton-full-disk";
    // SQLite allocates this many bytes per open file: with a File of 160 bytes and a real file of
    // 120, 280.
    g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_real->szOsFile;
    g_vfs.xOpen = x_open;
    g_vfs.xGetLastError = x_last_error;
    g_full = false;
    g_io_full = false;
    sqlite3_vfs_register(&g_vfs, 1);
}

FullDisk::~FullDisk() {
    g_full = false;
    g_io_full = false;
    sqlite3_vfs_unregister(&g_vfs);
    // Registering a VFS again with 1 makes it the default once more.
    sqlite3_vfs_register(g_real, 1);
    g_real = nullptr;
}

void FullDisk::fill(bool full) { g_full = full; }

void FullDisk::fail_writes_as_io_error(bool full) { g_io_full = full; }

}  // namespace fakton::test
