// The program's HTTP/1.1 client, plain and TLS. One deadline covers a whole
// call (name resolution, connect, TLS, every redirect hop, the answer's body);
// TLS verifies the peer against the system's CA store (SSL_CERT_FILE honoured)
// and the host name, and sends SNI. Redirects are followed only where the
// client's policy says so. Cancelling the awaiting coroutine ends the call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/url.hpp"
#include "util/error.hpp"

namespace tarv::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, names compared without regard to case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// The server has answered, and reading the rest of its answer failed: the
// deadline, the connection, a broken or oversized body.
class AnswerReadError : public Error {
 public:
  using Error::Error;
};

// The answer's body is longer than ClientOptions::max_body_bytes.
class BodyLimitError : public AnswerReadError {
 public:
  using AnswerReadError::AnswerReadError;
};

struct Response;

// Takes a successful answer's body piece by piece in place of Response::body,
// so that a download never sits whole in memory. ClientOptions::max_body_bytes
// does not apply to it: the sink keeps its own limit.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The answer's head (its body empty), before any of the body arrives, with
  // the length it announces, if any. Throwing refuses the answer.
  virtual void head(const Response& head, std::optional<std::uint64_t> content_length) = 0;
  // Throwing ends the call with that error.
  virtual void write(std::string_view piece) = 0;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  // When false, the body of an answer outside 200-299 is left unread (the
  // connection is closed instead).
  bool read_error_body = true;
  // Receives the body of a 2xx answer; the body of any other answer is then
  // left unread.
  BodySink* body_sink = nullptr;
};

struct Response {
  unsigned status = 0;
  Headers headers;
  std::string body;
  std::string url;  // the address that gave this answer
};

// Asked before each redirect: the target, and every address requested so far
// in this call (the first is the request's own). True follows.
using RedirectPolicy = std::function<bool(const Url& target, const std::vector<Url>& chain)>;

struct ClientOptions {
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  RedirectPolicy redirect_policy;  // empty: redirects are handed back
  std::size_t max_body_bytes = 32 * 1024 * 1024;
};

class Client {
 public:
  // Builds the TLS context; fails with "TLS client initialization" and the cause.
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request on the awaiting coroutine's executor. Transport failures
  // (resolution, connect, TLS, the deadline, a body over the limit, a broken
  // answer) and an invalid method or address throw tarv::Error; any status is a
  // Response.
  boost::asio::awaitable<Response> send(Request request) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarv::http
