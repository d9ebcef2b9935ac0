// tarv _inspection-mcp over pipes: the framing, the replies byte for byte,
// every tool on a fixture repository and every refusal.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/mcp_session.hpp"
#include "fakes/tarv_process.hpp"
#include "fakes/tool_standins.hpp"
#include "inspection/fixture_repo.hpp"
#include "process/process_test_support.hpp"
#include "util/unicode.hpp"

namespace tarv::test {
namespace {

namespace fs = std::filesystem;

// Runs the real server as a child process against a repository built anew for each test. fixture_
// is made inside dir_, so dir_ must stay declared first. Replies are mostly compared as text,
// which checks the order of members as well as their values.
class InspectionServerTest : public ::testing::Test {
 protected:
  InspectionServerTest() : fixture_(make_fixture_repo(dir_.path())) {}

  // HOME is the temporary directory, so nothing in the home of whoever runs the tests can change
  // the result. PATH is passed on so that the server finds the real git.
  std::map<std::string, std::string> env() const {
    return {{"PATH", std::getenv("PATH")}, {"HOME", dir_.path().string()}};
  }
  McpSession start() { return McpSession({"_inspection-mcp", fixture_.source.string()}, env()); }

  // arguments may be any JSON value, null included, so that malformed calls can be built too.
  static Json call(int id, const std::string& name, Json arguments) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                {"params", Json{{"name", name}, {"arguments", std::move(arguments)}}}};
  }
  // The members stand in the order in which the server writes them, with result before jsonrpc and
  // id, because the comparison is of bytes.
  static std::string success(int id, const std::string& text) {
    return compact_json(Json{{"result", Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}}},
                             {"jsonrpc", "2.0"},
                             {"id", id}});
  }
  // A tool that fails still answers with a result, marked by isError ahead of the content. The
  // JSON-RPC error member is kept for unsupported methods.
  static std::string failure(int id, const std::string& text) {
    return compact_json(Json{{"result", Json{{"isError", true},
                                             {"content", Json::array({Json{{"type", "text"}, {"text", text}}})}}},
                             {"jsonrpc", "2.0"},
                             {"id", id}});
  }
  // The content text of a successful reply.
  static std::string text_of(const std::string& reply) {
    Json parsed = Json::parse(reply);
    // Does not end the test by itself; the reply is printed so that the tool's error message can
    // be read in the log.
    EXPECT_FALSE(parsed["result"].contains("isError")) << reply;
    return parsed["result"]["content"][0]["text"];
  }

  TempDir dir_;
  FixtureRepo fixture_;
};

