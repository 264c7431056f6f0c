// Replaying a track: a time on the track that runs at a multiple of the
// clock's time while playing, the fix it has reached, the position between
// that fix and the next, and the distance driven so far. Gaps (fixes
// further apart than the gap threshold) are skipped: the time jumps to the
// fix after the gap. The clock is handed in, so a test's clock can be one
// it moves itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "app/trackcsv.h"

class CPlayback {
 public:
  static constexpr double kMinSpeed = 1, kMaxSpeed = 1000;

  // fixes: in time order, outliving the playback's use of them.
  void SetTrack(const std::vector<TrackFix>* fixes, double gapSeconds);
  bool HasTrack() const { return fixes_ != nullptr && !fixes_->empty(); }
  // Times real time, clamped to 1..1000.
  void SetSpeed(double factor);
  double Speed() const { return speed_; }

  void Play(std::int64_t nowMs);
  void Pause();
  bool Playing() const { return playing_; }
  // The clock says now: the track time moves on. False when nothing
  // changed.
  bool Tick(std::int64_t nowMs);
  // To this time on the track (clamped to the track's).
  void Seek(double time);

  double Time() const { return time_; }
  std::int64_t FirstTime() const;
  std::int64_t LastTime() const;
  // The last fix at or before the time.
  std::size_t FixIndex() const { return index_; }
  // Latitude and longitude at the time: between the fix and the next one,
  // in proportion to their times (never across a gap).
  std::pair<double, double> Position() const;
  // Along the fixes from the first to the time, in kilometres.
  double DistanceKm() const;
  // The last gap jumped over, in seconds, while playing on from it.
  std::optional<double> JumpedGap() const { return jumped_; }

 private:
  void FindIndex();

  const std::vector<TrackFix>* fixes_ = nullptr;
  double gapSeconds_ = 600;
  std::vector<double> distanceKm_;  // from the first fix to each
  double speed_ = 60;
  bool playing_ = false;
  std::int64_t lastTickMs_ = 0;
  double time_ = 0;
  std::size_t index_ = 0;
  std::optional<double> jumped_;
};
