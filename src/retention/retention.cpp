/*
 * Deletes what old finished jobs left on disk: their sources, reviews, reports and logs, and the
 * session transcripts they used. A run can first add jobs known only from local files, dated by
 * those files. It then sorts jobs into expired and kept, collects the sessions of both, and only
 * then deletes, because delegated session ids are read from the review directories about to go. A
 * session that a kept job names is spared. Failures on single targets become warnings and the run
 * continues, while bad ages or an unusable home throw.
 */
#include "retention/retention.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/bounded_read.hpp"
#include "util/error.hpp"
#include "util/ids.hpp"
#include "util/job_states.hpp"
#include "util/os_error.hpp"
#include "util/time.hpp"

namespace tarv {

namespace fs = std::filesystem;

namespace {

// A double, because retention may be a fraction of a day: 0.5 days is 43,200,000 ms.
constexpr double kDayMs = 86'400'000.0;
constexpr std::uintmax_t kTaskFileLimit = 1'048'576;
constexpr const char* kBadValues = "Retention days and current time must be finite nonnegative values";

[[noreturn]] void throw_os(const std::error_code& ec, const fs::path& path) {
  throw OsError(ec.value(), " at " + path.string());
}

std::string os_text(const std::error_code& ec, const fs::path& path) {
  return OsError(ec.value(), " at " + path.string()).message();
}

// The result points into value and is valid only while that value lives unchanged.
const std::string* string_member_ptr(const Json& value, std::string_view key) {
  const Json* found = json_find(value, key);
  return found != nullptr && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

// A session is either a plain id string, the form unlisted_local_jobs writes, or an object with an
// "id".
const std::string* job_session_id(const Json& job) {
  const Json* session = json_find(job, "session");
  if (session == nullptr) return nullptr;
  if (session->is_string()) return session->get_ptr<const std::string*>();
  return string_member_ptr(*session, "id");
}

bool is_expired(const Json& job, double cutoff) {
  const std::string* id = string_member_ptr(job, "id");
  const std::string* state = string_member_ptr(job, "state");
  const Json* updated = json_find(job, "updatedAt");
  // The id becomes part of paths that are deleted, so a job whose id fails this check never
  // expires.
  if (id == nullptr || !is_job_id(*id) || state == nullptr) return false;
  if (!is_final_job_state(*state)) return false;
  // The bound is inclusive: with zero days, a job updated at this very moment expires. A job
  // without a numeric time is kept.
  return updated != nullptr && updated->is_number() && updated->get<double>() <= cutoff;
}

// The entry's own type (a link is a link); the listing's type when it has one.
fs::file_type entry_type(const fs::directory_entry& entry) {
  std::error_code ec;
  const fs::file_status status = entry.symlink_status(ec);
  if (ec) throw_os(ec, entry.path());
  return status.type();
}

// Iterates the directory; fn gets each entry. Listing failures throw.
template <class Fn>
void for_each_entry(const fs::path& dir, Fn&& fn) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw_os(ec, dir);
  // When increment fails, the iterator becomes the end iterator and the loop simply stops. The
  // check after it keeps a half-read listing from passing as complete.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    fn(*it);
  }
  if (ec) throw_os(ec, dir);
}

// The canonical session ids named by a job's delegated task files.
std::vector<std::string> delegated_sessions(const fs::path& tasks, std::vector<std::string>& warnings) {
  std::vector<std::string> found;
  for_each_entry(tasks, [&](const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    // The size test refuses a bare ".json", which would leave no id in front of the suffix.
    if (name.size() <= 5 || !name.ends_with(".json") || !is_job_id(std::string_view(name).substr(0, name.size() - 5))) {
      return;
    }
    if (entry_type(entry) != fs::file_type::regular) return;
    std::error_code ec;
    // The type above may date from when the directory was listed, so it is asked for again just
    // before the file is read.
    const fs::file_status status = fs::symlink_status(entry.path(), ec);
    if (ec) throw_os(ec, entry.path());
    if (status.type() != fs::file_type::regular) return;
    const std::uintmax_t size = fs::file_size(entry.path(), ec);
    if (ec) throw_os(ec, entry.path());
    if (size > kTaskFileLimit) return;
    Json record;
    try {
      const std::optional<std::string> text = read_file_bounded(entry.path(), kTaskFileLimit, FinalLink::kRefuse);
      // A file that vanished after the listing is turned into an error here, so it ends as a
      // warning like other unreadable records.
      if (!text) throw OsError(ENOENT);
      record = parse_json(*text);
    } catch (const FileTooLarge&) {
      return;  // grew since the look
    } catch (const std::exception& error) {
      warnings.push_back(fmt::format("Cannot read delegated session record {}: {}", name, error.what()));
      return;
    }
    const std::string* session = string_member_ptr(record, "session");
    if (session != nullptr && is_session_id(*session)) found.push_back(*session);
  });
  return found;
}

// Deletes one target of an expired job; false after a warning.
bool remove_target(const fs::path& parent, const fs::path& target, std::vector<std::string>& warnings) {
  try {
    // A missing parent means there is nothing to delete, which counts as success.
    if (!check_retention_dir(parent)) return true;
  } catch (const std::exception& error) {
    warnings.push_back(error.what());
    return false;
  }
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(target, ec);
  // Tested before ec, because a missing path can set the error code as well.
  if (status.type() == fs::file_type::not_found) return true;
  if (ec) {
    warnings.push_back(os_text(ec, target));
    return false;
  }
  // remove_all deletes links inside rather than following them.
  if (status.type() == fs::file_type::directory) {
    fs::remove_all(target, ec);
  } else {
    // Takes files and also links, even those to directories: remove deletes the link itself and
    // leaves its destination alone.
    fs::remove(target, ec);
  }
  if (ec) {
    warnings.push_back(os_text(ec, target));
    return false;
  }
  return true;
}

// The session id a review directory saved in its session.json; none when
// the file is missing, a link, too large or not such a record.
std::optional<std::string> saved_session(const fs::path& file) {
  try {
    const std::optional<std::string> text = read_file_bounded(file, kStateFileLimit, FinalLink::kRefuse);
    if (!text) return std::nullopt;
    const Json record = parse_json(*text);
    const std::string* id = string_member_ptr(record, "id");
    if (id != nullptr && is_session_id(*id)) return *id;
  } catch (const std::exception&) {
    // Only the transcript stays behind.
  }
  return std::nullopt;
}

bool transcript_of(std::string_view name, const std::set<std::string>& ids) {
  // 42 is a 36-character id plus the 6 of ".jsonl". In a name of 60 characters the id is taken
  // from index 18 to 53. The size test also keeps size() - 42 from wrapping around.
  if (name.size() < 42 || !name.starts_with("rollout-") || !name.ends_with(".jsonl")) return false;
  return ids.contains(std::string(name.substr(name.size() - 42, 36)));
}

}  // namespace

