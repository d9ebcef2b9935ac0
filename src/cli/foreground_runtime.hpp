// `tarv run`: the runtime in the foreground, in a terminal or as the command
// of the systemd user unit. It holds the runtime lock, runs the service on its
// own thread and the worker on the main runtime (each as `role` says),
// announces itself in ready.json and runs until SIGINT, SIGTERM or SIGHUP;
// SIGUSR1 and SIGUSR2 drain and undrain the worker.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "util/json.hpp"
#include "util/runtime_lock.hpp"

namespace tarv {

// Runs under the runtime lock the caller took (and released at the end).
// Prints "Tarv {role} running. Press Ctrl-C to stop." once running. Returns
// after a stop by signal; throws the first failure of the running phase, the
// worker's stop or the service's stop, after a full shutdown.
boost::asio::awaitable<void> run_foreground_runtime(Json config, std::filesystem::path home, RuntimeLockGuard lock);

}  // namespace tarv
