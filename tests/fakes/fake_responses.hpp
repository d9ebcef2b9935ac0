// A stand-in for the model's Responses API, for the real Codex CLI: each
// POST {base}/responses is answered with one streamed output item, chosen by
// the test's script from the request Codex sent.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/routed_http_server.hpp"
#include "util/json.hpp"

namespace tarv::test {

class FakeResponses {
 public:
  // Makes the output item of one answer from the request's body.
  using Turn = std::function<Json(const Json& request)>;

  // Requests must carry "Authorization: Bearer {token}"; others get 401.
  explicit FakeResponses(std::string token);

  // The n-th request is answered by the n-th turn; past the script, 500.
  void script(std::vector<Turn> turns);

  // The base URL to configure in Codex ("http://127.0.0.1:{port}/v1").
  std::string base_url() const { return server_.url() + "/v1"; }
  // The bodies of every request to /v1/responses, in order.
  std::vector<Json> requests() const;

  // A call of Codex's JavaScript tool, whose `tools` object holds the tool
  // servers' tools ("mcp__{server}__{tool}").
  static Json exec_call(const std::string& call_id, const std::string& javascript);
  // An assistant message: the final answer of a turn.
  static Json message(const std::string& text);
  // The texts of the tool outputs Codex sent back for that call.
  static std::vector<std::string> tool_output_texts(const Json& request, const std::string& call_id);

 private:
  FakeResponse answer(const FakeRequest& request);

  const std::string token_;
  mutable std::mutex mutex_;
  std::vector<Turn> turns_;
  std::vector<Json> requests_;
  RoutedHttpServer server_;  // last: its thread calls answer()
};

}  // namespace tarv::test
