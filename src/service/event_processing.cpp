#include "service/event_processing.hpp"

#include <algorithm>
#include <map>
#include <limits>
#include <set>
#include <string>

#include <fmt/format.h>

#include "async/give_way.hpp"
#include "github/github_api.hpp"
#include "github/github_error.hpp"
#include "service/admission.hpp"
#include "service/records.hpp"
#include "service/service_notices.hpp"
#include "service/service_state.hpp"
#include "service/sliced_read.hpp"
#include "service/status_comments.hpp"
#include "store/event_queue.hpp"
#include "store/job_lease.hpp"
#include "store/job_reads.hpp"
#include "store/job_upsert.hpp"
#include "store/store.hpp"
#include "util/error.hpp"
#include "util/repo_path.hpp"
#include "util/unicode.hpp"
#include "util/time.hpp"

namespace tarv {

namespace {

constexpr std::string_view kBranchPrefix = "refs/heads/";

// Hold-back keys read per batch while a pass gathers the first event of each.
constexpr std::size_t kEventKeyBatch = 256;

// GitHub refuses the event's pull request or repository for good (deleted,
// transferred, out of the App's reach): retrying it forever would hold back
// every later event of the repository.
constexpr std::uint64_t kRefusedEventAttempts = 3;

bool refused_for_good(const std::exception_ptr& failure) {
  const auto* github = find_cause<GitHubError>(failure);
  return github != nullptr && (github->status() == 404 || github->status() == 410);
}

// The event's `retries`: the failures before this attempt.
std::uint64_t failed_attempts(const Json& event) {
  const Json* retries = json_find(event, "retries");
  if (retries != nullptr && json_is_non_negative_integer(*retries) &&
      retries->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return retries->get<std::uint64_t>();
  }
  return 0;
}

// The normalised repository name; GitHub was asked about it, so it parses.
std::string event_repo_name(const Json& event) {
  try {
    return parse_repo_full_name(json_str_field(event, "repo"));
  } catch (const Error&) {
    return "its repository";
  }
}

// The repository, then the pull request (or the kind of event) and the
// delivery id, by which the operator can have GitHub send it again.
std::string dropped_event_text(const Json& event) {
  const std::int64_t number = json_i64_field(event, "number");
  const std::string type = json_str_field(event, "type");
  return fmt::format("{} {} (delivery {})", event_repo_name(event),
                     number >= 1   ? fmt::format("pull request #{}", number)
                     : type.empty() ? std::string("event")
                                    : inline_text(type) + " event",
                     inline_text(json_str_field(event, "id")));
}

// Due once its `nextAt` has come, or when that lies further ahead than any
// delay the service sets.
bool event_due(const Json& event, std::int64_t now) {
  const std::int64_t ahead = sub_ms(json_i64_field(event, "nextAt"), now);
  return ahead <= 0 || ahead > kEventLongestDelayMs;
}

// Whole seconds, rounded down: GitHub gives event times in seconds.
std::int64_t whole_seconds(std::int64_t ms) { return ms / 1000 - (ms % 1000 < 0 ? 1 : 0); }

bool number_in(const Json* list, const Json& number) {
  if (list == nullptr || !list->is_array()) return false;
  return std::any_of(list->begin(), list->end(), [&](const Json& entry) { return json_equal(entry, number); });
}

// A push re-queues the open, eligible, non-excluded pull requests that target
// the branch; it goes around admission, so the ineligible ones are skipped.
boost::asio::awaitable<void> handle_push(std::shared_ptr<ServiceState> state, const Json& event, Json repo,
                                         const std::string& name) {
  const std::string ref = json_str_field(event, "ref");
  // Tags and other references are ignored.
  if (!ref.starts_with(kBranchPrefix)) co_return;
  const std::string branch = ref.substr(kBranchPrefix.size());
  const std::string token = co_await state->github->create_publish_token(repo);
  const std::vector<Json> pulls = co_await state->github->list_open_pull_requests(repo, token);
  const Json fresh = get_enrolled_repo(*state->store, name);
  for (const Json& pull : pulls) {
    const Json* base = json_find(pull, "base");
    const Json* base_ref = base ? json_find(*base, "ref") : nullptr;
    if (base_ref == nullptr || !base_ref->is_string() || *base_ref != branch) continue;
    if (!pull_request_eligible(fresh, pull)) continue;
    const Json* number = json_find(pull, "number");
    if (number != nullptr && number_in(json_find(fresh, "excluded"), *number)) continue;
    state->store->with_lock(
        [&](Connection& connection) { upsert_pr_job(connection, fresh, pull, Json::object()); });
  }
}

void pause_pull_request_in_store(Store& store, const std::string& name, std::int64_t number) {
  Json patch = Json::object();
  patch["state"] = job_state::kPaused;
  patch["autoRecover"] = false;
  patch["reason"] = "Paused by the operator";
  patch["trigger"] = "Pause command";
  // Its unfinished jobs only, through their index: the pull request's jobs
  // carry its key, and its history may be long.
  const std::string key = job_key(name, static_cast<std::uint64_t>(number));
  for (const StoredJob& stored :
       store.with_lock([&](Connection& connection) { return select_unfinished_jobs_of_key(connection, key); })) {
    const Json& job = stored.value;
    const Json* repo = json_find(job, "repo");
    const Json* job_number = json_find(job, "number");
    if (repo == nullptr || !repo->is_string() || *repo != name) continue;
    if (job_number == nullptr || !json_equal(*job_number, Json(number))) continue;
    if (!is_unfinished_job_state(json_str_field(job, "state"))) continue;
    update_job(store, json_str_field(job, "id"), patch, std::nullopt);
  }
}

boost::asio::awaitable<void> handle_comment(std::shared_ptr<ServiceState> state, const Json& event, Json repo,
                                            const std::string& name) {
  const std::int64_t number = json_i64_field(event, "number");
  if (!json_true_field(event, "request") || number < 1) co_return;
  if (!list_contains_login(allowed_requesters(repo), json_str_field(event, "actor"))) co_return;

  const std::string command = json_str_field(event, "command");
  if (command == "pause") {
    pause_pull_request_in_store(*state->store, name, number);
    co_return;
  }
  std::string trigger = "Manual request";
  if (command == "resume") {
    if (nothing_to_resume(find_job_by_key(*state->store, job_key(name, static_cast<std::uint64_t>(number))))) {
      co_return;
    }
    trigger = "Resume command";
  } else if (command == "restart") {
    trigger = "Restart command";
  }
  const Json* actor = json_find(event, "actor");
  Json request = Json::object();
  request["manual"] = true;
  request["restart"] = command == "restart";
  request["requester"] = actor ? *actor : Json();
  request["trigger"] = trigger;
  // The answer (the job, or a refusal) is not needed here.
  co_await admit_pr_request(state, std::move(repo), std::move(request), number);
}

bool handled_pull_request_action(const std::string& action) {
  static const std::set<std::string> actions = {"opened",      "edited",           "closed",
                                                "reopened",    "synchronize",      "ready_for_review",
                                                "converted_to_draft"};
  return actions.count(action) > 0;
}

boost::asio::awaitable<void> handle_pull_request(std::shared_ptr<ServiceState> state, const Json& event,
                                                 Json repo) {
  const std::string action = json_str_field(event, "action");
  const std::int64_t number = json_i64_field(event, "number");
  if (!handled_pull_request_action(action) || number < 1) co_return;
  std::string trigger = action == "opened"        ? "Pull request opened"
                        : action == "synchronize" ? "Pull request updated"
                                                  : "Pull request " + action;
  Json request = Json::object();
  request["event"] = true;
  request["trigger"] = std::move(trigger);
  // A closed or draft pull request is cancelled by admission itself.
  co_await admit_pr_request(state, std::move(repo), std::move(request), number);
}

// Ends normally when the event is done; any failure makes it failed.
boost::asio::awaitable<void> handle_event(std::shared_ptr<ServiceState> state, const Json& event) {
  const std::string repo_text = json_str_field(event, "repo");
  if (repo_text.empty()) co_return;
  const std::string name = parse_repo_full_name(repo_text);
  std::optional<Json> repo = get_record(*state->store, kReposKind, name);
  if (!repo) co_return;
  // Events from before the enrollment are dropped. GitHub's times are whole
  // seconds, so an event in the enrollment's own second counts as after it.
  const std::int64_t occurred = json_i64_field(event, "occurredAt");
  if (occurred >= 1 && whole_seconds(json_i64_field(*repo, "enrolledAt")) > whole_seconds(occurred)) co_return;

  const std::string type = json_str_field(event, "type");
  if (type == "push") {
    co_await handle_push(state, event, std::move(*repo), name);
  } else if (type == "issue_comment") {
    co_await handle_comment(state, event, std::move(*repo), name);
  } else if (type == "pull_request") {
    co_await handle_pull_request(state, event, std::move(*repo));
  }
}

}  // namespace

std::int64_t github_retry_after_ms(const std::exception_ptr& failure) {
  const auto* github = find_cause<GitHubError>(failure);
  if (github == nullptr) return 0;
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(github->retry_after(), static_cast<std::uint64_t>(kMaxRetryAfterMs)));
}

