/*
 * Releases SQLite handles when their unique_ptr owners let go, dropping result codes.
 */
#include "db/sqlitehandles.h"

#include <sqlite3.h>

void SQLiteCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

void SQLiteFinalizer::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
