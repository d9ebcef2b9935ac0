/*
 * Plays a scripted Responses API over HTTP. answer() checks the route and then the token, records
 * the body, picks the turn by the request's number and wraps the item that turn returns in three
 * server-sent events. The script and the recorded bodies are shared between the server's thread
 * and the test, so both are touched under one mutex. A test sets a script, lets the client run,
 * then examines the bodies from requests(), with tool_output_texts() for tool results.
 */
#include "fakes/fake_responses.hpp"

namespace tarv::test {

namespace {

// dump() without an indent keeps the JSON on one line, with line feeds in strings escaped, so one
// "data:" field holds it all; the blank line ends the event.
std::string sse_event(const Json& event) {
  return "event: " + event["type"].get<std::string>() + "\ndata: " + event.dump() + "\n\n";
}

}  // namespace

FakeResponses::FakeResponses(std::string token)
    : token_(std::move(token)), server_([this](const FakeRequest& request) { return answer(request); }) {}

// Replaces the turns but leaves the recorded requests, whose count picks the turn: after two
// requests, the next one takes index 2 of the new script.
void FakeResponses::script(std::vector<Turn> turns) {
  std::lock_guard lock(mutex_);
  turns_ = std::move(turns);
}

std::vector<Json> FakeResponses::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

FakeResponse FakeResponses::answer(const FakeRequest& request) {
  if (request.method != "POST" || request.path != "/v1/responses") {
    return FakeResponse::json(404, Json{{"error", "Not found"}});
  }
  if (request.header("authorization") != "Bearer " + token_) {
    return FakeResponse::json(401, Json{{"error", {{"message", "Bad credentials"}}}});
  }
  Json body = Json::parse(request.body);
  Turn turn;
  std::size_t number = 0;
  {
    // Numbering and recording share one lock, so a number always matches its place in requests_.
    // The turn is copied out and runs after the lock is released, so it may itself call requests()
    // or script().
    std::lock_guard lock(mutex_);
    number = requests_.size();
    requests_.push_back(body);
    if (number < turns_.size()) turn = turns_[number];
  }
  // Past the script the turn is still empty. The request has been recorded by then, so a test can
  // see the surplus call.
  if (!turn) return FakeResponse::json(500, Json{{"error", {{"message", "No answer scripted"}}}});
  const std::string id = "resp_" + std::to_string(number + 1);
  const Json usage{{"input_tokens", 1},
                   {"input_tokens_details", {{"cached_tokens", 0}}},
                   {"output_tokens", 1},
                   {"output_tokens_details", {{"reasoning_tokens", 0}}},
                   {"total_tokens", 2}};
  std::string stream = sse_event(Json{{"type", "response.created"}, {"response", {{"id", id}}}});
  stream += sse_event(Json{{"type", "response.output_item.done"}, {"output_index", 0}, {"item", turn(body)}});
  stream += sse_event(Json{{"type", "response.completed"}, {"response", {{"id", id}, {"usage", usage}}}});
  return text_response(200, std::move(stream), "text/event-stream");
}

Json FakeResponses::exec_call(const std::string& call_id, const std::string& javascript) {
  return Json{{"type", "custom_tool_call"}, {"id", "ctc_" + call_id}, {"call_id", call_id},
              {"name", "exec"},             {"input", javascript},   {"status", "completed"}};
}

Json FakeResponses::message(const std::string& text) {
  return Json{{"type", "message"},
              {"role", "assistant"},
              {"id", "msg_final"},
              {"status", "completed"},
              {"content", Json::array({Json{{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}}})}};
}

// Accepts an output that is either a plain string or an array of parts with a "text" member. Items
// of another type or call are skipped, and the texts keep the order of the input.
std::vector<std::string> FakeResponses::tool_output_texts(const Json& request, const std::string& call_id) {
  std::vector<std::string> texts;
  for (const Json& item : json_member(request, "input")) {
    if (json_member(item, "type") != "custom_tool_call_output" || json_member(item, "call_id") != call_id) continue;
    const Json& output = json_member(item, "output");
    if (output.is_string()) texts.push_back(output.get<std::string>());
    for (const Json& part : output.is_array() ? output : Json::array()) {
      const Json& text = json_member(part, "text");
      if (text.is_string()) texts.push_back(text.get<std::string>());
    }
  }
  return texts;
}

}  // namespace tarv::test
