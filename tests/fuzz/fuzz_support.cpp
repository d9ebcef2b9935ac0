/*
 * Gives fuzz targets their input cutting, scratch directories, whole-file access and failure
 * report. A broken check or a failed write aborts instead of throwing, so a target's own catch
 * blocks cannot swallow it.
 */
#include "fuzz_support.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tarv::fuzz {

void invariant_broken(const char* condition, const char* file, int line, std::string_view detail) {
  // The precision bounds the read, as a string_view need not end in NUL, and caps the detail at
  // 2000 bytes.
  std::fprintf(stderr, "\nInvariant broken at %s:%d: %s\n  %.*s\n", file, line, condition,
               static_cast<int>(std::min<std::size_t>(detail.size(), 2000)), detail.data());
  std::fflush(stderr);
  std::abort();
}

std::uint8_t InputReader::byte() {
  if (rest_.empty()) return 0;
  const auto value = static_cast<std::uint8_t>(rest_.front());
  rest_.remove_prefix(1);
  return value;
}

std::string_view InputReader::until(char separator) {
  const std::size_t at = rest_.find(separator);
  std::string_view piece = rest_.substr(0, at);
  // The separator is dropped: "ab\ncd" cut at '\n' gives "ab" and leaves "cd". Without one, the
  // whole rest is taken.
  rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 1);
  return piece;
}

const std::filesystem::path& scratch_root() {
  static const std::filesystem::path root = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarv-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::filesystem::path made = pattern;
    // Registered once, with the static's initialisation. abort skips exit handlers, so the scratch
    // files survive a failure.
    std::atexit([] { std::error_code ec; std::filesystem::remove_all(scratch_root(), ec); });
    return made;
  }();
  return root;
}

std::filesystem::path fresh_scratch(const std::string& name) {
  const std::filesystem::path dir = scratch_root() / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directory(dir);
  return dir;
}

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_whole(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

}  // namespace tarv::fuzz
