// A store in a temporary home with a clock the test sets, and helpers to see
// every row of the database.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "test_support.hpp"
#include "util/error.hpp"

namespace tarv::test {

constexpr std::int64_t kDayMs = 86'400'000;

class StoreTest : public ::testing::Test {
 protected:
  std::filesystem::path db_path() const { return dir_ / "home" / "service.sqlite"; }

  Store& store() {
    if (!store_) store_ = open_store(db_path(), [this] { return now_; });
    return *store_;
  }

  template <class Fn>
  auto locked(Fn&& fn) {
    return store().with_lock(std::forward<Fn>(fn));
  }

  void put(const char* kind, const std::string& id, const Json& value) {
    locked([&](Connection& c) { put_record(c, kind, id, value); });
  }
  void put_job(const Json& job) { put("jobs", job.at("id").get<std::string>(), job); }
  Json job(const std::string& id) { return get_record(store(), "jobs", id).value(); }

  // Runs raw SQL on the store's connection (test set-up only).
  void sql(const std::string& text) {
    locked([&](Connection& c) { c.exec(text); });
  }

  // Every row of every table, in rowid order: equal dumps mean an unchanged
  // database.
  std::string dump() {
    return locked([](Connection& c) {
      std::string out;
      for (const char* query : {"SELECT kind||'|'||id||'|'||value FROM records ORDER BY rowid",
                                "SELECT id||'|'||received FROM receipts ORDER BY rowid",
                                "SELECT id||'|'||value||'|'||state FROM events ORDER BY rowid"}) {
        auto stmt = c.prepare(query);
        while (stmt.step()) out += stmt.column_text(0) + "\n";
        out += "--\n";
      }
      return out;
    });
  }

  TempDir dir_;
  std::int64_t now_ = 1'700'000'000'000;
  std::unique_ptr<Store> store_;
};

// A job the store's reader takes: pull request `number` of o/r, queued, with
// the members laid over it.
inline Json readable_job(const std::string& id, int number, const Json& members = Json::object()) {
  Json job = {{"id", id}, {"key", "o/r#" + std::to_string(number)}, {"repo", "o/r"}, {"number", number},
              {"state", "queued"}};
  for (auto it = members.begin(); it != members.end(); ++it) job[it.key()] = it.value();
  return job;
}

// The message of the tarv::Error that fn throws ("" when it throws none).
inline std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

}  // namespace tarv::test
