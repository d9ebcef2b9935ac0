// A FakeHttpServer that answers by route ("METHOD /path", query ignored) and
// records every request it received, for tests that check what was sent.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_http_server.hpp"

namespace tarv::test {

// A reply with a body of the given content type.
FakeResponse text_response(unsigned status, std::string body, std::string content_type = "text/plain");

class RoutedHttpServer {
 public:
  // Unrouted requests go to the fall-back, or get 404 {"error":"Not found"}.
  // Serves https with the identity when one is given.
  explicit RoutedHttpServer(FakeHttpServer::Handler fallback = nullptr, std::optional<TlsIdentity> tls = std::nullopt);

  std::uint16_t port() const { return server_.port(); }
  std::string url() const { return server_.url(); }

  void route(const std::string& method, const std::string& path, FakeResponse response);
  // Answers the route by calling the handler (on the server's thread).
  void route(const std::string& method, const std::string& path, FakeHttpServer::Handler handler);
  std::vector<FakeRequest> requests() const;
  void clear_requests();

 private:
  FakeResponse answer(const FakeRequest& request);

  FakeHttpServer::Handler fallback_;
  mutable std::mutex mutex_;
  std::map<std::string, FakeHttpServer::Handler> routes_;
  std::vector<FakeRequest> requests_;
  FakeHttpServer server_;  // last: its thread calls answer()
};

// Stands for a public HTTPS address in front of a local service, as an ingress
// would: https on loopback with the given identity, each request passed to
// http://127.0.0.1:{target_port} and its answer passed back (502 while nothing
// answers there). One request at a time.
class TlsForwarder {
 public:
  TlsForwarder(TlsIdentity tls, std::uint16_t target_port);

  std::string url() const { return server_.url(); }

 private:
  std::uint16_t target_port_;
  FakeHttpServer server_;  // last: its thread forwards to target_port_
};

}  // namespace tarv::test
