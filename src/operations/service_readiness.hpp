// The wait until a started runtime answers: systemd's main process of the
// unit, ready.json and runtime.lock all name the same live process, with the
// expected version.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace tarv {

struct ReadinessTiming {
  std::chrono::milliseconds limit{30'000};
  std::chrono::milliseconds interval{500};
};

// Fails with "Tarv did not finish starting" when the limit passes; a failing
// systemctl or an unreadable file fails at once.
boost::asio::awaitable<void> wait_for_service_ready(const std::filesystem::path& home, std::string_view version,
                                                    ReadinessTiming timing = {});

// The unit's main process id as systemd reports it (captured `show`); 0 when
// none runs.
boost::asio::awaitable<int> service_main_pid(const std::filesystem::path& home);

// systemctl's MainPID text as a signed 32-bit number; anything else is 0.
int parse_main_pid(std::string_view text);

}  // namespace tarv
