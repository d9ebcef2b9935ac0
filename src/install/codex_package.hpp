// What of the Codex project's release metadata and of a downloaded Codex
// package is trusted: one asset with the expected name, address, size and
// published digest, and a package that describes exactly that release.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "process/child_env.hpp"
#include "util/json.hpp"

namespace tarv {

struct CodexRelease {
  std::string version;  // the tag without "rust-v"
  std::string url;      // the expected download address, never a redirected one
  std::string sha256;   // 64 lowercase hex digits
  std::uint64_t size = 0;
};

// The one asset "codex-package-{target}.tar.gz" of a stable, published
// release, checked against the address the web origin gives it.
CodexRelease select_codex_release_asset(const Json& metadata, std::string_view target);

// codex-package.json must name this release and layout exactly: "Codex
// package metadata does not match the requested release".
void check_codex_package_metadata(const Json& metadata, std::string_view version, std::string_view target);

// Installs the latest official Codex package for this machine under
// HOME/tools/codex-{version}-{target}-{16 hex} after every check passed, in one
// rename; a failure leaves nothing under tools. Returns the absolute path of
// the package's bin/codex. Its `--version` runs with `codex_env`, the
// environment of every Codex child, so that it writes only to Tarv's Codex home.
boost::asio::awaitable<std::filesystem::path> install_codex_package(std::filesystem::path home, ChildEnv codex_env);

}  // namespace tarv
