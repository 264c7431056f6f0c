// Runs a built program of this project as a child process and collects what
// it printed, for end-to-end tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct ProcessResult {
  int exitCode = -1;  // -1 when the child did not exit normally
  int signal = 0;     // the signal that ended it, when one did
  std::string out;
  std::string err;
};

// `program` is a path relative to the build tree, e.g. "cli/tarnwick-cli".
std::string BuiltProgram(const std::string& program);

// `path` relative to the source tree, e.g. "docs/man/tarnwick-cli.1".
std::string SourceFile(const std::string& path);

// The same program copied into a folder every user can reach, for tests that
// run it as nobody: the build tree may lie below a folder only its owner can
// enter. One copy per process, removed at exit.
std::string ProgramForAnyUser(const std::string& program);

// Runs program with args. `inChild`, when given, runs in the child before the
// program starts (drop privileges, lower a limit); `env` entries "NAME=value"
// are added to the environment.
ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::function<void()>& inChild = nullptr,
                         const std::vector<std::string>& env = {});

// The full path of a program installed on the system (found on PATH), or
// empty when it is not there.
std::string SystemProgram(const std::string& name);

// A file of the repository's tests/data folder.
std::string TestDataFile(const std::string& name);

// Sets (or, for UnsetEnvVar, removes) a variable of this process's
// environment, which child processes inherit.
void SetEnvVar(const std::string& name, const std::string& value);
void UnsetEnvVar(const std::string& name);
// A program running in the background, its standard output on a pipe that
// the test reads line by line while the program runs. The pipe holds only a
// few kilobytes: a program with more to say waits in its writes until the
// test reads on, so the test decides how far the program gets.
class RunningProgram {
 public:
  RunningProgram(const std::string& program, const std::vector<std::string>& args,
                 const std::function<void()>& inChild = nullptr);
  // Kills the program if it still runs.
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  bool Started() const { return pid_ > 0; }
  // Reads until a whole line containing `text` has been read; false when the
  // output ends first. Everything read is kept for Finish.
  bool WaitForLine(const std::string& text);
  void Signal(int signal);
  // Closes the test's end of the pipe: the program's next write fails.
  void CloseOutput();
  // Reads the rest of the output (unless closed) and waits for the end.
  ProcessResult Finish();

 private:
  int pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::size_t scanned_ = 0;
};

// Drops root to the unprivileged user nobody (for permission tests); a no-op
// for a user that is not root. Returns false when it cannot.
bool DropToNobody();
// The same for any user of the system (its own group, no others).
bool DropToUser(const std::string& name);
// The user's id and group, for files a test gives to that user; false when
// there is no such user.
bool LookUpUser(const std::string& name, unsigned* uid, unsigned* gid);