TEST_F(InspectionServerTest, AnswersTheProtocolByteForByte) {
  McpSession mcp = start();
  // The id is a string here and must come back as one.
  EXPECT_EQ(mcp.request(Json{{"jsonrpc", "2.0"}, {"id", "a"}, {"method", "initialize"}, {"params", Json::object()}}),
            R"({"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{}},)"
            R"("serverInfo":{"name":"tarv-inspection","version":"1.0.0"}},"jsonrpc":"2.0","id":"a"})");
  // A request without the jsonrpc member is answered all the same.
  EXPECT_EQ(mcp.request(Json{{"id", 7}, {"method", "ping"}}), R"({"result":{},"jsonrpc":"2.0","id":7})");

  // None of these gets a reply, and a tools/call without id runs nothing:
  // the next line is the answer to the ping that follows them.
  mcp.send("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
  mcp.send("{\"method\":\"tools/call\",\"params\":{\"name\":\"nothing\",\"arguments\":[]}}\n");
  // Seven lines: plain text, an empty one, one of blanks, two objects on one line, an array, a
  // string and an object cut short. None is a single JSON object, so each is skipped without a
  // reply.
  mcp.send("not json\n\n   \n{\"id\":1} {\"id\":2}\n[1,2]\n\"text\"\n{\"id\":3,\n");
  EXPECT_EQ(mcp.request(Json{{"id", 8}, {"method", "ping"}}), R"({"result":{},"jsonrpc":"2.0","id":8})");

  // Blanks before the object and a carriage return before the line feed are accepted.
  mcp.send("  {\"id\":9,\"method\":\"ping\"}\r\n");
  EXPECT_EQ(mcp.read_line(), R"({"result":{},"jsonrpc":"2.0","id":9})");
  // An id of null is still an id: the request gets a reply, unlike the messages above that have no
  // id at all.
  EXPECT_EQ(mcp.request(Json{{"id", nullptr}, {"method", "resources/list"}}),
            R"({"error":{"code":-32601,"message":"Unsupported method"},"jsonrpc":"2.0","id":null})");
  // An object as id is returned unchanged, and a missing method counts as an unsupported one, just
  // like the method that is a number below.
  EXPECT_EQ(mcp.request(Json{{"id", Json{{"x", 1}}}}),
            R"({"error":{"code":-32601,"message":"Unsupported method"},"jsonrpc":"2.0","id":{"x":1}})");
  EXPECT_EQ(mcp.request(Json{{"id", 10}, {"method", 5}}),
            R"({"error":{"code":-32601,"message":"Unsupported method"},"jsonrpc":"2.0","id":10})");

  // Fixes the names, descriptions and schemas that a client sees. The maxima 10000 and 200000 are
  // the ones quoted in the paging refusals of the next test, so a change to a limit has to be made
  // in both places.
  EXPECT_EQ(
      mcp.request(Json{{"id", 11}, {"method", "tools/list"}}),
      R"({"result":{"tools":[)"
      R"({"name":"list_files","description":"List tracked files or every changed path including deletions. )"
      R"(Follow nextOffset until null before treating the list as complete.","inputSchema":{"type":"object",)"
      R"("properties":{"prefix":{"type":"string"},"changed_only":{"type":"boolean"},)"
      R"("offset":{"type":"integer","minimum":0},"count":{"type":"integer","minimum":1,"maximum":10000}},)"
      R"("required":[],"additionalProperties":false}},)"
      R"({"name":"read_file","description":"Read numbered lines of a regular tracked file. Symlinks are never )"
      R"(followed.","inputSchema":{"type":"object","properties":{"path":{"type":"string"},)"
      R"("revision":{"enum":["head","base"]},"start":{"type":"integer"},"count":{"type":"integer"}},)"
      R"("required":["path"],"additionalProperties":false}},)"
      R"({"name":"diff","description":"Read the PR diff against its merge base. offset/count count Unicode )"
      R"(characters. Follow nextOffset until null to read the complete comparison. Discover paths independently )"
      R"(with list_files changed_only=true.","inputSchema":{"type":"object","properties":{"path":{"type":"string"},)"
      R"("offset":{"type":"integer","minimum":0},"count":{"type":"integer","minimum":1,"maximum":200000}},)"
      R"("required":[],"additionalProperties":false}},)"
      R"({"name":"search","description":"Search tracked source using a literal string. Does not execute )"
      R"(repository code.","inputSchema":{"type":"object","properties":{"text":{"type":"string"},)"
      R"("path":{"type":"string"}},"required":["text"],"additionalProperties":false}}]},"jsonrpc":"2.0","id":11})");

  // End of input is the normal way to stop: no further line, status 0 and nothing on the error
  // output.
  mcp.close_input();
  EXPECT_EQ(mcp.read_line(), std::nullopt);
  EXPECT_EQ(mcp.wait_exit(), 0);
  EXPECT_EQ(mcp.err(), "");
}

