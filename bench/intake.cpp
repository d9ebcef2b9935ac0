// Webhook intake throughput: a service (`tarv run`) with a temporary home and
// one enrolled repository takes signed pull_request deliveries of a real-size payload over
// loopback, at 1 and at 16 concurrent keep-alive connections, each delivery
// with its own id. Printed beside the rate at which the same disk commits the
// same store transaction without HTTP in front of it, with the service's CPU
// time per delivery. Run twice: against a reachable fake GitHub, and with an
// App that cannot be reached (the event backlog grows during the run); the
// 16-connection rates side by side. Targets: ratio >= 0.95, peak <= 30 MB.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/config_file.hpp"
#include "config/initial_config.hpp"
#include "fakes/background_tarv.hpp"
#include "fakes/fake_github.hpp"
#include "fakes/raw_http.hpp"
#include "github_payload.hpp"
#include "process_memory.hpp"
#include "service/webhook_event.hpp"
#include "store/event_queue.hpp"
#include "store/store.hpp"
#include "test_support.hpp"
#include "util/json.hpp"
#include "util/secret.hpp"

namespace tarv {
namespace {

using Clock = std::chrono::steady_clock;

// Long enough for the rates to settle on a loaded machine; a short warm-up
// first fills the service's caches and the store's pages.
constexpr auto kPhase = std::chrono::seconds(10);
constexpr auto kWarmUp = std::chrono::seconds(1);
const std::string kSecret = "bench-webhook-secret";

struct PhaseResult {
  std::size_t deliveries = 0;
  double seconds = 0;
  double p50_ms = 0;
  double p99_ms = 0;
};

PhaseResult run_phase(std::uint16_t port, int connections, const std::string& body, const std::string& tag,
                      std::chrono::seconds length) {
  const std::string signature = "sha256=" + hmac_sha256_hex(kSecret, body);
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
  std::mutex failure_mutex;
  std::string failure;
  const auto start = Clock::now();
  const auto end = start + length;
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      // A failed delivery is reported with the others' figures, never thrown
      // out of the thread.
      std::size_t n = 0;
      try {
        test::RawHttpConnection connection(port);
        for (; Clock::now() < end; ++n) {
          std::string request = test::format_request(
              "POST", "/webhooks/github",
              {{"X-GitHub-Event", "pull_request"},
               {"X-GitHub-Delivery", fmt::format("{}-{}-{}", tag, c, n)},
               {"X-Hub-Signature-256", signature},
               {"Content-Type", "application/json"}},
              body);
          auto sent = Clock::now();
          connection.send(request);
          auto response = connection.read_response();
          auto took = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
          if (response.status != 202 || response.body != R"({"accepted":true})") {
            throw std::runtime_error(fmt::format("unexpected answer {} {}", response.status, response.body));
          }
          latencies[static_cast<std::size_t>(c)].push_back(took);
        }
      } catch (const std::exception& e) {
        std::lock_guard lock(failure_mutex);
        if (failure.empty()) failure = fmt::format("delivery {}-{}-{}: {}", tag, c, n, e.what());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  if (!failure.empty()) throw std::runtime_error(failure);
  PhaseResult result;
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& list : latencies) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  result.deliveries = all.size();
  auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))]; };
  result.p50_ms = at(0.50);
  result.p99_ms = at(0.99);
  return result;
}

// The same transaction the intake commits per delivery, straight on the store.
double bare_commit_rate(const std::filesystem::path& dir, const std::string& body) {
  auto store = open_store(dir / "bare.sqlite");
  Json payload = Json::parse(body);
  Json event = normalize_webhook_event("pull_request", payload);
  std::size_t n = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < kPhase) {
    store->with_lock([&](Connection& connection) {
      return record_delivery(connection, fmt::format("bare-{}", n++), event);
    });
  }
  return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - start).count();
}

