/*
 * Maps device numbers to slots and back. SlotTable is a hash table with linear probing, and
 * DeviceSet keeps the names beside it, so that a slot is also an index into its name list. An open
 * set registers an unknown device under its mutex, while a named set is filled by its constructor
 * and then read without a lock.
 */
#include "store/deviceset.h"

std::uint64_t SlotTable::Hash(std::string_view text) {
  // FNV-1a: device numbers are a few bytes long.
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : text) hash = (hash ^ c) * 0x100000001b3ull;
  return hash;
}

std::optional<std::uint32_t> SlotTable::Find(std::string_view devIdno) const {
  if (entries_.empty()) return std::nullopt;
  const std::uint64_t hash = Hash(devIdno);
  const std::size_t mask = entries_.size() - 1;
  // Ends because at least half the entries are free. With 16 entries the mask is 15, so a probe
  // goes from 15 on to 0.
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Entry& entry = entries_[i];
    if (!entry.used) return std::nullopt;
    if (entry.hash == hash && entry.key == devIdno) return entry.slot;
  }
}

void SlotTable::Add(std::string_view devIdno, std::uint32_t slot) {
  // The ninth device in 16 entries gives 18 > 16, so the table doubles to 32. Positions depend on
  // the mask, hence the re-adding, which counts the entries again from zero.
  if ((count_ + 1) * 2 > entries_.size()) {
    std::vector<Entry> old = std::move(entries_);
    entries_.assign(std::max<std::size_t>(16, old.size() * 2), Entry{});
    count_ = 0;
    for (Entry& entry : old) {
      if (entry.used) Add(entry.key, entry.slot);
    }
  }
  const std::uint64_t hash = Hash(devIdno);
  const std::size_t mask = entries_.size() - 1;
  std::size_t i = hash & mask;
  while (entries_[i].used) i = (i + 1) & mask;
  entries_[i] = Entry{hash, slot, true, std::string(devIdno)};
  ++count_;
}

DeviceSet::DeviceSet(std::vector<std::string> named) : all_(false), named_(std::move(named)) {
  for (std::uint32_t slot = 0; slot < named_.size(); ++slot) slots_.Add(named_[slot], slot);
}

std::optional<std::uint32_t> DeviceSet::Slot(std::string_view devIdno) {
  // A named set is fixed after construction: no lock.
  if (!all_) return slots_.Find(devIdno);
  // Lookup and registration share one lock, so two readers meeting the same new device get one
  // slot.
  std::lock_guard lock(mutex_);
  if (std::optional<std::uint32_t> found = slots_.Find(devIdno)) return found;
  const auto slot = static_cast<std::uint32_t>(names_.size());
  names_.emplace_back(devIdno);
  slots_.Add(devIdno, slot);
  return slot;
}

std::string DeviceSet::Name(std::uint32_t slot) {
  if (!all_) return named_[slot];
  std::lock_guard lock(mutex_);
  return names_[slot];
}

std::size_t DeviceSet::Size() {
  if (!all_) return named_.size();
  std::lock_guard lock(mutex_);
  return names_.size();
}