// Three outcomes: false when nothing is there, true for a real directory, and an exception for
// everything else, including a link to a directory. Callers can therefore skip a missing folder
// but must handle a wrong one.
bool check_retention_dir(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return false;
  if (ec) throw_os(ec, path);
  if (status.type() == fs::file_type::directory) return true;
  throw Error(fmt::format("Retention skipped non-directory or linked path: {}", path.string()));
}

// Descends through the subdirectories and checks each one again on entry. Files that are not
// transcripts of the given ids stay, as do emptied directories. The first failure throws and ends
// the sweep; prune_expired_state makes a warning of it.
void sweep_session_transcripts(const fs::path& directory, const std::set<std::string>& ids) {
  if (!check_retention_dir(directory)) return;
  for_each_entry(directory, [&](const fs::directory_entry& entry) {
    const fs::file_type type = entry_type(entry);
    if (type == fs::file_type::directory) {
      sweep_session_transcripts(entry.path(), ids);
    } else if (type == fs::file_type::regular && transcript_of(entry.path().filename().string(), ids)) {
      std::error_code ec;
      fs::remove(entry.path(), ec);
      if (ec) throw_os(ec, entry.path());
    }
  });
}

Json prune_expired_state(const fs::path& home, const Json& jobs, double days, double now) {
  // The finite test is needed besides the sign test, since NaN compares false with zero and would
  // slip through.
  if (!std::isfinite(days) || !std::isfinite(now) || days < 0 || now < 0) throw Error(kBadValues);
  Json report{{"removed", Json::array()}, {"warnings", Json::array()}};
  if (!check_retention_dir(home)) return report;
  // With a temporary on one side, the conditional yields a new value, which this reference keeps
  // alive to the end of the function.
  const Json& list = jobs.is_array() ? jobs : Json::array();

  // For 7 days and a now of 1,000,000,000, the cutoff is 395,200,000: a job updated at that time
  // expires, one updated a millisecond later is kept.
  const double cutoff = now - days * kDayMs;
  std::vector<std::string> expired;
  std::set<std::string> expired_ids;
  for (const Json& job : list) {
    if (!is_expired(job, cutoff)) continue;
    expired.push_back(*string_member_ptr(job, "id"));
    expired_ids.insert(expired.back());
  }

  std::set<std::string> kept;
  std::set<std::string> expired_sessions;
  for (const Json& job : list) {
    const std::string* id = string_member_ptr(job, "id");
    const std::string* session = job_session_id(job);
    if (session == nullptr) continue;
    if (!expired_ids.contains(id != nullptr ? *id : std::string())) {
      // A kept session may be any string, as it only protects. An expired one selects files for
      // deletion and must be a session id.
      kept.insert(*session);
    } else if (is_session_id(*session)) {
      expired_sessions.insert(*session);
    }
  }

  std::vector<std::string> warnings;
  const fs::path reviews = home / "reviews";
  for (const Json& job : list) {
    const std::string* id = string_member_ptr(job, "id");
    if (id == nullptr || !is_job_id(*id)) continue;
    std::vector<std::string> found;
    try {
      const fs::path tasks = reviews / *id / "tasks";
      // Checked from the top down, so a link at any of these levels is refused before anything
      // below it is read.
      if (!check_retention_dir(reviews) || !check_retention_dir(reviews / *id) || !check_retention_dir(tasks)) {
        continue;
      }
      found = delegated_sessions(tasks, warnings);
    } catch (const std::exception& error) {
      warnings.push_back(error.what());
      continue;
    }
    // Delegated sessions share the fate of their job.
    auto& into = expired_ids.contains(*id) ? expired_sessions : kept;
    into.insert(found.begin(), found.end());
  }
  // Kept wins. If an expired and a kept job both name session S, it is in both sets and its
  // transcript stays. This must follow both loops, since a later job's task files can still add to
  // kept.
  for (const std::string& session : kept) expired_sessions.erase(session);

  for (const std::string& id : expired) {
    bool clean = remove_target(home / "sources", home / "sources" / id, warnings);
    // The call stands left of "&&" so that it runs even after an earlier failure; the other way
    // round, one failure would skip the remaining targets. An id is reported as removed only when
    // all four succeeded.
    clean = remove_target(reviews, reviews / id, warnings) && clean;
    clean = remove_target(home / "reports", home / "reports" / (id + ".json"), warnings) && clean;
    clean = remove_target(home / "logs", home / "logs" / (id + ".log"), warnings) && clean;
    if (clean) report["removed"].push_back(id);
  }

  if (!expired_sessions.empty()) {
    try {
      if (check_retention_dir(home / "codex")) {
        sweep_session_transcripts(home / "codex" / "sessions", expired_sessions);
        sweep_session_transcripts(home / "codex" / "archived_sessions", expired_sessions);
      }
    } catch (const std::exception& error) {
      warnings.push_back(error.what());
    }
  }

  std::set<std::string> seen;
  for (std::string& warning : warnings) {
    // A bad parent folder gives the same warning for each expired job, so repeats are dropped
    // here; the first occurrence keeps its place.
    if (seen.insert(warning).second) report["warnings"].push_back(std::move(warning));
  }
  return report;
}

