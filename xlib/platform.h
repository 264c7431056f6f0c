// The platform layer: the few operating-system services the runtime library
// needs, behind plain functions so that another platform's implementation can
// sit beside platform_linux.cpp. Nothing outside xlib/ calls the OS for these.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The local date-time record the rest of the system exchanges: eight 16-bit
// fields, in this order.
struct SYSTEMTIME {
  std::uint16_t wYear = 0;
  std::uint16_t wMonth = 0;
  std::uint16_t wDayOfWeek = 0;
  std::uint16_t wDay = 0;
  std::uint16_t wHour = 0;
  std::uint16_t wMinute = 0;
  std::uint16_t wSecond = 0;
  std::uint16_t wMilliseconds = 0;
};

// Wait without a time limit (WaitForExit).
inline constexpr std::uint32_t INFINITE = 0xFFFFFFFFu;

namespace xplat {

// Folder separator of this platform; a folder path handed between parts
// ends in it.
#ifdef _WIN32
inline constexpr char kPathSep = '\\';
inline constexpr wchar_t kPathSepW = L'\\';
#else
inline constexpr char kPathSep = '/';
inline constexpr wchar_t kPathSepW = L'/';
#endif

// Whether the existence tests take a path relative to a folder: on Windows
// one holding no ":" (no drive) and not starting with a separator; elsewhere
// one not starting at "/".
bool IsRelativePath(const std::wstring& path);

// Number of leading characters that name the root a path starts from, which
// no folder creation can make: "/" on Linux; on Windows a drive (C: or
// C:\), a share (\\server\share\) or a leading separator. 0 for a
// relative path.
std::size_t RootLength(const std::wstring& path);

// Sets the C library's character classification (LC_CTYPE) from the
// environment, so narrow text is the user's multibyte encoding. Never touches
// LC_NUMERIC: number formatting must stay locale-independent.
void InitProcessLocale();

// Current local time with milliseconds.
void GetLocalTime(SYSTEMTIME* out);

// Id of the calling thread as the OS numbers it.
std::uint32_t GetCurrentThreadId();

// Milliseconds on a monotonic clock that never wraps.
std::uint64_t MonotonicMs();

void SleepMs(std::uint32_t ms);

// Full path of the running executable; empty when the OS cannot tell.
std::wstring GetExecutablePath();

// Existence tests on an exact path (no prefixing): a folder is not a file.
bool PathIsFile(const std::string& narrowPath);
bool PathIsDirectory(const std::string& narrowPath);

// Creates one folder; true when the OS reports success.
bool MakeDirectory(const std::string& narrowPath);

// The folder for temporary files (TMPDIR or /tmp on Linux, the user's
// temporary folder on Windows), without a trailing separator.
std::string TempFolder();

// A folder of the process's own (mode 0700) under TempFolder, for a library
// that writes by name; removed with what it holds when its owner goes.
// Linux only.
class PrivateTempFolder {
 public:
  PrivateTempFolder() = default;
  ~PrivateTempFolder();
  PrivateTempFolder(const PrivateTempFolder&) = delete;
  PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;
  // False with the OS's reason.
  bool Create(std::string* reason);
  const std::string& Path() const { return path_; }  // empty until made

 private:
  std::string path_;
};

// ---------------------------------------------------------------------------
// Files.

// An open file and its owner: closed when the owner goes. Every file the
// project opens itself is held in one (standard output and error stay the C
// library's streams). Files are binary: the bytes reach the file unchanged
// (Windows adds no CR before LF), and not inherited by child processes.
// Reads and writes go straight to the OS; the writers gather large chunks
// themselves. A failure gives the OS's reason ("No such file or directory",
// "File too large", ...) and leaves errno set to match.
class File {
 public:
  // The OS's handle: a descriptor on Linux, a HANDLE on Windows.
  using Native = std::intptr_t;
  static constexpr Native kNone = -1;