TEST_F(InspectionServerTest, RefusesBadToolCallsAndGoesOnServing) {
  // The two paging messages differ only in the largest count, which belongs to the tool.
  const std::string paging_list = "offset must be a nonnegative integer and count must be between 1 and 10000";
  const std::string paging_diff = "offset must be a nonnegative integer and count must be between 1 and 200000";
  const std::string search_text = "Search needs 1–1000 literal characters";
  // One message for a symbolic link, a gitlink, a directory, a missing path and a file that exists
  // only in the base commit.
  const std::string not_regular = "Only regular tracked files can be read";
  // params is the whole member, not just the arguments. The rows also fix the order of the checks:
  // an unknown tool whose arguments are a string is refused for its arguments, and only one with
  // acceptable arguments for its name.
  const struct {
    Json params;
    std::string message;
  } cases[] = {
      {Json(), "Invalid tool request"},
      {Json::array(), "Invalid tool request"},
      {Json{{"name", 5}}, "Invalid tool request"},
      {Json{{"arguments", Json::object()}}, "Invalid tool request"},
      {Json{{"name", "list_files"}, {"arguments", Json::array()}}, "Inspection arguments must be an object"},
      {Json{{"name", "no_such_tool"}, {"arguments", "x"}}, "Inspection arguments must be an object"},
      {Json{{"name", "start_review_task"}}, "Unknown inspection tool"},
      {Json{{"name", "list_files"}, {"arguments", Json{{"offset", -1}}}}, paging_list},
      {Json{{"name", "list_files"}, {"arguments", Json{{"count", 10001}}}}, paging_list},
      {Json{{"name", "diff"}, {"arguments", Json{{"offset", "3"}}}}, paging_diff},
      {Json{{"name", "diff"}, {"arguments", Json{{"count", 0}}}}, paging_diff},
      {Json{{"name", "list_files"}, {"arguments", Json{{"prefix", nullptr}}}}, "prefix must be a string"},
      {Json{{"name", "list_files"}, {"arguments", Json{{"changed_only", "true"}}}}, "changed_only must be a boolean"},
      {Json{{"name", "read_file"}, {"arguments", Json::object()}}, "Invalid repository path"},
      {Json{{"name", "read_file"}, {"arguments", Json{{"path", "/etc/passwd"}}}}, "Invalid repository path"},
      {Json{{"name", "read_file"}, {"arguments", Json{{"path", "src/../a.txt"}}}}, "Invalid repository path"},
      {Json{{"name", "read_file"}, {"arguments", Json{{"path", "src//main.c"}}}}, "Invalid repository path"},
      {Json{{"name", "read_file"}, {"arguments", Json{{"path", "src\\main.c"}}}}, "Invalid repository path"},
      {Json{{"name", "read_file"}, {"arguments", Json{{"path", "src/"}}}}, "Invalid repository path"},
      {Json{{"name", "read_file"}, {"arguments", Json{{"path", nullptr}}}}, "Invalid repository path"},
      {Json{{"name", "read_file"}, {"arguments", Json{{"path", "a.txt"}, {"revision", nullptr}}}},
       "revision must be head or base"},
      {Json{{"name", "read_file"}, {"arguments", Json{{"path", "a.txt"}, {"revision", "HEAD"}}}},
       "revision must be head or base"},
      {Json{{"name", "read_file"}, {"arguments", Json{{"path", "a.txt"}, {"start", "1"}}}},
       "Line start and count must be numbers"},
      {Json{{"name", "read_file"}, {"arguments", Json{{"path", "a.txt"}, {"count", nullptr}}}},
       "Line start and count must be numbers"},
      {Json{{"name", "read_file"}, {"arguments", Json{{"path", "link"}}}}, not_regular},
      {Json{{"name", "read_file"}, {"arguments", Json{{"path", "sub"}}}}, not_regular},
      {Json{{"name", "read_file"}, {"arguments", Json{{"path", "src"}}}}, not_regular},
      {Json{{"name", "read_file"}, {"arguments", Json{{"path", "missing.txt"}}}}, not_regular},
      {Json{{"name", "read_file"}, {"arguments", Json{{"path", "old.txt"}}}}, not_regular},
      {Json{{"name", "read_file"}, {"arguments", Json{{"path", "bin.dat"}}}}, "Binary file cannot be read as text"},
      {Json{{"name", "read_file"}, {"arguments", Json{{"path", "big.txt"}}}}, "Git output exceeds 2097152 bytes"},
      {Json{{"name", "diff"}, {"arguments", Json{{"path", nullptr}}}}, "Invalid repository path"},
      {Json{{"name", "search"}, {"arguments", Json::object()}}, search_text},
      {Json{{"name", "search"}, {"arguments", Json{{"text", ""}}}}, search_text},
      {Json{{"name", "search"}, {"arguments", Json{{"text", 5}}}}, search_text},
      {Json{{"name", "search"}, {"arguments", Json{{"text", std::string(1001, 'x')}}}}, search_text},
      {Json{{"name", "search"}, {"arguments", Json{{"text", std::string("a\0b", 3)}}}}, search_text},
      {Json{{"name", "search"}, {"arguments", Json{{"text", "x"}, {"path", "../x"}}}}, "Invalid repository path"},
  };
  // One session serves all the cases, so each reply also shows that the refusal before it did not
  // end the server or leave a stray line behind.
  McpSession mcp = start();
  int id = 0;
  for (const auto& c : cases) {
    ++id;
    Json request{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}};
    // A null in the table means that the request has no params member at all.
    if (!c.params.is_null()) request["params"] = c.params;
    EXPECT_EQ(mcp.request(request), failure(id, c.message)) << c.params.dump();
  }
  // 1,000 characters of four bytes each are within the limit.
  std::string smileys;
  // Makes 4,000 bytes, so a limit counted in bytes would refuse it, while 1,001 plain letters are
  // refused in the table above.
  for (int i = 0; i < 1000; ++i) smileys += "\U0001F600";
  // The fixture has no such run of this character, so the reply is an empty text: finding nothing
  // is a success, not an error.
  EXPECT_EQ(mcp.request(call(100, "search", Json{{"text", smileys}})), success(100, ""));
}

