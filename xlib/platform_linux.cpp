// The platform layer for Linux (glibc): see platform.h.
#include "xlib/platform.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <clocale>
#include <ctime>
#include <cwchar>

namespace xplat {

namespace {

constexpr wchar_t kReplacementChar = static_cast<wchar_t>(0xFFFD);

// Reads a whole file whose size stat cannot tell (the /proc files); empty
// with false when it cannot be opened or read.
bool ReadWholeFile(const char* path, std::string* out) {
  out->clear();
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[4096];
  bool ok = true;
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got > 0) {
      out->append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

void InitProcessLocale() {
  // Only the character classification: LC_NUMERIC (and so LC_ALL) stays "C"
  // so that printf-style number formatting never picks up a decimal comma.
  std::setlocale(LC_CTYPE, "");
}

void GetLocalTime(SYSTEMTIME* out) {
  if (out == nullptr) return;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t secs = ts.tv_sec;
  tm parts{};
  if (localtime_r(&secs, &parts) == nullptr) {
    *out = SYSTEMTIME{};
    return;
  }
  out->wYear = static_cast<std::uint16_t>(parts.tm_year + 1900);
  out->wMonth = static_cast<std::uint16_t>(parts.tm_mon + 1);
  out->wDayOfWeek = static_cast<std::uint16_t>(parts.tm_wday);
  out->wDay = static_cast<std::uint16_t>(parts.tm_mday);
  out->wHour = static_cast<std::uint16_t>(parts.tm_hour);
  out->wMinute = static_cast<std::uint16_t>(parts.tm_min);
  // A leap second (60) is shown as 59, as SYSTEMTIME has no room for it.
  out->wSecond = static_cast<std::uint16_t>(parts.tm_sec > 59 ? 59 : parts.tm_sec);
  out->wMilliseconds = static_cast<std::uint16_t>(ts.tv_nsec / 1000000);
}

std::uint32_t GetCurrentThreadId() { return static_cast<std::uint32_t>(::gettid()); }

std::uint64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

void SleepMs(std::uint32_t ms) {
  timespec left{};
  left.tv_sec = static_cast<time_t>(ms / 1000u);
  left.tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

std::wstring GetExecutablePath() {
  // readlink does not say how long the target is: grow until it fits.
  std::string buf(256, '\0');
  for (;;) {
    ssize_t got = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (got < 0) return std::wstring();
    if (static_cast<std::size_t>(got) < buf.size()) {
      buf.resize(static_cast<std::size_t>(got));
      break;
    }
    if (buf.size() > (1u << 24)) return std::wstring();
    buf.resize(buf.size() * 2);
  }
  if (buf.empty()) return std::wstring();
  std::wstring wide;
  if (!MultiByteToWide(buf, &wide)) return std::wstring();
  return wide;
}

bool PathIsFile(const std::string& narrowPath) {
  struct stat st {};
  if (::stat(narrowPath.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

bool PathIsDirectory(const std::string& narrowPath) {
  struct stat st {};
  if (::stat(narrowPath.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

bool MakeDirectory(const std::string& narrowPath) { return ::mkdir(narrowPath.c_str(), 0777) == 0; }

FileStamp GetFileStamp(const std::string& narrowPath) {
  FileStamp stamp;
  struct stat st {};
  if (::stat(narrowPath.c_str(), &st) != 0) return stamp;
  stamp.exists = true;
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.fileId = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.changedNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return stamp;
}

bool ReadFileStart(const std::string& narrowPath, std::size_t count, std::string* out) {
  out->clear();
  const int fd = ::open(narrowPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->resize(count);
  std::size_t got = 0;
  bool ok = true;
  while (got < count) {
    const ssize_t n = ::read(fd, out->data() + got, count - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  out->resize(got);
  return ok;
}

std::vector<std::wstring> GetCommandLineArgs() {
  std::vector<std::wstring> args;
  std::string raw;
  if (!ReadWholeFile("/proc/self/cmdline", &raw)) return args;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    std::wstring wide;
    MultiByteToWide(raw.substr(start, end - start), &wide);
    args.push_back(std::move(wide));
    start = end + 1;
  }
  return args;
}

bool MultiByteToWide(const std::string& in, std::wstring* out) {
  if (out == nullptr) return false;
  out->clear();
  out->reserve(in.size());
  std::mbstate_t state{};
  const char* p = in.data();
  std::size_t left = in.size();
  while (left > 0) {
    wchar_t wc = 0;
    std::size_t used = std::mbrtowc(&wc, p, left, &state);
    if (used == static_cast<std::size_t>(-1)) {
      // An invalid byte: one replacement character, go on after it.
      out->push_back(kReplacementChar);
      state = std::mbstate_t{};
      ++p;
      --left;
    } else if (used == static_cast<std::size_t>(-2)) {
      // The text ends inside a character.
      out->push_back(kReplacementChar);
      break;
    } else {
      if (used == 0) used = 1;  // an embedded NUL
      out->push_back(wc);
      p += used;
      left -= used;
    }
  }
  return true;
}

bool WideToMultiByte(const std::wstring& in, std::string* out) {
  if (out == nullptr) return false;
  out->clear();
  out->reserve(in.size());
  std::mbstate_t state{};
  char bytes[MB_LEN_MAX];
  for (wchar_t wc : in) {
    std::size_t made = std::wcrtomb(bytes, wc, &state);
    if (made == static_cast<std::size_t>(-1)) {
      // Not representable in this encoding: the default character.
      out->push_back('?');
      state = std::mbstate_t{};
    } else {
      out->append(bytes, made);
    }
  }
  // Return a stateful encoding to its initial shift state.
  std::size_t tail = std::wcrtomb(bytes, L'\0', &state);
  if (tail != static_cast<std::size_t>(-1) && tail > 1) out->append(bytes, tail - 1);
  return true;
}

}  // namespace xplat

std::size_t xplat::OpenFileLimit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::size_t>(limit.rlim_cur);
}
