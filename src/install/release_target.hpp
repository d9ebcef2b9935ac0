// What a release must be built for, from the architecture this program is
// built for: the word in archive and package names, the ELF machine number of
// its executables and the Codex package's target triple.
#pragma once

#include <cstdint>

namespace tarv {

#if defined(__aarch64__)
inline constexpr const char* kReleaseArchWord = "arm64";
inline constexpr std::uint16_t kReleaseElfMachine = 183;  // EM_AARCH64
inline constexpr const char* kCodexTargetTriple = "aarch64-unknown-linux-musl";
inline constexpr const char* kCloudflaredArchWord = "arm64";
#elif defined(__x86_64__)
inline constexpr const char* kReleaseArchWord = "amd64";
inline constexpr std::uint16_t kReleaseElfMachine = 62;  // EM_X86_64
inline constexpr const char* kCodexTargetTriple = "x86_64-unknown-linux-musl";
inline constexpr const char* kCloudflaredArchWord = "amd64";
#else
#error "No release target for this architecture"
#endif

}  // namespace tarv
