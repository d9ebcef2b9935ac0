// See tests/fakes/stub_release.hpp. Self-contained: it is copied away from the
// build tree and must run from anywhere.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "../stub_release.hpp"

namespace {

// Set by run() from TARV_HOME before the first write_file(), which puts its files there.
std::string home;

// Replaced whole, so that a reader never sees half a file.
void write_file(const std::string& name, const std::string& text) {
  const std::string path = home + "/" + name;
  const std::string temporary = path + ".stub-tmp";
  {
    // The inner scope closes the stream, so the whole text is written out before the rename gives
    // the file its final name.
    std::ofstream out(temporary, std::ios::trunc);
    out << text;
  }
  std::rename(temporary.c_str(), path.c_str());
}

// The process's start time in clock ticks since boot, field 22 of the stat line. The program name
// in parentheses may hold spaces, so counting starts after the last ")": the first field read
// there is number 3, and the twentieth is number 22. Together with the pid it tells this process
// from a later one with the same pid.
std::string start_time() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 0; i < 20; ++i) fields >> field;
  return field;
}

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void write_status(const char* state) {
  write_file("worker-status.json",
             "{\"pid\": " + std::to_string(::getpid()) + ", \"state\": \"" + state + "\"}\n");
}

void acknowledge(const char* name) {
  write_file(name, "{\"pid\": " + std::to_string(::getpid()) + ", \"at\": " + std::to_string(now_ms()) + "}\n");
}

int run() {
  const char* value = std::getenv("TARV_HOME");
  if (value == nullptr) return 2;
  home = value;
  struct stat info {};
  // Checked before any file is written, so a failed start leaves no lock or ready file behind.
  if (::stat((home + "/stub-fail-start").c_str(), &info) == 0) {
    std::fprintf(stderr, "stub release: asked to fail at start\n");
    return 1;
  }
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT}) sigaddset(&signals, s);
  // Must come before ready.json is written. A signal sent as soon as that file appears then stays
  // pending for sigwait instead of ending the process by its default action.
  sigprocmask(SIG_BLOCK, &signals, nullptr);

  const std::string pid = std::to_string(::getpid());
  write_file("runtime.lock", "{\"pid\": " + pid + ", \"start\": \"" + start_time() + "\", \"nonce\": \"stub\"}\n");
  write_status("running");
  // Written last, so whoever sees it finds the lock and the status in place.
  write_file("ready.json", "{\"pid\": " + pid + ", \"version\": \"" + tarv::test::kStubTarvVersion + "\"}\n");
  for (;;) {
    int received = 0;
    if (sigwait(&signals, &received) != 0) return 1;
    if (received == SIGUSR1) {
      // The status changes before the acknowledgement, so a reader that sees drained.json does not
      // find the old state.
      write_status("draining");
      acknowledge("drained.json");
    } else if (received == SIGUSR2) {
      write_status("running");
      acknowledge("undrained.json");
    } else {
      ::unlink((home + "/runtime.lock").c_str());
      // Reached on SIGTERM and SIGINT. Only the lock is removed; the status and ready files stay.
      return 0;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    // The answer depends on the name the program was started by: "bin/codex" gives "codex", and a
    // name without a slash is taken whole.
    const char* slash = std::strrchr(argv[0], '/');
    const std::string name = slash != nullptr ? slash + 1 : argv[0];
    if (name == "codex") {
      std::printf("codex-cli %s\n", tarv::test::kStubCodexVersion);
    } else {
      std::printf("Tarv %s\n", tarv::test::kStubTarvVersion);
    }
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "run") == 0) return run();
  std::fprintf(stderr, "stub release: unknown arguments\n");
  return 2;
}
