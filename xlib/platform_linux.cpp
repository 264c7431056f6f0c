// The platform layer for Linux (glibc): see platform.h.
#include "xlib/platform.h"

#include "xlib/cpucount.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

namespace xplat {

namespace {

constexpr wchar_t kReplacementChar = static_cast<wchar_t>(0xFFFD);

int Fd(const File& file) { return static_cast<int>(file.NativeHandle()); }

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

std::string ErrorText(int error) {
  char buf[256];
  // The GNU variant: returns the text, in buf or a static string.
  return ::strerror_r(error, buf, sizeof buf);
}

bool Fail(int error, std::string* reason) {
  if (reason != nullptr) *reason = ErrorText(error);
  errno = error;
  return false;
}

File FailFile(int error, std::string* reason) {
  Fail(error, reason);
  return File();
}

// A descriptor from open, retried after interruptions.
File OpenFd(const char* path, int flags, mode_t mode, std::string* reason) {
  int fd;
  while ((fd = ::open(path, flags, mode)) < 0 && errno == EINTR) {
  }
  if (fd < 0) return FailFile(errno, reason);
  return File(fd);
}

// Reads a whole file whose size stat cannot tell (the /proc files); empty
// with false when it cannot be opened or read.
bool ReadWholeFile(const char* path, std::string* out) {
  out->clear();
  const File fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.IsOpen()) return false;
  char chunk[4096];
  bool ok = true;
  for (;;) {
    ssize_t got = ::read(Fd(fd), chunk, sizeof chunk);
    if (got > 0) {
      out->append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
      break;
    }
  }
  return ok;
}

}  // namespace

bool IsRelativePath(const std::wstring& path) { return path.empty() || path[0] != L'/'; }

std::size_t RootLength(const std::wstring& path) {
  return !path.empty() && path[0] == L'/' ? 1 : 0;
}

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
  return MultiByteToWide(buf);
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

std::string TempFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp");
}

PrivateTempFolder::~PrivateTempFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool PrivateTempFolder::Create(std::string* reason) {
  std::string pattern = TempFolder() + "/tarnwick-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    if (reason) *reason = std::strerror(errno);
    return false;
  }
  path_ = pattern;
  return true;
}

std::string PathForSqlite(std::string_view narrowPath) { return std::string(narrowPath); }

std::filesystem::path FileSystemPath(const std::string& narrowPath) {
  return std::filesystem::path(narrowPath);
}

void WriteUnchanged(std::FILE* stream, const char* data, std::size_t size) {
  std::fwrite(data, 1, size, stream);
}

void IgnoreFileSizeSignal() { std::signal(SIGXFSZ, SIG_IGN); }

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
  const File fd(::open(narrowPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.IsOpen()) return false;
  out->resize(count);
  std::size_t got = 0;
  bool ok = true;
  while (got < count) {
    const ssize_t n = ::read(Fd(fd), out->data() + got, count - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
      break;
    }
  }
  out->resize(got);
  return ok;
}

bool MakeAbsolutePath(const std::string& narrowPath, std::string* out) {
  if (!narrowPath.empty() && narrowPath[0] == '/') {
    *out = narrowPath;
    return true;
  }
  std::string cwd(256, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE || cwd.size() > (1u << 20)) return false;
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  if (cwd.back() != '/') cwd += '/';
  *out = cwd + narrowPath;
  return true;
}

bool CheckFolder(const std::string& narrowPath, bool forWriting, std::string* reason) {
  if (narrowPath.empty()) return Fail(ENOENT, reason);
  std::string path = narrowPath;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(errno, reason);
  if (!S_ISDIR(st.st_mode)) return Fail(ENOTDIR, reason);
  // Search permission: files inside are reached by name only, so reading
  // the folder's list is not needed.
  const int mode = X_OK | (forWriting ? W_OK : 0);
  if (::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) != 0) return Fail(errno, reason);
  return true;
}

// ------------------------------------------------------------ files

File::~File() {
  if (IsOpen()) ::close(Fd(*this));
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (IsOpen()) ::close(Fd(*this));
    native_ = other.Release();
  }
  return *this;
}

File File::OpenForReading(const std::string& narrowPath, std::string* reason) {
  return OpenFd(narrowPath.c_str(), O_RDONLY | O_CLOEXEC, 0, reason);
}

