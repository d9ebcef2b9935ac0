// A webhook delivery: the event name and the payload. The payload read with
// only the members the service uses gives the same stored event (or the same
// refusal) and the same gate answer as the payload read whole, the large-text
// reader agrees with the ordinary one, and the stored event reads back equal.
#include <cstdint>

#include "fuzz_support.hpp"
#include "service/webhook_event.hpp"
#include "util/error.hpp"
#include "util/large_json.hpp"

using namespace tarv;

namespace {

struct Outcome {
  std::optional<Json> value;
  std::string error;
};

template <class Fn>
Outcome outcome_of(Fn&& fn) {
  try {
    return {fn(), {}};
  } catch (const Error& e) {
    return {std::nullopt, e.what()};
  }
}

bool same(const Outcome& a, const Outcome& b) {
  if (a.value.has_value() != b.value.has_value()) return false;
  return a.value ? json_equal(*a.value, *b.value) : a.error == b.error;
}

std::string describe(const Outcome& o) { return o.value ? compact_json(*o.value) : "error: " + o.error; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InputReader input(data, size);
  const std::string event_name(input.until('\n'));
  const std::string text(input.rest());

  const Outcome whole = outcome_of([&] { return parse_json(text); });
  const Outcome large = outcome_of([&] { return parse_large_json(text); });
  FUZZ_CHECK(same(whole, large), describe(whole) + "\n<>\n" + describe(large));
  const Outcome members = outcome_of([&] { return parse_large_json(text, webhook_payload_members()); });
  FUZZ_CHECK(whole.value.has_value() == members.value.has_value(), describe(whole) + "\n<>\n" + describe(members));
  if (!whole.value) return 0;

  const Outcome event = outcome_of([&] { return normalize_webhook_event(event_name, *whole.value); });
  const Outcome reduced = outcome_of([&] { return normalize_webhook_event(event_name, *members.value); });
  FUZZ_CHECK(same(event, reduced), describe(event) + "\n<>\n" + describe(reduced));
  for (const Json& enrolled : {Json{{"installation", 1}}, Json{{"installation", "1"}}, Json::object()}) {
    FUZZ_CHECK(event_not_accepted(enrolled, *whole.value) == event_not_accepted(enrolled, *members.value),
               compact_json(*members.value));
  }
  FUZZ_CHECK(event_not_accepted(std::nullopt, *whole.value), text);
  if (!event.value) return 0;

  const Json& stored = *event.value;
  FUZZ_CHECK(stored.is_object() && stored.contains("type"), compact_json(stored));
  FUZZ_CHECK(json_equal(parse_json(compact_json(stored)), stored), compact_json(stored));
  if (const Json* command = json_find(stored, "command")) {
    FUZZ_CHECK(command->is_string() && parse_comment_command(command->get<std::string>()), compact_json(stored));
    FUZZ_CHECK(stored.value("request", false), compact_json(stored));
  }
  return 0;
}
