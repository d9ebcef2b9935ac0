/*
 * Imitates GitHub's REST API, App registration pages and git hosting from state held in memory and
 * bare repositories on disk. Each request enters through handle, which records it, applies the
 * first matching test rule, then tries serve_git and finally route. Tests fill the state through
 * the public methods while server requests read and change it, all under mutex_, which is let go
 * only while the git backend runs. Access follows the caller found by identify, and tokens handed
 * out by one route are accepted by the later ones.
 */
#include "fake_github.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "fakes/git_repo.hpp"
#include "install/release_target.hpp"
#include "fakes/tarv_process.hpp"
#include "util/ascii.hpp"
#include "util/base64.hpp"
#include "util/ids.hpp"
#include "util/time.hpp"

namespace tarv::test {
namespace {

// An escape is decoded only when two hex digits follow the percent sign; anything else is copied
// as it stands. "%2F" gives 2 * 16 + 15 = 47, a slash, while "50%" and "%zz" come out unchanged.
std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// A form field of an application/x-www-form-urlencoded body ("+" is a blank).
std::optional<std::string> form_value(std::string_view body, std::string_view name) {
  // Each round cuts one pair off the front of the body, and the first pair with the wanted name
  // wins. A name without "=" gives an empty string, which differs from the nullopt of an absent
  // field.
  while (!body.empty()) {
    const auto amp = body.find('&');
    std::string pair(body.substr(0, amp));
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    // Blanks are restored before percent-decoding, so that an escaped plus survives: "1+2%2B3"
    // becomes "1 2+3". The other order would turn the real plus into a blank as well.
    std::replace(pair.begin(), pair.end(), '+', ' ');
    const auto eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq)) == name) {
      return eq == std::string::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

// GitHub's slug of an App name: lower-case letters and digits, other runs a "-".
std::string slug_of(const std::string& name) {
  std::string slug;
  // A separator is added only after a letter or digit, so leading ones vanish and runs shrink to
  // one; the loop at the end drops a trailing one. "My  Tarv!" becomes "my-tarv".
  for (const char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      slug += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!slug.empty() && slug.back() != '-') {
      slug += '-';
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug;
}

// Splits before decoding, so an escaped slash stays inside its segment: "/users/a%2Fb" gives
// "users" and "a/b". The start at 1 skips the leading slash, and a trailing slash yields a last
// empty segment, which makes the path longer for the size checks in route.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 1;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    out.push_back(percent_decode(path.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

std::optional<std::int64_t> to_int(const std::string& text) {
  // Eighteen digits always fit in 64 signed bits, so the sum below cannot overflow. Signs, blanks
  // and empty text are refused, which lets callers treat nullopt as "not an id".
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

FakeResponse message(unsigned status, const std::string& text) {
  return FakeResponse::json(status, Json{{"message", text}});
}

FakeResponse not_found() { return message(404, "Not Found"); }

// Turns a permission into a number that can be compared: 2 for write or admin, 1 for read, 0 for
// an absent or unknown value. A caller needing read asks for at least 1, so write satisfies it
// too.
int level(const Json& permissions, const std::string& name) {
  const Json* value = json_find(permissions, name);
  if (value == nullptr || !value->is_string()) return 0;
  if (*value == "write" || *value == "admin") return 2;
  if (*value == "read") return 1;
  return 0;
}

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Checks an App JWT: RS256 signature with the App's public key, issuer,
// issued-at not in the future, expiry in the future and at most ten minutes out.
bool verify_app_jwt(const std::string& token, const FakeGitHubState& state) {
  const auto first = token.find('.');
  // When no first dot was found, the search starts at npos and finds nothing, so the test below
  // covers both cases. It also refuses a third dot: a token has exactly header, claims and
  // signature.
  const auto second = token.find('.', first == std::string::npos ? first : first + 1);
  if (first == std::string::npos || second == std::string::npos || token.find('.', second + 1) != std::string::npos) {
    return false;
  }
  const auto header = base64url_decode(std::string_view(token).substr(0, first));
  const auto claims_text = base64url_decode(std::string_view(token).substr(first + 1, second - first - 1));
  const auto signature = base64url_decode(std::string_view(token).substr(second + 1));
  if (!header || !claims_text || !signature) return false;
  // Parsing without exceptions gives a discarded value for bad JSON, which is not an object and so
  // fails the check below instead of ending the request with an exception.
  Json head = Json::parse(*header, nullptr, false);
  Json claims = Json::parse(*claims_text, nullptr, false);
  if (!head.is_object() || head.value("alg", "") != "RS256" || !claims.is_object()) return false;

  // The memory BIO reads the PEM text in place without copying it, so the text must outlive the
  // BIO; it belongs to the state, which does.
  BIO* bio = BIO_new_mem_buf(state.app_public_key_pem.data(), static_cast<int>(state.app_public_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The signature covers the encoded header and claims with the dot between them, exactly as sent,
  // so the check uses the token's own text and not the decoded parts.
  const std::string input = token.substr(0, second);
  const bool signed_ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!signed_ok) return false;

  const Json* iss = json_find(claims, "iss");
  // The issuer is accepted as a string or as an integer, so app_id 42 matches both "42" and 42.
  const bool issuer_ok = iss != nullptr && ((iss->is_string() && *iss == std::to_string(state.app_id)) ||
                                            (iss->is_number_integer() && iss->get<std::int64_t>() == state.app_id));
  const Json* iat = json_find(claims, "iat");
  const Json* exp = json_find(claims, "exp");
  if (!issuer_ok || iat == nullptr || exp == nullptr || !iat->is_number_integer() || !exp->is_number_integer()) {
    return false;
  }
  const std::int64_t now = unix_now();
  // One second of leeway is given for an issued-at from a clock slightly ahead. With now at 1000,
  // iat may be at most 1001 and exp must lie from 1001 to 1600.
  return iat->get<std::int64_t>() <= now + 1 && exp->get<std::int64_t>() > now &&
         exp->get<std::int64_t>() <= now + 600;
}

// none means that no Authorization header came, which public routes accept; invalid means that one
// came but was not recognised, which route refuses everywhere.
enum class Actor { none, app, installation, user, invalid };

// The token is kept beside the kind of caller because routes look up its permissions or its user
// record by it.
struct Caller {
  Actor actor = Actor::none;
  std::string token;
};

Caller identify(const FakeRequest& request, const FakeGitHubState& state) {
  if (!request.has_header("authorization")) return {};
  const std::string value = request.header("authorization");
  if (value.rfind("Bearer ", 0) != 0) return {Actor::invalid, ""};
  std::string token = value.substr(7);
  // Known tokens are looked up first, so the costlier signature check runs only for an unknown
  // token that contains a dot. Presence in the state is all that counts for the first two kinds;
  // no expiry is checked.
  if (state.tokens.count(token)) return {Actor::installation, token};
  if (state.users.count(token)) return {Actor::user, token};
  if (token.find('.') != std::string::npos && verify_app_jwt(token, state)) return {Actor::app, token};
  return {Actor::invalid, token};
}

FakeResponse paged(const FakeRequest& request, const std::vector<Json>& items) {
  auto number = [&](const char* name, std::int64_t fallback) {
    auto text = request.query_param(name);
    auto value = text ? to_int(*text) : std::nullopt;
    return value.value_or(fallback);
  };
  // Missing or unreadable numbers fall back to 30 items and page 1, and per_page=500 is cut to
  // 100. With per_page=2 and page=3 the reply starts at index 4; a page past the end is an empty
  // array, which tells a client to stop.
  const std::int64_t per_page = std::clamp<std::int64_t>(number("per_page", 30), 1, 100);
  const std::int64_t page = std::max<std::int64_t>(number("page", 1), 1);
  Json out = Json::array();
  const auto start = static_cast<std::size_t>((page - 1) * per_page);
  for (std::size_t i = start; i < items.size() && i < start + static_cast<std::size_t>(per_page); ++i) {
    out.push_back(items[i]);
  }
  return FakeResponse::json(200, out);
}

}  // namespace

// The state is filled before the server is made, because its handler may run as soon as the server
// exists.
FakeGitHub::FakeGitHub(std::optional<TlsIdentity> tls) {
  state_.app_public_key_pem = test_rsa_key().public_pem;
  state_.app = Json{{"id", state_.app_id},
                    {"slug", "tarv-test"},
                    {"name", "Tarv Test"},
                    {"owner", {{"login", "acme"}}},
                    {"permissions", {{"contents", "write"}, {"issues", "write"}, {"metadata", "read"},
                                     {"pull_requests", "write"}}},
                    {"events", {"issue_comment", "pull_request", "push"}}};
  state_.hook_config =
      Json{{"content_type", "json"}, {"insecure_ssl", "0"}, {"url", "https://tarv.example.com/webhooks/github"}};
  server_ = std::make_unique<FakeHttpServer>([this](const FakeRequest& request) { return handle(request); },
                                             std::move(tls));
}

// The handler uses this object, so the server goes first, before the members it reads are
// destroyed.
FakeGitHub::~FakeGitHub() { server_.reset(); }

std::string FakeGitHub::url() const { return server_->url(); }

// The key comes from the same test_rsa_key() whose public half the constructor stored, so a JWT
// signed with this block passes verify_app_jwt.
Json FakeGitHub::app_block() const {
  std::lock_guard lock(mutex_);
  return Json{{"id", state_.app_id},
              {"pem", test_rsa_key().pkcs1_pem},
              {"webhookSecret", "test-webhook-secret"},
              {"botId", state_.bot_id}};
}

void FakeGitHub::add_repo(const std::string& full_name, std::int64_t installation) {
  std::lock_guard lock(mutex_);
  // Repositories are keyed in lower case, as names are matched without regard to case, while
  // full_name keeps the given spelling for replies. Adding the same name again updates the entry
  // and keeps its pulls and comments.
  FakeGitHubRepo& repo = state_.repos[ascii_lower(full_name)];
  repo.full_name = full_name;
  repo.installation = installation;
  // The first repository of an installation gives it the App's permissions as they are then; later
  // ones leave them alone. Installation 0 stands for a repository without the App.
  if (installation != 0 && !state_.installations.count(installation)) {
    state_.installations[installation] = state_.app["permissions"];
  }
}

void FakeGitHub::add_pull(const std::string& full_name, Json pull) {
  std::lock_guard lock(mutex_);
  // The repository must have been added before, since at() throws for an unknown key.
  state_.repos.at(ascii_lower(full_name)).pulls.push_back(std::move(pull));
}

void FakeGitHub::add_user_token(const std::string& token, const std::string& login, std::int64_t id) {
  std::lock_guard lock(mutex_);
  state_.users[token] = Json{{"login", login}, {"id", id}, {"type", "User"}};
}

// Builds an open pull request that differs by number, head commit, base branch and author; the
// rest is fixed. Number 7 gets id 10007 and title "Change 7". It is only returned, so it must be
// passed to add_pull to be served.
Json FakeGitHub::make_pull(std::int64_t number, const std::string& head_sha, const std::string& base_ref,
                           const std::string& login) {
  return Json{{"url", "https://api.github.invalid/pulls/" + std::to_string(number)},
              {"id", 10000 + number},
              {"number", number},
              {"state", "open"},
              {"locked", false},
              {"title", "Change " + std::to_string(number)},
              {"user", {{"login", login}, {"id", 1}, {"type", "User"}}},
              {"body", "Description"},
              {"created_at", "2026-01-01T00:00:00Z"},
              {"updated_at", "2026-01-02T00:00:00Z"},
              {"draft", false},
              {"head", {{"label", "octocat:topic"}, {"ref", "topic"}, {"sha", head_sha}}},
              {"base", {{"label", "acme:" + base_ref}, {"ref", base_ref},
                        {"sha", "2222222222222222222222222222222222222222"}}}};
}

void FakeGitHub::respond(const std::string& method, const std::string& path, FakeResponse response, int times) {
  std::lock_guard lock(mutex_);
  // Rules are tried in the order they were added. Two one-time responses for the same path are
  // therefore given to the first and second request in turn.
  rules_.push_back(Rule{method, path, std::move(response), {}, times});
}

void FakeGitHub::delay(const std::string& method, const std::string& path, std::chrono::milliseconds delay,
                       int times) {
  std::lock_guard lock(mutex_);
  // Without a response the rule only slows the request: handle still builds the normal reply and
  // attaches the delay to it.
  rules_.push_back(Rule{method, path, std::nullopt, delay, times});
}

std::vector<FakeRequest> FakeGitHub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<FakeRequest> FakeGitHub::requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<FakeRequest> out;
  for (const auto& request : requests_) {
    if (request.method == method && request.path == path) out.push_back(request);
  }
  return out;
}

void FakeGitHub::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

bool FakeGitHub::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts requests since the last clear, including those already recorded at the call, so a
  // request that came early is not missed. False means that the timeout passed first.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

FakeResponse FakeGitHub::handle(const FakeRequest& request) {
  std::unique_lock lock(mutex_);
  // Recorded before any rule or route is applied, so tests also see requests that are refused or
  // get a canned reply, and a waiter may wake before the reply has been sent.
  requests_.push_back(request);
  changed_.notify_all();
  std::chrono::milliseconds delay{0};
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (it->method != request.method || it->path != request.path) continue;
    // The response and delay are taken out of the rule before the erase below, which destroys it.
    // The loop always ends after a match, so the erased iterator is not used again.
    std::optional<FakeResponse> canned = it->response;
    delay = it->delay;
    // A positive count runs down and the rule goes at its last use: times 2 serves two requests. A
    // count of zero or less never runs down, so such a rule stays for good.
    if (it->remaining > 0 && --it->remaining == 0) rules_.erase(it);
    if (canned) return std::move(*canned);
    break;
  }
  // Git paths are tried first because git sends Basic credentials, which identify would report as
  // invalid and route would refuse. Here nullopt means "not a git path", not a failure.
  std::optional<FakeResponse> response = serve_git(request, lock);
  if (!response) response = route(request);
  response->delay = delay;
  return std::move(*response);
}

void FakeGitHub::add_installation_token(const std::string& token, std::int64_t installation, Json permissions) {
  std::lock_guard lock(mutex_);
  // The empty repository list means every repository of the installation, as the checks in
  // serve_git and route read it.
  state_.tokens[token] = FakeInstallationToken{installation, {}, std::move(permissions)};
}

std::filesystem::path FakeGitHub::git_repo(const std::string& full_name) {
  std::lock_guard lock(mutex_);
  const std::string key = ascii_lower(full_name);
  if (!state_.repos.count(key)) throw std::runtime_error("git_repo: " + full_name + " was not added");
  // The root directory and the bare repository are made on first use, and later calls return the
  // same path. Until this has been called for a repository, serve_git answers 404 for it even
  // though the API knows it.
  if (!git_root_) git_root_ = std::make_unique<TempDir>();
  const std::filesystem::path dir = git_root_->path() / (key + ".git");
  if (!std::filesystem::exists(dir)) git_init_bare(dir);
  return dir;
}

// Serves paths such as /acme/app.git/info/refs by running git's own HTTP backend. It takes the
// caller's lock so that it can release it during that run, and returns with it held again.
std::optional<FakeResponse> FakeGitHub::serve_git(const FakeRequest& request, std::unique_lock<std::mutex>& lock) {
  const std::vector<std::string> seg = split_path(request.path);
  const std::string suffix = ".git";
  // A first segment "repos" is left to the API, where a repository name might also end in ".git".
  // The size test refuses a bare ".git", which would leave an empty name.
  if (seg.size() < 3 || seg[0] == "repos" || seg[1].size() <= suffix.size() ||
      seg[1].compare(seg[1].size() - suffix.size(), suffix.size(), suffix) != 0) {
    return std::nullopt;
  }
  const std::string key = ascii_lower(seg[0] + "/" + seg[1].substr(0, seg[1].size() - suffix.size()));
  const auto found = state_.repos.find(key);
  if (found == state_.repos.end() || !git_root_ || !std::filesystem::exists(git_root_->path() / (key + ".git"))) {
    return message(404, "Repository not found.");
  }

  // GitHub's form: basic authorisation, user "x-access-token", password an
  // installation token that may read this repository's contents.
  const FakeGitHubRepo& repo = found->second;
  const std::string given = request.header("authorization");
  bool allowed = false;
  if (ascii_lower(given.substr(0, 6)) == "basic ") {
    // Each token that may read the repository is encoded the way a client would send it and
    // compared with the header, so nothing has to be decoded. Installation, repository list and
    // contents permission must all fit the same token.
    for (const auto& [token, grant] : state_.tokens) {
      const std::string repo_name = ascii_lower(repo.full_name.substr(repo.full_name.find('/') + 1));
      const bool listed = grant.repositories.empty() ||
                          std::find(grant.repositories.begin(), grant.repositories.end(), repo_name) !=
                              grant.repositories.end();
      if (grant.installation == repo.installation && listed && level(grant.permissions, "contents") >= 1 &&
          given.substr(6) == base64_encode("x-access-token:" + token)) {
        allowed = true;
      }
    }
  }
  if (!allowed) {
    FakeResponse denied = message(401, "Invalid username or token.");
    // A git client first asks without credentials and sends them only after a 401 with this
    // challenge.
    denied.headers.emplace_back("WWW-Authenticate", "Basic realm=\"GitHub\"");
    return denied;
  }

  // Uses the lower-case key because git_repo named the directory by it: /Acme/App.git/info/refs
  // becomes /acme/app.git/info/refs. Taking the request's own spelling would miss it on a
  // case-sensitive file system.
  std::string path_info = "/" + key + ".git";
  for (std::size_t i = 2; i < seg.size(); ++i) path_info += "/" + seg[i];
  // The backend refuses repositories not marked for export unless GIT_HTTP_EXPORT_ALL is set, and
  // by default takes pushes only when REMOTE_USER is. The config variables and HOME keep the
  // machine's own git settings from changing the result.
  std::map<std::string, std::string> env{
      {"GIT_PROJECT_ROOT", git_root_->path().string()},
      {"GIT_HTTP_EXPORT_ALL", "1"},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"HOME", git_root_->path().string()},
      {"PATH", std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"},
      {"REQUEST_METHOD", request.method},
      {"PATH_INFO", path_info},
      {"QUERY_STRING", request.query},
      {"CONTENT_TYPE", request.header("content-type")},
      {"CONTENT_LENGTH", std::to_string(request.body.size())},
      {"REMOTE_USER", "x-access-token"},
      {"REMOTE_ADDR", "127.0.0.1"},
  };
  // Git may compress a request body and asks for newer protocol versions in a header. The backend
  // learns of both only through these variables; without the first it would read compressed bytes
  // as plain data.
  if (request.has_header("content-encoding")) env["HTTP_CONTENT_ENCODING"] = request.header("content-encoding");
  if (request.has_header("git-protocol")) env["GIT_PROTOCOL"] = request.header("git-protocol");

  // The backend may take a while, so other requests and the test may use the state meanwhile.
  // Everything needed was copied into locals before, and no reference into state_ is used after
  // this point.
  lock.unlock();
  const TarvRun run = run_program(machine_git(), {"http-backend"}, env, request.body);
  lock.lock();

  // CGI output: header lines, an empty line, the body.
  FakeResponse response;
  // Either line ending may close the headers: the body starts 4 bytes after the find for
  // "\r\n\r\n" and 2 after it for "\n\n". Output with neither is reported as a failed run.
  std::size_t header_end = run.out.find("\r\n\r\n");
  std::size_t body_start = header_end == std::string::npos ? std::string::npos : header_end + 4;
  if (header_end == std::string::npos) {
    header_end = run.out.find("\n\n");
    body_start = header_end == std::string::npos ? std::string::npos : header_end + 2;
  }
  if (run.status != 0 || header_end == std::string::npos) {
    return message(500, "git http-backend failed: " + run.err);
  }
  std::string_view headers = std::string_view(run.out).substr(0, header_end);
  while (!headers.empty()) {
    const auto end = headers.find('\n');
    std::string_view line = headers.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string name(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      // CGI gives the status as a header, so "Status: 404 Not Found" becomes the response's status
      // 404 from its first three characters. Without that header the default of FakeResponse
      // stands.
      if (ascii_lower(name) == "status") {
        response.status = static_cast<unsigned>(std::stoul(std::string(value.substr(0, 3))));
      } else if (ascii_lower(name) != "content-length") {
        response.headers.emplace_back(name, std::string(value));
      }
    }
    // The header block was cut before its final line ending, so the last line has no newline and
    // ends the loop here.
    if (end == std::string_view::npos) break;
    headers.remove_prefix(end + 1);
  }
  response.body = run.out.substr(body_start);
  return response;
}

// Runs with mutex_ held by handle, so it must not call the public methods that lock it; url() does
// not. Branches are tried in order and answer on the first match, and the repository routes at the
// end share one lookup and one permission check.
FakeResponse FakeGitHub::route(const FakeRequest& request) {
  FakeGitHubState& s = state_;
  const std::vector<std::string> seg = split_path(request.path);
  const std::string& method = request.method;
  const Caller caller = identify(request, s);
  // Comes before all routes, so unrecognised credentials are refused even where none are needed.
  if (caller.actor == Actor::invalid) return message(401, "Bad credentials");
  // An empty body counts as an empty object, while malformed JSON gives a discarded value.
  // Handlers therefore test is_object() before they read members.
  auto body = [&]() { return Json::parse(request.body.empty() ? "{}" : request.body, nullptr, false); };
  auto bot_user = [&]() {
    return Json{{"login", s.app.value("slug", "") + "[bot]"}, {"id", s.bot_id}, {"type", "Bot"}};
  };
  auto require_app = [&]() -> std::optional<FakeResponse> {
    if (caller.actor != Actor::app) return message(401, "A JSON web token could not be decoded");
    return std::nullopt;
  };

  // App routes, authenticated with the App JWT.
  if (!seg.empty() && seg[0] == "app") {
    // Stands before the single routes, so an unknown path under /app also gets 401 without an App
    // JWT and 404 only with one.
    if (auto denied = require_app()) return *denied;
    if (seg.size() == 1 && method == "GET") {
      Json app = s.app;
      app["id"] = s.app_id;
      return FakeResponse::json(200, app);
    }
    if (seg.size() == 4 && seg[1] == "installations" && seg[3] == "access_tokens" && method == "POST") {
      const auto id = to_int(seg[2]);
      if (!id || !s.installations.count(*id)) return not_found();
      const Json granted = s.installations[*id];
      const Json request_body = body();
      if (!request_body.is_object()) return message(400, "Problems parsing JSON");
      FakeInstallationToken token;
      token.installation = *id;
      // The token starts with all that the installation has; the request may only narrow it.
      // Without a "repositories" member the list stays empty, which means no restriction to single
      // repositories.
      token.permissions = granted;
      if (const Json* repos = json_find(request_body, "repositories")) {
        if (!repos->is_array()) return message(422, "Invalid repositories");
        for (const auto& name : *repos) {
          bool found = false;
          for (const auto& [key, repo] : s.repos) {
            const auto slash = key.find('/');
            // Names come without their owner, so only the part of the key after the slash is
            // compared: "App" matches "acme/app". The repository must also belong to this
            // installation, or the whole request fails.
            if (repo.installation == *id && name.is_string() && key.substr(slash + 1) == ascii_lower(name.get<std::string>())) {
              found = true;
            }
          }
          if (!found) {
            return message(422, "There is at least one repository that does not exist or is not accessible to the "
                                "parent installation.");
          }
          token.repositories.push_back(ascii_lower(name.get<std::string>()));
        }
      }
      if (const Json* permissions = json_find(request_body, "permissions")) {
        if (!permissions->is_object()) return message(422, "Invalid permissions");
        for (const auto& [name, value] : permissions->items()) {
          // The pair is wrapped in an object so that level can rate it. Asking for write (2) where
          // read (1) was granted fails, as does an unknown value, which rates 0.
          const int wanted = level(Json{{name, value}}, name);
          if (wanted == 0 || wanted > level(granted, name)) {
            return message(422, "The permissions requested are not granted to this installation.");
          }
        }
        // The requested set replaces the granted one, so what is not named is lost: asking for
        // {"contents":"read"} leaves the token with no access to issues.
        token.permissions = *permissions;
      }
      const std::string text = "ghs_" + random_hex_id();
      // Storing the token is what makes identify accept it on later requests. The hour in
      // expires_at is only reported to the client.
      s.tokens[text] = token;
      return FakeResponse::json(201, Json{{"token", text},
                                          {"expires_at", format_rfc3339_ms((unix_now() + 3600) * 1000)},
                                          {"permissions", token.permissions},
                                          {"repository_selection", "selected"}});
    }
    if (seg.size() == 3 && seg[1] == "hook" && seg[2] == "config") {
      if (method == "PATCH") {
        const Json change = body();
        if (!change.is_object()) return message(400, "Problems parsing JSON");
        // Only the given keys are replaced, so a change of the url alone keeps the content type.
        for (const auto& [key, value] : change.items()) s.hook_config[key] = value;
      } else if (method != "GET") {
        return not_found();
      }
      // The secret is masked in a copy, so the state keeps the real value that was set.
      Json shown = s.hook_config;
      if (shown.contains("secret")) shown["secret"] = "********";
      return FakeResponse::json(200, shown);
    }
    if (seg.size() == 3 && seg[1] == "hook" && seg[2] == "deliveries" && method == "GET") {
      const auto cursor = to_int(request.query_param("cursor").value_or("0")).value_or(0);
      const auto per_page_text = request.query_param("per_page");
      // The page size is the smaller of the request's and the state's own limit, so a test can
      // force several pages with few deliveries.
      const std::size_t per_page = std::min<std::size_t>(
          std::clamp<std::int64_t>(per_page_text ? to_int(*per_page_text).value_or(30) : 30, 1, 100),
          s.deliveries_page_size);
      Json page = Json::array();
      const auto start = static_cast<std::size_t>(cursor);
      for (std::size_t i = start; i < s.deliveries.size() && i < start + per_page; ++i) page.push_back(s.deliveries[i]);
      FakeResponse response = FakeResponse::json(200, page);
      // The cursor is an index into the list. With five deliveries and pages of two, the links
      // lead to 2 and then 4; the third page ends at 6, past the end, so it has no link and the
      // client stops.
      if (start + per_page < s.deliveries.size()) {
        response.headers.emplace_back(
            "Link", "<" + url() + "/app/hook/deliveries?per_page=" + std::to_string(per_page) +
                        "&cursor=" + std::to_string(start + per_page) + ">; rel=\"next\"");
      }
      return response;
    }
    if (seg.size() == 5 && seg[1] == "hook" && seg[2] == "deliveries" && seg[4] == "attempts" && method == "POST") {
      const auto id = to_int(seg[3]);
      for (const auto& delivery : s.deliveries) {
        // Compared as JSON values, so a delivery without an id counts as null and matches no
        // number. The attempt is only noted for the test; repeated ones are each noted, and
        // nothing is sent.
        if (id && delivery.is_object() && delivery.value("id", Json()) == Json(*id)) {
          s.redelivery_attempts.push_back(*id);
          return FakeResponse::json(202, Json::object());
        }
      }
      return not_found();
    }
    return not_found();
  }

  // The App registration page of the manifest flow, as a person confirming
  // at once: the form's manifest is kept and the browser is sent to its
  // redirect_url with a one-time code and the state it came with.
  const bool personal_form = seg.size() == 3 && seg[0] == "settings" && seg[1] == "apps" && seg[2] == "new";
  const bool organization_form =
      seg.size() == 5 && seg[0] == "organizations" && seg[2] == "settings" && seg[3] == "apps" && seg[4] == "new";
  if ((personal_form || organization_form) && method == "POST") {
    // A missing field becomes empty text, which is not valid JSON, so it ends in the same 422 as a
    // broken manifest.
    const Json manifest = Json::parse(form_value(request.body, "manifest").value_or(""), nullptr, false);
    if (!manifest.is_object() || !json_member(manifest, "redirect_url").is_string() ||
        !json_member(manifest, "name").is_string()) {
      return message(422, "Invalid manifest");
    }
    // The counter is shared with comments and reviews, so no two codes are alike within one fake.
    const std::string code = "code" + std::to_string(s.next_id++);
    s.manifests[code] = manifest;
    std::string location = manifest["redirect_url"].get<std::string>() + "?code=" + code;
    if (const auto state = request.query_param("state")) location += "&state=" + *state;
    FakeResponse redirect{302, {{"Location", location}}, ""};
    return redirect;
  }

  // Conversion of a code the registration page gave: once, without credentials.
  if (seg.size() == 3 && seg[0] == "app-manifests" && seg[2] == "conversions" && method == "POST") {
    const auto found = s.manifests.find(seg[1]);
    if (found == s.manifests.end()) return not_found();
    // Copied before the erase, which invalidates the iterator. Erasing makes a second conversion
    // of the same code a 404.
    const Json manifest = found->second;
    s.manifests.erase(found);
    // The App takes the new name and slug, so bot_user and the /users lookup follow it from here
    // on. The id and the key stay, so JWTs made with the returned key are accepted.
    s.app["slug"] = slug_of(manifest["name"].get<std::string>());
    s.app["name"] = manifest["name"];
    return FakeResponse::json(201, Json{{"id", s.app_id},
                                        {"slug", s.app["slug"]},
                                        {"name", manifest["name"]},
                                        {"owner", s.app["owner"]},
                                        {"client_id", "Iv1.fake"},
                                        {"webhook_secret", random_hex_id()},
                                        {"pem", test_rsa_key().pkcs1_pem}});
  }

  // The cloudflared package of the latest release, through GitHub's redirect.
  if (seg.size() == 6 && seg[0] == "cloudflare" && seg[1] == "cloudflared" && seg[2] == "releases" &&
      seg[3] == "latest" && seg[4] == "download" && method == "GET") {
    // Sends the client on to the branch below, which serves the file; the asset name is passed
    // through and checked only there.
    FakeResponse redirect{302, {{"Location", url() + "/cloudflare/cloudflared/releases/download/2026.1.0/" + seg[5]}},
                          ""};
    return redirect;
  }
  if (seg.size() == 6 && seg[0] == "cloudflare" && seg[1] == "cloudflared" && seg[2] == "releases" &&
      seg[3] == "download" && seg[4] == "2026.1.0" && method == "GET") {
    if (seg[5] != "cloudflared-linux-" + std::string(kCloudflaredArchWord) + ".deb") return not_found();
    return FakeResponse{200, {{"Content-Type", "application/octet-stream"}}, s.cloudflared_package};
  }

  if (seg.size() == 2 && seg[0] == "users" && method == "GET") {
    // The brackets may arrive escaped: split_path has already turned "tarv-test%5Bbot%5D" into
    // "tarv-test[bot]".
    if (seg[1] == s.app.value("slug", "") + "[bot]") return FakeResponse::json(200, bot_user());
    // People are keyed by token, so a lookup by login has to go through them all.
    for (const auto& [token, user] : s.users) {
      if (user.value("login", "") == seg[1]) return FakeResponse::json(200, user);
    }
    return not_found();
  }

  if (seg.size() == 1 && seg[0] == "user" && method == "GET") {
    if (caller.actor != Actor::user) return message(401, "Requires authentication");
    return FakeResponse::json(200, s.users[caller.token]);
  }

  if (seg.size() < 3 || seg[0] != "repos") return not_found();
  auto found = s.repos.find(ascii_lower(seg[1] + "/" + seg[2]));
  if (found == s.repos.end()) return not_found();
  FakeGitHubRepo& repo = found->second;

  if (seg.size() == 4 && seg[3] == "installation" && method == "GET") {
    // Placed before the repository checks because it needs the App JWT, which deny would refuse
    // with 403.
    if (auto denied = require_app()) return *denied;
    if (repo.installation == 0) return not_found();
    return FakeResponse::json(200, Json{{"id", repo.installation},
                                        {"account", {{"login", repo.full_name.substr(0, repo.full_name.find('/'))}}},
                                        {"app_id", s.app_id}});
  }

  // Repository routes: a person's token reaches every repository; an
  // installation token only its own, within its permissions (any of `names`).
  auto deny = [&](std::initializer_list<const char*> names, int needed) -> std::optional<FakeResponse> {
    if (caller.actor == Actor::user) return std::nullopt;
    if (caller.actor == Actor::none) return message(401, "Requires authentication");
    if (caller.actor == Actor::app) return message(403, "Resource not accessible by integration");
    // Cannot throw: the only kind of caller left is an installation, which identify found in this
    // map under the same lock.
    const FakeInstallationToken& token = s.tokens.at(caller.token);
    const std::string repo_name = ascii_lower(repo.full_name.substr(repo.full_name.find('/') + 1));
    const bool listed = token.repositories.empty() ||
                        std::find(token.repositories.begin(), token.repositories.end(), repo_name) !=
                            token.repositories.end();
    // A repository outside the token's reach looks as if it did not exist, while one within reach
    // but lacking the permission gives 403 below.
    if (token.installation != repo.installation || !listed) return not_found();
    for (const char* name : names) {
      // One sufficient permission is enough, so a comment may be written with either issues or
      // pull_requests at write.
      if (level(token.permissions, name) >= needed) return std::nullopt;
    }
    return message(403, "Resource not accessible by integration");
  };
  auto find_pull = [&](const std::string& text) -> Json* {
    const auto number = to_int(text);
    // The result points into repo.pulls, so it holds only while that list is not changed; no route
    // adds pulls. A number that cannot be read matches nothing and gives null.
    for (auto& pull : repo.pulls) {
      if (number && pull.value("number", Json()) == Json(*number)) return &pull;
    }
    return nullptr;
  };

  if (seg.size() == 3 && method == "GET") {
    if (auto denied = deny({"metadata"}, 1)) return *denied;
    Json object = Json{{"id", 70000},
                       {"name", repo.full_name.substr(repo.full_name.find('/') + 1)},
                       {"full_name", repo.full_name},
                       {"private", false},
                       {"permissions", {{"admin", true}, {"maintain", true}, {"push", true}, {"pull", true}}}};
    // Members set by the test override the defaults above or add to them, for instance to show a
    // private repository.
    for (const auto& [key, value] : repo.object.items()) object[key] = value;
    return FakeResponse::json(200, object);
  }

  if (seg.size() >= 4 && seg[3] == "pulls") {
    if (seg.size() == 4 && method == "GET") {
      if (auto denied = deny({"pull_requests"}, 1)) return *denied;
      // Without a state parameter only open pull requests are listed; "all" skips the comparison.
      const std::string state = request.query_param("state").value_or("open");
      std::vector<Json> listed;
      for (const auto& pull : repo.pulls) {
        if (state == "all" || pull.value("state", Json()) == Json(state)) listed.push_back(pull);
      }
      return paged(request, listed);
    }
    // Looked up here but judged only after the permission check, so a caller without access gets
    // 403 and not a 404 that would tell whether the number exists.
    Json* pull = seg.size() >= 5 ? find_pull(seg[4]) : nullptr;
    if (seg.size() == 5 && method == "GET") {
      if (auto denied = deny({"pull_requests"}, 1)) return *denied;
      return pull ? FakeResponse::json(200, *pull) : not_found();
    }
    if (seg.size() == 6 && seg[5] == "reviews") {
      if (auto denied = deny({"pull_requests"}, method == "GET" ? 1 : 2)) return *denied;
      if (!pull) return not_found();
      // The first access creates an empty list, so a pull request without reviews gives an empty
      // page.
      auto& reviews = repo.reviews[(*pull)["number"].get<std::int64_t>()];
      if (method == "GET") return paged(request, reviews);
      if (method != "POST") return not_found();
      const Json posted = body();
      const Json* comments = json_find(posted, "comments");
      // These members must be present before the code below reads them, since indexing a const
      // Json by a missing key is not allowed. The comments may be absent but must be an array when
      // given.
      if (!posted.is_object() || !json_find(posted, "commit_id") || !(*json_find(posted, "commit_id")).is_string() ||
          !json_find(posted, "event") || !json_find(posted, "body") || (comments && !comments->is_array())) {
        return message(422, "Unprocessable Entity");
      }
      const std::int64_t id = s.next_id++;
      // The stored object is also the reply and what later GETs list. Its author is the person
      // whose token was used, or otherwise the App's bot.
      Json review = Json{{"id", id},
                         {"user", caller.actor == Actor::user ? s.users[caller.token] : bot_user()},
                         {"body", posted["body"]},
                         {"state", posted["event"] == "COMMENT" ? "COMMENTED" : posted["event"]},
                         {"html_url", "https://github.invalid/" + repo.full_name + "/pull/" +
                                          seg[4] + "#pullrequestreview-" + std::to_string(id)},
                         {"commit_id", posted["commit_id"]},
                         {"comments", comments ? *comments : Json::array()}};
      reviews.push_back(review);
      return FakeResponse::json(200, review);
    }
    return not_found();
  }

  if (seg.size() >= 5 && seg[3] == "issues") {
    // Tested apart from the branch below because the word and the number trade places:
    // issues/comments/5 names a comment, issues/5/comments a pull request's list.
    if (seg.size() == 6 && seg[4] == "comments" && method == "PATCH") {
      if (auto denied = deny({"issues", "pull_requests"}, 2)) return *denied;
      const Json change = body();
      if (!change.is_object() || !change.contains("body") || !change["body"].is_string()) {
        return message(422, "Unprocessable Entity");
      }
      const auto id = to_int(seg[5]);
      // The path carries no pull request number, so the comments of all of this repository's pulls
      // are searched. The loops run by reference, which makes the edit last for later reads.
      for (auto& [number, comments] : repo.comments) {
        for (auto& comment : comments) {
          if (id && comment.value("id", Json()) == Json(*id)) {
            comment["body"] = change["body"];
            return FakeResponse::json(200, comment);
          }
        }
      }
      return not_found();
    }
    if (seg.size() == 6 && seg[5] == "comments") {
      if (auto denied = deny({"issues", "pull_requests"}, method == "GET" ? 1 : 2)) return *denied;
      // Only pull requests exist as issues here, so a number without one gives 404.
      Json* pull = find_pull(seg[4]);
      if (!pull) return not_found();
      auto& comments = repo.comments[(*pull)["number"].get<std::int64_t>()];
      if (method == "GET") return paged(request, comments);
      if (method != "POST") return not_found();
      const Json posted = body();
      if (!posted.is_object() || !posted.contains("body") || !posted["body"].is_string()) {
        return message(422, "Unprocessable Entity");
      }
      const std::int64_t id = s.next_id++;
      Json comment = Json{{"id", id},
                          {"body", posted["body"]},
                          {"user", caller.actor == Actor::user ? s.users[caller.token] : bot_user()},
                          {"html_url", "https://github.invalid/" + repo.full_name + "/pull/" + seg[4] +
                                           "#issuecomment-" + std::to_string(id)}};
      comments.push_back(comment);
      return FakeResponse::json(201, comment);
    }
  }
  return not_found();
}

}  // namespace tarv::test
