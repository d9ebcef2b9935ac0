// A stand-in for GitHub's REST API on 127.0.0.1 (http, or https with a test
// CA), for every test that talks to GitHub. It checks App JWTs with the App's
// public key (issuer, issued-at, expiry) and holds installation tokens to the
// repositories and permissions they were issued for. Per route it can answer
// with a canned response or a delay, and it records every request.
//
// Routes: POST /app/installations/{id}/access_tokens; GET /app; GET and PATCH
// /app/hook/config; GET /app/hook/deliveries (paged by cursor and a Link
// header); POST /app/hook/deliveries/{id}/attempts; GET /users/{login}; GET
// /user; GET /repos/{owner}/{repo}; GET /repos/{o}/{r}/installation; GET
// /repos/{o}/{r}/pulls (state, per_page, page); GET /repos/{o}/{r}/pulls/{n};
// GET and POST /repos/{o}/{r}/pulls/{n}/reviews; GET and POST
// /repos/{o}/{r}/issues/{n}/comments; PATCH /repos/{o}/{r}/issues/comments/{id}.
// The manifest flow: POST /settings/apps/new and
// /organizations/{org}/settings/apps/new (the registration form, answered
// with a redirect carrying a code), POST /app-manifests/{code}/conversions.
// GET /cloudflare/cloudflared/releases/latest/download/cloudflared-linux-{arch}.deb
// redirects to the package of a fixed release, as GitHub's web origin does.
//
// Git over smart HTTP, as GitHub's web origin serves it: /{o}/{r}.git/... runs
// `git http-backend` as CGI over the repository's bare repository (see
// git_repo), after basic authorisation as "x-access-token" with an
// installation token that may read the repository's contents; 401 otherwise.
// The Git-Protocol header reaches the backend as GIT_PROTOCOL.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_http_server.hpp"
#include "test_keys.hpp"
#include "test_support.hpp"
#include "util/json.hpp"

namespace tarv::test {

struct FakeGitHubRepo {
  std::string full_name;          // as GitHub spells it
  std::int64_t installation = 0;  // 0: the App is not installed on it
  Json object = Json::object();   // further members of GET /repos/{owner}/{repo}
  std::vector<Json> pulls;        // GitHub pull-request objects
  std::map<std::int64_t, std::vector<Json>> comments;  // issue comments by number
  std::map<std::int64_t, std::vector<Json>> reviews;   // reviews by pull number
};

struct FakeInstallationToken {
  std::int64_t installation = 0;
  std::vector<std::string> repositories;  // empty: every repository of the installation
  Json permissions;                       // {"contents": "read", ...}
};

struct FakeGitHubState {
  std::int64_t app_id = 4242;
  std::string app_public_key_pem;  // checks App JWTs
  Json app;                        // the answer of GET /app
  std::int64_t bot_id = 9001;      // user id of "{slug}[bot]"
  Json hook_config;                // GET /app/hook/config
  std::vector<Json> deliveries;    // the App's delivery log, served as stored
  std::size_t deliveries_page_size = 100;
  std::vector<std::int64_t> redelivery_attempts;  // ids posted to .../attempts
  std::map<std::int64_t, Json> installations;     // id -> permissions granted
  std::map<std::string, FakeGitHubRepo> repos;    // by lower-cased full name
  std::map<std::string, Json> users;              // person token -> {"login", "id"}
  std::map<std::string, FakeInstallationToken> tokens;
  std::map<std::string, Json> manifests;          // unconverted manifest-flow codes
  std::string cloudflared_package = "cloudflared package\n";  // the latest release's .deb
  std::int64_t next_id = 500000;
};

class FakeGitHub {
 public:
  // The App (id 4242, slug "tarv-test", bot id 9001) uses test_rsa_key().
  explicit FakeGitHub(std::optional<TlsIdentity> tls = std::nullopt);
  ~FakeGitHub();
  FakeGitHub(const FakeGitHub&) = delete;
  FakeGitHub& operator=(const FakeGitHub&) = delete;

  std::string url() const;
  // The configuration's `app` block for this App: id, pem (PKCS#1),
  // webhookSecret, botId.
  Json app_block() const;

  template <class Fn>
  decltype(auto) with_state(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return fn(state_);
  }

  // A repository with the App installed as `installation` (granted the App's
  // permissions); 0 leaves the App off it.
  void add_repo(const std::string& full_name, std::int64_t installation);
  void add_pull(const std::string& full_name, Json pull);
  void add_user_token(const std::string& token, const std::string& login, std::int64_t id);
  // An installation token as if the API had issued it (every repository of
  // the installation).
  void add_installation_token(const std::string& token, std::int64_t installation,
                              Json permissions = Json{{"contents", "read"}});
  // The bare repository behind the git traffic of an added repository, made
  // on first use (git_repo.hpp builds its commits; refs/pull/{n}/head as
  // GitHub keeps it is set with git_set_ref).
  std::filesystem::path git_repo(const std::string& full_name);
  // A GitHub pull-request object.
  static Json make_pull(std::int64_t number, const std::string& head_sha = "1111111111111111111111111111111111111111",
                        const std::string& base_ref = "main", const std::string& login = "octocat");

  // Answers the next `times` requests of method and path (without query) with
  // `response`; times < 0 answers every one.
  void respond(const std::string& method, const std::string& path, FakeResponse response, int times = 1);
  // Delays the real answer of the next `times` such requests.
  void delay(const std::string& method, const std::string& path, std::chrono::milliseconds delay, int times = 1);

  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> requests(std::string_view method, std::string_view path) const;
  void clear_requests();
  // Waits until at least `count` requests were received.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Rule {
    std::string method;
    std::string path;
    std::optional<FakeResponse> response;
    std::chrono::milliseconds delay{0};
    int remaining = 1;
  };

  FakeResponse handle(const FakeRequest& request);
  FakeResponse route(const FakeRequest& request);
  // The git answer for a request of a git path; none for another path.
  // Called with the state locked; unlocks it while the backend runs.
  std::optional<FakeResponse> serve_git(const FakeRequest& request, std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  FakeGitHubState state_;
  std::vector<Rule> rules_;
  std::vector<FakeRequest> requests_;
  std::unique_ptr<TempDir> git_root_;  // GIT_PROJECT_ROOT, made on first use
  std::unique_ptr<FakeHttpServer> server_;  // last: stops before the state goes
};

}  // namespace tarv::test
