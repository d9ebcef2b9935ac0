// The maker's release host: its base address, an HTTP client for it, and the
// reads of small release documents (latest.txt).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/http_client.hpp"
#include "process/child_env.hpp"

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
  // With a sink, a 2xx body goes to it instead (max_body does not apply).
  boost::asio::awaitable<http::Response> get(std::string url, std::size_t max_body, http::Headers headers = {},
                                             http::BodySink* sink = nullptr) const;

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

struct DownloadedFile {
  std::uint64_t bytes = 0;
  std::string sha256;  // 64 lowercase hex digits
};

// Streams the body into a new file (O_EXCL, 0600), hashed while written, then
// fsyncs it. "Release exceeds its size limit" for an announced length over
// the cap (before the file exists) or once more than cap bytes arrived;
// "Release download failed ({status})". A partly written file is removed.
boost::asio::awaitable<DownloadedFile> download_release_file(std::string url, std::filesystem::path path,
                                                             std::uint64_t cap, const ReleaseHttpClient& client);

// The executable's `--version` output, trimmed (30 s, 4096 bytes of output,
// exit status 0), run with `env` when given; "Executable path is not UTF-8".
boost::asio::awaitable<std::string> probe_executable_version(std::filesystem::path executable,
                                                             std::optional<ChildEnv> env = std::nullopt);

// The version text of latest.txt (one final line feed removed), checked by
// parse_release_version.
boost::asio::awaitable<std::string> fetch_latest_release_version(const ReleaseHttpClient& client);

}  // namespace tarv
