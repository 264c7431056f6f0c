#include "db/sqlitedb.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <random>

#include "db/readahead.h"
#include "log/xfilelog.h"
#include "xlib/platform.h"

// ---------------------------------------------------------------- statement

static_assert(SQLiteStatement::kTypeInteger == SQLITE_INTEGER &&
              SQLiteStatement::kTypeFloat == SQLITE_FLOAT &&
              SQLiteStatement::kTypeText == SQLITE_TEXT &&
              SQLiteStatement::kTypeBlob == SQLITE_BLOB &&
              SQLiteStatement::kTypeNull == SQLITE_NULL);

SQLiteStatement::SQLiteStatement(const std::string& sql, sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
  handle_.reset(raw);
  lastResult_ = rc;
  if (rc != SQLITE_OK) {
    // A statement that cannot be prepared is still handed out; the failure is
    // reported through Failed() and in the log, never on standard output,
    // which a front end keeps for its own lines (tarnwick-cli's progress).
    failed_ = true;
    handle_.reset();
    const char* error = db != nullptr ? sqlite3_errmsg(db) : "no connection";
    xFileLog::Instance().WriteLog("SQLiteStatement::SQLiteStatement ,error=%s", error);
  }
}

SQLiteStatement::~SQLiteStatement() { Finalize(); }

bool SQLiteStatement::BindText(int index, std::string_view text) {
  if (handle_ == nullptr) return false;
  int rc = sqlite3_bind_text64(handle_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  lastResult_ = rc;
  return rc == SQLITE_OK;
}

bool SQLiteStatement::Reset() {
  if (handle_ == nullptr) return false;
  // The result repeats the last step's error, which Failed() already told.
  sqlite3_reset(handle_.get());
  failed_ = false;
  lastResult_ = SQLITE_OK;
  return true;
}

int SQLiteStatement::GetColumnType(int column) {
  if (handle_ == nullptr) return 0;
  return sqlite3_column_type(handle_.get(), column);
}

bool SQLiteStatement::Step() {
  if (handle_ == nullptr) return false;
  int rc = sqlite3_step(handle_.get());
  lastResult_ = rc;
  if (rc == SQLITE_ROW) return true;
  // The end of the rows is not a failure; anything else (busy, I/O error, a
  // corrupt page) is, and must not pass for a short result.
  if (rc != SQLITE_DONE) failed_ = true;
  return false;
}

std::string SQLiteStatement::GetColumnText(int column) {
  return std::string(GetColumnTextView(column));
}

std::string_view SQLiteStatement::GetColumnTextView(int column) {
  if (handle_ == nullptr) return {};
  const unsigned char* text = sqlite3_column_text(handle_.get(), column);
  if (text == nullptr) return {};
  int bytes = sqlite3_column_bytes(handle_.get(), column);
  return std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(bytes));
}

const void* SQLiteStatement::GetColumnBlob(int column, int& length) {
  length = 0;
  if (handle_ == nullptr) return nullptr;
  // Blob first, then its size: asking for the size first may convert the
  // value and invalidate the pointer.
  const void* data = sqlite3_column_blob(handle_.get(), column);
  length = data != nullptr ? sqlite3_column_bytes(handle_.get(), column) : 0;
  return data;
}

SQLiteColumn SQLiteStatement::Column(int column) {
  return SQLiteColumn(handle_ != nullptr ? sqlite3_column_value(handle_.get(), column) : nullptr);
}

void SQLiteStatement::Finalize() { handle_.reset(); }

// The library calls these values unprotected: they may be read without its
// lock, which a connection of one thread at a time does not need.
int SQLiteColumn::Type() const { return value_ != nullptr ? sqlite3_value_type(value_) : 0; }

std::string_view SQLiteColumn::TextView() const {
  if (value_ == nullptr) return {};
  const unsigned char* text = sqlite3_value_text(value_);
  if (text == nullptr) return {};
  const int bytes = sqlite3_value_bytes(value_);
  return std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(bytes));
}

const void* SQLiteColumn::Blob(int& length) const {
  length = 0;
  if (value_ == nullptr) return nullptr;
  // Bytes first, then their count, as with a statement's columns.
  const void* data = sqlite3_value_blob(value_);
  length = data != nullptr ? sqlite3_value_bytes(value_) : 0;
  return data;
}

// --------------------------------------------------------------- connection

SQLiteDb::SQLiteDb() = default;

SQLiteDb::~SQLiteDb() { Close(); }

