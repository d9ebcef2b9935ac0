#pragma once

namespace tarv {
// The program's own release version.
inline constexpr const char* kVersion = TARV_VERSION;
}  // namespace tarv
