// The loop of a long read on the service thread: a batch at a time under the
// store's lock, each batch ending with the slice of time, giving way between.
#pragma once

#include <iterator>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/give_way.hpp"
#include "store/store.hpp"

namespace tarv {

// While `more()` holds: `read(connection, slice_end)` reads the next batch
// under the store's lock (a reader that can stop part way stops once
// `slice_end` has passed), `keep` takes what it gave outside the lock (so it
// may take the lock itself), and the loop gives way once the slice is used
// up.
template <class More, class Read, class Keep>
boost::asio::awaitable<void> read_in_slices(Store& store, GiveWay& give_way, More more, Read read, Keep keep) {
  while (more()) {
    keep(store.with_lock([&](Connection& connection) { return read(connection, give_way.slice_end()); }));
    co_await give_way.when_due();
  }
}

// A `keep` that adds each batch to the end of `kept`.
template <class T>
auto append_to(std::vector<T>& kept) {
  return [&kept](std::vector<T> batch) { std::move(batch.begin(), batch.end(), std::back_inserter(kept)); };
}

}  // namespace tarv