namespace {

// How long a statement waits for another connection's lock before the day
// fails with "database is locked": a recorder's commit, a checkpoint or
// another exporter's journal-mode switch holds one for milliseconds, a slow
// disk for a second or so; a writer that keeps its lock longer is stuck, and
// its day should fail in seconds, not hang the run.
constexpr int kBusyTimeoutMs = 5000;

// No shared cache: every day file has one connection, so it would share
// nothing and only add a lock round to every step of every row.
constexpr int kCommonFlags = SQLITE_OPEN_NOMUTEX;

// The pages a connection keeps. Its file system reads the database file in
// blocks, so a page not kept costs a copy, not a read call; a large cache
// only costs memory to fill and give back, day after day: with 1,000 pages
// a month's export of one device took more than twice as long.
constexpr const char* kCacheSizePragma = "PRAGMA cache_size=64;";

bool ExecPragma(sqlite3* db, const char* sql) {
  char* error = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
  if (error != nullptr) sqlite3_free(error);
  return rc == SQLITE_OK;
}

// The switch to write-ahead logging reads the header, then upgrades its read
// lock to write it. The library does not wait for that upgrade (waiting
// could deadlock two connections that both hold a read lock), so when
// another exporter switches the same day at that instant it fails at once
// with SQLITE_BUSY. The switch holds nothing between tries, so it is simply
// tried again, within the same time a statement would wait.
bool SwitchToWal(sqlite3* db) {
  const std::uint64_t start = xplat::MonotonicMs();
  std::uint32_t pause = 1;
  while (true) {
    if (ExecPragma(db, "PRAGMA journal_mode=WAL;")) return true;
    if ((sqlite3_extended_errcode(db) & 0xFF) != SQLITE_BUSY ||
        xplat::MonotonicMs() - start >= static_cast<std::uint64_t>(kBusyTimeoutMs)) {
      return false;
    }
    xplat::SleepMs(pause);
    pause = std::min<std::uint32_t>(pause * 2, 50);
  }
}

// A file URI for the path with the characters URIs reserve escaped, and one
// query parameter.
std::string FileUri(const std::string& path, const char* parameter) {
  static const char kHex[] = "0123456789ABCDEF";
  // An empty authority, so a path starting with "//" is not taken for a host.
  std::string uri = !path.empty() && path[0] == '/' ? "file://" : "file:";
  for (unsigned char c : path) {
    if (c == '%' || c == '?' || c == '#' || c < 0x20 || c >= 0x7F) {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    } else {
      uri += static_cast<char>(c);
    }
  }
  return uri + "?" + parameter;
}

// Whether reading the file as immutable gives exactly its committed rows:
// it must be in write-ahead-log mode (header bytes 18 and 19 are 2), with no
// log content beside it and no rollback journal that a writer left behind.
bool ImmutableReadIsSafe(const std::string& path) {
  std::string header;
  if (!xplat::ReadFileStart(path, 20, &header) || header.size() != 20 || header[18] != 2 ||
      header[19] != 2) {
    return false;
  }
  for (const char* side : {"-wal", "-journal"}) {
    const xplat::FileStamp stamp = xplat::GetFileStamp(path + side);
    if (stamp.exists && stamp.size > 0) return false;
  }
  return true;
}

bool IsAccessFailure(int extendedCode) {
  const int primary = extendedCode & 0xFF;
  return primary == SQLITE_CANTOPEN || primary == SQLITE_READONLY;
}

}  // namespace

bool SQLiteDb::OpenHandle(const std::string& name, int flags, const char* vfs) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags | kCommonFlags, vfs);
  // Owned before the result is looked at, so a half-failed open is released.
  handle_.reset(raw);
  if (rc != SQLITE_OK) return false;
  sqlite3_busy_timeout(handle_.get(), kBusyTimeoutMs);
  return true;
}

int SQLiteDb::FailOpen() {
  const int code = handle_ != nullptr ? sqlite3_extended_errcode(handle_.get()) : SQLITE_NOMEM;
  openError_ = handle_ != nullptr ? GetErrorMsg() : "out of memory";
  handle_.reset();
  return code;
}

bool SQLiteDb::Open(const std::string& path) {
  Close();
  openError_.clear();
  path_ = path;
  readOnly_ = false;
  immutable_ = false;

  // SQLite takes file names in UTF-8; an empty name would open a temporary
  // database instead of failing.
  const std::string sqlitePath = xplat::PathForSqlite(path);
  if (sqlitePath.empty()) {
    openError_ = "cannot convert the file name";
    return false;
  }
  // Never with the create flag: a day file deleted after it was looked for
  // must not come back as an empty database.
  const char* vfs = ReadAheadVfs(false);
  if (vfs == nullptr) {
    openError_ = "cannot register the file system";
    return false;
  }
  if (!OpenHandle(sqlitePath, SQLITE_OPEN_READWRITE, vfs)) {
    FailOpen();
    return false;
  }
  if (sqlite3_db_readonly(handle_.get(), "main") != 1) {
    if (ApplyPragmas(true)) return Opened();
    // The journal-mode switch creates its files beside the day file; where
    // they cannot be made (a folder this process may not write, read-only
    // media) the file is read as it is instead, as a read-only file is.
    if (!IsAccessFailure(FailOpen())) return false;
  }
  return OpenReadOnlyHandle(path, sqlitePath);
}

bool SQLiteDb::OpenReadOnly(const std::string& path) {
  Close();
  openError_.clear();
  path_ = path;
  readOnly_ = false;
  immutable_ = false;
  const std::string sqlitePath = xplat::PathForSqlite(path);
  if (sqlitePath.empty()) {
    openError_ = "cannot convert the file name";
    return false;
  }
  return OpenReadOnlyHandle(path, sqlitePath);
}