  File() = default;
  // Takes over a handle that Release gave up.
  explicit File(Native native) : native_(native) {}
  // Closes the file; an error the close reports is lost (Close tells it).
  ~File();
  File(File&& other) noexcept : native_(other.Release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens an existing file for reading, shared with writers. On Windows
  // through the wide name (the C library would read the name in the ANSI
  // code page).
  static File OpenForReading(const std::string& narrowPath, std::string* reason);
  // Creates or empties a file for writing.
  static File CreateForWriting(const std::string& narrowPath, std::string* reason);
  // Creates a file for reading and writing only when no entry of that name
  // exists yet, shared with other processes for reading and writing. errno
  // EEXIST when the name is taken, another errno on any other failure.
  static File CreateNew(const std::wstring& path, std::string* reason);
  // A file in folder for reading and writing that has no name anyone else
  // can open and is gone when closed (or when the process dies).
  static File CreateUnnamedTemp(const std::string& folder, std::string* reason);

  bool IsOpen() const { return native_ != kNone; }

  // Reads up to size bytes at the file position and moves it on: the count,
  // 0 at the end, -1 on failure (interruptions are retried).
  long long Read(void* data, std::size_t size, std::string* reason);
  // Writes all of data at the file position, going on after interruptions
  // and partial writes; returns how much was written, less than size on an
  // error.
  std::size_t Write(const char* data, std::size_t size, std::string* reason);
  // Reads or writes up to size bytes at offset without moving the file
  // position: the count done, -1 on failure.
  long long ReadAt(void* data, std::size_t size, std::uint64_t offset, std::string* reason) const;
  long long WriteAt(const void* data, std::size_t size, std::uint64_t offset, std::string* reason);
  // Cuts (or extends) the file to size bytes.
  bool Truncate(std::uint64_t size, std::string* reason);
  // Hands the file's content to the storage device and waits until it is there.
  bool FlushToDisk(std::string* reason);
  // Starts handing what was written so far to the storage device without
  // waiting, so a later FlushToDisk has little left to wait for. Only a
  // hint: where the OS has no such call it does nothing.
  void StartWriteBack();
  // Closes the file now; false with the OS's reason when it reports a late
  // write error (NFS, a quota). The file is closed either way; closing a
  // file that is not open does nothing.
  bool Close(std::string* reason);
  // Gives the handle up without closing it; the file is not open afterwards.
  Native Release() {
    const Native native = native_;
    native_ = kNone;
    return native;
  }
  Native NativeHandle() const { return native_; }

 private:
  Native native_ = kNone;
};

// Hands what a file holds so far to the storage device on a thread of its
// own while the caller goes on writing it. A flush waits for all that the
// device took in since its last flush (its write cache; with a journal, the
// commit of every file's new blocks), so a run that writes for seconds
// without one leaves its final flushes one large wait; a flush now and then
// keeps each wait small and off the writer's path. Where nothing is gained
// (Windows), Start does nothing.
struct FlushAheadState;
class FlushAhead {
 public:
  FlushAhead();
  // Waits for a flush that runs.
  ~FlushAhead();
  FlushAhead(const FlushAhead&) = delete;
  FlushAhead& operator=(const FlushAhead&) = delete;

  // Starts a flush of file (named name in a failure), unless one still runs.
  void Start(const File& file, const std::string& name);
  // Waits for a flush that runs. False, with "name: reason" in *failure, once
  // a flush failed: the file's own later flush may not see a failure this
  // one saw, so it must not be lost.
  bool Finish(std::string* failure);

