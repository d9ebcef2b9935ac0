/*
 * Both git entry points draw on one process-wide script: a run records its arguments, takes the
 * reply at its position, and returns it whole or feeds it to the consumer in pieces.
 */
#include "git_stub.hpp"

#include <algorithm>

#include "inspection/git_runner.hpp"
#include "util/error.hpp"

namespace tarv {
namespace fuzz {

GitScript& git_script() {
  static GitScript script;
  return script;
}

namespace {

std::string next_reply(const GitRun& run) {
  GitScript& script = git_script();
  const std::size_t index = script.runs.size();
  script.runs.push_back(run.args);
  if (script.replies.empty()) return {};
  // The index counts the runs before this one: with two replies, runs 0, 1 and 2 get replies 0, 1
  // and 1.
  return script.replies[std::min(index, script.replies.size() - 1)];
}

}  // namespace
}  // namespace fuzz

boost::asio::awaitable<std::string> run_inspection_git(GitRun run, std::size_t limit) {
  std::string reply = fuzz::next_reply(run);
  if (reply.size() > limit) throw Error("Git output exceeds " + std::to_string(limit) + " bytes");
  co_return reply;
}

boost::asio::awaitable<void> stream_inspection_git(GitRun run, GitChunkConsumer consumer) {
  const std::string reply = fuzz::next_reply(run);
  const auto& chunks = fuzz::git_script().chunks;
  std::size_t at = 0;
  for (std::size_t i = 0; at < reply.size(); ++i) {
    // The floor of 1 keeps a zero chunk size from looping forever without progress.
    std::size_t size = chunks.empty() ? reply.size() : std::max<std::size_t>(1, chunks[i % chunks.size()]);
    size = std::min({size, reply.size() - at, std::size_t{16 * 1024}});
    consumer(std::string_view(reply).substr(at, size));
    at += size;
  }
  co_return;
}

}  // namespace tarv
