#include "db/readahead.h"

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Sixteen pages of the usual size, at most the largest page: a page read
// never crosses a block. Larger blocks were measured to save nothing more.
constexpr sqlite3_int64 kBlockBytes = 64 * 1024;
// A read of a day walks an index and the table at once (and their inner
// pages): a few blocks keep each walk's current one.
constexpr std::size_t kBlocks = 4;

struct Block {
  char* data = nullptr;
  sqlite3_int64 start = -1;  // -1: holds nothing
  sqlite3_int64 size = 0;
  std::uint64_t used = 0;
};

// Laid out at the start of the space the library gives a file; the platform
// file follows it.
struct ReadAheadFile {
  sqlite3_file base{};
  sqlite3_file* real = nullptr;
  bool blocks = false;  // the main database file: its reads go through blocks
  std::array<Block, kBlocks> cache{};
  std::uint64_t clock = 0;
  sqlite3_int64 size = -1;  // of the file when a block was first read; -1: unknown
};

ReadAheadFile* Own(sqlite3_file* file) { return reinterpret_cast<ReadAheadFile*>(file); }
sqlite3_file* Real(sqlite3_file* file) { return Own(file)->real; }

// What the file holds may change once the connection's locks change (a
// transaction ends, another begins) or when it writes: blocks are kept only
// between such calls. Within a transaction the library relies on the pages
// it reads from the database file staying as they are, as it does with a
// mapping of the file.
void Forget(ReadAheadFile* file) {
  for (Block& block : file->cache) block.start = -1;
  file->size = -1;
}

void Release(ReadAheadFile* file) {
  for (Block& block : file->cache) {
    std::free(block.data);
    block = Block{};
  }
  file->size = -1;
}

int Close(sqlite3_file* file) {
  ReadAheadFile* own = Own(file);
  Release(own);
  const int rc = own->real->pMethods->xClose(own->real);
  own->real->pMethods = nullptr;
  return rc;
}

int Read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  ReadAheadFile* own = Own(file);
  sqlite3_file* real = own->real;
  const sqlite3_int64 start = offset - offset % kBlockBytes;
  if (!own->blocks || amount <= 0 || offset < 0 || offset + amount > start + kBlockBytes) {
    return real->pMethods->xRead(real, out, amount, offset);
  }
  Block* found = nullptr;
  Block* oldest = &own->cache[0];
  for (Block& block : own->cache) {
    if (block.start == start) {
      found = &block;
      break;
    }
    if (block.used < oldest->used) oldest = &block;
  }
  if (found == nullptr) {
    // The file's size bounds the block, so that a read past its end is left
    // to the platform, which says so as it always does. Within a
    // transaction the file may only grow by pages the connection reads
    // from the log, so the size is asked once.
    if (own->size < 0 && real->pMethods->xFileSize(real, &own->size) != SQLITE_OK) {
      own->size = -1;
      return real->pMethods->xRead(real, out, amount, offset);
    }
    const sqlite3_int64 size = own->size;
    if (size <= start) return real->pMethods->xRead(real, out, amount, offset);
    if (oldest->data == nullptr) {
      oldest->data = static_cast<char*>(std::malloc(kBlockBytes));
      if (oldest->data == nullptr) return real->pMethods->xRead(real, out, amount, offset);
    }
    const sqlite3_int64 length = size - start < kBlockBytes ? size - start : kBlockBytes;
    oldest->start = -1;
    if (real->pMethods->xRead(real, oldest->data, static_cast<int>(length), start) != SQLITE_OK) {
      return real->pMethods->xRead(real, out, amount, offset);
    }
    oldest->start = start;
    oldest->size = length;
    found = oldest;
  }
  if (offset + amount > found->start + found->size) {
    return real->pMethods->xRead(real, out, amount, offset);
  }
  found->used = ++own->clock;
  std::memcpy(out, found->data + (offset - start), static_cast<std::size_t>(amount));
  return SQLITE_OK;
}

int Write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  Forget(Own(file));
  return Real(file)->pMethods->xWrite(Real(file), data, amount, offset);
}

int Truncate(sqlite3_file* file, sqlite3_int64 size) {
  Forget(Own(file));
  return Real(file)->pMethods->xTruncate(Real(file), size);
}

int Sync(sqlite3_file* file, int flags) {
  Forget(Own(file));
  return Real(file)->pMethods->xSync(Real(file), flags);
}

int FileSize(sqlite3_file* file, sqlite3_int64* size) {
  return Real(file)->pMethods->xFileSize(Real(file), size);
}

