#include "db/sqlitemanager.h"

#include <algorithm>

#include "log/xfilelog.h"
#include "xlib/platform.h"
#include "xlib/xstring.h"

CSQLiteManager::CSQLiteManager() {
  // The log must outlive the manager: touching it first makes it be
  // destroyed after the manager at exit.
  xFileLog::Instance();
  SetMaxOpen(kDefaultMaxOpen);
}

CSQLiteManager::~CSQLiteManager() {
  // The worker only polls its stop flag; stop it before the cache goes.
  RequestStop();
  WaitForExit(INFINITE);
  CloseAll();
}

void CSQLiteManager::SetDBPath(const std::string& folder) {
  xAutoLock guard(&lock_);
  dbPath_ = folder;
}

std::string CSQLiteManager::GetDBPath() {
  xAutoLock guard(&lock_);
  return dbPath_;
}

SQLiteDb* CSQLiteManager::GetSQLDb(const std::string& folder, const std::string& name,
                                   std::string* openError) {
  if (openError != nullptr) openError->clear();
  xFileLog::Instance().WriteLog("CSQLiteManager::GetSQLDb Open %s", name.c_str());
  xAutoLock guard(&lock_);

  // Keyed by the full path: runs over two folders at once each get their
  // own folder's file, never the other's.
  const std::string path = folder + name;
  auto found = connections_.find(path);
  if (found != connections_.end()) {
    Entry& entry = found->second;
    if (entry.borrowed > 0 || entry.db->FileUnchanged()) {
      lru_.splice(lru_.begin(), lru_, entry.lruPos);
      ++entry.borrowed;
      return entry.db.get();
    }
    Discard(found);
  }

  if (!FileExists(path)) return nullptr;

  auto db = std::make_unique<SQLiteDb>();
  if (!db->Open(path)) {
    // Gone between the look and the open: missing, like a day never there.
    if (!FileExists(path)) return nullptr;
    xFileLog::Instance().WriteLog("CSQLiteManager::GetSQLDb Open %s failed", path.c_str());
    if (openError != nullptr) *openError = db->GetOpenError();
    return nullptr;
  }

  lru_.push_front(path);
  Entry& entry = connections_[path];
  entry.db = std::move(db);
  entry.borrowed = 1;
  entry.lruPos = lru_.begin();
  SQLiteDb* result = entry.db.get();
  EvictIdle();
  return result;
}

void CSQLiteManager::ReleaseSQLDb(SQLiteDb* db, bool discard) {
  if (db == nullptr) return;
  xAutoLock guard(&lock_);
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    Entry& entry = it->second;
    if (entry.db.get() != db) continue;
    if (entry.borrowed > 0) --entry.borrowed;
    if (discard) entry.discard = true;
    if (entry.borrowed == 0) {
      if (entry.discard) {
        Discard(it);
      } else {
        // An idle connection keeps its file open but not its page cache, so
        // memory does not grow with the number of days kept open.
        db->ReleaseMemory();
      }
    }
    break;
  }
  EvictIdle();
}

void CSQLiteManager::Discard(std::map<std::string, Entry>::iterator it) {
  it->second.db->Close();
  lru_.erase(it->second.lruPos);
  connections_.erase(it);
}

void CSQLiteManager::EvictIdle() {
  // Least recently used first; connections still borrowed are never closed.
  auto it = lru_.end();
  while (connections_.size() > maxOpen_ && it != lru_.begin()) {
    --it;
    auto found = connections_.find(*it);
    if (found->second.borrowed > 0) continue;
    found->second.db->Close();
    connections_.erase(found);
    it = lru_.erase(it);
  }
}

void CSQLiteManager::CloseAll() {
  xAutoLock guard(&lock_);
  for (auto& [path, entry] : connections_) entry.db->Close();
  connections_.clear();
  lru_.clear();
}

std::size_t CSQLiteManager::OpenCount() {
  xAutoLock guard(&lock_);
  return connections_.size();
}

void CSQLiteManager::SetMaxOpen(std::size_t maxOpen) {
  // Kept connections may use at most half the descriptors the process may
  // open, four each (the day file, its write-ahead log and index, and a
  // journal SQLite may open beside them), so a long range never runs out of
  // them. Counted at three, a run under 24 descriptors now and then lost a
  // day to "unable to open database file" once the run's own files grew.
  const std::size_t fileLimit = xplat::OpenFileLimit();
  if (fileLimit != 0) maxOpen = std::min(maxOpen, fileLimit / 2 / 4);
  xAutoLock guard(&lock_);
  maxOpen_ = std::max<std::size_t>(maxOpen, 1);
  EvictIdle();
}

std::size_t CSQLiteManager::GetMaxOpen() {
  xAutoLock guard(&lock_);
  return maxOpen_;
}

void CSQLiteManager::Run() {
  while (!IsStopped()) WaitForStopSeconds(60);
}
