/*
 * Reads the App's whole webhook delivery log and asks GitHub to send the failed deliveries again.
 * redeliver_failed_deliveries follows the Link headers page by page through next_delivery_page and
 * reduces each entry with parse_hook_delivery. It then gathers the guids that were answered in the
 * 200s, and should_redeliver judges each entry against them. Sending starts after the last page is
 * read, because a success may stand on another page than its failure.
 */
#include "github/redelivery.hpp"

#include <chrono>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "async/sleep.hpp"
#include "github/app_jwt.hpp"
#include "github/github_client.hpp"
#include "github/github_readers.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace tarv {
namespace {

// Used for the first page, for checking the next-page links and as the stem of the attempts
// address, so the three stay in step.
constexpr std::string_view kDeliveriesPath = "/app/hook/deliveries";
constexpr std::chrono::milliseconds kRedeliveryPause{100};

// Lets the caller choose the error text for an absent key.
const Json& required_member(const Json& item, std::string_view key, const char* failure) {
  const Json* member = json_find(item, key);
  if (member == nullptr) throw Error(failure);
  return *member;
}

}  // namespace

Json parse_hook_delivery(const Json& item) {
  expect_github_object(item);
  const Json& id = required_member(item, "id", "Invalid GitHub delivery identifier");
  // The unsigned test comes first so that an id above the signed 64-bit range still counts as
  // positive. Zero and negative ids are refused.
  const bool positive = (id.is_number_unsigned() && id.get<std::uint64_t>() > 0) ||
                        (id.is_number_integer() && id.get<std::int64_t>() > 0);
  if (!positive) throw Error("Invalid GitHub delivery identifier");
  Json delivery = Json::object();
  // Kept as a JSON number; dump() later writes its digits into the attempts address.
  delivery["id"] = id;
  delivery["guid"] = expect_github_string(required_member(item, "guid", "Unexpected GitHub string"));
  delivery["status_code"] =
      expect_github_integer(required_member(item, "status_code", "Unexpected GitHub integer"));
  const Json& redelivery = required_member(item, "redelivery", "Unexpected GitHub boolean");
  if (!redelivery.is_boolean()) throw Error("Unexpected GitHub boolean");
  delivery["redelivery"] = redelivery;
  delivery["delivered_at"] = expect_github_string(required_member(item, "delivered_at", "Unexpected GitHub string"));
  return delivery;
}

std::optional<std::string> next_delivery_page(const http::Headers& headers, const http::Url& api_origin) {
  const auto link = http::find_header(headers, "link");
  if (!link) return std::nullopt;
  // A header with a control or non-ASCII byte is treated as having no next page.
  for (char c : *link) {
    if (!((c >= 0x20 && c < 0x7f) || c == '\t')) return std::nullopt;
  }
  static const RE2 next_relation(R"re(;\s*rel="next")re");
  std::string_view rest = *link;
  std::optional<std::string_view> part;
  for (;;) {
    // Tries the links one at a time. With <a>; rel="prev", <b>; rel="next" the first candidate
    // fails and the second is taken. Without a comma, substr takes all that is left.
    const auto comma = rest.find(',');
    const std::string_view candidate = rest.substr(0, comma);
    if (RE2::PartialMatch(candidate, next_relation)) {
      part = candidate;
      break;
    }
    if (comma == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(comma + 1);
  }
  const auto open = part->find('<');
  const auto close = open == std::string_view::npos ? open : part->find('>', open + 1);
  if (close == std::string_view::npos) throw Error("Invalid GitHub delivery pagination link");
  http::Url url;
  try {
    url = http::parse_url(part->substr(open + 1, close - open - 1));
  } catch (const Error&) {
    rethrow_with_context("Invalid GitHub delivery pagination link");
  }
  // The API address may carry a path prefix (GitHub Enterprise's "/api/v3"):
  // the next page must keep it, and the request path is what follows it.
  std::string_view prefix = api_origin.target;
  // With the prefix "/api/v3", the target "/api/v3/app/hook/deliveries?cursor=b" becomes
  // "/app/hook/deliveries?cursor=b". An origin without a path gives an empty prefix, which each
  // target starts with.
  prefix = prefix.substr(0, prefix.find('?'));
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  std::string_view target = url.target;
  const bool prefixed = target.starts_with(prefix);
  if (prefixed) target.remove_prefix(prefix.size());
  // Compared as a whole, so a target under "/api/v30" does not pass for the prefix "/api/v3": its
  // remainder starts with "0". The query is not compared and goes back to the caller.
  const std::string_view path = target.substr(0, target.find('?'));
  if (!prefixed || !http::same_origin(url, api_origin) || url.has_user || url.has_password ||
      path != kDeliveriesPath) {
    throw Error("Invalid GitHub delivery pagination origin");
  }
  return std::string(target);
}

bool should_redeliver(const Json& delivery, bool guid_received, std::int64_t now_ms) {
  const std::int64_t status = delivery["status_code"].get<std::int64_t>();
  if (status < 400 && status != 0) return false;
  if (delivery["redelivery"].get<bool>() || guid_received) return false;
  const auto delivered = parse_rfc3339_ms(delivery["delivered_at"].get_ref<const std::string&>());
  // A delivery time that cannot be parsed means the delivery is not sent again.
  if (!delivered) return false;
  // The limit itself is excluded: an age of 259,199,999 ms passes, 259,200,000 ms does not.
  return now_ms - *delivered < kRedeliveryMaxAgeMs;
}

GitHubApi::Task<void> GitHubClient::redeliver_failed_deliveries() {
  const std::string jwt = sign_app_jwt(app());
  const http::Url origin = http::parse_url(base());

  std::vector<Json> deliveries;
  std::set<std::string> read_paths;
  std::string path = std::string(kDeliveriesPath) + "?per_page=100";
  for (;;) {
    // Stops both kinds of endless listing: a path already read, as when page B links back to page
    // A, and a log of more than kDeliveryMaxPages pages. The check runs before the request.
    if (read_paths.size() >= static_cast<std::size_t>(kDeliveryMaxPages) || !read_paths.insert(path).second) {
      throw Error("GitHub delivery pagination did not terminate");
    }
    GitHubResponse page = co_await send_github_request_with_headers(path, jwt, "GET", std::nullopt);
    if (!page.body.is_array()) throw Error("Unexpected GitHub delivery collection");
    for (const auto& item : page.body) deliveries.push_back(parse_hook_delivery(item));
    auto next = next_delivery_page(page.headers, origin);
    if (!next) break;
    path = std::move(*next);
  }

  // A delivery and its redeliveries share a guid, so one success under it settles the earlier
  // failures. An empty guid is not recorded, as it would link unrelated entries.
  std::set<std::string> received;
  for (const auto& delivery : deliveries) {
    const std::int64_t status = delivery["status_code"].get<std::int64_t>();
    const auto& guid = delivery["guid"].get_ref<const std::string&>();
    if (!guid.empty() && status >= 200 && status <= 299) received.insert(guid);
  }

  // Taken once, so the pauses between requests do not change which deliveries are recent enough.
  const std::int64_t now = now_ms();
  for (const auto& delivery : deliveries) {
    if (!should_redeliver(delivery, received.count(delivery["guid"].get<std::string>()) > 0, now)) continue;
    co_await send_github_request(fmt::format("{}/{}/attempts", kDeliveriesPath, delivery["id"].dump()), jwt, "POST",
                                 std::nullopt);
    // Spaced so that a long outage does not become a burst of requests.
    co_await sleep_for(kRedeliveryPause);
  }
}

}  // namespace tarv
