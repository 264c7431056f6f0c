// Text, path and file-system utilities. Narrow text is in the process's
// multibyte encoding, wide text is std::wstring. Failures are results.
#pragma once

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>

// Conversions; an empty input, or one the OS cannot convert, gives one blank.
std::string WideToNarrow(const std::wstring& text);
std::wstring NarrowToWide(const std::string& text);

// printf-style formatting into a new string; a null format, an empty result or
// a formatting error give an empty string. Results below 1,024 characters are
// built in a stack buffer; longer ones allocate exactly the measured size.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
// As in the Windows wide printf family, %s and %c in the format take WIDE text
// (wchar_t* / wchar_t); %hs, %hc, %S and %C take narrow text; %ls and %lc stay
// wide. The format is rewritten to the C library's meaning before use.
std::wstring FormatStringW(const wchar_t* format, ...);
// The same with the arguments already in a va_list (which is left unread: the
// functions work on copies of it).
std::string FormatStringV(const char* format, va_list args);
std::wstring FormatStringWV(const wchar_t* format, va_list args);
// Rewrites a wide format from the Windows meaning of %s/%c (see FormatStringW)
// to the C library's, for code that calls vswprintf itself. Returns false and
// leaves out untouched when the format needs no change (the common case).
bool AdaptWideFormat(const wchar_t* format, std::wstring* out);

// Replaces every occurrence of search (never empty); inserted text is never
// searched again.
std::string ReplaceAll(std::string text, const std::string& search, const std::string& replacement);
std::wstring ReplaceAllW(std::wstring text, const std::wstring& search,
                         const std::wstring& replacement);

// The path up to and including its last separator, or the whole path.
std::wstring GetFolderPart(const std::wstring& path);
// Cuts at the last "." anywhere in the path (the dot goes too), then appends
// ending.
std::wstring ReplaceExtension(const std::wstring& path, const std::wstring& ending);

// A path without any separator is looked up in the executable's folder.
bool FileExists(const std::string& path);
// A relative path is taken relative to the executable's folder; a trailing
// separator does not matter.
bool DirectoryExists(const std::wstring& path);
// One folder, relative to the current folder when relative.
bool CreateDir(const std::wstring& path);
// Creates the missing folders from the outermost inwards; stops with false at
// the first that cannot be made, keeping those made before it.
bool CreateDirectories(const std::wstring& path);

// Knows where the executable lives; one process-wide object.
class xApplication {
 public:
  xApplication() = default;
  virtual ~xApplication() = default;
  xApplication(const xApplication&) = delete;
  xApplication& operator=(const xApplication&) = delete;

  // Full path of the executable, asked of the OS once; empty on failure (and
  // asked again next time). Safe to call from several threads at once.
  std::wstring GetModulePath();
  // The executable's folder with its trailing separator.
  std::wstring GetModuleFolder();

  static xApplication& Instance();

 private:
  std::mutex fillLock_;              // guards the first fill of modulePath_
  std::atomic<bool> filled_{false};  // modulePath_ is set and never changes again
  std::wstring modulePath_;
};
