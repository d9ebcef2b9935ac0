// Whether a running runtime can be drained by signal and later recognised:
// read from runtime.lock, ready.json and worker-status.json only, never
// written and never asked of the runtime itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarv {

struct DrainOwner {
  std::optional<std::string> start;  // runtime.lock's `start`, when text
  std::int32_t pid = 0;
  bool draining = false;  // its worker was already draining
};

// "1.2.3" as numbers; nullopt when a part is empty, not ASCII digits (one
// leading "+" allowed) or beyond 64 bits.
std::optional<std::vector<std::uint64_t>> parse_version_parts(std::string_view text);

// True when ready.json names pid and a three-part version of at least 0.3.0,
// the first with native drain control. A missing file is false; an
// unreadable one throws.
bool read_ready_file(const std::filesystem::path& home, std::int32_t pid);

// The live runtime holding runtime.lock, or nullopt when there is none.
// Throws when it cannot drain natively or its worker status does not name it.
std::optional<DrainOwner> check_drain_ownership(const std::filesystem::path& home);

// True when the runtime holding runtime.lock now is the owner's very process
// (same pid and the same `start`, or both without one).
bool runtime_lock_started(const std::filesystem::path& home, const DrainOwner& owner);

}  // namespace tarv
