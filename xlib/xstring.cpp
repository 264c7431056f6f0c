// Text, path and file-system utilities, on top of the
// platform layer.
#include "xlib/xstring.h"

#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <memory>

#include "xlib/platform.h"

namespace {

// Keeps the caller's errno: formatting and path probes are not failures the
// caller asked about.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }
  ErrnoKeeper(const ErrnoKeeper&) = delete;
  ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

 private:
  int saved_;
};

// Results below this many characters (terminator included) never touch the
// heap for their scratch buffer.
constexpr std::size_t kStackChars = 1024;

// The one blank that conversions give for an empty or failed input. Built on
// each call, not kept in a static: other static objects may convert text
// before this file's statics exist.
std::string NarrowBlank() { return std::string(1, ' '); }
std::wstring WideBlank() { return std::wstring(1, L' '); }

template <class Str>
Str ReplaceAllImpl(Str text, const Str& search, const Str& replacement) {
  if (search.empty()) return text;  // callers never pass it; do not loop forever
  std::size_t pos = text.find(search);
  if (pos == Str::npos) return text;
  // One pass into a new string: the same result as replacing in place and
  // going on behind the inserted text, without moving the tail every time.
  Str out;
  out.reserve(text.size() + (replacement.size() > search.size() ? replacement.size() : 0));
  std::size_t from = 0;
  while (pos != Str::npos) {
    out.append(text, from, pos - from);
    out.append(replacement);
    from = pos + search.size();
    pos = text.find(search, from);
  }
  out.append(text, from, Str::npos);
  return out;
}

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// Skips "digits$" (a positional argument) when it starts at i.
std::size_t SkipPositional(const wchar_t* f, std::size_t i) {
  std::size_t j = i;
  while (IsDigit(f[j])) ++j;
  if (j > i && f[j] == L'$') return j + 1;
  return i;
}

}  // namespace

// ---------------------------------------------------------------- conversions

std::string WideToNarrow(const std::wstring& text) {
  if (text.empty()) return NarrowBlank();
  std::string out = xplat::WideToMultiByte(text);
  if (out.empty()) return NarrowBlank();
  // The result is the converted buffer read as zero-terminated text.
  std::size_t nul = out.find('\0');
  if (nul != std::string::npos) out.resize(nul);
  return out;
}

std::wstring NarrowToWide(const std::string& text) {
  if (text.empty()) return WideBlank();
  // The input is taken as zero-terminated text.
  const std::size_t nul = text.find('\0');
  return xplat::MultiByteToWide(nul == std::string::npos ? text : text.substr(0, nul));
}

// ----------------------------------------------------------------- formatting

std::string FormatStringV(const char* format, va_list args) {
  if (format == nullptr) return std::string();
  ErrnoKeeper keepErrno;
  // Formatting into the stack buffer measures at the same time, so results
  // that fit cost one pass and no allocation.
  char stackBuf[kStackChars];
  va_list pass;
  va_copy(pass, args);
  int length = std::vsnprintf(stackBuf, kStackChars, format, pass);
  va_end(pass);
  if (length <= 0) return std::string();
  std::size_t need = static_cast<std::size_t>(length) + 1;
  if (need <= kStackChars - 1) return std::string(stackBuf, static_cast<std::size_t>(length));

  std::unique_ptr<char[]> heapBuf(new (std::nothrow) char[need + 1]);
  if (!heapBuf) return std::string();
  va_copy(pass, args);
  int written = std::vsnprintf(heapBuf.get(), need, format, pass);
  va_end(pass);
  if (written <= 0) return std::string();
  if (static_cast<std::size_t>(written) >= need) written = static_cast<int>(need - 1);
  return std::string(heapBuf.get(), static_cast<std::size_t>(written));
}

std::string FormatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = FormatStringV(format, args);
  va_end(args);
  return out;
}

