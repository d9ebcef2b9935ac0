/*
 * Pairs the builders of small JSON documents with the checks that read them back. A reader tests
 * the type or range of a field before it converts the value.
 */
#include "util/runtime_files.hpp"

#include <limits>

namespace tarv {

bool pid_field_equals(const Json& document, std::int64_t pid) {
  const Json& value = json_member(document, "pid");
  if (!value.is_number_integer()) return false;
  // The sign is tested before the cast: -1 would become 18446744073709551615 and equal a stored
  // number of that size.
  if (value.is_number_unsigned()) return pid >= 0 && value.get<std::uint64_t>() == static_cast<std::uint64_t>(pid);
  return value.get<std::int64_t>() == pid;
}

Json ready_document(std::int64_t pid, std::string_view version) {
  return Json{{"pid", pid}, {"version", version}};
}

bool ready_document_names(const Json& document, std::int64_t pid, std::string_view version) {
  const Json& stored = json_member(document, "version");
  return pid_field_equals(document, pid) && stored.is_string() && stored.get_ref<const std::string&>() == version;
}

Json acknowledgement_document(const RuntimeAcknowledgement& acknowledgement) {
  return Json{{"pid", acknowledgement.pid}, {"at", acknowledgement.at}};
}

std::optional<RuntimeAcknowledgement> read_acknowledgement(const Json& document) {
  // Values arrive unsigned, so `at` is capped at the largest signed 64-bit number; a larger one
  // would turn negative in the cast below.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto pid = json_uint_in_range(json_member(document, "pid"), 1, std::numeric_limits<std::int32_t>::max());
  const auto at = json_uint_in_range(json_member(document, "at"), 0, kMax);
  if (!pid || !at) return std::nullopt;
  return RuntimeAcknowledgement{static_cast<std::int64_t>(*pid), static_cast<std::int64_t>(*at)};
}

}  // namespace tarv
