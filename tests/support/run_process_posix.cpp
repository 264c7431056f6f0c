/*
 * Finds, starts and watches programs for the tests, on Linux. Both ways of launching fork and
 * leave the child to ExecInChild. RunProgram sends both outputs to unlinked temporary files and
 * reads them once the child has ended, while RunningProgram puts standard output on a small pipe,
 * so that the test and the program move in step. A RunningProgram gathers what it reads in one
 * buffer, which WaitForLine scans and Finish completes and returns.
 */
#include "tests/support/run_process.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

std::string BuiltProgram(const std::string& program) {
  // Test executables live in <build>/tests/; programs in <build>/<folder>/.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  // Going up twice drops the file name and then its folder: from /b/tests/x, "cli/tarnwick-cli"
  // becomes /b/cli/tarnwick-cli.
  return (self.parent_path().parent_path() / program).string();
}

std::string SystemProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // With <= an empty entry after a last colon is still seen: for "/a:" the second round has start
  // 3, equal to the size, and tries ".".
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

std::string TestDataFile(const std::string& name) {
  return std::string(TARNWICK_SOURCE_DIR) + "/tests/data/" + name;
}

std::string SourceFile(const std::string& path) {
  return (std::filesystem::path(TARNWICK_SOURCE_DIR) / path).string();
}

namespace {

// Removes the copies' folder when the test process ends.
struct CopiesFolder {
  // Empty until the first copy is wanted, and then there is nothing to remove.
  std::string path;
  ~CopiesFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// Reads from the descriptor's current position to the end. A read interrupted by a signal is tried
// again; another error ends the loop with the text so far.
std::string ReadAll(int fd) {
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return text;
}

// The child's side of a launch: standard output and error to the given
// descriptors, standard input from /dev/null, the extra environment, the
// caller's own step, then the program; 127 when it cannot be started.
[[noreturn]] void ExecInChild(int outFd, int errFd, const std::string& program,
                              const std::vector<std::string>& args,
                              const std::function<void()>& inChild,
                              const std::vector<std::string>& env) {
  // The duplicates made by dup2 stay open across execv, even when the descriptor they came from is
  // close-on-exec.
  dup2(outFd, 1);
  dup2(errFd, 2);
  int devNull = open("/dev/null", O_RDONLY);
  if (devNull >= 0) dup2(devNull, 0);
  // putenv keeps the pointer, not a copy, so the strings in env must live until execv.
  for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
  // Runs after the redirections, so what it prints to descriptors 1 and 2 is captured too.
  if (inChild) inChild();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  // _exit runs no static destructors; with exit, the child would remove the CopiesFolder its
  // parent still uses.
  _exit(127);
}

}  // namespace

std::string ProgramForAnyUser(const std::string& program) {
  static CopiesFolder folder;
  static std::map<std::string, std::string> copies;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (auto found = copies.find(program); found != copies.end()) return found->second;
  if (folder.path.empty()) {
    char pattern[] = "/tmp/tarnwick-bin-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return program;
    folder.path = pattern;
    // mkdtemp makes the folder for its owner alone; other users need to read and enter it.
    chmod(folder.path.c_str(), 0755);
  }
  const std::filesystem::path target =
      std::filesystem::path(folder.path) / std::filesystem::path(program).filename();
  std::error_code ec;
  std::filesystem::copy_file(program, target, std::filesystem::copy_options::overwrite_existing,
                             ec);
  if (ec) return program;
  chmod(target.c_str(), 0755);
  // Only a finished copy is remembered. After a failure the caller gets the original path, and the
  // next call tries again.
  return copies[program] = target.string();
}

ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::function<void()>& inChild,
                         const std::vector<std::string>& env) {
  ProcessResult result;
  // Output goes to temporary files, not pipes: nothing can block on a full
  // pipe while the parent waits.
  char outName[] = "/tmp/tarnwick-out-XXXXXX";
  char errName[] = "/tmp/tarnwick-err-XXXXXX";
  int outFd = mkstemp(outName);
  int errFd = mkstemp(errName);
  // Removed at once; what was made is closed again when the other failed.
  for (const auto& [fd, name] : {std::pair{outFd, outName}, std::pair{errFd, errName}}) {
    if (fd >= 0) unlink(name);
  }
  if (outFd < 0 || errFd < 0) {
    if (outFd >= 0) close(outFd);
    if (errFd >= 0) close(errFd);
    return result;
  }

  pid_t pid = fork();
  if (pid == 0) {
    ExecInChild(outFd, errFd, program, args, inChild, env);
  }
  // When fork fails the wait is skipped, and the result keeps exit code -1 and signal 0.
  int status = 0;
  if (pid > 0) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  // The child shares these descriptors' file offsets, so its writes left them at the end of the
  // output.
  lseek(outFd, 0, SEEK_SET);
  lseek(errFd, 0, SEEK_SET);
  result.out = ReadAll(outFd);
  result.err = ReadAll(errFd);
  close(outFd);
  close(errFd);
  return result;
}

