#include "service/status_comments.hpp"

#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include "async/give_way.hpp"
#include "github/github_api.hpp"
#include "github/origins.hpp"
#include "service/event_processing.hpp"
#include "service/records.hpp"
#include "service/service_notices.hpp"
#include "service/service_state.hpp"
#include "store/status_marks.hpp"
#include "store/store.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace tarv {

namespace {

// 0000-01-01T00:00:00.000Z to 9999-12-31T23:59:59.999Z: the times an RFC 3339
// text can name.
constexpr std::int64_t kEarliestPrintableMs = -62167219200000;
constexpr std::int64_t kLatestPrintableMs = 253402300799999;

std::string status_time(std::int64_t epoch_ms) {
  if (epoch_ms < kEarliestPrintableMs || epoch_ms > kLatestPrintableMs) epoch_ms = 0;
  return format_rfc3339_ms(epoch_ms);
}

std::string_view state_icon(const Json& job) {
  const std::string state = json_str_field(job, "state");
  if (state == job_state::kCompleted) return "\u2705";
  if (state == job_state::kPaused) return "\u23F8\uFE0F";
  if (state == job_state::kCancelled) return "\u274C";
  return "\U0001F504";
}

std::string state_word(const Json& job) {
  std::string word = json_str_field(job, "state");
  if (word.empty() || static_cast<unsigned char>(word[0]) >= 0x80) return "";
  if (word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word;
}

std::string trigger_text(const Json& job) {
  std::string trigger = json_str_field(job, "trigger");
  if (!trigger.empty()) return trigger;
  const Json* manual = json_find(job, "manual");
  if (manual != nullptr && manual->is_boolean() && manual->get<bool>()) return "Manual request";
  return "Pull request event";
}

// The marks read per batch.
constexpr std::size_t kMarkBatch = 128;

// The comment of one pull request's newest job; any failure passes up. Gives
// when the key needs another look: none when it is settled.
boost::asio::awaitable<std::optional<std::int64_t>> update_one_status(std::shared_ptr<ServiceState> state,
                                                                       std::string key, std::int64_t bot_id) {
  Store& store = *state->store;
  // The newest job of the pull request as it is now: earlier comments of this
  // pass waited for GitHub, and a newer job may have appeared meanwhile.
  const std::optional<Json> job_found = find_job_summary_by_key(store, key);
  if (!job_found) co_return std::nullopt;
  const Json& job = *job_found;
  // A repository enrolled again marks its keys anew.
  const std::optional<Json> repo = get_record(store, kReposKind, json_str_field(job, "repo"));
  if (!repo) co_return std::nullopt;

  const std::string body = render_status_body(job, github_web_origin());
  const std::optional<Json> stored = get_record(store, kStatusKind, key);
  // A status record its reader passes over is kept as it is, so its comment
  // is left alone rather than written a second time.
  if (!stored && store.with_lock([&](Connection& c) { return record_stored(c, kStatusKind, key); })) {
    co_return std::nullopt;
  }
  if (status_comment_current(stored, body, job, state->clock())) {
    const Json* stored_body = json_find(*stored, "body");
    if (stored_body != nullptr && stored_body->is_string() && *stored_body == body) co_return std::nullopt;
    // Only the minute since the last write holds the comment back.
    co_return add_ms(json_i64_field(*stored, "updatedAt"), kStatusRewriteWindowMs);
  }

  const std::int64_t number = json_i64_field(job, "number");
  if (number < 1) throw Error("Invalid pull request number");
  std::optional<std::uint64_t> comment_id;
  if (const Json* id = stored ? json_find(*stored, "id") : nullptr; id && json_is_non_negative_integer(*id)) {
    comment_id = id->get<std::uint64_t>();
  }
  // GitHub limits writes per installation: after it answered with a
  // retry-after, writing again on every pass would only prolong the limit.
  const std::string installation = json_member(*repo, "installation").dump();
  auto& held_until = state->status_writes_held_until;
  if (auto held = held_until.find(installation); held != held_until.end()) {
    if (state->clock() < held->second) co_return held->second;
    held_until.erase(held);
  }
  Json answer;
  try {
    const std::string token = co_await state->github->create_publish_token(*repo);
    answer = co_await state->github->upsert_status_comment(*repo, static_cast<std::uint64_t>(number), token, body,
                                                           bot_id, comment_id);
  } catch (...) {
    if (const std::int64_t wait = github_retry_after_ms(std::current_exception()); wait > 0) {
      held_until[installation] = add_ms(state->clock(), static_cast<std::uint64_t>(wait));
    }
    throw;
  }

  Json record = Json::object();
  record["id"] = json_member(answer, "id");
  record["body"] = body;
  record["state"] = json_member(job, "state");
  record["trigger"] = json_member(job, "trigger");
  record["head"] = json_member(job, "head");
  record["updatedAt"] = state->clock();
  store.with_lock([&](Connection& connection) { put_record(connection, kStatusKind, key, record); });
  co_return std::nullopt;
}

}  // namespace

std::string render_status_body(const Json& job, std::string_view web_origin) {
  const std::string head = json_str_field(job, "head");
  const std::string short_commit = head.size() >= 8 ? head.substr(0, 8) : head;
  std::string body(kStatusCommentMarker);
  body += "\n| Status | Commit | Review trigger |\n| --- | --- | --- |\n| ";
  body += state_icon(job);
  body += ' ';
  body += state_word(job);
  body += " | [" + short_commit + "](";
  body += web_origin;
  body += "/" + json_str_field(job, "repo") + "/commit/" + head + ") | " + trigger_text(job) + " |\n\nUpdated " +
          status_time(json_i64_field(job, "updatedAt")) + ".";
  if (std::string reason = json_str_field(job, "reason"); !reason.empty()) body += "\n\n" + reason;
  if (std::string url = json_str_field(job, "reviewUrl"); !url.empty()) body += "\n\n[Read review](" + url + ")";
  if (json_str_field(job, "state") == job_state::kPaused) {
    body += "\n\nComment `/tarv resume` to continue saved work, or `/tarv restart` to start again.";
  }
  return body;
}

bool status_comment_current(const std::optional<Json>& stored, std::string_view body, const Json& job,
                            std::int64_t now) {
  if (!stored) return false;
  const Json* stored_body = json_find(*stored, "body");
  if (stored_body != nullptr && stored_body->is_string() && *stored_body == body) return true;
  for (const char* member : {"state", "trigger", "head"}) {
    if (!json_equal(json_member(*stored, member), json_member(job, member))) return false;
  }
  return sub_ms(now, json_i64_field(*stored, "updatedAt")) < kStatusRewriteWindowMs;
}

boost::asio::awaitable<void> update_status_comments(std::shared_ptr<ServiceState> state) {
  const Json* app = json_find(state->config, "app");
  const std::int64_t bot_id = app ? json_i64_field(*app, "botId") : 0;
  // Without the bot's id no comment can be recognised, so none is written;
  // the marks wait for a configuration that has one.
  if (bot_id < 1) co_return;
  // Only the keys whose job or record changed since their comment was
  // settled, or whose deferred write is due, in batches, within the step's
  // share of the pass.
  Store& store = *state->store;
  GiveWay give_way;
  const std::int64_t now = state->clock();
  const auto share_ends = std::chrono::steady_clock::now() + state->status_share;
  std::optional<StatusMark> after = std::exchange(state->status_marks_after, std::nullopt);
  bool looked = false;
  for (;;) {
    const std::vector<StatusMark> marks =
        store.with_lock([&](Connection& connection) { return due_status_marks(connection, after, now, kMarkBatch); });
    // A failed key keeps its mark as it is, so the next pass tries again.
    std::vector<SettledMark> settled;
    bool share_spent = false;
    for (const StatusMark& mark : marks) {
      // At least one key per pass, so that a slow GitHub still sees progress.
      if (looked && std::chrono::steady_clock::now() >= share_ends) {
        share_spent = true;
        break;
      }
      looked = true;
      after = mark;
      co_await give_way.when_due();
      try {
        const std::optional<std::int64_t> again_at = co_await update_one_status(state, mark.key, bot_id);
        settled.push_back(SettledMark{mark, again_at});
      } catch (...) {
        print_service_notice("GitHub status deferred: ", std::current_exception());
      }
    }
    try {
      store.with_lock([&](Connection& connection) { settle_status_marks(connection, settled); });
    } catch (...) {
      print_service_notice("GitHub status deferred: ", std::current_exception());
    }
    if (share_spent) {
      state->status_marks_after = after;
      co_return;
    }
    if (marks.size() < kMarkBatch) co_return;
  }
}

}  // namespace tarv
