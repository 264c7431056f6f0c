#include "cli/cli_options.h"

#include <algorithm>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xlib/xcalendar.h"
#include "xlib/xdatetime.h"

bool ParseDate(const std::string& text, SYSTEMTIME* out) {
  CivilDate date;
  if (!ParseIsoDate(text, &date)) return false;
  SYSTEMTIME st{};
  st.wYear = static_cast<std::uint16_t>(date.year);
  st.wMonth = static_cast<std::uint16_t>(date.month);
  st.wDay = static_cast<std::uint16_t>(date.day);
  *out = st;
  return true;
}

std::string WithTrailingSeparator(std::string folder) {
  if (folder.empty() || folder.back() != xplat::kPathSep) folder += xplat::kPathSep;
  return folder;
}

std::string CliUsage() {
  return "usage: tarnwick-cli --db-path DIR --export-path DIR DEVICES --start YYYY-MM-DD\n"
         "                   --end YYYY-MM-DD [--report FILE] [--gap-minutes N]\n"
         "                   [--max-speed-kmh X] [--log-dir DIR] [--threads N] [--quiet]\n"
         "                   [--format LIST] [--combined] [--time-zone NAME]\n"
         "                   [--precision spec|full] [--excel]\n"
         "       tarnwick-cli --list-devices --db-path DIR --start YYYY-MM-DD --end YYYY-MM-DD\n"
         "       tarnwick-cli --help | --version\n"
         "Exports the GPS tracks of devices from the per-day databases in DIR (files\n"
         "YYYY-MM-DD.dat) into gps_<ID>.csv in the export folder, one file per device.\n"
         "DEVICES is one or more of\n"
         "  --devidno ID         a device (the option may be given again)\n"
         "  --devices-file FILE  device numbers one a line (UTF-8, blank lines ignored)\n"
         "or\n"
         "  --all-devices        every device with rows from start to end\n"
         "  --list-devices       print, as CSV, the devices with rows from start to end:\n"
         "                       devIDNO,records,first,last; nothing is exported\n"
         "  --report FILE        write a JSON report of the run: days, devices, track checks\n"
         "  --gap-minutes N      fixes further apart count as a gap (default 10)\n"
         "  --max-speed-kmh X    faster between fixes counts as a jump (default 300)\n"
         "  --threads N          threads reading days ahead of the writer (default: one per\n"
         "                       core); 1 reads and writes on one thread\n"
         "  --log-dir D          write the diagnostics log into folder D\n"
         "  --quiet              print only failures and the last line\n"
         "  --format LIST        comma-separated csv, gpx, geojson, kml (default csv): each\n"
         "                       map format is written as gps_<ID>.gpx, .geojson, .kml\n"
         "                       beside the CSV track file, which is always written; a new\n"
         "                       segment starts at every gap (see --gap-minutes)\n"
         "  --combined           also write tracks.gpx, .geojson, .kml with every device\n"
         "  --time-zone NAME     the zone the stored times are local to, for the UTC times\n"
         "                       of the map files: an IANA name or a POSIX rule such as\n"
         "                       CET-1CEST,M3.5.0,M10.5.0/3 (on Windows UTC or a rule;\n"
         "                       default the machine's zone)\n"
         "  --precision P        CSV numbers: spec (default, six significant digits) or\n"
         "                       full (the stored values: 6 decimals for positions)\n"
         "  --excel              CSV for spreadsheets: a UTF-8 byte-order mark, and device\n"
         "                       numbers starting = + - @ tab CR get a leading '; changes\n"
         "                       the bytes of the file\n"
         "Each file is written under a temporary name and replaces the earlier one only\n"
         "when the whole run has written it; a run that fails or is stopped (SIGINT,\n"
         "SIGTERM) leaves earlier files as they were. Standard error ends with a\n"
         "summary of the run.\n"
         "Exit status: 0 exported, 1 the database folder could not be used, a track\n"
         "file or the report could not be written, a day failed with a database error\n"
         "or standard output was closed, 2 usage error (two devices whose file names\n"
         "would be the same included).\n";
}

