/*
 * Carries the client's REST traffic: one sender adds the headers, awaits the HTTP client and turns
 * the answer into JSON or an error. The plain request drops the headers from its result, paging
 * repeats the plain request, and the reducing variant works on the collected pages. Setup problems
 * are kept back until they matter: a refused origin surfaces when a request asks for the base
 * address, and a missing App block when an operation asks for it. After construction the members
 * are only read.
 */
#include "github/github_client.hpp"

#include <fmt/format.h>

#include "github/github_error.hpp"
#include "github/github_readers.hpp"
#include "github/origins.hpp"
#include "util/error.hpp"
#include "util/repo_path.hpp"

namespace tarv {

GitHubClient::GitHubClient(std::optional<Json> app) : app_(std::move(app)) {
  try {
    base_ = github_api_origin();
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
  } catch (...) {
    // A refused override fails every request rather than the construction:
    // a service without a usable GitHub address still starts and says why.
    base_error_ = std::current_exception();
  }
  http::ClientOptions options;
  options.timeout = kGitHubRequestTimeout;
  options.redirect_policy = github_redirect_policy;
  http_ = std::make_shared<const http::Client>(std::move(options));
}

std::shared_ptr<GitHubApi> new_github_client(std::optional<Json> app) {
  return std::make_shared<GitHubClient>(std::move(app));
}

// Each call throws the stored exception again, so every request after a refused override reports
// the original cause.
const std::string& GitHubClient::base() const {
  if (base_error_) std::rethrow_exception(base_error_);
  return base_;
}

const Json& GitHubClient::app() const {
  if (!app_) throw Error("Complete GitHub App setup first");
  return *app_;
}

// Keeps a redirected request, which may carry a bearer token, on the origin first asked. The
// comparison is with the front of the chain, not the latest hop. A chain of 10 addresses may still
// be followed and one of 11 may not; an empty chain gives no origin to compare with and is
// refused.
bool github_redirect_policy(const http::Url& target, const std::vector<http::Url>& chain) {
  if (chain.empty()) return false;
  if (!http::same_origin(target, chain.front())) return false;
  if (target.has_user || target.has_password) return false;
  return chain.size() <= kGitHubMaxRedirectChain;
}

GitHubApi::Task<GitHubResponse> GitHubClient::send_github_request_with_headers(std::string path, std::string token,
                                                                              std::string method,
                                                                              std::optional<Json> body) {
  http::Request request;
  request.method = method;
  // Paths begin with "/" and the base has lost its trailing ones, so plain joining gives a single
  // slash. A refused origin throws here, before anything is sent.
  request.url = base() + path;
  request.headers = {{"Accept", "application/vnd.github+json"},
                     {"User-Agent", "Tarv/0.2"},
                     {"X-GitHub-Api-Version", "2022-11-28"}};
  if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
  // An absent body sends neither content nor Content-Type, which differs from a body holding JSON
  // null.
  if (body) {
    request.body = compact_json(*body);
    request.headers.emplace_back("Content-Type", "application/json");
  }
  // The error below is built from the status and the retry-after header alone, so the body of a
  // failed answer is not needed.
  request.read_error_body = false;
  http::Response response = co_await http_->send(std::move(request));
  if (response.status < 200 || response.status > 299) {
    throw make_github_error(method, path, response.status, http::find_header(response.headers, "retry-after"));
  }
  GitHubResponse result;
  result.headers = std::move(response.headers);
  // A 204 has no content to parse; leaving early keeps the body null instead of raising a decoding
  // error.
  if (response.status == 204) co_return result;
  try {
    result.body = parse_json(response.body);
  } catch (const Error&) {
    // The reader's own message may quote the answer (a token answer included).
    throw Error(fmt::format("Could not decode the answer of GitHub {} {}", method, path.substr(0, path.find('?'))),
                std::make_exception_ptr(Error(response.body.empty() ? "The answer is empty"
                                                                    : "The answer is not a JSON value")));
  }
  co_return result;
}

GitHubApi::Task<Json> GitHubClient::send_github_request(std::string path, std::string token, std::string method,
                                                        std::optional<Json> body) {
  GitHubResponse response =
      co_await send_github_request_with_headers(std::move(path), std::move(token), std::move(method), std::move(body));
  co_return std::move(response.body);
}

// Asks for pages until one comes back with fewer than 100 items. 250 items take three requests
// (100, 100, 50), and 200 also take three, the last one empty. If page 1000 is still full the call
// fails instead of returning a partial list, even when exactly 100000 items exist.
GitHubApi::Task<std::vector<Json>> GitHubClient::fetch_all_pages(std::string token, std::string path) {
  std::vector<Json> items;
  // A path that already has a query, such as "/x?state=open", is continued with "&" so that its
  // own parameters survive.
  const char separator = path.find('?') == std::string::npos ? '?' : '&';
  for (int page = 1; page <= kGitHubMaxPages; ++page) {
    const std::string page_path = fmt::format("{}{}per_page={}&page={}", path, separator, kGitHubPageSize, page);
    Json answer = co_await send_github_request(page_path, token, "GET", std::nullopt);
    // Points into `answer`, which lives until the end of this round, so the items can be moved out
    // without copying.
    Json* collection = &answer;
    // Some GitHub lists arrive wrapped in an object with a count beside the array. "repositories"
    // is looked for before "installations", and an object with neither is an error, not an empty
    // page.
    if (answer.is_object()) {
      auto repositories = answer.find("repositories");
      auto installations = answer.find("installations");
      if (repositories != answer.end()) {
        collection = &*repositories;
      } else if (installations != answer.end()) {
        collection = &*installations;
      } else {
        throw Error("Unexpected GitHub collection");
      }
      if (!collection->is_array()) throw Error("Unexpected GitHub collection");
    } else if (!answer.is_array()) {
      throw Error("Unexpected GitHub object");
    }
    const std::size_t count = collection->size();
    for (auto& item : *collection) items.push_back(std::move(item));
    if (count < static_cast<std::size_t>(kGitHubPageSize)) co_return items;
  }
  throw Error("GitHub pagination limit reached");
}

// Reduction starts only after all pages have arrived, and each item is replaced in its own slot,
// which keeps GitHub's order.
GitHubApi::Task<std::vector<Json>> GitHubClient::fetch_all_reduced(std::string token, std::string path,
                                                                   Json (*reduce)(const Json&)) {
  std::vector<Json> items = co_await fetch_all_pages(std::move(token), std::move(path));
  for (auto& item : items) item = reduce(item);
  co_return items;
}

// Any object is taken as a repository record and anything else as the name itself, so a number or
// null ends in "Unexpected GitHub string".
std::string repo_api_path(const Json& repo) {
  const Json& name = repo.is_object() ? json_member(repo, "name") : repo;
  return "/repos/" + parse_repo_full_name(expect_github_string(name));
}

// Encodes "/" too, so the text cannot spill into a second path segment. "tarv[bot]" becomes
// "tarv%5Bbot%5D".
std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte of 0x80 or above held in a signed char would give a negative
  // index into kHex.
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace tarv
