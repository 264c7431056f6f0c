// RunProgram and friends on Windows: CreateProcessW with a command line quoted
// the way the child's C runtime splits it again.
// windows.h has its own SYSTEMTIME and INFINITE: see xlib/platform_win32.cpp.
#define SYSTEMTIME WIN32_SYSTEMTIME
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#undef SYSTEMTIME
#undef INFINITE
#undef ReplaceFile  // a macro for the Win32 call; platform.h has a function of that name

#include <cstdlib>
#include <cwchar>
#include <map>
#include <memory>

#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"
#include "xlib/platform.h"

namespace {

std::wstring Wide(const std::string& narrow) { return xplat::MultiByteToWide(narrow); }

// One argument as CommandLineToArgvW and the C runtime read it back:
// backslashes are literal unless they precede a double quote.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The current environment with the "NAME=value" entries added (replacing a
// variable of the same name), as the block CreateProcessW takes.
std::wstring EnvironmentBlock(const std::vector<std::string>& extra) {
  std::map<std::wstring, std::wstring> vars;  // keyed by the upper-case name
  std::vector<std::wstring> order;
  auto add = [&](const std::wstring& entry) {
    const std::size_t eq = entry.find(L'=', 1);  // "=C:" style names start with '='
    if (eq == std::wstring::npos) return;
    std::wstring key = entry.substr(0, eq);
    for (wchar_t& c : key) c = static_cast<wchar_t>(std::towupper(c));
    if (vars.find(key) == vars.end()) order.push_back(key);
    vars[key] = entry;
  };
  if (wchar_t* env = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p != L'\0'; p += std::wcslen(p) + 1) add(p);
    ::FreeEnvironmentStringsW(env);
  }
  for (const std::string& e : extra) add(Wide(e));
  std::wstring block;
  for (const std::wstring& key : order) {
    block += vars[key];
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// A file handle the child writes its output to; read back afterwards.
struct OutputFile {
  std::wstring path;
  HANDLE handle = INVALID_HANDLE_VALUE;
  ~OutputFile() {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    if (!path.empty()) ::DeleteFileW(path.c_str());
  }
};

bool MakeOutputFile(OutputFile* file) {
  wchar_t folder[MAX_PATH + 1];
  wchar_t name[MAX_PATH + 1];
  if (::GetTempPathW(MAX_PATH, folder) == 0 || ::GetTempFileNameW(folder, L"tw", 0, name) == 0) {
    return false;
  }
  file->path = name;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  file->handle =
      ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
  return file->handle != INVALID_HANDLE_VALUE;
}

std::string Narrow(const std::wstring& wide) { return xplat::WideToMultiByte(wide); }

}  // namespace

std::string BuiltProgram(const std::string& program) {
  // Test executables live in <build>\tests\; programs in <build>\<folder>\.
  std::wstring self = xplat::GetExecutablePath();
  for (int up = 0; up < 2; ++up) self.erase(self.find_last_of(L"\\/"));
  std::string relative = program + ".exe";
  for (char& c : relative) {
    if (c == '/') c = '\\';
  }
  return Narrow(self) + "\\" + relative;
}

std::string SourceFile(const std::string& path) {
  // The source tree as the build machine names it; under Wine its drive is
  // the current one.
  return std::string(TARNWICK_SOURCE_DIR) + "/" + path;
}

std::string ProgramForAnyUser(const std::string& program) { return program; }

std::string SystemProgram(const std::string& name) {
  wchar_t found[MAX_PATH + 1];
  const DWORD length =
      ::SearchPathW(nullptr, Wide(name).c_str(), L".exe", MAX_PATH, found, nullptr);
  if (length == 0 || length > MAX_PATH) return {};
  return Narrow(found);
}

std::string TestDataFile(const std::string& name) {
  // The source folder as the build machine names it; under Wine its drive is
  // the current one.
  return std::string(TARNWICK_SOURCE_DIR) + "/tests/data/" + name;
}

ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::function<void()>& inChild,
                         const std::vector<std::string>& env) {
  ProcessResult result;
  if (inChild) {
    // Code cannot run between creating a Windows process and its start.
    result.err = "RunProgram: inChild is not available on Windows";
    return result;
  }
  OutputFile out;
  OutputFile err;
  if (!MakeOutputFile(&out) || !MakeOutputFile(&err)) return result;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);

  const std::wstring programW = Wide(program);
  std::wstring line;
  AppendQuoted(line, programW);
  for (const std::string& a : args) {
    line += L' ';
    AppendQuoted(line, Wide(a));
  }
  std::wstring block = EnvironmentBlock(env);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul;
  startup.hStdOutput = out.handle;
  startup.hStdError = err.handle;
  PROCESS_INFORMATION process{};
  const BOOL started =
      ::CreateProcessW(programW.c_str(), line.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup, &process);
  if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
  if (!started) {
    result.err = "RunProgram: cannot start " + program;
    return result;
  }
  ::WaitForSingleObject(process.hProcess, 0xFFFFFFFF);
  DWORD code = 0;
  if (::GetExitCodeProcess(process.hProcess, &code)) result.exitCode = static_cast<int>(code);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  ::CloseHandle(out.handle);
  out.handle = INVALID_HANDLE_VALUE;
  ::CloseHandle(err.handle);
  err.handle = INVALID_HANDLE_VALUE;
  result.out = ReadFileBytes(Narrow(out.path));
  result.err = ReadFileBytes(Narrow(err.path));
  return result;
}

void SetEnvVar(const std::string& name, const std::string& value) {
  // The C runtime's copy, which getenv and tzset read; it passes the change
  // on to the process environment that children inherit.
  _putenv_s(name.c_str(), value.c_str());
}

void UnsetEnvVar(const std::string& name) { _putenv_s(name.c_str(), ""); }

bool DropToNobody() { return false; }

bool DropToUser(const std::string&) { return false; }

bool LookUpUser(const std::string&, unsigned*, unsigned*) { return false; }
