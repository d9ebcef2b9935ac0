/*
 * Checks how webhook deliveries that failed are found in GitHub's delivery log and sent again. The
 * first tests cover the parts by themselves: reading the next page from the Link header, parsing a
 * log entry, and deciding whether an entry is due. The fixture tests then run
 * redeliver_failed_deliveries, which reads the log page by page and posts an attempt for each
 * entry that is due. The fake records those attempts, so tests can compare ids, order and spacing.
 */
#include "github/redelivery.hpp"
#include "github_fixture.hpp"
#include "util/time.hpp"

namespace tarv {
namespace {

using test::FakeResponse;
using test::failure_of;
using test::github_error_of;
using test::run;

// Folds the three outcomes into one string for the table: the path of the next page, "(none)" when
// there is no further page, or the message of the error. Without a link, no header is added at
// all.
std::string link_outcome(std::optional<std::string> link, std::string_view api = "http://127.0.0.1:8080") {
  http::Headers headers;
  if (link) headers.emplace_back("Link", *link);
  try {
    return next_delivery_page(headers, http::parse_url(api)).value_or("(none)");
  } catch (const Error& e) {
    return e.message();
  }
}

TEST(DeliveryLog, NextPageFromTheLinkHeader) {
  const std::string o = "http://127.0.0.1:8080";
  struct Case {
    std::optional<std::string> link;
    std::string outcome;
  };
  // The result is path and query without origin or fragment. No header, no "next" relation or a
  // control character in the value means no further page. A "next" link that is relative or lacks
  // an angle bracket is an error. So is one to another host or port, to another path (even one
  // with just a slash added), or with a user part.
  const Case cases[] = {
      {std::nullopt, "(none)"},
      {"<" + o + "/app/hook/deliveries?per_page=100&cursor=2>; rel=\"next\"", "/app/hook/deliveries?per_page=100&cursor=2"},
      {"<" + o + "/app/hook/deliveries?cursor=1>; rel=\"prev\", <" + o + "/app/hook/deliveries?cursor=3>;rel=\"next\"",
       "/app/hook/deliveries?cursor=3"},
      {"<" + o + "/app/hook/deliveries>; \trel=\"next\"", "/app/hook/deliveries"},
      {"<" + o + "/app/hook/deliveries?cursor=4#top>; rel=\"next\"", "/app/hook/deliveries?cursor=4"},
      {"<" + o + "/app/hook/deliveries?cursor=9>; rel=\"last\"", "(none)"},
      {"<" + o + "/app/hook/deliveries?cursor=2>; rel=\"next\"\x01", "(none)"},
      {o + "/app/hook/deliveries?cursor=2; rel=\"next\"", "Invalid GitHub delivery pagination link"},
      {"<" + o + "/app/hook/deliveries?cursor=2; rel=\"next\"", "Invalid GitHub delivery pagination link"},
      {"</app/hook/deliveries?cursor=2>; rel=\"next\"", "Invalid GitHub delivery pagination link"},
      {"<http://example.com/app/hook/deliveries?cursor=2>; rel=\"next\"", "Invalid GitHub delivery pagination origin"},
      {"<http://127.0.0.1:8081/app/hook/deliveries>; rel=\"next\"", "Invalid GitHub delivery pagination origin"},
      {"<" + o + "/app/hook/deliveries/?cursor=2>; rel=\"next\"", "Invalid GitHub delivery pagination origin"},
      {"<" + o + "/app/hook/config>; rel=\"next\"", "Invalid GitHub delivery pagination origin"},
      {"<http://u:p@127.0.0.1:8080/app/hook/deliveries>; rel=\"next\"", "Invalid GitHub delivery pagination origin"},
  };
  for (const auto& c : cases) EXPECT_EQ(link_outcome(c.link), c.outcome) << c.link.value_or("(none)");
}

// An API address with a path prefix (GitHub Enterprise) pages under it.
TEST(DeliveryLog, NextPageKeepsThePathPrefix) {
  const std::string api = "http://127.0.0.1:8080/api/v3";
  const std::string next = "/app/hook/deliveries?cursor=2>; rel=\"next\"";
  // The returned path leaves out /api/v3: it is relative to the API address, not to the host.
  EXPECT_EQ(link_outcome("<" + api + next, api), "/app/hook/deliveries?cursor=2");
  // A slash at the end of the API address makes no difference.
  EXPECT_EQ(link_outcome("<" + api + next, api + "/"), "/app/hook/deliveries?cursor=2");
  // The prefix must match in full and end at a slash. No prefix, the longer /api/v3x and the
  // shorter /api are each refused, although /api/v3x begins with the right text.
  for (const std::string& refused : {std::string("http://127.0.0.1:8080"), api + "x", std::string("http://127.0.0.1:8080/api")}) {
    EXPECT_EQ(link_outcome("<" + refused + next, api), "Invalid GitHub delivery pagination origin") << refused;
  }
}

TEST(DeliveryLog, EntriesMustBeComplete) {
  const Json good{{"id", 7}, {"guid", "g"}, {"status_code", 500}, {"redelivery", false},
                  {"delivered_at", "2026-01-01T00:00:00Z"}, {"event", "push"}};
  // The event member is not carried over; the other five keep this order.
  EXPECT_EQ(compact_json(parse_hook_delivery(good)),
            R"({"id":7,"guid":"g","status_code":500,"redelivery":false,"delivered_at":"2026-01-01T00:00:00Z"})");
  struct Case {
    const char* member;
    Json value;  // discarded: remove the member
    const char* failure;
  };
  const Json gone(Json::value_t::discarded);
  // The id must be a positive integer and has its own message. 7.0 is refused here, unlike in the
  // general integer reader, which accepts 42.0. The redelivery flag is required, so a missing one
  // does not read as false.
  const Case cases[] = {
      {"id", gone, "Invalid GitHub delivery identifier"},     {"id", 0, "Invalid GitHub delivery identifier"},
      {"id", -4, "Invalid GitHub delivery identifier"},       {"id", 7.0, "Invalid GitHub delivery identifier"},
      {"id", "7", "Invalid GitHub delivery identifier"},      {"guid", gone, "Unexpected GitHub string"},
      {"guid", nullptr, "Unexpected GitHub string"},          {"status_code", gone, "Unexpected GitHub integer"},
      {"status_code", 2.5, "Unexpected GitHub integer"},      {"redelivery", gone, "Unexpected GitHub boolean"},
      {"redelivery", nullptr, "Unexpected GitHub boolean"},   {"delivered_at", gone, "Unexpected GitHub string"},
      {"delivered_at", 5, "Unexpected GitHub string"},
  };
  for (const auto& c : cases) {
    const Json item = test::with_member(good, std::string("/") + c.member, c.value);
    try {
      parse_hook_delivery(item);
      ADD_FAILURE() << item.dump();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.failure) << item.dump();
    }
  }
  EXPECT_THROW(parse_hook_delivery(Json::array()), Error);
}

TEST(DeliveryLog, WhichDeliveriesAreSentAgain) {
  // A fixed current time makes the age limits below exact to the millisecond.
  const std::int64_t now = 1'800'000'000'000;
  struct Case {
    std::int64_t status;
    bool redelivery;
    bool received;
    std::string at;
    bool again;
  };
  const std::string recent = format_rfc3339_ms(now - 1000);
  // Status 0 and those from 400 up count as failed; 202, 302 and 399 do not. An entry that is
  // itself a redelivery, was received by other means or has an unreadable time is left alone. The
  // age limit is exclusive: one millisecond under kRedeliveryMaxAgeMs is sent again, exactly that
  // age is not. A time in the future counts as recent.
  const Case cases[] = {
      {0, false, false, recent, true},
      {404, false, false, recent, true},
      {500, false, false, recent, true},
      {503, false, false, recent, true},
      {202, false, false, recent, false},
      {302, false, false, recent, false},
      {399, false, false, recent, false},
      {500, true, false, recent, false},
      {500, false, true, recent, false},
      {500, false, false, "yesterday", false},
      {500, false, false, format_rfc3339_ms(now - kRedeliveryMaxAgeMs + 1), true},
      {500, false, false, format_rfc3339_ms(now - kRedeliveryMaxAgeMs), false},
      {500, false, false, format_rfc3339_ms(now - kRedeliveryMaxAgeMs - 1), false},
      {500, false, false, format_rfc3339_ms(now + 60'000), true},
  };
  for (const auto& c : cases) {
    const Json delivery{{"id", 1}, {"guid", "g"}, {"status_code", c.status}, {"redelivery", c.redelivery},
                        {"delivered_at", c.at}};
    EXPECT_EQ(should_redeliver(delivery, c.received, now), c.again) << delivery.dump() << " received " << c.received;
  }
}

class Redelivery : public test::GitHubTest {
 protected:
  // The time is set back from the real clock, because the client is given no time in these tests.
  // One minute is far enough from the age limit for a slow run not to matter.
  static Json delivery(std::int64_t id, const std::string& guid, std::int64_t status, bool redelivery = false,
                       std::int64_t age_ms = 60'000) {
    return Json{{"id", id}, {"guid", guid}, {"status_code", status}, {"redelivery", redelivery},
                {"delivered_at", format_rfc3339_ms(now_ms() - age_ms)}};
  }
  // The page size belongs to the fake and holds whatever per_page the client asks for, so a few
  // entries are enough to fill several pages.
  void set_log(std::vector<Json> log, std::size_t page_size) {
    fake.with_state([&](test::FakeGitHubState& s) {
      s.deliveries = std::move(log);
      s.deliveries_page_size = page_size;
    });
  }
  // The ids in the order in which the fake took the attempts.
  std::vector<std::int64_t> attempts() {
    return fake.with_state([](test::FakeGitHubState& s) { return s.redelivery_attempts; });
  }
};

TEST_F(Redelivery, SendsAgainOnlyFailedUnreceivedRecentDeliveries) {
  // 10, 11 and 16 are plain failures. 12 failed, but 13 has the same guid "c" and status 200, so
  // that delivery did arrive. 14 is itself a redelivery and 15 is a minute past the age limit. 17
  // and 18 share an empty guid, which does not link them, so the success of 17 does not hold back
  // 18.
  set_log({delivery(10, "a", 500), delivery(11, "b", 0), delivery(12, "c", 404), delivery(13, "c", 200),
           delivery(14, "d", 503, true), delivery(15, "e", 500, false, kRedeliveryMaxAgeMs + 60'000),
           delivery(16, "f", 502), delivery(17, "", 202), delivery(18, "", 500)},
          2);
  run(client().redeliver_failed_deliveries());
  EXPECT_EQ(attempts(), (std::vector<std::int64_t>{10, 11, 16, 18}));

  const auto pages = fake.requests("GET", "/app/hook/deliveries");
  // Nine entries at two a page make five pages, the last with one entry.
  ASSERT_EQ(pages.size(), 5u);
  EXPECT_EQ(pages[0].target, "/app/hook/deliveries?per_page=100");
  // The second address is taken from the fake's Link header, which is why per_page is now 2 and
  // not the 100 first asked for.
  EXPECT_EQ(pages[1].target, "/app/hook/deliveries?per_page=2&cursor=2");
  const auto posts = fake.requests();
  // The list holds the page reads as well as the posts, so the comparison covers both phases of
  // the run.
  const std::string jwt = posts[0].header("authorization");
  for (const auto& r : posts) EXPECT_EQ(r.header("authorization"), jwt);  // one JWT for the whole run
  const auto sent = [&] {
    std::vector<test::FakeRequest> out;
    for (const auto& r : posts) {
      if (r.method == "POST") out.push_back(r);
    }
    return out;
  }();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].path, "/app/hook/deliveries/10/attempts");
  // The id in the path says it all; the request has no body.
  EXPECT_EQ(sent[0].body, "");
  for (std::size_t i = 1; i < sent.size(); ++i) {
    // Attempts are spaced by at least 100 ms, measured by their arrival at the fake, so the four
    // here take 300 ms or more.
    EXPECT_GE(sent[i].received - sent[i - 1].received, std::chrono::milliseconds(100));
  }
}

TEST_F(Redelivery, StopsAtTheFirstRefusal) {
  set_log({delivery(1, "a", 500), delivery(2, "b", 500), delivery(3, "c", 500)}, 100);
  // The refusal is scripted for the middle delivery, so the test can tell what happens before it
  // from what happens after it.
  fake.respond("POST", "/app/hook/deliveries/2/attempts", FakeResponse::json(422, Json::object()));
  const GitHubError error = github_error_of(client().redeliver_failed_deliveries());
  EXPECT_EQ(error.message(), "GitHub POST /app/hook/deliveries/2/attempts returned 422");
  // The first attempt stands. The second got the scripted answer and is not in the fake's record,
  // and the third was not tried.
  EXPECT_EQ(attempts(), (std::vector<std::int64_t>{1}));
  EXPECT_TRUE(fake.requests("POST", "/app/hook/deliveries/3/attempts").empty());
}

TEST_F(Redelivery, LogShapeAndPagingFailures) {
  fake.respond("GET", "/app/hook/deliveries", FakeResponse::json(200, Json::object()));
  EXPECT_EQ(failure_of(client().redeliver_failed_deliveries()), "Unexpected GitHub delivery collection");

  FakeResponse looping = FakeResponse::json(200, Json::array({delivery(1, "a", 500)}));
  // The link leads back to the address of the first page. Without a check for this, the client
  // would read the same page forever.
  looping.headers.emplace_back("Link", "<" + fake.url() + "/app/hook/deliveries?per_page=100>; rel=\"next\"");
  fake.respond("GET", "/app/hook/deliveries", looping);
  EXPECT_EQ(failure_of(client().redeliver_failed_deliveries()), "GitHub delivery pagination did not terminate");

  // The page is empty, yet its link is still checked: an empty page does not end the paging by
  // itself.
  FakeResponse elsewhere = FakeResponse::json(200, Json::array());
  elsewhere.headers.emplace_back("Link", "<http://localhost:1/app/hook/deliveries?page=2>; rel=\"next\"");
  fake.respond("GET", "/app/hook/deliveries", elsewhere);
  EXPECT_EQ(failure_of(client().redeliver_failed_deliveries()), "Invalid GitHub delivery pagination origin");
  // The looping page held delivery 1, which was due. That it was not sent shows that attempts
  // start after the whole log has been read.
  EXPECT_TRUE(attempts().empty());

  GitHubClient none(std::nullopt);
  EXPECT_EQ(failure_of(none.redeliver_failed_deliveries()), "Complete GitHub App setup first");
}

}  // namespace
}  // namespace tarv
