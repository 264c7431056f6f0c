#include "db/sqlitedb.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <new>

#include "xlib/platform.h"
#include "xlib/xdatetime.h"

// ---------------------------------------------------------------- statement

SQLiteStatement::SQLiteStatement(const std::string& sql, sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
  handle_.reset(raw);
  lastResult_ = rc;
  if (rc != SQLITE_OK) {
    // A statement that cannot be prepared is still handed out; the failure is
    // reported on standard output and through Failed().
    failed_ = true;
    handle_.reset();
    const char* error = db != nullptr ? sqlite3_errmsg(db) : "no connection";
    std::string stamp = xDateTime::Now().ToString();
    std::printf("[%s][%05u] SQLiteStatement::SQLiteStatement ,error=%s\n", stamp.c_str(),
                xplat::GetCurrentThreadId(), error);
    std::fflush(stdout);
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

void SQLiteStatement::Finalize() { handle_.reset(); }

// --------------------------------------------------------------- connection

SQLiteDb::SQLiteDb() = default;

SQLiteDb::~SQLiteDb() { Close(); }

namespace {

bool ExecPragma(sqlite3* db, const char* sql) {
  char* error = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
  if (error != nullptr) sqlite3_free(error);
  return rc == SQLITE_OK;
}

}  // namespace

namespace {

// A file URI for the path, with the characters URIs reserve escaped.
std::string ImmutableUri(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path) {
    if (c == '%' || c == '?' || c == '#' || c < 0x20 || c >= 0x7F) {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    } else {
      uri += static_cast<char>(c);
    }
  }
  return uri + "?immutable=1";
}

// Whether reading the file as immutable gives exactly its committed rows:
// it must be in write-ahead-log mode (header bytes 18 and 19 are 2), with no
// log content beside it and no rollback journal that a writer left behind.
bool ImmutableReadIsSafe(const std::string& path) {
  unsigned char header[20] = {};
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  const std::size_t got = std::fread(header, 1, sizeof header, file);
  std::fclose(file);
  if (got != sizeof header || header[18] != 2 || header[19] != 2) return false;
  struct stat info {};
  for (const char* side : {"-wal", "-journal"}) {
    if (stat((path + side).c_str(), &info) == 0 && info.st_size > 0) return false;
  }
  return true;
}

}  // namespace

bool SQLiteDb::Open(const std::string& path) {
  Close();
  openError_.clear();
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_SHAREDCACHE | SQLITE_OPEN_NOMUTEX,
      nullptr);
  // Owned before the result is looked at, so a half-failed open is released.
  handle_.reset(raw);
  if (rc == SQLITE_OK) {
    // The library falls back to read-only access for a file it may not
    // write; such a file is read as it is, without switching its journal
    // mode.
    readOnly_ = sqlite3_db_readonly(handle_.get(), "main") == 1;
    if (ApplyPragmas(!readOnly_)) return true;
  }
  openError_ = GetErrorMsg();
  int failure = handle_ != nullptr ? sqlite3_extended_errcode(handle_.get()) : rc;
  handle_.reset();

  // A write-ahead-log file on read-only media cannot get its shared-memory
  // index (the library reports it read-only or unopenable); with nobody able
  // to write it, it can be read as immutable, but only where that cannot
  // miss or mix in rows.
  const int primary = failure & 0xFF;
  if (readOnly_ && (primary == SQLITE_CANTOPEN || primary == SQLITE_READONLY) &&
      ImmutableReadIsSafe(path)) {
    raw = nullptr;
    rc = sqlite3_open_v2(ImmutableUri(path).c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                         nullptr);
    handle_.reset(raw);
    if (rc == SQLITE_OK && ApplyPragmas(false)) {
      openError_.clear();
      return true;
    }
    handle_.reset();
  }
  readOnly_ = false;
  return false;
}

bool SQLiteDb::ApplyPragmas(bool switchJournal) {
  sqlite3* db = handle_.get();
  if (switchJournal) {
    if (!ExecPragma(db, "PRAGMA journal_mode=WAL;")) return false;
  } else {
    // Reading the schema proves the file is a database before any day's rows
    // are asked for.
    if (!ExecPragma(db, "PRAGMA schema_version;")) return false;
  }
  return ExecPragma(db, "PRAGMA wal_autocheckpoint=100;") &&
         ExecPragma(db, "PRAGMA cache_size=1000;") && SetMapped(true);
}

bool SQLiteDb::Close() {
  if (handle_ == nullptr) return true;
  Commit();
  int rc = sqlite3_close_v2(handle_.release());
  readOnly_ = false;
  return rc == SQLITE_OK;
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

bool SQLiteDb::SetMapped(bool mapped) {
  if (handle_ == nullptr) return false;
  // Reading pages through a mapping instead of one read call per page nearly
  // halves the cost of a day's scan. A file another process changes
  // meanwhile stays safe: writers in WAL mode append to the log, which is
  // read normally, and the library remaps when the file grows. An idle
  // connection drops its mapping, so resident memory follows the day being
  // read, not the number of days kept open.
  return ExecPragma(handle_.get(), mapped ? "PRAGMA mmap_size=268435456;" : "PRAGMA mmap_size=0;");
}

std::unique_ptr<SQLiteStatement> SQLiteDb::ExecQuery(const std::string& sql) {
  xAutoLock guard(&statementLock_);
  return std::unique_ptr<SQLiteStatement>(new (std::nothrow) SQLiteStatement(sql, handle_.get()));
}
