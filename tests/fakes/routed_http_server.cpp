/*
 * Two servers built on FakeHttpServer. RoutedHttpServer looks up a handler by method and path and
 * logs each request; one mutex guards the table and the log, since tests use them while the
 * server's thread answers. TlsForwarder sends each request on to a local port through
 * http_exchange and copies the answer back.
 */
#include "fakes/routed_http_server.hpp"

#include <optional>
#include <stdexcept>

#include "fakes/raw_http.hpp"

namespace tarv::test {

FakeResponse text_response(unsigned status, std::string body, std::string content_type) {
  FakeResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", std::move(content_type));
  response.body = std::move(body);
  return response;
}

RoutedHttpServer::RoutedHttpServer(FakeHttpServer::Handler fallback, std::optional<TlsIdentity> tls)
    : fallback_(std::move(fallback)),
      server_([this](const FakeRequest& request) { return answer(request); }, std::move(tls)) {}

void RoutedHttpServer::route(const std::string& method, const std::string& path, FakeResponse response) {
  // The handler returns a copy, so the same response can be served repeatedly.
  route(method, path, [response = std::move(response)](const FakeRequest&) { return response; });
}

void RoutedHttpServer::route(const std::string& method, const std::string& path, FakeHttpServer::Handler handler) {
  std::lock_guard lock(mutex_);
  // A second call for the same method and path replaces the first, so a test can change an answer
  // midway.
  routes_[method + " " + path] = std::move(handler);
}

std::vector<FakeRequest> RoutedHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void RoutedHttpServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

FakeResponse RoutedHttpServer::answer(const FakeRequest& request) {
  // Copied out under the lock and called after its release, so a handler may itself call route()
  // or requests() without a deadlock.
  FakeHttpServer::Handler routed;
  {
    std::lock_guard lock(mutex_);
    // Logged before the lookup, so requests without a route are recorded too.
    requests_.push_back(request);
    auto found = routes_.find(request.method + " " + request.path);
    if (found != routes_.end()) routed = found->second;
  }
  if (routed) return routed(request);
  if (fallback_) return fallback_(request);
  return FakeResponse::json(404, Json{{"error", "Not found"}});
}

namespace {

// Framing belongs to each hop: the client library adds its own.
bool tls_forwarder_hop_header(const std::string& lower_name) {
  // Names must come in lower case. A content-length passed on, for example, would appear twice,
  // since format_request() writes its own.
  return lower_name == "host" || lower_name == "content-length" || lower_name == "transfer-encoding" ||
         lower_name == "connection";
}

}  // namespace

TlsForwarder::TlsForwarder(TlsIdentity tls, std::uint16_t target_port)
    : target_port_(target_port),
      server_(
          [this](const FakeRequest& request) {
            HeaderList headers;
            for (const auto& [name, value] : request.headers) {
              if (!tls_forwarder_hop_header(name)) headers.emplace_back(name, value);
            }
            RawResponse answer;
            try {
              answer = http_exchange(target_port_, request.method, request.target, headers, request.body);
            } catch (const std::exception& e) {
              // A refused connection, a timeout or an answer that cannot be parsed ends here as a
              // 502.
              return text_response(502, std::string("Bad gateway: ") + e.what());
            }
            FakeResponse response;
            response.status = static_cast<unsigned>(answer.status);
            // RawResponse holds one value for each name, so a header the target repeated is passed
            // back once.
            for (const auto& [name, value] : answer.headers) {
              if (!tls_forwarder_hop_header(name)) response.headers.emplace_back(name, value);
            }
            response.body = std::move(answer.body);
            return response;
          },
          std::move(tls)) {}

}  // namespace tarv::test
