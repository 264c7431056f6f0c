// What a source of zone rules (the zone database, a POSIX TZ rule) says
// about a local time; TimeZone holds one and does the rest.
#pragma once

#include <cstdint>

#include "zones/timezone.h"

struct LocalOffset {
  // Seconds east of UTC. For a time that occurs twice, the offset of the
  // earlier instant; for a time in a gap, the offset before the clocks went
  // forward, which lands the instant as far after the change as the local
  // time lies after it: moved forward by the gap.
  std::int64_t offsetSeconds = 0;
  LocalTimeKind kind = LocalTimeKind::kUnique;
};

// The date library's answer for a local time (date::local_info, from a zone
// of the database or a POSIX rule) as a LocalOffset: the offset in force
// before it, and whether it was unique, ambiguous or skipped. A template so
// this header needs none of the library's.
template <class LocalInfo>
LocalOffset LocalOffsetOf(const LocalInfo& info) {
  LocalOffset result;
  result.offsetSeconds = info.first.offset.count();
  result.kind = info.result == LocalInfo::unique      ? LocalTimeKind::kUnique
                : info.result == LocalInfo::ambiguous ? LocalTimeKind::kAmbiguous
                                                      : LocalTimeKind::kNonexistent;
  return result;
}

class ZoneRules {
 public:
  virtual ~ZoneRules() = default;
  // localSeconds: the local wall-clock time as seconds since 1970-01-01
  // 00:00:00 of that clock.
  virtual LocalOffset Resolve(std::int64_t localSeconds) const = 0;
};
