// The service's SQLite store: one connection behind one mutex, the schema and
// the plain record statements.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "store/connection.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace tarv {

// Executed as one batch every time the store is opened.
extern const char* const kStoreSchemaSql;

// A job that still carries a `report` or `patch` member (null included).
inline constexpr std::string_view kJobHasPayload =
    "(json_type(value,'$.report') IS NOT NULL OR json_type(value,'$.patch') IS NOT NULL)";

// Indexes that let the service's passes read only what is due; executed after
// kStoreSchemaSql on every open, then the kept count of jobs (job_listing.hpp)
// and the status marks' table and triggers (status_marks.hpp).
extern const std::string kStorePassSchemaSql;

// "Database lock poisoned".
Error store_poisoned_error();

// The open connection behind one mutex. Every use of the connection, reads
// included, goes through with_lock.
class Store {
 public:
  explicit Store(Connection connection);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs fn(connection) while holding the lock. A tarv::Error is an ordinary
  // failure and passes up; any other exception escaping while the lock is
  // held is a fault in the middle of an operation, so it poisons the store and
  // every later call fails with "Database lock poisoned".
  template <class Fn>
  auto with_lock(Fn&& fn) -> std::invoke_result_t<Fn, Connection&> {
    std::lock_guard<std::mutex> hold(mutex_);
    if (poisoned_) throw store_poisoned_error();
    try {
      return std::forward<Fn>(fn)(*connection_);
    } catch (const Error&) {
      throw;
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::unique_ptr<Connection> connection_;
};

// Creates the missing parent directories (mode 0700) and service.sqlite itself
// (mode 0600, which SQLite gives its -wal and -shm files too), opens it with
// the store's flags and busy timeout and executes the schema batch.
std::unique_ptr<Store> open_store(const std::filesystem::path& path, Clock clock = now_ms);

// Statements on the connection; the caller holds the lock. A row that fails
// its kind's reader is passed over (record_rows.hpp), here and in every read.
std::vector<Json> select_records(Connection& connection, std::string_view kind);
std::optional<Json> select_record(Connection& connection, std::string_view kind, std::string_view id);
// The row's value when it is a JSON object, without the checks of its kind's
// reader: for a path that sets the very members those check.
std::optional<Json> select_record_object(Connection& connection, std::string_view kind, std::string_view id);
// True when a row of the kind and id is stored, whether its reader takes it or
// not: a path that would create the record leaves such a row as it is.
bool record_stored(Connection& connection, std::string_view kind, std::string_view id);
// True when a row of the kind and id is stored and its reader passes it over:
// a path that would write the record over it leaves it as it is.
bool record_passed_over(Connection& connection, std::string_view kind, std::string_view id);
void put_record(Connection& connection, std::string_view kind, std::string_view id, const Json& value);
void delete_record(Connection& connection, std::string_view kind, std::string_view id);
// The first worker in stored order whose `tokenDigest` is the text, through
// the workers_token_digest index: only rows holding that digest are read, so
// another worker's row, readable or not, plays no part.
std::optional<Json> select_worker_by_token_digest(Connection& connection, std::string_view digest);
// Stores the record under kind "repos", keyed and named by its lower-cased
// owner/repository.
void put_repo_record(Connection& connection, const Json& repo);

// Operations that take the lock themselves.
std::vector<Json> list_records(Store& store, std::string_view kind);
std::optional<Json> get_record(Store& store, std::string_view kind, std::string_view id);
bool check_job_lease(Store& store, std::string_view job_id, std::string_view lease,
                     std::string_view state);
Json get_enrolled_repo(Store& store, std::string_view full_name);
// The most recently created job of the key, in any state.
std::optional<Json> find_job_by_key(Store& store, std::string_view key);

// The same without the job's `report` and `patch`, for readers that need
// neither (they can be large).
std::optional<Json> find_job_summary_by_key(Store& store, std::string_view key);

// The jobs whose `state` is that text, in stored order, without `report` and
// `patch`.
std::vector<Json> select_job_summaries_in_state(Connection& connection, std::string_view state);

// The same jobs whole.
std::vector<Json> select_jobs_in_state(Connection& connection, std::string_view state);

// Every text that is some job's `key`, in index order.
std::vector<std::string> select_job_keys(Connection& connection);

}  // namespace tarv
