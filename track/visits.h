// Visits of one device to the run's places, worked out from the motion
// analysis' clean fixes as they stream past.
//
// A vehicle outside a place comes inside only at a fix at least the margin
// inside the boundary, and leaves only at a fix at least the margin
// outside it (a small place, see PlaceSet::Small, is entered at any fix in
// it); fixes in the band between change nothing. Arrival and departure are
// the times the straight leg between two fixes crosses the boundary. Exits
// shorter than the join time join the visits around them; visits shorter
// than the minimum dwell are left out unless the window clipped them.
//
// Memory is bounded by the places near the vehicle: a state for each place
// whose band the vehicle is in or which it is inside, the visits ended but
// not yet handed on, and the stops that may still overlap them.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "track/motion.h"
#include "track/places.h"

struct VisitSettings {
  double marginM = 25;
  std::int64_t joinSeconds = 120;  // shorter exits join the visits around them
  std::int64_t minSeconds = 120;   // shorter visits are left out; 0 keeps all
  std::int64_t gapSeconds = 600;   // fixes further apart: no data (the gap rule)
};

struct Visit {
  std::uint32_t place = 0;                  // its index in the place set
  std::int64_t arrival = 0, departure = 0;  // seconds since 1970 of the stored clock
  std::int64_t stoppedSeconds = 0;          // of the device's stops within the visit
  std::int64_t fixes = 0;                   // fixes from arrival to departure
  std::int64_t gaps = 0;                    // legs of no data within the visit
  Clipped clipped = Clipped::kNone;

  std::int64_t DwellSeconds() const { return departure - arrival; }
  friend bool operator==(const Visit&, const Visit&) = default;
};

// The packed time (the store's) of seconds since 1970; years 2000 to 2063.
std::uint32_t PackedTimeOfSeconds(std::int64_t seconds);

class VisitAnalyser : public MotionFixListener {
 public:
  VisitAnalyser(const PlaceSet& places, const VisitSettings& settings);

  void OnFix(const MotionFix& fix) override;
  // A stop of the device, in time order, for the visits' stopped time.
  void OnStop(std::int64_t start, std::int64_t end);
  // The track has ended: visits under way end at the last fix, clipped.
  void Finish();

  // Appends to *out, in order of arrival (then of place), the visits that
  // are settled: nothing can join them any more, no visit yet to come can
  // arrive before them, and every stop that starts before their departure
  // has been told (stopsOpenFrom: the earliest start a stop not yet told
  // could have; none when every stop so far has been told).
  void Release(std::optional<std::int64_t> stopsOpenFrom, std::vector<Visit>* out);

 private:
  // A fix with the running counts at it, so that a visit's fixes and gaps
  // are differences of its two ends.
  struct Mark {
    MotionFix fix;
    std::int64_t index = 0;  // of the fix, from 0
    std::int64_t gaps = 0;   // legs of no data up to the fix
  };
  struct Open {
    std::int64_t arrival = 0;
    std::int64_t firstIndex = 0, gapsBefore = 0;
    bool clippedStart = false;
  };
  // One place the vehicle is inside of, or in the band of, or recently left.
  struct State {
    bool inside = false;
    // The last fix on the state's own side of the boundary and the one
    // after it: the leg a crossing lies on.
    Mark sideLast;
    std::optional<Mark> sideNext;
    std::optional<Open> open;   // inside: the visit under way
    std::optional<Visit> left;  // ended, until a brief exit can no longer join it
    Open leftOpen;              // the left visit's start, should it go on
  };

  void Step(std::uint32_t place, State& state, double signedM, const Mark& here);
  void Enter(std::uint32_t place, State& state, const Mark& here, bool first);
  void Leave(std::uint32_t place, State& state);
  void Settle(Visit visit);
  std::int64_t Crossing(std::uint32_t place, const Mark& a, const Mark& b) const;
  void FindNear(double lat, double lng);
  double SignedM(std::size_t nearIndex, double lat, double lng);
  std::int64_t ArrivalBound() const;

  const PlaceSet& places_;
  VisitSettings settings_;
  std::map<std::uint32_t, State> states_;
  std::optional<Mark> last_;
  std::int64_t fixCount_ = 0, gapCount_ = 0;
  // The places near the position last asked about, within the reach and a
  // slack: asked again only once the vehicle has moved the slack away.
  std::vector<std::uint32_t> near_;
  double nearLat_ = 0, nearLng_ = 0;
  bool nearKnown_ = false;
  double movedM_ = 0;  // from where near_ was asked for to the fix
  // Of each near place (near_'s order), how far the boundary was, less how
  // far the vehicle then was from where near_ was asked for: until it has
  // moved close to that, the side is the same and the boundary at least
  // that far (most fixes, parked or far from a place, need no distance
  // worked out). Below 0: not known.
  struct Known {
    double slackM = -1;
    bool inside = false;
  };
  std::vector<Known> known_;
  std::vector<Visit> ended_;                                 // settled but not yet released
  std::deque<std::pair<std::int64_t, std::int64_t>> stops_;  // told, maybe still needed
  bool finished_ = false;
};
