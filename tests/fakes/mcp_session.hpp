// A `tarv _inspection-mcp` process driven over pipes, one line at a time, for
// tests and benchmarks of the inspection server.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace tarv::test {

class McpSession {
 public:
  // Starts tarv with `args` and exactly the environment `env`.
  McpSession(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
  ~McpSession();  // kills a process still running and reaps it
  McpSession(const McpSession&) = delete;
  McpSession& operator=(const McpSession&) = delete;

  pid_t pid() const { return pid_; }

  // Writes raw bytes; false when the server no longer reads (it ended).
  bool send(std::string_view bytes);
  // The next line of standard output without its line feed; nullopt at the
  // end of output. Fails the test at the deadline.
  std::optional<std::string> read_line(std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // Sends one request as a line and returns the reply line.
  std::string request(const Json& message);
  void close_input();
  // Waits for the exit and returns its status (-1 for a signal); standard
  // error is then in err(). Fails the test and kills it at the deadline.
  int wait_exit(std::chrono::milliseconds deadline = std::chrono::seconds(30));
  const std::string& err() const { return err_; }

 private:
  void drain_err();
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  std::string out_buffer_;
  std::string err_;
};

}  // namespace tarv::test
