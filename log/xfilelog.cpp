#include "log/xfilelog.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <cwchar>
#include <utility>

#include "xlib/platform.h"
#include "xlib/xdatetime.h"
#include "xlib/xstring.h"

namespace {

constexpr wchar_t kInstanceIndexArg[] = L"/instanceindex=";

// Files opened within one second share a name; this many numbered variants
// are tried before giving up.
constexpr int kMaxNameVariants = 10000;

}  // namespace

xFileLog::xFileLog() : xFileLog(xplat::GetCommandLineArgs()) {}

xFileLog::xFileLog(const std::vector<std::wstring>& commandLineArgs)
    : instanceIndex_(ReadInstanceIndex(commandLineArgs)) {}

xFileLog::~xFileLog() {
  WriteLogW(L"---------------Application [%ls] Ends----------------", appName_.c_str());
  xAutoLock hold(&lock_);
  file_.Close(nullptr);
  filePath_.clear();
}

bool xFileLog::Open(const std::wstring& logRoot, const std::string& moduleName,
                    const std::wstring& appName) {
  xAutoLock hold(&lock_);
  file_.Close(nullptr);
  logRoot_ = logRoot;
  moduleName_ = moduleName;
  appName_ = appName;
  return OpenNewFile();
}

bool xFileLog::IsOpen() {
  xAutoLock hold(&lock_);
  return file_.IsOpen();
}

std::wstring xFileLog::CurrentFilePath() {
  xAutoLock hold(&lock_);
  return filePath_;
}

void xFileLog::WriteLog(const char* format, ...) {
  xAutoLock hold(&lock_);
  if (!file_.IsOpen() || format == nullptr) return;

  char message[kMaxMessageChars + 1];
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (written < 0) message[0] = '\0';
  // A message with an embedded NUL ends there, as the text it would print.
  WriteLine(message, strnlen(message, kMaxMessageChars));
}

void xFileLog::WriteLogW(const wchar_t* format, ...) {
  xAutoLock hold(&lock_);
  if (!file_.IsOpen() || format == nullptr) return;

  // Zero-filled because a cut-off wide message is left unterminated and
  // reported only as -1, indistinguishable from an encoding error that
  // stopped part way.
  wchar_t message[kMaxMessageChars + 1] = {};
  va_list args;
  va_start(args, format);
  std::vswprintf(message, kMaxMessageChars + 1, format, args);
  va_end(args);
  const std::wstring wide(message, wcsnlen(message, kMaxMessageChars));
  const std::string narrow = WideToNarrow(wide);
  WriteLine(narrow.data(), narrow.size());
}

void xFileLog::WriteLine(const char* message, std::size_t length) {
  const std::string stamp =
      WideToNarrow(xDateTime::FormatW(L"yyyy-mm-dd hh:mi:ss ms", xDateTime::Now()));
  std::string line = FormatString("[%s][%05u] ", stamp.c_str(),
                                  static_cast<unsigned>(xplat::GetCurrentThreadId()));
  line.append(message, length);
  line.append("\r\n");

  // A line the disk refuses is lost; the log never stops the program.
  fileBytes_ += file_.Write(line.data(), line.size(), nullptr);
  EchoLine(line);

  if (fileBytes_ > static_cast<std::uint64_t>(MaxFileBytes())) {
    file_.Close(nullptr);
    OpenNewFile();
  }
}

void xFileLog::SetEchoStream(std::FILE* stream) {
  xAutoLock hold(&lock_);
  echo_ = stream;
}

void xFileLog::EchoLine(const std::string& line) {
  if (echo_ == nullptr) return;
  // Written as bytes, never as a format: a "%" in a message prints as itself,
  // and the line ends in one CR LF as in the file.
  xplat::WriteUnchanged(echo_, line.data(), line.size());
}

std::wstring xFileLog::MakeLogFileName() {
  std::wstring folderName = ReplaceExtension(NarrowToWide(moduleName_), L"");
  if (instanceIndex_ != 0) {
    folderName = FormatStringW(L"%ls_%d", folderName.c_str(), instanceIndex_);
  }
  const std::wstring folderPath = logRoot_ + folderName + xplat::kPathSepW;
  // A folder that cannot be made shows up as a failed open.
  if (!DirectoryExists(folderPath)) CreateDirectories(folderPath);

  std::wstring filePath = ReplaceExtension(folderPath + appName_, L"");
  filePath += L"_";
  filePath += xDateTime::FormatW(L"yyyy-mm-dd_hh_mi_ss", xDateTime::Now());
  filePath += L".txt";
  return filePath;
}

bool xFileLog::OpenNewFile() {
  file_.Close(nullptr);
  fileBytes_ = 0;
  filePath_.clear();

  const std::wstring baseName = MakeLogFileName();
  static constexpr std::size_t kEndingLength = 4;  // ".txt"
  const std::wstring stem = baseName.substr(0, baseName.size() - kEndingLength);
  const std::wstring ending = baseName.substr(baseName.size() - kEndingLength);

  // A file opened in the same second as the one just closed would get its
  // name; a counter keeps the older file's lines instead of emptying it.
  for (int variant = 0; variant < kMaxNameVariants; ++variant) {
    const std::wstring path =
        variant == 0 ? baseName : stem + L"_" + std::to_wstring(variant) + ending;
    xplat::File file = xplat::File::CreateNew(path, nullptr);
    if (!file.IsOpen()) {
      if (errno == EEXIST) continue;
      return false;
    }
    file_ = std::move(file);
    filePath_ = path;
    return true;
  }
  return false;
}

int xFileLog::ReadInstanceIndex(const std::vector<std::wstring>& args) {
  if (args.size() <= 1) return 0;
  constexpr std::size_t kArgLength = sizeof kInstanceIndexArg / sizeof kInstanceIndexArg[0] - 1;
  for (const std::wstring& arg : args) {
    if (arg.find(kInstanceIndexArg) == std::wstring::npos) continue;
    // Only an argument that begins with the name carries the number; either
    // way the first mention ends the scan.
    if (arg.compare(0, kArgLength, kInstanceIndexArg) != 0) return 0;
    const wchar_t* digits = arg.c_str() + kArgLength;
    // wcstol rather than a scanf pattern: same reading (blanks, sign,
    // decimal digits) but an out-of-range number is detected, not undefined.
    wchar_t* end = nullptr;
    errno = 0;
    const long value = std::wcstol(digits, &end, 10);
    if (end == digits || errno == ERANGE || value < 0 || value > INT_MAX) return 0;
    return static_cast<int>(value);
  }
  return 0;
}
