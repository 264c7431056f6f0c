// Zones given as a POSIX TZ rule ("CET-1CEST,M3.5.0,M10.5.0/3": standard
// name and offset, daylight-saving name and the days it begins and ends),
// which holds for every year, and the rule of a zone as Windows keeps it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "xlib/platform.h"
#include "zones/zonerules.h"

namespace Posix {
class time_zone;
}

class PosixRuleZone final : public ZoneRules {
 public:
  // Null, with the reason in error, when text is not a POSIX rule this
  // class can apply: a syntax error, an offset beyond 24 hours, a date
  // field out of range, or a daylight-saving name without the days it
  // begins and ends (which POSIX leaves to the implementation to guess).
  static std::shared_ptr<const PosixRuleZone> Parse(std::string_view text, std::string& error);

  ~PosixRuleZone() override;
  LocalOffset Resolve(std::int64_t localSeconds) const override;

 private:
  explicit PosixRuleZone(std::unique_ptr<const Posix::time_zone> zone);

  std::unique_ptr<const Posix::time_zone> zone_;
};

// The POSIX rule that gives the same local times as a Windows zone does
// this year: "<+01>-1<+02>,M3.5.0,M10.5.0/3" for W. Europe Standard Time.
// A zone without daylight-saving time (or with it turned off) is its
// standard offset alone.
std::string WindowsZoneRule(const xplat::SystemTimeZone& zone);
