#include "inspection/pr_fetch.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <limits>

#include "async/blocking_pool.hpp"
#include "github/origins.hpp"
#include "inspection/comparison.hpp"
#include "inspection/git_runner.hpp"
#include "util/atomic_file.hpp"
#include "util/base64.hpp"
#include "util/failure_kinds.hpp"
#include "util/os_error.hpp"
#include "util/unicode.hpp"

namespace tarv {
namespace {

constexpr std::size_t kCommandOutputLimit = 2 * 1024 * 1024;
constexpr std::size_t kRevisionOutputLimit = 1024;

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The job id names a directory: letters, digits, "_" and "-" only.
std::string checked_job_id(const Json& job) {
  std::string id = inspection_string_field(job, "id");
  if (id.empty()) throw Error("Invalid job ID");
  for (char c : id) {
    if (!is_ascii_alnum(c) && c != '_' && c != '-') throw Error("Invalid job ID");
  }
  return id;
}

// "owner/name", each part of letters, digits, "-", "." and "_", neither "."
// nor "..": it goes into the URL as it is.
std::string checked_repo(const Json& job) {
  std::string repo = inspection_string_field(job, "repo");
  const std::size_t slash = repo.find('/');
  if (slash == std::string::npos || repo.find('/', slash + 1) != std::string::npos) throw Error("Invalid repository");
  for (std::string_view part : {std::string_view(repo).substr(0, slash), std::string_view(repo).substr(slash + 1)}) {
    if (part.empty() || part == "." || part == "..") throw Error("Invalid repository");
    for (char c : part) {
      if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') throw Error("Invalid repository");
    }
  }
  return repo;
}

// The text `key` of the pull request's `side` ("head" or "base"); a missing
// side counts as null.
std::string pull_side_field(const Json& pull_request, std::string_view side, std::string_view key) {
  const Json* value = json_find(pull_request, side);
  return inspection_string_field(value != nullptr ? *value : Json(nullptr), key);
}

std::string trimmed_output(std::string_view output) { return std::string(trim_white_space(utf8_lossy(output))); }

// The job's directory, private even when an earlier attempt made it.
void prepare_repository_dir(const std::filesystem::path& dir) {
  create_private_directories(dir);
  if (::chmod(system_path(dir), 0700) != 0) throw_last_os_error();
}

}  // namespace

boost::asio::awaitable<Json> fetch_pull_request_source(std::filesystem::path home, std::string token, Json job,
                                                       Json pull_request, CancellationToken cancel) {
  const std::string id = checked_job_id(job);
  const std::string repo = checked_repo(job);
  const Json* number_value = json_find(job, "number");
  const auto number = json_uint_in_range(number_value != nullptr ? *number_value : Json(nullptr), 1,
                                         std::numeric_limits<std::uint64_t>::max());
  if (!number) throw Error("Invalid pull request number");
  const std::string head = check_git_revision(pull_side_field(pull_request, "head", "sha"));
  const std::string target_sha = check_git_revision(pull_side_field(pull_request, "base", "sha"));
  const std::string origin = github_web_origin();

  // The comparison carries the directory as JSON text.
  const std::filesystem::path dir_path = home / "sources" / id;
  const std::string dir = dir_path.string();
  if (!is_valid_utf8(dir)) throw Error("Repository directory is not valid UTF-8");
  // Named: g++ 12 destroys a lambda temporary of a co_await expression twice.
  auto prepare = [dir_path] { prepare_repository_dir(dir_path); };
  co_await run_blocking(std::move(prepare));

  GitRun create;
  create.dir = dir;
  create.args = {"init", "--bare", "."};
  create.cancel = cancel;
  co_await run_inspection_git(std::move(create), kCommandOutputLimit);

  // git's per-URL extra header, scoped to the web origin, in the fetch's
  // environment only: never an argument, a URL or a file of the repository.
  GitRun fetch;
  fetch.dir = dir;
  fetch.args = {"fetch", "--no-tags", "--no-recurse-submodules", origin + "/" + repo + ".git", target_sha,
                "refs/pull/" + std::to_string(*number) + "/head:refs/tarv/head"};
  fetch.extra_env = {
      {"GIT_CONFIG_COUNT", "1"},
      {"GIT_CONFIG_KEY_0", "http." + origin + "/.extraheader"},
      {"GIT_CONFIG_VALUE_0", "AUTHORIZATION: basic " + base64_encode("x-access-token:" + token)},
  };
  fetch.cancel = cancel;
  co_await run_inspection_git(std::move(fetch), kCommandOutputLimit);

  GitRun head_check;
  head_check.dir = dir;
  head_check.args = {"rev-parse", "refs/tarv/head"};
  head_check.cancel = cancel;
  if (trimmed_output(co_await run_inspection_git(std::move(head_check), kRevisionOutputLimit)) != head) {
    throw InspectionError(std::string(failure_kind::kSuperseded), "PR changed while fetching");
  }

  GitRun merge_base;
  merge_base.dir = dir;
  merge_base.args = {"merge-base", head, target_sha};
  merge_base.cancel = std::move(cancel);
  const std::string base =
      check_git_revision(trimmed_output(co_await run_inspection_git(std::move(merge_base), kRevisionOutputLimit)));

  const std::string target = pull_side_field(pull_request, "base", "ref");
  Json comparison = Json::object();
  comparison["dir"] = dir;
  comparison["head"] = head;
  comparison["base"] = base;
  comparison["target"] = target;
  comparison["targetSha"] = target_sha;
  co_return comparison;
}

}  // namespace tarv
