/*
 * Turns a stream of fixes into visits. OnFix keeps a state for each place the vehicle is at or
 * near; a visit opens in Enter, is held in its state after Leave in case the vehicle soon returns,
 * and passes through Settle into ended_. Release hands on the ended visits whose order and stopped
 * time can no longer change, so it can be called repeatedly between fixes, and once more after
 * Finish for the rest.
 */
#include "track/visits.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "xlib/xcalendar.h"

// Bits from the lowest: year since 2000 (6), month (4), day (5), hour (5), minute (6), second (6).
// The seconds sit on top, so packed values do not sort by time.
std::uint32_t PackedTimeOfSeconds(std::int64_t seconds) {
  std::int64_t days = seconds / 86400, clock = seconds % 86400;
  if (clock < 0) {
    clock += 86400;
    --days;
  }
  const CivilDate date = CivilFromDays(days);
  const auto year = static_cast<std::uint32_t>(std::clamp(date.year - 2000, 0, 63));
  return year | static_cast<std::uint32_t>(date.month) << 6 |
         static_cast<std::uint32_t>(date.day) << 10 |
         static_cast<std::uint32_t>(clock / 3600) << 15 |
         static_cast<std::uint32_t>(clock / 60 % 60) << 20 |
         static_cast<std::uint32_t>(clock % 60) << 26;
}

VisitAnalyser::VisitAnalyser(const PlaceSet& places, const VisitSettings& settings)
    : places_(places), settings_(settings) {}

void VisitAnalyser::OnFix(const MotionFix& fix) {
  Mark here{fix, fixCount_++, gapCount_};
  if (last_ && fix.seconds - last_->fix.seconds > settings_.gapSeconds) here.gaps = ++gapCount_;
  const double lat = fix.lat / 1e6, lng = fix.lng / 1e6;
  const double margin = settings_.marginM;
  FindNear(lat, lng);
  auto nearIt = near_.begin();
  auto it = states_.begin();
  // Merges two lists that are both in place order, near_ and the states. A place with a state that
  // is no longer near keeps the infinite distance, which is enough to leave it.
  while (nearIt != near_.end() || it != states_.end()) {
    std::uint32_t place = 0;
    double signedM = std::numeric_limits<double>::infinity();
    if (it == states_.end() || (nearIt != near_.end() && *nearIt < it->first)) {
      place = *nearIt++;
      signedM = SignedM(static_cast<std::size_t>(nearIt - near_.begin()) - 1, lat, lng);
      if (signedM > margin) continue;
      State state;
      // A place without a state was beyond the margin at the last fix, so if this fix is already
      // inside, the crossing lies on the leg from last_ to here.
      state.sideLast = signedM > 0 || !last_ ? here : *last_;
      if (signedM <= 0 && last_) state.sideNext = here;
      it = states_.emplace(place, state).first;
      // The first fix has no leg to cross on: the visit starts at the fix itself, clipped, however
      // close the boundary is.
      if (!last_ && signedM <= 0) {
        Enter(place, it->second, here, true);
        ++it;
        continue;
      }
    } else {
      place = it->first;
      if (nearIt != near_.end() && *nearIt == place) {
        signedM = SignedM(static_cast<std::size_t>(nearIt - near_.begin()), lat, lng);
        ++nearIt;
      }
    }
    Step(place, it->second, signedM, here);
    const State& state = it->second;
    if (!state.inside && !state.left && signedM > margin) {
      it = states_.erase(it);
    } else {
      ++it;
    }
  }
  last_ = here;
}

namespace {

constexpr double kMetresPerDegree = 6371008.8 * 3.14159265358979323846 / 180;
constexpr double kNearSlackM = 500;

// Metres between two positions, near enough for distances of a few km.
double MovedM(double lat1, double lng1, double lat2, double lng2) {
  double dLng = lng2 - lng1;
  if (dLng > 180) dLng -= 360;
  if (dLng < -180) dLng += 360;
  const double x = dLng * std::cos(lat1 * 3.14159265358979323846 / 180);
  return std::hypot(x, lat2 - lat1) * kMetresPerDegree;
}

}  // namespace

void VisitAnalyser::FindNear(double lat, double lng) {
  if (nearKnown_) {
    movedM_ = MovedM(nearLat_, nearLng_, lat, lng);
    // With a margin of 25 m the places were sought within 560 m, so after a move of under 500 m
    // one not in near_ is still some 60 m away, beyond the margin.
    if (movedM_ < kNearSlackM) return;
  }
  // Twice the margin and a little: the envelopes are in degrees, the
  // distances in each place's plane.
  places_.Near(lat, lng, 2 * settings_.marginM + 10 + kNearSlackM, &near_);
  nearLat_ = lat;
  nearLng_ = lng;
  nearKnown_ = true;
  movedM_ = 0;
  known_.assign(near_.size(), Known{});
}

