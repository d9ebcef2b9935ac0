// A short-lived connection to Codex's app-server: one child in the dedicated
// Codex home, speaking one JSON object per line in each direction, for the
// facts only Codex knows (account, models, effective configuration).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/cancellation_token.hpp"
#include "async/task.hpp"
#include "process/child_process.hpp"
#include "provider/codex_overrides.hpp"
#include "util/json.hpp"

namespace tarv {

inline constexpr std::chrono::seconds kMetadataDeadline{30};
inline constexpr std::uint64_t kMetadataResponseLimit = 8 * 1024 * 1024;
inline constexpr std::size_t kMetadataStderrTail = 4000;

// What the child wrote last on standard error, shared with its collector.
struct StderrTail {
  std::mutex mutex;
  std::string bytes;
};

// Owned by one caller; requests go one after another. Dropping it kills the
// child (with its group when it leads one); the app-server is never asked to
// shut down.
class MetadataConnection {
 public:
  MetadataConnection() = default;
  MetadataConnection(MetadataConnection&&) noexcept = default;
  MetadataConnection& operator=(MetadataConnection&&) noexcept = default;
  ~MetadataConnection();

  pid_t pid() const { return pid_; }
  bool own_process_group() const { return own_group_; }

 private:
  friend boost::asio::awaitable<MetadataConnection> open_metadata_connection(
      const Json&, const std::filesystem::path&, const CodexOverrides*, std::optional<std::filesystem::path>,
      CancellationToken, std::chrono::milliseconds);
  friend boost::asio::awaitable<Json> metadata_request(MetadataConnection&, std::string_view, Json,
                                                       CancellationToken);
  friend boost::asio::awaitable<void> write_metadata_message(MetadataConnection&, const Json&);

  struct Outcome {
    Json result;
    std::exception_ptr error;
  };
  boost::asio::awaitable<Json> exchange(std::string method, Json params);
  boost::asio::awaitable<Outcome> exchange_outcome(std::string method, Json params);
  boost::asio::awaitable<std::optional<std::string>> read_line();
  boost::asio::awaitable<void> child_exited();

  std::unique_ptr<ChildProcess> child_;
  std::optional<ChildProcess::Pipe> stdin_;
  std::optional<ChildProcess::Pipe> stdout_;
  std::string buffer_;  // read but not yet consumed: buffer_[buffer_pos_..]
  std::size_t buffer_pos_ = 0;
  std::shared_ptr<StderrTail> stderr_tail_;
  std::optional<Task> stderr_collector_;
  std::uint64_t next_id_ = 0;
  std::uint64_t bytes_read_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  pid_t pid_ = -1;
  bool own_group_ = false;
};

// Starts `codex -c … app-server --strict-config` with the Codex environment
// of the settings (the base overrides, then `extra` on top), in `cwd` or the
// provider home, and completes the initialize handshake. The child leads a
// group of its own unless the settings' "detached" is false. `deadline`
// bounds the handshake and every request together, counted from the start.
boost::asio::awaitable<MetadataConnection> open_metadata_connection(
    const Json& settings, const std::filesystem::path& home, const CodexOverrides* extra,
    std::optional<std::filesystem::path> cwd, CancellationToken cancel,
    std::chrono::milliseconds deadline = kMetadataDeadline);

// Sends one request and returns its "result" (null when absent). Server
// requests met meanwhile are refused; notifications and other answers are
// skipped. All requests of a connection share its one deadline.
boost::asio::awaitable<Json> metadata_request(MetadataConnection& connection, std::string_view method,
                                              Json params, CancellationToken cancel);

// One compact JSON line to the child.
boost::asio::awaitable<void> write_metadata_message(MetadataConnection& connection, const Json& message);

}  // namespace tarv
