#include "fake_admin_service.hpp"

namespace tarv::test {

FakeAdminService::FakeAdminService(std::string admin_token)
    : token_(std::move(admin_token)), server_([this](const RecordedRequest& r) { return reply_to(r); }) {
  answer("GET", "status",
         Json::parse(R"({"repos":[],"workers":[],"jobs":[],"draining":false})"));
}

void FakeAdminService::answer(const std::string& method, const std::string& action, Json body, int status) {
  answer_raw(method, action, CannedReply{status, body.dump()});
}

void FakeAdminService::answer_raw(const std::string& method, const std::string& action, CannedReply reply) {
  std::lock_guard lock(mutex_);
  answers_[method + " /admin/" + action] = std::move(reply);
}

CannedReply FakeAdminService::reply_to(const RecordedRequest& request) {
  if (request.header("authorization") != "Bearer " + token_) {
    return CannedReply{401, R"({"error":"Unauthorized"})"};
  }
  std::lock_guard lock(mutex_);
  auto found = answers_.find(request.method + " " + request.path);
  if (found == answers_.end()) return CannedReply{404, R"({"error":"Unknown administration action"})"};
  return found->second;
}

}  // namespace tarv::test
