/*
 * Checks that webhook deliveries recorded together each get their own outcome: recorded, repeated
 * or refused. A helper starts one coroutine per delivery on a shared io_context, runs it and
 * collects the outcomes by position. The test sends two batches through the same writer, so
 * repeats are tried both within a batch and across batches. It then reads the pending events back
 * to see that the store agrees with the outcomes.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "service/delivery_writer.hpp"
#include "store/event_queue.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "test_support.hpp"
#include "util/error.hpp"

namespace tarv {
namespace {

// Both members stay empty if the coroutine does not finish in time, so a comparison with an
// expected outcome then fails.
struct Result {
  std::optional<DeliveryOutcome> outcome;
  std::string error;
};

// Deliveries recorded at the same moment: they are ready together and share
// one commit.
std::vector<Result> record_together(DeliveryWriter& writer, std::vector<WebhookDelivery> deliveries) {
  boost::asio::io_context io;
  // Sized before any coroutine starts: each handler writes to its own index, which keeps the
  // results in delivery order whichever finishes first.
  std::vector<Result> results(deliveries.size());
  for (std::size_t i = 0; i < deliveries.size(); ++i) {
    boost::asio::co_spawn(
        io,
        [&writer, &deliveries, i]() { return writer.record(std::move(deliveries[i])); }(),
        [&results, i](std::exception_ptr error, DeliveryOutcome outcome) {
          if (error) {
            results[i].error = error_chain(error).front();
          } else {
            results[i].outcome = outcome;
          }
        });
  }
  // Returns as soon as no work is left; the 30 seconds are an upper bound that keeps a stuck
  // writer from hanging the test.
  io.run_for(std::chrono::seconds(30));
  return results;
}

// Without a repository the delivery becomes a ping, which belongs to no enrolled record.
WebhookDelivery delivery(std::string id, std::optional<std::string> repo, Json gate = Json::object()) {
  Json event = repo ? Json{{"type", "push"}, {"repo", *repo}} : Json{{"type", "ping"}};
  return {std::move(id), std::move(event), std::move(repo), std::move(gate)};
}

TEST(DeliveryWriter, ABatchKeepsTheOutcomeOfEachDelivery) {
  test::TempDir home;
  std::shared_ptr<Store> store = open_store(home / "service.sqlite");
  store->with_lock([](Connection& connection) {
    put_repo_record(connection, {{"name", "acme/good"}, {"installation", 7}});
    // A record that cannot be read is passed over: its deliveries are refused
    // as for a repository not enrolled, and the others are stored.
    connection.execute("INSERT INTO records VALUES('repos','acme/bad','{')");
  });
  DeliveryWriter writer(store);

  // The second d-1 repeats an id from its own batch. The ping needs no enrollment. o-1 names
  // installation 8 while the record has 7, and n-1 names a repository without a record, so both
  // are refused.
  auto results = record_together(
      writer, {delivery("d-1", "acme/good"), delivery("d-1", "acme/good"), delivery("p-1", std::nullopt),
               delivery("o-1", "acme/good", {{"installation", {{"id", 8}}}}),
               delivery("n-1", "acme/none")});
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0].outcome, DeliveryOutcome::recorded);
  EXPECT_EQ(results[1].outcome, DeliveryOutcome::repeated);
  EXPECT_EQ(results[2].outcome, DeliveryOutcome::recorded);
  EXPECT_EQ(results[3].outcome, DeliveryOutcome::refused);
  EXPECT_EQ(results[4].outcome, DeliveryOutcome::refused);

  // Here d-1 repeats an id stored by the previous batch, and b-2 meets the unreadable record
  // without spoiling g-2 beside it.
  results = record_together(writer, {delivery("g-2", "acme/good"), delivery("b-2", "acme/bad"),
                                     delivery("d-1", "acme/good")});
  EXPECT_EQ(results[0].outcome, DeliveryOutcome::recorded);
  EXPECT_EQ(results[1].outcome, DeliveryOutcome::refused);
  EXPECT_EQ(results[2].outcome, DeliveryOutcome::repeated);

  auto stored = store->with_lock([](Connection& connection) { return pending_events(connection); });
  std::vector<std::string> ids;
  for (const auto& event : stored) ids.push_back(json_str_field(event, "id"));
  // Three of the eight deliveries are stored, in the order they were recorded; repeats and
  // refusals leave no event.
  EXPECT_EQ(ids, (std::vector<std::string>{"d-1", "p-1", "g-2"}));
}

}  // namespace
}  // namespace tarv
