// Command-line options of tarnwick-cli.
#pragma once

#include <string>
#include <vector>

#include "xlib/platform.h"

// Folders are absolute (a relative one is taken from the current folder) and
// end in a separator.
struct CliOptions {
  std::string dbPath;
  std::string exportPath;
  std::string devIdno;
  SYSTEMTIME start{};
  SYSTEMTIME end{};
  std::string logDir;  // empty: the log stays closed
  int threads = 0;     // threads reading days; 0: one per core
  bool quiet = false;
  bool help = false;
  bool version = false;
};

// Parses the arguments after the program name. False with a one-line reason
// in *error for an unknown or missing option, an empty folder, a date that
// does not exist or lies outside the years an export can name, or a start
// after the end.
bool ParseCliOptions(const std::vector<std::string>& args, CliOptions* options, std::string* error);

// A YYYY-MM-DD date that exists in the calendar.
bool ParseDate(const std::string& text, SYSTEMTIME* out);

// Appends the platform separator when the folder does not end in one.
std::string WithTrailingSeparator(std::string folder);

std::string CliUsage();
