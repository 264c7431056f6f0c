/*
 * Turns clock milliseconds into a time on a track and finds where that time lies among the fixes.
 * Setting the track sums the distance up to each fix once; after that Tick and Seek move time_ and
 * index_ together, and the position and distance are interpolated from the fix reached. The fixes
 * are read in place, so a changed vector must be set again.
 */
#include "app/playback.h"

#include <algorithm>
#include <cmath>

#include "app/webmercator.h"

namespace {

double GroundKm(const TrackFix& a, const TrackFix& b) {
  return mercator::GroundMetres(a.lat, a.lng, b.lat, b.lng) / 1000;
}

// A NaN coordinate fails its comparison and so is unusable; exactly 0, 0 counts as no position.
bool Usable(const TrackFix& fix) {
  return std::abs(fix.lat) <= 90 && std::abs(fix.lng) <= 180 && !(fix.lat == 0 && fix.lng == 0);
}

}  // namespace

void CPlayback::SetTrack(const std::vector<TrackFix>* fixes, double gapSeconds) {
  fixes_ = fixes;
  gapSeconds_ = gapSeconds;
  playing_ = false;
  jumped_.reset();
  distanceKm_.clear();
  index_ = 0;
  time_ = 0;
  if (!HasTrack()) return;
  distanceKm_.reserve(fixes_->size());
  distanceKm_.push_back(0);
  for (std::size_t i = 1; i < fixes_->size(); ++i) {
    const TrackFix& a = (*fixes_)[i - 1];
    const TrackFix& b = (*fixes_)[i];
    // A gap or a fix without a position adds nothing.
    const bool counts =
        Usable(a) && Usable(b) && static_cast<double>(b.time - a.time) <= gapSeconds_;
    // An uncounted step still adds an entry, equal to the last, so that the sums and the fixes
    // share their indices.
    distanceKm_.push_back(distanceKm_.back() + (counts ? GroundKm(a, b) : 0));
  }
  time_ = static_cast<double>(FirstTime());
}

void CPlayback::SetSpeed(double factor) { speed_ = std::clamp(factor, kMinSpeed, kMaxSpeed); }

std::int64_t CPlayback::FirstTime() const { return HasTrack() ? fixes_->front().time : 0; }

std::int64_t CPlayback::LastTime() const { return HasTrack() ? fixes_->back().time : 0; }

void CPlayback::Play(std::int64_t nowMs) {
  if (!HasTrack()) return;
  // At the end, a new start.
  if (time_ >= static_cast<double>(LastTime())) Seek(static_cast<double>(FirstTime()));
  playing_ = true;
  lastTickMs_ = nowMs;
}

void CPlayback::Pause() { playing_ = false; }

bool CPlayback::Tick(std::int64_t nowMs) {
  if (!playing_) return false;
  const double elapsed = static_cast<double>(nowMs - lastTickMs_) / 1000;
  lastTickMs_ = nowMs;
  // A clock that went back only sets a new base; the track time does not follow it.
  if (elapsed <= 0) return false;
  jumped_.reset();
  const double next = std::min(time_ + elapsed * speed_, static_cast<double>(LastTime()));
  bool stopped = false;
  while (index_ + 1 < fixes_->size()) {
    const TrackFix& a = (*fixes_)[index_];
    const TrackFix& b = (*fixes_)[index_ + 1];
    // With a threshold of 600 and fixes at 0, 10 and 5000, one second at speed 60 aims for 60 but
    // stops at 10; the next step lands on 5000 and reports 4990. A time sought inside a gap jumps
    // at the next step. Exactly 600 is no gap.
    if (static_cast<double>(b.time - a.time) > gapSeconds_) {
      // Reached in this step: the marker shows the fix before the gap
      // first; from there the next step jumps the gap at once.
      if (time_ < static_cast<double>(a.time)) {
        time_ = static_cast<double>(a.time);
      } else {
        jumped_ = static_cast<double>(b.time - a.time);
        time_ = static_cast<double>(b.time);
        ++index_;
      }
      stopped = true;
      break;
    }
    if (static_cast<double>(b.time) > next) break;
    ++index_;
  }
  if (!stopped) time_ = next;
  if (time_ >= static_cast<double>(LastTime())) playing_ = false;
  return true;
}

void CPlayback::Seek(double time) {
  if (!HasTrack()) return;
  time_ = std::clamp(time, static_cast<double>(FirstTime()), static_cast<double>(LastTime()));
  jumped_.reset();
  FindIndex();
}

void CPlayback::FindIndex() {
  // The last fix at or before the time.
  const auto after = std::upper_bound(
      fixes_->begin(), fixes_->end(), time_,
      [](double t, const TrackFix& fix) { return t < static_cast<double>(fix.time); });
  // For fixes at 0, 10, 10 and 20 and the time 10, the first later fix is index 3, so index_
  // becomes 2.
  index_ = after == fixes_->begin() ? 0 : static_cast<std::size_t>(after - fixes_->begin()) - 1;
}

std::pair<double, double> CPlayback::Position() const {
  if (!HasTrack()) return {0, 0};
  const TrackFix& at = (*fixes_)[index_];
  if (index_ + 1 >= fixes_->size()) return {at.lat, at.lng};
  const TrackFix& next = (*fixes_)[index_ + 1];
  const double span = static_cast<double>(next.time - at.time);
  // A zero span cannot be divided by; before a gap or beside an unusable fix the position stays at
  // the fix reached.
  if (span <= 0 || span > gapSeconds_ || !Usable(at) || !Usable(next)) return {at.lat, at.lng};
  const double t = std::clamp((time_ - static_cast<double>(at.time)) / span, 0.0, 1.0);
  return {at.lat + (next.lat - at.lat) * t, at.lng + (next.lng - at.lng) * t};
}

double CPlayback::DistanceKm() const {
  if (!HasTrack()) return 0;
  const double base = distanceKm_[index_];
  if (index_ + 1 >= fixes_->size()) return base;
  const TrackFix& at = (*fixes_)[index_];
  const TrackFix& next = (*fixes_)[index_ + 1];
  const double span = static_cast<double>(next.time - at.time);
  // No gap check is needed: the sums on both sides of a gap are equal, so the distance stays flat
  // across it.
  if (span <= 0) return base;
  const double t = std::clamp((time_ - static_cast<double>(at.time)) / span, 0.0, 1.0);
  return base + (distanceKm_[index_ + 1] - base) * t;
}
