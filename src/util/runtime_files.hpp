// The files through which a running runtime answers other processes, in the
// home directory: ready.json ({pid, version}) once it runs, drained.json and
// undrained.json ({pid, at}, epoch milliseconds) to acknowledge a drain and a
// resume. Their writer and readers share the names and shapes here. Beside
// them, update-drain.json names the update that owns a drain (update_drain).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "util/json.hpp"

namespace tarv {

inline constexpr std::string_view kReadyFile = "ready.json";
inline constexpr std::string_view kDrainedFile = "drained.json";
inline constexpr std::string_view kUndrainedFile = "undrained.json";
inline constexpr std::string_view kUpdateDrainFile = "update-drain.json";

// True when the document's `pid` is a JSON integer equal to pid (a text, a
// fraction or another number is not). Also the test of worker-status.json.
bool pid_field_equals(const Json& document, std::int64_t pid);

Json ready_document(std::int64_t pid, std::string_view version);

// True when a ready.json document names this process id and version.
bool ready_document_names(const Json& document, std::int64_t pid, std::string_view version);

struct RuntimeAcknowledgement {
  std::int64_t pid = 0;
  std::int64_t at = 0;
};

Json acknowledgement_document(const RuntimeAcknowledgement& acknowledgement);

// The acknowledgement in a drained.json or undrained.json document; none
// when `pid` or `at` is not an integer of its range.
std::optional<RuntimeAcknowledgement> read_acknowledgement(const Json& document);

}  // namespace tarv
