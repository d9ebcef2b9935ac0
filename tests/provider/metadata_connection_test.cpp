// The app-server metadata connection against the Codex stand-in.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "provider/metadata_connection.hpp"
#include "provider_test_support.hpp"

namespace tarv::test {
namespace {

namespace asio = boost::asio;

// Opens a connection and sends the requests one after another; returns the
// results and the child's id and group.
struct Session {
  // One result for each method, in the order they were sent.
  std::vector<Json> results;
  pid_t pid = -1;
  bool own_group = false;
};

// Takes its arguments by value because an awaitable starts running after the call has returned;
// references to a caller's temporaries would dangle by then. If a request throws, no Session comes
// back, so tests of failures find the child through codex.calls() instead.
asio::awaitable<Session> converse(Json settings, std::filesystem::path home, std::vector<std::string> methods,
                                  CancellationToken cancel,
                                  std::chrono::milliseconds deadline = kMetadataDeadline) {
  MetadataConnection connection =
      co_await open_metadata_connection(settings, home, nullptr, std::nullopt, cancel, deadline);
  Session session;
  session.pid = connection.pid();
  session.own_group = connection.own_process_group();
  for (const std::string& method : methods) {
    Json params = Json::object();
    // Each answer is awaited before the next request goes out, so at most one request is open and
    // answers cannot change places.
    session.results.push_back(co_await metadata_request(connection, method, std::move(params), cancel));
  }
  co_return session;
}

class MetadataConnectionTest : public CodexHomes {
 protected:
  Session talk(std::vector<std::string> methods) {
    return run_async(converse(settings(), home(), std::move(methods), CancellationToken()));
  }
  // Expects an error that is not a ProviderError: the connection reports plain errors here and
  // leaves the kind to classify_provider_failure.
  void expect_failure(std::vector<std::string> methods, const std::string& message) {
    expect_plain_error([&] { talk(methods); }, message);
  }
};

TEST_F(MetadataConnectionTest, IdsCountUpPastRefusedServerRequestsAndNotifications) {
  codex.set(Json{{"account", {{"type", "chatgpt"}}}, {"app_server", {{"notify", true}, {"server_request", true}}}});
  Session session = talk({"account/read", "config/read"});
  EXPECT_EQ(session.results[0]["account"], Json({{"type", "chatgpt"}}));
  EXPECT_TRUE(session.results[1]["config"].is_object());
  EXPECT_TRUE(session.own_group);

  std::vector<Json> messages = codex.app_server_messages();
  std::vector<Json> ids;
  std::vector<Json> refusals;
  for (const Json& m : messages) {
    // A notification carries no id and shows up as null, which keeps its place in the sequence
    // visible.
    if (m.contains("method")) ids.push_back(m.value("id", Json()));
    if (m.contains("error")) refusals.push_back(m);
  }
  EXPECT_EQ(ids, (std::vector<Json>{1, nullptr, 2, 3}));  // initialize, initialized, the two requests
  // The refusal before the last answer may still be unread when the child is killed.
  ASSERT_GE(refusals.size(), 2u);
  // The refusal repeats the server's own id, "x", and uses up none of the client's numbers. The
  // code -32601 is JSON-RPC's "method not found".
  EXPECT_EQ(refusals[0], Json({{"id", "x"},
                               {"error",
                                {{"code", -32601},
                                 {"message", "Tarv metadata client does not accept interactive requests"}}}}));
}

TEST_F(MetadataConnectionTest, Failures) {
  // The last case writes 6000 x and then these 4000 e to standard error. The message must hold the
  // e alone: the end of the output is kept, where the cause of an exit tends to stand.
  const std::string tail(4000, 'e');
  struct Case {
    Json rules;
    std::string message;
  } cases[] = {
      {{{"app_server", {{"non_json", {"account/read"}}}}}, "Invalid JSON from Codex app-server"},
      {{{"app_server", {{"errors", {{"account/read", {{"message", "not signed in"}}}}}}}}, "not signed in"},
      // Control characters of Codex's text are replaced.
      {{{"app_server", {{"errors", {{"account/read", {{"message", "not signed in\x1b[2J"}}}}}}}},
       "not signed in\xEF\xBF\xBD[2J"},
      {{{"app_server", {{"exit", {{"status", 1}, {"stderr", "bad\x1b]0;x\x07"}}}}}},
       "Codex metadata connection exited (exit status: 1): bad\xEF\xBF\xBD]0;x\xEF\xBF\xBD"},
      {{{"app_server", {{"errors", {{"account/read", "plain"}}}}}}, "Codex metadata error"},
      {{{"app_server", {{"errors", {{"account/read", {{"message", 5}}}}}}}}, "Codex metadata error"},
      // 3 MiB answers: the third passes the budget of the whole connection.
      {{{"app_server", {{"big", {{"account/read", 3 * 1024 * 1024}}}}}}, "Codex metadata response exceeds 8 MB"},
      {{{"app_server", {{"exit", {{"status", 1}, {"stderr", std::string(6000, 'x') + tail}}}}}},
       "Codex metadata connection exited (exit status: 1): " + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules.dump());
    codex.set(c.rules);
    // Three requests are needed for the budget case: two answers make 6 MiB and fit, the third
    // brings 9 MiB and passes 8 MB. In the other cases the first request already throws and the
    // rest are never sent.
    expect_failure({"account/read", "account/read", "account/read"}, c.message);
  }
  codex.set(Json{{"app_server", {{"exit_at_start", {{"status", 2}, {"stderr", "bad flag"}}}}}});
  // No methods are sent, so the failure has to come out of opening the connection.
  expect_failure({}, "Codex metadata connection exited (exit status: 2): bad flag");
}

// Answers past the connection's budget come back the same on a retry: the
// failure is Codex's output at fault, never a transient one.
TEST_F(MetadataConnectionTest, AnswersPastTheBudgetAreAnOutputFailure) {
  codex.set(Json{{"app_server", {{"big", {{"account/read", 3 * 1024 * 1024}}}}}});
  std::exception_ptr failure;
  try {
    talk({"account/read", "account/read", "account/read"});
  } catch (...) {
    failure = std::current_exception();
  }
  // A null pointer would mean the conversation succeeded, and there would be nothing to classify.
  ASSERT_TRUE(failure);
  const ProviderError classified = classify_provider_failure(failure);
  EXPECT_EQ(classified.kind_word(), "output");
  EXPECT_EQ(classified.message(), "Codex metadata response exceeds 8 MB");
}

TEST_F(MetadataConnectionTest, StartFailureAndCancellation) {
  env_.set("PATH", "/nonexistent");
  try {
    talk({});
    ADD_FAILURE() << "started without codex";
  } catch (const Error& e) {
    // message() gives the outermost text alone, without the cause that joined texts add after a
    // colon.
    EXPECT_EQ(e.message(), "Cannot start Codex metadata connection");
  }
  env_.set("PATH", bin().native());

  CancellationToken cancelled;
  cancelled.cancel();
  expect_provider_error([&] { run_async(converse(settings(), home(), {}, cancelled)); }, "interrupted", "Interrupted");
  EXPECT_TRUE(codex.calls().empty());

  // Cancelled while the app-server hangs: interrupted, and the child is gone.
  codex.set(Json{{"app_server", {{"hang", {"config/read"}}}}});
  CancellationToken token;
  asio::io_context io;
  asio::steady_timer timer(io);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (codex.app_server_messages().size() < 3) {
          timer.expires_after(std::chrono::milliseconds(20));
          co_await timer.async_wait(asio::use_awaitable);
        }
        token.cancel();
      },
      asio::detached);
  // Runs on the same io_context as the watcher, so the watcher gets its turns while the request is
  // suspended.
  expect_provider_error([&] { run_async(io, converse(settings(), home(), {"config/read"}, token)); }, "interrupted",
                        "Interrupted");
  ASSERT_EQ(codex.calls().size(), 1u);
  EXPECT_TRUE(process_gone(codex.calls()[0]["pgid"].get<pid_t>()));
}

