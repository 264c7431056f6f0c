// One SQLite connection and the statements made on it. <sqlite3.h> stays out
// of this header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "db/sqlitehandles.h"
#include "xlib/platform.h"
#include "xlib/xthread.h"

struct sqlite3_value;

// One column of a statement's current row, asked for once: its type, text
// and bytes then cost no further call into the statement, which matters in
// loops over millions of rows. Valid until the statement's next Step, Reset
// or Finalize, and only on the thread that steps it.
class SQLiteColumn {
 public:
  explicit SQLiteColumn(sqlite3_value* value) : value_(value) {}
  // SQLiteStatement::kType...; 0 from a statement that was never prepared.
  int Type() const;
  // A NULL value gives empty text.
  std::string_view TextView() const;
  // The bytes and their count; a NULL value gives count 0 and no pointer.
  const void* Blob(int& length) const;

 private:
  sqlite3_value* value_;
};

// A prepared query stepped row by row. A statement whose preparation failed
// is still handed out: it has no handle and yields no row, and Failed() tells
// it apart from a query without rows.
class SQLiteStatement {
 public:
  SQLiteStatement(const std::string& sql, sqlite3* db);
  ~SQLiteStatement();
  SQLiteStatement(const SQLiteStatement&) = delete;
  SQLiteStatement& operator=(const SQLiteStatement&) = delete;

  // Column types as the library numbers them.
  static constexpr int kTypeInteger = 1;
  static constexpr int kTypeFloat = 2;
  static constexpr int kTypeText = 3;
  static constexpr int kTypeBlob = 4;
  static constexpr int kTypeNull = 5;

  bool IsPrepared() const { return handle_ != nullptr; }
  // Binds text to the 1-based parameter; the text is copied.
  bool BindText(int index, std::string_view text);
  // Back to before the first row, bindings kept, so the statement can run
  // again with new ones; clears Failed().
  bool Reset();
  // True only while a row is available.
  bool Step();
  // True when preparation or a step ended in an error rather than at the end
  // of the rows.
  bool Failed() const { return failed_; }
  int LastResult() const { return lastResult_; }

  // The stored type of the column in the current row (kType...); 0 without
  // a row.
  int GetColumnType(int column);
  // A NULL value gives empty text.
  std::string GetColumnText(int column);
  // The same without a copy; valid until the next Step, Finalize or
  // destruction.
  std::string_view GetColumnTextView(int column);
  // The column's bytes (owned by the library, valid until the next Step) and
  // their count; a NULL value gives count 0 and no pointer.
  const void* GetColumnBlob(int column, int& length);
  // The column of the current row, to ask several things of it.
  SQLiteColumn Column(int column);
  void Finalize();

 private:
  SQLiteStmtHandle handle_;
  bool failed_ = false;
  int lastResult_ = 0;
};

// One open database file.
class SQLiteDb {
 public:
  SQLiteDb();
  ~SQLiteDb();
  SQLiteDb(const SQLiteDb&) = delete;
  SQLiteDb& operator=(const SQLiteDb&) = delete;

  // Opens an existing file read-write and switches it to write-ahead logging
  // with the connection pragmas. A file that this process may not write, or
  // whose switch cannot make its files, is opened read-only and left as it
  // is; nothing is ever created beside it. Never creates a database.
  bool Open(const std::string& path);
  // Opens an existing file read-only as it is: no journal-mode switch,
  // nothing written or created beside it (a file of someone else's, such as
  // a map file).
  bool OpenReadOnly(const std::string& path);
  // Commits, closes and forgets the handle.
  bool Close();
  bool Exec(const std::string& sql);
  bool Commit();
  std::string GetErrorMsg() const;
  // Why the last Open failed; empty after a successful one.
  const std::string& GetOpenError() const { return openError_; }
  bool IsOpen() const { return handle_ != nullptr; }
  bool IsReadOnly() const { return readOnly_; }
  // Read without locks from the file alone (a write-ahead-log file that no
  // one has open, on media or in a folder this process may not write).
  bool IsImmutable() const { return immutable_; }
  const std::string& Path() const { return path_; }
  // True while the file looks as it did when it was opened: the same file,
  // size and change times. Rows read while it changed may mix two contents.
  bool FileUnchanged() const;
  // Gives back cache memory the connection holds but does not need now.
  void ReleaseMemory();

  // Holds the statement lock while the statement is made; null only when no
  // statement object can be made.
  std::unique_ptr<SQLiteStatement> ExecQuery(const std::string& sql);

 private:
  bool OpenHandle(const std::string& name, int flags, const char* vfs);
  bool OpenReadOnlyHandle(const std::string& path, const std::string& sqlitePath);
  // Keeps the reason, drops the handle; returns the extended result code.
  int FailOpen();
  bool Opened();
  bool ApplyPragmas(bool switchJournal);

  // After a close: opens and closes the file again while a log is left.
  void RemoveLeftLog() const;

  SQLiteHandle handle_;
  bool readOnly_ = false;
  bool immutable_ = false;
  std::string path_;
  xplat::FileStamp stamp_;
  std::string openError_;
  xCriticalSection statementLock_;
};