bool SQLiteDb::OpenReadOnlyHandle(const std::string& path, const std::string& sqlitePath) {
  // A file this process may not write. Opened read-write, the library would
  // still make a log and index beside it that its owner may not write.
  handle_.reset();
  readOnly_ = true;
  // The log, index and journal files beside a day file are made by the
  // first connection that needs them, owned by its user. A connection that
  // may only read must never make them: a file left by a reader that the
  // recorder may not write stops the recorder. This file system opens them
  // only if they are there, and only for reading; it is used with
  // readonly_shm=1, which does the same for the index. Null when it cannot
  // be registered, and read-only opens then fail rather than risk making
  // files.
  const char* vfs = ReadAheadVfs(true);
  if (vfs == nullptr) {
    openError_ = "cannot open the file read-only";
    return false;
  }
  if (OpenHandle(FileUri(sqlitePath, "readonly_shm=1"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                 vfs) &&
      ApplyPragmas(false)) {
    return Opened();
  }
  // A write-ahead-log file whose log and index are not there (nobody has it
  // open, and this process may not make them): read as immutable, but only
  // where that cannot miss or mix in rows.
  if (IsAccessFailure(FailOpen()) && ImmutableReadIsSafe(path)) {
    const std::string reason = openError_;
    if (OpenHandle(FileUri(sqlitePath, "immutable=1"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                   vfs) &&
        ApplyPragmas(false)) {
      immutable_ = true;
      return Opened();
    }
    FailOpen();
    openError_ = reason;
  }
  readOnly_ = false;
  return false;
}

bool SQLiteDb::Opened() {
  openError_.clear();
  // Taken after the journal-mode switch, which writes the file.
  stamp_ = xplat::GetFileStamp(path_);
  return true;
}

bool SQLiteDb::FileUnchanged() const {
  return handle_ != nullptr && xplat::GetFileStamp(path_) == stamp_;
}

bool SQLiteDb::ApplyPragmas(bool switchJournal) {
  sqlite3* db = handle_.get();
  if (switchJournal) {
    if (!SwitchToWal(db)) return false;
  } else {
    // Reading the schema proves the file is a database before any day's rows
    // are asked for.
    if (!ExecPragma(db, "PRAGMA schema_version;")) return false;
  }
  return ExecPragma(db, "PRAGMA wal_autocheckpoint=100;") && ExecPragma(db, kCacheSizePragma);
}

bool SQLiteDb::Close() {
  if (handle_ == nullptr) return true;
  Commit();
  const bool wroteLog = !readOnly_ && !immutable_;
  int rc = sqlite3_close_v2(handle_.release());
  readOnly_ = false;
  immutable_ = false;
  if (wroteLog) RemoveLeftLog();
  return rc == SQLITE_OK;
}

void SQLiteDb::RemoveLeftLog() const {
  // The last connection to close a day removes its log and index. Two
  // connections that close at the same instant (two exporters finishing the
  // same day) each still see the other open, and both leave the files. Opened
  // and closed again a moment later, the day is then closed last by one of
  // them, as long as they do not keep doing it in step: two runs of the same
  // days started together did, and each pause is therefore drawn at random.
  // A log still there after that belongs to a connection that is really
  // open, such as a recorder's, which removes it itself.
  thread_local std::minstd_rand pauses(std::random_device{}());
  const std::string sqlitePath = xplat::PathForSqlite(path_);
  for (std::uint32_t attempt = 1; attempt <= 4; ++attempt) {
    if (!xplat::GetFileStamp(path_ + "-wal").exists) return;
    xplat::SleepMs(1 + static_cast<std::uint32_t>(pauses() % (4 * attempt)));
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(sqlitePath.c_str(), &raw, SQLITE_OPEN_READWRITE | kCommonFlags, nullptr);
    SQLiteHandle again(raw);
    if (rc != SQLITE_OK) return;
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    // A read opens the log, so that the close may check it in and remove it.
    if (!ExecPragma(raw, "PRAGMA schema_version;")) return;
  }
}

bool SQLiteDb::Exec(const std::string& sql) {
  if (handle_ == nullptr) return false;
  return sqlite3_exec(handle_.get(), sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool SQLiteDb::Commit() { return Exec("commit"); }

std::string SQLiteDb::GetErrorMsg() const {
  if (handle_ == nullptr) return "database is not open";
  const char* msg = sqlite3_errmsg(handle_.get());
  return msg != nullptr ? msg : "";
}

void SQLiteDb::ReleaseMemory() {
  if (handle_ != nullptr) sqlite3_db_release_memory(handle_.get());
}

std::unique_ptr<SQLiteStatement> SQLiteDb::ExecQuery(const std::string& sql) {
  xAutoLock guard(&statementLock_);
  return std::unique_ptr<SQLiteStatement>(new (std::nothrow) SQLiteStatement(sql, handle_.get()));
}
