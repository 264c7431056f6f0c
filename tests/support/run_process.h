// Runs a built program of this project as a child process and collects what
// it printed, for end-to-end tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct ProcessResult {
  int exitCode = -1;  // -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// `program` is a path relative to the build tree, e.g. "cli/tarnwick-cli".
std::string BuiltProgram(const std::string& program);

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

// Drops root to the unprivileged user nobody (for permission tests); a no-op
// for a user that is not root. Returns false when it cannot.
bool DropToNobody();
// The same for any user of the system (its own group, no others).
bool DropToUser(const std::string& name);
// The user's id and group, for files a test gives to that user; false when
// there is no such user.
bool LookUpUser(const std::string& name, unsigned* uid, unsigned* gid);
