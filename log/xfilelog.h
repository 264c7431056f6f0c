// The process-wide diagnostics log: time- and thread-stamped lines, echoed to
// standard output (or a stream the front end chooses), in files replaced past
// a size limit. Closed (every message discarded) until Open is called.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "xlib/platform.h"
#include "xlib/xobject.h"
#include "xlib/xthread.h"

class xFileLog : public xSingleInstance<xFileLog> {
 public:
  static constexpr std::size_t kMaxMessageChars = 10240;
  static constexpr long kMaxFileBytes = 10240000;

  // Takes the instance index from the process command line.
  xFileLog();
  // Takes it from the given arguments (program path first).
  explicit xFileLog(const std::vector<std::wstring>& commandLineArgs);
  // Writes the closing banner, then closes the file.
  virtual ~xFileLog();
  xFileLog(const xFileLog&) = delete;
  xFileLog& operator=(const xFileLog&) = delete;

  // The opening step: logRoot (empty or ending in a separator) is put in front
  // of the folder named after moduleName; files are named after appName.
  // Opens the first file (closing one already open); false when it cannot be
  // opened (the log is then closed).
  bool Open(const std::wstring& logRoot, const std::string& moduleName,
            const std::wstring& appName);
  bool IsOpen();
  // Path of the file being written, empty when closed.
  std::wstring CurrentFilePath();

  void WriteLog(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void WriteLogW(const wchar_t* format, ...);

  int GetInstanceIndex() const { return instanceIndex_; }

  // Where the default echo prints finished lines: standard output unless a
  // front end keeps that for its own output (tarnwick-cli's progress lines);
  // null prints nothing.
  void SetEchoStream(std::FILE* stream);

  // The instance index given by a "/instanceindex=N" argument; 0 when absent,
  // malformed or negative.
  static int ReadInstanceIndex(const std::vector<std::wstring>& args);

 protected:
  // Size past which a file is replaced; overridable so tests need not write
  // ten megabytes.
  virtual long MaxFileBytes() const { return kMaxFileBytes; }
  // Prints a finished line to the echo stream.
  virtual void EchoLine(const std::string& line);

 private:
  void WriteLine(const char* message, std::size_t length);
  std::wstring MakeLogFileName();
  bool OpenNewFile();

  xCriticalSection lock_;
  xplat::File file_;
  std::uint64_t fileBytes_ = 0;  // written to file_: every line goes at its end
  std::FILE* echo_ = stdout;     // not owned
  std::wstring filePath_;
  std::string moduleName_;
  std::wstring logRoot_;
  std::wstring appName_;
  int instanceIndex_;
};