File File::CreateForWriting(const std::string& narrowPath, std::string* reason) {
  return OpenFd(narrowPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666, reason);
}

File File::CreateNew(const std::wstring& path, std::string* reason) {
  return OpenFd(WideToMultiByte(path).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666, reason);
}

File File::CreateUnnamedTemp(const std::string& folder, std::string* reason) {
  // Unnamed from the start where the file system allows it, so nothing is
  // left behind even when the process is killed.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string name = folder + "/.tarnwick-spool-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return FailFile(errno, reason);
    ::unlink(name.c_str());
  }
  return File(fd);
}

long long File::Read(void* data, std::size_t size, std::string* reason) {
  ssize_t n;
  while ((n = ::read(Fd(*this), data, size)) < 0 && errno == EINTR) {
  }
  if (n < 0) Fail(errno, reason);
  return n;
}

std::size_t File::Write(const char* data, std::size_t size, std::string* reason) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(Fd(*this), data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(errno, reason);
      break;
    }
    if (n == 0) {  // no progress: give up rather than spin
      Fail(EIO, reason);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

long long File::ReadAt(void* data, std::size_t size, std::uint64_t offset,
                       std::string* reason) const {
  ssize_t n;
  while ((n = ::pread(Fd(*this), data, size, static_cast<off_t>(offset))) < 0 && errno == EINTR) {
  }
  if (n < 0) Fail(errno, reason);
  return n;
}

long long File::WriteAt(const void* data, std::size_t size, std::uint64_t offset,
                        std::string* reason) {
  ssize_t n;
  while ((n = ::pwrite(Fd(*this), data, size, static_cast<off_t>(offset))) < 0 && errno == EINTR) {
  }
  if (n < 0) Fail(errno, reason);
  return n;
}

bool File::Truncate(std::uint64_t size, std::string* reason) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return Fail(EFBIG, reason);
  }
  while (::ftruncate(Fd(*this), static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return Fail(errno, reason);
  }
  return true;
}

bool File::FlushToDisk(std::string* reason) {
  // The content and its size; times need not wait for the disk.
  while (::fdatasync(Fd(*this)) != 0) {
    if (errno != EINTR) return Fail(errno, reason);
  }
  return true;
}

void File::StartWriteBack() { ::sync_file_range(Fd(*this), 0, 0, SYNC_FILE_RANGE_WRITE); }

struct FlushAheadState {
  std::atomic<bool> running{false};
  std::jthread thread;
  // Written by the thread, read once it is joined.
  std::string failure;
};

FlushAhead::FlushAhead() = default;
FlushAhead::~FlushAhead() { Finish(nullptr); }

void FlushAhead::Start(const File& file, const std::string& name) {
  if (!file.IsOpen()) return;
  if (!state_) state_ = std::make_unique<FlushAheadState>();
  FlushAheadState& state = *state_;
  if (state.running.load(std::memory_order_acquire)) return;
  if (state.thread.joinable()) state.thread.join();
  // A descriptor of its own, so the writer may close its file meanwhile.
  // It shares the open file, and with it the report of a write error.
  File copy(static_cast<File::Native>(::fcntl(Fd(file), F_DUPFD_CLOEXEC, 0)));
  if (!copy.IsOpen()) return;
  state.running.store(true, std::memory_order_release);
  state.thread = std::jthread([&state, name, copy = std::move(copy)]() mutable {
    std::string reason;
    if (!copy.FlushToDisk(&reason) && state.failure.empty()) {
      state.failure = name + (reason.empty() ? std::string() : ": " + reason);
    }
    copy.Close(nullptr);
    state.running.store(false, std::memory_order_release);
  });
}

bool FlushAhead::Finish(std::string* failure) {
  if (!state_) return true;
  if (state_->thread.joinable()) state_->thread.join();
  if (state_->failure.empty()) return true;
  if (failure != nullptr) *failure = state_->failure;
  return false;
}

bool File::Close(std::string* reason) {
  if (!IsOpen()) return true;
  // Not retried after EINTR: the descriptor is gone either way.
  if (::close(static_cast<int>(Release())) != 0) return Fail(errno, reason);
  return true;
}

