// How a batch of the store keeps to its slice of time. Private to src/store.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "store/connection.hpp"

namespace tarv {

// The rows a batch has done and where it stands. It always does one row, so
// that a cursor always moves on, then stops at the first look after its
// slice end; a batch stopped so is cut, which is not the end of its walk.
class SlicedBatch {
 public:
  explicit SlicedBatch(SliceEnd slice_end = SliceEnd::max()) : slice_end_(slice_end) {}

  // Whether the batch takes another row; once it says no, it is cut.
  bool goes_on() {
    if (!cut_ && rows_ > 0 && std::chrono::steady_clock::now() >= slice_end_) cut_ = true;
    return !cut_;
  }

  // One more row done: the cursor stands on `rowid` (when rows have one).
  void took(std::int64_t rowid = 0) {
    ++rows_;
    last_rowid_ = rowid;
  }

  std::size_t rows() const { return rows_; }
  std::int64_t last_rowid() const { return last_rowid_; }
  bool cut() const { return cut_; }

  // Whether the walk is over: the batch found fewer rows than `limit`, and
  // not because its time ended.
  bool walk_ended(std::size_t limit) const { return !cut_ && rows_ < limit; }

 private:
  SliceEnd slice_end_;
  std::size_t rows_ = 0;
  std::int64_t last_rowid_ = 0;
  bool cut_ = false;
};

}  // namespace tarv
