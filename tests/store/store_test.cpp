/*
 * Drives the store through the fixture's lazily opened connection and checks what lands in SQLite:
 * file modes, schema and index text, triggered bookkeeping, reads, leases, pruning and notices. A
 * test reaches the database through `locked` or the Store-level readers, both on the one
 * connection held in `store_`. Tests of older files build the database with a bare Connection
 * before the first call that opens the store, since opening is what upgrades it. Resetting
 * `store_` closes the connection, and the next use reopens the same file, so what survives that is
 * what was persisted. Notices go to stderr once per connection, which is why tests capture stderr
 * around reads and reopen the store between cases.
 */
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <sqlite3.h>

#include "store/event_queue.hpp"
#include "store/job_lease.hpp"
#include "store/job_listing.hpp"
#include "store/job_reads.hpp"
#include "store/job_upsert.hpp"
#include "store/pruning.hpp"
#include "store/record_rows.hpp"
#include "store/status_marks.hpp"
#include "store_fixture.hpp"
#include "util/job_states.hpp"
#include "util/os_error.hpp"

namespace tarv::test {
namespace {

// Gives 0 when stat fails, so a missing file shows up as a mode mismatch in the caller's
// expectation rather than as an exception.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky: a
  // directory's 040700 becomes 0700.
  return st.st_mode & 07777;
}

// With umask 022 a plain create would give 0755 directories and 0644 files, so the 0700 and 0600
// expected below can only come from the store setting the modes itself.
TEST_F(StoreTest, OpenCreatesPrivateDirectoriesAndFilesAndReopenKeepsRows) {
  ::umask(022);
  // The first put opens the store, and its write brings the -wal and -shm files into being; they
  // are checked while the connection is still open, because SQLite normally removes them when the
  // last one closes.
  put("state", "drain", true);
  EXPECT_EQ(mode_of(dir_ / "home"), 0700u);
  for (const char* name : {"service.sqlite", "service.sqlite-wal", "service.sqlite-shm"}) {
    EXPECT_EQ(mode_of(dir_ / "home" / name), 0600u) << name;
  }
  std::string mode = locked([](Connection& c) {
    auto stmt = c.prepare("PRAGMA journal_mode");
    stmt.step();
    return stmt.column_text(0);
  });
  EXPECT_EQ(mode, "wal");

  // Drops the connection so that the read below goes through a fresh open of the same file.
  store_.reset();
  EXPECT_EQ(get_record(store(), "state", "drain"), Json(true));
}

// The keys whose status comment may need a write: a store written before the
// marks existed gets every key marked once, in batches after its open (which
// marks none), an interrupted marking going on where it stopped; after that a
// job write marks its key (a changed key marks the old one too) and a write
// that changes nothing marks none.
TEST_F(StoreTest, StatusMarksFillAnOlderStoreAndFollowJobWrites) {
  // SQLite creates a database file but not its directories, and the fixture has not opened the
  // store yet, so the parent has to be made by hand.
  std::filesystem::create_directories(db_path().parent_path());
  {
    // Confined to its own block so that this connection is closed before the fixture opens the
    // file and upgrades it.
    Connection older(db_path().string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    older.exec(kStoreSchemaSql);
    // Jobs a and b share a key, c's key is a number and d has a second key, so the upgrade should
    // leave exactly two marks: o/r#1 once, o/r#2 once, and nothing for c.
    for (const char* job : {R"({"id":"a","key":"o/r#1"})", R"({"id":"b","key":"o/r#1"})", R"({"id":"c","key":5})",
                            R"({"id":"d","key":"o/r#2"})"}) {
      // The numbered parameter ?1 appears twice but is bound once, so the id column is taken from
      // the same text that is stored as the value.
      older.execute("INSERT INTO records VALUES('jobs',json_extract(?1,'$.id'),?1)", job);
    }
  }
  // Goes through `locked`, so the first call is also what opens the older file; the empty result
  // expected from it shows that opening alone marks nothing.
  auto marks = [&] {
    return locked([](Connection& c) {
      std::vector<std::string> keys;
      auto stmt = c.prepare("SELECT key FROM status_marks ORDER BY key");
      while (stmt.step()) keys.push_back(stmt.column_text(0));
      return keys;
    });
  };
  // A limit of one key per call makes the batches visible: the first call marks o/r#1, the second,
  // after a reopen, marks o/r#2, and the third returns false because nothing is left.
  auto mark_one = [&] { return locked([](Connection& c) { return mark_upgraded_keys(c, 1); }); };
  EXPECT_TRUE(marks().empty());
  EXPECT_TRUE(mark_one());
  EXPECT_EQ(marks(), (std::vector<std::string>{"o/r#1"}));
  store_.reset();
  EXPECT_TRUE(mark_one());
  EXPECT_FALSE(mark_one());
  EXPECT_EQ(marks(), (std::vector<std::string>{"o/r#1", "o/r#2"}));
  // Removing the marks must not restart the upgrade. That it has finished is remembered apart from
  // the marks themselves, and the reopen that follows shows the memory is in the file, not in the
  // connection.
  sql("DELETE FROM status_marks");
  EXPECT_FALSE(mark_one());
  store_.reset();
  EXPECT_FALSE(mark_one());
  EXPECT_TRUE(marks().empty()) << "a store that has the marks keeps them";

  // Writes job a with the members it already has, so the row does not change and no mark may
  // appear. The next put adds a state, which is a change and does mark the key.
  put_job({{"id", "a"}, {"key", "o/r#1"}});
  EXPECT_TRUE(marks().empty());
  put_job({{"id", "a"}, {"key", "o/r#1"}, {"state", "queued"}});
  put_job({{"id", "e"}, {"key", "o/r#3"}});
  EXPECT_EQ(marks(), (std::vector<std::string>{"o/r#1", "o/r#3"}));
  sql("DELETE FROM status_marks");
  // Job d moves from o/r#2 to o/r#4. Both keys are marked, since the comment of the key it left
  // may be out of date as well.
  put_job({{"id", "d"}, {"key", "o/r#4"}});
  EXPECT_EQ(marks(), (std::vector<std::string>{"o/r#2", "o/r#4"}));
  sql("DELETE FROM status_marks");
  // A repository record inserted marks the keys of its jobs, not others.
  put_job({{"id", "f"}, {"key", "o/rx#1"}});
  // Clears the mark that inserting f has just made, so that o/rx#1 could reappear only if the
  // repository insert matched keys by the bare prefix "o/r" instead of the whole repository name.
  sql("DELETE FROM status_marks");
  put("repos", "o/r", {{"name", "o/r"}});
  // Jobs a and b give o/r#1 once, e gives o/r#3 and d gives o/r#4, its present key; o/r#2 no
  // longer belongs to a job.
  EXPECT_EQ(marks(), (std::vector<std::string>{"o/r#1", "o/r#3", "o/r#4"}));
}

// The kept count of jobs: an older store is counted once on open, then every
// insert, delete and change of kind is followed; updates change nothing.
TEST_F(StoreTest, TheCountOfJobsFillsAnOlderStoreAndFollowsWrites) {
  std::filesystem::create_directories(db_path().parent_path());
  {
    Connection older(db_path().string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    older.exec(kStoreSchemaSql);
    // Three jobs and one worker record: a count of 3 after the open shows that the kind is
    // respected when an older file is counted.
    for (const char* id : {"a", "b", "c"}) older.execute("INSERT INTO records VALUES('jobs',?,'{}')", id);
    older.execute("INSERT INTO records VALUES('workers','w','{}')");
  }
  auto count = [&] { return locked([](Connection& c) { return count_stored_jobs(c); }); };
  EXPECT_EQ(count(), 3);
  // Job a exists already, so this is an update and leaves the count at 3; only the new job d takes
  // it to 4.
  put_job({{"id", "a"}, {"state", "queued"}});
  put_job({{"id", "d"}});
  EXPECT_EQ(count(), 4);
  locked([](Connection& c) { delete_record(c, "jobs", "b"); });
  // Raw SQL goes around put_record and delete_record, so the count has to follow the rows
  // themselves. From 4, deleting b gives 3, c leaving the kind gives 2 and w joining it gives 3
  // again.
  sql("UPDATE records SET kind='workers' WHERE id='c'");
  sql("UPDATE records SET kind='jobs' WHERE id='w'");
  EXPECT_EQ(count(), 3);
  store_.reset();
  EXPECT_EQ(count(), 3) << "a store that has the count keeps it";
}

// A plain file sits where the store needs its directory, so the open fails with an operating
// system error before there is any database to work on.
TEST_F(StoreTest, OpenFailsWhenTheParentIsAFile) {
  write_file(dir_ / "home", "");
  EXPECT_THROW(open_store(db_path()), OsError);
}

// Compares the schema text exactly, so that changing even its blanks or the order of its
// statements is a deliberate act. The older-store tests also run this text to build their files.
TEST_F(StoreTest, SchemaBatchIsTheSixStatementsJoinedByALineFeedAndTwelveBlanks) {
  const char* statements[] = {
      "PRAGMA journal_mode=WAL",
      "CREATE TABLE IF NOT EXISTS records(kind TEXT NOT NULL, id TEXT NOT NULL, value TEXT NOT NULL, "
      "PRIMARY KEY(kind,id))",
      "CREATE TABLE IF NOT EXISTS receipts(id TEXT PRIMARY KEY, received INTEGER NOT NULL)",
      "CREATE TABLE IF NOT EXISTS events(id TEXT PRIMARY KEY, value TEXT NOT NULL, state TEXT NOT NULL "
      "DEFAULT 'pending')",
      "CREATE INDEX IF NOT EXISTS jobs_key ON records(json_extract(value,'$.key')) WHERE kind='jobs'",
      "CREATE INDEX IF NOT EXISTS jobs_worker_state ON "
      "records(json_extract(value,'$.worker'),json_extract(value,'$.state')) WHERE kind='jobs'",
  };
  std::string expected;
  for (const char* s : statements) {
    // The separator goes before each statement but the first, while the semicolon follows each
    // one, so the batch ends in a semicolon without trailing blanks.
    if (!expected.empty()) expected += "\n            ";
    expected += std::string(s) + ";";
  }
  EXPECT_EQ(kStoreSchemaSql, expected);
}

// Stores keep the text of their partial indexes, and SQLite uses one only
// for a query that states the same terms: the state lists built from the one
// list of job states must give that text byte for byte, and every state the
// service writes is in exactly one of them.
TEST_F(StoreTest, StateIndexesKeepTheTextStoresHoldAndEveryStateIsInOneList) {
  // COALESCE matters for a job without a state: NULL NOT IN (...) is NULL, which a partial index
  // treats as not matching, so such a job would drop out of the unfinished indexes. With a text in
  // place of NULL it counts as not final.
  const std::string not_final = "COALESCE(json_extract(value,'$.state'),'') NOT IN ('completed','superseded','cancelled')";
  const std::string final = "json_extract(value,'$.state') IN ('completed','superseded','cancelled')";
  // In the last index the NOT wraps a test of createdAt's type. For a job without createdAt that
  // test is false, so the AND is false even though the subtraction is NULL, and NOT makes it true:
  // the job is indexed as long-lived.
  const std::map<std::string, std::string> expected = {
      {"jobs_not_final_key",
       "CREATE INDEX jobs_not_final_key ON records(json_extract(value,'$.key')) WHERE kind='jobs' AND " + not_final},
      {"jobs_final_updated",
       "CREATE INDEX jobs_final_updated ON records(json_extract(value,'$.updatedAt')) WHERE kind='jobs' AND " + final},
      {"jobs_not_final", "CREATE INDEX jobs_not_final ON records(kind) WHERE kind='jobs' AND " + not_final},
      {"jobs_worker_not_final",
       "CREATE INDEX jobs_worker_not_final ON records(json_extract(value,'$.worker')) WHERE kind='jobs' AND " +
           not_final},
      {"jobs_worker_final_updated",
       "CREATE INDEX jobs_worker_final_updated ON "
       "records(json_extract(value,'$.worker'),json_extract(value,'$.updatedAt')) WHERE kind='jobs' AND " +
           final},
      {"jobs_worker_final_long",
       "CREATE INDEX jobs_worker_final_long ON "
       "records(json_extract(value,'$.worker'),json_extract(value,'$.updatedAt')) WHERE kind='jobs' AND " +
           final +
           " AND NOT (COALESCE(json_type(value,'$.createdAt'),'') IN ('integer','real') AND "
           "json_extract(value,'$.updatedAt')-json_extract(value,'$.createdAt')<=21600000)"},
  };
  // The first pass opens the store, which creates the indexes; sqlite_master then gives back the
  // text SQLite keeps for each one.
  for (const auto& [name, text] : expected) {
    const std::string stored = locked([&](Connection& c) {
      auto stmt = c.prepare("SELECT sql FROM sqlite_master WHERE type='index' AND name=?");
      stmt.bind_all(name);
      // An index that does not exist gives an empty text, so the comparison fails and prints the
      // definition that was expected.
      return stmt.step() ? stmt.column_text(0) : std::string();
    });
    EXPECT_EQ(stored, text);
  }

  // A multiset keeps duplicates, so a state named in both lists, or twice in one, makes the
  // comparison with `every` fail; a plain set would hide it.
  std::multiset<std::string_view> listed(kKnownUnfinishedJobStates.begin(), kKnownUnfinishedJobStates.end());
  listed.insert(kFinalJobStates.begin(), kFinalJobStates.end());
  const std::multiset<std::string_view> every = {
      job_state::kQueued,    job_state::kHeld,      job_state::kRetrying,   job_state::kReviewing, job_state::kPublishing,
      job_state::kPaused,    job_state::kCompleted, job_state::kSuperseded, job_state::kCancelled};
  EXPECT_EQ(listed, every);
  for (std::string_view state : every) {
    EXPECT_TRUE(is_known_job_state(state)) << state;
    // Exactly one of the two predicates must hold for each state; if both or neither did, the
    // values would be equal and this would fail.
    EXPECT_NE(is_final_job_state(state), is_unfinished_job_state(state)) << state;
  }
  // A state outside the lists is unknown yet still unfinished, which agrees with the NOT IN form
  // of the index terms. "Completed" shows that the comparison is case-sensitive.
  for (std::string_view state : {"failed", "", "Completed"}) {
    EXPECT_FALSE(is_known_job_state(state)) << state;
    EXPECT_TRUE(is_unfinished_job_state(state)) << state;
  }
}

// An earlier build's store kept the unfinished keys under six named states:
// it loses that index on open and its job in another state is read by key as
// unfinished; the earlier build, which forces its index by name, can open the
// file again and read through the index it makes anew.
TEST_F(StoreTest, AnEarlierBuildsUnfinishedIndexMakesWayAndCanComeBack) {
  // Names the six states one by one, so a job in any other state, such as "failed", is not in this
  // index at all.
  const std::string earlier_index =
      "CREATE INDEX IF NOT EXISTS jobs_unfinished_key ON records(json_extract(value,'$.key')) WHERE kind='jobs' AND "
      "json_extract(value,'$.state') IN ('queued','held','retrying','reviewing','publishing','paused')";
  // INDEXED BY makes preparing the statement fail when the named index is missing or cannot serve
  // the query, so this read works only if the index is there and the WHERE clause repeats its
  // terms.
  const std::string earlier_read =
      "SELECT id FROM records INDEXED BY jobs_unfinished_key WHERE kind='jobs' AND "
      "json_extract(value,'$.state') IN ('queued','held','retrying','reviewing','publishing','paused') AND "
      "json_extract(value,'$.key')='o/r#1'";
  std::filesystem::create_directories(db_path().parent_path());
  {
    Connection older(db_path().string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    older.exec(kStoreSchemaSql);
    older.exec(earlier_index);
    // Three jobs share one key and differ in state: queued is in the old index, failed is not but
    // still counts as unfinished, and completed is final.
    for (const char* job : {R"({"id":"a","repo":"o/r","number":1,"key":"o/r#1","state":"queued"})",
                            R"({"id":"b","repo":"o/r","number":1,"key":"o/r#1","state":"failed"})",
                            R"({"id":"c","repo":"o/r","number":1,"key":"o/r#1","state":"completed"})"}) {
      older.execute("INSERT INTO records VALUES('jobs',json_extract(?1,'$.id'),?1)", job);
    }
  }
  auto index_exists = [&](const char* name) {
    return locked([&](Connection& c) {
      auto stmt = c.prepare("SELECT 1 FROM sqlite_master WHERE type='index' AND name=?");
      stmt.bind_all(name);
      return stmt.step();
    });
  };
  // The lookup itself opens the store through `locked`, and by the time it runs the open has
  // already dropped the old index.
  EXPECT_FALSE(index_exists("jobs_unfinished_key"));
  std::vector<std::string> ids;
  for (const StoredJob& job : locked([](Connection& c) { return select_unfinished_jobs_of_key(c, "o/r#1"); })) {
    ids.push_back(json_str_field(job.value, "id"));
  }
  // Job b, whose state is "failed", is the one a read through the old six-state index would have
  // missed; c is final and stays out.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  store_.reset();

  {
    // Opened without the create flag, so this succeeds only on the file the store left behind. The
    // IF NOT EXISTS clauses then leave the present tables alone and add just the index that was
    // dropped.
    Connection earlier(db_path().string(), SQLITE_OPEN_READWRITE, nullptr);
    earlier.exec(kStoreSchemaSql);
    earlier.exec(earlier_index);
    auto stmt = earlier.prepare(earlier_read);
    // An ASSERT, because column_text below needs a row to read from. Only a comes back: b's state
    // is not among the six and c's is final.
    ASSERT_TRUE(stmt.step());
    EXPECT_EQ(stmt.column_text(0), "a");
    EXPECT_FALSE(stmt.step());
  }
  // This call reopens the store, which drops the remade index a second time, so the two builds can
  // take turns on one file.
  EXPECT_FALSE(index_exists("jobs_unfinished_key"));
  EXPECT_TRUE(index_exists("jobs_not_final_key"));
}

// Values only ever arrive as bound parameters: SQLite's own trace of every
// statement the store runs shows none of the values, quotes included, in a
// statement's text, while the same statements with their values expanded
// show each of them.
TEST_F(StoreTest, NoBoundValueEverAppearsInAStatementText) {
  // Collects both forms of each statement run: its text with placeholders, one entry per run, and
  // one long string of the texts with their bound values filled in.
  struct Trace {
    std::vector<std::string> texts;
    std::string expanded;
  } trace;
  locked([&](Connection& c) {
    // The callback is registered on the store's own connection and stays on after this block, so
    // the read made later through the Store is traced too. It gets a plain pointer to the local
    // `trace`, which must therefore be alive whenever a traced statement starts.
    sqlite3_trace_v2(
        c.handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* p, void*) {
          auto& seen = *static_cast<Trace*>(ctx);
          auto* stmt = static_cast<sqlite3_stmt*>(p);
          // sqlite3_sql returns memory that belongs to the statement, so the text is copied into a
          // string while the statement exists.
          seen.texts.push_back(sqlite3_sql(stmt));
          // The expanded text is allocated by SQLite and must go back through sqlite3_free; it is
          // null when it cannot be built, for instance when memory runs out, and then nothing is
          // added.
          if (char* expanded = sqlite3_expanded_sql(stmt)) {
            seen.expanded += expanded;
            sqlite3_free(expanded);
          }
          return 0;
        },
        &trace);
  });
  // Every outside value carries "zq", which no statement of the store holds.
  const Json repo = {{"name", "Zq/Widgets"}, {"installation", 5}, {"worker", "zq-worker'"}};
  const Json pr = Json::parse(R"({"number":7,"head":{"sha":"zq'sha"},"base":{"ref":"zq'main"}})");
  // Runs the store's operations in an order in which each finds what it needs: the repository
  // before its jobs, a queued job before the claim, a delivery before its event is rescheduled.
  locked([&](Connection& c) {
    put_repo_record(c, repo);
    // The repository was put as "Zq/Widgets" and is read back in lower case, the form under which
    // its record is stored.
    const Json stored = select_record(c, "repos", "zq/widgets").value();
    upsert_pr_job(c, stored, pr, Json::object());
    Json moved = pr;
    // A new head commit sends the second upsert down the path of a push to a known pull request,
    // so the statements of that path are traced as well.
    moved["head"]["sha"] = "zq'moved";
    upsert_pr_job(c, stored, moved, Json::object());
    JobReadCursor cursor;
    select_key_jobs_in_state(c, "zq/widgets#7", "zq'state", cursor, 4);
    // Calling value() on an empty optional throws, so the test stops here if no job could be
    // claimed; the update that follows needs the id and lease of this one.
    Json claimed = claim_next_job(c, "zq-worker'", {"zq'id"}, {"zq'key"}).value();
    update_leased_job(c, claimed["id"].get<std::string>(), {{"zq'member", "zq'value"}},
                      claimed["lease"].get<std::string>());
    record_delivery(c, "zq'delivery", {{"type", "zq'type"}, {"repo", "zq'repo"}});
    reschedule_event(c, pending_events(c).at(0), 5);
    first_pending_events(c, std::string("zq'after"), 4, last_event_row(c));
    next_pending_event(c, "zq'repo", 0, last_event_row(c));
    due_status_marks(c, StatusMark{"zq'after", 0, 0}, 0, 4);
    // One mark is settled without the optional value and one with it, so both shapes of the call
    // reach the trace.
    settle_status_marks(c, {SettledMark{StatusMark{"zq'key", 1}, std::nullopt},
                            SettledMark{StatusMark{"zq'other", 1}, 99}});
    prune_expired_records(c, 7);
    delete_record(c, "jobs", "zq'none");
  });
  find_job_by_key(store(), "zq/widgets#7");

  // Without this an inactive trace would let the loop below pass with nothing to check.
  ASSERT_FALSE(trace.texts.empty());
  for (const std::string& text : trace.texts) EXPECT_EQ(text.find("zq"), std::string::npos) << text;
  for (const char* value : {"zq'sha", "zq-worker'", "zq'id", "zq'key", "zq'value", "zq'delivery", "zq'after",
                            "zq'repo", "zq'other", "zq'none", "zq/widgets#7", "zq'state"}) {
    std::string quoted = value;
    // Doubles each quote the way an SQL literal shows it: "zq'sha" has its quote at 2, becomes
    // "zq''sha", and the search goes on at 4, past both quotes. Resuming one place earlier would
    // find the second quote and never end.
    for (std::size_t at = quoted.find('\''); at != std::string::npos; at = quoted.find('\'', at + 2)) {
      quoted.insert(at, 1, '\'');
    }
    EXPECT_NE(trace.expanded.find(quoted), std::string::npos) << value;
  }
}

// Order is that of the first insert: b is updated last but stays first, so a write to an existing
// record has to keep its row instead of deleting and inserting it.
TEST_F(StoreTest, ListingsKeepFirstStoredOrderAcrossUpdates) {
  put("status", "b", {{"n", 1}});
  put("status", "a", {{"n", 2}});
  put("findings", "x", {{"n", 0}});
  put("status", "c", {{"n", 3}});
  put("status", "b", {{"n", 4}, {"m", true}});
  EXPECT_EQ(Json(list_records(store(), "status")), Json::parse(R"([{"n":4,"m":true},{"n":2},{"n":3}])"));

  locked([](Connection& c) {
    delete_record(c, "status", "a");
    // Deleting an id that was never stored is not an error and leaves the other rows alone.
    delete_record(c, "status", "never");
  });
  EXPECT_EQ(get_record(store(), "status", "a"), std::nullopt);
  EXPECT_EQ(list_records(store(), "status").size(), 2u);
}

// Prepared statements are cached by text: one in use must not be handed out
// again, and one that failed comes back clean.
TEST_F(StoreTest, CachedStatementsRunNestedAndRecoverFromFailures) {
  put("status", "a", 1);
  put("status", "b", 2);
  list_records(store(), "status");  // the listing's statement is now cached
  std::vector<std::string> pairs = locked([](Connection& c) {
    std::vector<std::string> out;
    // Stays open across the inner listings. If select_records were handed this same cached
    // statement, it would rebind and reset it in the middle of the loop, and the pairs would no
    // longer be 11, 12, 21, 22.
    auto outer = c.prepare("SELECT value FROM records WHERE kind=? ORDER BY rowid");
    outer.bind_all("status");
    while (outer.step()) {
      for (const Json& inner : select_records(c, "status")) out.push_back(outer.column_text(0) + inner.dump());
    }
    return out;
  });
  EXPECT_EQ(pairs, (std::vector<std::string>{"11", "12", "21", "22"}));

  // Makes the insert of id x fail inside SQLite with a message of the test's choosing; other ids
  // still go through, so the same insert can be tried again straight after its failure.
  sql("CREATE TRIGGER fault BEFORE INSERT ON records WHEN NEW.id='x' BEGIN SELECT RAISE(ABORT,'forced'); END");
  EXPECT_EQ(error_of([&] { put("status", "x", 3); }), "forced");
  put("status", "y", 4);
  // Value 3 was aborted and 4 was stored, which shows that the insert statement could be used
  // again after failing.
  EXPECT_EQ(Json(list_records(store(), "status")), Json::parse("[1,2,4]"));
}

TEST_F(StoreTest, StoredValueThatIsNotJsonIsPassedOver) {
  // (The jobs index itself refuses such a job row, so a status record serves.)
  put("status", "a", {{"n", 1}});
  // Raw SQL is needed because put_record takes a Json value and so could not write this text. The
  // column itself accepts any text.
  sql("INSERT INTO records VALUES('status','bad','{nope')");
  ::testing::internal::CaptureStderr();
  // The listing and the read by id both meet the bad row, yet just one notice is expected: a row
  // is reported once per connection.
  EXPECT_EQ(Json(list_records(store(), "status")), Json::parse(R"([{"n":1}])"));
  EXPECT_EQ(get_record(store(), "status", "bad"), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Unreadable status record passed over, kept in the store for the operator: bad\n");
  EXPECT_EQ(get_record(store(), "status", "a"), Json({{"n", 1}}));
}

TEST_F(StoreTest, RepositoryRecordsAreKeyedByTheLowerCasedName) {
  locked([](Connection& c) {
    put_repo_record(c, Json::parse(R"({"worker":"w","name":"Octo/Widgets","installation":5,"settings":{}})"));
  });
  // Only the name is lower-cased; the other members keep their values and their order. The lookup
  // lower-cases its argument too, so "OCTO/widgets" finds the record.
  EXPECT_EQ(compact_json(get_enrolled_repo(store(), "OCTO/widgets")),
            R"({"worker":"w","name":"octo/widgets","installation":5,"settings":{}})");
  EXPECT_EQ(error_of([&] { get_enrolled_repo(store(), "octo/gadgets"); }), "Repository is not enrolled");
  EXPECT_EQ(error_of([&] { get_enrolled_repo(store(), "octo"); }), "Expected owner/repository");

  // Taken before the refused writes and compared after them: a name that is missing, not text or
  // not of the owner/repository shape must be turned down before a row changes.
  const std::string before = dump();
  for (const char* bad : {R"({"worker":"w"})", R"({"name":7})"}) {
    EXPECT_EQ(error_of([&] { locked([&](Connection& c) { put_repo_record(c, Json::parse(bad)); }); }),
              "Missing or invalid name");
  }
  EXPECT_EQ(error_of([&] { locked([&](Connection& c) { put_repo_record(c, {{"name", "a/../b"}}); }); }),
            "Expected owner/repository");
  EXPECT_EQ(dump(), before);
}

TEST_F(StoreTest, FindJobByKeyGivesTheNewestJobOfTheKey) {
  put_job(readable_job("old", 1, {{"state", "superseded"}}));
  put_job(readable_job("new", 1));
  put_job(readable_job("other", 2));
  // Updates the oldest job after "new" was stored. Newest means the latest row, not the latest
  // write, so the lookup must still give "new".
  put_job(readable_job("old", 1, {{"state", "superseded"}, {"x", 1}}));  // keeps its row
  EXPECT_EQ(find_job_by_key(store(), "o/r#1").value()["id"], "new");
  EXPECT_EQ(find_job_by_key(store(), "o/r#3"), std::nullopt);
  EXPECT_EQ(find_job_by_key(store(), ""), std::nullopt);
  // The summary leaves out the large members.
  put_job(readable_job("newest", 1, {{"report", {{"summary", "s"}}}, {"patch", "p"}, {"reason", nullptr}}));
  // The report and patch members are dropped, but a reason that is present and null is kept as
  // null instead of being left out.
  EXPECT_EQ(find_job_summary_by_key(store(), "o/r#1")->dump(),
            R"({"id":"newest","key":"o/r#1","repo":"o/r","number":1,"state":"queued","reason":null})");
  // Each key is given once, although o/r#1 now has three jobs.
  EXPECT_EQ(locked([](Connection& c) { return select_job_keys(c); }), (std::vector<std::string>{"o/r#1", "o/r#2"}));
}

// Reviewing jobs are found one worker at a time through the index, whatever
// the worker member holds, and come back in stored order without their
// payloads; a worker that is neither text nor null fails the reader.
TEST_F(StoreTest, JobsInAStateAcrossEveryWorker) {
  // The discarded value stands for a job with no worker member at all, which is a different case
  // from a worker that is null; the loop below skips the assignment for it.
  const Json workers[] = {"b", "a", nullptr, 7, 7.5, {{"w", 1}}, "a", Json(Json::value_t::discarded), "c"};
  int n = 0;
  for (const Json& worker : workers) {
    for (const char* state : {"reviewing", "queued"}) {
      // Numbers run across both states, so reviewing jobs get the odd ids and queued ones the even
      // ids. The worker at index i has 2i+1 and 2i+2: the null at index 2 gives 5 and 6.
      ++n;
      Json job = readable_job(std::to_string(n), n, {{"state", state}, {"report", "r"}, {"patch", "p"}});
      if (!worker.is_discarded()) job["worker"] = worker;
      put_job(job);
    }
  }
  // The state here is a list that contains the word, not the word itself, so it must not match the
  // text "reviewing".
  put_job(readable_job("odd", 99, {{"worker", "a"}, {"state", {"reviewing"}}}));
  ::testing::internal::CaptureStderr();
  std::vector<std::string> found;
  for (const Json& job : locked([](Connection& c) { return select_job_summaries_in_state(c, "reviewing"); })) {
    EXPECT_EQ(json_find(job, "report"), nullptr);
    EXPECT_EQ(json_find(job, "patch"), nullptr);
    found.push_back(job["id"]);
  }
  // Ids 7, 9 and 11 belong to the workers 7, 7.5 and the object, which the reader refuses. Worker
  // b's job 1 comes before worker a's 3 and 13, so the results are put back in stored order after
  // being gathered per worker.
  EXPECT_EQ(found, (std::vector<std::string>{"1", "3", "5", "13", "15", "17"}));
  auto whole = locked([](Connection& c) { return select_jobs_in_state(c, "queued"); });
  ::testing::internal::GetCapturedStderr();
  // The even ids 2, 4, 6, 14, 16 and 18 remain. It is an ASSERT because the next check indexes the
  // first element. Unlike the summaries above, these jobs keep report and patch.
  ASSERT_EQ(whole.size(), 6u);
  EXPECT_EQ(whole[0].dump(),
            R"({"id":"2","key":"o/r#2","repo":"o/r","number":2,"state":"queued","report":"r","patch":"p","worker":"b"})");
}

TEST_F(StoreTest, CheckJobLeaseComparesStateAndLeaseAsText) {
  put_job(readable_job("j", 1, {{"state", "reviewing"}, {"lease", "L"}}));
  put_job(readable_job("bare", 2, {{"state", "reviewing"}}));
  put_job(readable_job("odd", 3, {{"state", "reviewing"}, {"lease", 5}}));
  struct Case {
    const char* id;
    const char* lease;
    const char* state;
    bool expected;
  };
  // The cases change the lease and the state one at a time against job j, then take jobs whose
  // lease is absent or a number. An id that is not stored gives false rather than an error.
  for (auto c : {Case{"j", "L", "reviewing", true}, Case{"j", "M", "reviewing", false},
                 Case{"j", "L", "queued", false}, Case{"bare", "", "reviewing", true},
                 Case{"bare", "L", "reviewing", false}, Case{"odd", "", "reviewing", true},
                 Case{"missing", "", "", false}}) {
    EXPECT_EQ(check_job_lease(store(), c.id, c.lease, c.state), c.expected) << c.id << " " << c.lease;
  }
}

TEST_F(StoreTest, UnexpectedFaultPoisonsTheLockButOrdinaryErrorsDoNot) {
  put("state", "drain", true);
  // A tarv Error is an expected outcome and leaves the store usable, as the read after it shows;
  // the std::logic_error below is of another kind and shuts it.
  EXPECT_THROW(locked([](Connection&) -> int { throw Error("Review ownership lost"); }), Error);
  EXPECT_EQ(get_record(store(), "state", "drain"), Json(true));

  // A fault in the middle of a transaction: the change is rolled back and
  // the store refuses all further use.
  EXPECT_THROW(locked([](Connection& c) {
                 run_transaction(c, [](Connection& t) {
                   put_record(t, "state", "drain", false);
                   throw std::logic_error("crash");
                 });
               }),
               std::logic_error);
  // Tries listing, reading, finding, updating and bare locking, since each must refuse with the
  // same error once the lock is poisoned.
  for (auto& use : std::vector<std::function<void()>>{
           [&] { list_records(store(), "jobs"); }, [&] { get_record(store(), "state", "drain"); },
           [&] { find_job_by_key(store(), "k"); }, [&] { update_job(store(), "j", Json::object(), {}); },
           [&] { locked([](Connection&) {}); }}) {
    EXPECT_EQ(error_of(use), "Database lock poisoned");
  }

  // The store no longer answers, so the file is read through a separate read-only connection. The
  // value is still true, so the write of false inside the transaction was rolled back.
  Connection other(db_path().string(), SQLITE_OPEN_READONLY, nullptr);
  auto stmt = other.prepare("SELECT value FROM records WHERE kind='state'");
  ASSERT_TRUE(stmt.step());
  EXPECT_EQ(stmt.column_text(0), "true");
}

// A batch that ends on a row the reader refuses still moves the cursor on:
// the read goes on to the jobs after it, one at a time. A worker's reads also
// name the row they passed over.
TEST_F(StoreTest, BatchedJobReadsGoOnPastAnUnreadableRow) {
  auto job = [](const std::string& id, const char* state) {
    // The doubled braces are literal braces to fmt. The row "bad" gets a lone surrogate escape as
    // its head: SQLite's JSON functions accept it, so the indexed insert succeeds, but the store's
    // own reader refuses the value.
    return fmt::format(R"({{"id":"{}","key":"o/r#1","repo":"o/r","number":1,"worker":"w","state":"{}","updatedAt":5,"head":"{}"}})", id, state,
                       id == "bad" ? "\\ud800" : "1");
  };
  std::vector<PassedOverJob> passed;
  using Read = std::function<std::vector<StoredJob>(Connection&, JobReadCursor&)>;
  struct Case {
    const char* state;
    Read read;
    // False for the read that takes no list of passed-over jobs, so the loop does not look for the
    // bad row's name there.
    bool names_passed_over;
  };
  const Case cases[] = {
      {"queued", [](Connection& c, JobReadCursor& cursor) { return select_unfinished_jobs(c, "o/r", cursor, 1); }, false},
      {"completed",
       [&](Connection& c, JobReadCursor& cursor) { return select_worker_final_jobs(c, "w", WorkerFinalRange{}, cursor, 1, passed); },
       true},
      // Without a creation time each job counts as long-lived.
      {"cancelled",
       [&](Connection& c, JobReadCursor& cursor) {
         return select_worker_final_jobs(c, "w", WorkerFinalRange{.long_lived = true}, cursor, 1, passed);
       },
       true},
      {"failed",
       [&](Connection& c, JobReadCursor& cursor) { return select_worker_unfinished_jobs(c, "w", cursor, 1, passed); },
       true},
  };
  for (const Case& read : cases) {
    SCOPED_TRACE(read.state);
    // The cases share one store and one `passed` list, so both are emptied before the next state
    // is loaded.
    sql("DELETE FROM records");
    passed.clear();
    for (const char* id : {"a", "bad", "c"}) {
      // Binds the raw text directly, because the bad value could not be carried by a Json object.
      locked([&](Connection& c) { c.execute("INSERT INTO records VALUES('jobs',?,?)", id, job(id, read.state)); });
    }
    std::set<std::string> ids;
    ::testing::internal::CaptureStderr();
    // Runs until the cursor says it is done, not until a batch is empty. With a limit of 1, the
    // batch that holds only the bad row returns nothing, and stopping there would lose job c.
    for (JobReadCursor cursor; !cursor.done;) {
      for (const StoredJob& found : locked([&](Connection& c) { return read.read(c, cursor); })) {
        ids.insert(json_str_field(found.value, "id"));
      }
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ids, (std::set<std::string>{"a", "c"}));
    if (read.names_passed_over) {
      ASSERT_EQ(passed.size(), 1u);
      // The bad row is named exactly once over the whole read, although the cursor crosses several
      // batches.
      EXPECT_EQ(passed[0].id, "bad");
    }
  }
}

// Each kind's reader takes a record only with what the code above relies on;
// any other row is passed over by the listing and the read by id alike, with
// one notice per row, and stays as it was. So is a value over the bound,
// whatever it holds.
TEST_F(StoreTest, EachKindsReaderPassesOverARowThatLacksWhatItsReadersRelyOn) {
  // Left without its closing brace so that a case can either close it as it is or add a worker
  // member first.
  const std::string job = R"({"id":"x","key":"o/r#1","repo":"o/r","number":1,"state":"queued")";
  struct Case {
    const char* kind;
    std::string value;
    bool taken;
    std::string id = "x";  // of the row
  };
  // Most refused values depart from a good one in one respect. Where a bad repo or number would
  // also break the key, the key is made to follow it, as in "5#1", "O/r#1" or "o/r#0", so that the
  // mismatch of the key is not what refuses the row.
  const Case cases[] = {
      {"jobs", job + "}", true},
      {"jobs", job + R"(,"worker":"w"})", true},
      {"jobs", job + R"(,"worker":null})", true},
      {"jobs", R"({"id":5,"key":"o/r#1","repo":"o/r","number":1,"state":"queued"})", false},
      {"jobs", R"({"id":"y","key":"o/r#1","repo":"o/r","number":1,"state":"queued"})", false},
      {"jobs", R"({"id":"x","repo":"o/r","number":1,"state":"queued"})", false},
      {"jobs", R"({"id":"x","key":"o/r#2","repo":"o/r","number":1,"state":"queued"})", false},
      {"jobs", R"({"id":"x","key":"o/r#1","number":1,"state":"queued"})", false},
      {"jobs", R"({"id":"x","key":"5#1","repo":5,"number":1,"state":"queued"})", false},
      {"jobs", R"({"id":"x","key":"O/r#1","repo":"O/r","number":1,"state":"queued"})", false},
      {"jobs", R"({"id":"x","key":"o#1","repo":"o","number":1,"state":"queued"})", false},
      {"jobs", R"({"id":"x","key":"o/r#0","repo":"o/r","number":0,"state":"queued"})", false},
      {"jobs", R"({"id":"x","key":"o/r#1","repo":"o/r","number":"1","state":"queued"})", false},
      {"jobs", R"({"id":"x","key":"o/r#1","repo":"o/r","number":1.5,"state":"queued"})", false},
      {"jobs", R"({"id":"x","key":"o/r#1","repo":"o/r","number":1,"state":null})", false},
      {"jobs", R"({"id":"x","key":"o/r#1","repo":"o/r","number":1})", false},
      {"jobs", job + R"(,"worker":7})", false},
      {"jobs", "[]", false},
      // Only ids of the shape tarv gives: a worker refuses any other.
      {"jobs", R"({"id":"../../esc","key":"o/r#1","repo":"o/r","number":1,"state":"queued"})", false, "../../esc"},
      {"repos", R"({"name":"x","installation":7})", true},
      {"repos", R"({"name":"y","installation":7})", false},
      {"repos", R"({"name":5,"installation":7})", false},
      {"repos", R"({"name":"x","installation":"7"})", false},
      {"repos", R"({"name":"x","installation":0})", false},
      {"repos", R"({"name":"x","installation":-7})", false},
      {"repos", R"({"name":"x"})", false},
      {"repos", R"({"name":"\ud800","installation":7})", false},
      {"repos", "{x", false},
      {"repos", R"({"name":"x","installation":7,"pad":")" + std::string(kRecordValueMaxBytes, 'x') + R"("})", false},
      {"workers", R"({"id":"x","tokenDigest":"d"})", true},
      {"workers", R"({"id":"y","tokenDigest":"d"})", false},
      {"workers", R"({"id":"x","tokenDigest":5})", false},
      {"workers", R"({"id":"x","token":"plain"})", false},
      {"workers", "{x", false},
      {"status", "5", true},
      {"status", "{x", false},
  };
  for (const Case& c : cases) {
    // The padding alone is as long as the bound, so the JSON around it takes the value over. That
    // row is otherwise well formed, which means its size is the only ground for refusal.
    const bool oversized = c.value.size() > kRecordValueMaxBytes;
    SCOPED_TRACE(std::string(c.kind) + " " + (oversized ? "over the bound" : c.value.substr(0, 200)));
    sql("DELETE FROM records");
    // A direct insert puts in rows as they are, without the checks of the writers. The jobs
    // indexes still need valid JSON, so the broken "{x" text is used only with other kinds.
    locked([&](Connection& connection) { connection.execute("INSERT INTO records VALUES(?,?,?)", c.kind, c.id, c.value); });
    const std::string before = dump();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(list_records(store(), c.kind).size(), c.taken ? 1u : 0u);
    // The read by id must agree with the listing above, and together they may write only one
    // notice.
    EXPECT_EQ(get_record(store(), c.kind, c.id).has_value(), c.taken);
    const std::string notice = fmt::format("{} {} record passed over, kept in the store for the operator: {}",
                                           oversized ? "Oversized" : "Unreadable", c.kind, c.id);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.taken) {
      EXPECT_EQ(err, "");
    } else {
      // Compares just the start of the line, since a notice can go on after the id with the key or
      // the size bound. The count of line feeds below makes sure it is still a single line.
      EXPECT_EQ(err.substr(0, notice.size()), notice);
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    }
    // EXPECT_TRUE on a comparison, not EXPECT_EQ, so a failure does not print the oversized value
    // twice.
    EXPECT_TRUE(dump() == before);
    store_.reset();  // the notice is once per connection
  }
}

// The notice of a passed-over row is one log line whatever its stored id
// and key hold: a break or control shows as an escape, an empty text as "".
TEST_F(StoreTest, APassedOverRowsNoticeIsOneLineWhateverItsIdAndKeyHold) {
  struct Case {
    std::string text, shown;
  };
  // Plain text is shown bare, while text that is empty or holds a control character is shown as a
  // quoted JSON string. The delete character 0x7f has no such escape here and is replaced by
  // U+FFFD, whose UTF-8 bytes are EF BF BD.
  const Case cases[] = {
      {"j-1", "j-1"},
      {"a\nb", R"("a\nb")"},
      {"a\tb", R"("a\tb")"},
      {"", R"("")"},
      {"a\r", R"("a\r")"},
      {"\x1b[2Jx\x07", R"("\u001b[2Jx\u0007")"},
      {"a\x7f", "\"a\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    sql("DELETE FROM records");
    // Not a job (no id), so the notice names its key too.
    locked([&](Connection& connection) {
      // The same text serves as row id and as key, so both places of the notice are tested with
      // one case; binding it keeps control characters intact.
      connection.execute("INSERT INTO records VALUES('jobs',?,?)", c.text, compact_json(Json{{"key", c.text}}));
    });
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(list_records(store(), "jobs").empty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              fmt::format("Unreadable jobs record passed over, kept in the store for the operator: {} (key {})\n",
                          c.shown, c.shown));
    store_.reset();  // the notice is once per connection
  }
}

// Keeps the order of the input, so comparing the result with a list also checks the order in which
// a reader returned its jobs.
std::vector<std::string> ids_of(const std::vector<Json>& jobs) {
  std::vector<std::string> ids;
  for (const Json& job : jobs) ids.push_back(json_str_field(job, "id"));
  return ids;
}

// The same for readers that return StoredJob, whose parsed job is in its value member.
std::vector<std::string> ids_of(const std::vector<StoredJob>& jobs) {
  std::vector<std::string> ids;
  for (const StoredJob& job : jobs) ids.push_back(json_str_field(job.value, "id"));
  return ids;
}

// Rows over the bound (valid JSON, each beside a readable job in its state)
// are passed over by every reader of the store without SQLite ever holding
// their value (its largest allocation stays under the bound), each with one
// notice, and stay byte for byte; the readable jobs are read, written,
// leased and pruned as ever.
TEST_F(StoreTest, EveryReaderPassesOverARowOverTheBoundWithoutLoadingIt) {
  const Json old_report = {{"report", {{"summary", "s"}}}, {"updatedAt", 1}};
  // Maps a suffix to a pull request number and the members of a job. Iteration is by suffix, so
  // the good jobs are stored as goodc, goodp, goodq, the order several expectations below rely on.
  const std::map<std::string, std::pair<int, Json>> pairs = {
      {"q", {1, {{"state", "queued"}, {"priority", 1}}}},
      {"p", {2, {{"state", "paused"}, {"autoRecover", true}}}},
      {"c", {4, {{"state", "completed"}}}},
  };
  // The readable jobs first: a reader newest first meets the large one first.
  for (const auto& [suffix, pair] : pairs) {
    Json job = readable_job("good" + suffix, pair.first, pair.second);
    job["worker"] = "w";
    if (suffix == "c") job.update(old_report);
    put_job(job);
  }
  // Padded by SQLite: the test itself never holds such a value. Each is
  // first in the lease's order and due for pruning.
  auto put_large = [&](const char* kind, const std::string& id, const Json& value) {
    // SQLite's printf repeats the character as often as the precision says, so the pad alone is as
    // long as the bound and the rest of the JSON takes the row over it.
    sql(fmt::format("INSERT INTO records VALUES('{}','{}',json_set('{}','$.pad',printf('%.*c',{},'x')))", kind, id,
                    compact_json(value), kRecordValueMaxBytes));
  };
  for (const auto& [suffix, pair] : pairs) {
    Json job = readable_job("large" + suffix, pair.first, pair.second);
    job["worker"] = "w";
    // The large queued job outranks goodq, which has priority 1, so the claim below gives goodq
    // only if it gets past the row it cannot take.
    job["priority"] = 9;
    job.update(old_report);
    put_large("jobs", "large" + suffix, job);
  }
  put_large("workers", "wlarge", {{"id", "wlarge"}, {"tokenDigest", "d"}});
  put("workers", "wgood", {{"id", "wgood"}, {"tokenDigest", "d"}});
  // Copies the four large rows, three jobs and wlarge, with their row ids. A temp table lives only
  // as long as its connection, so the store must not be reopened before the final comparison.
  sql("CREATE TEMP TABLE kept AS SELECT rowid AS r, value AS v FROM records WHERE id LIKE '%large%'");
  now_ += 30 * kDayMs;

  ::testing::internal::CaptureStderr();
  sqlite3_int64 held = 0;
  sqlite3_int64 largest = 0;
  // The last argument resets the high-water mark, so the allocations made while building the large
  // rows do not count and `largest` later covers only the reads and writes below.
  sqlite3_status64(SQLITE_STATUS_MALLOC_SIZE, &held, &largest, 1);
  EXPECT_EQ(find_job_by_key(store(), "o/r#1").value()["id"], "goodq");
  locked([&](Connection& c) {
    EXPECT_EQ(ids_of(select_records(c, "jobs")), (std::vector<std::string>{"goodc", "goodp", "goodq"}));
    EXPECT_FALSE(select_record(c, "jobs", "largeq"));
    EXPECT_FALSE(select_record_object(c, "jobs", "largeq"));
    // Tells a row that is present but refused from one that does not exist; select_record gives an
    // empty result for both.
    EXPECT_TRUE(record_passed_over(c, "jobs", "largeq"));
    // Both workers have digest d and wlarge was stored first, so the lookup has to go on past it
    // to reach wgood.
    EXPECT_EQ(select_worker_by_token_digest(c, "d").value()["id"], "wgood");
    EXPECT_EQ(ids_of(select_job_summaries_in_state(c, "paused")), std::vector<std::string>{"goodp"});
    EXPECT_EQ(ids_of(select_jobs_in_state(c, "queued")), std::vector<std::string>{"goodq"});
    EXPECT_EQ(select_job_keys(c), (std::vector<std::string>{"o/r#1", "o/r#2", "o/r#4"}));
    EXPECT_EQ(select_active_job_keys(c, "w", {"largeq", "goodp"}), std::vector<std::string>{"o/r#2"});
    EXPECT_EQ(ids_of(select_recoverable_jobs(c, "w")), std::vector<std::string>{"goodp"});
    // The update of a refused row changes nothing and gives a null Json; the comparison with
    // `kept` at the end confirms that the row stayed as it was.
    EXPECT_EQ(update_leased_job(c, "largep", {{"x", 1}}, std::nullopt), Json());

    JobReadCursor listing;
    EXPECT_EQ(ids_of(select_jobs_not_final(c, listing, 100)), (std::vector<std::string>{"goodp", "goodq"}));
    const std::vector<std::int64_t> newest = select_newest_final_job_rows(c, 10);
    std::size_t from = 0;
    EXPECT_EQ(ids_of(select_job_summaries_at(c, newest, from, newest.size())), std::vector<std::string>{"goodc"});
    JobReadCursor unfinished;
    // Here goodq comes before goodp, in the order of their keys o/r#1 and o/r#2, whereas the
    // listing of unfinished jobs above follows stored order.
    EXPECT_EQ(ids_of(select_unfinished_jobs(c, "o/r", unfinished, 100)), (std::vector<std::string>{"goodq", "goodp"}));
    EXPECT_EQ(ids_of(select_unfinished_jobs_of_key(c, "o/r#1")), std::vector<std::string>{"goodq"});
    JobReadCursor in_state;
    EXPECT_EQ(ids_of(select_key_jobs_in_state(c, "o/r#1", "queued", in_state, 10)), std::vector<std::string>{"goodq"});
    // Handed to both worker reads, which append to it: the unfinished read adds largep and largeq,
    // then the final one adds largec.
    std::vector<PassedOverJob> passed;
    JobReadCursor worker_unfinished;
    EXPECT_EQ(ids_of(select_worker_unfinished_jobs(c, "w", worker_unfinished, 100, passed)),
              (std::vector<std::string>{"goodp", "goodq"}));
    JobReadCursor worker_final;
    EXPECT_EQ(ids_of(select_worker_final_jobs(c, "w", WorkerFinalRange{}, worker_final, 100, passed)),
              std::vector<std::string>{"goodc"});
    std::vector<std::string> passed_ids;
    for (const PassedOverJob& job : passed) passed_ids.push_back(job.id);
    EXPECT_EQ(passed_ids, (std::vector<std::string>{"largep", "largeq", "largec"}));

    EXPECT_EQ(claim_next_job(c, "w", {}, {}).value()["id"], "goodq");
    // A push supersedes the readable job of the key and queues a new one.
    const Json pull = {{"number", 1}, {"head", {{"sha", "h"}}}, {"base", {{"ref", "main"}}}};
    // The claimed goodq is no longer the current job of o/r#1 after the push, so the id returned
    // must be a new one.
    EXPECT_NE(upsert_pr_job(c, {{"name", "o/r"}}, pull, Json::object())["id"], "goodq");
    EXPECT_EQ(select_record(c, "jobs", "goodq").value()["state"], "superseded");
    prune_expired_records(c, 7);
    // Pruning takes the report off the old completed job but keeps its record, so the select still
    // finds it.
    EXPECT_EQ(json_find(select_record(c, "jobs", "goodc").value(), "report"), nullptr);
  });
  sqlite3_status64(SQLITE_STATUS_MALLOC_SIZE, &held, &largest, 0);
  // If a large value had been loaded even once, a single allocation of at least the bound would
  // have been recorded here.
  EXPECT_LT(largest, static_cast<sqlite3_int64>(kRecordValueMaxBytes));

  std::vector<std::string> notices;
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Splits the captured text at line feeds; anything after the last one would be ignored.
  for (std::size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos; at = end + 1) {
    notices.push_back(err.substr(at, end - at));
  }
  // Notices come out in the order the readers meet the rows, so they are sorted first. The
  // expected list is not sorted by code and has to be written in sorted order.
  std::sort(notices.begin(), notices.end());
  std::vector<std::string> expected;
  for (const char* row : {"jobs record passed over, kept in the store for the operator: largec",
                          "jobs record passed over, kept in the store for the operator: largep",
                          "jobs record passed over, kept in the store for the operator: largeq",
                          "workers record passed over, kept in the store for the operator: wlarge"}) {
    expected.push_back(fmt::format("Oversized {} (over {} bytes)", row, kRecordValueMaxBytes));
  }
  EXPECT_EQ(notices, expected);
  EXPECT_EQ(locked([](Connection& c) {
              // Pairs each saved copy with its row by row id and compares the values with IS,
              // which also handles NULL. A lost or altered row drops out of the join and the count
              // falls below 4.
              auto kept = c.prepare("SELECT count(*) FROM kept JOIN records ON records.rowid=r AND value IS v");
              return kept.step() ? kept.column_int64(0) : -1;
            }),
            4);
}

// A worker is found through its token's digest: no other worker's row is
// read, so one that cannot be read refuses nobody.
TEST_F(StoreTest, AWorkerIsFoundThroughItsOwnRow) {
  sql("INSERT INTO records VALUES('workers','broken','{x')");
  // The row is stored as "copy" but its value claims the id w and digest d. It precedes the real
  // w, so the lookup meets it, refuses it for the mismatch and must go on.
  sql("INSERT INTO records VALUES('workers','copy','{\"id\":\"w\",\"tokenDigest\":\"d\"}')");
  locked([](Connection& c) {
    // Enough workers that going through them one by one would far exceed the step limit checked
    // below.
    for (int i = 0; i < 1000; ++i) put_record(c, "workers", fmt::format("w{}", i), {{"id", fmt::format("w{}", i)}, {"tokenDigest", fmt::format("d{}", i)}});
    put_record(c, "workers", "w", {{"id", "w"}, {"tokenDigest", "d"}, {"lastSeen", 1}});
  });
  ::testing::internal::CaptureStderr();
  const std::int64_t before = locked([](Connection& c) { return c.statement_steps(); });
  EXPECT_EQ(locked([](Connection& c) { return select_worker_by_token_digest(c, "d"); }),
            Json({{"id", "w"}, {"tokenDigest", "d"}, {"lastSeen", 1}}));
  EXPECT_EQ(locked([](Connection& c) { return select_worker_by_token_digest(c, "d500"); }).value()["id"], "w500");
  EXPECT_EQ(locked([](Connection& c) { return select_worker_by_token_digest(c, "none"); }), std::nullopt);
  // The limit covers three lookups together, one of them for a digest nobody has. Reading a
  // thousand rows even once would pass 200, so the digest has to be found through an index.
  EXPECT_LT(locked([](Connection& c) { return c.statement_steps(); }) - before, 200);
  // Only "copy" is reported. The row "broken" also cannot be read, but no lookup touched it, so it
  // has no notice.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Unreadable workers record passed over, kept in the store for the operator: copy\n");
}

}  // namespace
}  // namespace tarv::test
