// What the worker's `tarv run` costs, on the whole review road (the fake
// GitHub, a service and a worker as two `tarv run` processes, the Codex
// stand-in):
// - idle: CPU and bytes written by the worker over a window (default 60 s),
//   extrapolated to an hour; target CPU under 0.5% of a core;
// - a delivery's way from the webhook's 202 to `exec` starting, by stage;
//   target under 1.5 s on an idle machine;
// - during that review the stand-in writes 200,000 events at full speed, then
//   2,000 one at a time (each awaited in events.jsonl: the time per event),
//   then one 15 MiB line; peak resident memory before and after that line;
//   target within 30 MB of idle apart from the largest line.
//
// Usage: bench_worker [IDLE_SECONDS]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "process_memory.hpp"
#include "fakes/review_road.hpp"
#include "util/json_file.hpp"

namespace tarv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kEvents = 200000;
constexpr int kTimedEvents = 2000;
constexpr int kLineBytes = 15 * 1024 * 1024;

// Totals since the process started, so a single reading says little; measure_idle() subtracts two
// of them.
struct ProcessCounters {
  double cpu_seconds = 0;
  long long wchar = 0;        // bytes given to write() and writev() (not send() on sockets)
  long long write_bytes = 0;  // bytes sent to the storage layer
};

ProcessCounters read_counters(pid_t pid) {
  ProcessCounters counters;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The command name stands in parentheses and may itself hold spaces or ")", so the split starts
  // after the last ")". Skipping two characters drops ") " and leaves the state, field 3, as the
  // first word.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  // utime and stime are the 14th and 15th fields; the 3rd is the first after ")".
  long long utime = 0, stime = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::stoll(field);
    if (index == 15) stime = std::stoll(field);
  }
  // The kernel counts CPU time in clock ticks: at 100 ticks per second, 250 ticks are 2.5 s.
  counters.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string name;
  long long value = 0;
  // The file is a list of "name: value" pairs. If it cannot be read, the loop ends at once and
  // both byte counts stay 0.
  while (io >> name >> value) {
    if (name == "wchar:") counters.wchar = value;
    if (name == "write_bytes:") counters.write_bytes = value;
  }
  return counters;
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return fmt::format("{} {} {} ({} cores)", one, five, fifteen, sysconf(_SC_NPROCESSORS_ONLN));
}

// Takes its own copy to sort and picks the sample at fraction * size, rounded down. With 2000
// samples, 0.5 gives index 1000 and 0.99 gives 1980; 1.0 would give 2000, one past the end, so it
// is held to 1999, the maximum.
double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(samples.size())))];
}

// Milliseconds since the Unix epoch, the scale that print_stages() compares the job's timestamps
// on.
double wall_ms(std::chrono::system_clock::time_point at) {
  return std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
}