bool AdaptWideFormat(const wchar_t* format, std::wstring* out) {
  if (format == nullptr || out == nullptr) return false;
  std::wstring result;
  bool changed = false;
  std::size_t copied = 0;  // format[0, copied) is already in result
  std::size_t i = 0;
  while (format[i] != L'\0') {
    if (format[i] != L'%') {
      ++i;
      continue;
    }
    ++i;
    if (format[i] == L'%') {
      ++i;
      continue;
    }
    i = SkipPositional(format, i);
    while (format[i] != L'\0' && std::wcschr(L"-+ #0'I", format[i]) != nullptr) ++i;
    if (format[i] == L'*') {
      i = SkipPositional(format, i + 1);
    } else {
      while (IsDigit(format[i])) ++i;
    }
    if (format[i] == L'.') {
      ++i;
      if (format[i] == L'*') {
        i = SkipPositional(format, i + 1);
      } else {
        while (IsDigit(format[i])) ++i;
      }
    }
    std::size_t lengthStart = i;
    while (format[i] != L'\0' && std::wcschr(L"hlLqjzZt", format[i]) != nullptr) ++i;
    std::size_t lengthEnd = i;
    wchar_t conv = format[i];
    if (conv == L'\0') break;
    ++i;
    std::wstring lengthMod(format + lengthStart, format + lengthEnd);
    std::wstring replacementLength;
    wchar_t replacementConv = conv;
    if (conv == L's' || conv == L'c') {
      if (lengthMod.empty()) {
        replacementLength = L"l";  // Windows: plain %s in a wide format is wide
      } else if (lengthMod == L"h") {
        replacementLength = L"";  // %hs is narrow; the C library's %s is narrow
      } else {
        continue;
      }
    } else if (conv == L'S' || conv == L'C') {
      replacementConv = conv == L'S' ? L's' : L'c';
      // Windows: %S in a wide format is narrow, %lS wide.
      replacementLength = lengthMod == L"l" ? L"l" : L"";
    } else {
      continue;
    }
    if (!changed) {
      result.reserve(std::wcslen(format) + 8);
      changed = true;
    }
    result.append(format + copied, format + lengthStart);
    result.append(replacementLength);
    result.push_back(replacementConv);
    copied = i;
  }
  if (!changed) return false;
  result.append(format + copied);
  *out = std::move(result);
  return true;
}

std::wstring FormatStringWV(const wchar_t* format, va_list args) {
  if (format == nullptr) return std::wstring();
  ErrnoKeeper keepErrno;
  std::wstring adapted;
  if (AdaptWideFormat(format, &adapted)) format = adapted.c_str();

  // vswprintf cannot measure: it fails (-1, errno untouched) when the buffer
  // is too small, and sets errno on a real formatting error. So try the stack
  // buffer first and grow a heap buffer only when the text did not fit.
  wchar_t stackBuf[kStackChars];
  va_list pass;
  va_copy(pass, args);
  errno = 0;
  int length = std::vswprintf(stackBuf, kStackChars, format, pass);
  va_end(pass);
  if (length >= 0 && static_cast<std::size_t>(length) + 1 <= kStackChars - 1) {
    return std::wstring(stackBuf, static_cast<std::size_t>(length));
  }
  if (length >= 0) {
    // Measured after all (exactly 1,023 characters): need + 1 on the heap.
    std::size_t need = static_cast<std::size_t>(length) + 1;
    std::unique_ptr<wchar_t[]> heapBuf(new (std::nothrow) wchar_t[need + 1]);
    if (!heapBuf) return std::wstring();
    va_copy(pass, args);
    length = std::vswprintf(heapBuf.get(), need, format, pass);
    va_end(pass);
    if (length < 0) return std::wstring();
    return std::wstring(heapBuf.get(), static_cast<std::size_t>(length));
  }
  if (errno != 0) return std::wstring();

  constexpr std::size_t kMaxChars = static_cast<std::size_t>(0x7FFFFFFF);  // count is an int
  for (std::size_t size = kStackChars * 2; size <= kMaxChars; size *= 2) {
    std::unique_ptr<wchar_t[]> heapBuf(new (std::nothrow) wchar_t[size]);
    if (!heapBuf) return std::wstring();
    va_copy(pass, args);
    errno = 0;
    length = std::vswprintf(heapBuf.get(), size, format, pass);
    va_end(pass);
    if (length >= 0) return std::wstring(heapBuf.get(), static_cast<std::size_t>(length));
    if (errno != 0) return std::wstring();
  }
  return std::wstring();
}

