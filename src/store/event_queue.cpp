#include "store/event_queue.hpp"

#include "store/record_fields.hpp"
#include "util/error.hpp"

namespace tarv {

bool record_delivery(Connection& connection, std::string_view delivery_id, const Json& event) {
  return run_transaction(connection,
                         [&](Connection& c) { return insert_delivery(c, delivery_id, event); });
}

bool insert_delivery(Connection& connection, std::string_view delivery_id, const Json& event) {
  bool is_new =
      connection.execute("INSERT OR IGNORE INTO receipts VALUES(?,?)", delivery_id, connection.now()) > 0;
  if (is_new) {
    connection.execute("INSERT INTO events(id,value) VALUES(?,?)", delivery_id, compact_json(event));
  }
  return is_new;
}

std::vector<Json> pending_events(Connection& connection) {
  auto stmt = connection.prepare("SELECT id,value FROM events WHERE state='pending' ORDER BY rowid");
  std::vector<Json> events;
  while (stmt.step()) {
    Json event = parse_json(stmt.column_text(1));
    if (!event.is_object()) throw Error("Invalid persisted event");
    json_set(event, "id", stmt.column_text(0));
    events.push_back(std::move(event));
  }
  return events;
}

void reschedule_event(Connection& connection, const Json& event, std::int64_t due_ms) {
  std::string id = required_str_field(event, "id");
  Json copy = event;
  if (!copy.is_object()) throw Error("Invalid event");
  json_remove_member(copy, "id");
  json_set(copy, "retries", incremented_counter(event, "retries"));
  json_set(copy, "nextAt", due_ms);
  connection.execute("UPDATE events SET value=? WHERE id=?", compact_json(copy), id);
}

void delete_event(Connection& connection, std::string_view id) {
  connection.execute("DELETE FROM events WHERE id=?", id);
}

}  // namespace tarv
