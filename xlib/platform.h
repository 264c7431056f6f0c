// The platform layer: the few operating-system services the runtime library
// needs, behind plain functions so that another platform's implementation can
// sit beside platform_linux.cpp. Nothing outside xlib/ calls the OS for these.
#pragma once

#include <cstdint>
#include <string>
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

// How many files the process may have open at once (0 when unknown).
std::size_t OpenFileLimit();

// Arguments of the process command line, program path first.
std::vector<std::wstring> GetCommandLineArgs();

// Conversion between narrow text in the process's multibyte encoding and wide
// text. Returns false when the OS conversion fails outright; characters that
// cannot be represented become a replacement character instead.
bool MultiByteToWide(const std::string& in, std::wstring* out);
bool WideToMultiByte(const std::wstring& in, std::string* out);

}  // namespace xplat
