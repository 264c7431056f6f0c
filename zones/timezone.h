// Local wall-clock times of a named time zone to UTC. Where the build has
// the system's zone database (IANA tzdata, Linux) a zone has its historical
// rules; without it (Windows) a zone is UTC or a POSIX TZ rule, whose one
// rule holds for every year.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class ZoneRules;

// What a local time was in its zone.
enum class LocalTimeKind {
  kUnique,       // occurs once
  kAmbiguous,    // occurs twice (clocks went back): the earlier instant is taken
  kNonexistent,  // skipped (clocks went forward): moved forward by the gap
  kInvalid,      // not a "yyyy-mm-dd hh:mm:ss" date and time
};

struct UtcResult {
  bool ok = false;              // false only for kInvalid
  std::int64_t utcSeconds = 0;  // seconds since 1970-01-01 00:00:00 UTC
  LocalTimeKind kind = LocalTimeKind::kInvalid;
};

// Counts of the local times that were not plain, for a run's checks.
struct LocalTimeCounts {
  std::int64_t ambiguous = 0;
  std::int64_t nonexistent = 0;
  std::int64_t invalid = 0;
  void Add(LocalTimeKind kind);
};

class TimeZone {
 public:
  TimeZone() = default;

  // With the zone database: looks an IANA name (Asia/Shanghai,
  // Europe/Berlin, UTC) up in it, and takes what OpenRule takes when the
  // database does not know the name. Without: what OpenRule takes. False, with
  // a message that names it in error, when the name is not known or the
  // database cannot be read.
  bool Open(std::string_view name, std::string& error);
  // The machine's zone. With the zone database: the TZ variable when it
  // names a zone (":" and a leading ".../zoneinfo/" path are accepted, and
  // an empty TZ is UTC, as the C library reads them), else the zone
  // /etc/localtime points at, else UTC (what the C library assumes without
  // either). Without it: the TZ variable as Open takes it, else the rule
  // Windows keeps for the machine's zone, applied to every year. False when
  // TZ is set to a zone that cannot be opened, rather than silently
  // shifting every time.
  bool OpenLocal(std::string& error);
  // "UTC", "Etc/UTC" or a POSIX TZ rule ("CET-1CEST,M3.5.0,M10.5.0/3",
  // "<+08>-8"): what Open takes in a build without the zone database, built
  // everywhere so the rules behave alike on every platform.
  bool OpenRule(std::string_view text, std::string& error);

  bool IsOpen() const { return rules_ != nullptr; }
  const std::string& Name() const;

  // Converts "yyyy-mm-dd hh:mm:ss" (exactly that form, a real calendar date,
  // hours 00-23, minutes and seconds 00-59) read as a local time of this zone.
  UtcResult LocalTextToUtc(std::string_view text) const;
  // The same for fields already split; month 1-12, day valid for the month.
  UtcResult LocalToUtc(int year, int month, int day, int hour, int minute, int second) const;

 private:
  void Adopt(std::shared_ptr<const ZoneRules> rules, std::string name);

  std::shared_ptr<const ZoneRules> rules_;  // shared: copies are cheap
  std::string name_;
};

// Length of FormatUtcIso's text.
inline constexpr std::size_t kUtcIsoLength = 20;
// Writes "yyyy-mm-ddThh:mm:ssZ" for a UTC instant (years 0000-9999; others
// are clamped to that range). out must have room for kUtcIsoLength
// characters; returns kUtcIsoLength.
std::size_t FormatUtcIso(std::int64_t utcSeconds, char* out);
