#include "util/large_json.hpp"

#include <simdjson.h>

namespace tarv {

static_assert(kLargeJsonPadding >= simdjson::SIMDJSON_PADDING);

namespace {

namespace dom = simdjson::dom;

// A parser keeps its buffers (about 14 bytes per byte of text) for the next
// document; each thread keeps one for texts up to this size, and larger texts
// get a parser of their own that is freed with them.
constexpr std::size_t kKeptParserCapacity = 64 * 1024;

// Values as parse_json gives them: non-negative integers unsigned, negative
// ones signed, objects in text order with a repeated key keeping its first
// place and its last value. `wanted` as in parse_large_json.
Json to_json(const dom::element& element, const Json& wanted) {
  switch (element.type()) {
    case dom::element_type::OBJECT: {
      Json object = Json::object();
      for (const dom::key_value_pair field : dom::object(element)) {
        if (wanted.is_null()) {
          object[std::string(field.key)] = to_json(field.value, wanted);
        } else if (const Json* inner = json_find(wanted, field.key)) {
          object[std::string(field.key)] = to_json(field.value, *inner);
        }
      }
      return object;
    }
    case dom::element_type::ARRAY: {
      Json array = Json::array();
      for (const dom::element item : dom::array(element)) array.push_back(to_json(item, nullptr));
      return array;
    }
    case dom::element_type::STRING:
      return std::string(std::string_view(element));
    case dom::element_type::INT64: {
      const auto value = std::int64_t(element);
      if (value >= 0) return static_cast<std::uint64_t>(value);
      return value;
    }
    case dom::element_type::UINT64:
      return std::uint64_t(element);
    case dom::element_type::DOUBLE:
      return double(element);
    case dom::element_type::BOOL:
      return bool(element);
    case dom::element_type::NULL_VALUE:
      break;
  }
  return nullptr;
}

// None when simdjson refuses the text (or cannot make room for it).
std::optional<Json> parse_with(dom::parser& parser, const std::string& text, const Json& wanted) {
  dom::element root;
  if (parser.parse(text).get(root) != simdjson::SUCCESS) return std::nullopt;
  return to_json(root, wanted);
}

}  // namespace

Json parse_large_json(const std::string& text, const Json& wanted) {
  std::optional<Json> value;
  if (text.starts_with("\xEF\xBB\xBF")) {
    // Not JSON text; some simdjson versions skip it, the program's reader
    // below refuses it.
  } else if (text.size() <= kKeptParserCapacity) {
    struct KeptParser {
      dom::parser parser{kKeptParserCapacity};
      // Unallocated, the parser would take simdjson's own depth limit.
      bool ready = parser.allocate(kKeptParserCapacity, kJsonMaxDepth) == simdjson::SUCCESS;
    };
    thread_local KeptParser kept;
    if (kept.ready) value = parse_with(kept.parser, text, wanted);
  } else {
    dom::parser own(text.size());
    if (own.allocate(text.size(), kJsonMaxDepth) == simdjson::SUCCESS) value = parse_with(own, text, wanted);
  }
  // What simdjson refuses (at most kJsonMaxDepth levels, as above) gets the
  // program's own answer: its error text, or the value it reads.
  if (!value) return parse_json(text);
  return std::move(*value);
}

}  // namespace tarv
