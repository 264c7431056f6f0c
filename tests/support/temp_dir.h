// A fresh folder under the system's temporary folder, removed with all its
// contents when the object goes.
#pragma once

#include <string>
#include <vector>

#include "xlib/platform.h"

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder without a trailing separator.
  const std::string& path() const { return path_; }
  // path(), the platform's separator, name.
  std::string file(const std::string& name) const { return path_ + xplat::kPathSep + name; }
  // path() and the separator, the form folder paths take when handed between
  // parts.
  std::string folder() const { return path_ + xplat::kPathSep; }

 private:
  std::string path_;
};

// Whole file contents; empty when it cannot be read.
std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);

// The names of the entries of a folder, sorted. A folder that cannot be read
// throws, failing the test, so an empty list always means an empty folder.
std::vector<std::string> FilesIn(const std::string& folder);