std::wstring FormatStringW(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring out = FormatStringWV(format, args);
  va_end(args);
  return out;
}

// ---------------------------------------------------------------- replacement

std::string ReplaceAll(std::string text, const std::string& search,
                       const std::string& replacement) {
  return ReplaceAllImpl(std::move(text), search, replacement);
}

std::wstring ReplaceAllW(std::wstring text, const std::wstring& search,
                         const std::wstring& replacement) {
  return ReplaceAllImpl(std::move(text), search, replacement);
}

// ---------------------------------------------------------------------- paths

std::wstring GetFolderPart(const std::wstring& path) {
  std::size_t sep = path.rfind(xplat::kPathSepW);
  if (sep == std::wstring::npos) return path;
  return path.substr(0, sep + 1);
}

std::wstring ReplaceExtension(const std::wstring& path, const std::wstring& ending) {
  std::size_t dot = path.rfind(L'.');
  std::wstring out = dot == std::wstring::npos ? path : path.substr(0, dot);
  out += ending;
  return out;
}

bool FileExists(const std::string& path) {
  ErrnoKeeper keepErrno;
  // "/" works as the separator (\ on Windows; on Linux the backslash is an
  // ordinary file-name character and nothing changes). A bare name is looked
  // for beside the executable.
  std::string full = ReplaceAll(path, "/", std::string(1, xplat::kPathSep));
  if (full.find(xplat::kPathSep) == std::string::npos) {
    std::wstring folder = xApplication::Instance().GetModuleFolder();
    if (!folder.empty()) full = WideToNarrow(folder) + full;
  }
  return xplat::PathIsFile(full);
}

bool DirectoryExists(const std::wstring& path) {
  ErrnoKeeper keepErrno;
  if (path.empty()) return false;
  std::wstring full = path;
  // One trailing separator does not matter, but "/" alone is the root.
  if (full.size() > 1 && full.back() == xplat::kPathSepW) full.pop_back();
  // Windows: no colon means relative, and a bare drive ("C:") is its root
  // folder. Linux: relative is what does not start at "/".
  if (xplat::IsRelativePath(full)) {
    std::wstring folder = xApplication::Instance().GetModuleFolder();
    if (!folder.empty()) full = folder + full;
  }
  return xplat::PathIsDirectory(xplat::WideToMultiByte(full));
}

bool CreateDir(const std::wstring& path) {
  ErrnoKeeper keepErrno;
  return xplat::MakeDirectory(xplat::WideToMultiByte(path));
}

bool CreateDirectories(const std::wstring& path) {
  if (DirectoryExists(path)) return true;
  const std::size_t root = xplat::RootLength(path);
  for (std::size_t sep = path.find(xplat::kPathSepW); sep != std::wstring::npos;
       sep = path.find(xplat::kPathSepW, sep + 1)) {
    // Separators inside the root (/, C:\, \\server\share\) end no folder that
    // could be made.
    if (sep < root) continue;
    std::wstring outer = path.substr(0, sep);
    if (!DirectoryExists(outer) && !CreateDir(outer)) return false;
  }
  if (DirectoryExists(path)) return true;
  return CreateDir(path);
}

// ------------------------------------------------------------- xApplication

xApplication& xApplication::Instance() {
  // Built on first use so that other static objects may use it while they
  // are constructed; destroyed at exit after them.
  static xApplication instance;
  return instance;
}

std::wstring xApplication::GetModulePath() {
  if (filled_.load(std::memory_order_acquire)) return modulePath_;
  std::lock_guard<std::mutex> guard(fillLock_);
  if (!filled_.load(std::memory_order_relaxed)) {
    std::wstring path = xplat::GetExecutablePath();
    if (path.empty()) return std::wstring();  // asked again on the next call
    modulePath_ = std::move(path);
    filled_.store(true, std::memory_order_release);
  }
  return modulePath_;
}

std::wstring xApplication::GetModuleFolder() { return GetFolderPart(GetModulePath()); }
