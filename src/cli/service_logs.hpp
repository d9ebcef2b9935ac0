// `logs`: follows the service unit's journal in the operator's terminal.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>

namespace tarv {

// Runs `journalctl --user -u UNIT -f` on the terminal, in the terminal's
// process group, without limit, and waits for it to end.
boost::asio::awaitable<void> follow_service_logs(const std::filesystem::path& home);

}  // namespace tarv