 private:
  std::unique_ptr<FlushAheadState> state_;
};

// Writes bytes to a stream unchanged (Windows adds no CR before LF on a
// text stream such as standard output or error).
void WriteUnchanged(std::FILE* stream, const char* data, std::size_t size);

// A write past a file-size limit then fails with an error the writer can
// report instead of ending the process (Linux's SIGXFSZ; Windows has none).
void IgnoreFileSizeSignal();

// Which file a path names and what its content last looked like: two stamps
// of one path differ when the file was replaced, written, cut short or grown
// between them.
struct FileStamp {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t fileId = 0;
  std::uint64_t size = 0;
  std::int64_t modifiedNs = 0;  // last write of the content
  std::int64_t changedNs = 0;   // last change of the content or of the entry
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
FileStamp GetFileStamp(const std::string& narrowPath);

// Up to `count` bytes from the start of a file; false when it cannot be
// opened or read.
bool ReadFileStart(const std::string& narrowPath, std::size_t count, std::string* out);

// The path as seen from the current folder when it is relative; false when
// the current folder cannot be told.
bool MakeAbsolutePath(const std::string& narrowPath, std::string* out);

// Whether a folder can be used: it exists, is a folder and its files can be
// reached by name; forWriting: files can also be created in it. False with
// the OS's reason ("No such file or directory", "Permission denied", ...).
bool CheckFolder(const std::string& narrowPath, bool forWriting, std::string* reason);

// ---------------------------------------------------------------------------
// Files written whole: content goes to a new file beside the one it is meant
// to replace and takes its place in one step once it is complete, so no
// reader and no crash ever sees a part of it.

// A run's mark in a folder: a small file ".tarnwick-<tag>.run" that the run
// holds locked (Linux) or open without sharing it for deleting (Windows)
// for as long as it lives. Every file a run makes with
// CreateReplacementFile carries its mark's tag, so whether such a file is
// still wanted is told by its run, never by its name alone: while the mark
// is held nobody removes its files, once its run is gone (killed) they are
// leftovers that RemoveAbandonedFiles removes.
class RunMark {
 public:
  RunMark() = default;
  ~RunMark() { Release(); }
  RunMark(const RunMark&) = delete;
  RunMark& operator=(const RunMark&) = delete;

  // Makes and holds a new mark in folder (which ends in a separator); false
  // with the OS's reason when the folder cannot be written.
  bool Take(const std::string& folder, std::string* reason);
  // Removes the mark. Files still carrying its tag are leftovers from now on.
  void Release();
  bool IsHeld() const { return file_.IsOpen(); }
  const std::string& Folder() const { return folder_; }
  // 8 letters or digits, unique among the marks of the folder.
  const std::string& Tag() const { return tag_; }

