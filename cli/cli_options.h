// Command-line options of tarnwick-cli.
#pragma once

#include <string>
#include <vector>

#include "xlib/platform.h"

struct CliOptions {
  std::string dbPath;      // ends in a separator
  std::string exportPath;  // ends in a separator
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
// in *error for an unknown or missing option or a date that does not exist.
bool ParseCliOptions(const std::vector<std::string>& args, CliOptions* options, std::string* error);

// A YYYY-MM-DD date that exists in the calendar.
bool ParseDate(const std::string& text, SYSTEMTIME* out);

// Appends the platform separator when the folder does not end in one.
std::string WithTrailingSeparator(std::string folder);

std::string CliUsage();
