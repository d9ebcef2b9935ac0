// Receipts of webhook deliveries and the queue of their events.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "store/sqlite.hpp"
#include "util/json.hpp"

namespace tarv {

// Stores the receipt and the event in one transaction. True when the delivery
// was new and its event was queued; false for a delivery id already received.
bool record_delivery(Connection& connection, std::string_view delivery_id, const Json& event);

// The statements of record_delivery inside the caller's transaction, so that
// several deliveries can share one commit.
bool insert_delivery(Connection& connection, std::string_view delivery_id, const Json& event);

// The pending events in arrival order, each with `id` set to its delivery id.
std::vector<Json> pending_events(Connection& connection);

// Stores the event again with `retries` raised by one and `nextAt` = due_ms.
void reschedule_event(Connection& connection, const Json& event, std::int64_t due_ms);

// Removes a handled event.
void delete_event(Connection& connection, std::string_view id);

}  // namespace tarv