namespace {

// A folder option: never empty (it would name the file-system root once a
// separator is added); a relative one is taken from the current folder, not
// by the runtime's rules (which look beside the executable).
bool FolderOption(const std::string& name, const std::string& value, std::string* folder,
                  std::string* error) {
  if (value.empty()) {
    *error = "empty folder for " + name;
    return false;
  }
  std::string absolute;
  if (!xplat::MakeAbsolutePath(value, &absolute)) {
    *error = "cannot tell the current folder for " + name + " " + value;
    return false;
  }
  *folder = WithTrailingSeparator(absolute);
  return true;
}

std::string DateText(const SYSTEMTIME& date) { return xDateTime(date).ToString().substr(0, 10); }

bool ParseInt(const std::string& text, long low, long high, int* out) {
  char* endp = nullptr;
  errno = 0;
  const long n = std::strtol(text.c_str(), &endp, 10);
  if (text.empty() || *endp != '\0' || errno != 0 || n < low || n > high) return false;
  *out = static_cast<int>(n);
  return true;
}

bool ParseNumber(const std::string& text, double low, double high, double* out) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || !(value >= low && value <= high)) {
    return false;
  }
  *out = value;
  return true;
}

}  // namespace

bool ReadDevicesFile(const std::string& path, std::vector<std::string>* devices,
                     std::string* error) {
  std::string reason;
  xplat::File file = xplat::File::OpenForReading(path, &reason);
  if (!file.IsOpen()) {
    *error = "cannot read the devices file " + path + ": " + reason;
    return false;
  }
  std::string text;
  char chunk[4096];
  long long got;
  while ((got = file.Read(chunk, sizeof chunk, nullptr)) > 0) {
    text.append(chunk, static_cast<std::size_t>(got));
  }
  if (got < 0) {
    *error = "cannot read the devices file " + path;
    return false;
  }
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    devices->push_back(std::move(line));
  }
  return true;
}

