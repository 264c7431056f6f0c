// The platform layer for Windows: see platform.h. Narrow text is UTF-8, as
// SQLite keeps its text and its file names, and every path crosses into the
// OS as wide text: a device number or folder name any Unicode character
// spells works whatever the user's ANSI code page.
//
// windows.h brings its own SYSTEMTIME and INFINITE, with the layout and value
// platform.h gives them. Its record is renamed here so both can be seen in
// this one file.
#define SYSTEMTIME WIN32_SYSTEMTIME
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>
#undef SYSTEMTIME
#undef INFINITE
#undef ReplaceFile  // a macro for the Win32 call; platform.h has a function of that name

#include "xlib/platform.h"

#include "xlib/cpucount.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string_view>

namespace xplat {

namespace {

// Narrow text (UTF-8) as wide text; false only when the system refuses the
// call (empty input converts to empty output).
bool ToWide(const std::string& in, std::wstring* out) {
  out->clear();
  if (in.empty()) return true;
  if (in.size() > static_cast<std::size_t>(INT_MAX)) return false;
  const int inLength = static_cast<int>(in.size());
  // Bytes that are no UTF-8 character become U+FFFD; the call fails only on
  // bad arguments.
  const int need = ::MultiByteToWideChar(CP_UTF8, 0, in.data(), inLength, nullptr, 0);
  if (need <= 0) return false;
  out->resize(static_cast<std::size_t>(need));
  const int made = ::MultiByteToWideChar(CP_UTF8, 0, in.data(), inLength, out->data(), need);
  if (made <= 0) {
    out->clear();
    return false;
  }
  out->resize(static_cast<std::size_t>(made));
  return true;
}

bool ToNarrow(const std::wstring& in, std::string* out) {
  out->clear();
  if (in.empty()) return true;
  if (in.size() > static_cast<std::size_t>(INT_MAX)) return false;
  const int inLength = static_cast<int>(in.size());
  // A lone surrogate becomes U+FFFD; every character has its UTF-8 form.
  const int need =
      ::WideCharToMultiByte(CP_UTF8, 0, in.data(), inLength, nullptr, 0, nullptr, nullptr);
  if (need <= 0) return false;
  out->resize(static_cast<std::size_t>(need));
  const int made =
      ::WideCharToMultiByte(CP_UTF8, 0, in.data(), inLength, out->data(), need, nullptr, nullptr);
  if (made <= 0) {
    out->clear();
    return false;
  }
  out->resize(static_cast<std::size_t>(made));
  return true;
}

// Wide form of a narrow path; false when the conversion fails.
bool WidePath(const std::string& narrowPath, std::wstring* out) {
  if (narrowPath.empty() || narrowPath.find('\0') != std::string::npos) return false;
  return ToWide(narrowPath, out) && !out->empty();
}

// Attributes of exactly this path (no wildcards, unlike a directory search);
// false when there is no such entry.
bool GetAttributes(const std::string& narrowPath, DWORD* attributes) {
  // "*" and "?" cannot occur in a Windows file name; taken literally they
  // would only ever match something else.
  if (narrowPath.find_first_of("*?") != std::string::npos) return false;
  std::wstring wide;
  if (!WidePath(narrowPath, &wide)) return false;
  // A bare drive ("C:") stands for that drive's root folder, not for the
  // current folder on it.
  if (wide.size() == 2 && wide[1] == L':') wide += L'\\';
  const DWORD found = ::GetFileAttributesW(wide.c_str());
  if (found == INVALID_FILE_ATTRIBUTES) return false;
  *attributes = found;
  return true;
}

}  // namespace

bool IsRelativePath(const std::wstring& path) {
  // A drive (a colon anywhere) or a leading separator: the current drive's
  // root, or a share.
  if (path.find(L':') != std::wstring::npos) return false;
  return path.empty() || (path[0] != L'\\' && path[0] != L'/');
}

std::size_t RootLength(const std::wstring& path) {
  auto isSep = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (path.size() >= 2 && path[1] == L':') return path.size() >= 3 && isSep(path[2]) ? 3 : 2;
  if (path.size() >= 2 && isSep(path[0]) && isSep(path[1])) {
    // \\server\share\ : the server and share names belong to the root.
    std::size_t end = 2;
    for (int part = 0; part < 2 && end < path.size(); ++part) {
      while (end < path.size() && !isSep(path[end])) ++end;
      if (end < path.size()) ++end;
    }
    return end;
  }
  return !path.empty() && isSep(path[0]) ? 1 : 0;
}

void InitProcessLocale() {
  // Character classification after the user's ANSI code page, as on Linux
  // after the environment; LC_NUMERIC stays "C" so numbers never get a
  // decimal comma.
  std::setlocale(LC_CTYPE, "");
}

void GetLocalTime(SYSTEMTIME* out) {
  if (out == nullptr) return;
  WIN32_SYSTEMTIME now{};
  ::GetLocalTime(&now);
  out->wYear = now.wYear;
  out->wMonth = now.wMonth;
  out->wDayOfWeek = now.wDayOfWeek;
  out->wDay = now.wDay;
  out->wHour = now.wHour;
  out->wMinute = now.wMinute;
  out->wSecond = now.wSecond;
  out->wMilliseconds = now.wMilliseconds;
}

std::uint32_t GetCurrentThreadId() { return static_cast<std::uint32_t>(::GetCurrentThreadId()); }

std::uint64_t MonotonicMs() {
  // The performance counter: monotonic, 64 bits wide, and exact to the
  // millisecond, where the tick count moves in steps of about 16 ms. Not
  // boot time subtracted from the time of day either: that jumps whenever
  // the clock is set.
  static const std::uint64_t frequency = [] {
    LARGE_INTEGER f{};
    return ::QueryPerformanceFrequency(&f) && f.QuadPart > 0
               ? static_cast<std::uint64_t>(f.QuadPart)
               : 0;
  }();
  LARGE_INTEGER now{};
  if (frequency == 0 || !::QueryPerformanceCounter(&now)) {
    return static_cast<std::uint64_t>(::GetTickCount64());
  }
  const auto counts = static_cast<std::uint64_t>(now.QuadPart);
  return counts / frequency * 1000u + counts % frequency * 1000u / frequency;
}

void SleepMs(std::uint32_t ms) { ::Sleep(static_cast<DWORD>(ms)); }

std::wstring GetExecutablePath() {
  // The call truncates silently: grow until the path fits.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD got = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (got == 0) return std::wstring();
    if (got < buf.size()) {
      buf.resize(got);
      return buf;
    }
    if (buf.size() >= 32768) return std::wstring();  // the longest path Windows has
    buf.resize(buf.size() * 2);
  }
}

