/*
 * Runs a Codex app-server as a child and exchanges JSON messages with it, one per line, over its
 * standard streams. open_metadata_connection starts the process and completes the handshake; after
 * that metadata_request sends a request and races its answer against cancellation and the
 * connection's deadline. Requests must follow one another, because an exchange discards answers
 * that carry another id. Standard error is gathered in the background so that an unexpected exit
 * can be explained with its last output.
 */
#include "provider/metadata_connection.hpp"

#include <csignal>

#include <array>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "async/signals.hpp"
#include "async/sleep.hpp"
#include "process/exit_status.hpp"
#include "process/run_process.hpp"
#include "provider/codex_environment.hpp"
#include "provider/provider_error.hpp"
#include "util/error.hpp"
#include "util/os_error.hpp"
#include "util/unicode.hpp"
#include "util/version.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace tarv {
namespace {

constexpr std::size_t kStdoutBuffer = 8192;
constexpr std::size_t kMetadataStderrChunk = 4096;
constexpr const char* kRefusal = "Tarv metadata client does not accept interactive requests";

// Keeps draining the pipe so that the child does not block on a full one. The coroutine owns the
// pipe and shares the tail, so neither depends on where the connection object is moved.
asio::awaitable<void> collect_stderr_tail(ChildProcess::Pipe pipe, std::shared_ptr<StderrTail> tail) {
  std::array<char, kMetadataStderrChunk> chunk{};
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // end of output, or a read error: the tail stays as it is
    std::lock_guard lock(tail->mutex);
    tail->bytes.append(chunk.data(), n);
    // Drops the oldest bytes, as the last output is the most useful when the child fails.
    if (tail->bytes.size() > kMetadataStderrTail) tail->bytes.erase(0, tail->bytes.size() - kMetadataStderrTail);
  }
}

bool is_ascii_blank(std::string_view line) {
  return line.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

}  // namespace

MetadataConnection::~MetadataConnection() {
  child_.reset();  // SIGKILL to its group, or to the child alone
  if (stderr_collector_) stderr_collector_->abort();
}

