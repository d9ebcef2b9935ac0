/*
 * Sends GET requests for release files and refuses any address that is neither https nor plain
 * http on a loopback host. The same address rule is applied to the base address from the
 * environment, to each requested URL and, when redirects are followed, to each redirect target.
 * fetch_latest_release_version joins the base address and the file name, then goes through
 * fetch_release_text to ReleaseHttpClient::get; on the way back the size limit and a status
 * outside 2xx become errors, and the text is checked before it is returned.
 */
#include "operations/release_client.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "http/status_text.hpp"
#include "http/url.hpp"
#include "operations/release_version.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"

namespace tarv {

namespace {

constexpr std::size_t kMaxRedirects = 5;

bool is_loopback(const http::Url& url) {
  if (url.host == "localhost" || url.host == "localhost.") return true;
  if (url.ipv6_literal) return url.host == "::1";
  // Without the ip_literal test a DNS name such as 127.example.org would pass as loopback, though
  // it can resolve to any host.
  return url.ip_literal && url.host.starts_with("127.");
}

bool is_allowed_release_url(const http::Url& url) {
  return url.scheme == "https" || (url.scheme == "http" && is_loopback(url));
}

}  // namespace

std::string release_base_url() {
  const char* value = std::getenv("TARV_RELEASE_BASE_URL");
  if (value == nullptr || *value == '\0') return std::string(kReleaseBaseUrl);
  // The value is not quoted: it may carry credentials.
  const http::Url url =
      with_context("TARV_RELEASE_BASE_URL is not a usable address", [&] { return http::parse_url(value); });
  if (!is_allowed_release_url(url) || url.has_user || url.has_password) {
    throw Error(fmt::format(
        "TARV_RELEASE_BASE_URL must be an https address, or http on a loopback host, without user information: {}",
        url.display()));
  }
  std::string base(value);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

ReleaseHttpClient::ReleaseHttpClient(bool follow_redirects, std::chrono::seconds timeout)
    : follow_redirects_(follow_redirects), timeout_(timeout) {}

boost::asio::awaitable<http::Response> ReleaseHttpClient::get(std::string url, std::size_t max_body,
                                                              http::Headers headers) const {
  const http::Url parsed = http::parse_url(url);
  if (!is_allowed_release_url(parsed)) {
    throw Error(fmt::format("Release downloads need an https address: {}", parsed.display()));
  }
  http::ClientOptions options;
  options.timeout = timeout_;
  options.max_body_bytes = max_body;
  if (follow_redirects_) {
    // Each hop has to pass the address rule again; otherwise an https download could be sent on to
    // plain http on a remote host.
    options.redirect_policy = [](const http::Url& target, const std::vector<http::Url>& chain) {
      return chain.size() <= kMaxRedirects && is_allowed_release_url(target);
    };
  }
  http::Client client(std::move(options));
  http::Request request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.read_error_body = false;  // a refusal is told by its status alone
  request.headers.emplace_back("User-Agent", "Tarv");
  co_return co_await client.send(std::move(request));
}

std::unique_ptr<ReleaseHttpClient> release_http_client(bool follow_redirects, int timeout_seconds) {
  return std::make_unique<ReleaseHttpClient>(follow_redirects, std::chrono::seconds(timeout_seconds));
}

boost::asio::awaitable<std::string> fetch_release_text(std::string url, std::size_t cap,
                                                       const ReleaseHttpClient& client) {
  http::Response response;
  try {
    // Only the size limit is reworded here; other exceptions from get reach the caller unchanged.
    response = co_await client.get(std::move(url), cap);
  } catch (const http::BodyLimitError&) {
    throw Error("Release metadata exceeds its size limit");
  }
  // A redirect that was not followed fails here too, since 302 lies above 299.
  if (response.status < 200 || response.status > 299) {
    throw Error(fmt::format("Release download failed ({})", http::status_text(response.status)));
  }
  co_return std::move(response.body);
}

boost::asio::awaitable<std::string> fetch_latest_release_version(const ReleaseHttpClient& client) {
  std::string text = co_await fetch_release_text(release_base_url() + "/latest.txt", kLatestVersionCap, client);
  if (!is_valid_utf8(text)) throw Error("The latest release version is not valid UTF-8");
  // One line feed at most is removed: "1.2.3\n" becomes "1.2.3", while a second line feed stays in
  // the text that parse_release_version checks.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  // Called for its check alone: the parsed value is dropped, and a throw keeps the text from being
  // returned.
  parse_release_version(text);
  co_return text;
}

}  // namespace tarv