bool PathIsFile(const std::string& narrowPath) {
  DWORD attributes = 0;
  return GetAttributes(narrowPath, &attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool PathIsDirectory(const std::string& narrowPath) {
  DWORD attributes = 0;
  return GetAttributes(narrowPath, &attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool MakeDirectory(const std::string& narrowPath) {
  std::wstring wide;
  if (!WidePath(narrowPath, &wide)) return false;
  return ::CreateDirectoryW(wide.c_str(), nullptr) != 0;
}

std::string TempFolder() {
  wchar_t buf[MAX_PATH + 2];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, buf);
  if (length == 0 || length > MAX_PATH + 1) return ".";
  std::wstring wide(buf, length);
  if (wide.size() > 3 && (wide.back() == L'\\' || wide.back() == L'/')) wide.pop_back();
  std::string narrow;
  return WideToMultiByte(wide);
}

std::string PathForSqlite(std::string_view narrowPath) {
  // SQLite takes UTF-8 file names on Windows, which narrow text already is.
  return std::string(narrowPath);
}

std::filesystem::path FileSystemPath(const std::string& narrowPath) {
  return std::filesystem::path(MultiByteToWide(narrowPath));
}

void WriteUnchanged(std::FILE* stream, const char* data, std::size_t size) {
  // Standard output and error are in text mode, where every LF would gain a
  // CR: binary for these bytes only, with the stream held so that no other
  // thread's output passes while the mode is switched.
  _lock_file(stream);
  std::fflush(stream);
  const int fd = ::_fileno(stream);
  const int previous = fd >= 0 ? ::_setmode(fd, _O_BINARY) : -1;
  std::fwrite(data, 1, size, stream);
  std::fflush(stream);
  if (previous != -1) ::_setmode(fd, previous);
  _unlock_file(stream);
}

void IgnoreFileSizeSignal() {
  // Windows has no file-size limit signal: a write past a quota fails.
}

// ---------------------------------------------------------------- errors

namespace {

// The C library's errno for a Windows error, so reasons read the same words
// on both systems ("No such file or directory", "Permission denied", ...).
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
      return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}

bool FailWith(int error, std::string* reason) {
  if (reason != nullptr) *reason = std::strerror(error);
  errno = error;
  return false;
}

bool FailLast(std::string* reason) { return FailWith(ErrnoOf(::GetLastError()), reason); }

File FailFile(int error, std::string* reason) {
  FailWith(error, reason);
  return File();
}

HANDLE HandleOf(const File& file) { return reinterpret_cast<HANDLE>(file.NativeHandle()); }

// The file a handle from CreateFileW is, or the reason it is none.
File FileOf(HANDLE handle, std::string* reason) {
  if (handle == INVALID_HANDLE_VALUE) return FailFile(ErrnoOf(::GetLastError()), reason);
  return File(reinterpret_cast<File::Native>(handle));
}

// Owns a Windows handle.
class UniqueHandle {
 public:
  explicit UniqueHandle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  ~UniqueHandle() {
    if (ok()) ::CloseHandle(handle_);
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  HANDLE get() const { return handle_; }
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }

 private:
  HANDLE handle_;
};

// 100-nanosecond units since 1601 as nanoseconds since 1970.
std::int64_t UnixNs(LARGE_INTEGER fileTime) {
  constexpr std::int64_t kEpochDifference = 116444736000000000;  // 1601 to 1970
  return (fileTime.QuadPart - kEpochDifference) * 100;
}

}  // namespace

// ---------------------------------------------------------------- files

File::~File() {
  if (IsOpen()) ::CloseHandle(HandleOf(*this));
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (IsOpen()) ::CloseHandle(HandleOf(*this));
    native_ = other.Release();
  }
  return *this;
}

File File::OpenForReading(const std::string& narrowPath, std::string* reason) {
  std::wstring wide;
  if (!WidePath(narrowPath, &wide)) return FailFile(ENOENT, reason);
  // Shared as the C library shares a file it opens: with readers and writers.
  return FileOf(::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
                reason);
}

File File::CreateForWriting(const std::string& narrowPath, std::string* reason) {
  std::wstring wide;
  if (!WidePath(narrowPath, &wide)) return FailFile(ENOENT, reason);
  return FileOf(::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr),
                reason);
}

