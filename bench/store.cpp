// Commits per second of record_delivery (the webhook intake's one write)
// beside a bare SQLite loop that inserts the same two rows and commits, in
// the same run and on the same disk.
//
// Usage: bench_store [DIRECTORY [COMMITS]]
// The databases go into a fresh subdirectory of DIRECTORY (default: the
// current directory), which is removed afterwards.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sqlite3.h>

#include "store/event_queue.hpp"
#include "store/store.hpp"
#include "util/time.hpp"

namespace {

using Seconds = std::chrono::duration<double>;

// A pull-request event about the size the intake stores.
tarv::Json sample_event() {
  return tarv::Json::parse(R"({"kind":"pull_request","action":"synchronize","repo":"octo/widgets",)"
                           R"("installation":12345678,"number":42,"sender":"octocat",)"
                           R"("head":"0123456789abcdef0123456789abcdef01234567","base":"main",)"
                           R"("receivedAt":"2026-03-04T05:06:07.089Z"})");
}

// Ends the process with status 1 on any other code. DONE and ROW count as success because run()
// sends the result of sqlite3_step() through here too.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// The baseline: one connection whose four statements are prepared once, so insert() pays for
// binding, stepping and committing but not for parsing SQL.
class BareLoop {
 public:
  explicit BareLoop(const std::string& path) {
    // NOMUTEX turns off SQLite's own locking of the connection, so only one thread at a time may
    // use it; main() calls insert() from a single thread.
    check(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                          nullptr),
          db_, "open");
    check(sqlite3_busy_timeout(db_, 5000), db_, "busy timeout");
    // The tables must exist before the INSERTs below are prepared, since SQLite resolves table
    // names while preparing.
    check(sqlite3_exec(db_, tarv::kStoreSchemaSql, nullptr, nullptr, nullptr), db_, "schema");
    check(sqlite3_prepare_v2(db_, "INSERT OR IGNORE INTO receipts VALUES(?,?)", -1, &receipt_, nullptr), db_,
          "prepare");
    check(sqlite3_prepare_v2(db_, "INSERT INTO events(id,value) VALUES(?,?)", -1, &event_, nullptr), db_,
          "prepare");
    check(sqlite3_prepare_v2(db_, "BEGIN IMMEDIATE", -1, &begin_, nullptr), db_, "prepare");
    check(sqlite3_prepare_v2(db_, "COMMIT", -1, &commit_, nullptr), db_, "prepare");
  }
  ~BareLoop() {
    for (auto* stmt : {receipt_, event_, begin_, commit_}) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }

  // One transaction per call, holding both rows. SQLITE_STATIC makes SQLite keep the given
  // pointers instead of copying the text; that holds because both strings outlive the steps and
  // are bound anew before the next ones.
  void insert(const std::string& id, const std::string& value, std::int64_t now) {
    run(begin_);
    sqlite3_bind_text(receipt_, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_int64(receipt_, 2, now);
    run(receipt_);
    sqlite3_bind_text(event_, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_text(event_, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    run(event_);
    run(commit_);
  }

 private:
  // The check comes before the reset so that the message still describes the failed step; the
  // reset makes the statement ready to run again.
  void run(sqlite3_stmt* stmt) {
    check(sqlite3_step(stmt), db_, "step");
    sqlite3_reset(stmt);
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* receipt_ = nullptr;
  sqlite3_stmt* event_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
};

template <class Fn>
double timed(Fn&& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path base = argc > 1 ? argv[1] : ".";
  const int commits = argc > 2 ? std::atoi(argv[2]) : 3000;
  // atoi() gives 0 for text that is no number, so "abc" ends here just as 0 or -5 does.
  if (commits <= 0) {
    std::fprintf(stderr, "Usage: bench_store [DIRECTORY [COMMITS]]\n");
    return 2;
  }

  // mkdtemp() overwrites the six X's in place, so pattern holds the real directory's name
  // afterwards.
  std::string pattern = (std::filesystem::absolute(base) / "bench-store-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = pattern;

  const tarv::Json event = sample_event();
  // Serialized once up front, so the bare loop's time holds no JSON work.
  const std::string event_text = tarv::compact_json(event);
  double store_seconds = 0, bare_seconds = 0;
  try {
    auto store = tarv::open_store(dir / "service.sqlite");
    BareLoop bare((dir / "bare.sqlite").string());
    auto store_commit = [&](const std::string& id) {
      return timed([&] {
        store->with_lock([&](tarv::Connection& c) { return tarv::record_delivery(c, id, event); });
      });
    };
    auto bare_commit = [&](const std::string& id) {
      return timed([&] { bare.insert(id, event_text, tarv::now_ms()); });
    };
    // Warm up both; then alternate commit by commit (each side first in turn)
    // so that the disk's changing load falls on both alike.
    for (int i = 0; i < 20; ++i) {
      // These ids differ from the delivery ids below, so no timed insert meets a row left by the
      // warm-up.
      store_commit("warm-" + std::to_string(i));
      bare_commit("warm-" + std::to_string(i));
    }
    for (int i = 0; i < commits; ++i) {
      const std::string id = "delivery-" + std::to_string(i);
      if (i % 2 == 0) {
        store_seconds += store_commit(id);
        bare_seconds += bare_commit(id);
      } else {
        bare_seconds += bare_commit(id);
        store_seconds += store_commit(id);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    // Zero marks the run as failed for the test after the cleanup, whatever time was already added
    // up.
    store_seconds = 0;
  }
  std::error_code ignored;
  // bare closed its database when the try block ended. The error_code form keeps a failed removal
  // from throwing away the result.
  std::filesystem::remove_all(dir, ignored);
  if (store_seconds == 0) return 1;

  // Example: 3000 commits in 1.5 s against 1.2 s give 2000 and 2500 commits/s and a ratio of 0.8;
  // below 1, record_delivery is the slower side.
  const double store_rate = commits / store_seconds;
  const double bare_rate = commits / bare_seconds;
  std::printf("Directory: %s (%d commits each, alternating)\n", base.c_str(), commits);
  std::printf("record_delivery:                 %10.0f commits/s\n", store_rate);
  std::printf("bare SQLite WAL insert + commit: %10.0f commits/s\n", bare_rate);
  std::printf("ratio (record_delivery / bare):  %10.3f\n", store_rate / bare_rate);
  return 0;
}
