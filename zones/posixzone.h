// Zones given as a POSIX TZ rule ("CET-1CEST,M3.5.0,M10.5.0/3": standard
// name and offset, daylight-saving name and the days it begins and ends),
// which holds for every year, and the rule of a zone as Windows keeps it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "xlib/platform.h"
#include "zones/zonerules.h"

// The day of a change as a rule names it ("J60", "59", "M3.5.0") and the
// local time on that day: from -167 to 167 hours, as RFC 8536 allows, so a
// change can fall on an earlier or a later day, even in another year, than
// the one named ("M3.5.0/-1" is 23:00 on the Saturday before).
struct PosixChange {
  enum class Form { kJulian, kDayOfYear, kWeekOfMonth };
  Form form = Form::kWeekOfMonth;
  int day = 0;    // kJulian: 1-365, without 29 February; kDayOfYear: 0-365
  int month = 0;  // kWeekOfMonth: 1-12, week 1-5 (5: the last), weekday 0-6 (Sunday 0)
  int week = 0;
  int weekday = 0;
  std::int32_t seconds = 2 * 3600;

  // The change's local time in a year, as seconds since 1970-01-01 00:00:00
  // of the clock in force before it.
  std::int64_t LocalSecondsIn(int year) const;
};

class PosixRuleZone final : public ZoneRules {
 public:
  // Null, with the reason in error, when text is not a POSIX rule this
  // class can apply: a syntax error, an offset beyond 24 hours, a change
  // time beyond 167 hours either way, a date field out of range, or a
  // daylight-saving name without the days it begins and ends (which POSIX
  // leaves to the implementation to guess).
  static std::shared_ptr<const PosixRuleZone> Parse(std::string_view text, std::string& error);

  LocalOffset Resolve(std::int64_t localSeconds) const override;

 private:
  // A year's two changes as instants (seconds since 1970 UTC).
  struct YearChanges {
    std::int64_t start = 0;
    std::int64_t end = 0;
  };

  PosixRuleZone() = default;
  YearChanges ComputeChanges(int year) const;
  YearChanges ChangesIn(int year) const;

  std::int64_t standard_ = 0;  // seconds east of UTC
  std::int64_t daylight_ = 0;
  bool hasDaylight_ = false;
  PosixChange start_;  // into daylight-saving time
  PosixChange end_;    // back to standard time
  // The changes of 1900-2199, worked out once: every fix of a track is
  // resolved, and working out the ten changes around it each time made a
  // conversion four times slower.
  std::vector<YearChanges> tabled_;
};

// The POSIX rule that gives the same local times as a Windows zone does
// this year: "<+01>-1<+02>,M3.5.0,M10.5.0/3" for W. Europe Standard Time.
// A zone without daylight-saving time (or with it turned off) is its
// standard offset alone.
std::string WindowsZoneRule(const xplat::SystemTimeZone& zone);
