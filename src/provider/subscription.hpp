// Whether Codex in the dedicated Codex home is signed in with an account that
// reviews can run on, and Codex's own device-code sign-in.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "async/cancellation_token.hpp"
#include "util/json.hpp"

namespace tarv {

// {"authenticated", "account", "warning"} and, after a failure, "errorKind".
// Fails only when the token was cancelled.
boost::asio::awaitable<Json> query_subscription_status(const Json& settings, const std::filesystem::path& home,
                                                       CancellationToken cancel);
// The same under a token that nothing cancels: never fails.
boost::asio::awaitable<Json> read_subscription_status(const Json& settings, const std::filesystem::path& home);

// Runs `codex login --device-auth` on the operator's terminal (not with a
// Codex proxy), then returns the status, which must be authenticated.
boost::asio::awaitable<Json> login_codex(const Json& settings, const std::filesystem::path& home);

// The failure of a status that is not authenticated: its errorKind (else
// "auth") and its warning (else "Subscription authentication required").
[[noreturn]] void throw_unauthenticated(const Json& status);

}  // namespace tarv
