/*
 * Answers requests from a map keyed by method and path, such as "GET /admin/status", which tests
 * fill while the server's handler reads it; mutex_ guards the map and the worker token. The token
 * is checked before the lookup, so a wrong one gets 401 even for an action that has no answer.
 */
#include "fakes/fake_admin_service.hpp"

namespace tarv::test {

FakeAdminService::FakeAdminService(std::string admin_token)
    : token_(std::move(admin_token)), server_([this](const FakeRequest& r) { return reply_to(r); }) {
  answer("GET", "status", Json::parse(R"({"repos":[],"workers":[],"jobs":[],"draining":false})"));
}

void FakeAdminService::answer(const std::string& method, const std::string& action, const Json& body,
                              unsigned status) {
  answer_raw(method, action, FakeResponse::json(status, body));
}

void FakeAdminService::answer_raw(const std::string& method, const std::string& action, FakeResponse response) {
  std::lock_guard lock(mutex_);
  answers_[method + " /admin/" + action] = std::move(response);
}

void FakeAdminService::answer_worker(const std::string& worker_token, const std::string& action, const Json& body) {
  std::lock_guard lock(mutex_);
  // One worker token is kept, so a call with another token replaces it for the worker actions set
  // earlier too.
  worker_token_ = worker_token;
  answers_["POST /worker/" + action] = FakeResponse::json(200, body);
}

FakeResponse FakeAdminService::reply_to(const FakeRequest& request) {
  std::lock_guard lock(mutex_);
  const bool worker = request.path.starts_with("/worker/");
  if (request.header("authorization") != "Bearer " + (worker ? worker_token_ : token_)) {
    return FakeResponse::json(401, Json{{"error", "Unauthorized"}});
  }
  auto found = answers_.find(request.method + " " + request.path);
  if (found == answers_.end()) return FakeResponse::json(404, Json{{"error", "Unknown administration action"}});
  return found->second;
}

}  // namespace tarv::test
