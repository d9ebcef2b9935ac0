#include "install/release_client.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async_support.hpp"
#include <sys/stat.h>

#include "fakes/routed_http_server.hpp"
#include "fakes/stub_release.hpp"
#include "fakes/tool_standins.hpp"
#include "test_support.hpp"
#include "util/error.hpp"
#include "util/ids.hpp"

namespace tarv {
namespace {

class ReleaseClientTest : public ::testing::Test {
 protected:
  std::string latest() {
    const auto client = release_http_client(false, 5);
    return test::run_async(io, fetch_latest_release_version(*client));
  }

  std::string latest_failure() {
    try {
      latest();
    } catch (const Error& e) {
      return e.message();
    }
    return "no failure";
  }

  boost::asio::io_context io;
  test::RoutedHttpServer host;
  test::ScopedEnv base{"TARV_RELEASE_BASE_URL", host.url() + "/"};
};

TEST_F(ReleaseClientTest, ReadsLatestVersion) {
  host.route("GET", "/latest.txt", test::text_response(200, "0.4.0\n"));
  EXPECT_EQ(latest(), "0.4.0");
  host.route("GET", "/latest.txt", test::text_response(200, "10.0.0"));
  EXPECT_EQ(latest(), "10.0.0");
  const auto requests = host.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("user-agent"), "Tarv");
}

TEST_F(ReleaseClientTest, RefusesBadAnswers) {
  struct Case {
    unsigned status;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {200, "0.3.1\r\n", "Invalid stable release version: 0.3.1\xEF\xBF\xBD"},
      {200, "0.3.1\n\n", "Invalid stable release version: 0.3.1\n"},
      {200, "", "Invalid stable Tarv release version: "},
      {200, std::string(129, '1'), "Release metadata exceeds its size limit"},
      {404, "missing", "Release download failed (404 Not Found)"},
  };
  for (const auto& c : cases) {
    host.route("GET", "/latest.txt", test::text_response(c.status, c.body));
    EXPECT_EQ(latest_failure(), c.message) << c.body;
  }
  // Exactly the cap is accepted (and then judged as a version).
  host.route("GET", "/latest.txt", test::text_response(200, std::string(128, '1')));
  EXPECT_EQ(latest_failure(), "Invalid stable Tarv release version: " + std::string(128, '1'));
}

TEST_F(ReleaseClientTest, RedirectsOnlyWhenAsked) {
  test::FakeResponse moved = test::text_response(302, "");
  moved.headers.emplace_back("Location", host.url() + "/v2/latest.txt");
  host.route("GET", "/latest.txt", moved);
  host.route("GET", "/v2/latest.txt", test::text_response(200, "0.5.0\n"));
  EXPECT_EQ(latest_failure(), "Release download failed (302 Found)");

  const auto following = release_http_client(true, 5);
  EXPECT_EQ(test::run_async(io, fetch_release_text(host.url() + "/latest.txt", 128, *following)), "0.5.0\n");
  // Five hops at most.
  test::FakeResponse loop = test::text_response(302, "");
  loop.headers.emplace_back("Location", host.url() + "/loop");
  host.route("GET", "/loop", loop);
  try {
    test::run_async(io, fetch_release_text(host.url() + "/loop", 128, *following));
    ADD_FAILURE() << "followed a redirect loop";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Release download failed (302 Found)");
  }
  EXPECT_EQ(host.requests().size(), 1u + 2u + 6u);
}

TEST_F(ReleaseClientTest, DownloadStreamsIntoANewPrivateFileWithItsDigest) {
  const std::string archive(200 * 1024, 'a');
  host.route("GET", "/archive", test::text_response(200, archive));
  test::TempDir dir;
  const auto client = release_http_client(false, 5);
  const DownloadedFile file = test::run_async(io, download_release_file(host.url() + "/archive", dir / "a.tar.gz",
                                                                       archive.size(), *client));
  EXPECT_EQ(file.bytes, archive.size());
  EXPECT_EQ(file.sha256, sha256_hex(archive));
  EXPECT_EQ(test::read_file(dir / "a.tar.gz"), archive);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "a.tar.gz").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(host.requests().back().header("accept"), "application/octet-stream");
  EXPECT_EQ(host.requests().back().header("user-agent"), "Tarv");
}

