// `tarv setup`: the interactive road from a bare machine to a running,
// paired installation. Its only progress record is config.json, saved after
// every step, so a rerun continues where the last one stopped.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "setup/prompts.hpp"
#include "util/json.hpp"

namespace tarv {

// choices: the `role`, `ingress` (texts) and `port` (integer) given on the
// command line, each present only when given.
boost::asio::awaitable<void> run_setup(std::filesystem::path home, Json choices, PromptStreams streams = {});

}  // namespace tarv