// A few percent on the distances moved for the planes' scales, which
// differ from the estimate's away from a place's origin.
double VisitAnalyser::SignedM(std::size_t nearIndex, double lat, double lng) {
  Known& known = known_[nearIndex];
  const double margin = settings_.marginM;
  // A lower bound, not the distance. If 400 m was found where near_ was asked for and the vehicle
  // is now 300 m from there, 400 - 315 - 1 = 84 m is left: above a margin of 25, so the side
  // stands. At 360 m only 21 is left and the place is measured again.
  const double nearest = known.slackM - 1.05 * movedM_ - 1;
  if (known.slackM >= 0 && nearest > margin) return known.inside ? -nearest : nearest;
  const double signedM = places_.SignedDistanceWithinM(near_[nearIndex], lat, lng, margin + 1);
  known = Known{std::abs(signedM) - 1.05 * movedM_, signedM <= 0};
  return signedM;
}

void VisitAnalyser::Step(std::uint32_t place, State& state, double signedM, const Mark& here) {
  const double margin = settings_.marginM;
  // With a margin of 25 and distances 40, 10, -8, -30 the visit opens at the last fix, but
  // sideLast is the fix at 10 and sideNext the one at -8, so the arrival is timed on that leg. A
  // return to the own side forgets sideNext.
  const bool ownSide = state.inside ? signedM <= 0 : signedM > 0;
  if (ownSide) {
    state.sideLast = here;
    state.sideNext.reset();
  } else if (!state.sideNext) {
    state.sideNext = here;
  }
  if (state.inside) {
    if (signedM >= margin) Leave(place, state);
    return;
  }
  const double enterAt = places_.Small(place, margin) ? 0 : -margin;
  if (signedM <= enterAt) {
    Enter(place, state, here, false);
    return;
  }
  // No arrival yet to come can lie before the last fix outside: a visit
  // that left before then can no longer be joined.
  if (state.left && state.sideLast.fix.seconds >= state.left->departure + settings_.joinSeconds) {
    Settle(*state.left);
    state.left.reset();
  }
}

void VisitAnalyser::Enter(std::uint32_t place, State& state, const Mark& here, bool first) {
  Open open;
  if (first) {
    open = Open{here.fix.seconds, here.index, here.gaps, true};
  } else {
    const Mark& next = state.sideNext ? *state.sideNext : here;
    // The fixes count from the first one inside, but the gaps from before the arriving leg, so a
    // gap on that leg belongs to the visit.
    open = Open{Crossing(place, state.sideLast, next), next.index, state.sideLast.gaps, false};
  }
  // With a join time of 120 s, a departure at 1000 and an arrival at 1119 make one visit, which
  // takes up its old start, so the fixes made outside count in it too. An arrival at 1120 starts a
  // new one.
  if (state.left && open.arrival - state.left->departure < settings_.joinSeconds) {
    open = state.leftOpen;
  } else if (state.left) {
    Settle(*state.left);
  }
  state.left.reset();
  state.open = open;
  state.inside = true;
  state.sideLast = here;
  state.sideNext.reset();
}

void VisitAnalyser::Leave(std::uint32_t place, State& state) {
  const Open& open = *state.open;
  const Mark& next = *state.sideNext;
  Visit visit;
  visit.place = place;
  visit.arrival = open.arrival;
  visit.departure = Crossing(place, state.sideLast, next);
  visit.fixes = state.sideLast.index - open.firstIndex + 1;
  visit.gaps = next.gaps - open.gapsBefore;
  visit.clipped = open.clippedStart ? Clipped::kStart : Clipped::kNone;
  state.left = visit;
  state.leftOpen = open;
  state.open.reset();
  state.inside = false;
  state.sideLast = next;
  state.sideNext.reset();
}

void VisitAnalyser::Settle(Visit visit) {
  // Tested only once joining is over, so brief parts count together. A clipped visit's full length
  // is unknown, so it stays.
  if (visit.clipped == Clipped::kNone && visit.DwellSeconds() < settings_.minSeconds) return;
  ended_.push_back(visit);
}