File File::CreateNew(const std::wstring& path, std::string* reason) {
  if (path.empty() || path.find(L'\0') != std::wstring::npos) return FailFile(ENOENT, reason);
  // CREATE_NEW is the exclusive creation O_EXCL gives elsewhere.
  return FileOf(
      ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr),
      reason);
}

File File::CreateUnnamedTemp(const std::string& folder, std::string* reason) {
  std::wstring wideFolder;
  if (!WidePath(folder, &wideFolder)) return FailFile(ENOENT, reason);
  // A fresh name, never shared and deleted with the last handle: the
  // nearest Windows has to a file without a name.
  wchar_t name[MAX_PATH + 1];
  if (::GetTempFileNameW(wideFolder.c_str(), L"tws", 0, name) == 0) {
    return FailFile(ENOENT, reason);
  }
  HANDLE handle = ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    ::DeleteFileW(name);
    return FailFile(EACCES, reason);
  }
  return File(reinterpret_cast<File::Native>(handle));
}

long long File::Read(void* data, std::size_t size, std::string* reason) {
  const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
  DWORD n = 0;
  if (!::ReadFile(HandleOf(*this), data, chunk, &n, nullptr)) {
    if (::GetLastError() == ERROR_BROKEN_PIPE) return 0;  // the writing end is gone
    FailLast(reason);
    return -1;
  }
  return static_cast<long long>(n);
}

std::size_t File::Write(const char* data, std::size_t size, std::string* reason) {
  std::size_t done = 0;
  while (done < size) {
    const DWORD chunk = size - done > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size - done);
    DWORD n = 0;
    if (!::WriteFile(HandleOf(*this), data + done, chunk, &n, nullptr)) {
      FailLast(reason);
      break;
    }
    if (n == 0) {  // no progress: give up rather than spin
      FailWith(EIO, reason);
      break;
    }
    done += n;
  }
  return done;
}

namespace {

// One positioned read or write through the file's handle.
long long TransferAt(HANDLE handle, void* data, std::size_t size, std::uint64_t offset, bool write,
                     std::string* reason) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
  DWORD done = 0;
  const BOOL ok = write ? ::WriteFile(handle, data, chunk, &done, &at)
                        : ::ReadFile(handle, data, chunk, &done, &at);
  if (!ok) {
    if (!write && ::GetLastError() == ERROR_HANDLE_EOF) return 0;
    FailWith(::GetLastError() == ERROR_DISK_FULL ? ENOSPC : EIO, reason);
    return -1;
  }
  return static_cast<long long>(done);
}

}  // namespace

long long File::ReadAt(void* data, std::size_t size, std::uint64_t offset,
                       std::string* reason) const {
  return TransferAt(HandleOf(*this), data, size, offset, false, reason);
}

