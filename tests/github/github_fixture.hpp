// A fake GitHub on loopback with the API origin pointed at it, and helpers to
// run the client's coroutines.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "async_support.hpp"
#include "fakes/fake_github.hpp"
#include "github/github_client.hpp"
#include "github/github_error.hpp"
#include "util/error.hpp"

namespace tarv::test {

// `value` with the member at the JSON pointer replaced, or removed when
// `replacement` is discarded (Json(Json::value_t::discarded)).
inline Json with_member(Json value, const std::string& pointer, const Json& replacement) {
  const Json::json_pointer at(pointer);
  if (replacement.is_discarded()) {
    value[at.parent_pointer()].erase(at.back());
  } else {
    value[at] = replacement;
  }
  return value;
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return run_async(io, std::move(task));
}

// The error chain of a failed task, one message a line; "" when it succeeded.
template <class T>
std::string failure_of(boost::asio::awaitable<T> task) {
  try {
    run(std::move(task));
  } catch (...) {
    std::string out;
    for (const auto& line : error_chain(std::current_exception())) out += (out.empty() ? "" : "\n") + line;
    return out;
  }
  return "";
}

// The GitHubError of a failed task.
template <class T>
GitHubError github_error_of(boost::asio::awaitable<T> task) {
  try {
    run(std::move(task));
  } catch (...) {
    if (const auto* error = find_cause<GitHubError>(std::current_exception())) return *error;
    throw;
  }
  throw std::runtime_error("the task did not fail");
}

class GitHubTest : public ::testing::Test {
 protected:
  GitHubTest() { setenv("TARV_GITHUB_API_URL", fake.url().c_str(), 1); }
  ~GitHubTest() override { unsetenv("TARV_GITHUB_API_URL"); }

  GitHubClient& client() {
    if (!client_) client_ = std::make_unique<GitHubClient>(fake.app_block());
    return *client_;
  }

  FakeGitHub fake;

 private:
  std::unique_ptr<GitHubClient> client_;
};

}  // namespace tarv::test