void SetEnvVar(const std::string& name, const std::string& value) {
  setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnvVar(const std::string& name) { unsetenv(name.c_str()); }

RunningProgram::RunningProgram(const std::string& program, const std::vector<std::string>& args,
                               const std::function<void()>& inChild) {
  int pipeFds[2];
  char errName[] = "/tmp/tarnwick-err-XXXXXX";
  errFd_ = mkstemp(errName);
  if (errFd_ < 0) return;
  unlink(errName);
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
  // The smallest pipe the system allows (a page), so the program soon waits
  // for the test.
  fcntl(pipeFds[1], F_SETPIPE_SZ, 4096);
  pid_ = fork();
  if (pid_ == 0) {
    ExecInChild(pipeFds[1], errFd_, program, args, inChild, {});
  }
  // While the parent held this write end, reading the pipe would never come to an end.
  close(pipeFds[1]);
  outFd_ = pipeFds[0];
}

// Finish sets pid_ to -1, so a child already waited for is not signalled here.
RunningProgram::~RunningProgram() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

// scanned_ lasts between calls, so each search goes on after the last line looked at. With
// "ab\ncd" read, "ab" is checked, scanned_ becomes 3, and "cd" waits for its line end.
bool RunningProgram::WaitForLine(const std::string& text) {
  for (;;) {
    // Only whole lines count; scanned_ is where the first unscanned line starts.
    for (std::size_t end; (end = out_.find('\n', scanned_)) != std::string::npos;) {
      const bool found = out_.substr(scanned_, end - scanned_).find(text) != std::string::npos;
      scanned_ = end + 1;
      if (found) return true;
    }
    // Tested after the scan, so lines read before CloseOutput can still be found.
    if (outFd_ < 0) return false;
    char chunk[4096];
    const ssize_t n = read(outFd_, chunk, sizeof chunk);
    if (n > 0) {
      out_.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
}

void RunningProgram::Signal(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

void RunningProgram::CloseOutput() {
  if (outFd_ >= 0) close(outFd_);
  outFd_ = -1;
}

// Drains the pipe before waiting, since a program blocked on a full pipe would never end.
ProcessResult RunningProgram::Finish() {
  ProcessResult result;
  if (outFd_ >= 0) out_ += ReadAll(outFd_);
  CloseOutput();
  int status = 0;
  if (pid_ > 0) {
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  result.out = out_;
  if (errFd_ >= 0) {
    lseek(errFd_, 0, SEEK_SET);
    result.err = ReadAll(errFd_);
  }
  return result;
}

bool DropToNobody() { return DropToUser("nobody"); }

bool DropToUser(const std::string& name) {
  // Another user gets true before the name is looked up, even if it does not exist.
  if (geteuid() != 0) return true;
  unsigned uid = 0, gid = 0;
  if (!LookUpUser(name, &uid, &gid)) return false;
  // The order matters: setuid comes last, because changing the groups needs the root rights it
  // gives up.
  return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
}

bool LookUpUser(const std::string& name, unsigned* uid, unsigned* gid) {
  struct passwd* pw = getpwnam(name.c_str());
  // On failure *uid and *gid stay as they were.
  if (pw == nullptr) return false;
  *uid = pw->pw_uid;
  *gid = pw->pw_gid;
  return true;
}
