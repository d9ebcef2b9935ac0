// The maker's release host: its base address, an HTTP client for it, and the
// reads of small release documents (latest.txt).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/http_client.hpp"

namespace tarv {

inline constexpr std::string_view kReleaseBaseUrl = "https://releases.tarv.dev";
inline constexpr std::size_t kLatestVersionCap = 128;

// TARV_RELEASE_BASE_URL when set and not empty (https, or http on a loopback
// host), else the constant; without a trailing slash.
std::string release_base_url();

// Sends User-Agent "Tarv" and requests only https addresses (http only on a
// loopback host); anything else fails before a byte is sent. Follows at most
// five redirects when asked to, none otherwise. The timeout bounds each whole
// request.
class ReleaseHttpClient {
 public:
  ReleaseHttpClient(bool follow_redirects, std::chrono::seconds timeout);

  // GET of the URL; the body may hold at most max_body bytes, else
  // http::BodyLimitError.
  boost::asio::awaitable<http::Response> get(std::string url, std::size_t max_body,
                                             http::Headers headers = {}) const;

 private:
  bool follow_redirects_;
  std::chrono::seconds timeout_;
};

std::unique_ptr<ReleaseHttpClient> release_http_client(bool follow_redirects, int timeout_seconds);

// The body of a small release document of at most cap bytes. Fails with
// "Release download failed ({status})" or "Release metadata exceeds its size
// limit".
boost::asio::awaitable<std::string> fetch_release_text(std::string url, std::size_t cap,
                                                       const ReleaseHttpClient& client);

// The version text of latest.txt (one final line feed removed), checked by
// parse_release_version.
boost::asio::awaitable<std::string> fetch_latest_release_version(const ReleaseHttpClient& client);

}  // namespace tarv
