// A small HTTP/1.1 server on 127.0.0.1 and an ephemeral port, for stand-ins
// of servers the program talks to. It records every request and answers each
// with the reply of a route ("METHOD /path") or of the fall-back handler; one
// request per connection, answered with "Connection: close".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarv::test {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // target without the query
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  // The first header of that (lower-case) name, or "" when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

struct CannedReply {
  CannedReply() = default;
  CannedReply(int status_code, std::string body_text, std::string type = "application/json")
      : status(status_code), body(std::move(body_text)), content_type(std::move(type)) {}

  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<CannedReply(const RecordedRequest&)>;

  // Without a handler, unrouted requests get 404 with {"error":"Not found"}.
  explicit LoopbackHttpServer(Handler fallback = nullptr);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:PORT"

  // Replies to "METHOD /path" (query ignored) from now on.
  void route(const std::string& method, const std::string& path, CannedReply reply);
  std::vector<RecordedRequest> requests() const;
  void clear_requests();

 private:
  void serve();
  void handle(int fd);

  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  Handler fallback_;
  mutable std::mutex mutex_;
  std::map<std::string, CannedReply> routes_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

}  // namespace tarv::test