// One `tarv run` in its own home against the GitHub at `api_url`; gives the
// 16-connection rate.
double run_service(const std::string& label, const std::string& body, double bare, const std::string& api_url,
                   Json app) {
  test::TempDir home;
  {
    auto store = open_store(home.path() / "service.sqlite");
    store->with_lock([](Connection& connection) {
      put_repo_record(connection, Json{{"name", "acme/widget"}, {"installation", 7}, {"worker", "w"},
                                       {"policy", "everyone"}});
    });
  }
  Json config = initial_config(home.path());
  config["role"] = "service";
  config["bind"] = "127.0.0.1";
  const std::uint16_t port = test::free_loopback_port();
  config["port"] = port;
  config["catchUp"]["enabled"] = false;
  app["webhookSecret"] = kSecret;
  app["slug"] = "bench";
  app["botId"] = 2;
  config["app"] = app;
  save_config(home.path(), config);
  test::BackgroundTarv service({"run"}, {{"TARV_HOME", home.path().string()},
                                         {"HOME", home.path().string()},
                                         {"PATH", "/usr/bin:/bin"},
                                         {"TARV_GITHUB_API_URL", api_url}});
  if (!service.wait_for_output("Tarv service running. Press Ctrl-C to stop.\n")) {
    throw std::runtime_error("tarv run did not start: " + service.err());
  }
  fmt::print("{}:\n", label);
  std::fflush(stdout);
  // A failed delivery names itself and whether the service was still running.
  auto phase = [&](int connections, const std::string& tag, std::chrono::seconds length) {
    try {
      return run_phase(port, connections, body, tag, length);
    } catch (const std::exception& e) {
      // Looked at without reaping it: the service's own end is awaited below.
      siginfo_t info{};
      const bool ended = ::waitid(P_PID, static_cast<id_t>(service.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                         info.si_pid == service.pid();
      const std::string state =
          !ended ? "still ran"
                 : fmt::format("had ended ({} {})", info.si_code == CLD_EXITED ? "status" : "signal", info.si_status);
      throw std::runtime_error(fmt::format("{} (the service {}; its errors: {})", e.what(), state, service.err()));
    }
  };
  double rate = 0;
  for (int connections : {1, 16}) {
    phase(connections, fmt::format("w{}", connections), kWarmUp);
    const double cpu_before = bench::cpu_seconds(service.pid());
    auto r = phase(connections, fmt::format("c{}", connections), kPhase);
    const double cpu_ms = (bench::cpu_seconds(service.pid()) - cpu_before) * 1000.0 / static_cast<double>(r.deliveries);
    rate = static_cast<double>(r.deliveries) / r.seconds;
    fmt::print(
        "  {:>2} connection(s): {} deliveries, {:.0f}/s ({:.2f} of bare), p50 {:.2f} ms, p99 {:.2f} ms, "
        "service CPU {:.3f} ms per delivery\n",
        connections, r.deliveries, rate, rate / bare, r.p50_ms, r.p99_ms, cpu_ms);
  }
  const std::size_t backlog = [&] {
    auto store = open_store(home.path() / "service.sqlite");
    return store->with_lock([](Connection& connection) { return pending_events(connection).size(); });
  }();
  const long peak_kb = bench::process_memory_kb(service.pid());
  service.signal(SIGTERM);
  if (service.wait_exit() != 0) throw std::runtime_error("tarv run failed: " + service.err());
  fmt::print("  pending events at the end {}; peak resident memory of the service (tarv run): {:.1f} MB "
             "(target <= 30 MB)\n",
             backlog, static_cast<double>(peak_kb) / 1024.0);
  return rate;
}

int run() {
  test::TempDir dir;
  const std::string body = bench::pull_request_payload("synchronize", "acme/widget", 42, std::string(40, 'a'));
  const double bare = bare_commit_rate(dir.path(), body);
  fmt::print("payload: {} bytes; each phase {} s\n", body.size(), kPhase.count());
  fmt::print("bare store commits (record_delivery, no HTTP): {:.0f}/s\n", bare);

  test::FakeGitHub github;
  github.add_repo("acme/widget", 7);
  github.add_pull("acme/widget", test::FakeGitHub::make_pull(42, std::string(40, 'a')));
  const double reachable = run_service("reachable fake GitHub", body, bare, github.url(), github.app_block());
  // Nothing listens on the port: every event fails and holds its repository's
  // later events back, so the backlog grows all through the run.
  const double unreachable =
      run_service("App that cannot be reached", body, bare,
                  fmt::format("http://127.0.0.1:{}", test::free_loopback_port()), github.app_block());
  fmt::print("16 connections, unreachable beside reachable: {:.2f} (target >= 0.95)\n", unreachable / reachable);
  return 0;
}

}  // namespace
}  // namespace tarv

int main() {
  try {
    return tarv::run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_intake: %s\n", e.what());
    return 1;
  }
}
