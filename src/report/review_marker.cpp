/*
 * Hides a job's identity in a review as base64url JSON inside an HTML comment, which GitHub does
 * not display, and reads it back. Writing copies members as they are, while reading refuses wrong
 * types, so a caller of the parser can take a present member as a string, or as null for model and
 * effort.
 */
#include "report/review_marker.hpp"

#include <re2/re2.h>

#include "util/base64.hpp"

namespace tarv {
namespace {

void copy_member(Json& out, std::string_view name, const Json& from, std::string_view key) {
  if (const Json* value = json_find(from, key)) out[std::string(name)] = *value;
}

}  // namespace

Json review_marker_data(const Json& job) {
  Json data = Json::object();
  const Json* comparison = json_find(job, "comparison");
  const Json* settings = json_find(job, "settings");
  // Stands in for a missing comparison or settings, whose members are then left out.
  const Json none;
  copy_member(data, "job", job, "id");
  copy_member(data, "head", comparison ? *comparison : none, "head");
  copy_member(data, "base", comparison ? *comparison : none, "base");
  copy_member(data, "target", comparison ? *comparison : none, "target");
  copy_member(data, "guidance", job, "guidanceFingerprint");
  copy_member(data, "model", settings ? *settings : none, "model");
  copy_member(data, "effort", settings ? *settings : none, "effort");
  return data;
}

std::string render_review_marker(const Json& data) {
  // The base64url alphabet has no ">", so no value in the data can close the comment early.
  return std::string(kReviewMarkerPrefix) + base64url_encode(compact_json(data)) + " -->";
}

std::optional<Json> parse_review_marker(std::string_view text) {
  // Repeats kReviewMarkerPrefix as literal text; both must change together, or written markers are
  // no longer found.
  static const RE2 pattern("<!-- tarv-review:v1 ([A-Za-z0-9_-]+) -->");
  std::string payload;
  if (!RE2::PartialMatch(text, pattern, &payload)) return std::nullopt;
  const std::optional<std::string> bytes = base64url_decode(payload);
  if (!bytes) return std::nullopt;
  Json data;
  try {
    data = parse_json(*bytes);
  } catch (const std::exception&) {
    return std::nullopt;  // a foreign or edited marker reads as none
  }
  if (!data.is_object()) return std::nullopt;
  for (const char* key : {"job", "head", "base", "target", "guidance"}) {
    const Json* value = json_find(data, key);
    // An absent member is accepted; only a present one of another type rejects the marker.
    if (value != nullptr && !value->is_string()) return std::nullopt;
  }
  for (const char* key : {"model", "effort"}) {
    const Json* value = json_find(data, key);
    if (value != nullptr && !value->is_string() && !value->is_null()) return std::nullopt;
  }
  return data;
}

}  // namespace tarv