std::int64_t VisitAnalyser::Crossing(std::uint32_t place, const Mark& a, const Mark& b) const {
  const double lat0 = a.fix.lat / 1e6, lng0 = a.fix.lng / 1e6;
  const double dLat = (b.fix.lat - a.fix.lat) / 1e6;
  double dLng = (b.fix.lng - a.fix.lng) / 1e6;
  if (dLng > 180) dLng -= 360;
  if (dLng < -180) dLng += 360;
  auto wrap = [](double lng) { return lng > 180 ? lng - 360 : lng < -180 ? lng + 360 : lng; };
  auto holds = [&](double u) {
    return places_.Holds(place, lat0 + u * dLat, wrap(lng0 + u * dLng));
  };
  const double legSpan = static_cast<double>(b.fix.seconds - a.fix.seconds);
  const auto met = places_.FirstCrossing(place, {lng0, lat0}, {wrap(lng0 + dLng), lat0 + dLat});
  if (met) return a.fix.seconds + std::llround(*met * legSpan);
  // Rounding put both ends on one side of a boundary that grazes the leg:
  // bisection on the sides, to an eighth of a second.
  const bool startInside = holds(0);
  double lo = 0, hi = 1;
  // At least 1, to keep log2 finite. A leg of 600 s takes 10 + 3 halvings, which leaves 600 / 8192
  // s.
  const std::int64_t legSeconds = std::max<std::int64_t>(1, b.fix.seconds - a.fix.seconds);
  const int steps = std::min(40, static_cast<int>(std::ceil(std::log2(legSeconds))) + 3);
  for (int i = 0; i < steps; ++i) {
    const double mid = (lo + hi) / 2;
    (holds(mid) == startInside ? lo : hi) = mid;
  }
  return a.fix.seconds + std::llround((lo + hi) / 2 * legSpan);
}

void VisitAnalyser::OnStop(std::int64_t start, std::int64_t end) {
  stops_.emplace_back(start, end);
}

void VisitAnalyser::Finish() {
  if (finished_) return;
  finished_ = true;
  for (auto& [place, state] : states_) {
    if (state.left) Settle(*state.left);
    if (!state.open || !last_) continue;
    const Open& open = *state.open;
    Visit visit;
    visit.place = place;
    visit.arrival = open.arrival;
    visit.departure = last_->fix.seconds;
    visit.fixes = last_->index - open.firstIndex + 1;
    visit.gaps = last_->gaps - open.gapsBefore;
    visit.clipped = open.clippedStart ? Clipped::kBoth : Clipped::kEnd;
    Settle(visit);
  }
  states_.clear();
}

// No visit still to be settled can arrive before this. It may resume a left visit with its old
// arrival, cross on the leg from an outside state's sideLast or, for a place without a state, on
// the leg from the last fix.
std::int64_t VisitAnalyser::ArrivalBound() const {
  std::int64_t bound = last_ ? last_->fix.seconds : std::numeric_limits<std::int64_t>::max();
  for (const auto& [place, state] : states_) {
    if (state.open) bound = std::min(bound, state.open->arrival);
    if (state.left) bound = std::min(bound, state.left->arrival);
    if (!state.inside) bound = std::min(bound, state.sideLast.fix.seconds);
  }
  return bound;
}

void VisitAnalyser::Release(std::optional<std::int64_t> stopsOpenFrom, std::vector<Visit>* out) {
  const std::int64_t bound = finished_ ? std::numeric_limits<std::int64_t>::max() : ArrivalBound();
  std::sort(ended_.begin(), ended_.end(), [](const Visit& a, const Visit& b) {
    return a.arrival != b.arrival ? a.arrival < b.arrival : a.place < b.place;
  });
  std::size_t taken = 0;
  for (; taken < ended_.size(); ++taken) {
    Visit& visit = ended_[taken];
    // Ends at the first visit that must wait, even if later ones are ready, to keep the order. An
    // arrival equal to the bound waits too, since a place of lower index may yet tie with it.
    if (!finished_ && visit.arrival >= bound) break;
    if (stopsOpenFrom && visit.departure > *stopsOpenFrom) break;
    visit.stoppedSeconds = 0;
    for (const auto& [start, end] : stops_) {
      // A stop from 900 to 1300 gives a visit from 1000 to 1200 only the 200 s they share.
      const std::int64_t from = std::max(start, visit.arrival);
      const std::int64_t to = std::min(end, visit.departure);
      if (to > from) visit.stoppedSeconds += to - from;
    }
    out->push_back(visit);
  }
  ended_.erase(ended_.begin(), ended_.begin() + static_cast<std::ptrdiff_t>(taken));
  // Stops do not overlap one another, so they end in order too.
  std::int64_t needed = bound;
  // Visits held back still need their stops, so only stops that end by the earliest arrival yet to
  // be handed on are dropped.
  for (const Visit& visit : ended_) needed = std::min(needed, visit.arrival);
  while (!stops_.empty() && stops_.front().second <= needed) stops_.pop_front();
}