// ------------------------------------------------------------ files written whole

namespace {

// A replacement file is named <final name>.<tag>.<6 letters or digits>.tmp,
// the mark of the run that made it .tarnwick-<tag>.run.
constexpr std::size_t kTagChars = 8;
constexpr std::size_t kUniqueChars = 6;
constexpr std::string_view kReplacementEnding = ".tmp";
constexpr std::size_t kReplacementExtra =
    1 + kTagChars + 1 + kUniqueChars + kReplacementEnding.size();
constexpr std::string_view kMarkStart = ".tarnwick-";
constexpr std::string_view kMarkEnding = ".run";

struct SplitPath {
  std::string folder;  // with its trailing separator; empty for the current folder
  std::string name;
};

SplitPath Split(const std::string& path) {
  const std::size_t sep = path.rfind('/');
  if (sep == std::string::npos) return {"", path};
  return {path.substr(0, sep + 1), path.substr(sep + 1)};
}

// The longest file name the folder takes; 0 with errno set when the folder
// cannot be asked.
long NameMax(const std::string& folder) {
  errno = 0;
  const long max = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  if (max < 0) return errno != 0 ? 0 : 255;  // no limit: the usual one
  return max;
}

// The start of every replacement name for this final name.
std::string ReplacementStem(const std::string& name, long nameMax) {
  const std::size_t room =
      nameMax > static_cast<long>(kReplacementExtra) ? nameMax - kReplacementExtra : 1;
  return name.substr(0, room) + ".";
}

std::string RandomChars(std::size_t count) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random([] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device() ^
           static_cast<std::uint64_t>(::getpid());
  }());
  std::string text(count, 'a');
  for (char& c : text) c = kChars[random() % (sizeof kChars - 1)];
  return text;
}

bool AreTagChars(std::string_view text) {
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The tag of a replacement name or of a mark's name; empty for any other.
std::string TagOfReplacement(const std::string& entry) {
  if (entry.size() <= kReplacementExtra ||
      entry.compare(entry.size() - kReplacementEnding.size(), std::string::npos,
                    kReplacementEnding) != 0) {
    return {};
  }
  const std::size_t tagAt = entry.size() - kReplacementExtra + 1;
  if (entry[tagAt - 1] != '.' || entry[tagAt + kTagChars] != '.' ||
      !AreTagChars(std::string_view(entry).substr(tagAt, kTagChars)) ||
      !AreTagChars(std::string_view(entry).substr(tagAt + kTagChars + 1, kUniqueChars))) {
    return {};
  }
  return entry.substr(tagAt, kTagChars);
}

std::string TagOfMark(const std::string& entry) {
  if (entry.size() != kMarkStart.size() + kTagChars + kMarkEnding.size() ||
      entry.compare(0, kMarkStart.size(), kMarkStart) != 0 ||
      entry.compare(entry.size() - kMarkEnding.size(), std::string::npos, kMarkEnding) != 0) {
    return {};
  }
  const std::string tag = entry.substr(kMarkStart.size(), kTagChars);
  return AreTagChars(tag) ? tag : std::string();
}

std::string MarkName(const std::string& tag) {
  return std::string(kMarkStart) + tag + std::string(kMarkEnding);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the open file is still the one the name leads to (a lock taken on
// a file another process has just removed locks nothing anyone can find).
bool StillNamed(int fd, const std::string& path) {
  struct stat mine {
  }, named{};
  return ::fstat(fd, &mine) == 0 && ::lstat(path.c_str(), &named) == 0 && SameFile(mine, named);
}

}  // namespace

bool RunMark::Take(const std::string& folder, std::string* reason) {
  Release();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string tag = RandomChars(kTagChars);
    const std::string path = folder + MarkName(tag);
    File fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.IsOpen()) {
      if (errno == EEXIST) continue;
      return Fail(errno, reason);
    }
    // Another run's clean-up that found it before the lock was on removes
    // it: then another tag is tried, with no file made under this one.
    if (::flock(Fd(fd), LOCK_EX | LOCK_NB) != 0 || !StillNamed(Fd(fd), path)) continue;
    file_ = std::move(fd);
    folder_ = folder;
    path_ = path;
    tag_ = tag;
    return true;
  }
  return Fail(EEXIST, reason);
}