long long File::WriteAt(const void* data, std::size_t size, std::uint64_t offset,
                        std::string* reason) {
  return TransferAt(HandleOf(*this), const_cast<void*>(data), size, offset, true, reason);
}

bool File::Truncate(std::uint64_t size, std::string* reason) {
  if (size > static_cast<std::uint64_t>(INT64_MAX)) return FailWith(EFBIG, reason);
  // The end is set at the file position: moved there and back.
  LARGE_INTEGER zero{}, position{}, end{};
  end.QuadPart = static_cast<LONGLONG>(size);
  const HANDLE handle = HandleOf(*this);
  if (!::SetFilePointerEx(handle, zero, &position, FILE_CURRENT) ||
      !::SetFilePointerEx(handle, end, nullptr, FILE_BEGIN)) {
    return FailLast(reason);
  }
  const bool ok = ::SetEndOfFile(handle) != 0;
  const DWORD error = ::GetLastError();
  ::SetFilePointerEx(handle, position, nullptr, FILE_BEGIN);
  return ok || FailWith(ErrnoOf(error), reason);
}

bool File::FlushToDisk(std::string* reason) {
  if (!::FlushFileBuffers(HandleOf(*this))) return FailLast(reason);
  return true;
}

// Windows has no call that starts write-back without waiting for it.
void File::StartWriteBack() {}

// NTFS does not commit the blocks of all files at once: nothing to gain.
struct FlushAheadState {};
FlushAhead::FlushAhead() = default;
FlushAhead::~FlushAhead() = default;
void FlushAhead::Start(const File&, const std::string&) {}
bool FlushAhead::Finish(std::string*) { return true; }

bool File::Close(std::string* reason) {
  if (!IsOpen()) return true;
  if (!::CloseHandle(reinterpret_cast<HANDLE>(Release()))) return FailLast(reason);
  return true;
}

