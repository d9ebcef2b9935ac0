/*
 * Keeps webhook deliveries in two tables: receipts, which remember the ids, and events, which hold
 * the queue. Nothing here deletes a receipt, so a delivery is still known as a duplicate after its
 * event is gone. Readers take the pending rows whole or walk them by hold-back key, finding rowids
 * first and loading one event at a time. An event then leaves by deletion, goes back with a later
 * time, or is set aside.
 */
#include "store/event_queue.hpp"

#include "store/record_fields.hpp"
#include "store/sqlite.hpp"
#include "util/error.hpp"

namespace tarv {

// If the event cannot be stored, the receipt is rolled back with it, so a redelivery is not
// mistaken for a duplicate.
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

namespace {

// Column 0 the delivery id, column 1 the value.
Json event_of_row(const Statement& row) {
  Json event;
  try {
    event = parse_json(row.column_text(1));
  } catch (const Error& unreadable) {
    throw UnreadableEventError(unreadable.message(), row.column_text(0));
  }
  if (!event.is_object()) throw UnreadableEventError("Invalid persisted event", row.column_text(0));
  // The column wins over any `id` inside the stored value.
  json_set(event, "id", row.column_text(0));
  return event;
}

}  // namespace

// One unreadable row makes the whole call throw.
std::vector<Json> pending_events(Connection& connection) {
  auto stmt = connection.prepare("SELECT id,value FROM events WHERE state='pending' ORDER BY rowid");
  std::vector<Json> events;
  while (stmt.step()) events.push_back(event_of_row(stmt));
  return events;
}

std::vector<EventHead> first_pending_events(Connection& connection, const std::optional<std::string>& after,
                                            std::size_t limit, std::int64_t up_to) {
  std::vector<EventHead> heads;
  std::optional<std::string> last = after;
  // SQLite uses an index on an expression only when the query repeats that expression, and INDEXED
  // BY fails rather than scan the table. The key text must therefore match the index.
  static const std::string key(kEventHoldBackKey);
  static const std::string first_sql = "SELECT " + key +
                                       ", rowid FROM events INDEXED BY events_hold_back WHERE state='pending' "
                                       "ORDER BY 1, 2 LIMIT 1";
  static const std::string next_sql = "SELECT " + key +
                                      ", rowid FROM events INDEXED BY events_hold_back WHERE state='pending' AND " +
                                      key + ">? ORDER BY 1, 2 LIMIT 1";
  while (heads.size() < limit) {
    auto stmt = connection.prepare(last ? next_sql : first_sql);
    if (last) stmt.bind(1, *last);
    if (!stmt.step()) break;
    last = stmt.column_text(0);
    const std::int64_t row = stmt.column_int64(1);
    // A key past the bound still moves `last` on but takes no place in the limit. With up_to 10,
    // limit 2 and first rows a=4, b=12, c=7, the result is a and c.
    if (row <= up_to) heads.push_back({*last, row});
  }
  return heads;
}

// Counts rows of every state, not just pending ones.
std::int64_t last_event_row(Connection& connection) {
  auto stmt = connection.prepare("SELECT COALESCE(MAX(rowid),0) FROM events");
  return stmt.step() ? stmt.column_int64(0) : 0;
}

// `after` is exclusive and `up_to` inclusive: 4 and 9 search rows 5 to 9.
std::optional<std::int64_t> next_pending_event(Connection& connection, std::string_view key, std::int64_t after,
                                               std::int64_t up_to) {
  static const std::string sql =
      "SELECT rowid FROM events INDEXED BY events_hold_back WHERE state='pending' AND " +
      std::string(kEventHoldBackKey) + "=? AND rowid>? AND rowid<=? ORDER BY rowid LIMIT 1";
  auto stmt = connection.prepare(sql);
  stmt.bind_all(key, after, up_to);
  if (!stmt.step()) return std::nullopt;
  return stmt.column_int64(0);
}

std::optional<Json> pending_event_at(Connection& connection, std::int64_t row) {
  auto stmt = connection.prepare("SELECT id,value FROM events WHERE rowid=? AND state='pending'");
  stmt.bind_all(row);
  if (!stmt.step()) return std::nullopt;
  return event_of_row(stmt);
}

// The update keeps the rowid, so the event keeps its place in the order. The selects in this file
// do not test `nextAt`; whoever takes an event must compare it.
void reschedule_event(Connection& connection, const Json& event, std::int64_t due_ms) {
  std::string id = required_str_field(event, "id");
  Json copy = event;
  if (!copy.is_object()) throw Error("Invalid event");
  // The id lives in its own column, and event_of_row puts it back on reading.
  json_remove_member(copy, "id");
  json_set(copy, "retries", incremented_counter(event, "retries"));
  json_set(copy, "nextAt", due_ms);
  connection.execute("UPDATE events SET value=? WHERE id=?", compact_json(copy), id);
}

void delete_event(Connection& connection, std::string_view id) {
  connection.execute("DELETE FROM events WHERE id=?", id);
}

// Changes the state column alone, and only while the row is still pending.
void set_aside_event_at(Connection& connection, std::int64_t row) {
  connection.execute("UPDATE events SET state='unreadable' WHERE rowid=? AND state='pending'", row);
}

}  // namespace tarv
