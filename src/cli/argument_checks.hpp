// Checks of the command texts the parser leaves open: the login lists of
// `policy` and the VALUE of `config KEY VALUE`. Pure: no file, no network.
#pragma once

#include <string_view>

#include "util/json.hpp"

namespace tarv {

// "Dev-One, maint2,dev-one" -> ["dev-one", "maint2"]: lower-cased, without
// duplicates, in order of first appearance, never empty.
Json parse_login_list(std::string_view text);

// The JSON value of a setting text; model and effort may be typed plainly.
Json check_plain_setting_text(std::string_view key, std::string_view text);

}  // namespace tarv
