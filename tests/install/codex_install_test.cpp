// Installation of the Codex package from a stand-in of GitHub's release
// metadata and download, with the stub release as the package's executable.
#include <filesystem>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "async_support.hpp"
#include "fakes/release_archives.hpp"
#include "fakes/routed_http_server.hpp"
#include "fakes/stub_release.hpp"
#include "fakes/tool_standins.hpp"
#include "install/codex_package.hpp"
#include "install/release_target.hpp"
#include "test_support.hpp"
#include "util/error.hpp"
#include "util/ids.hpp"
#include "util/staging.hpp"

namespace tarv {
namespace {

namespace fs = std::filesystem;

struct Package {
  std::string version = test::kStubCodexVersion;  // the release's tag and metadata
  Json metadata = {};                             // codex-package.json; null: matching the release
  std::string executable = {};                    // bin/codex; empty: the stub release
  std::int64_t size_delta = 0;                    // published size minus the real one
  bool wrong_digest = false;
};

class CodexInstallTest : public ::testing::Test {
 protected:
  // Publishes the package as the latest release and installs it: the
  // returned path, or the error's message.
  std::string install(Package package) {
    const std::string triple = kCodexTargetTriple;
    if (package.metadata.is_null()) {
      package.metadata = {{"layoutVersion", 1},       {"version", package.version},
                          {"target", triple},         {"variant", "codex"},
                          {"entrypoint", "bin/codex"}, {"resourcesDir", "codex-resources"},
                          {"pathDir", "codex-path"},   {"publisher", "ignored"}};
    }
    if (package.executable.empty()) package.executable = test::read_file(test::kStubReleasePath);
    const std::string archive = test::gzip_of(test::tar_of({
        {"bin/codex", AE_IFREG, package.executable},
        {"bin/codex-code-mode-host", AE_IFREG, "host"},
        {"codex-path/rg", AE_IFREG, "rg"},
        {"codex-resources/bwrap", AE_IFREG, "bwrap"},
        {"codex-package.json", AE_IFREG, package.metadata.dump()},
    }));
    const std::string tag = "rust-v" + package.version;
    const std::string name = fmt::format("codex-package-{}.tar.gz", triple);
    const std::string download_path = fmt::format("/openai/codex/releases/download/{}/{}", tag, name);
    const std::string digest = package.wrong_digest ? std::string(64, '0') : sha256_hex(archive);
    const Json release = {
        {"tag_name", tag},
        {"draft", false},
        {"prerelease", false},
        {"assets",
         {{{"name", "codex-package-other.tar.gz"}},
          {{"name", name},
           {"browser_download_url", host.url() + download_path},
           {"size", static_cast<std::int64_t>(archive.size()) + package.size_delta},
           {"digest", "sha256:" + digest}}}},
    };
    host.route("GET", "/repos/openai/codex/releases/latest", test::text_response(200, release.dump()));
    // The asset is served through a redirect, as GitHub does.
    test::FakeResponse moved = test::text_response(302, "");
    moved.headers.emplace_back("Location", host.url() + "/storage/package");
    host.route("GET", download_path, moved);
    host.route("GET", "/storage/package", test::text_response(200, archive, "application/octet-stream"));
    try {
      return test::run_async(io, install_codex_package(home.path(), child_base_env())).string();
    } catch (const Error& e) {
      return e.message();
    }
  }

  std::set<std::string> tools_entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(home / "tools")) names.insert(entry.path().filename().string());
    return names;
  }

  boost::asio::io_context io;
  test::RoutedHttpServer host;
  test::ScopedEnv api{"TARV_GITHUB_API_URL", host.url()};
  test::ScopedEnv web{"TARV_GITHUB_WEB_URL", host.url()};
  test::TempDir home;
};

TEST_F(CodexInstallTest, InstallsEachTimeIntoAFreshPackageDirectory) {
  const std::string first = install({});
  const std::string prefix = fmt::format("{}/tools/codex-{}-{}-", home.path().string(), test::kStubCodexVersion,
                                         kCodexTargetTriple);
  ASSERT_TRUE(first.starts_with(prefix)) << first;
  EXPECT_TRUE(first.ends_with("/bin/codex"));
  EXPECT_EQ(fs::path(first).parent_path().parent_path().filename().string().size(),
            fs::path(prefix).filename().string().size() + 16);
  EXPECT_EQ(test::read_file(fs::path(first).parent_path().parent_path() / "codex-path/rg"), "rg");
  EXPECT_EQ(fs::status(first).permissions() & fs::perms::all, fs::perms::owner_all);

  const std::string second = install({});
  ASSERT_TRUE(second.starts_with(prefix)) << second;
  EXPECT_NE(second, first);
  EXPECT_TRUE(fs::exists(first));
  EXPECT_EQ(tools_entries().size(), 2u);  // no staging left
}

// A partial download a killed run left goes with the next installation; the
// staging of a run still in progress stays.
TEST_F(CodexInstallTest, ALeftoverDownloadGoesButALiveRunsStays) {
  test::write_file(home / "tools" / ".codex-install-Left01" / "package.tar.gz", "partial");
  const StagingDirectory live(home / "tools", ".codex-install-");
  test::write_file(live.path() / "package.tar.gz", "in progress");
  ASSERT_TRUE(install({}).starts_with(home.path().string())) << "install failed";
  EXPECT_FALSE(fs::exists(home / "tools" / ".codex-install-Left01"));
  EXPECT_TRUE(fs::exists(live.path() / "package.tar.gz"));
}

TEST_F(CodexInstallTest, RefusalsLeaveNothingUnderTools) {
  const std::string mismatch =
      "Codex package SHA-256 checksum or size does not match the official release. Nothing was installed";
  const std::string other_release = "Codex package metadata does not match the requested release";
  Json layout2 = {{"layoutVersion", 2}, {"version", test::kStubCodexVersion}, {"target", kCodexTargetTriple},
                  {"variant", "codex"}, {"entrypoint", "bin/codex"}, {"resourcesDir", "codex-resources"},
                  {"pathDir", "codex-path"}};
  Json other_target = layout2;
  other_target["layoutVersion"] = 1;
  other_target["target"] = "riscv64gc-unknown-linux-musl";
  const std::string newer = "9.9.9";
  Json newer_metadata = other_target;
  newer_metadata["target"] = kCodexTargetTriple;
  newer_metadata["version"] = newer;
  const struct {
    const char* what;
    Package package;
    std::string message;
  } cases[] = {
      {"layout 2", {.metadata = layout2}, other_release},
      {"other target", {.metadata = other_target}, other_release},
      {"published size larger", {.size_delta = 1}, mismatch},
      {"published size smaller", {.size_delta = -1}, "Release exceeds its size limit"},
      {"other digest", {.wrong_digest = true}, mismatch},
      {"not an executable of this machine", {.executable = "#!/bin/sh\necho codex-cli 1.2.3\n"},
       "Downloaded executable does not match the requested Linux architecture"},
      {"short executable", {.executable = "\x7f" "ELF"}, "Truncated release executable"},
      {"another version", {.version = newer, .metadata = newer_metadata},
       "Installed Codex executable reported an unexpected version"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(install(c.package), c.message) << c.what;
    EXPECT_TRUE(tools_entries().empty()) << c.what;
  }
}

}  // namespace
}  // namespace tarv
