// File systems through which day files are read: a database file's pages
// are read in blocks of several pages, kept while the connection's
// transaction lasts.
//
// A day file is read page by page, and a device's rows lie on nearly every
// page of a day written in time order. One read call per page costs more
// than the page's rows; a memory mapping costs as much again in page faults
// on every run. Reading a block of pages in one call and copying pages out of
// it costs a fraction of either.
#pragma once

// The name of a registered file system forwarding to the platform's default
// one, with the main database file read in blocks. With sideFilesReadOnly,
// it also opens the log, index and journal beside a database only if they
// are there, and only for reading, so that a connection that may only read
// never makes them. Null when it cannot be registered.
const char* ReadAheadVfs(bool sideFilesReadOnly);
