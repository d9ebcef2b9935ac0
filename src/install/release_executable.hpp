// The check that an extracted executable is a 64-bit little-endian ELF file
// for the wanted machine, before anything of it runs.
#pragma once

#include <cstdint>
#include <filesystem>

namespace tarv {

// Reads the first 20 bytes: "Truncated release executable" when there are
// fewer (a read error as cause); "Downloaded executable does not match the
// requested Linux architecture" for another class, byte order or machine.
void check_release_executable(const std::filesystem::path& path, std::uint16_t machine);

}  // namespace tarv
