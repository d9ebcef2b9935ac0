/*
 * Drives call_admin_api over real loopback sockets and checks the requests it sends, the JSON it
 * returns and the Error it raises. Tests reach it through two helpers: call() runs the coroutine
 * to its end, and failure() wraps call() and turns a thrown Error into comparable strings. The
 * fake service records what arrives and plays back answers registered per method and action, so an
 * answer has to be registered before the call that needs it. OneAnswerServer stands beside it for
 * responses that are broken at the HTTP level, where raw bytes are needed.
 */
#include "operations/admin_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async_support.hpp"
#include "fakes/fake_admin_service.hpp"
#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace tarv {
namespace {

// Shared by config() and the fake service, so a request built from an unmodified config() carries
// the token the service was given.
const std::string kToken(40, 'a');

// GoogleTest builds a new fixture for each test, so the recorded requests start empty and the
// counts below cover one test alone.
class AdminClientTest : public ::testing::Test {
 protected:
  Json config() const {
    return Json{{"role", "service"}, {"serviceUrl", service.url()}, {"adminToken", kToken}};
  }

  // An exception from the coroutine comes out of here unchanged, which failure() depends on.
  Json call(const Json& cfg, std::string_view action, Json body) {
    return test::run_async(io, call_admin_api(cfg, action, std::move(body)));
  }

  // The failure's message, and its first cause when there is one.
  std::pair<std::string, std::string> failure(const Json& cfg, std::string_view action, Json body) {
    // Only Error is caught. Another exception type escapes to GoogleTest and fails the test there,
    // so a match also proves the type.
    try {
      call(cfg, action, std::move(body));
    } catch (const Error& e) {
      std::string cause;
      if (e.cause()) {
        // The cause is held as an exception pointer, and rethrowing it is how its text is read. No
        // cause leaves the string empty, which the tests for a present cause rely on.
        try {
          std::rethrow_exception(e.cause());
        } catch (const std::exception& c) {
          cause = c.what();
        }
      }
      return {e.message(), cause};
    }
    ADD_FAILURE() << "no failure";
    // ADD_FAILURE does not leave the function, so the caller goes on with two empty strings and
    // its own comparisons still run.
    return {};
  }

  boost::asio::io_context io;
  test::FakeAdminService service{kToken};
};

TEST_F(AdminClientTest, NullBodyIsAGetAndAnyOtherBodyAPost) {
  service.answer("POST", "drain", Json{{"draining", true}});
  EXPECT_EQ(call(config(), "status", nullptr)["draining"], false);
  // An empty object is not null: it makes a POST whose body is the two characters {}, while
  // nullptr above becomes JSON null and sends no body.
  EXPECT_EQ(call(config(), "drain", Json::object()), (Json{{"draining", true}}));
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/admin/status");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + kToken);
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/admin/drain");
  EXPECT_EQ(requests[1].header("content-type"), "application/json");
  EXPECT_EQ(requests[1].body, "{}");
}

TEST_F(AdminClientTest, ChoosesTheBaseAddress) {
  // A path in serviceUrl is replaced by the action's absolute path.
  Json with_prefix = config();
  with_prefix["serviceUrl"] = service.url() + "/prefix/path?q=1";
  call(with_prefix, "status", nullptr);
  // Without serviceUrl: plain http to the loopback address and the port.
  Json local{{"role", "both"}, {"port", service.port()}, {"adminToken", kToken}};
  call(local, "status", nullptr);
  // An empty serviceUrl counts as absent, so the address again comes from the port.
  local["serviceUrl"] = "";
  call(local, "status", nullptr);
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.target, "/admin/status");
    EXPECT_EQ(request.header("host"), "127.0.0.1:" + std::to_string(service.port()));
  }
}

TEST_F(AdminClientTest, RefusesBeforeAnyRequest) {
  Json worker = config();
  worker["role"] = "worker";
  EXPECT_EQ(failure(worker, "status", nullptr).first, "Run this command on the connection-service host.");
  // One bad name for each rule: empty, upper case, underscore, digit, slash and trailing space. A
  // slash let through would change the request path.
  for (const char* action : {"", "Status", "catch_up", "v2", "a/b", "status "}) {
    EXPECT_EQ(failure(config(), action, nullptr).first, "Invalid administration action") << action;
  }
  Json no_token = config();
  no_token.erase("adminToken");
  EXPECT_EQ(failure(no_token, "status", nullptr).first, "Missing administration token");
  // A token of the wrong type is reported like an absent one, not as a JSON type error.
  no_token["adminToken"] = 5;
  EXPECT_EQ(failure(no_token, "status", nullptr).first, "Missing administration token");
  // Checked once at the end, this covers all the refusals above: none of them reached the network.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(AdminClientTest, UnreachableServiceNamesTheBaseAddress) {
  std::string base;
  {
    // The server lives just for this block. Its URL is copied out first, which leaves an address
    // whose port no longer has a listener.
    test::RoutedHttpServer gone;
    base = gone.url();
  }
  Json cfg = config();
  cfg["serviceUrl"] = base + "/somewhere";
  const auto [message, cause] = failure(cfg, "status", nullptr);
  // The message repeats serviceUrl as configured, with its path, although that path is not used
  // for requests.
  EXPECT_EQ(message, "Could not reach Tarv at " + base +
                         "/somewhere. Run tarv start on the service machine, then tarv doctor.");
  EXPECT_FALSE(cause.empty());
}