Json unlisted_local_jobs(const fs::path& home, const Json& jobs) {
  std::set<std::string> named;
  for (const Json& job : jobs.is_array() ? jobs : Json::array()) {
    // A listed id is excluded whatever its state; its expiry is judged from the list and not from
    // file times.
    if (const std::string* id = string_member_ptr(job, "id")) named.insert(*id);
  }
  // Job id to the newest modification time of its files, in milliseconds.
  std::map<std::string, std::int64_t> newest;
  // Sources and reviews are named by the bare id, so their suffix is empty and strips nothing; for
  // reports and logs the ending is cut off before the id is tested.
  for (const auto& place : {std::pair<const char*, std::string_view>{"sources", ""},
                             {"reviews", ""},
                             {"reports", ".json"},
                             {"logs", ".log"}}) {
    const fs::path parent = home / place.first;
    const std::string_view suffix = place.second;
    try {
      if (!check_retention_dir(parent)) continue;
      for_each_entry(parent, [&](const fs::directory_entry& entry) {
        std::string id = entry.path().filename().string();
        if (!id.ends_with(suffix)) return;
        id.resize(id.size() - suffix.size());
        if (!is_job_id(id) || named.contains(id)) return;
        // lstat gives the entry's own time. For a directory that is the time of the directory
        // itself, not of files deeper inside.
        struct stat info {};
        if (::lstat(system_path(entry.path()), &info) != 0) return;
        // Whole milliseconds: 12 s and 345,678,901 ns give 12,345.
        const std::int64_t written = std::int64_t{info.st_mtim.tv_sec} * 1000 + info.st_mtim.tv_nsec / 1'000'000;
        auto [at, added] = newest.emplace(id, written);
        // A job can have entries in several folders; the newest one sets its age, so recent
        // activity in one place protects the others.
        if (!added) at->second = std::max(at->second, written);
      });
    } catch (const std::exception&) {
      // The sweep warns about a folder it cannot use when a listed job needs it.
    }
  }
  Json found = Json::array();
  for (const auto& [id, written] : newest) {
    // Shaped like a listed job, with the file time as updatedAt, so that prune_expired_state
    // handles both kinds alike.
    Json job{{"id", id}, {"state", job_state::kCompleted}, {"updatedAt", written}};
    if (std::optional<std::string> session = saved_session(home / "reviews" / id / "session.json")) {
      job["session"] = std::move(*session);
    }
    found.push_back(std::move(job));
  }
  return found;
}

