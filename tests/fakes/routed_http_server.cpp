#include "fakes/routed_http_server.hpp"

#include <optional>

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
  route(method, path, [response = std::move(response)](const FakeRequest&) { return response; });
}

void RoutedHttpServer::route(const std::string& method, const std::string& path, FakeHttpServer::Handler handler) {
  std::lock_guard lock(mutex_);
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
  FakeHttpServer::Handler routed;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    auto found = routes_.find(request.method + " " + request.path);
    if (found != routes_.end()) routed = found->second;
  }
  if (routed) return routed(request);
  if (fallback_) return fallback_(request);
  return FakeResponse::json(404, Json{{"error", "Not found"}});
}

}  // namespace tarv::test