// Reads both processes before and after one shared sleep, so worker and service are judged over
// the same window. Over 60 s the hourly factor is 60, and 0.3 s of CPU time comes to 0.5% of a
// core.
void measure_idle(test::ReviewRoad& road, int seconds) {
  const ProcessCounters worker_before = read_counters(road.worker_pid());
  const ProcessCounters service_before = read_counters(road.service_pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const ProcessCounters worker = read_counters(road.worker_pid());
  const ProcessCounters service = read_counters(road.service_pid());
  const double per_hour = 3600.0 / seconds;
  fmt::print("idle over {} s, extrapolated to an hour:\n", seconds);
  fmt::print("  worker: CPU {:.3f}% of a core (target < 0.5%); written {:.0f} KB/h through write() "
             "(files; socket sends are not counted), {:.0f} KB/h to storage\n",
             100.0 * (worker.cpu_seconds - worker_before.cpu_seconds) / seconds,
             static_cast<double>(worker.wchar - worker_before.wchar) * per_hour / 1024,
             static_cast<double>(worker.write_bytes - worker_before.write_bytes) * per_hour / 1024);
  fmt::print("  service (answering the polls): CPU {:.3f}% of a core; {:.0f} KB/h to storage\n",
             100.0 * (service.cpu_seconds - service_before.cpu_seconds) / seconds,
             static_cast<double>(service.write_bytes - service_before.write_bytes) * per_hour / 1024);
}

// Puts events from two clocks on one time line. Job times and Codex starts are wall-clock times,
// GitHub requests are steady-clock times; each is measured from the acceptance moment of its own
// clock, and run() takes those two moments back to back.
void print_stages(test::ReviewRoad& road, std::chrono::system_clock::time_point accepted_wall,
                  std::chrono::steady_clock::time_point accepted_steady) {
  const double accepted = wall_ms(accepted_wall);
  const Json job = road.jobs().at(0);
  const auto since = [&](double at_ms) { return at_ms - accepted; };
  const auto steady_since = [&](std::chrono::steady_clock::time_point at) {
    return std::chrono::duration<double, std::milli>(at - accepted_steady).count();
  };
  fmt::print("webhook 202 to exec, ms after the 202:\n");
  const double queued = since(job["createdAt"].get<double>());
  const double leased = since(job["startedAt"].get<double>());
  fmt::print("  {:8.1f}  job queued (Events pass: pull request read, job written)\n", queued);
  fmt::print("  {:8.1f}  job leased (worker's next poll; claim)\n", leased);
  // Starts at the lease, so without a git request the fetch stage comes out as 0. Each later
  // ".git/" request moves it on, so it ends as the arrival of the last one listed.
  double fetched = leased;
  for (const auto& request : road.github.requests()) {
    // Requests from before the delivery belong to startup and the idle window.
    if (request.received < accepted_steady) continue;
    const double at = steady_since(request.received);
    fmt::print("  {:8.1f}    GitHub: {} {}\n", at, request.method, request.path);
    if (request.path.find(".git/") != std::string::npos) fetched = at;
  }
  double app_server = -1, exec = -1;
  for (const Json& start : road.codex->starts()) {
    const double at = since(start["at"].get<double>() * 1000);
    const std::string command = start["command"].empty() ? "" : start["command"][0].get<std::string>();
    if (at < 0) continue;
    fmt::print("  {:8.1f}    codex {} started\n", at, command);
    // -1 means not seen yet, so only the first start of each command counts.
    if (command == "app-server" && app_server < 0) app_server = at;
    if (command == "exec" && exec < 0) exec = at;
  }
  // Each stage is the gap between neighbouring marks, so together they add up to the exec time:
  // marks at 200, 450, 700, 900 and 1200 ms give stages of 200, 250, 250, 200 and 300 ms.
  fmt::print("stages: queue {:.0f} ms, wait for lease {:.0f} ms, dispatch and git fetch {:.0f} ms, "
             "guidance/comparison to the first app-server {:.0f} ms, app-server to exec {:.0f} ms\n",
             queued, leased - queued, fetched - leased, app_server - fetched, exec - app_server);
  fmt::print("webhook 202 to exec started: {:.0f} ms (target < 1500 ms on an idle machine)\n", exec);
}

// The order matters: idle figures are taken before the first delivery, and each memory peak is
// read right after the phase it belongs to, because a peak never falls again. Failures are thrown
// and reported by main().
int run(int idle_seconds) {
  fmt::print("load average at start: {}\n", load_average());
  test::ReviewRoad road;
  road.codex->set(Json{{"account", {{"type", "chatgpt"}}},
                       {"exec",
                        {{"final", test::ReviewRoad::report_with_one_finding().dump()},
                         {"flood", {{"events", kEvents}, {"timed", kTimedEvents}, {"line_bytes", kLineBytes}}}}}});
  road.start();
  if (road.worker_pid() < 0) throw std::runtime_error("the road did not start: " + road.worker_err());

  measure_idle(road, idle_seconds);
  // The current size, not the peak, is the baseline for the growth printed at the end, so memory
  // used only during startup counts towards that growth.
  const long idle_rss = bench::process_memory_kb(road.worker_pid(), "VmRSS:");
  const long idle_peak = bench::process_memory_kb(road.worker_pid());
  fmt::print("worker resident memory idle: {} KB (peak so far {} KB)\n", idle_rss, idle_peak);

  // Both clocks are read just before the delivery is sent, so every stage time also includes the
  // webhook request itself.
  const auto accepted_wall = std::chrono::system_clock::now();
  const auto accepted_steady = std::chrono::steady_clock::now();
  const auto answer = road.deliver_opened("bench-1");
  if (answer.status != 202) throw std::runtime_error(fmt::format("the delivery was answered {}", answer.status));

  const fs::path state = road.codex->state_dir();
  if (!test::eventually([&] { return fs::exists(state / "flood-done"); }, 300s)) {
    throw std::runtime_error("the events never ended: " + road.worker_err() + road.worker_logs());
  }
  const long flood_peak = bench::process_memory_kb(road.worker_pid());
  std::ofstream(state / "flood-go").close();
  const bool completed = test::eventually(
      [&] {
        const auto jobs = road.jobs();
        return jobs.size() == 1 && jobs[0]["state"] == "completed";
      },
      300s);
  // Read while the worker still runs, since its /proc entry goes away with the process.
  const long line_peak = bench::process_memory_kb(road.worker_pid());
  if (!completed) throw std::runtime_error("the review did not complete: " + road.worker_err() + road.worker_logs());

  print_stages(road, accepted_wall, accepted_steady);

  const Json flood = read_json_file(state / "flood.json").value_or(Json::object());
  std::vector<double> latencies;
  // Nanoseconds to milliseconds: 250000 ns become 0.25 ms.
  for (const Json& ns : flood["latencies_ns"]) latencies.push_back(ns.get<double>() / 1e6);
  fmt::print("events: {} at full speed (every 100th forwarded to the service as progress) in {:.2f} s = {:.0f} "
             "events/s; one at a time: p50 {:.3f} ms, p99 {:.3f} ms, max {:.3f} ms over {}\n",
             kEvents + 1, flood["seconds"].get<double>(), (kEvents + 1) / flood["seconds"].get<double>(),
             percentile(latencies, 0.5), percentile(latencies, 0.99), percentile(latencies, 1.0), latencies.size());
  // Growth is peak minus idle size, in KB divided by 1024: 40960 KB idle and a peak of 51200 KB
  // print as +10.0 MB. The last figure includes the large line.
  fmt::print("worker peak resident memory: idle {} KB, through the events {} KB (+{:.1f} MB, target < 30 MB), "
             "after the {} MiB line {} KB (+{:.1f} MB)\n",
             idle_rss, flood_peak, (flood_peak - idle_rss) / 1024.0, kLineBytes / (1024 * 1024), line_peak,
             (line_peak - idle_rss) / 1024.0);
  road.stop();
  fmt::print("load average at the end: {}\n", load_average());
  return 0;
}

}  // namespace
}  // namespace tarv

int main(int argc, char** argv) {
  // Line buffering shows each result as it is printed, even when the output goes to a pipe or file
  // during the long waits.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    // An argument that is no number makes stoi() throw inside the try, so it ends with status 1
    // too.
    return tarv::run(argc > 1 ? std::stoi(argv[1]) : 60);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_worker: %s\n", e.what());
    return 1;
  }
}
