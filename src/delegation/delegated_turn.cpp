/*
 * Awaits one review turn and turns an exception from it into a provider error, with cancellation
 * taking precedence over the original failure.
 */
#include "delegation/delegated_turn.hpp"

#include <exception>

#include "provider/provider_error.hpp"
#include "provider/review_turn.hpp"

namespace tarv {

boost::asio::awaitable<Json> run_delegated_turn(Json job, Json comparison, Json guidance, std::filesystem::path root,
                                                CancellationToken cancel, DelegatedRecordSink session_sink,
                                                DelegatedRecordSink progress_sink) {
  std::exception_ptr failure;
  try {
    co_return co_await run_review_turn(job, comparison, guidance, root, cancel, std::move(session_sink),
                                       std::move(progress_sink));
  } catch (...) {
    failure = std::current_exception();
  }
  // Checked before classifying, so a turn that fails for some other reason after cancellation is
  // still reported as interrupted.
  if (cancel.is_cancelled()) throw provider_error(ProviderErrorKind::kInterrupted, "Interrupted");
  throw classify_provider_failure(failure);
}

}  // namespace tarv
