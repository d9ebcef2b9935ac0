// One JSON-RPC line to the inspection server, with git answering fuzzed
// bytes: a request with an id gets exactly one well-formed reply naming that
// id, anything else none, and the reply does not depend on the chunks git's
// output arrives in. The shutdown listener listens to no signal here, so a
// live search stops on SIGTERM as usual.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include <boost/asio/io_context.hpp>

#include "async/signals.hpp"
#include "fuzz_support.hpp"
#include "git_stub.hpp"
#include "inspection/inspection_server.hpp"
#include "inspection/inspection_tools.hpp"
#include "process/raw_fd_stream.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"

using namespace tarv;
using fuzz::git_script;

namespace {

std::string serve_once(const std::string& line, const std::vector<std::string>& replies,
                       std::vector<std::size_t> chunks) {
  git_script() = {};
  git_script().replies = replies;
  git_script().chunks = std::move(chunks);
  const auto dir = fuzz::fresh_scratch("inspection");
  fuzz::write_whole(dir / "in", line);
  fuzz::write_whole(dir / "out", "");
  const int in = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open((dir / "out").c_str(), O_WRONLY | O_CLOEXEC);
  FUZZ_CHECK(in >= 0 && out >= 0, "scratch files");
  {
    boost::asio::io_context io;
    auto work = [&]() -> boost::asio::awaitable<void> {
      auto executor = co_await boost::asio::this_coro::executor;
      RawFdStream input = open_raw_fd_stream(executor, in);
      RawFdStream output = open_raw_fd_stream(executor, out);
      SignalListener shutdown(executor, {});
      const Json source = {{"dir", "/nonexistent"}, {"head", std::string(40, 'a')}, {"base", std::string(40, 'b')}};
      co_await serve_inspection_mcp(source, nullptr, inspection_tool_definitions(), input, output, shutdown);
    };
    auto done = boost::asio::co_spawn(io, work(), boost::asio::use_future);
    io.run();
    try {
      done.get();
    } catch (const std::exception& e) {
      // Only a line over the limit or an I/O error ends the server.
      FUZZ_CHECK(false, std::string("the server failed: ") + e.what());
    }
  }
  ::close(in);
  ::close(out);
  return fuzz::read_whole(dir / "out");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InputReader input(data, size);
  std::vector<std::size_t> chunks;
  for (int n = input.byte() % 8; n > 0; --n) chunks.push_back(input.byte());
  // The request line, then git's replies separated by four NUL bytes (git's
  // -z output holds single ones).
  std::string line(input.until('\n'));
  line += '\n';
  std::vector<std::string> replies;
  std::string_view rest = input.rest();
  while (true) {
    const std::size_t at = rest.find(std::string_view("\0\0\0\0", 4));
    replies.emplace_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 4);
  }

  const std::string whole = serve_once(line, replies, {});
  const std::size_t runs = git_script().runs.size();
  const std::string chunked = serve_once(line, replies, chunks);
  FUZZ_CHECK(whole == chunked, whole + "\n<>\n" + chunked);
  FUZZ_CHECK(git_script().runs.size() == runs, line);

  Json request;
  bool answerable = false;
  try {
    request = parse_json(line);
    answerable = json_find(request, "id") != nullptr;
  } catch (const Error&) {
  }
  if (!answerable) {
    FUZZ_CHECK(whole.empty(), whole);
    FUZZ_CHECK(runs == 0, line);
    return 0;
  }
  FUZZ_CHECK(!whole.empty() && whole.back() == '\n' && whole.find('\n') == whole.size() - 1, whole);
  FUZZ_CHECK(is_valid_utf8(whole), whole);
  const Json reply = parse_json(whole);
  FUZZ_CHECK(reply.is_object() && reply.value("jsonrpc", "") == "2.0", whole);
  FUZZ_CHECK(compact_json(reply["id"]) == compact_json(request["id"]), whole);
  FUZZ_CHECK(reply.contains("result") != reply.contains("error"), whole);
  if (json_member(request, "method") != "tools/call") FUZZ_CHECK(runs == 0, whole);
  return 0;
}
