/*
 * Fetches release documents and files over HTTP and asks an executable for its version.
 * ReleaseHttpClient::get is the common path for requests: it checks the address, then sends with
 * the timeout, the body limit and, when wanted, a redirect policy. Small texts come back in the
 * response, while a download streams through ReleaseFileSink, which hashes and stores each piece
 * and is asked for its result only after the status was accepted. Failures surface as exceptions,
 * and the sink's destructor then removes an unfinished file.
 */
#include "install/release_client.hpp"

#include <fcntl.h>

#include <cstdlib>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "http/status_text.hpp"
#include "http/url.hpp"
#include "install/release_version.hpp"
#include "process/run_process.hpp"
#include "util/error.hpp"
#include "util/ids.hpp"
#include "util/os_error.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"

namespace tarv {

namespace {

constexpr std::size_t kMaxRedirects = 5;

bool is_loopback(const http::Url& url) {
  if (url.host == "localhost" || url.host == "localhost.") return true;
  if (url.ipv6_literal) return url.host == "::1";
  // The prefix counts for an IP literal only, since a host name such as 127.example.com begins the
  // same way.
  return url.ip_literal && url.host.starts_with("127.");
}

bool is_allowed_release_url(const http::Url& url) {
  return url.scheme == "https" || (url.scheme == "http" && is_loopback(url));
}

// Any 3xx answer that gets this far is a failure too, not just 4xx and 5xx.
void check_release_status(const http::Response& response) {
  if (response.status < 200 || response.status > 299) {
    throw Error(fmt::format("Release download failed ({})", http::status_text(response.status)));
  }
}

// Writes the body into a new file as it arrives; the file appears only once
// the head is accepted, and is removed again unless the download completes.
class ReleaseFileSink final : public http::BodySink {
 public:
  ReleaseFileSink(std::filesystem::path path, std::uint64_t cap) : path_(std::move(path)), cap_(cap) {}
  ~ReleaseFileSink() override {
    // When the open fails because the path already exists, created_ is still false, so a file that
    // was there before is left alone.
    if (created_ && !complete_) ::unlink(path_.c_str());
  }

  void head(const http::Response&, std::optional<std::uint64_t> content_length) override {
    // The announced length only allows an early refusal; write counts the real bytes, since the
    // length may be absent.
    if (content_length && *content_length > cap_) throw Error("Release exceeds its size limit");
    fd_.reset(::open(system_path(path_), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_) throw OsError(errno, fmt::format(" at path {}", path_.string()));
    created_ = true;
  }

  void write(std::string_view piece) override {
    // The room left is compared before adding, because an unsigned sum would wrap around and slip
    // under the cap.
    if (piece.size() > std::numeric_limits<std::uint64_t>::max() - total_) throw Error("Release size overflow");
    total_ += piece.size();
    // Checked before the piece is written, so the file never grows past the cap. With a cap of 10
    // and 8 bytes stored, a piece of 3 is refused whole.
    if (total_ > cap_) throw Error("Release exceeds its size limit");
    digest_.update(piece);
    write_all(fd_.get(), piece, fmt::format(" at path {}", path_.string()));
  }

  DownloadedFile finish() {
    if (!fd_) head({}, std::nullopt);  // an answer without a body still makes its file
    fsync_retrying(fd_.get());
    // release() gives up the descriptor first, so that the destructor of fd_ does not close it a
    // second time. The result of close matters because it can report a delayed write error.
    if (::close(fd_.release()) != 0) throw OsError(errno, fmt::format(" at path {}", path_.string()));
    // Set only after sync and close succeeded; a throw before this point still has the destructor
    // remove the file.
    complete_ = true;
    return DownloadedFile{total_, digest_.hex_digest()};
  }

 private:
  std::filesystem::path path_;
  std::uint64_t cap_;
  UniqueFd fd_;
  std::uint64_t total_ = 0;
  Sha256Stream digest_;
  bool created_ = false;  // the file is ours to remove, even once its descriptor is closed
  bool complete_ = false;
};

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
                                                              http::Headers headers, http::BodySink* sink) const {
  const http::Url parsed = http::parse_url(url);
  if (!is_allowed_release_url(parsed)) {
    throw Error(fmt::format("Release downloads need an https address: {}", parsed.display()));
  }
  http::ClientOptions options;
  options.timeout = timeout_;
  options.max_body_bytes = max_body;
  if (follow_redirects_) {
    options.redirect_policy = [](const http::Url& target, const std::vector<http::Url>& chain) {
      // Each redirect target must meet the same rule as the first address, so an https download
      // cannot be led to plain http on a remote host.
      return chain.size() <= kMaxRedirects && is_allowed_release_url(target);
    };
  }
  http::Client client(std::move(options));
  http::Request request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.read_error_body = false;  // a refusal is told by its status alone
  request.body_sink = sink;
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
    response = co_await client.get(std::move(url), cap);
  } catch (const http::BodyLimitError&) {
    throw Error("Release metadata exceeds its size limit");
  }
  check_release_status(response);
  co_return std::move(response.body);
}

boost::asio::awaitable<DownloadedFile> download_release_file(std::string url, std::filesystem::path path,
                                                             std::uint64_t cap, const ReleaseHttpClient& client) {
  ReleaseFileSink sink(std::move(path), cap);
  http::Headers headers{{"Accept", "application/octet-stream"}};
  // The body limit of 0 is no obstacle here, because an accepted body goes to the sink, which
  // applies its own cap.
  const http::Response response = co_await client.get(std::move(url), 0, std::move(headers), &sink);
  // Must come before finish: a refused answer leaves the sink without a file, and finish would
  // then create an empty one and report it as a complete download.
  check_release_status(response);
  co_return sink.finish();
}

boost::asio::awaitable<std::string> probe_executable_version(std::filesystem::path executable,
                                                             std::optional<ChildEnv> env) {
  if (!is_valid_utf8(executable.native())) throw Error("Executable path is not UTF-8");
  RunOptions options = default_run_options();
  // Without a given environment, the one from the default run options stays.
  if (env) options.env = std::move(*env);
  options.timeout = std::chrono::seconds(30);
  options.max_output = 4096;
  std::vector<std::string> args{std::string("--version")};
  const ProcessOutput output = co_await run_process(executable.native(), std::move(args), options);
  co_return std::string(trim_white_space(output.stdout));
}

boost::asio::awaitable<std::string> fetch_latest_release_version(const ReleaseHttpClient& client) {
  std::string text = co_await fetch_release_text(release_base_url() + "/latest.txt", kLatestVersionCap, client);
  if (!is_valid_utf8(text)) throw Error("The latest release version is not valid UTF-8");
  // Only one line feed goes; a carriage return or a second line feed stays in the text that is
  // parsed next.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  parse_release_version(text);
  co_return text;
}

}  // namespace tarv