TEST_F(InspectionServerTest, ListsPathsByPage) {
  McpSession mcp = start();
  // Ten paths in byte order, which puts "bad-" before "bad." since '-' sorts ahead of '.'. The
  // invalid byte in the second name is shown as U+FFFD; the link and the gitlink are listed like
  // files.
  const std::vector<std::string> head_tree = {"a.txt", "bad-\uFFFD-name.txt", "bad.txt", "big.txt", "bin.dat",
                                   kDeepPath, "link", "src/main.c", "sub", "unicode.txt"};
  // next is JSON and not a number because the last page carries null there.
  auto page = [](int offset, int total, Json next, bool truncated, Json files) {
    return compact_json(Json{{"offset", offset}, {"total", total}, {"nextOffset", next}, {"truncated", truncated},
                             {"files", files}});
  };
  // Without arguments (and with null arguments) the first page of the head tree.
  Json no_arguments{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", Json{{"name", "list_files"}}}};
  EXPECT_EQ(mcp.request(no_arguments), success(1, page(0, 10, nullptr, false, head_tree)));
  EXPECT_EQ(mcp.request(call(2, "list_files", nullptr)), success(2, page(0, 10, nullptr, false, head_tree)));
  // An offset of 2.0 is taken as the integer 2 and printed as such. Three paths from offset 2 lead
  // to nextOffset 5, and truncated is true because five of the ten remain.
  EXPECT_EQ(mcp.request(call(3, "list_files", Json{{"offset", 2.0}, {"count", 3}, {"changed_only", false}})),
            success(3, page(2, 10, 5, true, Json::array({"bad.txt", "big.txt", "bin.dat"}))));
  // total counts the paths left after the prefix is applied: 1, not 10.
  EXPECT_EQ(mcp.request(call(4, "list_files", Json{{"prefix", "src/"}})),
            success(4, page(0, 1, nullptr, false, Json::array({"src/main.c"}))));
  // An offset equal to the total gives an empty page with a null nextOffset and no error.
  EXPECT_EQ(mcp.request(call(5, "list_files", Json{{"prefix", "src/"}, {"offset", 1}})),
            success(5, page(1, 1, nullptr, false, Json::array())));
  // Changed paths include the deletion and leave out the unchanged a.txt.
  EXPECT_EQ(mcp.request(call(6, "list_files", Json{{"changed_only", true}, {"offset", 5}})),
            success(6, page(5, 10, nullptr, false, Json::array({"link", "old.txt", "src/main.c", "sub", "unicode.txt"}))));
}

TEST_F(InspectionServerTest, ReadsNumberedLinesOfEitherRevision) {
  McpSession mcp = start();
  const struct {
    Json arguments;
    std::string text;
  } cases[] = {
      {Json{{"path", "a.txt"}}, "1: a\n2: b\n3: "},
      {Json{{"path", "a.txt"}, {"start", 0}, {"count", 0}}, "1: a\n2: b\n3: "},
      {Json{{"path", "src/main.c"}, {"revision", "base"}}, "1: int main() { return 0; }\n2: // hello\n3: "},
      {Json{{"path", "src/main.c"}, {"revision", "head"}, {"start", 2}, {"count", 1}}, "2: // hello"},
      {Json{{"path", "src/main.c"}, {"start", 2.7}, {"count", 1.9}}, "2: // hello"},
      {Json{{"path", "src/main.c"}, {"start", -5}, {"count", 900}},
       "1: int main() { return 1; }\n2: // hello\n3: // -e hello\n4: "},
      {Json{{"path", "src/main.c"}, {"count", -3}}, "1: int main() { return 1; }"},
      {Json{{"path", "src/main.c"}, {"start", 99}}, ""},
      {Json{{"path", "bad.txt"}}, "1: ok\uFFFDend\n2: "},
      {Json{{"path", kDeepPath}, {"unknown", true}}, "1: deep\n2: "},
  };
  int id = 0;
  for (const auto& c : cases) {
    ++id;
    // The arguments are printed on a mismatch because the id alone would not tell which row
    // failed.
    EXPECT_EQ(mcp.request(call(id, "read_file", c.arguments)), success(id, c.text)) << c.arguments.dump();
  }
  // The base revision does not have the new file; the listing's replaced
  // name is not the tracked one.
  EXPECT_EQ(mcp.request(call(50, "read_file", Json{{"path", "bad.txt"}, {"revision", "base"}})),
            failure(50, "Only regular tracked files can be read"));
  EXPECT_EQ(mcp.request(call(51, "read_file", Json{{"path", "bad-\uFFFD-name.txt"}})),
            failure(51, "Only regular tracked files can be read"));
}

TEST_F(InspectionServerTest, PagesTheDiffByCharacters) {
  McpSession mcp = start();
  // The expected text comes from git directly and is decoded in one piece, so a character that the
  // server cut between two reads would show up as a difference.
  const std::string whole = git_text(fixture_, {"diff", "--no-ext-diff", "--no-textconv", "--no-renames",
                                                "--unified=5", fixture_.base, fixture_.head});
  // Makes sure that the diff needs several pages; with a small one the loop below would prove
  // little.
  ASSERT_GT(whole.size(), 2097152u);
  ASSERT_NE(whole.find("ok\uFFFDend"), std::string::npos);  // an invalid byte is one character
  // The four-byte characters came through the decoding of the expected text intact.
  ASSERT_NE(whole.find("\U0001F600\n"), std::string::npos);

  std::string joined;
  std::uint64_t total = 0;
  // Held as JSON so that nextOffset can be assigned as it comes, with null ending the loop.
  Json offset = 0;
  int id = 0;
  while (!offset.is_null()) {
    // Follows nextOffset the way a client would. The diff has about 2.26 million characters, so
    // pages of 200,000 make twelve requests.
    Json page = Json::parse(text_of(mcp.request(call(++id, "diff", Json{{"offset", offset}, {"count", 200000}}))));
    EXPECT_EQ(page["offset"], offset);
    total = page["total"];
    joined += page["patch"].get<std::string>();
    offset = page["nextOffset"];
    // truncated must be true exactly when there is a next page.
    EXPECT_EQ(page["truncated"], !offset.is_null());
    // Ends the test if nextOffset ever fails to move on, which would otherwise loop for ever.
    ASSERT_LT(id, 100);
  }
  // Not EXPECT_EQ: gtest's line diff of two 2 MiB texts needs more memory than a machine has.
  EXPECT_TRUE(joined == whole) << "the pages differ from byte "
                               << std::mismatch(joined.begin(), joined.end(), whole.begin(), whole.end()).first -
                                      joined.begin();
  // total counts characters, not bytes: each group of three characters in unicode.txt takes 2 + 3
  // + 4 = 9 bytes but adds only 3.
  EXPECT_EQ(total, scalar_count(whole));

  const std::string one_path = git_text(fixture_, {"diff", "--no-ext-diff", "--no-textconv", "--no-renames",
                                                   "--unified=5", fixture_.base, fixture_.head, "--", "src/main.c"});
  Json page = Json::parse(text_of(mcp.request(call(200, "diff", Json{{"path", "src/main.c"}, {"count", 10}}))));
  // Compared as text, so the order of the members is checked too. Cutting at ten bytes equals ten
  // characters here because the diff header begins with plain ASCII.
  EXPECT_EQ(compact_json(page), compact_json(Json{{"offset", 0},
                                                  {"total", scalar_count(one_path)},
                                                  {"nextOffset", 10},
                                                  {"truncated", true},
                                                  {"patch", one_path.substr(0, 10)}}));
  // An offset far past the end is not refused: it gives an empty patch that is marked as the last
  // page.
  page = Json::parse(text_of(mcp.request(call(201, "diff", Json{{"path", "src/main.c"}, {"offset", 1000000}}))));
  EXPECT_EQ(page["patch"], "");
  EXPECT_EQ(page["nextOffset"], nullptr);
  EXPECT_EQ(page["truncated"], false);
}

TEST_F(InspectionServerTest, SearchesTheHeadRevisionLiterally) {
  McpSession mcp = start();
  const std::string& head = fixture_.head;
  // Each match is the full head revision, the path, the line number and the line, separated by
  // colons.
  EXPECT_EQ(mcp.request(call(1, "search", Json{{"text", "hello"}})),
            success(1, head + ":src/main.c:2:// hello\n" + head + ":src/main.c:3:// -e hello\n"));
  // A text that begins with a dash must reach git as the text to find and not as an option.
  EXPECT_EQ(mcp.request(call(2, "search", Json{{"text", "-e hello"}})),
            success(2, head + ":src/main.c:3:// -e hello\n"));
  // As a pattern the dot would match the "return 1" in src/main.c; taken literally it finds
  // nothing.
  EXPECT_EQ(mcp.request(call(3, "search", Json{{"text", "return ."}})), success(3, ""));  // not a pattern
  EXPECT_EQ(mcp.request(call(4, "search", Json{{"text", "hello"}, {"path", "a.txt"}})), success(4, ""));
  EXPECT_EQ(mcp.request(call(5, "search", Json{{"text", "gone"}})), success(5, ""));  // only in base
}

TEST_F(InspectionServerTest, GitFailuresAreToolErrors) {
  // The cast to unsigned char is required because toupper is undefined for negative values other
  // than EOF.
  auto upper_case = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  // This directory exists but is not a repository itself; git looks for one in the parents, not in
  // the repo.git below it. So git does start, and fails by itself.
  write_file(dir_ / "plain.json", compact_json(Json{{"dir", dir_.path().string()},
                                                    {"head", fixture_.head},
                                                    {"base", fixture_.base}}));
  write_file(dir_ / "missing.json", compact_json(Json{{"dir", (dir_ / "missing").string()},
                                                      {"head", fixture_.head},
                                                      {"base", fixture_.base}}));
  // The same commit in capitals: revisions are accepted in lower case only, although git would
  // resolve either.
  write_file(dir_ / "upper.json", compact_json(Json{{"dir", fixture_.repo.string()},
                                                    {"head", upper_case(fixture_.head)},
                                                    {"base", fixture_.base}}));
  // Valid JSON without the fields. The server starts all the same, and the lack shows only when a
  // tool asks for a field.
  write_file(dir_ / "array.json", "[]");

  McpSession plain({"_inspection-mcp", (dir_ / "plain.json").string()}, env());
  std::string text = Json::parse(plain.request(call(1, "list_files", Json::object())))["result"]["content"][0]["text"];
  // Only the beginning is compared, as the rest of the line is git's own wording. 128 is the
  // status git uses for fatal errors.
  EXPECT_EQ(text.rfind("Git exited with status 128: fatal: not a git repository", 0), 0u) << text;

  McpSession missing({"_inspection-mcp", (dir_ / "missing.json").string()}, env());
  // Same kind of source file, but the directory is refused before git is started, so the message
  // is the runner's and not git's.
  EXPECT_EQ(missing.request(call(1, "diff", Json::object())), failure(1, "Invalid Git repository directory"));
  McpSession upper({"_inspection-mcp", (dir_ / "upper.json").string()}, env());
  EXPECT_EQ(upper.request(call(1, "search", Json{{"text", "x"}})), failure(1, "Invalid Git revision"));
  McpSession array({"_inspection-mcp", (dir_ / "array.json").string()}, env());
  // diff asks for dir first and list_files for head, so the two calls name different fields. The
  // second one also shows that the session outlives the first error.
  EXPECT_EQ(array.request(call(1, "diff", Json::object())), failure(1, "Missing inspection field dir"));
  EXPECT_EQ(array.request(call(2, "list_files", Json::object())), failure(2, "Missing inspection field head"));
}

TEST_F(InspectionServerTest, RequestLinesUpToFourMebibytes) {
  McpSession mcp = start();
  std::string ping = R"({"id":1,"method":"ping"})";
  // The request takes 24 bytes, so 4,194,279 blanks and the line feed bring the line to exactly
  // 4,194,304 bytes. The limit therefore includes the line feed.
  std::string exact = ping + std::string(4194304 - ping.size() - 1, ' ') + "\n";
  ASSERT_TRUE(mcp.send(exact));
  EXPECT_EQ(mcp.read_line(), R"({"result":{},"jsonrpc":"2.0","id":1})");
  std::string over = R"({"id":2,"method":"ping"})";
  over += std::string(4194304 - over.size(), ' ') + "\n";  // one byte over, with its line feed
  // The result of send is not checked, since the server may stop reading before the whole line has
  // been written.
  mcp.send(over);
  // A line that is too long ends the server without a reply, unlike a malformed one, which it
  // skips.
  EXPECT_EQ(mcp.read_line(), std::nullopt);
  EXPECT_EQ(mcp.wait_exit(), 1);
  EXPECT_EQ(mcp.err(), "Error: MCP request exceeds 4 MiB\n");

  McpSession large = start();
  // No line feed is sent and the input stays open, so the server has to give up while still
  // reading and not wait for the end of the line.
  large.send(std::string(5000000, 'x'));
  EXPECT_EQ(large.wait_exit(), 1);
  EXPECT_EQ(large.err(), "Error: MCP request exceeds 4 MiB\n");
}

TEST_F(InspectionServerTest, AnswersAFinalRequestWithoutLineFeed) {
  McpSession mcp = start();
  // Nothing marks the end of this request until the input is closed; what has been read by then
  // counts as a line.
  mcp.send(R"({"id":1,"method":"ping"})");
  mcp.close_input();
  EXPECT_EQ(mcp.read_line(), R"({"result":{},"jsonrpc":"2.0","id":1})");
  EXPECT_EQ(mcp.read_line(), std::nullopt);
  EXPECT_EQ(mcp.wait_exit(), 0);
}

TEST_F(InspectionServerTest, StartUpReadsSourceAndContext) {
  // Writes a context file with the given max at job.settings.subagents.max and returns its path.
  // max is JSON so that the cases can pass an integer, a string or a fraction.
  auto context = [&](const std::string& name, Json max) {
    Json value{{"root", "x"}, {"job", Json{{"settings", Json{{"subagents", Json{{"max", max}}}}}}}};
    write_file(dir_ / name, compact_json(value));
    return (dir_ / name).string();
  };
  // On the second line the string takes columns 1 to 8 and the blank column 9, so the stray x is
  // at column 10, the position in the expected errors. The word in the string must not appear in
  // them.
  write_file(dir_ / "broken.json", "{\"dir\":\n\"SECRET\" x");
  const std::string source = fixture_.source.string();
  // none.json is never written, so both of its rows fail on opening the file. Of the max values
  // only the integer 2 counts as positive: the string "3" and the number 2.0 leave the server with
  // its inspection tools.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"_inspection-mcp", (dir_ / "none.json").string()}, 1, "Error: No such file or directory\n"},
      {{"_inspection-mcp", source, (dir_ / "none.json").string()}, 1, "Error: No such file or directory\n"},
      // Without a positive max the server runs with the inspection tools (and ends with the input).
      {{"_inspection-mcp", source, context("zero.json", 0)}, 0, ""},
      {{"_inspection-mcp", source, context("text.json", "3")}, 0, ""},
      {{"_inspection-mcp", source, context("float.json", 2.0)}, 0, ""},
      // A positive max loads the delegation state, which needs the review's id.
      {{"_inspection-mcp", source, context("two.json", 2)}, 1, "Error: Missing review ID\n"},
      // Neither file is quoted back when it is not JSON.
      {{"_inspection-mcp", (dir_ / "broken.json").string()}, 1, "Error: Invalid JSON at line 2, column 10\n"},
      {{"_inspection-mcp", source, (dir_ / "broken.json").string()}, 1, "Error: Invalid JSON at line 2, column 10\n"},
  };
  for (const auto& c : cases) {
    TarvRun run = run_tarv(c.args, env());
    EXPECT_EQ(run.status, c.status) << c.args.back();
    EXPECT_EQ(run.err, c.err) << c.args.back();
    // The error output alone carries messages. Standard output belongs to the protocol and stays
    // empty, as no request was sent.
    EXPECT_EQ(run.out, "");
  }
}

