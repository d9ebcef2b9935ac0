/*
 * Checks how events are recorded, read back and rescheduled, and what becomes of repeated, corrupt
 * or unknown ones. The queue functions run on a connection handed out by locked(), and raw SQL
 * plants rows that they would not write or reads columns they do not return. Receipts and events
 * are separate tables, so a test can check the time of a delivery apart from its content.
 */
#include "store/event_queue.hpp"
#include "store_fixture.hpp"

namespace tarv::test {
namespace {

class EventQueueTest : public StoreTest {
 protected:
  bool record(const std::string& id, const Json& event) {
    return locked([&](Connection& c) { return record_delivery(c, id, event); });
  }
  std::vector<Json> pending() {
    return locked([](Connection& c) { return pending_events(c); });
  }
};

TEST_F(EventQueueTest, DeliveryIsRecordedOncePerDeliveryId) {
  EXPECT_TRUE(record("d1", {{"kind", "ping"}}));
  now_ += 1000;
  // A repeated id is refused even with another body: the first event stays, and the receipt keeps
  // its time, now 1000 behind the clock.
  EXPECT_FALSE(record("d1", {{"kind", "other"}}));
  EXPECT_EQ(Json(pending()), Json::parse(R"([{"kind":"ping","id":"d1"}])"));
  EXPECT_EQ(locked([](Connection& c) {
              auto stmt = c.prepare("SELECT received FROM receipts");
              stmt.step();
              return stmt.column_int64(0);
            }),
            now_ - 1000);
}

TEST_F(EventQueueTest, PendingEventsComeInArrivalOrderWithTheirDeliveryId) {
  record("B", {{"n", 1}});
  // Recorded after "B", so the order is by arrival and not by id. The delivery id replaces the
  // forged one in place, while an event without an id gets it at the end.
  record("A", Json::parse(R"({"id":"forged","n":2,"z":0})"));
  EXPECT_EQ(compact_json(Json(pending())), R"([{"n":1,"id":"B"},{"id":"A","n":2,"z":0}])");
}

TEST_F(EventQueueTest, CorruptEventRowFailsTheWholeRead) {
  record("a", {{"n", 1}});
  // Valid JSON but not an object. The good row "a" is not returned either.
  sql("INSERT INTO events(id,value) VALUES('b','[1]')");
  EXPECT_EQ(error_of([&] { pending(); }), "Invalid persisted event");
  sql("UPDATE events SET value='{' WHERE id='b'");
  EXPECT_THAT(error_of([&] { pending(); }), ::testing::HasSubstr("Invalid JSON"));
}

TEST_F(EventQueueTest, RescheduleRaisesRetriesSetsNextAtAndDropsTheId) {
  struct Case {
    const char* event;   // as pending_events gives it
    const char* stored;  // the value stored afterwards
  };
  // A count of 2 becomes 3. A missing, negative, fractional or text count starts again at 1, and
  // the largest unsigned value stays as it is instead of wrapping to 0.
  for (auto c : {
           Case{R"({"id":"e","kind":"push","retries":2,"nextAt":1})", R"({"nextAt":9,"kind":"push","retries":3})"},
           Case{R"({"kind":"push","id":"e"})", R"({"kind":"push","retries":1,"nextAt":9})"},
           Case{R"({"id":"e","retries":-1})", R"({"retries":1,"nextAt":9})"},
           Case{R"({"id":"e","retries":1.5})", R"({"retries":1,"nextAt":9})"},
           Case{R"({"id":"e","retries":"2"})", R"({"retries":1,"nextAt":9})"},
           Case{R"({"id":"e","retries":18446744073709551615})", R"({"retries":18446744073709551615,"nextAt":9})"},
       }) {
    sql("DELETE FROM events; INSERT INTO events(id,value) VALUES('e','{}')");
    locked([&](Connection& conn) { reschedule_event(conn, Json::parse(c.event), 9); });
    EXPECT_EQ(locked([](Connection& conn) {
                auto stmt = conn.prepare("SELECT value||'|'||state FROM events");
                stmt.step();
                return stmt.column_text(0);
              }),
              std::string(c.stored) + "|pending")
        << c.event;
  }

  // The id finds the row, so one that is not a string is an error, while an unknown string changes
  // nothing.
  EXPECT_EQ(error_of([&] { locked([](Connection& c) { reschedule_event(c, {{"id", 1}}, 9); }); }),
            "Missing or invalid id");
  const std::string before = dump();
  locked([](Connection& c) { reschedule_event(c, {{"id", "gone"}}, 9); });  // no error, no change
  EXPECT_EQ(dump(), before);
}

}  // namespace
}  // namespace tarv::test