// The text is a local of the coroutine, which keeps the buffer valid until async_write has sent
// all of it or failed.
asio::awaitable<void> write_metadata_message(MetadataConnection& connection, const Json& message) {
  std::string text = compact_json(message);
  text += '\n';
  boost::system::error_code ec;
  co_await asio::async_write(*connection.stdin_, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw OsError(ec.value());
}

// Returns a line with its newline and keeps the bytes after it for the next call. At the end of
// output an unfinished line is returned as it is; nullopt means that nothing was left.
asio::awaitable<std::optional<std::string>> MetadataConnection::read_line() {
  std::string line;
  for (;;) {
    if (buffer_pos_ >= buffer_.size()) {
      buffer_.resize(kStdoutBuffer);
      buffer_pos_ = 0;
      boost::system::error_code ec;
      std::size_t n =
          co_await stdout_->async_read_some(asio::buffer(buffer_), asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::eof) {
        // The buffer was enlarged for the read and its position is 0; without clearing, the next
        // call would take the filler bytes for output.
        buffer_.clear();
        if (line.empty()) co_return std::nullopt;
        co_return line;
      }
      if (ec) {
        buffer_.clear();
        throw OsError(ec.value());
      }
      buffer_.resize(n);
    }
    std::size_t newline = buffer_.find('\n', buffer_pos_);
    // With "ab\ncd" in the buffer, end is 3: "ab\n" is returned and the next call starts at "cd",
    // reading more until a newline comes.
    std::size_t end = newline == std::string::npos ? buffer_.size() : newline + 1;
    // The count runs on across lines and requests, so the limit applies to their total. It is
    // checked before the bytes are added to the line.
    bytes_read_ += end - buffer_pos_;
    if (bytes_read_ > kMetadataResponseLimit) throw OutputLimitExceeded("Codex metadata response exceeds 8 MB");
    line.append(buffer_, buffer_pos_, end - buffer_pos_);
    buffer_pos_ = end;
    if (newline != std::string::npos) co_return line;
  }
}

// Does not return normally: it ends by throwing an error with the exit status and the tail of
// standard error.
asio::awaitable<void> MetadataConnection::child_exited() {
  ExitStatus status = co_await child_->wait_exit();
  // Must come before the join: a descendant that still holds standard error open would keep the
  // collector waiting for its end. Without a group of its own the child is not signalled this way.
  if (own_group_) child_->guard().signal_group(SIGKILL);  // what it left behind ends too
  if (stderr_collector_) co_await stderr_collector_->join();
  std::string tail;
  {
    std::lock_guard lock(stderr_tail_->mutex);
    tail = stderr_tail_->bytes;
  }
  throw Error(fmt::format("Codex metadata connection exited ({}): {}", describe_exit_status(status),
                          printable_text(tail)));
}

// Sends one request and reads until the answer with its id arrives. Blank lines, notifications and
// answers to other ids are skipped.
asio::awaitable<Json> MetadataConnection::exchange(std::string method, Json params) {
  std::uint64_t id = ++next_id_;
  Json request{{"id", id}, {"method", method}, {"params", std::move(params)}};
  co_await write_metadata_message(*this, request);
  for (;;) {
    std::optional<std::string> line = co_await read_line();
    // child_exited throws, so the line below is present whenever it is read.
    if (!line) co_await child_exited();
    if (is_ascii_blank(*line)) continue;
    Json message;
    try {
      message = parse_json(*line);
    } catch (...) {
      throw Error("Invalid JSON from Codex app-server", std::current_exception());
    }
    const Json& message_id = json_member(message, "id");
    if (message_id.is_number_unsigned() && message_id.get<std::uint64_t>() == id) {
      const Json& error = json_member(message, "error");
      if (error.is_null()) co_return json_member(message, "result");
      const Json& text = json_member(error, "message");
      throw Error(text.is_string() ? printable_text(text.get<std::string>()) : std::string("Codex metadata error"));
    }
    // A message with both an id and a method is a request from the server; it is refused so that
    // the server is not left waiting for an answer.
    if (!message_id.is_null() && json_member(message, "method").is_string()) {
      Json refusal{{"id", message_id}, {"error", Json{{"code", -32601}, {"message", kRefusal}}}};
      co_await write_metadata_message(*this, refusal);
    }
  }
}

// The exchange reports its failure as a value, so that the race of a request
// ends on it instead of waiting for the other branches.
asio::awaitable<MetadataConnection::Outcome> MetadataConnection::exchange_outcome(std::string method, Json params) {
  Outcome outcome;
  try {
    outcome.result = co_await exchange(std::move(method), std::move(params));
  } catch (...) {
    outcome.error = std::current_exception();
  }
  auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  // After a cancellation the failure is thrown again, so a branch that was stopped does not count
  // as one that finished with an outcome. A result that was already obtained is still returned.
  if (cancelled != asio::cancellation_type::none && outcome.error) std::rethrow_exception(outcome.error);
  co_return outcome;
}

asio::awaitable<Json> metadata_request(MetadataConnection& connection, std::string_view method, Json params,
                                       CancellationToken cancel) {
  auto exchange = connection.exchange_outcome(std::string(method), std::move(params));
  auto cancelled = cancel.cancelled();
  // The deadline is a fixed point in time shared by the connection's requests: if 10 seconds were
  // granted and the handshake took 4, 6 remain for what follows.
  auto deadline = sleep_until(connection.deadline_);
  // The first branch to finish without an exception wins and the others are cancelled. The index
  // follows the order written here: 0 for the exchange, 1 for cancellation, 2 for the deadline.
  auto winner = co_await (std::move(exchange) || std::move(cancelled) || std::move(deadline));
  if (winner.index() == 1) throw provider_error(ProviderErrorKind::kInterrupted, "Interrupted");
  if (winner.index() == 2) throw Error("Codex metadata request timed out");
  MetadataConnection::Outcome& outcome = std::get<0>(winner);
  if (outcome.error) std::rethrow_exception(outcome.error);
  co_return std::move(outcome.result);
}

asio::awaitable<MetadataConnection> open_metadata_connection(const Json& settings, const std::filesystem::path& home,
                                                             const CodexOverrides* extra,
                                                             std::optional<std::filesystem::path> cwd,
                                                             CancellationToken cancel,
                                                             std::chrono::milliseconds deadline) {
  CodexEnvironment environment = codex_environment(settings, home);
  CodexOverrides overrides = base_codex_overrides(environment.settings);
  if (extra) {
    // Applied after the base keys, so an extra value replaces a base value of the same key.
    for (const auto& [key, value] : extra->entries()) overrides.set(key, value);
  }
  SpawnRequest request;
  request.program = codex_executable(environment.settings);
  request.args = overrides_to_args(overrides);
  request.args.push_back("app-server");
  request.args.push_back("--strict-config");
  // HOME has to be read before the environment is moved into the request on the next line.
  request.cwd = cwd ? *cwd : std::filesystem::path(environment.env.at("HOME"));
  request.env = std::move(environment.env);
  const Json& detached = json_member(settings, "detached");
  // Only an explicit false keeps the child in the existing process group; a missing or non-boolean
  // value gives it its own.
  request.process_group = !(detached.is_boolean() && !detached.get<bool>());
  request.parent_death_signal = kCodexParentDeathSignal;

  if (cancel.is_cancelled()) throw provider_error(ProviderErrorKind::kInterrupted, "Interrupted");
  // With SIGPIPE ignored, a write to a child that has gone comes back as an error instead of
  // ending this program.
  ignore_sigpipe();
  auto executor = co_await asio::this_coro::executor;
  MetadataConnection connection;
  try {
    connection.child_ = ChildProcess::start(executor, request);
  } catch (...) {
    throw Error("Cannot start Codex metadata connection", std::current_exception());
  }
  connection.own_group_ = request.process_group;
  connection.stdin_ = std::move(connection.child_->stdin_pipe);
  connection.stdout_ = std::move(connection.child_->stdout_pipe);
  connection.stderr_tail_ = std::make_shared<StderrTail>();
  // Collecting starts before the handshake, so output from a failing start is available to
  // child_exited.
  connection.stderr_collector_.emplace(
      executor, collect_stderr_tail(std::move(*connection.child_->stderr_pipe), connection.stderr_tail_));
  connection.child_->stderr_pipe.reset();
  connection.pid_ = connection.child_->pid();
  if (connection.pid_ <= 0) throw Error("Codex metadata process has no ID");
  connection.deadline_ = std::chrono::steady_clock::now() + deadline;

  Json initialize{{"clientInfo", Json{{"name", "tarv"}, {"title", "Tarv"}, {"version", kVersion}}}};
  // The answer to initialize must arrive before the notification is sent. That notification has no
  // id, so no answer is awaited. If either step throws, the local connection is destroyed and its
  // child ends with it.
  co_await metadata_request(connection, "initialize", std::move(initialize), cancel);
  Json initialized{{"method", "initialized"}, {"params", Json::object()}};
  co_await write_metadata_message(connection, initialized);
  co_return connection;
}

}  // namespace tarv
