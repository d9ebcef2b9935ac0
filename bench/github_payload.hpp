// A `pull_request` delivery shaped like GitHub's (about 25 KB, as a real one
// with its head and base repositories is), for the benchmarks that send
// webhooks.
#pragma once

#include <cstdint>
#include <string>

#include "util/json.hpp"

namespace tarv::bench {

// Builds the JSON text of a webhook delivery in layers: user objects go into repository objects,
// and pull_request_payload puts both into one document, which it serialises. The ids, times and
// title are fixed, while the action, repository name, number and head commit come from the caller.
// Nothing is kept between calls, so equal arguments give equal text, and one signature can serve
// every delivery of it.
inline Json github_user(const std::string& login, int id) {
  return Json{{"login", login},
              {"id", id},
              {"node_id", "MDQ6VXNlcjE="},
              {"avatar_url", "https://avatars.githubusercontent.com/u/" + std::to_string(id) + "?v=4"},
              {"html_url", "https://github.com/" + login},
              {"type", "User"},
              {"site_admin", false}};
}

inline Json github_repository(const std::string& full_name) {
  // The short name is what follows the first slash: "acme/widget" gives "widget". Without a slash,
  // `find` gives npos, npos + 1 wraps to 0, and the whole name is used.
  Json r = {{"id", 123456789},
            {"name", full_name.substr(full_name.find('/') + 1)},
            {"full_name", full_name},
            {"private", false},
            {"owner", github_user("acme", 42)},
            {"html_url", "https://github.com/" + full_name},
            {"description", "A widget for every occasion"},
            {"default_branch", "main"}};
  for (const char* key : {"forks_url", "keys_url", "collaborators_url", "teams_url", "hooks_url",
                          "issue_events_url", "events_url", "assignees_url", "branches_url",
                          "tags_url", "blobs_url", "git_tags_url", "git_refs_url", "trees_url",
                          "statuses_url", "languages_url", "stargazers_url", "contributors_url",
                          "subscribers_url", "subscription_url", "commits_url", "git_commits_url",
                          "comments_url", "issue_comment_url", "contents_url", "compare_url",
                          "merges_url", "archive_url", "downloads_url", "issues_url", "pulls_url",
                          "milestones_url", "notifications_url", "labels_url", "releases_url",
                          "deployments_url"}) {
    // The member's own name ends its URL, as in ".../repos/acme/widget/forks_url", so the values
    // differ from each other and grow with the repository name.
    r[key] = "https://api.github.com/repos/" + full_name + "/" + key;
  }
  return r;
}

// `action` on the pull request `number` of `full_name` (installation 7), its
// head at `head_sha` in the author's fork; the description pads it near 25 KB.
inline std::string pull_request_payload(const std::string& action, const std::string& full_name,
                                        std::int64_t number, const std::string& head_sha) {
  // Swaps the owner and keeps the short name: "acme/widget" becomes "octocat/widget".
  const std::string fork = "octocat/" + full_name.substr(full_name.find('/') + 1);
  Json payload = {
      {"action", action},
      {"number", number},
      {"pull_request",
       {{"url", "https://api.github.com/repos/" + full_name + "/pulls/" + std::to_string(number)},
        {"id", 987654321},
        {"number", number},
        {"state", "open"},
        {"title", "Make the widget spin faster"},
        {"user", github_user("octocat", 583231)},
        {"body", std::string(6000, 'w')},
        {"created_at", "2024-05-06T07:08:09Z"},
        {"updated_at", "2024-05-06T08:09:10Z"},
        {"draft", false},
        {"head", {{"ref", "spin"}, {"sha", head_sha}, {"repo", github_repository(fork)}}},
        {"base", {{"ref", "main"}, {"sha", std::string(40, 'b')}, {"repo", github_repository(full_name)}}},
        {"requested_reviewers", Json::array({github_user("hubot", 1), github_user("monalisa", 2)})}}},
      {"repository", github_repository(full_name)},
      {"organization", github_user("acme", 42)},
      {"sender", github_user("octocat", 583231)},
      {"installation", {{"id", 7}, {"node_id", "MDIzOkludGVncmF0aW9uSW5zdGFsbGF0aW9uNw=="}}}};
  std::string text = payload.dump();
  // The first dump measures the text. Each 'w' is one byte and needs no escaping, so lengthening
  // the description by the shortfall lands on exactly 25,000 bytes: a text of 18,000 gets a
  // description of 13,000. A text already that long is returned as it is, which also keeps the
  // unsigned subtraction from wrapping.
  if (text.size() < 25'000) {
    payload["pull_request"]["body"] = std::string(6000 + 25'000 - text.size(), 'w');
    text = payload.dump();
  }
  return text;
}

}  // namespace tarv::bench
