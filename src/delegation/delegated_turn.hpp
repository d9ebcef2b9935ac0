// The installed runner of delegated review turns.
#pragma once

#include "delegation/delegation_state.hpp"

namespace tarv {

// One review turn for a task's child job. A failure while `cancel` is
// cancelled is a ProviderError "interrupted" ("Interrupted"); any other is
// classified.
boost::asio::awaitable<Json> run_delegated_turn(Json job, Json comparison, Json guidance, std::filesystem::path root,
                                                CancellationToken cancel, DelegatedRecordSink session_sink,
                                                DelegatedRecordSink progress_sink);

}  // namespace tarv