FileStamp GetFileStamp(const std::string& narrowPath) {
  FileStamp stamp;
  std::wstring wide;
  if (!WidePath(narrowPath, &wide)) return stamp;
  // Attributes only, shared every way: the stamp takes nothing from a writer.
  const UniqueHandle file(::CreateFileW(
      wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.ok()) return stamp;
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO times{};
  if (!::GetFileInformationByHandle(file.get(), &info) ||
      !::GetFileInformationByHandleEx(file.get(), FileBasicInfo, &times, sizeof times)) {
    return stamp;
  }
  stamp.exists = true;
  stamp.device = info.dwVolumeSerialNumber;
  stamp.fileId = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  stamp.size = static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  stamp.modifiedNs = UnixNs(times.LastWriteTime);
  stamp.changedNs = UnixNs(times.ChangeTime);
  return stamp;
}

bool ReadFileStart(const std::string& narrowPath, std::size_t count, std::string* out) {
  out->clear();
  std::wstring wide;
  if (!WidePath(narrowPath, &wide)) return false;
  const UniqueHandle file(::CreateFileW(wide.c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.ok()) return false;
  out->resize(count);
  std::size_t got = 0;
  while (got < count) {
    const DWORD chunk = count - got > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count - got);
    DWORD n = 0;
    if (!::ReadFile(file.get(), out->data() + got, chunk, &n, nullptr)) {
      out->resize(got);
      return false;
    }
    if (n == 0) break;
    got += n;
  }
  out->resize(got);
  return true;
}

bool MakeAbsolutePath(const std::string& narrowPath, std::string* out) {
  std::wstring wide;
  if (!WidePath(narrowPath, &wide)) return false;
  const DWORD need = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (need == 0) return false;
  std::wstring full(need, L'\0');
  const DWORD got = ::GetFullPathNameW(wide.c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need) return false;
  full.resize(got);
  return ToNarrow(full, out);
}

bool CheckFolder(const std::string& narrowPath, bool forWriting, std::string* reason) {
  std::wstring wide;
  if (!WidePath(narrowPath, &wide)) return FailWith(ENOENT, reason);
  if (wide.size() == 2 && wide[1] == L':') wide += L'\\';
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    // "file.txt\" names no entry on Windows; say what it is, as Linux does.
    std::wstring bare = wide;
    while (bare.size() > 3 && (bare.back() == L'\\' || bare.back() == L'/')) bare.pop_back();
    const DWORD bareAttributes =
        bare.size() < wide.size() ? ::GetFileAttributesW(bare.c_str()) : INVALID_FILE_ATTRIBUTES;
    if (bareAttributes != INVALID_FILE_ATTRIBUTES &&
        (bareAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return FailWith(ENOTDIR, reason);
    }
    return FailWith(ErrnoOf(error), reason);
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return FailWith(ENOTDIR, reason);
  if (!forWriting) return true;
  // Windows keeps no write bit on a folder: whether files can be made in it
  // is learnt by making one, which nobody else can open and which goes
  // with its handle.
  if (wide.back() != L'\\' && wide.back() != L'/') wide += L'\\';
  wchar_t name[MAX_PATH + 1];
  if (::GetTempFileNameW(wide.c_str(), L"twc", 0, name) == 0) return FailLast(reason);
  ::DeleteFileW(name);
  return true;
}

// ------------------------------------------------------------ files written whole

namespace {

// A replacement file is named .tarnwick-<tag>.<6 letters or digits>.<final
// name>.tmp, the mark of the run that made it .tarnwick-<tag>.run: no other
// program makes names of that start.
constexpr std::size_t kTagChars = 8;
constexpr std::size_t kUniqueChars = 6;
constexpr std::wstring_view kReplacementEnding = L".tmp";
constexpr std::wstring_view kMarkStart = L".tarnwick-";
constexpr std::size_t kReplacementExtra =
    kMarkStart.size() + kTagChars + 1 + kUniqueChars + 1 + kReplacementEnding.size();
constexpr std::wstring_view kMarkEnding = L".run";

struct SplitPath {
  std::wstring folder;  // with its trailing separator; empty for the current folder
  std::wstring name;
};

SplitPath Split(const std::wstring& path) {
  const std::size_t sep = path.find_last_of(L"\\/:");
  if (sep == std::wstring::npos) return {L"", path};
  return {path.substr(0, sep + 1), path.substr(sep + 1)};
}

// The longest file name the folder's volume takes (255 on NTFS and FAT).
std::size_t NameMax(const std::wstring& folder) {
  wchar_t full[MAX_PATH + 1];
  const DWORD got =
      ::GetFullPathNameW(folder.empty() ? L"." : folder.c_str(), MAX_PATH, full, nullptr);
  wchar_t root[MAX_PATH + 1];
  DWORD maxComponent = 0;
  if (got > 0 && got < MAX_PATH && ::GetVolumePathNameW(full, root, MAX_PATH) &&
      ::GetVolumeInformationW(root, nullptr, 0, nullptr, &maxComponent, nullptr, nullptr, 0) &&
      maxComponent > 0) {
    return maxComponent;
  }
  return 255;
}

std::wstring ReplacementStem(const std::wstring& name, std::size_t nameMax) {
  const std::size_t room = nameMax > kReplacementExtra ? nameMax - kReplacementExtra : 1;
  return name.substr(0, room);
}

std::wstring RandomChars(std::size_t count) {
  static constexpr wchar_t kChars[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random([] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device() ^
           static_cast<std::uint64_t>(::GetCurrentProcessId());
  }());
  std::wstring text(count, L'a');
  for (wchar_t& c : text) c = kChars[random() % (sizeof kChars / sizeof kChars[0] - 1)];
  return text;
}

bool AreTagChars(std::wstring_view text) {
  for (wchar_t c : text) {
    if (!((c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9'))) return false;
  }
  return true;
}

// The tag of a replacement name; empty for any other.
std::wstring TagOfReplacement(const std::wstring& entry) {
  const std::size_t tagAt = kMarkStart.size();
  const std::size_t uniqueAt = tagAt + kTagChars + 1;
  if (entry.size() <= kReplacementExtra || entry.compare(0, tagAt, kMarkStart) != 0 ||
      entry.compare(entry.size() - kReplacementEnding.size(), std::wstring::npos,
                    kReplacementEnding) != 0 ||
      entry[uniqueAt - 1] != L'.' || entry[uniqueAt + kUniqueChars] != L'.' ||
      !AreTagChars(std::wstring_view(entry).substr(tagAt, kTagChars)) ||
      !AreTagChars(std::wstring_view(entry).substr(uniqueAt, kUniqueChars))) {
    return {};
  }
  return entry.substr(tagAt, kTagChars);
}

std::wstring TagOfMark(const std::wstring& entry) {
  if (entry.size() != kMarkStart.size() + kTagChars + kMarkEnding.size() ||
      entry.compare(0, kMarkStart.size(), kMarkStart) != 0 ||
      entry.compare(entry.size() - kMarkEnding.size(), std::wstring::npos, kMarkEnding) != 0) {
    return {};
  }
  const std::wstring tag = entry.substr(kMarkStart.size(), kTagChars);
  return AreTagChars(tag) ? tag : std::wstring();
}

std::wstring MarkName(const std::wstring& tag) {
  return std::wstring(kMarkStart) + tag + std::wstring(kMarkEnding);
}

}  // namespace

bool RunMark::Take(const std::string& folder, std::string* reason) {
  Release();
  std::wstring wideFolder;
  if (!folder.empty() && !ToWide(folder, &wideFolder)) return FailWith(ENOENT, reason);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring tag = RandomChars(kTagChars);
    const std::wstring path = wideFolder + MarkName(tag);
    // Not shared for deleting: while it is open nobody can remove it, which
    // is what tells another run's clean-up that this run is alive. Deleted
    // when closed, also when the process is killed.
    HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      if (::GetLastError() == ERROR_FILE_EXISTS) continue;
      return FailLast(reason);
    }
    file_ = File(reinterpret_cast<File::Native>(file));
    folder_ = folder;
    ToNarrow(path, &path_);
    ToNarrow(tag, &tag_);
    return true;
  }
  return FailWith(EEXIST, reason);
}

void RunMark::Release() {
  if (!file_.IsOpen()) return;
  file_.Close(nullptr);  // deletes the mark
  folder_.clear();
  path_.clear();
  tag_.clear();
}

bool FileNameFits(const std::string& path) {
  std::wstring wide;
  if (!WidePath(path, &wide)) return true;
  const SplitPath parts = Split(wide);
  return parts.name.size() <= NameMax(parts.folder) && wide.size() < MAX_PATH;
}

File CreateReplacementFile(const std::string& finalPath, const RunMark& mark,
                           std::string* replacementPath, std::string* reason) {
  replacementPath->clear();
  std::wstring wide;
  if (!WidePath(finalPath, &wide)) return FailFile(ENOENT, reason);
  const SplitPath parts = Split(wide);
  const std::size_t nameMax = NameMax(parts.folder);
  if (parts.name.empty()) return FailFile(EISDIR, reason);
  if (parts.name.size() > nameMax || wide.size() >= MAX_PATH) {
    return FailFile(ENAMETOOLONG, reason);
  }
  std::string folder;
  ToNarrow(parts.folder.empty() ? L"." : parts.folder, &folder);
  if (!CheckFolder(folder, true, reason)) return File();
  std::wstring tag;
  if (!mark.IsHeld() || !ToWide(mark.Tag(), &tag)) return FailFile(EINVAL, reason);
  // What is there now decides whether it may be replaced: never a folder,
  // and a read-only track file is kept.
  const DWORD existing = ::GetFileAttributesW(wide.c_str());
  if (existing != INVALID_FILE_ATTRIBUTES) {
    if ((existing & FILE_ATTRIBUTE_DIRECTORY) != 0) return FailFile(EISDIR, reason);
    if ((existing & FILE_ATTRIBUTE_READONLY) != 0) return FailFile(EACCES, reason);
  } else if (::GetLastError() != ERROR_FILE_NOT_FOUND) {
    return FailFile(ErrnoOf(::GetLastError()), reason);
  }
  const std::wstring start = parts.folder + std::wstring(kMarkStart) + tag + L".";
  const std::wstring end =
      L"." + ReplacementStem(parts.name, nameMax) + std::wstring(kReplacementEnding);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring path = start + RandomChars(kUniqueChars) + end;
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      if (::GetLastError() == ERROR_FILE_EXISTS) continue;
      return FailFile(ErrnoOf(::GetLastError()), reason);
    }
    ToNarrow(path, replacementPath);
    return File(reinterpret_cast<File::Native>(file));
  }
  return FailFile(EEXIST, reason);
}

std::string ReplacementTag(const std::string& name) {
  std::wstring wide;
  std::string tag;
  if (ToWide(name, &wide)) ToNarrow(TagOfReplacement(wide), &tag);
  return tag;
}

bool ListFolder(const std::string& folder, std::vector<std::string>* names) {
  names->clear();
  std::wstring wideFolder;
  if (!folder.empty() && !ToWide(folder, &wideFolder)) return false;
  WIN32_FIND_DATAW entry{};
  HANDLE search = ::FindFirstFileW((wideFolder + L"*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return false;
  do {
    const std::wstring_view name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    std::string narrow;
    ToNarrow(std::wstring(name), &narrow);
    names->push_back(std::move(narrow));
  } while (::FindNextFileW(search, &entry));
  ::FindClose(search);
  return true;
}

void RemoveAbandonedFiles(const std::string& folder, const std::set<std::string>& keepTags) {
  std::wstring wideFolder;
  if (!folder.empty() && !ToWide(folder, &wideFolder)) return;
  // One pass over the folder for every device of a run: names first, then
  // one look at each run's mark.
  std::map<std::wstring, std::vector<std::wstring>> byTag;
  WIN32_FIND_DATAW entry{};
  HANDLE search = ::FindFirstFileW((wideFolder + L"*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    const std::wstring name = entry.cFileName;
    std::wstring tag = TagOfReplacement(name);
    if (!tag.empty()) {
      byTag[tag].push_back(name);
    } else if (!(tag = TagOfMark(name)).empty()) {
      byTag[tag];
    }
  } while (::FindNextFileW(search, &entry));
  ::FindClose(search);
  for (const auto& [tag, files] : byTag) {
    std::string narrowTag;
    ToNarrow(tag, &narrowTag);
    if (keepTags.count(narrowTag) != 0) continue;
    // A live run's mark cannot be deleted; a gone run's is deleted with its
    // handle, or here (left by a crash of the system).
    const std::wstring markPath = wideFolder + MarkName(tag);
    if (!::DeleteFileW(markPath.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) continue;
    for (const std::wstring& name : files) ::DeleteFileW((wideFolder + name).c_str());
  }
}

File LockFolder(const std::string& folder, const std::function<bool()>& stop, std::string* reason) {
  std::wstring wide;
  if (!WidePath(folder + ".tarnwick-switch.lock", &wide)) return FailFile(ENOENT, reason);
  // Shared with nobody and deleted when closed, also when its holder is
  // killed: the file is there exactly while the lock is held.
  int deniedFor = 0;
  for (;;) {
    HANDLE file =
        ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file != INVALID_HANDLE_VALUE) return File(reinterpret_cast<File::Native>(file));
    const DWORD error = ::GetLastError();
    // Held, or being deleted as its holder lets it go; a refusal that lasts
    // is a folder that may not be written.
    if (error != ERROR_SHARING_VIOLATION && (error != ERROR_ACCESS_DENIED || ++deniedFor > 100)) {
      return FailFile(ErrnoOf(error), reason);
    }
    if (stop && stop()) return FailFile(EINTR, reason);
    ::Sleep(20);
  }
}

// Closing the lock's file deletes it.
void UnlockFolder(File lock, const std::string&) { lock.Close(nullptr); }

// Windows keeps no owner a run could compare cheaply: a regular file counts
// as this user's; what others may do to it is the folder's ACL's to say.
FileCheck CheckOwnFile(const std::string& narrowPath, std::uint64_t* size) {
  std::wstring wide;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!WidePath(narrowPath, &wide) ||
      !::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
    return FileCheck::kMissing;
  }
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return FileCheck::kLink;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileCheck::kNotRegular;
  if (size != nullptr) {
    *size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  }
  return FileCheck::kOwn;
}

FileCheck ReadOwnFile(const std::string& narrowPath, std::uint64_t maxBytes, std::string* out) {
  out->clear();
  std::uint64_t size = 0;
  const FileCheck check = CheckOwnFile(narrowPath, &size);
  if (check != FileCheck::kOwn) return check;
  if (size > maxBytes) return FileCheck::kTooLarge;
  File file = File::OpenForReading(narrowPath, nullptr);
  if (!file.IsOpen()) return FileCheck::kMissing;
  if (::GetFileType(reinterpret_cast<HANDLE>(file.NativeHandle())) != FILE_TYPE_DISK) {
    return FileCheck::kNotRegular;
  }
  out->resize(static_cast<std::size_t>(size));
  std::size_t got = 0;
  while (got < out->size()) {
    const long long n = file.Read(out->data() + got, out->size() - got, nullptr);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out->resize(got);
  return FileCheck::kOwn;
}

bool IsStreamPath(const std::string& narrowPath) {
  if (narrowPath == "-") return true;
  // Devices (NUL, CON, \\.\pipe\...) are written to, never replaced.
  if (narrowPath.rfind("\\\\.\\", 0) == 0) return true;
  std::string upper;
  for (char c : narrowPath) upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  return upper == "NUL" || upper == "CON";
}

File OpenStream(const std::string& narrowPath, std::string* reason) {
  if (narrowPath == "-") {
    HANDLE copy = INVALID_HANDLE_VALUE;
    HANDLE self = ::GetCurrentProcess();
    if (!::DuplicateHandle(self, ::GetStdHandle(STD_OUTPUT_HANDLE), self, &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
      return FailFile(ErrnoOf(::GetLastError()), reason);
    }
    return File(reinterpret_cast<File::Native>(copy));
  }
  std::wstring wide;
  if (!ToWide(narrowPath, &wide)) return FailFile(ENOENT, reason);
  return FileOf(::CreateFileW(wide.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
                reason);
}

File ReopenReplacementFile(const std::string& replacementPath, std::string* reason) {
  std::wstring wide;
  if (!WidePath(replacementPath, &wide)) return FailFile(ENOENT, reason);
  // Opened as CreateReplacementFile opens it; a file that is gone fails here.
  return FileOf(::CreateFileW(wide.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
                reason);
}

// MoveFileExW with write-through puts the new name on disk itself.
void SyncFolder(const std::string&) {}

bool ReplaceFile(const std::string& from, const std::string& to, std::string* reason, bool) {
  std::wstring wideFrom, wideTo;
  if (!WidePath(from, &wideFrom) || !WidePath(to, &wideTo)) return FailWith(ENOENT, reason);
  // One step, and on disk before it returns.
  if (!::MoveFileExW(wideFrom.c_str(), wideTo.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return FailLast(reason);
  }
  return true;
}

bool RemoveFile(const std::string& narrowPath) {
  std::wstring wide;
  return WidePath(narrowPath, &wide) && ::DeleteFileW(wide.c_str()) != 0;
}

std::string FileNameKey(const std::string& narrowPath) {
  // NTFS and FAT ignore the case of every letter that has one (Ä and ä,
  // Σ and σ), not only of A-Z: the system's own upper case, which is what
  // the file system's table holds, taken without any language's rules.
  std::wstring wide;
  if (!ToWide(narrowPath, &wide) || wide.empty() ||
      wide.size() > static_cast<std::size_t>(INT_MAX)) {
    return narrowPath;
  }
  const int length = static_cast<int>(wide.size());
  std::wstring upper(wide.size(), L'\0');
  if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), length, upper.data(),
                      length, nullptr, nullptr, 0) != length) {
    return narrowPath;
  }
  std::string key;
  return ToNarrow(upper, &key) ? key : narrowPath;
}

std::size_t OpenFileLimit() {
  // SQLite holds its files through Windows handles, of which a process may
  // have millions: no limit worth keeping connections under.
  return 0;
}

bool GetSystemTimeZone(SystemTimeZone* out) {
  DYNAMIC_TIME_ZONE_INFORMATION info{};
  if (::GetDynamicTimeZoneInformation(&info) == TIME_ZONE_ID_INVALID) return false;
  const auto copy = [](const WIN32_SYSTEMTIME& from, SYSTEMTIME* to) {
    to->wYear = from.wYear;
    to->wMonth = from.wMonth;
    to->wDayOfWeek = from.wDayOfWeek;
    to->wDay = from.wDay;
    to->wHour = from.wHour;
    to->wMinute = from.wMinute;
    to->wSecond = from.wSecond;
    to->wMilliseconds = from.wMilliseconds;
  };
  *out = SystemTimeZone{};
  // The key name is ASCII ("W. Europe Standard Time"); the array may lack
  // its terminating NUL when full.
  std::wstring key(info.TimeZoneKeyName,
                   wcsnlen(info.TimeZoneKeyName, sizeof info.TimeZoneKeyName / sizeof(WCHAR)));
  ToNarrow(key, &out->keyName);
  out->bias = info.Bias;
  out->standardBias = info.StandardBias;
  out->daylightBias = info.DaylightBias;
  copy(info.StandardDate, &out->standardDate);
  copy(info.DaylightDate, &out->daylightDate);
  out->daylightDisabled = info.DynamicDaylightTimeDisabled != FALSE;
  return true;
}

std::vector<std::wstring> GetCommandLineArgs() {
  std::vector<std::wstring> args;
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (argv == nullptr) return args;
  for (int i = 0; i < count; ++i) args.emplace_back(argv[i]);
  ::LocalFree(argv);
  return args;
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  // argv holds the command line in the ANSI code page, where a character it
  // lacks is already "?": the wide command line is the one that was given.
  std::vector<std::wstring> wide = GetCommandLineArgs();
  std::vector<std::string> args;
  if (wide.empty()) {
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
  }
  for (std::size_t i = 1; i < wide.size(); ++i) args.push_back(WideToMultiByte(wide[i]));
  return args;
}

std::wstring MultiByteToWide(const std::string& in) {
  std::wstring out;
  ToWide(in, &out);
  return out;
}

std::string WideToMultiByte(const std::wstring& in) {
  std::string out;
  ToNarrow(in, &out);
  return out;
}

int UsableCpuCount() {
  DWORD_PTR process = 0, system = 0;
  int cpus = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0) {
    for (DWORD_PTR bits = process; bits != 0; bits &= bits - 1) ++cpus;
  }
  if (cpus == 0) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    cpus = static_cast<int>(info.dwNumberOfProcessors);
  }
  return UsableCpus(cpus, std::nullopt);
}

}  // namespace xplat