TEST_F(MetadataConnectionTest, OneDeadlineForTheWholeConnection) {
  codex.set(Json{{"app_server", {{"hang", {"config/read"}}}}});
  expect_plain_error(
      [&] {
        // The deadline is given once, on opening, and not per request. account/read is answered
        // within it, and config/read hangs until the 1500 ms run out.
        run_async(converse(settings(), home(), {"account/read", "config/read"}, CancellationToken(),
                           std::chrono::milliseconds(1500)));
      },
      "Codex metadata request timed out");
  EXPECT_TRUE(process_gone(codex.calls().at(0)["pgid"].get<pid_t>()));
}

TEST_F(MetadataConnectionTest, DetachedFalseKeepsTheCallersGroup) {
  Json settings_in = settings();
  settings_in["detached"] = false;
  Session session = run_async(converse(settings_in, home(), {"config/read"}, CancellationToken()));
  // A connection that does not own its group must not signal the whole group, since that would hit
  // the test process as well. For the same reason there is no wait here for the group's id to
  // disappear.
  EXPECT_FALSE(session.own_group);
  Json call = codex.calls().at(0);
  EXPECT_EQ(call["pgid"], call["parent_pgid"]);
  EXPECT_EQ(call["pgid"].get<pid_t>(), ::getpgrp());
}

}  // namespace
}  // namespace tarv::test
