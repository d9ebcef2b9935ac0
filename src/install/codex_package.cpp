#include "install/codex_package.hpp"

#include <fmt/format.h>

#include "github/origins.hpp"
#include "install/release_install.hpp"
#include "operations/release_version.hpp"
#include "util/error.hpp"

namespace tarv {

namespace {

constexpr std::string_view kTagPrefix = "rust-v";
constexpr std::string_view kDigestPrefix = "sha256:";

bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

CodexRelease select_codex_release_asset(const Json& metadata, std::string_view target) {
  const Json& tag = json_member(metadata, "tag_name");
  if (!tag.is_string()) throw Error("Invalid official Codex release metadata");
  const std::string& tag_text = tag.get_ref<const std::string&>();
  if (!tag_text.starts_with(kTagPrefix)) throw Error("Invalid official Codex release tag");
  const std::string version = tag_text.substr(kTagPrefix.size());
  parse_release_version(version);
  if (json_member(metadata, "draft") == Json(true) || json_member(metadata, "prerelease") == Json(true)) {
    throw Error("Invalid official Codex release metadata");
  }
  const Json& assets = json_member(metadata, "assets");
  if (!assets.is_array()) throw Error("Invalid official Codex release assets");

  const std::string name = fmt::format("codex-package-{}.tar.gz", target);
  const Json* chosen = nullptr;
  std::size_t matches = 0;
  for (const Json& asset : assets) {
    if (json_member(asset, "name") != Json(name)) continue;
    ++matches;
    chosen = &asset;
  }
  if (matches != 1) throw Error("Official Codex package has no unique release asset");

  const std::string url = fmt::format("{}/openai/codex/releases/download/{}/{}", github_web_origin(), tag_text, name);
  const Json& address = json_member(*chosen, "browser_download_url");
  const Json& digest = json_member(*chosen, "digest");
  const Json& size = json_member(*chosen, "size");
  const bool valid_digest = digest.is_string() && digest.get_ref<const std::string&>().starts_with(kDigestPrefix) &&
                            is_lower_hex_digest(std::string_view(digest.get_ref<const std::string&>()).substr(kDigestPrefix.size()));
  const bool valid_size = size.is_number_integer() && json_is_non_negative_integer(size) &&
                          size.get<std::uint64_t>() >= 1 && size.get<std::uint64_t>() <= kReleaseExecutableLimit;
  if (address != Json(url) || !valid_digest || !valid_size) {
    throw Error("Official Codex package is missing a valid download URL, size, or published SHA-256 digest");
  }
  return CodexRelease{version, url, digest.get<std::string>().substr(kDigestPrefix.size()), size.get<std::uint64_t>()};
}

void check_codex_package_metadata(const Json& metadata, std::string_view version, std::string_view target) {
  const Json& layout = json_member(metadata, "layoutVersion");
  const bool layout_ok = layout.is_number_integer() && layout.get<std::int64_t>() == 1;
  const std::pair<const char*, std::string_view> texts[] = {
      {"version", version},      {"target", target},
      {"variant", "codex"},      {"entrypoint", "bin/codex"},
      {"resourcesDir", "codex-resources"}, {"pathDir", "codex-path"},
  };
  bool texts_ok = true;
  for (const auto& [key, expected] : texts) {
    const Json& value = json_member(metadata, key);
    texts_ok = texts_ok && value.is_string() && value.get_ref<const std::string&>() == expected;
  }
  if (!layout_ok || !texts_ok) throw Error("Codex package metadata does not match the requested release");
}

}  // namespace tarv
