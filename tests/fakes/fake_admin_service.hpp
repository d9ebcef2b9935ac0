// Stand-in for the service's administrative API on 127.0.0.1: answers
// "/admin/{action}" (and chosen "/worker/{action}") with canned replies,
// refuses a wrong bearer token with 401 as the service does, and records
// method, path, Authorization and body.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/routed_http_server.hpp"
#include "util/json.hpp"

namespace tarv::test {

class FakeAdminService {
 public:
  explicit FakeAdminService(std::string admin_token);

  std::string url() const { return server_.url(); }
  std::uint16_t port() const { return server_.port(); }

  // The answer to METHOD /admin/ACTION. Unset actions get 404 {"error": …};
  // GET status starts out as an empty status document.
  void answer(const std::string& method, const std::string& action, const Json& body, unsigned status = 200);
  void answer_raw(const std::string& method, const std::string& action, FakeResponse response);
  // The answer to POST /worker/ACTION, given only to this worker token (both
  // APIs share the service's address).
  void answer_worker(const std::string& worker_token, const std::string& action, const Json& body);

  // Another path of the same service (/health, /worker/ping), answered as given.
  void route(const std::string& method, const std::string& path, FakeResponse response) {
    server_.route(method, path, std::move(response));
  }

  std::vector<FakeRequest> requests() const { return server_.requests(); }
  void clear_requests() { server_.clear_requests(); }

 private:
  FakeResponse reply_to(const FakeRequest& request);

  std::string token_;
  std::string worker_token_;
  std::mutex mutex_;
  std::map<std::string, FakeResponse> answers_;
  RoutedHttpServer server_;  // last: its thread calls reply_to
};

}  // namespace tarv::test
