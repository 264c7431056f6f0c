// TimeZone::Open and OpenLocal without a zone database (the Windows build):
// UTC or a POSIX TZ rule, and the machine's zone as the rule Windows keeps
// for it this year. Neither knows a zone's history: one rule holds for
// every year.
#include <cstdlib>

#include "xlib/platform.h"
#include "zones/posixzone.h"
#include "zones/timezone.h"

bool TimeZone::Open(std::string_view name, std::string& error) {
  if (OpenRule(name, error)) return true;
  error +=
      ": this build has no zone database and takes UTC or a POSIX rule such as \"CST-8\" or "
      "\"CET-1CEST,M3.5.0,M10.5.0/3\" instead of a zone name";
  return false;
}

bool TimeZone::OpenLocal(std::string& error) {
  const char* tz = std::getenv("TZ");
  if (tz != nullptr) {
    std::string_view rule = tz;
    if (!rule.empty() && rule.front() == ':') rule.remove_prefix(1);
    if (rule.empty()) return Open("UTC", error);  // as the C library reads it
    if (!Open(rule, error)) {
      error = "the TZ variable names " + error;
      return false;
    }
    return true;
  }
  xplat::SystemTimeZone system;
  if (!xplat::GetSystemTimeZone(&system)) {
    error = "the machine's time zone cannot be read; name one";
    return false;
  }
  const std::string rule = WindowsZoneRule(system);
  std::string reason;
  auto rules = PosixRuleZone::Parse(rule, reason);
  if (!rules) {
    // The conversion writes only what the parser takes; should a zone's
    // fields still make no rule, the times must not silently shift.
    error = "the machine's time zone \"" + system.keyName + "\" gives no usable rule \"" + rule +
            "\" (" + reason + ")";
    return false;
  }
  Adopt(std::move(rules), system.keyName.empty() ? rule : system.keyName);
  return true;
}
