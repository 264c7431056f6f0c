// Checks over a device's track: counts of what looks wrong in it (holes,
// fixes out of time order, impossible positions and speeds). They only
// count; the track file is written as it is.
#pragma once

#include <cstdint>

#include "track/geo.h"
#include "track/gpsrecord.h"

// A gap: consecutive fixes further apart than this (seconds), unless the
// user says otherwise. The checks, the motion analysis, the map files and
// the track window all start from it.
inline constexpr std::int64_t kDefaultGapSeconds = 600;

struct TrackCheckLimits {
  std::int64_t gapSeconds = kDefaultGapSeconds;  // consecutive fixes further apart are a gap
  double maxSpeedKmh = 300;                      // faster between consecutive fixes is a jump
};

// Each count is of fixes (or pairs of consecutive fixes) in track order.
// New checks go here, in TrackChecker::CheckFix/CheckPair, and in
// kTrackCheckNames, which the report and the summary line read.
struct TrackChecks {
  std::int64_t gaps = 0;  // pairs more than gapSeconds apart
  std::int64_t longestGapSeconds = 0;
  std::int64_t outOfOrder = 0;       // a fix timed before the fix before it
  std::int64_t zeroPosition = 0;     // latitude and longitude both 0
  std::int64_t outOfRange = 0;       // |latitude| > 90 or |longitude| > 180
  std::int64_t mileageDecrease = 0;  // mileage below the fix before it
  std::int64_t speedJumps = 0;       // great-circle speed above maxSpeedKmh
  // Local times converted to UTC for the map files (zero without them):
  // those in the hour that occurs twice (the earlier instant was taken) and
  // those in the hour that is skipped (moved forward by the gap).
  std::int64_t ambiguousTimes = 0;
  std::int64_t nonexistentTimes = 0;
  // Trips whose GPS and odometer distances differ by more than 15 % and
  // 1 km (zero unless the run analyses trips).
  std::int64_t distanceDisagreement = 0;

  TrackChecks& operator+=(const TrackChecks& other);
  bool AnyFound() const;
  friend bool operator==(const TrackChecks&, const TrackChecks&) = default;
};

// A check as people and programs read it: the report's key, and the words
// the summary line counts it in.
struct TrackCheckName {
  std::int64_t TrackChecks::*count;
  const char* key;
  const char* one;   // "1 speed jump"
  const char* many;  // "2 speed jumps"
  // A second figure the report gives beside the count ("longestSeconds")
  // and the summary after it ("(longest 5400 s)"); null for most checks.
  std::int64_t TrackChecks::*longest = nullptr;
};

// Every check, in the order the report and the summary list them.
inline constexpr TrackCheckName kTrackCheckNames[] = {
    {&TrackChecks::gaps, "gaps", "gap", "gaps", &TrackChecks::longestGapSeconds},
    {&TrackChecks::outOfOrder, "outOfOrder", "fix out of order", "fixes out of order"},
    {&TrackChecks::zeroPosition, "zeroPosition", "zero position", "zero positions"},
    {&TrackChecks::outOfRange, "outOfRange", "position out of range", "positions out of range"},
    {&TrackChecks::mileageDecrease, "mileageDecrease", "mileage decrease", "mileage decreases"},
    {&TrackChecks::speedJumps, "speedJumps", "speed jump", "speed jumps"},
    {&TrackChecks::ambiguousTimes, "ambiguousTimes", "ambiguous local time",
     "ambiguous local times"},
    {&TrackChecks::nonexistentTimes, "nonexistentTimes", "nonexistent local time",
     "nonexistent local times"},
    {&TrackChecks::distanceDisagreement, "distanceDisagreement", "trip whose distances disagree",
     "trips whose distances disagree"},
};

// The gap rule: two consecutive fixes with valid times (seconds since
// 1970) further apart than the limit. The report counts these gaps and the
// map files start a new segment at each.
constexpr bool IsGap(std::int64_t beforeSeconds, std::int64_t afterSeconds,
                     const TrackCheckLimits& limits) {
  return afterSeconds - beforeSeconds > limits.gapSeconds;
}

using geo::GreatCircleKm;
using geo::PackedTimeSeconds;

// Runs the checks over fixes handed in track order. A track may be checked
// in pieces (a day each, on different threads) and the pieces joined in
// order with Append: the result is that of one checker over all fixes.
class TrackChecker {
 public:
  explicit TrackChecker(const TrackCheckLimits& limits = {}) : limits_(limits) {}

  void Add(const GpsRecord& record);
  // Continues this track with the fixes `next` saw.
  void Append(const TrackChecker& next);
  // Forgets every fix, keeps the limits.
  void Reset();

  std::int64_t Fixes() const { return fixes_; }
  const TrackChecks& Checks() const { return checks_; }
  // The first and last fix; meaningful when Fixes() > 0.
  const GpsRecord& First() const { return first_.record; }
  const GpsRecord& Last() const { return last_.record; }

 private:
  struct Fix {
    GpsRecord record;
    geo::FixClass kind;
  };
  Fix MakeFix(const GpsRecord& record);
  void CheckPair(const Fix& before, const Fix& after);

  geo::FixClassifier classifier_;
  TrackCheckLimits limits_;
  TrackChecks checks_;
  std::int64_t fixes_ = 0;
  Fix first_;
  Fix last_;
};
