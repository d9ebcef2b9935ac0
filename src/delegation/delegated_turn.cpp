#include "delegation/delegated_turn.hpp"

#include "provider/provider_error.hpp"

namespace tarv {

boost::asio::awaitable<Json> run_delegated_turn(Json, Json, Json, std::filesystem::path, CancellationToken cancel,
                                                DelegatedRecordSink, DelegatedRecordSink) {
  if (cancel.is_cancelled()) throw provider_error(ProviderErrorKind::kInterrupted, "Interrupted");
  // Review turns come with the Codex children.
  throw provider_error(ProviderErrorKind::kConfig, "Delegated review turns are not available in this build");
  co_return Json();
}

}  // namespace tarv