// Listing and search limits, on output that the git stand-in prints for one
// head revision each.
TEST_F(InspectionServerTest, ListingAndSearchLimits) {
  ToolStandins tools(dir_.path(), dir_ / "bin", {"git"});
  auto revision = [](char c) { return std::string(40, c); };
  std::string budget;  // 1,300 paths of 162 characters: 1,234 fit in 200,000
  // "p0000/" is 6 characters and the filler 156, which makes 162. 1,234 such paths take 199,908
  // characters and one more would take 200,070. Each path ends with a NUL, as in git's -z
  // listings.
  for (int i = 0; i < 1300; ++i) budget += fmt::format("p{:04}/{}", i, std::string(156, 'x')) + '\0';
  // Exactly 64 KiB, the longest path that is accepted; the rule for revision 3 adds one letter to
  // go over it.
  const std::string longest(65536, 'y');
  std::string accents;
  for (int i = 0; i < 150000; ++i) accents += "\u00e9";
  tools.add_rule("git", Json{{"has", {revision('1')}}, {"stdout", budget}});
  tools.add_rule("git", Json{{"has", {revision('2')}}, {"stdout", longest + '\0'}});
  tools.add_rule("git", Json{{"has", {revision('3')}}, {"stdout", longest + "y" + '\0'}});
  // The last name has no NUL after it, which marks a listing that was cut short.
  tools.add_rule("git", Json{{"has", {revision('4')}}, {"stdout", std::string("a\0b", 3)}});
  tools.add_rule("git", Json{{"has", {revision('5')}}, {"stdout", accents}});
  auto session = [&](char c) {
    const fs::path source = dir_ / fmt::format("source-{}.json", c);
    write_file(source, compact_json(Json{{"dir", dir_.path().string()}, {"head", revision(c)}, {"base", revision(c)}}));
    return std::make_unique<McpSession>(std::vector<std::string>{"_inspection-mcp", source.string()},
                                        std::map<std::string, std::string>{{"PATH", tools.path_value()},
                                                                           {"HOME", dir_.path().string()}});
  };

  auto budget_mcp = session('1');
  // No count is given, so the page is ended by its size in characters and not by a number of
  // paths.
  Json page = Json::parse(text_of(budget_mcp->request(call(1, "list_files", Json{{"offset", 10}}))));
  EXPECT_EQ(page["total"], 1300);
  // The budget applies to the page and not to the paths skipped: 10 + 1,234 = 1,244.
  EXPECT_EQ(page["nextOffset"], 1244);
  EXPECT_EQ(page["truncated"], true);
  ASSERT_EQ(page["files"].size(), 1234u);
  EXPECT_EQ(page["files"][0], fmt::format("p0010/{}", std::string(156, 'x')));

  // A path at the limit is returned whole.
  EXPECT_EQ(Json::parse(text_of(session('2')->request(call(1, "list_files", Json::object()))))["files"],
            Json::array({longest}));
  // One byte more refuses the whole listing; the path is neither cut nor left out.
  EXPECT_EQ(session('3')->request(call(1, "list_files", Json::object())), failure(1, "Repository path exceeds 64 KB"));
  // Asks for changed paths, so the check for an unfinished name is seen to cover that listing as
  // well. The complete name before it is not returned either.
  EXPECT_EQ(session('4')->request(call(1, "list_files", Json{{"changed_only", true}})),
            failure(1, "Incomplete Git path listing"));
  // Of the 150,000 characters found the reply keeps 100,000, which are 200,000 bytes here: the
  // limit counts characters, and the cut is not reported as an error.
  std::string first;
  for (int i = 0; i < 100000; ++i) first += "\u00e9";
  EXPECT_EQ(session('5')->request(call(1, "search", Json{{"text", "x"}})), success(1, first));
}

