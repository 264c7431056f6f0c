// The devices of a run and the slots their days are kept in: a set named
// up front, or an open one that every device met joins.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Device numbers and their slots. Looked up for every row a scan reads, so
// it is a flat table probed with a cheap hash rather than a node map.
class SlotTable {
 public:
  std::optional<std::uint32_t> Find(std::string_view devIdno) const;
  // Adds a device that is not in the table yet.
  void Add(std::string_view devIdno, std::uint32_t slot);
  std::size_t Size() const { return count_; }

 private:
  struct Entry {
    std::uint64_t hash = 0;
    std::uint32_t slot = 0;
    bool used = false;
    std::string key;
  };
  static std::uint64_t Hash(std::string_view text);

  std::vector<Entry> entries_;  // a power of two in size, at most half full
  std::size_t count_ = 0;
};

// The devices of a run, each known by its slot (0, 1, ...). A named set is
// fixed; the set of all devices grows as readers meet new ones.
class DeviceSet {
 public:
  // Every device with rows.
  DeviceSet() : all_(true) {}
  // These devices only; the list holds no duplicates.
  explicit DeviceSet(std::vector<std::string> named);

  bool All() const { return all_; }
  // The slot of a device; registers a new device of an open set, and is
  // nullopt for a device outside a named set.
  std::optional<std::uint32_t> Slot(std::string_view devIdno);
  std::string Name(std::uint32_t slot);
  std::size_t Size();
  // Slots of a named set without a lock (the set never changes).
  const std::vector<std::string>& Named() const { return named_; }

 private:
  const bool all_;
  std::mutex mutex_;  // guards names_ and slots_ of an open set
  std::vector<std::string> named_;
  std::deque<std::string> names_;
  SlotTable slots_;
};