std::int64_t event_retry_delay_ms(const Json& event, const std::exception_ptr& failure) {
  const std::uint64_t r = failed_attempts(event);
  const std::int64_t doubling = std::min(kEventRetryBaseMs << std::min<std::uint64_t>(r, 6), kEventRetryMaxMs);
  return std::max(doubling, github_retry_after_ms(failure));
}

bool nothing_to_resume(const std::optional<Json>& job) {
  if (!job) return true;
  const std::string state = json_str_field(*job, "state");
  if (state == job_state::kHeld) return false;
  if (state != job_state::kPaused) return true;
  auto saved = [&](const char* member) {
    const Json* value = json_find(*job, member);
    return value != nullptr && !value->is_null();
  };
  return json_i64_field(*job, "startedAt") >= 1 && !saved("session") && !saved("report");
}

void sweep_lost_workers(ServiceState& state) {
  Json patch = Json::object();
  patch["state"] = job_state::kPaused;
  patch["autoRecover"] = true;
  patch["reason"] = "Worker disconnected. Saved work will resume when it reconnects.";
  const std::int64_t now = state.clock();
  state.store->with_lock([&](Connection& connection) {
    for (const Json& job : select_job_summaries_in_state(connection, job_state::kReviewing)) {
      const std::int64_t updated = json_i64_field(job, "updatedAt");
      if (sub_ms(now, updated) > kLostWorkerTimeoutMs) {
        update_leased_job(connection, json_str_field(job, "id"), patch, std::nullopt);
      }
    }
  });
}