// Answers one connection on loopback with fixed bytes once the request's head
// has arrived, then closes it.
class OneAnswerServer {
 public:
  // The address is zeroed, so bind asks for port 0 and the kernel picks a free one, which
  // getsockname then reads back. Listening begins before the constructor returns, so a client can
  // connect at once even if the thread has not reached accept4 yet.
  explicit OneAnswerServer(std::string answer) {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_.get(), 1) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // Started last, when listener_ is ready and nothing after it can throw. The thread holds this,
    // so the object must stay in place until the join.
    thread_ = std::thread([this, answer = std::move(answer)] {
      UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      std::string request;
      char buffer[4096];
      ssize_t n;
      // The blank line that ends the head may be split between two reads, so the search runs over
      // everything gathered so far. End of input or a read error also ends the loop.
      while (request.find("\r\n\r\n") == std::string::npos &&
             (n = ::read(connection.get(), buffer, sizeof buffer)) > 0) {
        request.append(buffer, static_cast<std::size_t>(n));
      }
      (void)!::write(connection.get(), answer.data(), answer.size());
    });
  }
  // accept4 blocks until a client comes, so each instance needs one connection before it is
  // destroyed. Joining here also keeps listener_ open for as long as the thread uses it.
  ~OneAnswerServer() { thread_.join(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(AdminClientTest, AFailureAfterTheServiceAnsweredIsAnInvalidResponse) {
  // Each answer has a valid head, so the service was reached and the "Could not reach" message
  // would be wrong. The first promises 100 bytes but closes after 8, the second declares 40000000,
  // and the third gives zz where a hexadecimal chunk size belongs.
  const char* answers[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"jobs\":",           // cut short
      "HTTP/1.1 200 OK\r\nContent-Length: 40000000\r\n\r\n{}",                // over the body limit
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n",  // broken body
  };
  for (const char* answer : answers) {
    OneAnswerServer server(answer);
    Json cfg = config();
    cfg["serviceUrl"] = server.url();
    const auto [message, cause] = failure(cfg, "status", nullptr);
    EXPECT_EQ(message, "Invalid Tarv response") << answer;
    EXPECT_FALSE(cause.empty()) << answer;
  }
}

TEST_F(AdminClientTest, ReadsRefusalsAndAnswers) {
  struct Case {
    unsigned status;
    std::string body;
    std::string message;
  };
  // A string under "error" becomes the message as it is, even when empty. Without one, as with {}
  // or the number 7, the message is built from the status code and its reason. A body that is not
  // JSON is invalid whatever the status, including an empty body with 200.
  const Case cases[] = {
      {409, R"({"error":"Repository is not enrolled"})", "Repository is not enrolled"},
      {400, R"({"error":""})", ""},
      {404, "{}", "Tarv returned HTTP 404 Not Found"},
      {599, R"({"error":7})", "Tarv returned HTTP 599 <unknown status code>"},
      {502, "<html>Bad gateway</html>", "Invalid Tarv response"},
      {200, "", "Invalid Tarv response"},
  };
  for (const auto& c : cases) {
    service.answer_raw("POST", "release", test::text_response(c.status, c.body, "application/json"));
    EXPECT_EQ(failure(config(), "release", Json::object()).first, c.message) << c.body;
  }
  // A broken answer's cause says where, never what: a proxy's page may hold a token.
  service.answer_raw("GET", "status",
                     test::text_response(502, "<html>\nAuthorization: Bearer SECRET\n", "text/html"));
  EXPECT_EQ(failure(config(), "status", nullptr),
            (std::pair<std::string, std::string>{"Invalid Tarv response", "Invalid JSON at line 1, column 1"}));
  // Any shape is returned for other actions.
  service.answer("POST", "release", Json::array({1, 2}));
  EXPECT_EQ(call(config(), "release", Json::object()), Json::array({1, 2}));
}

TEST_F(AdminClientTest, ChecksTheStatusDocument) {
  // In order: repos is missing, repos is an object, a job's state is a number, a repository has no
  // name, and a job is not an object.
  for (const char* document : {R"({"jobs":[]})", R"({"jobs":[],"repos":{}})",
                               R"({"jobs":[{"state":1}],"repos":[]})", R"({"jobs":[],"repos":[{"id":"x"}]})",
                               R"({"jobs":[3],"repos":[]})"}) {
    service.answer("GET", "status", Json::parse(document));
    EXPECT_EQ(failure(config(), "status", nullptr).first, "Invalid Tarv status response") << document;
  }
  service.answer("GET", "status", Json::parse(R"({"jobs":[{"state":"queued"}],"repos":[{"name":"o/r"}]})"));
  EXPECT_EQ(call(config(), "status", nullptr)["repos"][0]["name"], "o/r");
}

// A redirect is a refusal: the token and the body never travel to another
// address.
TEST_F(AdminClientTest, FollowsNoRedirect) {
  // A live server, so a client that followed the redirect would leave a recorded request here.
  // Status 307 keeps the method and body, which makes it the case where following would resend
  // both.
  test::RoutedHttpServer elsewhere;
  test::FakeResponse redirect = test::FakeResponse::json(307, Json::object());
  redirect.headers.emplace_back("Location", elsewhere.url() + "/admin/pair");
  service.answer_raw("POST", "pair", redirect);
  EXPECT_EQ(failure(config(), "pair", Json{{"id", "x"}}).first, "Tarv returned HTTP 307 Temporary Redirect");
  EXPECT_TRUE(elsewhere.requests().empty());
}

}  // namespace
}  // namespace tarv
