/*
 * Drives the HTTP client against servers running on the loopback address and checks both the
 * answer it returns and the request that arrived. Most tests share one Recorder between the test
 * body and a fake server: the answer function is set first, then a request coroutine runs to its
 * end through run() or failure_of(), and only then is the recorded list read. Failures are
 * compared as text, built from the whole chain of nested errors. The cancellation test drives its
 * own io_context, and the URL tests use no server at all. The HTTPS fixture works through the
 * SSL_CERT_FILE environment variable, which holds for the whole process.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "fakes/fake_http_server.hpp"
#include "fakes/test_keys.hpp"
#include "http/http_client.hpp"
#include "async_support.hpp"
#include "test_support.hpp"
#include "util/error.hpp"

namespace tarv::http {
namespace {

using test::FakeRequest;
using test::FakeResponse;
using namespace std::chrono_literals;

// A server that records requests and answers through `answer`.
struct Recorder {
  // Guards `seen` and is held while `answer` runs, so answers are made one at a time. The tests
  // read `seen` without it, but only after their requests have ended.
  std::mutex mutex;
  std::vector<FakeRequest> seen;
  // Assigned without the lock, so a test must replace it before it sends its first request.
  std::function<FakeResponse(const FakeRequest&)> answer = [](const FakeRequest&) {
    return FakeResponse{200, {}, "ok"};
  };
  // The request is stored before the answer is made, so it is on record whatever `answer` goes on
  // to do.
  FakeResponse operator()(const FakeRequest& r) {
    std::lock_guard lock(mutex);
    seen.push_back(r);
    return answer(r);
  }
};

// Every call gets a new io_context that is gone when it returns. A Client used for several calls
// therefore meets a different context each time and must not depend on an earlier one.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return test::run_async(io, std::move(task));
}

// Puts a line feed after every message of the chain, the last included. A single unwrapped error
// "x" gives "x\n", which lets a test tell it from one that was wrapped on its way up.
std::string error_text(const std::exception_ptr& e) {
  std::string out;
  for (const auto& line : error_chain(e)) out += line + "\n";
  return out;
}

// Returns the error text, or an empty string when the request succeeds. Searching the empty string
// for a message finds nothing, so an unexpected success fails the EXPECT_NE checks against npos.
template <class T>
std::string failure_of(boost::asio::awaitable<T> task) {
  try {
    run(std::move(task));
  } catch (...) {
    return error_text(std::current_exception());
  }
  return "";
}

TEST(HttpClient, SendsRequestAndReadsAnswer) {
  Recorder recorder;
  recorder.answer = [](const FakeRequest&) {
    return FakeResponse{201, {{"X-Answer", "yes"}}, R"({"a":1})"};
  };
  // std::ref is needed because the mutex makes Recorder impossible to copy, and because the test
  // must read the same `seen` that the server fills. The recorder is declared first so that it
  // outlives the server.
  test::FakeHttpServer server(std::ref(recorder));
  Client client;
  // The fragment is for the client alone: the server must see the target "/a/b?x=1", with the
  // query but without "#frag".
  Request request{"PATCH", server.url() + "/a/b?x=1#frag", {{"X-Test", "1"}}, std::string("{\"b\":2}")};
  Response response = run(client.send(request));
  EXPECT_EQ(response.status, 201u);
  EXPECT_EQ(response.body, R"({"a":1})");
  // Looked up in lower case though the server sent "X-Answer", since header names do not depend on
  // case.
  EXPECT_EQ(find_header(response.headers, "x-answer").value_or(""), "yes");
  // An ASSERT, because going on with an empty list would make the index below invalid.
  ASSERT_EQ(recorder.seen.size(), 1u);
  const FakeRequest& seen = recorder.seen[0];
  EXPECT_EQ(seen.method, "PATCH");
  EXPECT_EQ(seen.target, "/a/b?x=1");
  EXPECT_EQ(seen.header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen.header("x-test"), "1");
  EXPECT_EQ(seen.body, "{\"b\":2}");
}

TEST(HttpClient, RefusesBadMethodsAndHeadersBeforeSending) {
  Recorder recorder;
  test::FakeHttpServer server(std::ref(recorder));
  Client client;
  // A blank ends the method in a request line, so this one would change how the rest of the line
  // is read.
  EXPECT_NE(failure_of(client.send({"GE T", server.url() + "/", {}, {}})).find("Invalid HTTP method"),
            std::string::npos);
  // Written out as it stands, this value would end its own line and add a second header, "X: y".
  EXPECT_NE(failure_of(client.send({"GET", server.url() + "/", {{"Authorization", "a\r\nX: y"}}, {}}))
                .find("Invalid HTTP header"),
            std::string::npos);
  EXPECT_NE(failure_of(client.send({"GET", "ftp://127.0.0.1/", {}, {}})).find("Unsupported URL scheme"),
            std::string::npos);
  // Shows that the refusals happen before anything is sent, not after the server has answered.
  EXPECT_TRUE(recorder.seen.empty());
}

TEST(HttpClient, ErrorBodyIsReadOnlyWhenAsked) {
  Recorder recorder;
  recorder.answer = [](const FakeRequest&) { return FakeResponse{500, {}, "broken"}; };
  test::FakeHttpServer server(std::ref(recorder));
  Client client;
  Request request{"GET", server.url() + "/", {}, {}};
  EXPECT_EQ(run(client.send(request)).body, "broken");
  // Only this flag differs from the request above, so the empty body further down is its effect
  // alone; the status still arrives.
  request.read_error_body = false;
  Response response = run(client.send(request));
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(response.body, "");
}

TEST(HttpClient, BodyLimitAndDeadline) {
  Recorder recorder;
  recorder.answer = [](const FakeRequest& r) {
    // Twice the limit of 1024 bytes set below. The slow path sends the same body, but its delay of
    // 3 s lets the 1000 ms deadline strike first.
    FakeResponse response{200, {}, std::string(2048, 'x')};
    if (r.path == "/slow") response.delay = 3s;
    return response;
  };
  test::FakeHttpServer server(std::ref(recorder));
  ClientOptions options;
  options.max_body_bytes = 1024;
  // Long enough that the quick request never runs into it on a loaded machine.
  options.timeout = 1000ms;
  Client client(options);
  EXPECT_NE(failure_of(client.send({"GET", server.url() + "/big", {}, {}})).find("is larger than 1024 bytes"),
            std::string::npos);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(failure_of(client.send({"GET", server.url() + "/slow", {}, {}})).find("timed out after 1000 ms"),
            std::string::npos);
  // The bound lies between the deadline of 1 s and the server's delay of 3 s, so a client that
  // waited for the answer before reporting the timeout would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

// Collects what a streamed answer hands over, and can refuse at any step.
struct RecordingSink final : BodySink {
  std::vector<std::string> events;
  std::string body;
  // The largest size_t by default, which no body can exceed, so the sink accepts everything. 0
  // refuses at the head, and any other n refuses once more than n bytes have come.
  std::size_t refuse_after = std::string::npos;
  void head(const Response& response, std::optional<std::uint64_t> length) override {
    events.push_back(fmt::format("head {} {}", response.status, length ? std::to_string(*length) : "none"));
    if (refuse_after == 0) throw Error("refused at the head");
  }
  void write(std::string_view piece) override {
    // Adds one entry for the first piece only, when the head is the sole event so far. The event
    // list then does not depend on how the body was split into pieces.
    if (events.size() == 1) events.push_back("body");
    body.append(piece);
    if (body.size() > refuse_after) throw Error("refused in the body");
  }
};

TEST(HttpClient, StreamedBodiesGoToTheSinkUnlimitedByTheClient) {
  // 300 * 1024 = 307200 bytes, 300 times the client's body limit below, so receiving it whole
  // shows that the limit does not apply to a sink.
  const std::string big(300 * 1024, 'b');
  Recorder recorder;
  recorder.answer = [&](const FakeRequest& r) {
    if (r.path == "/missing") return FakeResponse{404, {}, "not here"};
    if (r.path == "/chunked") {
      // Chunks of 3 and 2 bytes and the closing chunk of 0. The sink must get "abcde" without the
      // framing, and no length, as none is known in advance.
      return FakeResponse{200, {{"Transfer-Encoding", "chunked"}}, "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"};
    }
    return FakeResponse{200, {}, big};
  };
  test::FakeHttpServer server(std::ref(recorder));
  ClientOptions options;
  options.max_body_bytes = 1024;
  Client client(options);

  RecordingSink sink;
  Request request{"GET", server.url() + "/big", {}, {}};
  // A plain pointer, so the sink has to live until the request has ended.
  request.body_sink = &sink;
  Response response = run(client.send(request));
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(sink.body, big);
  EXPECT_EQ(sink.events, (std::vector<std::string>{"head 200 307200", "body"}));

  RecordingSink chunked;
  // Assigning a whole new request replaces the sink pointer too, so it has to be set again
  // afterwards.
  request = {"GET", server.url() + "/chunked", {}, {}};
  request.body_sink = &chunked;
  run(client.send(request));
  EXPECT_EQ(chunked.body, "abcde");
  EXPECT_EQ(chunked.events.front(), "head 200 none");

  // Another status never reaches the sink, nor is its body read.
  RecordingSink untouched;
  request = {"GET", server.url() + "/missing", {}, {}};
  request.body_sink = &untouched;
  response = run(client.send(request));
  EXPECT_EQ(response.status, 404u);
  EXPECT_EQ(response.body, "");
  EXPECT_TRUE(untouched.events.empty());

  // The sink's own refusals pass up unchanged, at the head or in the body.
  for (const auto& [refuse_after, message] :
       {std::pair<std::size_t, std::string>{0, "refused at the head\n"}, {1000, "refused in the body\n"}}) {
    // With 0 the head throws; with 1000 a write throws, since the body has 307200 bytes. The
    // comparison is for equality, so a wrapping error would add a line and fail it.
    RecordingSink refusing;
    refusing.refuse_after = refuse_after;
    request = {"GET", server.url() + "/big", {}, {}};
    request.body_sink = &refusing;
    EXPECT_EQ(failure_of(client.send(request)), message);
  }
}

TEST(HttpClient, CancellingTheCallerEndsTheRequest) {
  Recorder recorder;
  recorder.answer = [](const FakeRequest&) { return FakeResponse{200, {}, "late", 5s}; };
  test::FakeHttpServer server(std::ref(recorder));
  Client client;
  // The request and the timer that cancels it must share one context, which is why run() is not
  // used here.
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  std::exception_ptr outcome;
  bool done = false;
  // The slot is bound to the completion handler, which is how co_spawn learns of a cancellation
  // and passes it into the coroutine.
  boost::asio::co_spawn(io, client.send({"GET", server.url() + "/", {}, {}}),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Response) {
                          outcome = e;
                          done = true;
                        }));
  boost::asio::steady_timer timer(io, 200ms);
  timer.async_wait([&](auto) { cancel.emit(boost::asio::cancellation_type::terminal); });
  const auto start = std::chrono::steady_clock::now();
  // Bounded, so that a request which ignores the cancellation fails the check on `done` instead of
  // waiting out the 5 s answer.
  io.run_for(3s);
  ASSERT_TRUE(done);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  try {
    std::rethrow_exception(outcome);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  }
}

TEST(HttpClient, RedirectsFollowPolicyAndDropCredentialsAcrossOrigins) {
  Recorder recorder;
  test::FakeHttpServer server(std::ref(recorder));
  const std::string other = "http://localhost:" + std::to_string(server.port());
  recorder.answer = [&](const FakeRequest& r) -> FakeResponse {
    if (r.path == "/see-other") return {303, {{"Location", "/target"}}, ""};
    if (r.path == "/temporary") return {307, {{"Location", "/target"}}, ""};
    if (r.path == "/away") return {302, {{"Location", other + "/target"}}, ""};
    // Echoes the method and body, so the final answer shows what became of them across the
    // redirect.
    return {200, {}, r.method + " " + r.body};
  };
  std::vector<std::vector<std::string>> chains;
  ClientOptions options;
  // Called with the next address and the addresses already visited. It records them in order and
  // returns true to let the redirect go ahead.
  options.redirect_policy = [&](const Url& target, const std::vector<Url>& chain) {
    std::vector<std::string> texts;
    for (const auto& u : chain) texts.push_back(u.text);
    texts.push_back(target.text);
    chains.push_back(texts);
    return true;
  };
  Client client(options);
  const Headers auth{{"Authorization", "Bearer secret"}, {"Content-Type", "text/plain"}};
  // After a 303 the POST turns into a GET without a body, hence "GET " with nothing behind the
  // blank; the 307 below keeps both.
  EXPECT_EQ(run(client.send({"POST", server.url() + "/see-other", auth, std::string("b")})).body, "GET ");
  EXPECT_EQ(run(client.send({"POST", server.url() + "/temporary", auth, std::string("b")})).body,
            "POST b");
  Response away = run(client.send({"GET", server.url() + "/away", auth, {}}));
  EXPECT_EQ(away.url, other + "/target");
  ASSERT_EQ(chains.size(), 3u);
  EXPECT_EQ(chains[0], (std::vector<std::string>{server.url() + "/see-other", server.url() + "/target"}));
  // Three sends with one redirect each make six requests: 0 and 1 for the 303, 2 and 3 for the
  // 307, 4 and 5 for the 302. Indexes 3 and 5 are thus requests made after a redirect.
  ASSERT_EQ(recorder.seen.size(), 6u);
  EXPECT_EQ(recorder.seen[3].header("authorization"), "Bearer secret");  // same origin keeps it
  EXPECT_FALSE(recorder.seen[5].has_header("authorization"));           // another origin does not

  // Without a policy the redirect answer itself comes back.
  Client plain;
  Response handed = run(plain.send({"GET", server.url() + "/away", {}, {}}));
  EXPECT_EQ(handed.status, 302u);
}

TEST(UrlOrigin, EffectivePortsAndOpaqueSchemes) {
  // Host case and path do not count, and a missing port means the scheme's own, 443 for https.
  EXPECT_TRUE(same_origin(parse_url("https://Api.GitHub.com/x"), parse_url("https://api.github.com:443/y")));
  EXPECT_FALSE(same_origin(parse_url("https://api.github.com/"), parse_url("http://api.github.com/")));
  EXPECT_FALSE(same_origin(parse_url("https://api.github.com/"), parse_url("https://api.github.com:8443/")));
  // A scheme without a host has an opaque origin, which does not even equal that of the same text.
  EXPECT_FALSE(same_origin(parse_url("data:text/plain,x"), parse_url("data:text/plain,x")));
  const Url with_user = parse_url("https://user:pw@h.example/p?q#f");
  EXPECT_TRUE(with_user.has_user);
  EXPECT_TRUE(with_user.has_password);
  EXPECT_EQ(with_user.target, "/p?q");
  // The form for display leaves out the user, password, query and fragment.
  EXPECT_EQ(with_user.display(), "https://h.example/p");
  // "../c" starts from the directory "/a/" and climbs to "/", giving "/c"; the base's own query is
  // dropped.
  EXPECT_EQ(resolve_url(parse_url("http://h:8080/a/b?x"), "../c?d").text, "http://h:8080/c?d");
  EXPECT_THROW(parse_url("not a url"), Error);
  // A missing address (an unset publicUrl, say) reads as the relative URL it is.
  for (const char* relative : {"", "/health", "127.0.0.1:8787/x"}) {
    EXPECT_EQ(test::error_message_of([&] { parse_url(relative); }), "relative URL without a base") << relative;
  }
}

// https: the peer is checked against SSL_CERT_FILE's CA and the host name.
class HttpsClient : public ::testing::Test {
 protected:
  // Runs before the test body, so the variable already names the CA file when a Client is made.
  void SetUp() override {
    test::write_file(dir_ / "ca.pem", ca_.cert_pem());
    setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
  }
  // Later tests in the same process would otherwise still see a path into this fixture's
  // directory.
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  test::TempDir dir_;
  test::TestCertificateAuthority ca_;
};

TEST_F(HttpsClient, TrustedCertificateSucceedsOthersFail) {
  // The certificate carries both the name and the address, because the server is reached by each
  // of them below.
  test::FakeHttpServer trusted([](const FakeRequest&) { return FakeResponse{200, {}, "secure"}; },
                               ca_.issue({"localhost"}, {"127.0.0.1"}));
  Client client;
  EXPECT_EQ(run(client.send({"GET", trusted.url() + "/", {}, {}})).body, "secure");
  const std::string by_name = "https://localhost:" + std::to_string(trusted.port()) + "/";
  EXPECT_EQ(run(client.send({"GET", by_name, {}, {}})).body, "secure");

  // Its certificate has the same names as the good one, so the issuer alone can cause the refusal.
  test::TestCertificateAuthority stranger("untrusted CA");
  test::FakeHttpServer untrusted([](const FakeRequest&) { return FakeResponse{200, {}, "x"}; },
                                 stranger.issue({"localhost"}, {"127.0.0.1"}));
  EXPECT_NE(failure_of(client.send({"GET", untrusted.url() + "/", {}, {}})).find("TLS handshake failed"),
            std::string::npos);

  // A certificate for another name is refused although its CA is trusted.
  test::FakeHttpServer misnamed([](const FakeRequest&) { return FakeResponse{200, {}, "x"}; },
                                ca_.issue({"other.example"}, {}));
  EXPECT_NE(failure_of(client.send({"GET", misnamed.url() + "/", {}, {}})).find("TLS handshake failed"),
            std::string::npos);
}

}  // namespace
}  // namespace tarv::http
