// The official MCP TypeScript SDK client (tests/mcp_client, installed by
// scripts/test with npm ci) against tarv _inspection-mcp.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "fakes/tarv_process.hpp"
#include "inspection/fixture_repo.hpp"

namespace tarv::test {
namespace {

namespace fs = std::filesystem;

// The SDK client checks the answers itself in a Node process. This side only prepares the expected
// values and looks at the exit status and output.
TEST(McpClientTest, SdkClientReadsTheWholeComparison) {
  const fs::path client_dir = fs::path(TARV_SOURCE_DIR) / "tests" / "mcp_client";
  ASSERT_TRUE(fs::exists(client_dir / "node_modules" / "@modelcontextprotocol" / "sdk"))
      << "the MCP SDK is not installed: run npm ci in " << client_dir;
  TempDir dir;
  FixtureRepo fixture = make_fixture_repo(dir.path());
  // The diff comes from git over the same two commits. In `readFile` the final newline of the file
  // leaves an empty third line, so the text ends in "3: " with nothing after it. The name that is
  // not UTF-8 is expected with U+FFFD.
  const Json expected{
      {"diff", git_text(fixture, {"diff", "--no-ext-diff", "--no-textconv", "--no-renames", "--unified=5",
                                  fixture.base, fixture.head})},
      {"changed", Json::array({"bad-\uFFFD-name.txt", "bad.txt", "big.txt", "bin.dat", kDeepPath, "link", "old.txt",
                               "src/main.c", "sub", "unicode.txt"})},
      {"readFile", "1: a\n2: b\n3: "},
      {"search", fixture.head + ":src/main.c:2:// hello\n" + fixture.head + ":src/main.c:3:// -e hello\n"},
  };
  write_file(dir / "expected.json", compact_json(expected));

  // The child gets an explicit environment, and `env` needs PATH in it to find `node`, so a
  // fallback covers an unset PATH.
  const char* path = std::getenv("PATH");
  TarvRun run = run_program("/usr/bin/env",
                            {"node", (client_dir / "inspection_client.mjs").string(), tarv_binary().string(),
                             fixture.source.string(), (dir / "expected.json").string()},
                            {{"PATH", path != nullptr ? path : "/usr/bin:/bin"}, {"HOME", dir.path().string()}}, {},
                            std::chrono::seconds(120));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "ok\n");
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace tarv::test
