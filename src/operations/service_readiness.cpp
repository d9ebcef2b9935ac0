/*
 * Polls systemd and the runtime's own files until they agree on one live process.
 * wait_for_service_ready asks for the main pid anew on each round, since a restart can change it,
 * and hands it to runtime_is_ready, which compares it with ready.json and then with the holder of
 * runtime.lock. Only the deadline is kept between rounds.
 */
#include "operations/service_readiness.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

#include "async/sleep.hpp"
#include "operations/systemd_unit.hpp"
#include "operations/tool_command.hpp"
#include "util/error.hpp"
#include "util/json_file.hpp"
#include "util/process_identity.hpp"
#include "util/runtime_files.hpp"
#include "util/unicode.hpp"

namespace tarv {

namespace {

bool runtime_is_ready(const std::filesystem::path& home, int main_pid, std::string_view version) {
  const std::optional<Json> ready = read_json_file(home / kReadyFile);
  // A missing document counts as not ready yet rather than as an error, so the caller polls again.
  if (!ready || !ready_document_names(*ready, main_pid, version)) return false;
  const std::optional<std::uint32_t> holder = check_process_identity(home / "runtime.lock");
  // The cast keeps the value because the caller passes only a main_pid above 0.
  return holder && *holder == static_cast<std::uint32_t>(main_pid) && pid_alive(main_pid);
}

}  // namespace

int parse_main_pid(std::string_view text) {
  text = trim_white_space(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars reads a minus sign itself, so without this test "--5" would be parsed as -5 and
  // then negated to 5.
  if (text.empty() || text.front() == '+' || text.front() == '-') return 0;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  if (negative) value = -value;
  // Parsing in 64 bits lets this test catch large values: 4294967297 gives 0 here, where a bare
  // cast to int would give 1.
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(value);
}

boost::asio::awaitable<int> service_main_pid(const std::filesystem::path& home) {
  const std::vector<std::string> show_main_pid = {"--user", "show", service_unit_name(home), "--property=MainPID",
                                                  "--value"};
  co_return parse_main_pid(co_await run_tool_command("systemctl", show_main_pid, false));
}

boost::asio::awaitable<void> wait_for_service_ready(const std::filesystem::path& home, std::string_view version,
                                                    ReadinessTiming timing) {
  const auto deadline = std::chrono::steady_clock::now() + timing.limit;
  while (true) {
    const int main_pid = co_await service_main_pid(home);
    if (main_pid > 0 && runtime_is_ready(home, main_pid, version)) co_return;
    // Tested after the readiness check, so even a limit of zero allows one full check.
    if (std::chrono::steady_clock::now() >= deadline) throw Error("Tarv did not finish starting");
    co_await sleep_for(timing.interval);
  }
}

}  // namespace tarv