bool ParseCliOptions(const std::vector<std::string>& args, CliOptions* options,
                     std::string* error) {
  CliOptions parsed;
  bool haveDb = false, haveExport = false, haveStart = false, haveEnd = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      parsed.help = true;
      continue;
    }
    if (arg == "--version") {
      parsed.version = true;
      continue;
    }
    if (arg == "--quiet" || arg == "-q") {
      parsed.quiet = true;
      continue;
    }
    if (arg == "--all-devices") {
      parsed.allDevices = true;
      continue;
    }
    if (arg == "--combined") {
      parsed.outputs.combined = true;
      continue;
    }
    if (arg == "--excel") {
      parsed.outputs.excel = true;
      continue;
    }
    if (arg == "--list-devices") {
      parsed.listDevices = true;
      continue;
    }
    // Options that take a value, as "--name value" or "--name=value".
    std::string name = arg, value;
    bool inlineValue = false;
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inlineValue = true;
    }
    static const char* const kValued[] = {
        "--db-path",       "--export-path", "--devidno",   "--devices-file", "--start",
        "--end",           "--log-dir",     "--threads",   "--report",       "--gap-minutes",
        "--max-speed-kmh", "--format",      "--time-zone", "--precision"};
    bool known = false;
    for (const char* k : kValued) known = known || name == k;
    if (!known) {
      *error = "unknown option: " + arg;
      return false;
    }
    if (!inlineValue) {
      if (i + 1 >= args.size()) {
        *error = "option " + name + " needs a value";
        return false;
      }
      value = args[++i];
    }
    if (name == "--db-path") {
      if (!FolderOption(name, value, &parsed.dbPath, error)) return false;
      haveDb = true;
    } else if (name == "--export-path") {
      if (!FolderOption(name, value, &parsed.exportPath, error)) return false;
      haveExport = true;
    } else if (name == "--devidno") {
      parsed.devices.push_back(value);
    } else if (name == "--devices-file") {
      if (!parsed.devicesFile.empty()) {
        *error = "--devices-file may be given once";
        return false;
      }
      if (value.empty()) {
        *error = "--devices-file needs a file name";
        return false;
      }
      parsed.devicesFile = value;
    } else if (name == "--report") {
      if (value.empty()) {
        *error = "--report needs a file name";
        return false;
      }
      parsed.reportPath = value;
    } else if (name == "--start" || name == "--end") {
      SYSTEMTIME* target = name == "--start" ? &parsed.start : &parsed.end;
      if (!ParseDate(value, target)) {
        *error = "invalid date for " + name + ": " + value + " (expected an existing YYYY-MM-DD)";
        return false;
      }
      // Earlier years would silently become another day, later ones have no
      // day file name.
      if (target->wYear < xDateTime::kFirstYear || target->wYear > xDateTime::kLastYear) {
        *error = "date out of range for " + name + ": " + value + " (dates from " +
                 std::to_string(xDateTime::kFirstYear) + "-01-01 to " +
                 std::to_string(xDateTime::kLastYear) + "-12-31)";
        return false;
      }
      (name == "--start" ? haveStart : haveEnd) = true;
    } else if (name == "--threads") {
      if (!ParseInt(value, 1, 64, &parsed.threads)) {
        *error = "invalid thread count: " + value + " (expected 1 to 64)";
        return false;
      }
    } else if (name == "--gap-minutes") {
      if (!ParseInt(value, 1, 1000000, &parsed.gapMinutes)) {
        *error = "invalid --gap-minutes: " + value + " (expected whole minutes, 1 to 1000000)";
        return false;
      }
    } else if (name == "--max-speed-kmh") {
      if (!ParseNumber(value, 0.001, 1e6, &parsed.maxSpeedKmh)) {
        *error = "invalid --max-speed-kmh: " + value + " (expected a number above 0)";
        return false;
      }
    } else if (name == "--log-dir") {
      if (!FolderOption(name, value, &parsed.logDir, error)) return false;
    } else if (name == "--format") {
      parsed.outputs.mapFormats.clear();
      std::size_t begin = 0;
      while (true) {
        const std::size_t comma = value.find(',', begin);
        const std::string item = value.substr(begin, comma - begin);
        MapFormat format;
        if (item == "csv") {
        } else if (ParseMapFormat(item, format)) {
          if (std::find(parsed.outputs.mapFormats.begin(), parsed.outputs.mapFormats.end(),
                        format) == parsed.outputs.mapFormats.end()) {
            parsed.outputs.mapFormats.push_back(format);
          }
        } else {
          *error = "unknown format in --format: \"" + item + "\" (expected csv, gpx, geojson, kml)";
          return false;
        }
        if (comma == std::string::npos) break;
        begin = comma + 1;
      }
    } else if (name == "--time-zone") {
      if (value.empty()) {
        *error = "--time-zone needs a zone name";
        return false;
      }
      parsed.outputs.timeZone = value;
    } else if (name == "--precision") {
      if (value == "spec") {
        parsed.outputs.fullPrecision = false;
      } else if (value == "full") {
        parsed.outputs.fullPrecision = true;
      } else {
        *error = "invalid --precision: " + value + " (expected spec or full)";
        return false;
      }
    }
  }
  if (!parsed.help && !parsed.version) {
    const bool named = !parsed.devices.empty() || !parsed.devicesFile.empty();
    const char* missing = !haveDb                                               ? "--db-path"
                          : !haveExport && !parsed.listDevices                  ? "--export-path"
                          : !named && !parsed.allDevices && !parsed.listDevices ? "--devidno"
                          : !haveStart                                          ? "--start"
                          : !haveEnd                                            ? "--end"
                                                                                : nullptr;
    if (missing != nullptr) {
      *error = std::string("missing option ") + missing;
      return false;
    }
    if (xDateTime(parsed.end) < xDateTime(parsed.start)) {
      *error = "--start " + DateText(parsed.start) + " is after --end " + DateText(parsed.end);
      return false;
    }
    if (parsed.allDevices && named) {
      *error = "--all-devices exports every device: leave out --devidno and --devices-file";
      return false;
    }
    if (parsed.outputs.combined && parsed.outputs.mapFormats.empty()) {
      *error = "--combined needs a map format in --format (gpx, geojson, kml)";
      return false;
    }
    if (parsed.listDevices &&
        (haveExport || named || parsed.allDevices || !parsed.reportPath.empty())) {
      *error =
          "--list-devices exports nothing: leave out --export-path, the device options and "
          "--report";
      return false;
    }
  }
  *options = parsed;
  return true;
}