boost::asio::awaitable<void> process_pending_events(std::shared_ptr<ServiceState> state) {
  Store& store = *state->store;
  GiveWay give_way;
  // The events stored before the pass began, in arrival order; of each
  // hold-back key only its first pending event is read, and the next one of
  // that key only once the first is done.
  const std::int64_t up_to = store.with_lock([](Connection& connection) { return last_event_row(connection); });
  std::map<std::int64_t, std::string> next_by_row;
  std::optional<std::string> after;
  bool more = true;
  co_await read_in_slices(
      store, give_way, [&] { return more; },
      [&](Connection& connection, SliceEnd) { return first_pending_events(connection, after, kEventKeyBatch, up_to); },
      [&](const std::vector<EventHead>& heads) {
        for (const EventHead& head : heads) next_by_row.emplace(head.row, head.key);
        more = heads.size() == kEventKeyBatch;
        if (more) after = heads.back().key;
      });
  while (!next_by_row.empty()) {
    co_await give_way.when_due();
    // A stop ends the pass between two events: a backlog of thousands would
    // otherwise hold the shutdown for as long as GitHub takes to answer them
    // all. The rest stay pending for the next start.
    if (state->shutdown.is_cancelled()) co_return;
    const auto [row, key] = *next_by_row.begin();
    next_by_row.erase(next_by_row.begin());
    const auto take_next_of_key = [&, row = row, key = key] {
      const std::optional<std::int64_t> next =
          store.with_lock([&](Connection& connection) { return next_pending_event(connection, key, row, up_to); });
      if (next) next_by_row.emplace(*next, key);
    };
    std::optional<Json> found;
    try {
      found = store.with_lock([&, row = row](Connection& connection) { return pending_event_at(connection, row); });
    } catch (const UnreadableEventError& unreadable) {
      // Nothing can ever read it: kept as it is, out of the queue, so that no
      // later pass meets it again.
      store.with_lock([&, row = row](Connection& connection) { set_aside_event_at(connection, row); });
      print_service_line("Unreadable event passed over, kept in the store for the operator: delivery " +
                         inline_text(unreadable.delivery_id()));
      take_next_of_key();
      continue;
    }
    if (!found) {
      take_next_of_key();
      continue;
    }
    const Json& event = *found;
    // Not due: the key's later events wait unread.
    if (!event_due(event, state->clock())) continue;
    std::exception_ptr failure;
    try {
      co_await handle_event(state, event);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      store.with_lock([&](Connection& connection) { delete_event(connection, json_str_field(event, "id")); });
      take_next_of_key();
      continue;
    }
    if (refused_for_good(failure) && failed_attempts(event) + 1 >= kRefusedEventAttempts) {
      store.with_lock([&](Connection& connection) { delete_event(connection, json_str_field(event, "id")); });
      print_service_notice("Event deferred: ", failure);
      print_service_line(fmt::format("Event dropped after {} failed attempts: {}", failed_attempts(event) + 1,
                                     dropped_event_text(event)));
      // A dropped event no longer holds its repository back.
      take_next_of_key();
      continue;
    }
    const std::int64_t due = add_ms(state->clock(), static_cast<std::uint64_t>(event_retry_delay_ms(event, failure)));
    store.with_lock([&](Connection& connection) { reschedule_event(connection, event, due); });
    print_service_notice("Event deferred: ", failure);
  }
  sweep_lost_workers(*state);
  co_await update_status_comments(state);
}

}  // namespace tarv