int Lock(sqlite3_file* file, int level) {
  Forget(Own(file));
  return Real(file)->pMethods->xLock(Real(file), level);
}

int Unlock(sqlite3_file* file, int level) {
  // The end of a transaction: memory follows the connections being read,
  // not those kept open.
  Release(Own(file));
  return Real(file)->pMethods->xUnlock(Real(file), level);
}

int CheckReservedLock(sqlite3_file* file, int* reserved) {
  return Real(file)->pMethods->xCheckReservedLock(Real(file), reserved);
}

int FileControl(sqlite3_file* file, int op, void* arg) {
  Forget(Own(file));
  return Real(file)->pMethods->xFileControl(Real(file), op, arg);
}

int SectorSize(sqlite3_file* file) { return Real(file)->pMethods->xSectorSize(Real(file)); }

int DeviceCharacteristics(sqlite3_file* file) {
  return Real(file)->pMethods->xDeviceCharacteristics(Real(file));
}

bool HasShm(sqlite3_file* file) {
  const sqlite3_io_methods* methods = Real(file)->pMethods;
  return methods->iVersion >= 2 && methods->xShmMap != nullptr;
}

int ShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  if (!HasShm(file)) return SQLITE_IOERR_SHMMAP;
  Forget(Own(file));
  return Real(file)->pMethods->xShmMap(Real(file), region, size, extend, out);
}

int ShmLock(sqlite3_file* file, int offset, int count, int flags) {
  if (!HasShm(file)) return SQLITE_IOERR_SHMLOCK;
  // A read transaction of a write-ahead-log file begins and ends here.
  if ((flags & SQLITE_SHM_UNLOCK) != 0) {
    Release(Own(file));
  } else {
    Forget(Own(file));
  }
  return Real(file)->pMethods->xShmLock(Real(file), offset, count, flags);
}

void ShmBarrier(sqlite3_file* file) {
  if (!HasShm(file)) return;
  Forget(Own(file));
  Real(file)->pMethods->xShmBarrier(Real(file));
}

int ShmUnmap(sqlite3_file* file, int deleteFlag) {
  if (!HasShm(file)) return SQLITE_OK;
  Release(Own(file));
  return Real(file)->pMethods->xShmUnmap(Real(file), deleteFlag);
}

// Version 2: without the fetch methods the library never maps the file.
const sqlite3_io_methods kMethods = {2,
                                     Close,
                                     Read,
                                     Write,
                                     Truncate,
                                     Sync,
                                     FileSize,
                                     Lock,
                                     Unlock,
                                     CheckReservedLock,
                                     FileControl,
                                     SectorSize,
                                     DeviceCharacteristics,
                                     ShmMap,
                                     ShmLock,
                                     ShmBarrier,
                                     ShmUnmap,
                                     nullptr,
                                     nullptr};

// Where the platform's file lies after ours, aligned as the library aligns
// what it allocates.
constexpr int kOwnBytes = static_cast<int>((sizeof(ReadAheadFile) + 7) / 8 * 8);

template <bool kSidesReadOnly>
int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  auto* base = static_cast<sqlite3_vfs*>(vfs->pAppData);
  if (kSidesReadOnly &&
      (flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL)) != 0) {
    flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
  }
  // The library gives raw memory: the object begins here, without methods
  // until the platform's file is open.
  auto* own = new (file) ReadAheadFile{};
  own->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kOwnBytes);
  own->real->pMethods = nullptr;
  own->blocks = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  const int rc = base->xOpen(base, name, own->real, flags, outFlags);
  if (rc != SQLITE_OK) {
    // The library closes a file only when it has methods: a half-opened
    // platform file is closed here.
    if (own->real->pMethods != nullptr) own->real->pMethods->xClose(own->real);
    return rc;
  }
  file->pMethods = &kMethods;
  return SQLITE_OK;
}

template <bool kSidesReadOnly>
const char* Register(const char* name) {
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (base == nullptr) return nullptr;
  static sqlite3_vfs vfs = *base;
  vfs.szOsFile = kOwnBytes + base->szOsFile;
  vfs.zName = name;
  vfs.pAppData = base;
  vfs.pNext = nullptr;
  vfs.xOpen = Open<kSidesReadOnly>;
  return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? name : nullptr;
}

}  // namespace

const char* ReadAheadVfs(bool sideFilesReadOnly) {
  // Registered once each, beside the default file system they forward to.
  static const char* const plain = Register<false>("tarnwick-readahead");
  static const char* const readOnly = Register<true>("tarnwick-readonly");
  return sideFilesReadOnly ? readOnly : plain;
}
