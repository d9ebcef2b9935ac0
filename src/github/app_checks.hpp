// Checks of the App's settings as GitHub reports them (GET /app and
// /app/hook/config). Each passes or throws one message for the operator.
#pragma once

#include <string_view>

#include "util/json.hpp"

namespace tarv {

// url exactly `expected_url`, content_type "json", insecure_ssl the text "0".
void check_app_webhook_config(const Json& config, std::string_view expected_url);

// Contents read or write, pull requests and issues write; then the events
// pull_request, push and issue_comment.
void check_app_permissions_and_events(const Json& app);

}  // namespace tarv
