// Receipts of webhook deliveries and the queue of their events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/connection.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace tarv {

// The key that holds an event back behind an earlier failed one: its `repo`
// when that is text, else its delivery id. A row that is not JSON counts by
// its id, so that such a row can still be stored and indexed.
inline constexpr std::string_view kEventHoldBackKey =
    "CASE WHEN NOT json_valid(value) THEN id WHEN json_type(value,'$.repo')='text' THEN "
    "json_extract(value,'$.repo') ELSE id END";

// A pending event row whose value is not JSON, or not an object ("Invalid
// persisted event"); it names the row's delivery id.
class UnreadableEventError : public Error {
 public:
  UnreadableEventError(std::string message, std::string delivery_id)
      : Error(std::move(message)), delivery_id_(std::move(delivery_id)) {}
  const std::string& delivery_id() const noexcept { return delivery_id_; }

 private:
  std::string delivery_id_;
};

// Stores the receipt and the event in one transaction. True when the delivery
// was new and its event was queued; false for a delivery id already received.
bool record_delivery(Connection& connection, std::string_view delivery_id, const Json& event);

// The statements of record_delivery inside the caller's transaction, so that
// several deliveries can share one commit.
bool insert_delivery(Connection& connection, std::string_view delivery_id, const Json& event);

// The pending events in arrival order, each with `id` set to its delivery id.
std::vector<Json> pending_events(Connection& connection);

// The first pending event of each hold-back key, through the events_hold_back
// index: one seek per key. Up to `limit` keys after `after` (all keys from the
// start when `after` is none), each with the rowid of its first event; keys
// whose first event came after row `up_to` are left out.
struct EventHead {
  std::string key;
  std::int64_t row = 0;
};
std::vector<EventHead> first_pending_events(Connection& connection, const std::optional<std::string>& after,
                                            std::size_t limit, std::int64_t up_to);

// The rowid of the newest event row; 0 when there is none.
std::int64_t last_event_row(Connection& connection);

// The key's next pending event after row `after`, up to row `up_to`.
std::optional<std::int64_t> next_pending_event(Connection& connection, std::string_view key, std::int64_t after,
                                               std::int64_t up_to);

// The pending event of the row as pending_events gives it; none when the row
// is gone. Fails with UnreadableEventError when its value cannot be read.
std::optional<Json> pending_event_at(Connection& connection, std::int64_t row);

// Stores the event again with `retries` raised by one and `nextAt` = due_ms.
void reschedule_event(Connection& connection, const Json& event, std::int64_t due_ms);

// Removes a handled event.
void delete_event(Connection& connection, std::string_view id);

// Takes the event of the row (one that cannot be read) out of the queue: it
// stays stored as it is, for the operator, and no pass reads it again.
void set_aside_event_at(Connection& connection, std::int64_t row);

}  // namespace tarv
