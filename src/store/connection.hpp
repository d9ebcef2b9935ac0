// What the rest of the program sees of a store connection: a handle that it
// passes back to the store's statements, the store's clock, and transactions.
// The statements themselves (store/sqlite.hpp) are private to src/store, so
// that no SQL is written anywhere else.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

namespace tarv {

// When a batch that can stop part way stops: the first time it looks after
// this, once it has done one item at least, so that it always moves on.
using SliceEnd = std::chrono::steady_clock::time_point;

// Milliseconds since the Unix epoch. Injectable so that leases, retries and
// pruning can be tested without waiting.
using Clock = std::function<std::int64_t()>;

// Defined in store/sqlite.hpp.
class Connection;

// The connection's clock, which stamps the records it writes.
std::int64_t connection_now(const Connection& connection);

// "BEGIN IMMEDIATE" on construction; "COMMIT" on commit(). Destroyed without a
// successful commit while the connection is still inside a transaction, it
// executes "ROLLBACK" and ignores its outcome, so the first failure is the one
// that passes up.
class Transaction {
 public:
  explicit Transaction(Connection& connection);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Connection& connection_;
  bool committed_ = false;
};

// Runs fn(connection) inside one transaction and gives its result.
template <class Fn>
auto run_transaction(Connection& connection, Fn&& fn) -> std::invoke_result_t<Fn, Connection&> {
  Transaction transaction(connection);
  if constexpr (std::is_void_v<std::invoke_result_t<Fn, Connection&>>) {
    std::forward<Fn>(fn)(connection);
    transaction.commit();
  } else {
    auto result = std::forward<Fn>(fn)(connection);
    transaction.commit();
    return result;
  }
}

}  // namespace tarv
