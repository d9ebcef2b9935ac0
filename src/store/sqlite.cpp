/*
 * Prepares, runs and recycles SQLite statements and wraps a transaction around them, turning
 * SQLite's failures into thrown errors. A statement takes an idle handle for its SQL text from the
 * connection's cache, or prepares one, and its destructor puts the handle back. A transaction
 * begins on construction and rolls back on destruction unless its commit succeeded.
 */
#include "store/sqlite.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include <sqlite3.h>

#include "util/error.hpp"
#include "util/time.hpp"

namespace tarv {

namespace {
[[noreturn]] void fail_with(sqlite3* db) { throw Error(sqlite3_errmsg(db)); }
}  // namespace

namespace detail {
// Idle prepared statements by their text; a statement in use is out of its
// list, so the same text can be prepared again while one is running.
struct StatementCache {
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> idle;
  std::int64_t steps = 0;
  ~StatementCache() {
    for (auto& [sql, statements] : idle) {
      for (sqlite3_stmt* stmt : statements) sqlite3_finalize(stmt);
    }
  }
};
}  // namespace detail

// ---------------------------------------------------------------------------
// Statement

Statement::Statement(Connection& connection, std::string_view sql) : db_(connection.handle()) {
  // The statement keeps a pointer to this list. It stays valid while other texts are added,
  // because an unordered_map never moves its elements when it rehashes.
  auto& idle = connection.cache_->idle[std::string(sql)];
  idle_ = &idle;
  steps_ = &connection.cache_->steps;
  // With two live statements of one text, the second finds the list empty and prepares its own
  // handle; once both are destroyed the list holds two.
  if (!idle.empty()) {
    stmt_ = idle.back();
    idle.pop_back();
    return;
  }
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt_,
                         nullptr) != SQLITE_OK) {
    // A throwing constructor gets no destructor call, so nothing else would release the handle.
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    fail_with(db_);
  }
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  *steps_ += sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_VM_STEP, 1);
  // reset repeats the last step's error, which was already reported.
  sqlite3_reset(stmt_);
  // A reset alone keeps the bound values, and the next user of this text would inherit any
  // parameter it did not bind.
  sqlite3_clear_bindings(stmt_);
  try {
    idle_->push_back(stmt_);
  } catch (...) {
    sqlite3_finalize(stmt_);  // no room to keep it: prepared again next time
  }
}

// The source is left with a null handle, so its destructor returns early and the handle goes back
// to the cache once.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), idle_(other.idle_), steps_(other.steps_) {}

Statement& Statement::bind(int index, std::string_view text) {
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    fail_with(db_);
  }
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail_with(db_);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail_with(db_);
}

void Statement::run() {
  while (step()) {
  }
}

std::string Statement::column_text(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  // Asked after the text, since fetching the text may convert the value and the size must be that
  // of the converted form. Using the size keeps embedded NUL bytes; NULL gives an empty string.
  int size = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

bool Statement::column_is_text(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_TEXT; }

bool Statement::column_is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

Statement& Statement::bind_column(int index, const Statement& row, int column) {
  if (sqlite3_bind_value(stmt_, index, sqlite3_column_value(row.stmt_, column)) != SQLITE_OK) fail_with(db_);
  return *this;
}

// ---------------------------------------------------------------------------
// Connection

void Connection::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Connection::Connection(const std::string& path, int flags, Clock clock)
    : cache_(std::make_unique<detail::StatementCache>()), clock_(std::move(clock)) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // SQLite usually hands out a handle even when opening fails, so it is owned before the check:
  // the error message can be read from it and it is still closed.
  db_.reset(raw);
  if (rc != SQLITE_OK) {
    if (raw == nullptr) throw Error(sqlite3_errstr(rc));
    fail();
  }
  if (!clock_) clock_ = now_ms;
}

Connection::~Connection() = default;
Connection::Connection(Connection&&) noexcept = default;

void Connection::exec(const std::string& sql) {
  if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail();
}

std::int64_t connection_now(const Connection& connection) { return connection.now(); }

std::int64_t Connection::statement_steps() const { return cache_->steps; }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_.get()); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

void Connection::fail() const { fail_with(db_.get()); }

// ---------------------------------------------------------------------------
// Transaction

Transaction::Transaction(Connection& connection) : connection_(connection) {
  // IMMEDIATE takes the write lock at once, so a transaction that reads first cannot fail later
  // when upgrading to a write.
  connection_.prepare("BEGIN IMMEDIATE").run();
}

Transaction::~Transaction() {
  // SQLite rolls back by itself after some errors, and then no transaction is left to undo.
  if (committed_ || !connection_.in_transaction()) return;
  // The first failure is the one reported; the rollback's own outcome is
  // deliberately dropped.
  sqlite3_exec(connection_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  connection_.prepare("COMMIT").run();
  // Reached only if COMMIT did not throw; after a failed one the destructor still rolls back.
  committed_ = true;
}

}  // namespace tarv
