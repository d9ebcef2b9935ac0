/*
 * Gathers webhook deliveries into shared commits. Each request puts its item in the queue, starts
 * the writer if none is running and waits; the writer takes the whole queue, stores it and wakes
 * the requests, which read the outcome or error from their own item. The queue and the writing
 * flag have no lock, so all of this must run on one thread.
 */
#include "service/delivery_writer.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "service/records.hpp"
#include "service/webhook_event.hpp"
#include "store/event_queue.hpp"
#include "store/store.hpp"

namespace tarv {

namespace asio = boost::asio;

struct DeliveryWriter::Item {
  WebhookDelivery delivery;
  DeliveryOutcome outcome = DeliveryOutcome::refused;
  std::exception_ptr error;
  bool done = false;
};

namespace {

using Batch = std::vector<std::shared_ptr<DeliveryWriter::Item>>;

void store_one(Store& store, DeliveryWriter::Item& item) {
  try {
    item.outcome = store.with_lock([&](Connection& connection) {
      return run_transaction(connection, [&](Connection& c) {
        return record_gated_delivery(c, item.delivery);
      });
    });
  } catch (...) {
    // Kept on the item, not thrown on: an exception leaving here would end write_batches with
    // `writing_` still true and the waiting requests never woken.
    item.error = std::current_exception();
  }
}

void store_batch(Store& store, Batch& batch) {
  if (batch.size() > 1) {
    try {
      store.with_lock([&](Connection& connection) {
        run_transaction(connection, [&](Connection& c) {
          for (auto& item : batch) item->outcome = record_gated_delivery(c, item->delivery);
        });
      });
      return;
    } catch (...) {
      // Rolled back; each delivery alone below reports only its own failure.
    }
  }
  // Also the path of a batch of one. Outcomes left by a rolled-back attempt are overwritten here
  // or give way to the item's error.
  for (auto& item : batch) store_one(store, *item);
}

}  // namespace

DeliveryOutcome record_gated_delivery(Connection& connection, const WebhookDelivery& delivery) {
  if (delivery.repo_key) {
    auto repo = select_record(connection, kReposKind, *delivery.repo_key);
    if (event_not_accepted(repo, delivery.gate_payload)) return DeliveryOutcome::refused;
  }
  return insert_delivery(connection, delivery.delivery_id, delivery.event)
             ? DeliveryOutcome::recorded
             : DeliveryOutcome::repeated;
}

DeliveryWriter::DeliveryWriter(std::shared_ptr<Store> store) : store_(std::move(store)) {}

asio::awaitable<DeliveryOutcome> DeliveryWriter::record(WebhookDelivery delivery) {
  auto item = std::make_shared<Item>();
  item->delivery = std::move(delivery);
  queue_.push_back(item);
  if (!writing_) {
    writing_ = true;
    asio::co_spawn(co_await asio::this_coro::executor, write_batches(), asio::detached);
  }
  // A wake-up names no item, so each request goes by its own `done`.
  while (!item->done) {
    auto committed = committed_.notified();
    if (item->done) break;
    co_await committed.wait();
  }
  if (item->error) std::rethrow_exception(item->error);
  co_return item->outcome;
}

asio::awaitable<void> DeliveryWriter::write_batches() {
  while (!queue_.empty()) {
    // Requests that are ready to run queue their deliveries first, so that
    // they share this commit.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    Batch batch = std::exchange(queue_, {});
    store_batch(*store_, batch);
    for (auto& item : batch) item->done = true;
    committed_.notify_waiters();
  }
  // Nothing suspends between finding the queue empty and this line, so a delivery cannot be queued
  // in between and left without a writer.
  writing_ = false;
}

}  // namespace tarv