TEST_F(ReleaseClientTest, DownloadRefusalsLeaveNoFile) {
  // An announced length over the cap is refused from the head alone; a body
  // without one is refused once the running total passes the cap.
  test::FakeResponse announced = test::text_response(200, "");
  announced.headers.emplace_back("Content-Length", "101");
  host.route("GET", "/announced", announced);
  std::string chunked_body;
  for (int i = 0; i < 3; ++i) chunked_body += "28\r\n" + std::string(40, 'c') + "\r\n";
  chunked_body += "0\r\n\r\n";
  test::FakeResponse chunked = test::text_response(200, chunked_body);
  chunked.headers.emplace_back("Transfer-Encoding", "chunked");
  host.route("GET", "/chunked", chunked);
  host.route("GET", "/missing", test::text_response(404, "gone"));
  test::FakeResponse moved = test::text_response(301, "");
  moved.headers.emplace_back("Location", host.url() + "/chunked");
  host.route("GET", "/moved", moved);

  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {"/announced", "Release exceeds its size limit"},
      {"/chunked", "Release exceeds its size limit"},
      {"/missing", "Release download failed (404 Not Found)"},
      {"/moved", "Release download failed (301 Moved Permanently)"},
  };
  test::TempDir dir;
  const auto client = release_http_client(false, 5);
  for (const auto& c : cases) {
    EXPECT_EQ(test::error_message_of([&] {
                test::run_async(io, download_release_file(host.url() + c.path, dir / "file", 100, *client));
              }),
              c.message)
        << c.path;
    EXPECT_FALSE(std::filesystem::exists(dir / "file")) << c.path;
  }
  // Exactly the cap passes; an existing file is never overwritten.
  EXPECT_EQ(test::run_async(io, download_release_file(host.url() + "/chunked", dir / "file", 120, *client)).bytes,
            120u);
  EXPECT_NE(test::error_message_of([&] {
              test::run_async(io, download_release_file(host.url() + "/chunked", dir / "file", 120, *client));
            }).find("File exists"),
            std::string::npos);
  // http to another host is refused before any request.
  const std::size_t sent = host.requests().size();
  EXPECT_EQ(test::error_message_of([&] {
              test::run_async(io, download_release_file("http://example.com/a", dir / "other", 100, *client));
            }),
            "Release downloads need an https address: http://example.com/a");
  EXPECT_EQ(host.requests().size(), sent);
}

TEST(ProbeExecutableVersion, TrimmedOutputOrTheRunsError) {
  boost::asio::io_context io;
  test::TempDir dir;
  const auto tarv = dir / "tarv";
  std::filesystem::copy_file(test::kStubReleasePath, tarv);
  EXPECT_EQ(test::run_async(io, probe_executable_version(tarv)), std::string("Tarv ") + test::kStubTarvVersion);
  test::write_file(dir / "failing", "#!/bin/sh\necho broken >&2\nexit 3\n");
  std::filesystem::permissions(dir / "failing", std::filesystem::perms::owner_all);
  EXPECT_NE(test::error_message_of([&] { test::run_async(io, probe_executable_version(dir / "failing")); })
                .find("exited"),
            std::string::npos);
  EXPECT_EQ(test::error_message_of([&] { test::run_async(io, probe_executable_version(dir / "bad\xff")); }),
            "Executable path is not UTF-8");
}

TEST(ReleaseBaseUrl, AcceptsHttpsAndLoopbackHttpOnly) {
  {
    test::ScopedEnv unset("TARV_RELEASE_BASE_URL", std::nullopt);
    EXPECT_EQ(release_base_url(), kReleaseBaseUrl);
  }
  for (const char* good : {"https://mirror.example/tarv/", "http://127.0.0.1:9/x", "http://localhost:8"}) {
    test::ScopedEnv set("TARV_RELEASE_BASE_URL", good);
    std::string expected = good;
    if (expected.back() == '/') expected.pop_back();
    EXPECT_EQ(release_base_url(), expected);
  }
  for (const char* bad : {"http://mirror.example", "ftp://127.0.0.1/", "https://user:pw@mirror.example", "nope"}) {
    test::ScopedEnv set("TARV_RELEASE_BASE_URL", bad);
    EXPECT_THROW(release_base_url(), Error) << bad;
  }
}

TEST(ReleaseBaseUrl, RefusalNeverQuotesTheValue) {
  // The value may carry credentials; the refusal reaches update-status.json
  // and standard error.
  for (const char* bad : {"https://user:s3cret@mirror example", "http://user:s3cret@mirror.example"}) {
    test::ScopedEnv set("TARV_RELEASE_BASE_URL", bad);
    try {
      release_base_url();
      ADD_FAILURE() << bad;
    } catch (const Error&) {
      for (const auto& line : error_chain(std::current_exception())) {
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
      }
    }
  }
}

}  // namespace
}  // namespace tarv
