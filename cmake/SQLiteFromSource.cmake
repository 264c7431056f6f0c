# SQLite built from its amalgamation, for platforms without a packaged
# SQLite (the Windows cross build): the same target name as FindSQLite3.
enable_language(C)
if(NOT EXISTS ${TARNWICK_SQLITE_SOURCE_DIR}/sqlite3.c OR
   NOT EXISTS ${TARNWICK_SQLITE_SOURCE_DIR}/sqlite3.h)
  message(FATAL_ERROR "TARNWICK_SQLITE_SOURCE_DIR (${TARNWICK_SQLITE_SOURCE_DIR}) has no sqlite3.c and sqlite3.h")
endif()
add_library(tarnwick_sqlite3 STATIC ${TARNWICK_SQLITE_SOURCE_DIR}/sqlite3.c)
target_include_directories(tarnwick_sqlite3 SYSTEM PUBLIC ${TARNWICK_SQLITE_SOURCE_DIR})
# SQLite's defaults otherwise, as the Linux build's packaged library has
# them (shared cache and URI file names included); serialized threading
# because the export reads days on several threads.
target_compile_definitions(tarnwick_sqlite3 PRIVATE SQLITE_THREADSAFE=1)
# Third-party code: its own warnings are not ours to fix.
target_compile_options(tarnwick_sqlite3 PRIVATE -w)
target_link_libraries(tarnwick_sqlite3 PUBLIC Threads::Threads)
add_library(SQLite::SQLite3 ALIAS tarnwick_sqlite3)
