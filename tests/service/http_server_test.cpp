#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "fakes/raw_http.hpp"
#include "service/http_server.hpp"
#include "util/large_json.hpp"

#include <fmt/format.h>

namespace tarv {
namespace {

namespace asio = boost::asio;
using test::format_request;
using test::RawHttpConnection;

// A server on its own thread whose handler echoes what it saw: GET answers
// without reading any body, POST collects the body first.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = HttpServer::listen(io_.get_executor(), "127.0.0.1", 0);
    port_ = server_->local_address().port;
    asio::co_spawn(
        io_,
        server_->serve([this](const HttpRequestHead& head, HttpBodyReader& body)
                           -> asio::awaitable<HttpResponse> {
          if (head.method != "POST") co_return HttpResponse{200, {}, head.method + " " + head.path};
          body_started_ = true;
          HttpBody read = co_await body.read_body(16);
          switch (read.status) {
            case HttpBodyStatus::complete:
              body_spare_ = read.bytes.capacity() - read.bytes.size();
              co_return HttpResponse{200, {}, "got " + read.bytes};
            case HttpBodyStatus::too_large: co_return HttpResponse{413, {}, "too large"};
            case HttpBodyStatus::shutting_down: co_return HttpResponse{503, {}, "shutting down"};
          }
          co_return HttpResponse{500, {}, ""};
        }),
        [this](std::exception_ptr e) { served_.set_value(e); });
    thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    shut_down();
    thread_.join();
  }

  void shut_down() {
    if (!shut_down_) asio::post(io_, [this] { server_->shutdown(); });
    shut_down_ = true;
  }

  // Waits (with a deadline) until the server has ended; true when it ended cleanly.
  bool served_cleanly() {
    auto future = served_.get_future();
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
    return future.get() == nullptr;
  }

  asio::io_context io_;
  std::shared_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::promise<std::exception_ptr> served_;
  std::atomic<bool> body_started_{false};
  std::atomic<std::size_t> body_spare_{0};
  bool shut_down_ = false;
};

TEST_F(ServerFixture, KeepAliveOnlyWhenTheBodyWasRead) {
  RawHttpConnection connection(port_);
  connection.send(format_request("POST", "/a?x=1", {}, "abc"));
  auto first = connection.read_response();
  EXPECT_EQ(first.body, "got abc");
  // Room for the JSON reader's padding, so that it need not copy the body.
  EXPECT_GE(body_spare_, kLargeJsonPadding);
  connection.send(format_request("GET", "/b?q", {}, ""));
  auto second = connection.read_response();
  EXPECT_EQ(second.body, "GET /b");
  EXPECT_NE(second.headers["connection"], "close");

  // An answer given without reading the declared body closes the connection.
  connection.send(format_request("GET", "/c", {}, "unread"));
  auto third = connection.read_response();
  EXPECT_EQ(third.status, 200);
  EXPECT_EQ(third.headers["connection"], "close");
  EXPECT_TRUE(connection.wait_closed());
}

TEST_F(ServerFixture, BodyLimitAndFraming) {
  struct Case { std::string request; int status; std::string body; };
  const Case cases[] = {
      {format_request("POST", "/", {}, std::string(16, 'x')), 200, "got " + std::string(16, 'x')},
      {format_request("POST", "/", {}, std::string(17, 'x')), 413, "too large"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n",
       200, "got 0123456789abcdef"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n0123456789abcdefg\r\n0\r\n\r\n",
       413, "too large"},
      // A declared length over the limit is refused before the body is sent.
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n", 413, "too large"},
      {"NOT HTTP\r\n\r\n", 400, R"({"error":"Bad request"})"},
  };
  for (const auto& c : cases) {
    RawHttpConnection connection(port_);
    connection.send(c.request);
    auto response = connection.read_response();
    EXPECT_EQ(response.status, c.status) << c.request;
    EXPECT_EQ(response.body, c.body) << c.request;
  }
  RawHttpConnection connection(port_);
  connection.send(format_request("HEAD", "/h", {}, ""));
  auto head = connection.read_response(true);
  EXPECT_EQ(head.headers["content-length"], "7");
  // Had a body followed, it would now be read as the next answer's start.
  connection.send(format_request("GET", "/next", {}, ""));
  EXPECT_EQ(connection.read_response().body, "GET /next");
}

TEST_F(ServerFixture, ExpectContinueGetsAnInterimAnswer) {
  RawHttpConnection connection(port_);
  connection.send(
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(connection.read_response().status, 100);
  connection.send("abc");
  EXPECT_EQ(connection.read_response().body, "got abc");
}

TEST_F(ServerFixture, ShutdownClosesIdleConnectionsAndAbortsBodies) {
  RawHttpConnection idle(port_);
  idle.send(format_request("GET", "/", {}, ""));
  EXPECT_EQ(idle.read_response().status, 200);

  RawHttpConnection slow(port_);
  slow.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!body_started_ && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(body_started_);

  shut_down();
  auto aborted = slow.read_response();
  EXPECT_EQ(aborted.status, 503);
  EXPECT_EQ(aborted.headers["connection"], "close");
  EXPECT_TRUE(slow.wait_closed());
  EXPECT_TRUE(idle.wait_closed());
  EXPECT_TRUE(served_cleanly());
  EXPECT_THROW(RawHttpConnection{port_}, std::runtime_error);
}

// The connections waiting in the accept queue of the listener on the
// loopback port: the kernel shows them as a listening socket's receive queue.
std::optional<int> waiting_connections(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  const std::string local = fmt::format("0100007F:{:04X}", port);
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues;
    fields >> slot >> address >> remote >> state >> queues;
    if (address != local || state != "0A") continue;
    return std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return std::nullopt;
}

// Connections that wait together are all taken in the one turn that takes
// the first of them, so that a thread busy between its turns does not take
// a burst one connection at a time.
TEST(HttpServerAccept, EveryWaitingConnectionIsTakenInOneTurn) {
  asio::io_context io;
  auto server = HttpServer::listen(io.get_executor(), "127.0.0.1", 0);
  const std::uint16_t port = server->local_address().port;
  std::deque<RawHttpConnection> clients;
  for (int i = 0; i < 5; ++i) {
    clients.emplace_back(port);
    clients.back().send(format_request("GET", "/", {}, ""));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waiting_connections(port) != 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(waiting_connections(port), 5);

  bool served = false;
  int handled = 0;
  asio::co_spawn(io,
                 server->serve([&](const HttpRequestHead&, HttpBodyReader&) -> asio::awaitable<HttpResponse> {
                   ++handled;
                   co_return HttpResponse{200, {}, "ok"};
                 }),
                 [&](std::exception_ptr) { served = true; });
  // Up to the first request's handler: its connection was taken, and so was
  // every other by then.
  while (handled == 0 && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(10));
  EXPECT_EQ(waiting_connections(port), 0);

  server->shutdown();
  clients.clear();
  while (!served && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(served);
}

}  // namespace
}  // namespace tarv
