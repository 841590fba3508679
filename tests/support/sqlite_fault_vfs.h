/*
 * Puts a thin layer between SQLite and its default VFS: the copied VFS opens the real file behind
 * a wrapper, and the wrapper's methods forward to it. Only write and sync look first at the fault
 * settings, and failures counts the faults they returned. Those settings are static, so every file
 * opened through the VFS shares them. A test creates the object before it opens a database, sets a
 * countdown or full, and closes its connections before the object goes, because SQLite holds a
 * pointer to vfs_.
 */
#pragma once
// A SQLite VFS over the default one that fails the Nth write or sync with an
// I/O error (or a full disk), for tests of what the stores do then.
// Installed as the default VFS for the life of the object.

#include <sqlite3.h>

#include <atomic>
#include <cstring>

struct sqlite_fault_vfs {
  // Countdowns: the write or sync that brings one to 0 fails; below 0 none.
  static inline std::atomic<int> writes_left{-1};
  static inline std::atomic<int> syncs_left{-1};
  static inline std::atomic<int> failures{0};
  // What a write returns when its countdown trips. reset() leaves this value alone, so a change
  // lasts beyond the object.
  static inline int write_error = SQLITE_IOERR_WRITE;
  // While set, every write fails as on a full disk.
  static inline std::atomic<bool> full{false};

  sqlite_fault_vfs() {
    // Looked up before registration, since afterwards the default would be this VFS itself.
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "qz_fault";
    // SQLite allocates this many bytes for each file, so one block holds the wrapper and, right
    // behind it, the base VFS's own file object.
    vfs_.szOsFile = (int)sizeof(wrapped_file) + base_->szOsFile;
    vfs_.pAppData = base_;
    vfs_.xOpen = open;
    sqlite3_vfs_register(&vfs_, 1);
    reset();
  }
  ~sqlite_fault_vfs() {
    sqlite3_vfs_unregister(&vfs_);
    reset();
  }
  static void reset() {
    writes_left = -1;
    syncs_left = -1;
    failures = 0;
    full = false;
  }

 private:
  struct wrapped_file {
    sqlite3_file base;  // our methods
    sqlite3_file *real;
  };

  // A countdown of 2 lets two calls pass (2 to 1, 1 to 0) and fails the third, which leaves -1, so
  // each setting gives one failure. When another thread changes the counter first, the failed
  // exchange reloads v and the loop decides again.
  static bool trip(std::atomic<int> &left) {
    int v = left.load();
    while (v >= 0) {
      if (left.compare_exchange_weak(v, v - 1)) {
        if (v == 0) {
          failures++;
          return true;
        }
        return false;
      }
    }
    return false;
  }
  static sqlite3_file *real(sqlite3_file *f) { return reinterpret_cast<wrapped_file *>(f)->real; }
  static int close(sqlite3_file *f) { return real(f)->pMethods->xClose(real(f)); }
  static int read(sqlite3_file *f, void *b, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), b, n, o); }
  static int write(sqlite3_file *f, const void *b, int n, sqlite3_int64 o) {
    // Checked before the countdown, so writes_left does not move while the disk counts as full.
    if (full) {
      failures++;
      return SQLITE_FULL;
    }
    if (trip(writes_left)) return write_error;
    return real(f)->pMethods->xWrite(real(f), b, n, o);
  }
  static int truncate(sqlite3_file *f, sqlite3_int64 s) { return real(f)->pMethods->xTruncate(real(f), s); }
  static int sync(sqlite3_file *f, int flags) {
    if (trip(syncs_left)) return SQLITE_IOERR_FSYNC;
    return real(f)->pMethods->xSync(real(f), flags);
  }
  static int size(sqlite3_file *f, sqlite3_int64 *s) { return real(f)->pMethods->xFileSize(real(f), s); }
  static int lock(sqlite3_file *f, int l) { return real(f)->pMethods->xLock(real(f), l); }
  static int unlock(sqlite3_file *f, int l) { return real(f)->pMethods->xUnlock(real(f), l); }
  static int check(sqlite3_file *f, int *r) { return real(f)->pMethods->xCheckReservedLock(real(f), r); }
  static int control(sqlite3_file *f, int op, void *a) { return real(f)->pMethods->xFileControl(real(f), op, a); }
  static int sector(sqlite3_file *f) { return real(f)->pMethods->xSectorSize(real(f)); }
  static int device(sqlite3_file *f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
  static int shm_map(sqlite3_file *f, int p, int s, int e, void volatile **m) {
    return real(f)->pMethods->xShmMap(real(f), p, s, e, m);
  }
  static int shm_lock(sqlite3_file *f, int o, int n, int fl) { return real(f)->pMethods->xShmLock(real(f), o, n, fl); }
  static void shm_barrier(sqlite3_file *f) { real(f)->pMethods->xShmBarrier(real(f)); }
  static int shm_unmap(sqlite3_file *f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); }

  // Version 2 includes the shared-memory methods that WAL needs but not the memory-mapping pair,
  // hence the two null entries at the end.
  static inline const sqlite3_io_methods methods = {
      2, close, read, write, truncate, sync, size, lock, unlock, check, control, sector, device,
      shm_map, shm_lock, shm_barrier, shm_unmap, nullptr, nullptr};

  static int open(sqlite3_vfs *vfs, const char *name, sqlite3_file *file, int flags, int *out_flags) {
    auto *base = static_cast<sqlite3_vfs *>(vfs->pAppData);
    auto *w = reinterpret_cast<wrapped_file *>(file);
    w->real = reinterpret_cast<sqlite3_file *>(w + 1);
    // The base gets its own VFS pointer, not ours, because pAppData in our copy was replaced.
    int rc = base->xOpen(base, name, w->real, flags, out_flags);
    // SQLite calls xClose whenever pMethods is set, even after a failed open, so it stays null
    // unless there is a real file to forward to.
    w->base.pMethods = rc == SQLITE_OK && w->real->pMethods ? &methods : nullptr;
    return rc;
  }

  sqlite3_vfs *base_;
  sqlite3_vfs vfs_;
};
