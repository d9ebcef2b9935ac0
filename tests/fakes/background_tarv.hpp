// The real tarv executable running in the background: its output collected
// while it runs, signals sent to it, its end awaited with a deadline. A
// process still running when the object dies is killed and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarv::test {

struct SpawnedTarv;

class BackgroundTarv {
 public:
  // The environment is exactly `env`.
  BackgroundTarv(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
  // Another executable (an absolute path) in its place: an installed one.
  BackgroundTarv(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env);
  ~BackgroundTarv();
  BackgroundTarv(const BackgroundTarv&) = delete;
  BackgroundTarv& operator=(const BackgroundTarv&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;

  // Whether standard output holds `text` before the deadline (false also
  // when the process ends without writing it).
  bool wait_for_output(const std::string& text, std::chrono::milliseconds deadline = std::chrono::seconds(30));
  void signal(int number) const;
  // The exit status; -1 when it ended by a signal. Fails the test and kills
  // the process when it runs past the deadline.
  int wait_exit(std::chrono::milliseconds deadline = std::chrono::seconds(30));

 private:
  void start(const SpawnedTarv& spawned);
  void collect(int out_fd, int err_fd);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  mutable std::mutex mutex_;
  std::string out_;
  std::string err_;
  bool streams_closed_ = false;
  std::thread reader_;
};

// Waits until the condition holds, checking every 20 ms; false after the deadline.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace tarv::test