void RunMark::Release() {
  if (!file_.IsOpen()) return;
  // Removed while still locked, so no clean-up ever finds it unlocked
  // while this run's files may remain.
  ::unlink(path_.c_str());
  file_.Close(nullptr);
  folder_.clear();
  path_.clear();
  tag_.clear();
}

bool FileNameFits(const std::string& path) {
  const SplitPath parts = Split(path);
  const long nameMax = NameMax(parts.folder);
  if (nameMax == 0) return true;
  return parts.name.size() <= static_cast<std::size_t>(nameMax) && path.size() < PATH_MAX;
}

File CreateReplacementFile(const std::string& finalPath, const RunMark& mark,
                           std::string* replacementPath, std::string* reason) {
  replacementPath->clear();
  const SplitPath parts = Split(finalPath);
  const long nameMax = NameMax(parts.folder);
  if (nameMax == 0) return FailFile(errno, reason);
  if (parts.name.empty() || parts.name.size() > static_cast<std::size_t>(nameMax) ||
      finalPath.size() >= PATH_MAX) {
    return FailFile(parts.name.empty() ? EISDIR : ENAMETOOLONG, reason);
  }
  if (!CheckFolder(parts.folder.empty() ? "." : parts.folder, true, reason)) return File();
  if (!mark.IsHeld()) return FailFile(EINVAL, reason);

  // What is there now decides whether it may be replaced, and the new file's
  // permission bits. A symbolic link is replaced itself; what it points to is
  // never written.
  mode_t mode = 0666;
  bool keepMode = false;
  struct stat existing {};
  if (::lstat(finalPath.c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode)) return FailFile(EISDIR, reason);
    if (S_ISREG(existing.st_mode)) {
      if (::faccessat(AT_FDCWD, finalPath.c_str(), W_OK, AT_EACCESS) != 0) {
        return FailFile(errno, reason);
      }
      mode = existing.st_mode & 0777;
      keepMode = true;
    }
  } else if (errno != ENOENT) {
    return FailFile(errno, reason);
  }

  const std::string stem = parts.folder + ReplacementStem(parts.name, nameMax) + mark.Tag() + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = stem + RandomChars(kUniqueChars) + std::string(kReplacementEnding);
    File fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd.IsOpen()) {
      if (errno == EEXIST) continue;
      return FailFile(errno, reason);
    }
    // The umask may have taken bits the earlier file had.
    if (keepMode) ::fchmod(Fd(fd), mode);
    *replacementPath = path;
    return fd;
  }
  return FailFile(EEXIST, reason);
}

File ReopenReplacementFile(const std::string& replacementPath, std::string* reason) {
  return OpenFd(replacementPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0, reason);
}

void RemoveAbandonedFiles(const std::string& folder) {
  // One pass over the folder for every device of a run: names first, then
  // one look at each run's mark.
  std::map<std::string, std::vector<std::string>> byTag;  // tag -> its replacement files
  std::set<std::string> marks;
  {
    const std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.empty() ? "." : folder.c_str()));
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string name = entry->d_name;
      std::string tag = TagOfReplacement(name);
      if (!tag.empty()) {
        byTag[tag].push_back(name);
      } else if (!(tag = TagOfMark(name)).empty()) {
        marks.insert(tag);
        byTag[tag];
      }
    }
  }
  for (const auto& [tag, files] : byTag) {
    const std::string markPath = folder + MarkName(tag);
    const bool seen = marks.count(tag) != 0;
    const File mark(seen ? ::open(markPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                         : -1);
    if (seen) {
      // A mark that cannot be looked at may be held: its files stay.
      if (!mark.IsOpen() && errno != ENOENT) continue;
      if (mark.IsOpen() &&
          (::flock(Fd(mark), LOCK_EX | LOCK_NB) != 0 || !StillNamed(Fd(mark), markPath))) {
        continue;  // its run is alive
      }
    } else {
      // Files whose mark is gone: a run makes its mark before its first
      // file and removes it after its last, so its run has ended. The mark
      // may have been made since the folder was read, though.
      struct stat st {};
      if (::lstat(markPath.c_str(), &st) == 0) continue;
    }
    for (const std::string& name : files) {
      const std::string path = folder + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
    }
    // Last, and while still locked: the files go before the mark that
    // shows they belong to a run.
    if (mark.IsOpen()) ::unlink(markPath.c_str());
  }
}