// A job absent from a list that was cut short may still exist, so its files are not treated as
// leftovers.
UnlistedJobs unlisted_jobs_of(const Json& maintenance_answer) {
  return json_true_field(maintenance_answer, "cutShort") ? UnlistedJobs::kKept : UnlistedJobs::kSweptByAge;
}

Json run_retention(const fs::path& home, const Json& settings, const Json& jobs, UnlistedJobs unlisted) {
  double days = 7;
  if (const Json* value = settings.is_object() ? json_find(settings, "retentionDays") : nullptr) {
    // A value of another type throws instead of falling back to 7 days, so a mistyped setting
    // deletes nothing.
    if (!value->is_number()) throw Error(kBadValues);
    days = value->get<double>();
  }
  // Without a job list, each local job would look unlisted and could be swept by age. Passed on as
  // it is, a non-array counts as empty and nothing expires.
  if (!jobs.is_array() || unlisted == UnlistedJobs::kKept) {
    return prune_expired_state(home, jobs, days, static_cast<double>(now_ms()));
  }
  Json all = jobs;
  // Both kinds go through one prune call, so a session kept by a listed job also protects a
  // transcript that an unlisted one names, and the reverse.
  for (Json& job : unlisted_local_jobs(home, jobs)) all.push_back(std::move(job));
  return prune_expired_state(home, all, days, static_cast<double>(now_ms()));
}

}  // namespace tarv
