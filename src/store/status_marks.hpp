// Table status_marks: the pull-request keys whose status comment may need a
// write. Triggers mark a key (due 0, seq raised) whenever one of its jobs or
// its status record is written or deleted, or its repository is enrolled; the
// status step clears or delays the mark of a key it has settled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/connection.hpp"

namespace tarv {

// Creates the table and its triggers when missing. A store that lacked the
// table has every job key to mark once: that marking is only noted here (it
// follows the stored jobs) and done by mark_upgraded_keys. Runs inside the
// caller's transaction.
void prepare_status_marks(Connection& connection);

// The next `limit` keys of the one-off marking of an upgraded store (fewer
// once `slice_end` has passed, one at least), in key order and one
// transaction, which also keeps where it stands, so that an interrupted
// marking goes on from there on the next open. Gives whether keys are left;
// false at once when no marking is due.
bool mark_upgraded_keys(Connection& connection, std::size_t limit, SliceEnd slice_end = SliceEnd::max());

struct StatusMark {
  std::string key;
  std::int64_t seq = 0;
  std::int64_t due = 0;
};

// Up to `limit` marks due at `now`, after `after` (from the first when none)
// in the order of their due time, then key: the fresh marks (due 0) in key
// order, then the deferred ones whose time has come. Read through the
// status_marks_due index, so deferred marks not yet due cost nothing.
std::vector<StatusMark> due_status_marks(Connection& connection, const std::optional<StatusMark>& after,
                                         std::int64_t now, std::size_t limit);

// What the status step decided for a mark: `again_at` none when the key is
// settled.
struct SettledMark {
  StatusMark mark;
  std::optional<std::int64_t> again_at;
};

// A settled key loses its mark and a deferred one is looked at again at its
// time, each only when nothing marked the key since it was read (its seq is
// unchanged); one transaction.
void settle_status_marks(Connection& connection, const std::vector<SettledMark>& settled);

}  // namespace tarv
