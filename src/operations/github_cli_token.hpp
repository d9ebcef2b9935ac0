// The operator's GitHub login and token, taken from a signed-in GitHub CLI.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "util/json.hpp"

namespace tarv {

// {"login", "token"} from `gh`. Without `interactive` a signed-out CLI is a
// failure that tells the operator to sign in; with it the browser sign-in
// runs in the terminal. The token is returned only, never printed.
boost::asio::awaitable<Json> read_github_cli_token(bool interactive);

}  // namespace tarv
