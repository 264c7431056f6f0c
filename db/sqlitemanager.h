// The process-wide database manager: opens the per-day databases and keeps
// them open for reuse, keyed by full path, closing the least recently used
// one beyond a limit. Its worker thread only waits for its stop request.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "db/sqlitedb.h"
#include "xlib/xobject.h"
#include "xlib/xthread.h"

class CSQLiteManager : public xThread, public xSingleInstance<CSQLiteManager> {
 public:
  // Connections kept open for reuse. Each holds up to four descriptors (the
  // file, its log, its index and a journal); idle ones cost no page cache.
  static constexpr std::size_t kDefaultMaxOpen = 32;

  CSQLiteManager();
  ~CSQLiteManager() override;

  // The folder the dialog last exported from, already ending in a
  // separator: what a request that names no folder reads. A run takes its
  // copy once, at its start, and never sets it.
  void SetDBPath(const std::string& folder);
  std::string GetDBPath();

  // The connection for a file inside `folder` (ending in a separator): its
  // own request's folder, never one shared by runs. Cached, newly
  // opened, or null when the file is missing or cannot be opened. The
  // connection stays the manager's; hand it back with ReleaseSQLDb.
  // When the file exists but cannot be opened, *openError (if given) gets
  // the database's reason; it stays empty for a missing file. A cached
  // connection whose file changed since it was opened (replaced or written
  // by something that ignores the database's locks) is opened again, so no
  // page of the earlier content is served from its cache.
  SQLiteDb* GetSQLDb(const std::string& folder, const std::string& name,
                     std::string* openError = nullptr);
  // discard: the connection's view of the file can no longer be trusted
  // (its file changed while it was read); it is closed once nobody borrows
  // it, and the next GetSQLDb opens the file afresh.
  void ReleaseSQLDb(SQLiteDb* db, bool discard = false);

  void CloseAll();
  std::size_t OpenCount();
  // At least 1; also kept within what the descriptor limit allows.
  void SetMaxOpen(std::size_t maxOpen);
  std::size_t GetMaxOpen();

 protected:
  void Run() override;

 private:
  struct Entry {
    std::unique_ptr<SQLiteDb> db;
    int borrowed = 0;
    bool discard = false;  // close when the last borrower hands it back
    std::list<std::string>::iterator lruPos;
  };
  void EvictIdle();
  void Discard(std::map<std::string, Entry>::iterator it);

  xCriticalSection lock_;
  std::map<std::string, Entry> connections_;
  std::list<std::string> lru_;  // most recently used first
  std::string dbPath_;
  std::size_t maxOpen_ = kDefaultMaxOpen;
};
