/*
 * Counts what looks odd in a track by judging each fix alone and then against the fix just before
 * it. Add does both for one fix; Append adds up the counts of two stretches and checks the one
 * pair that straddles the join. That is why the first and last fix are kept, already classed,
 * beside the counts.
 */
#include "track/trackchecks.h"

#include <algorithm>

TrackChecks& TrackChecks::operator+=(const TrackChecks& other) {
  gaps += other.gaps;
  // A length, not a count: of two stretches the longer gap stands.
  longestGapSeconds = std::max(longestGapSeconds, other.longestGapSeconds);
  outOfOrder += other.outOfOrder;
  zeroPosition += other.zeroPosition;
  outOfRange += other.outOfRange;
  mileageDecrease += other.mileageDecrease;
  speedJumps += other.speedJumps;
  ambiguousTimes += other.ambiguousTimes;
  nonexistentTimes += other.nonexistentTimes;
  distanceDisagreement += other.distanceDisagreement;
  return *this;
}

bool TrackChecks::AnyFound() const {
  return gaps != 0 || outOfOrder != 0 || zeroPosition != 0 || outOfRange != 0 ||
         mileageDecrease != 0 || speedJumps != 0 || ambiguousTimes != 0 || nonexistentTimes != 0 ||
         distanceDisagreement != 0;
}

TrackChecker::Fix TrackChecker::MakeFix(const GpsRecord& record) {
  Fix fix;
  fix.record = record;
  fix.kind = classifier_.Classify(record);
  return fix;
}

void TrackChecker::Add(const GpsRecord& record) {
  const Fix fix = MakeFix(record);
  if (fix.kind.zero) {
    ++checks_.zeroPosition;
  } else if (fix.kind.outOfRange) {
    ++checks_.outOfRange;
  }
  if (fixes_ == 0) {
    first_ = fix;
  } else {
    CheckPair(last_, fix);
  }
  last_ = fix;
  ++fixes_;
}

void TrackChecker::Append(const TrackChecker& next) {
  if (next.fixes_ == 0) return;
  if (fixes_ == 0) {
    first_ = next.first_;
  } else {
    // Judged by this checker's limits, so both pieces need the same ones.
    CheckPair(last_, next.first_);
  }
  checks_ += next.checks_;
  last_ = next.last_;
  fixes_ += next.fixes_;
}

void TrackChecker::Reset() {
  checks_ = {};
  fixes_ = 0;
  first_ = {};
  last_ = {};
}

void TrackChecker::CheckPair(const Fix& before, const Fix& after) {
  // Mileage needs no clock, so it is compared before pairs without valid times drop out.
  if (after.record.mileage < before.record.mileage) ++checks_.mileageDecrease;
  if (!before.kind.timeValid || !after.kind.timeValid) return;
  const std::int64_t step = after.kind.seconds - before.kind.seconds;
  if (step < 0) {
    ++checks_.outOfOrder;
    // A step back in time is counted neither as a gap nor for speed.
    return;
  }
  // With the limit at 600, a step of 600 s is no gap and 601 s is one.
  if (IsGap(before.kind.seconds, after.kind.seconds, limits_)) {
    ++checks_.gaps;
    checks_.longestGapSeconds = std::max(checks_.longestGapSeconds, step);
  }
  if (!before.kind.PlaceValid() || !after.kind.PlaceValid()) return;
  if (geo::FasterThan(before.record.lat, before.record.lng, after.record.lat, after.record.lng,
                      step, limits_.maxSpeedKmh)) {
    ++checks_.speedJumps;
  }
}