File LockFolder(const std::string& lockPath, std::string* reason) {
  for (;;) {
    File fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.IsOpen()) return FailFile(errno, reason);
    while (::flock(Fd(fd), LOCK_EX) != 0) {
      if (errno != EINTR) return FailFile(errno, reason);
    }
    // The holder before removed the file as it gave the lock up: the next
    // holder locks the file made after it.
    if (StillNamed(Fd(fd), lockPath)) return fd;
  }
}

void UnlockFolder(File lock, const std::string& lockPath) {
  if (!lock.IsOpen()) return;
  ::unlink(lockPath.c_str());
}

bool ReplaceFile(const std::string& from, const std::string& to, std::string* reason,
                 bool syncFolder) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(errno, reason);
  // The new entry outlives a power cut only once the folder is on disk too.
  if (syncFolder) SyncFolder(Split(to).folder);
  return true;
}

void SyncFolder(const std::string& narrowPath) {
  // Some file systems refuse to flush a folder; the renames stand anyway.
  const File dir(
      ::open(narrowPath.empty() ? "." : narrowPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.IsOpen()) ::fsync(Fd(dir));
}

bool RemoveFile(const std::string& narrowPath) { return ::unlink(narrowPath.c_str()) == 0; }

std::string FileNameKey(const std::string& narrowPath) { return narrowPath; }

// Linux keeps its zone as a tzdata file (/etc/localtime), read through the
// zone database instead.
bool GetSystemTimeZone(SystemTimeZone*) { return false; }

std::vector<std::wstring> GetCommandLineArgs() {
  std::vector<std::wstring> args;
  std::string raw;
  if (!ReadWholeFile("/proc/self/cmdline", &raw)) return args;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(MultiByteToWide(raw.substr(start, end - start)));
    start = end + 1;
  }
  return args;
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::wstring MultiByteToWide(const std::string& in) {
  std::wstring out;
  out.reserve(in.size());
  std::mbstate_t state{};
  const char* p = in.data();
  std::size_t left = in.size();
  while (left > 0) {
    wchar_t wc = 0;
    std::size_t used = std::mbrtowc(&wc, p, left, &state);
    if (used == static_cast<std::size_t>(-1)) {
      // An invalid byte: one replacement character, go on after it.
      out.push_back(kReplacementChar);
      state = std::mbstate_t{};
      ++p;
      --left;
    } else if (used == static_cast<std::size_t>(-2)) {
      // The text ends inside a character.
      out.push_back(kReplacementChar);
      break;
    } else {
      if (used == 0) used = 1;  // an embedded NUL
      out.push_back(wc);
      p += used;
      left -= used;
    }
  }
  return out;
}

std::string WideToMultiByte(const std::wstring& in) {
  std::string out;
  out.reserve(in.size());
  std::mbstate_t state{};
  char bytes[MB_LEN_MAX];
  for (wchar_t wc : in) {
    std::size_t made = std::wcrtomb(bytes, wc, &state);
    if (made == static_cast<std::size_t>(-1)) {
      // Not representable in this encoding: the default character.
      out.push_back('?');
      state = std::mbstate_t{};
    } else {
      out.append(bytes, made);
    }
  }
  // Return a stateful encoding to its initial shift state.
  std::size_t tail = std::wcrtomb(bytes, L'\0', &state);
  if (tail != static_cast<std::size_t>(-1) && tail > 1) out.append(bytes, tail - 1);
  return out;
}

}  // namespace xplat

std::size_t xplat::OpenFileLimit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::size_t>(limit.rlim_cur);
}

int xplat::UsableCpuCount() {
  int affinity = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) affinity = CPU_COUNT(&set);
  // More processors than a set holds (or no answer): the online count.
  if (affinity <= 0) affinity = static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
  std::string self;
  if (!ReadWholeFile("/proc/self/cgroup", &self)) return UsableCpus(affinity, std::nullopt);
  return UsableCpus(affinity, CgroupCpuQuota(self, "/sys/fs/cgroup"));
}
