// What a downloaded release is checked against: the checksum list, the Codex
// project's release metadata and the package's own description.
#include <string>

#include <gtest/gtest.h>

#include "install/codex_package.hpp"
#include "install/release_checksum.hpp"
#include "util/error.hpp"

namespace tarv {
namespace {

template <class Fn>
std::string failure_of(Fn&& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

const std::string kDigest(64, 'a');
const std::string kName = "tarv-v0.4.0-linux-arm64.tar.gz";

TEST(ReleaseChecksum, ExactlyOneLineMustNameTheFileWithItsDigest) {
  const std::string other = std::string(64, 'b') + "  other.tar.gz\n";
  const std::string ok;
  const std::string failed = "Tarv release checksum verification failed";
  struct Case {
    std::string list;
    std::string error;
  };
  const Case cases[] = {
      {other + kDigest + "  " + kName + "\n", ok},
      {std::string(64, 'A') + "  " + kName, ok},
      {kDigest + " *" + kName + "\r\n", ok},
      {kDigest + "  " + kName + "\n" + kDigest + "  " + kName + "\n", failed},  // twice, even identical
      {kDigest + "  " + kName + ".sig\n", failed},                               // another file
      {kDigest + "\t " + kName + "\n", failed},
      {std::string(64, 'b') + "  " + kName + "\n", failed},
      {std::string(63, 'a') + "g  " + kName + "\n", failed},
      {other, failed},
      {"", failed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of([&] { verify_release_checksum(c.list, kName, kDigest); }), c.error) << c.list;
  }
  EXPECT_NE(failure_of([&] { verify_release_checksum("\xff\n" + kDigest + "  " + kName, kName, kDigest); }), "");
}

Json codex_release(const Json& asset_changes = Json::object()) {
  const std::string name = "codex-package-aarch64-unknown-linux-musl.tar.gz";
  Json asset{{"name", name},
             {"browser_download_url", "https://github.com/openai/codex/releases/download/rust-v1.2.3/" + name},
             {"size", 1000},
             {"digest", "sha256:" + std::string(64, 'c')}};
  for (const auto& [key, value] : asset_changes.items()) asset[key] = value;
  return Json{{"tag_name", "rust-v1.2.3"}, {"draft", false}, {"prerelease", false},
              {"assets", Json::array({Json{{"name", "other.zip"}}, asset})}};
}

TEST(CodexReleaseAsset, OnlyTheOnePinnedAssetIsTrusted) {
  const CodexRelease release = select_codex_release_asset(codex_release(), "aarch64-unknown-linux-musl");
  EXPECT_EQ(release.version, "1.2.3");
  EXPECT_EQ(release.url,
            "https://github.com/openai/codex/releases/download/rust-v1.2.3/codex-package-aarch64-unknown-linux-musl.tar.gz");
  EXPECT_EQ(release.sha256, std::string(64, 'c'));
  EXPECT_EQ(release.size, 1000u);

  const std::string invalid_asset =
      "Official Codex package is missing a valid download URL, size, or published SHA-256 digest";
  Json twice = codex_release();
  twice["assets"].push_back(twice["assets"][1]);
  Json draft = codex_release();
  draft["prerelease"] = true;
  Json tag = codex_release();
  tag["tag_name"] = "v1.2.3";
  Json unstable = codex_release();
  unstable["tag_name"] = "rust-v1.2.3-alpha.1";
  Json no_assets = codex_release();
  no_assets["assets"] = Json::object();
  struct Case {
    Json metadata;
    std::string error;
  };
  const Case cases[] = {
      {twice, "Official Codex package has no unique release asset"},
      {codex_release({{"name", "codex-package-x86_64-unknown-linux-musl.tar.gz"}}),
       "Official Codex package has no unique release asset"},
      {draft, "Invalid official Codex release metadata"},
      {Json::object(), "Invalid official Codex release metadata"},
      {tag, "Invalid official Codex release tag"},
      {unstable, "Invalid stable Tarv release version: 1.2.3-alpha.1"},
      {no_assets, "Invalid official Codex release assets"},
      {codex_release({{"digest", "sha256:" + std::string(64, 'C')}}), invalid_asset},
      {codex_release({{"digest", std::string(64, 'c')}}), invalid_asset},
      {codex_release({{"size", 0}}), invalid_asset},
      {codex_release({{"size", 536870913}}), invalid_asset},
      {codex_release({{"size", 10.0}}), invalid_asset},
      {codex_release({{"browser_download_url",
                       "https://github.com/OpenAI/codex/releases/download/rust-v1.2.3/"
                       "codex-package-aarch64-unknown-linux-musl.tar.gz"}}),
       invalid_asset},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of([&] { select_codex_release_asset(c.metadata, "aarch64-unknown-linux-musl"); }), c.error)
        << c.metadata.dump();
  }
}

TEST(CodexPackageMetadata, MustDescribeTheRequestedRelease) {
  const Json good = Json::parse(R"({"layoutVersion":1,"version":"1.2.3","target":"t","variant":"codex",
    "entrypoint":"bin/codex","resourcesDir":"codex-resources","pathDir":"codex-path","extra":true})");
  EXPECT_EQ(failure_of([&] { check_codex_package_metadata(good, "1.2.3", "t"); }), "");
  const std::string mismatch = "Codex package metadata does not match the requested release";
  for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{
           {"layoutVersion", 2}, {"layoutVersion", 1.0}, {"target", "u"}, {"version", "1.2.4"}, {"pathDir", nullptr}}) {
    Json changed = good;
    changed[key] = value;
    EXPECT_EQ(failure_of([&] { check_codex_package_metadata(changed, "1.2.3", "t"); }), mismatch) << key;
  }
}

}  // namespace
}  // namespace tarv
