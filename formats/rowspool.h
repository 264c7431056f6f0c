// Bytes kept aside until the run writes its files, in one unnamed temporary
// file: each chain (a device's rows of one file, say) grows block by block,
// and memory holds at most one small block per chain however long the
// range. A run over thousands of devices keeps one descriptor for all of
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "xlib/platform.h"

class RowSpool {
 public:
  // The temporary file goes into folder (made on the first full block and
  // never given a name that stays behind); empty: $TMPDIR or /tmp.
  explicit RowSpool(std::string folder = {});
  ~RowSpool();
  RowSpool(const RowSpool&) = delete;
  RowSpool& operator=(const RowSpool&) = delete;

  // Appends bytes to chain (numbered from 0 by the caller, made as needed).
  // False once the temporary file could not be made or written; the spool
  // then refuses everything.
  bool Append(std::size_t chain, std::string_view bytes);
  // Forgets the chain's bytes (its blocks in the file stay unused).
  void Drop(std::size_t chain);
  std::uint64_t Size(std::size_t chain) const;
  // Hands the chain's bytes to take in order, in pieces of at most a block;
  // false on a read error (see Error) or when take said false.
  bool Read(std::size_t chain, const std::function<bool(std::string_view)>& take) const;

  bool Failed() const { return failed_; }
  const std::string& Error() const { return error_; }

 private:
  struct Chain;
  bool WriteBlock(std::uint32_t slot, const char* data);
  bool ReadBlock(std::uint32_t slot, char* data) const;
  void Fail(const std::string& what) const;

  std::string folder_;
  xplat::File file_;
  std::uint32_t nextSlot_ = 0;
  std::vector<Chain> chains_;
  mutable bool failed_ = false;
  mutable std::string error_;
};
