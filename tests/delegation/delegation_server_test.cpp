// tarv _inspection-mcp with a delegation context, over pipes: the tool list
// and the delegation tools through the server.
#include <gtest/gtest.h>

#include "delegation_support.hpp"
#include "fakes/mcp_session.hpp"
#include "test_support.hpp"

namespace tarv::test {
namespace {

namespace fs = std::filesystem;

// The caller picks the id and keeps it distinct per request; the reply's result is then unpacked
// by tool_value.
Json call(int id, const std::string& name, Json arguments) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
              {"params", Json{{"name", name}, {"arguments", std::move(arguments)}}}};
}

// The tool's value from a reply; `failed` tells which kind of result is expected.
Json tool_value(const std::string& reply, bool failed = false) {
  Json result = Json::parse(reply)["result"];
  // A mismatch is reported with the whole reply but does not stop the test, so the lines below
  // still run.
  EXPECT_EQ(result.contains("isError"), failed) << reply;
  const std::string text = result["content"][0]["text"];
  // A successful tool puts JSON text inside the JSON reply, hence the second parse. A failure
  // carries a plain sentence, which would not parse and is returned as a JSON string.
  return failed ? Json(text) : Json::parse(text);
}

TEST(DelegationServer, ListsAndServesTheDelegationTools) {
  TempDir dir;
  // The directory need not exist, since the file tools are listed here but not called.
  write_file(dir.path() / "source.json", R"({"dir":"/nowhere"})");
  write_file(dir.path() / "context.json",
             compact_json(delegation_context(dir.path(), Json{{"subagents", Json{{"mode", "inherit"}, {"max", 2}}}})));
  McpSession mcp({"_inspection-mcp", (dir.path() / "source.json").string(), (dir.path() / "context.json").string()},
                 {{"PATH", std::getenv("PATH")}, {"HOME", dir.path().string()}});

  Json tools = Json::parse(mcp.request(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}))["result"]["tools"];
  std::vector<std::string> names;
  for (const Json& tool : tools) names.push_back(tool["name"]);
  // The comparison includes the order, and the index 5 and the loop start 4 below depend on it:
  // the four inspection tools take indexes 0 to 3.
  EXPECT_EQ(names, (std::vector<std::string>{"list_files", "read_file", "diff", "search", "start_review_task",
                                             "review_task_status", "resume_review_task", "restart_review_task",
                                             "wait_review_task"}));
  EXPECT_EQ(tools[5], (Json{{"name", "review_task_status"},
                            {"description",
                             "Read saved delegated task states and complete reports. Paused tasks need explicit resume."},
                            {"inputSchema", Json{{"type", "object"},
                                                 {"properties", Json{{"id", Json{{"type", "string"}}}}},
                                                 {"required", Json::array()},
                                                 {"additionalProperties", false}}}}));
  for (std::size_t i = 4; i < tools.size(); ++i) EXPECT_EQ(tools[i]["inputSchema"]["additionalProperties"], false);

  // One extra argument is enough for refusal even though the task text is present.
  EXPECT_EQ(tool_value(mcp.request(call(2, "start_review_task", Json{{"task", "x"}, {"model", "m"}})), true),
            "Unsupported delegated-task arguments; model and reasoning are controlled by Tarv");
  Json status = tool_value(mcp.request(call(3, "start_review_task", Json{{"task", "Check the parser"}})));
  EXPECT_EQ(status["state"], "running");
  const std::string id = status["id"];
  // Waiting blocks until the run ends or 30 seconds pass; a plain status call here could still see
  // "running".
  Json waited = tool_value(mcp.request(call(4, "wait_review_task", Json{{"id", id}, {"timeoutMs", 30000}})));
  EXPECT_EQ(waited["state"], "paused");
  EXPECT_TRUE(fs::exists(dir.path() / "reviews" / "job1" / "tasks" / (id + ".json")));
  // End of input is what tells the server to finish, so it must come before the wait for its exit.
  mcp.close_input();
  EXPECT_EQ(mcp.wait_exit(), 0);
}

}  // namespace
}  // namespace tarv::test
