// The service's HTTP/1 server: a listener, one task per connection, a request
// handler that sees the head first and collects the body only when it wants
// it, and a graceful shutdown. Beast stays inside http_server.cpp.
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

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tarv {

struct HttpRequestHead {
  std::string method;  // as sent: "GET", "POST", …
  std::string target;  // the request target as sent
  std::string path;    // the target without its query; "/" when empty
  // Header names in lower case, in the order they arrived.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that (lower-case) name when every byte of its value
  // is a horizontal tab or lies in 0x20..0x7E; none otherwise.
  std::optional<std::string> text_header(std::string_view lower_name) const;
};

struct HttpResponse {
  unsigned status = 200;  // 100..999
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

enum class HttpBodyStatus {
  complete,       // bytes hold the whole body
  too_large,      // over the limit, or the stream broke or timed out
  shutting_down,  // the server began its shutdown before the body was taken
};

struct HttpBody {
  HttpBodyStatus status = HttpBodyStatus::complete;
  std::string bytes;
};

class HttpBodyReader {
 public:
  virtual ~HttpBodyReader() = default;
  // Collects the request's body, at most limit bytes (a declared length over
  // the limit is refused before anything is read). Shutdown is looked at
  // first, before and after the wait, so a body that completes after shutdown
  // began still gives shutting_down. Call at most once per request.
  virtual boost::asio::awaitable<HttpBody> read_body(std::size_t limit) = 0;
};

using HttpHandler =
    std::function<boost::asio::awaitable<HttpResponse>(const HttpRequestHead&, HttpBodyReader&)>;

struct HttpServerLimits {
  // Each wait of a connection: for the next request's head (also while idle
  // between keep-alive requests), for the body, for the answer to be sent.
  std::chrono::milliseconds timeout{30'000};
};

struct SocketAddress {
  std::string address;
  std::uint16_t port = 0;
  // "127.0.0.1:8787", "[::1]:8787".
  std::string to_string() const;
};

class HttpServer {
 public:
  // Binds a listener on host (an address literal, else a name resolved and
  // tried in order) and port. Fails with the operating system's error of the
  // last attempt, or "could not resolve to any address".
  static std::shared_ptr<HttpServer> listen(const boost::asio::any_io_executor& executor,
                                            const std::string& host,
                                            std::uint16_t port, HttpServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound address; fails with the operating system's error.
  SocketAddress local_address() const;

  // Accepts connections and serves each in a task of its own until
  // shutdown() was called and every connection has closed. Fails with the
  // listener's error when accepting fails for good.
  boost::asio::awaitable<void> serve(HttpHandler handler);

  // Stops accepting, closes idle connections and aborts bodies still being
  // collected (they read as shutting_down); requests already past their body
  // are answered, then their connections close. Call on the server's thread.
  void shutdown();

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarv
