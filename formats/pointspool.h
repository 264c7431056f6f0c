// Track points kept aside to be read again, in one anonymous temporary file,
// so memory stays one small block per chain however many points there are.
// The GeoJSON and KML writers need each device's points several times (one
// pass per parallel array); a run that reads a day of many devices at once
// can keep each device's points in its own chain and hand them to the writers
// device by device at the end, with one file descriptor for all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "track/gpsrecord.h"
#include "xlib/platform.h"

// One fix as the map-format writers take it.
struct TrackPoint {
  GpsRecord record;
  std::int64_t utcSeconds = 0;  // the instant of the fix, seconds since 1970 UTC
  bool hasTime = false;         // false when the local time text could not be read
  bool newSegment = false;      // starts a new segment (the gap rule said so)
};

class PointSpool {
 public:
  // The temporary file goes into folder (created there on the first full
  // block, never given a name that stays behind); empty: $TMPDIR or /tmp.
  explicit PointSpool(std::string folder = {});
  ~PointSpool();
  PointSpool(const PointSpool&) = delete;
  PointSpool& operator=(const PointSpool&) = delete;

  // Appends a point to chain (chains are numbered from 0 by the caller and
  // made as needed). False once the temporary file could not be created or
  // written; the spool then refuses everything.
  bool Append(std::size_t chain, const TrackPoint& point);
  std::uint64_t Count(std::size_t chain) const;
  // Forgets every chain and gives the file's space back.
  void Clear();

  bool Failed() const { return failed_; }
  const std::string& Error() const { return error_; }

  // Reads one chain from its first point on. Copies are independent readers
  // that go on from where the original stood (each holds one block).
  class Cursor {
   public:
    // False at the end of the chain or on a read error (see Failed()).
    bool Next(TrackPoint& point);
    // The next point without moving on.
    bool Peek(TrackPoint& point);
    std::uint64_t Remaining() const { return remaining_; }

   private:
    friend class PointSpool;
    bool Load();

    const PointSpool* spool_ = nullptr;
    std::size_t chain_ = 0;
    std::uint32_t slot_ = 0;  // block being read
    std::size_t index_ = 0;   // next record in it
    std::uint64_t remaining_ = 0;
    bool loaded_ = false;
    std::vector<unsigned char> block_;
  };
  // A reader of chain; it must not outlive the spool, and points appended to
  // the chain after it was made are not seen.
  Cursor Begin(std::size_t chain) const;

 private:
  struct Chain;
  bool WriteBlock(std::uint32_t slot, const unsigned char* data);
  bool ReadBlock(std::uint32_t slot, unsigned char* data) const;
  bool EnsureFile();
  void Fail(const std::string& what);

  std::string folder_;
  xplat::File file_;
  std::uint32_t nextSlot_ = 0;  // blocks are placed in the file in the order they are started
  std::vector<Chain> chains_;
  mutable bool failed_ = false;
  mutable std::string error_;
};
