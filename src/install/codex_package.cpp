/*
 * Installs the latest official Codex release under the home's tools directory. The release
 * metadata is reduced to a version, address, digest and size; the download must match these before
 * it is unpacked, and the unpacked package must then agree with the version and target, both in
 * its own JSON and when its executable is run. All of this happens in a staging directory, and
 * only the last step renames the package to its final name, so a failed check leaves no finished
 * install behind.
 */
#include "install/codex_package.hpp"

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "github/origins.hpp"
#include "install/archive_unpack.hpp"
#include "install/release_client.hpp"
#include "install/release_executable.hpp"
#include "install/release_files.hpp"
#include "install/release_install.hpp"
#include "install/release_target.hpp"
#include "install/release_version.hpp"
#include "util/bounded_read.hpp"
#include "util/error.hpp"
#include "util/ids.hpp"
#include "util/os_error.hpp"
#include "util/staging.hpp"

namespace tarv {

namespace {

constexpr std::string_view kTagPrefix = "rust-v";
constexpr std::string_view kDigestPrefix = "sha256:";
constexpr std::size_t kCodexMetadataCap = 4 * 1024 * 1024;
constexpr std::size_t kCodexPackageJsonCap = 1024 * 1024;
constexpr int kCodexDownloadTimeoutSeconds = 300;

// The digest is later compared as plain text without case folding, so upper-case digits are
// refused here.
bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Json read_codex_package_json(const std::filesystem::path& path) {
  std::optional<std::string> text;
  try {
    text = read_file_bounded(path, kCodexPackageJsonCap, FinalLink::kRefuse);
  } catch (const OsError& e) {
    throw OsError(e.code(), fmt::format(" at path {}", path.string()));
  }
  // An absent file is reported like a failed read, with the path in the message.
  if (!text) throw OsError(ENOENT, fmt::format(" at path {}", path.string()));
  return parse_json(*text);
}

}  // namespace

CodexRelease select_codex_release_asset(const Json& metadata, std::string_view target) {
  const Json& tag = json_member(metadata, "tag_name");
  if (!tag.is_string()) throw Error("Invalid official Codex release metadata");
  const std::string& tag_text = tag.get_ref<const std::string&>();
  if (!tag_text.starts_with(kTagPrefix)) throw Error("Invalid official Codex release tag");
  // The tag "rust-v1.2.3" gives version "1.2.3"; the full tag is still needed for the download
  // address.
  const std::string version = tag_text.substr(kTagPrefix.size());
  parse_release_version(version);
  if (json_member(metadata, "draft") == Json(true) || json_member(metadata, "prerelease") == Json(true)) {
    throw Error("Invalid official Codex release metadata");
  }
  const Json& assets = json_member(metadata, "assets");
  if (!assets.is_array()) throw Error("Invalid official Codex release assets");

  const std::string name = fmt::format("codex-package-{}.tar.gz", target);
  const Json* chosen = nullptr;
  // Counting on past the first match lets a duplicate name be refused just as a missing one is.
  std::size_t matches = 0;
  for (const Json& asset : assets) {
    if (json_member(asset, "name") != Json(name)) continue;
    ++matches;
    chosen = &asset;
  }
  if (matches != 1) throw Error("Official Codex package has no unique release asset");

  // The address is built here and the metadata must repeat it exactly, so the metadata cannot send
  // the download elsewhere.
  const std::string url = fmt::format("{}/openai/codex/releases/download/{}/{}", github_web_origin(), tag_text, name);
  const Json& address = json_member(*chosen, "browser_download_url");
  const Json& digest = json_member(*chosen, "digest");
  const Json& size = json_member(*chosen, "size");
  // The order matters: the type is tested before the string is borrowed, and the prefix before it
  // is cut off. A valid value is 71 characters long, 7 of prefix and 64 of digest.
  const bool valid_digest = digest.is_string() && digest.get_ref<const std::string&>().starts_with(kDigestPrefix) &&
                            is_lower_hex_digest(std::string_view(digest.get_ref<const std::string&>()).substr(kDigestPrefix.size()));
  // The sign is ruled out before the unsigned conversion, which would turn -1 into a huge number.
  const bool valid_size = size.is_number_integer() && json_is_non_negative_integer(size) &&
                          size.get<std::uint64_t>() >= 1 && size.get<std::uint64_t>() <= kReleaseExecutableLimit;
  if (address != Json(url) || !valid_digest || !valid_size) {
    throw Error("Official Codex package is missing a valid download URL, size, or published SHA-256 digest");
  }
  return CodexRelease{version, url, digest.get<std::string>().substr(kDigestPrefix.size()), size.get<std::uint64_t>()};
}

void check_codex_package_metadata(const Json& metadata, std::string_view version, std::string_view target) {
  const Json& layout = json_member(metadata, "layoutVersion");
  // The number must be stored as an integer, so 1.0 fails.
  const bool layout_ok = layout.is_number_integer() && layout.get<std::int64_t>() == 1;
  const std::pair<const char*, std::string_view> texts[] = {
      {"version", version},      {"target", target},
      {"variant", "codex"},      {"entrypoint", "bin/codex"},
      {"resourcesDir", "codex-resources"}, {"pathDir", "codex-path"},
  };
  bool texts_ok = true;
  for (const auto& [key, expected] : texts) {
    const Json& value = json_member(metadata, key);
    // Once one text fails, the short circuit keeps the result false and skips the remaining
    // comparisons; it also keeps a non-string from being borrowed as a string.
    texts_ok = texts_ok && value.is_string() && value.get_ref<const std::string&>() == expected;
  }
  if (!layout_ok || !texts_ok) throw Error("Codex package metadata does not match the requested release");
}

boost::asio::awaitable<std::filesystem::path> install_codex_package(std::filesystem::path home, ChildEnv codex_env) {
  const auto client = release_http_client(true, kCodexDownloadTimeoutSeconds);
  const std::string text = co_await fetch_release_text(github_api_origin() + "/repos/openai/codex/releases/latest",
                                                       kCodexMetadataCap, *client);
  const CodexRelease release = select_codex_release_asset(parse_json(text), kCodexTargetTriple);

  const std::filesystem::path tools = absolute_path(home) / "tools";
  ensure_plain_directory(tools);
  // Runs before this install creates its own staging directory under the same prefix, so the sweep
  // cannot meet it.
  remove_stale_staging(tools, ".codex-install-");
  // Staging inside the tools directory keeps the final rename within one directory tree, where it
  // needs no copying.
  const StagingDirectory staging(tools, ".codex-install-");
  const std::filesystem::path archive = staging.path() / "package.tar.gz";
  const DownloadedFile download = co_await download_release_file(release.url, archive, release.size, *client);
  // Checked before unpacking, so the unpacker only ever sees the published bytes.
  if (download.bytes != release.size || download.sha256 != release.sha256) {
    throw Error("Codex package SHA-256 checksum or size does not match the official release. Nothing was installed");
  }
  const std::filesystem::path package = staging.path() / "package";
  unpack_release_archive(archive, package, ArchiveKind::kCodexPackage);
  check_codex_package_metadata(read_codex_package_json(package / "codex-package.json"), release.version,
                               kCodexTargetTriple);
  const std::filesystem::path executable = package / "bin" / "codex";
  // The file is checked before the probe below runs it.
  check_release_executable(executable, kReleaseElfMachine);
  // The whole output must match, for example "codex-cli 1.2.3" for version 1.2.3.
  if (co_await probe_executable_version(executable, std::move(codex_env)) != "codex-cli " + release.version) {
    throw Error("Installed Codex executable reported an unexpected version");
  }

  // The 64 random bits become 16 zero-padded hex digits, so 255 ends the name in
  // "00000000000000ff". Installing the same version again thus gets a new directory instead of
  // colliding with the earlier one.
  std::uint64_t number = 0;
  secure_random_bytes(&number, sizeof number);
  const std::filesystem::path final_dir =
      tools / fmt::format("codex-{}-{}-{:016x}", release.version, kCodexTargetTriple, number);
  // Synced before the rename, so that the final name does not reach the disk ahead of the
  // package's entries.
  sync_directory(package);
  std::error_code ec;
  std::filesystem::rename(package, final_dir, ec);
  if (ec) throw OsError(ec.value(), fmt::format(" at path {}", final_dir.string()));
  // The rename changed this directory, so it is synced as well to make the new name last through a
  // crash.
  sync_directory(tools);
  // Built from the final directory, because the path probed above stopped existing with the
  // rename.
  co_return final_dir / "bin" / "codex";
}

}  // namespace tarv