 private:
  File file_;
  std::string folder_;
  std::string path_;
  std::string tag_;
};

// Whether a file may be named path in its folder: its name within the
// folder's limit for one name, the whole path within the system's. False
// only when the name is certainly too long (a folder that cannot be asked
// is left to the open, which says why).
bool FileNameFits(const std::string& path);

// Creates a new, empty file in finalPath's folder under a name of its own that
// shows what it is and whose run made it ("<finalPath's name, shortened where
// the folder's name limit asks>.<mark's tag>.<6 letters or digits>.tmp"),
// open for writing. Every call makes another file, so runs writing the same
// finalPath at once never share one, nor do two final names that shorten
// alike. mark must be held in finalPath's folder; while it is, the file is
// never taken for a leftover, open or not. New files get the permission bits
// an existing finalPath has (else the usual ones for a new file). Fails,
// creating nothing, when this process could not put a file at finalPath: the
// name is too long, the folder is missing or may not be written, or
// finalPath is a folder or a file this process may not write (a read-only
// track file is kept).
File CreateReplacementFile(const std::string& finalPath, const RunMark& mark,
                           std::string* replacementPath, std::string* reason);
// Opens a file made by CreateReplacementFile again, after it was closed, for
// writing at its end. Fails when the file is gone.
File ReopenReplacementFile(const std::string& replacementPath, std::string* reason);
// Removes, in one pass over the folder (which ends in a separator), the
// files made by CreateReplacementFile whose run's mark is no longer held,
// and such marks themselves. Files of runs still alive, of this process or
// another, are left alone.
void RemoveAbandonedFiles(const std::string& folder);

// Waits until no other process holds the folder's lock file (path, in the
// folder it locks), makes it and holds it; not open, with the OS's reason,
// when it cannot be made. The lock goes with its holder: a killed holder's
// lock is free for the next (its file may stay behind until then).
File LockFolder(const std::string& lockPath, std::string* reason);
// Removes the lock file and gives the lock up.
void UnlockFolder(File lock, const std::string& lockPath);

// Puts the file `from` in the place of `to` (in the same folder) in one step:
// every reader sees the earlier file or the new one, never a part; the
// folder's entry is flushed to the storage device too.
// With syncFolder false the folder's entry is left to a later SyncFolder,
// so many files replaced in one folder flush it once.
bool ReplaceFile(const std::string& from, const std::string& to, std::string* reason,
                 bool syncFolder = true);
// Flushes the folder's entries (new names, removed ones) to the storage
// device. Some file systems refuse; that is not a failure.
void SyncFolder(const std::string& narrowPath);
bool RemoveFile(const std::string& narrowPath);

// A file name or path as the file system compares names: two names with one
// key name one file. The bytes themselves on Linux; on Windows, whose file
// systems ignore the case of every letter (Ä and ä too), the name in upper
// case.
std::string FileNameKey(const std::string& narrowPath);

// How many files the process may have open at once (0 when unknown).
std::size_t OpenFileLimit();

// The machine's time zone as Windows keeps it: minutes west of UTC (local
// time + bias = UTC) and the two yearly changes, each a SYSTEMTIME that
// with wYear 0 means "day-of-week wDayOfWeek (0 Sunday) of week wDay
// (1-5, 5 the last) of month wMonth at wHour:wMinute:wSecond local time",
// and with a year the one date of that year. daylightDate.wMonth 0: no
// daylight-saving time.
struct SystemTimeZone {
  std::string keyName;  // "W. Europe Standard Time"; empty when the OS gives none
  std::int32_t bias = 0;
  std::int32_t standardBias = 0;
  std::int32_t daylightBias = 0;
  SYSTEMTIME standardDate;        // daylight-saving time ends
  SYSTEMTIME daylightDate;        // daylight-saving time begins
  bool daylightDisabled = false;  // the user turned the clock changes off
};
// The zone the machine is set to; false where the OS does not keep one in
// this form (Linux, whose zone is a tzdata file).
bool GetSystemTimeZone(SystemTimeZone* out);

// Arguments of the process command line, program path first.
std::vector<std::wstring> GetCommandLineArgs();
// The arguments main was given, program path left out, as narrow text: argv
// on Linux; on Windows the wide command line, since argv there holds only
// what the ANSI code page can (车辆01 would arrive as ??01).
std::vector<std::string> ProgramArguments(int argc, char** argv);

// Narrow text is UTF-8 on Windows, whatever the ANSI code page, and the
// locale's multibyte encoding on Linux: device numbers and file names reach
// SQLite and the file calls as the user gave them.

// A narrow file name as SQLite's open takes it: unchanged on both systems
// (SQLite takes UTF-8 names on Windows and hands the bytes to the OS on
// Linux).
std::string PathForSqlite(std::string_view narrowPath);

// A narrow path as std::filesystem takes it: converted from UTF-8 on Windows
// (the library would read the bytes in the ANSI code page there); unchanged
// on Linux.
std::filesystem::path FileSystemPath(const std::string& narrowPath);

// Conversion between narrow text (see above) and wide text. Never fails: a
// byte sequence that is not a character becomes U+FFFD, a character the
// Linux locale's encoding cannot represent becomes "?". Embedded NULs are
// kept.
std::wstring MultiByteToWide(const std::string& in);
std::string WideToMultiByte(const std::wstring& in);

}  // namespace xplat