// SIGTERM during a search that git never finishes: no reply, status 0, and
// nothing of git's process group is left.
TEST_F(InspectionServerTest, SigtermDuringALongSearchKillsGit) {
  ToolStandins tools(dir_.path(), dir_ / "bin", {"git"});
  // The rule applies only to a call with grep among its arguments, which is how the search runs
  // git. That git then starts a child of its own and never ends.
  tools.add_rule("git", Json{{"has", {"grep"}}, {"grandchild", true}, {"hang", true}});
  McpSession mcp({"_inspection-mcp", fixture_.source.string()}, {{"PATH", tools.path_value()}, {"HOME", dir_.path().string()}});
  // Sent without waiting for an answer, because none will come.
  mcp.send(compact_json(call(1, "search", Json{{"text", "hello"}})) + "\n");
  const fs::path grandchildren = dir_ / ".fake-tools" / "grandchildren.txt";
  for (int i = 0; i < 1000 && !fs::exists(grandchildren); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Ends the test here if nothing was started, since the two reads below depend on the records.
  ASSERT_TRUE(fs::exists(grandchildren));
  // git leads its own process group, so the group id recorded for the call is also the id of its
  // process.
  const pid_t git = tools.calls("git").at(0)["pgid"];
  // stoi stops at the line feed after the number.
  const pid_t grandchild = std::stoi(read_file(grandchildren));

  ::kill(mcp.pid(), SIGTERM);
  // The output ends without any line, so the interrupted search gets neither a result nor an
  // error.
  EXPECT_EQ(mcp.read_line(), std::nullopt);
  EXPECT_EQ(mcp.wait_exit(), 0);
  EXPECT_EQ(mcp.err(), "");
  // The server has already ended by now, so both processes must have been killed by it; they are
  // waited for because their end may show a little later.
  EXPECT_TRUE(wait_until_gone(git));
  EXPECT_TRUE(wait_until_gone(grandchild));
}

}  // namespace
}  // namespace tarv::test
