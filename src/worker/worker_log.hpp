// One log file per review job under `logs`, with every secret the worker
// knows, and anything shaped like a token or credential, replaced first.
#pragma once

#include <string>
#include <string_view>

#include "util/json.hpp"
#include "worker/worker_context.hpp"

namespace tarv {

// The text with the worker and administration tokens of the configuration,
// the extra secret (and its git Basic form), GitHub tokens, provider keys and
// Authorization credentials each replaced with "[redacted]".
std::string redact_worker_text(const Json& config, std::string_view text, std::string_view extra_secret);

// Appends "{RFC 3339 time} {redacted text}\n" to logs/{job id}.log (created
// 0600; the `logs` directory must exist). Throws the failure to open or write.
void append_worker_log(const WorkerContext& context, const Json& job, std::string_view text,
                       std::string_view extra_secret);

}  // namespace tarv
