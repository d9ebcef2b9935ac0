// The failure of a GitHub request that got an answer outside 200-299.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace tarv {

class GitHubError : public Error {
 public:
  GitHubError(std::string message, std::uint16_t status, std::uint64_t retry_after, std::string path = {})
      : Error(std::move(message)), status_(status), retry_after_(retry_after), path_(std::move(path)) {}

  std::uint16_t status() const noexcept { return status_; }
  // Milliseconds from the answer's "retry-after" header; 0 when none is usable.
  std::uint64_t retry_after() const noexcept { return retry_after_; }
  // The request's path without its query (empty when not known): which
  // resource the answer was about.
  const std::string& path() const noexcept { return path_; }

  // GitHubError { message: "...", status: 404, retry_after: 0 }
  std::string debug_string() const;

 private:
  std::uint16_t status_;
  std::uint64_t retry_after_;
  std::string path_;
};

// "GitHub {method} {path without query} returned {status}" with the
// retry-after header's delay.
GitHubError make_github_error(std::string_view method, std::string_view path, unsigned status,
                              std::optional<std::string_view> retry_after_header);

// A "retry-after" value of decimal seconds as milliseconds: 0 unless it is a
// finite number above zero made of visible ASCII (an HTTP date gives 0).
std::uint64_t parse_retry_after(std::optional<std::string_view> header);

}  // namespace tarv
