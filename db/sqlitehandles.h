// Owners of the library's connection and statement handles, shared by every
// part of the project that calls SQLite itself (the database layer, the store
// generator, the benchmark floor). <sqlite3.h> stays out of this header.
#pragma once

#include <memory>

struct sqlite3;
struct sqlite3_stmt;

// Closes with sqlite3_close_v2, which also rolls back an open transaction and
// defers the close until the connection's last statement is finalized.
struct SQLiteCloser {
  void operator()(sqlite3* db) const;
};
struct SQLiteFinalizer {
  void operator()(sqlite3_stmt* stmt) const;
};

using SQLiteHandle = std::unique_ptr<sqlite3, SQLiteCloser>;
using SQLiteStmtHandle = std::unique_ptr<sqlite3_stmt, SQLiteFinalizer>;
