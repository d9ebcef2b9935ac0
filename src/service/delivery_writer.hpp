// Stores accepted webhook deliveries. Each delivery passes the enrollment gate
// and is stored with its receipt in a transaction; the deliveries of requests
// that become ready together (as they do while a commit holds the thread) share
// one commit, so that one write to disk serves all of them. Store calls stay on
// the service thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/notify.hpp"
#include "util/json.hpp"

namespace tarv {

class Connection;
class Store;

struct WebhookDelivery {
  std::string delivery_id;
  Json event;
  // The lower-cased repository the event names; none skips the gate.
  std::optional<std::string> repo_key;
  // What the gate reads of the payload: its `installation` member, if any.
  Json gate_payload;
};

enum class DeliveryOutcome {
  refused,   // not enrolled, or under another installation: nothing stored
  recorded,  // a new delivery id: receipt and event stored
  repeated,  // the delivery id was received before
};

// The gate, then the receipt and the event, inside the caller's transaction.
DeliveryOutcome record_gated_delivery(Connection& connection, const WebhookDelivery& delivery);

class DeliveryWriter {
 public:
  explicit DeliveryWriter(std::shared_ptr<Store> store);

  // Completes once the transaction holding the delivery has committed, with
  // its outcome or its failure. A failed batch is retried one delivery at a
  // time, so that a delivery fails only with its own error.
  boost::asio::awaitable<DeliveryOutcome> record(WebhookDelivery delivery);

  struct Item;

 private:
  boost::asio::awaitable<void> write_batches();

  std::shared_ptr<Store> store_;
  std::vector<std::shared_ptr<Item>> queue_;
  bool writing_ = false;
  Notify committed_;
};

}  // namespace tarv
