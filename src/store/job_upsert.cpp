/*
 * Turns a request for a pull request into one stored job, within a single transaction. The facts
 * are checked first, then the oldest readable unfinished job of the same key decides the outcome.
 * With none, a new job is stored; with one for the same head and target, it is returned as it
 * stands or, on a manual request, requeued. A changed comparison or a restart marks the old job
 * superseded and stores a new one.
 */
#include "store/job_upsert.hpp"

#include <optional>
#include <string>

#include "store/job_listing.hpp"
#include "store/job_state_sql.hpp"
#include "store/record_rows.hpp"
#include "store/record_fields.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "util/error.hpp"
#include "util/ids.hpp"
#include "util/job_states.hpp"

namespace tarv {

namespace {

// The unfinished jobs of a pull-request key, oldest first, through their own
// index: a key's finished jobs (a long history of pushes) are never read.
const std::string& unfinished_jobs_of_key_sql() {
  // INDEXED BY makes the prepare fail if the index cannot serve the query, rather than fall back
  // to a scan.
  static const std::string sql =
      "SELECT rowid, " + record_value_column() + ", id FROM records INDEXED BY jobs_not_final_key WHERE kind='jobs' AND "
      "json_extract(value,'$.key')=? AND " + job_not_final_condition() + " ORDER BY rowid";
  return sql;
}

struct PullRequestFacts {
  std::string name;
  Json number;
  std::string head;
  std::string target;
  std::string key;
};

// Throws on a bad number before any row is read or written. Name "owner/repo" and number 7 give
// the key "owner/repo#7", the text the unfinished lookup matches.
PullRequestFacts read_facts(const Json& repo, const Json& pull_request) {
  PullRequestFacts facts;
  facts.name = required_str_field(repo, "name");
  const Json* number = json_find(pull_request, "number");
  if (number == nullptr || !json_is_non_negative_integer(*number)) throw Error("Invalid PR number");
  facts.number = *number;
  const Json* head = json_find(pull_request, "head");
  // An absent head is passed on as null, so required_str_field judges it just as it judges a
  // missing sha.
  facts.head = required_str_field(head ? *head : Json(), "sha");
  const Json* base = json_find(pull_request, "base");
  facts.target = required_str_field(base ? *base : Json(), "ref");
  facts.key = facts.name + "#" + facts.number.dump();
  return facts;
}

// Only a JSON true counts: an absent member, 1 or "true" reads as false.
bool request_flag(const Json& request, const char* key) {
  const Json* value = json_find(request, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

bool truthy_member(const Json& record, const char* key) {
  const Json* value = json_find(record, key);
  return value != nullptr && json_truthy(*value);
}

Json new_job(Connection& c, const Json& repo, const PullRequestFacts& facts, const Json& request) {
  const bool manual = request_flag(request, "manual");
  const bool held = request_flag(request, "held");
  const std::int64_t now = c.now();
  const Json* worker = json_find(repo, "worker");
  Json job = Json::object();
  job["id"] = random_hex_id();
  job["key"] = facts.key;
  job["repo"] = facts.name;
  job["number"] = facts.number;
  job["head"] = facts.head;
  job["target"] = facts.target;
  job["worker"] = worker ? *worker : Json();
  job["state"] = held ? job_state::kHeld : job_state::kQueued;
  job["manual"] = manual;
  job["restart"] = request_flag(request, "restart");
  // Held wins over manual: a request with both flags gets 0, a manual one alone 2, any other 1.
  job["priority"] = held ? 0 : manual ? 2 : 1;
  job["resumeEpoch"] = 0;
  job["createdAt"] = now;
  job["updatedAt"] = now;
  job["retries"] = 0;
  job["nextAt"] = 0;
  job["session"] = nullptr;
  job["report"] = nullptr;
  if (truthy_member(request, "trigger")) job["trigger"] = *json_find(request, "trigger");
  put_record(c, "jobs", job["id"].get<std::string>(), job);
  return job;
}

// A manual request puts a held or paused job of the same comparison back.
Json requeue(Connection& c, Json job, const Json& request) {
  // The job keeps its id and row; the raised epoch tells this resumption from earlier ones.
  json_set(job, "resumeEpoch", incremented_counter(job, "resumeEpoch"));
  // A paused job that was started but left nothing to resume from can only
  // be restarted.
  const bool stays_paused = text_member_is(job, "state", job_state::kPaused) && truthy_member(job, "startedAt") &&
                            !truthy_member(job, "session") && !truthy_member(job, "report");
  json_set(job, "state", stays_paused ? job_state::kPaused : job_state::kQueued);
  // Written in both cases, so a requeued job does not keep the reason of its earlier pause.
  json_set(job, "reason",
           stays_paused ? Json("Restart required: no saved provider session") : Json(nullptr));
  json_set(job, "retries", 0);
  json_set(job, "nextAt", 0);
  if (truthy_member(request, "trigger")) json_set(job, "trigger", *json_find(request, "trigger"));
  put_record(c, "jobs", required_str_field(job, "id"), job);
  return job;
}

}  // namespace

Json upsert_pr_job(Connection& connection, const Json& repo, const Json& pull_request,
                   const Json& request) {
  // Lookup and writes share the transaction; apart, two calls for one key could both find no job
  // and each store one.
  return run_transaction(connection, [&](Connection& c) {
    PullRequestFacts facts = read_facts(repo, pull_request);
    const bool manual = request_flag(request, "manual");
    const bool restart = request_flag(request, "restart");

    std::optional<Json> unfinished;
    {
      // The oldest that can be read: one the reader refuses stays as it is.
      auto stmt = c.prepare(unfinished_jobs_of_key_sql());
      // The statement lives only in this block, so it is finished before the writes below change
      // the table it reads.
      stmt.bind_all(facts.key);
      while (!unfinished && stmt.step()) unfinished = read_job_row(c, stmt);
    }
    if (!unfinished) return new_job(c, repo, facts, request);

    Json& job = *unfinished;
    const bool same_comparison =
        text_member_is(job, "head", facts.head) && text_member_is(job, "target", facts.target);
    // Both commits must match: the same head against another target branch is a different
    // comparison and replaces the job.
    if (same_comparison && !restart) {
      const bool resumable_state =
          text_member_is(job, "state", job_state::kHeld) || text_member_is(job, "state", job_state::kPaused);
      // Repeated automatic requests, and manual ones for a job neither held nor paused, change
      // nothing and add no duplicate.
      if (!manual || !resumable_state) return std::move(job);
      return requeue(c, std::move(job), request);
    }

    // Superseded is a final state, so later lookups of the key no longer find this row.
    json_set(job, "state", job_state::kSuperseded);
    json_set(job, "updatedAt", c.now());
    put_record(c, "jobs", required_str_field(job, "id"), job);
    return new_job(c, repo, facts, request);
  });
}

}  // namespace tarv
