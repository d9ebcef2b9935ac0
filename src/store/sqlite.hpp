// A thin RAII layer over SQLite's C API: the connection (with the clock that
// stamps records) and prepared statements with bound values. Private to
// src/store: elsewhere a connection is only a handle (store/connection.hpp),
// and scripts/include-graph fails on an include of this header or of SQLite's
// from outside.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "store/connection.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tarv {

namespace detail {
struct StatementCache;
}

class Connection;

// A prepared statement taken from the connection's cache; destroyed, it is
// reset, its bindings cleared, and it goes back to the cache. It must not
// outlive its connection.
class Statement {
 public:
  Statement(Connection& connection, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;

  // Parameters are numbered from 1; text is copied by SQLite.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);

  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int index = 0;
    (bind_one(++index, args), ...);
    return *this;
  }

  // Runs to the next row: true when a row is ready, false when done.
  bool step();
  // Runs to the end, ignoring rows.
  void run();

  std::string column_text(int column) const;
  std::int64_t column_int64(int column) const;
  // Whether the column of the current row holds text (not a number, blob or NULL).
  bool column_is_text(int column) const;
  bool column_is_null(int column) const;
  // Binds the value of a column of another statement's current row, keeping
  // its type; the value is copied.
  Statement& bind_column(int index, const Statement& row, int column);

 private:
  template <class T>
  void bind_one(int index, const T& value) {
    if constexpr (std::is_integral_v<T>) {
      bind(index, static_cast<std::int64_t>(value));
    } else {
      bind(index, std::string_view(value));
    }
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  std::vector<sqlite3_stmt*>* idle_ = nullptr;  // where the statement goes back to
  std::int64_t* steps_ = nullptr;               // the connection's count of steps
};

class Connection {
 public:
  // Opens with the given sqlite3_open_v2 flags; throws SQLite's message.
  Connection(const std::string& path, int flags, Clock clock);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) = delete;

  // Runs one or more statements without parameters.
  void exec(const std::string& sql);

  Statement prepare(std::string_view sql) { return Statement(*this, sql); }

  // Prepares, binds every argument in order and runs to the end; gives the
  // number of rows changed.
  template <class... Args>
  std::int64_t execute(std::string_view sql, const Args&... args) {
    Statement stmt(*this, sql);
    stmt.bind_all(args...);
    stmt.run();
    return changes();
  }

  std::int64_t changes() const;
  bool in_transaction() const;
  std::int64_t now() const { return clock_(); }

  // The virtual-machine steps that this connection's prepared statements have
  // run so far (counted when a statement goes back to the cache): it grows
  // with the rows they read, so it shows what a pass costs.
  std::int64_t statement_steps() const;

  // True the first time the subject is given on this connection: what a
  // reader passes over on every pass is told of once.
  bool first_notice(std::string_view subject) { return noticed_.emplace(subject).second; }

  // Throws the connection's last error message as tarv::Error.
  [[noreturn]] void fail() const;

  sqlite3* handle() const { return db_.get(); }

 private:
  friend class Statement;
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  // Declared after the handle so that the cached statements are finalized
  // before the connection closes.
  std::unique_ptr<sqlite3, Closer> db_;
  std::unique_ptr<detail::StatementCache> cache_;
  Clock clock_;
  std::unordered_set<std::string> noticed_;
};

}  // namespace tarv
