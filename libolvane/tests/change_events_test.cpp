// The change-event path on a real run loop and database: table listeners publishing
// "olvane_database_change_event" after commit, the demultiplexer, the typed channels and
// their listeners, the waits, the class set-up, and the tag class.
#include "libolvane/class_setup.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gadget.h"
#include "kavrone/any.h"
#include "kavrone/buffer.h"
#include "kavrone/database.h"
#include "kavrone/json.h"
#include "kavrone/mpack.h"
#include "kavrone/notification.h"
#include "libolvane/await.h"
#include "libolvane/tag.h"
#include "log_capture.h"
#include "loop_support.h"

using kavrone::any;
using kerr = kavrone::error_t;
using olvane::object;
using olvane::tag;
using olvane::test::gadget;
namespace db = kavrone::database;

namespace {

// Runs what the writes queued (commit reports, deliveries) without waiting for more.
void drain() {
  // One pass can run a commit report that queues deliveries for the next, so a single pass would
  // leave events behind. Four passes cover a write and its deliveries, and nowait returns at once
  // when nothing is ready. A listener that writes again starts a further chain, for which
  // ListenerWritesAreQueuedBehind calls this twice.
  for (int i = 0; i < 4; ++i) kavrone::test::loop().run(kavrone::runloop::nowait);
}

struct seen {
  std::uint64_t source;
  any event;
};

// Gives a test an open in-memory database with its tables set up, and gathers the change events in
// events. Writes only queue their events, so a test has to call drain() between writing and
// reading that list. A fatal failure in SetUp keeps the test body from running.
class ChangeEvents : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(manager.open(":memory:"));
    // The gadget is a class of the tests and is set up by itself. The tag table that some tests
    // write to comes from setup_database() on the next line.
    ASSERT_TRUE(olvane::initialize_class<gadget>());
    ASSERT_EQ(olvane::setup_database(), kerr::ok);
    // Runs what the set-up queued before the subscription below exists. An event left over from
    // set-up would otherwise land in events and upset the tests that compare its exact size.
    drain();
    // Raw events with their source oid: one subscription per source we care about is
    // awkward, so the source is checked through a second, filtered subscription where needed.
    kavrone::notification::shared().subscribe(
        kavrone::notification::local_resource(), 0, olvane::database_change_event,
        [this](const any& event) {
          // The subscription names source 0 and so receives the events of whatever object changed;
          // tests read those of several gadgets from this one list. The handler writes into the
          // fixture, so the subscription must end before the fixture goes, which TearDown sees to.
          events.push_back(event);
          return true;
        },
        [this](kavrone::scoped_operation handle) { subscription = std::move(handle); });
  }
  void TearDown() override {
    // The order matters: the subscription goes first, so that the drain below adds nothing to
    // events, and the database is closed last, so that work still queued runs while it is open.
    subscription.reset();
    // The handler is static and outlives a test. One test sets it to a lambda that refers to a
    // vector in its own body, which no longer exists here, so it must be cleared before another
    // deletion can call it.
    object::deleted_object_handler = nullptr;
    drain();
    manager.close();
  }

  // Inserts a gadget and returns it with the oid that insert() gave it, which callers use to
  // address the row. Both clocks start at 1, so a test that moves a clock on begins at 2 or
  // higher. The check is an EXPECT because gtest's ASSERT macros work only in functions that
  // return void.
  gadget stored(const std::string& name, std::int64_t size = 1) {
    gadget g;
    g.name = name;
    g.size = size;
    g.created_logical = 1;
    g.modified_logical = 1;
    EXPECT_EQ(g.insert(), kerr::ok);
    return g;
  }

  // Refers to the one manager of the process, so tests use the same object in turn. Opening it in
  // SetUp and closing it in TearDown is what keeps one test's rows from the next.
  db::manager& manager = db::manager::instance();
  kavrone::scoped_operation subscription;
  std::vector<any> events;
};

// Turns a record into JSON text, so that a whole record can be compared at once and a member too
// many or too few shows up.
std::string json(const any& value) { return kavrone::json::deflate(value); }

// --- events -----------------------------------------------------------------------------

TEST_F(ChangeEvents, InsertUpdateDeleteGiveOneEventEachAfterTheWriteInOrder) {
  gadget g = stored("desk");
  g.name = "table";
  g.modified_logical = 2;
  ASSERT_EQ(g.update_cache(), kerr::ok);
  // Deletes by plain SQL and not through a gadget method: the event has to come from the listener
  // on the table, which sees the row go whoever removes it.
  ASSERT_EQ(manager.exec("DELETE FROM gadget WHERE oid = " + std::to_string(g.oid) + ";"), kerr::ok);
  // The loop has not run since the first write, so all three events must still be queued. One in
  // the list here would mean that subscribers are called from inside the write.
  EXPECT_TRUE(events.empty()) << "delivered inside the writing task";
  drain();
  ASSERT_EQ(events.size(), 3u);

  const any& created = events[0];
  // Actions are numbers in the event: 0 for an insert, 1 for an update, 2 for a delete. The
  // demultiplexer test prints the same values as insert, update and remove.
  EXPECT_EQ(created["action"].to_int64(), 0);
  EXPECT_EQ(created["data"]["oid"].to_uint64(), g.oid);  // the stored record said 0
  EXPECT_FALSE(created["data"].is_member("path"));       // deflated before it had an oid
  EXPECT_EQ(created["data"]["name"].text(), "desk");
  // Only the update below has an earlier side to show. The table name sits inside data and not at
  // the top of the event, which is where the demultiplexer test also puts it.
  EXPECT_FALSE(created.is_member("previous"));
  EXPECT_FALSE(created.is_member("table"));

  const any& updated = events[1];
  EXPECT_EQ(updated["action"].to_int64(), 1);
  EXPECT_EQ(updated["data"]["name"].text(), "table");
  EXPECT_EQ(updated["previous"]["name"].text(), "desk");
  // This record was deflated once the gadget had its oid, so it does hold a path; for oid 1 it
  // reads /gadgets/1.
  EXPECT_EQ(updated["data"]["path"].text(), "/gadgets/" + std::to_string(g.oid));

  const any& deleted = events[2];
  EXPECT_EQ(deleted["action"].to_int64(), 2);
  EXPECT_EQ(deleted["data"]["oid"].to_uint64(), g.oid);
  // A delete shows the row as it last was, after the update: the name is table and no longer desk.
  EXPECT_EQ(deleted["data"]["name"].text(), "table");
  EXPECT_FALSE(deleted.is_member("previous"));
  for (const any& e : events) EXPECT_EQ(e["data"]["table"].text(), "gadget");
}

// A writer that read the row already offers its record for the earlier side; anything but
// exactly this row's current bytes is decoded from the row, and an offer serves one event.
TEST_F(ChangeEvents, KnownRowStandsInOnlyForTheRowsOwnBytesAndOnce) {
  gadget g = stored("desk");
  drain();
  // Reads the deflated column, index 1 of the select, as the row holds it at this moment. The
  // statement is reset once the bytes are taken, so that the read is over before the test writes
  // the same row. Every rename changes the bytes, so they must be read anew for each offer that is
  // meant to match.
  const auto bytes_of = [&](std::uint64_t oid) {
    const auto read = manager.select("SELECT oid, deflated FROM gadget WHERE oid = " + std::to_string(oid) + ";");
    EXPECT_TRUE(read && read->step());
    kavrone::buffer bytes = read ? read->column_blob(1) : kavrone::buffer();
    if (read) read->reset();
    return bytes;
  };
  // No row is ever given the name offered. Where an event shows it, the offer was used; where an
  // event shows the row's own name, the record was decoded from the row.
  any offered = any::object();
  offered["name"] = "offered";
  std::uint64_t clock = 1;
  // Raises the clock before each write: the row was stored with 1, so the first rename writes 2,
  // the next 3, and so on.
  const auto rename = [&](const std::string& name) {
    g.name = name;
    g.modified_logical = ++clock;
    ASSERT_EQ(g.update_cache(), kerr::ok);
  };
  // One way for an offer not to match. Each case gets one of bytes, oid and table wrong and the
  // other two right, so a comparison that skipped that one would let the offer through and fail
  // the case.
  struct mismatch {
    const char* why;
    std::string table;
    std::uint64_t oid;
    bool other_bytes;
  };
  for (const mismatch& m : {mismatch{"other bytes", "gadget", g.oid, true},
                            mismatch{"other oid", "gadget", g.oid + 1, false},
                            mismatch{"other table", "tag", g.oid, false}}) {
    events.clear();
    const std::string before = g.name;
    {
      // Unless the bytes are the thing to differ, they are those of the row that will be written,
      // even when the offer names oid + 1 or the tag table.
      kavrone::buffer bytes = m.other_bytes ? kavrone::buffer(std::string_view("x")) : bytes_of(g.oid);
      const object::known_row known(m.table, m.oid, std::move(bytes), offered);
      // Appends a plus in each round, so the names run desk, desk+, desk++ and desk+++. The
      // previous name expected below is therefore different in each case and cannot be left over
      // from an earlier one.
      rename(before + "+");
    }
    drain();
    ASSERT_EQ(events.size(), 1u) << m.why;
    EXPECT_EQ(events[0]["previous"]["name"].text(), before) << m.why;
  }

  events.clear();
  {
    // The offer lives for this block only and is gone before drain() delivers anything. The event
    // still shows it below, so the offered record is taken during the write and not at delivery.
    const object::known_row known("gadget", g.oid, bytes_of(g.oid), offered);
    rename("chair");
    rename("stool");  // the offer was taken: this one decodes its row
  }
  {
    // The row now holds stool, so its bytes are read again for a new offer. For a delete the
    // earlier side is the event's data, and the offer stands in there.
    const object::known_row known("gadget", g.oid, bytes_of(g.oid), offered);
    ASSERT_EQ(manager.exec("DELETE FROM gadget WHERE oid = " + std::to_string(g.oid) + ";"), kerr::ok);
  }
  drain();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(json(events[0]["previous"]), json(offered));
  EXPECT_EQ(events[0]["data"]["name"].text(), "chair");
  // The second rename found chair in the row, not the offered record, which had served the first
  // rename.
  EXPECT_EQ(events[1]["previous"]["name"].text(), "chair");
  EXPECT_EQ(events[2]["data"]["name"].text(), "offered");
  // The offered record has no oid of its own; the delete event supplies the row's.
  EXPECT_EQ(events[2]["data"]["oid"].to_uint64(), g.oid);
}

// A writer may offer both sides of one update at once, and a new row's record under oid 0
// (its oid is not known yet): each side takes the offer of its own bytes.
TEST_F(ChangeEvents, KnownRowsServeEachSideOfAnUpdateAndANewRow) {
  gadget g = stored("desk");
  drain();
  events.clear();
  // Encodes a gadget the way the write is expected to: deflate to a record, then MessagePack.
  // Offers are matched by bytes, so if this differed from what the write stores by a single byte,
  // the events would show table and lamp in place of the offered names.
  const auto bytes_of = [](const gadget& o) {
    any record;
    o.deflate(record);
    return kavrone::mpack::deflate(record);
  };
  const auto offer = [](const char* name) {
    any record = any::object();
    record["name"] = name;
    return record;
  };
  // A new row's bytes were written before it had its oid: the stored ones are read back.
  const auto read = manager.select("SELECT oid, deflated FROM gadget WHERE oid = " + std::to_string(g.oid) + ";");
  ASSERT_TRUE(read && read->step());
  const kavrone::buffer stored_bytes = read->column_blob(1);
  read->reset();
  // The gadget gets its new state before the offers are made, since bytes_of(g) must describe what
  // update_cache() is about to store. A change after that point would leave the later offer
  // without a match.
  g.name = "table";
  g.modified_logical = 2;
  {
    // Both offers carry the same table and oid and are alive together; only their bytes tell them
    // apart. The bytes now in the row select the previous side, those about to be written the data
    // side.
    const object::known_row earlier("gadget", g.oid, stored_bytes, offer("earlier"));
    const object::known_row later("gadget", g.oid, bytes_of(g), offer("later"));
    ASSERT_EQ(g.update_cache(), kerr::ok);
  }
  gadget fresh;
  fresh.name = "lamp";
  fresh.created_logical = fresh.modified_logical = 3;
  {
    // The offer goes under oid 0 because fresh has no oid before insert(). Its bytes come from the
    // same state, so they equal what the insert writes.
    const object::known_row created("gadget", 0, bytes_of(fresh), offer("created"));
    ASSERT_EQ(fresh.insert(), kerr::ok);
  }
  drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["previous"]["name"].text(), "earlier");
  EXPECT_EQ(events[0]["data"]["name"].text(), "later");
  EXPECT_EQ(events[1]["data"]["name"].text(), "created");
  // Neither the key of the offer nor its record held the real oid; the event gives the one that
  // the insert assigned.
  EXPECT_EQ(events[1]["data"]["oid"].to_uint64(), fresh.oid);
}

TEST_F(ChangeEvents, EventsCarryTheObjectAsSource) {
  gadget a = stored("a");
  gadget b = stored("b");
  // Delivers the two creations before the filtered subscription exists, so that for_b starts with
  // the updates.
  drain();
  std::vector<std::string> for_b;
  // Declared after for_b and so destroyed before it: the handle goes while the vector that its
  // handler writes to still exists.
  kavrone::scoped_operation filtered;
  kavrone::notification::shared().subscribe(
      kavrone::notification::local_resource(), b.oid, olvane::database_change_event,
      [&](const any& event) {
        for_b.push_back(event["data"]["name"].to_string());
        return true;
      },
      [&](kavrone::scoped_operation handle) { filtered = std::move(handle); });
  a.name = "a2";
  a.modified_logical = 2;
  b.name = "b2";
  b.modified_logical = 2;
  ASSERT_EQ(a.update_cache(), kerr::ok);
  ASSERT_EQ(b.update_cache(), kerr::ok);
  // One statement that removes both rows; it still gives an event per row, each with that row's
  // oid as its source.
  ASSERT_EQ(manager.exec("DELETE FROM gadget;"), kerr::ok);
  drain();
  // The two entries are the update of b and its deletion, both with the name b2. The update and
  // deletion of the other gadget have another source and do not arrive.
  EXPECT_EQ(for_b, (std::vector<std::string>{"b2", "b2"}));
}

TEST_F(ChangeEvents, ReservedRowIsSilentUntilFilledThenArrivesAsCreation) {
  gadget g;
  // Creates a row that has an oid but no record yet. There is nothing to report about it, so no
  // event follows even once the loop has run.
  ASSERT_EQ(g.reserve(), kerr::ok);
  ASSERT_NE(g.oid, 0u);
  drain();
  EXPECT_TRUE(events.empty());

  g.name = "filled";
  g.created_logical = 4;
  g.modified_logical = 4;
  ASSERT_EQ(g.update_cache(), kerr::ok);
  drain();
  ASSERT_EQ(events.size(), 1u);
  // The row existed already and was filled through update_cache(), yet subscribers have not heard
  // of it before. With no earlier record to show, the change is reported as a creation: action 0
  // and no previous.
  EXPECT_EQ(events[0]["action"].to_int64(), 0);
  EXPECT_EQ(events[0]["data"]["oid"].to_uint64(), g.oid);
  EXPECT_EQ(events[0]["data"]["name"].text(), "filled");
  EXPECT_FALSE(events[0].is_member("previous"));

  // A reserved row deleted: a delete event whose record holds only the oid.
  gadget r;
  ASSERT_EQ(r.reserve(), kerr::ok);
  ASSERT_EQ(manager.exec("DELETE FROM gadget WHERE oid = " + std::to_string(r.oid) + ";"), kerr::ok);
  drain();
  ASSERT_EQ(events.size(), 2u);
  // The text is built around the oid, so for oid 2 it is {"oid":2}. Comparing the whole text also
  // shows that the record lacks a table and a name.
  EXPECT_EQ(json(events[1]["data"]), R"({"oid":)" + std::to_string(r.oid) + "}");
}

TEST_F(ChangeEvents, DeletedObjectHandlerStampsTheDeleteEventButNeverSeesTrash) {
  std::vector<std::string> handed;
  // The handler gets the deleted record by reference, and what it adds becomes part of the
  // published event. The value 77 is not set anywhere else in the test, so finding it in the event
  // proves that path.
  object::deleted_object_handler = [&](any& record) {
    handed.push_back(record["table"].to_string());
    record["__deleted_logical"] = 77;
    return true;
  };
  gadget g = stored("x");
  ASSERT_EQ(manager.exec("DELETE FROM gadget;"), kerr::ok);
  drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["data"]["__deleted_logical"].to_int64(), 77);
  // The creation of the gadget was published too, but the handler was given only the deletion.
  EXPECT_EQ(handed, std::vector<std::string>{"gadget"});

  any trash = any::object();
  // Passes two records in directly, without a database write. A record of the table trash must not
  // reach the handler, while one without a table does and reads as an empty name.
  trash["table"] = "trash";
  object::forward_table_event(trash);
  any nameless = any::object();
  object::forward_table_event(nameless);
  EXPECT_EQ(handed, (std::vector<std::string>{"gadget", ""}));
  // A missing stamp shows that the handler was passed over, and not merely that its entry is
  // absent from the list.
  EXPECT_FALSE(trash.is_member("__deleted_logical"));
}

TEST_F(ChangeEvents, TransactionsPublishOnCommitAndNothingOnRollback) {
  std::vector<std::uint64_t> selected;
  // A second user of the manager's row reports runs beside the event path. The last check of the
  // test uses it to show that rollbacks and failing statements did not stop those reports either.
  auto select = manager.continuous_select("oid,name", "gadget", "",
                                          [&](db::action_t, std::uint64_t oid, db::statement&) { selected.push_back(oid); });
  {
    // Ends in a rollback unless commit() was called, as the block with ghost below shows.
    db::transaction tx(manager);
    ASSERT_TRUE(tx);
    stored("one");
    stored("two");
    // Runs the loop inside the open transaction. The events must be held back by the missing
    // commit, not merely by a loop that had no chance to deliver them.
    drain();
    EXPECT_TRUE(events.empty()) << "published before the commit";
    ASSERT_EQ(tx.commit(), kerr::ok);
  }
  drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["data"]["name"].text(), "one");
  EXPECT_EQ(events[1]["data"]["name"].text(), "two");

  {
    db::transaction tx(manager);
    stored("ghost");
    // Removes the two committed rows and ghost inside the transaction. The rollback brings one and
    // two back, so neither the insert nor any of these deletions may be published, and the count
    // below is 2 again.
    ASSERT_EQ(manager.exec("DELETE FROM gadget;"), kerr::ok);
  }  // rolled back
  drain();
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(object::count("gadget").get(), 2);

  // A failing statement outside a transaction publishes nothing either.
  gadget twin(events[0]["data"]["oid"].to_uint64());
  twin.name = "twin";
  twin.modified_logical = 1;
  // The twin carries the oid of the row one, which is still there, so the insert fails on the
  // duplicate oid.
  EXPECT_NE(twin.insert_cache(), kerr::ok);
  // The first row with oid 900 goes in before the second collides with it, and the failing
  // statement takes both back. A report already noted for the first row must be dropped with it.
  ASSERT_EQ(manager.exec("INSERT INTO gadget(oid, modified_logical) VALUES(900, 1), (900, 1);"), kerr::database_error);
  drain();
  EXPECT_EQ(events.size(), 2u);

  stored("after");  // the path still works after a rollback
  drain();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2]["data"]["name"].text(), "after");
  // Three inserted rows lasted: one, two and after. The bound is a minimum because this list is
  // the continuous select's own and is not compared entry by entry.
  EXPECT_GE(selected.size(), 3u) << "the continuous select stopped reporting";
}

TEST_F(ChangeEvents, SettingUpTwiceStillGivesOneEventPerChange) {
  // SetUp has set the class up once already, so this makes three times in all. If each call added
  // a table listener, the single insert below would give three events.
  ASSERT_TRUE(olvane::initialize_class<gadget>());
  ASSERT_TRUE(olvane::initialize_class<gadget>());
  stored("once");
  drain();
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(ChangeEvents, ListenerWritesAreQueuedBehind) {
  auto handle = olvane::listen_create<gadget>([&](const gadget& g) {
    // The write happens while an event is being delivered. Its own creation comes back to this
    // listener, and the test on the name keeps that from writing again without end.
    if (g.name == "first") stored("second");
  });
  stored("first");
  stored("third");
  drain();
  // The write made by the listener needs a commit report and deliveries of its own, after those of
  // the first two; the second drain leaves passes for them.
  drain();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["data"]["name"].text(), "first");
  EXPECT_EQ(events[1]["data"]["name"].text(), "third");
  // The gadget second was written during the delivery of first, yet its event comes after third,
  // which was already queued. Subscribers thus see changes in the order of the writes.
  EXPECT_EQ(events[2]["data"]["name"].text(), "second");
}

// --- typed listeners through the demultiplexer ------------------------------------------

TEST_F(ChangeEvents, TypedListenersReceiveObjectsOfTheirClassAndAction) {
  std::vector<std::string> log;
  // The returned handle keeps the listener registered; dropping it would end the listening at
  // once. The log is declared before the handles and so outlives them.
  auto c = olvane::listen_create<gadget>([&](const gadget& g) { log.push_back("create " + g.name); });
  auto u = olvane::listen_update<gadget>([&](const gadget& before, const gadget& after) {
    log.push_back("update " + before.name + "->" + after.name + " " + std::to_string(after.oid));
  });
  auto d = olvane::listen_delete<gadget>([&](const gadget& g) { log.push_back("delete " + g.name); });
  // Listens for another class on the same stream of events. It must stay silent for the gadgets
  // and hear only the tag blue.
  auto other = olvane::listen_create<tag>([&](const tag& t) { log.push_back("tag " + t.value); });

  gadget g = stored("a");
  g.name = "b";
  g.modified_logical = 2;
  ASSERT_EQ(g.update_cache(), kerr::ok);
  ASSERT_EQ(manager.exec("DELETE FROM gadget;"), kerr::ok);
  tag t("blue");
  t.modified_logical = 1;
  ASSERT_EQ(t.insert(), kerr::ok);
  drain();
  const std::string oid = std::to_string(g.oid);
  // Each write reached just the listener of its class and action. The update listener was given
  // two whole gadgets, the earlier and the later one, the latter with the row's oid.
  EXPECT_EQ(log, (std::vector<std::string>{"create a", "update a->b " + oid, "delete b", "tag blue"}));
}

// --- channels ---------------------------------------------------------------------------

any event_named(const std::string& name) {
  // Builds a creation event with no oid in its data. In the channel tests the oid comes from the
  // first argument of emit(), which is why the first listener reports x with 9.
  any e = any::object();
  e["action"] = 0;
  e["data"]["table"] = "gadget";
  e["data"]["name"] = name;
  return e;
}

TEST(EventChannel, OrderReleaseAndRegistrationDuringEmit) {
  olvane::channels<gadget>::create_channel channel;
  std::vector<std::string> calls;
  // Declared ahead of the listeners because their lambdas refer to these variables and reset or
  // fill them. They hold the test's references; the channel does not keep a listener alive by
  // itself, so resetting one is enough to release it.
  std::shared_ptr<olvane::object_create_event_listener<gadget>> first, second, third, late;

  first = channel.listen([&](const gadget& g) {
    calls.push_back("first " + g.name + " " + std::to_string(g.oid));
    third.reset();  // released inside another listener's call: not called
    // Registers one more listener in the middle of an emit. It goes to the end and is still
    // reached by the walk under way, so it hears x as well. The check keeps a later call from
    // registering it again.
    if (!late) late = channel.listen([&](const gadget& g2) { calls.push_back("late " + g2.name); });
  });
  second = channel.listen([&](const gadget&) {
    calls.push_back("second");
    // Drops the test's reference in the middle of the listener's own call. The call has to finish
    // all the same.
    second.reset();  // releases itself while it runs
  });
  third = channel.listen([&](const gadget&) { calls.push_back("third"); });

  channel.emit(9, event_named("x"));
  // First runs, releases third and adds late; second runs and releases itself; third is gone when
  // its turn comes; late is reached last.
  EXPECT_EQ(calls, (std::vector<std::string>{"first x 9", "second", "late x"}));

  calls.clear();
  first.reset();  // released before delivery
  channel.emit(9, event_named("y"));
  EXPECT_EQ(calls, (std::vector<std::string>{"late y"}));
  EXPECT_EQ(channel.size(), 1u);  // released entries left on the walk

  late.reset();
  channel.emit(1, any());  // no listeners: nothing
  EXPECT_EQ(channel.size(), 0u);
}

TEST(EventChannel, UpdateListenerGetsPreviousThenCurrentAndMissingRecordsGiveDefaults) {
  olvane::channels<gadget>::update_channel channel;
  std::vector<std::string> calls;
  auto h = channel.listen([&](const gadget& before, const gadget& after) {
    calls.push_back(before.name + "|" + after.name + "|" + std::to_string(before.oid));
  });
  any e = any::object();
  // Neither side of this event holds an oid, so the oid 5 that the listener sees in the earlier
  // gadget comes from emit().
  e["previous"]["name"] = "old";
  e["data"]["name"] = "new";
  channel.emit(5, e);
  // A null event still calls the listener, with two default gadgets: both names are empty, but the
  // oid from emit() is set. The entry reads ||6.
  channel.emit(6, any());
  EXPECT_EQ(calls, (std::vector<std::string>{"old|new|5", "||6"}));
}

// --- demultiplexer ----------------------------------------------------------------------

TEST(Demux, RoutesByTableAndReadsTheActionsLowByte) {
  // The demultiplexer is one object for the whole process. The test uses a table name of its own
  // and has removed it again by the end, so no handler that refers to its locals stays behind.
  auto& demux = olvane::object_change_event_demux::instance();
  std::vector<std::string> calls;
  demux.listen("demux_probe", [&](const db::action_t& action, const std::uint64_t& oid, const any& event) {
    std::ostringstream os;
    os << action << " " << oid << " " << event["tag"].to_string();
    calls.push_back(os.str());
  });
  // A table has one handler, and the first one stays. The word second must not turn up in the
  // calls below.
  demux.listen("demux_probe", [&](const db::action_t&, const std::uint64_t&, const any&) { calls.push_back("second"); });

  struct row {
    const char* json;
  };
  // Case a is plain: update, oid 4. In b the action is missing and reads as insert, while the oid
  // given as text is read as 12. In c the action is text, which is not read, so it is an insert
  // with oid 0. In d, 258 is 0x102 and its low byte 2 means remove. Cases e and f find no handler.
  const row rows[] = {
      {R"({"action": 1, "data": {"table": "demux_probe", "oid": 4}, "tag": "a"})"},
      {R"({"data": {"table": "demux_probe", "oid": "12"}, "tag": "b"})"},
      {R"({"action": "2", "data": {"table": "demux_probe"}, "tag": "c"})"},
      {R"({"action": 258, "data": {"table": "demux_probe", "oid": 1}, "tag": "d"})"},
      {R"({"action": 2, "data": {"table": "nobody", "oid": 1}, "tag": "e"})"},
      {R"({"action": 2, "tag": "f"})"},
  };
  // The result is true for an event without a handler or without data as well; it does not tell
  // whether a handler was called.
  for (const auto& r : rows) EXPECT_TRUE(demux.handle_change_event(kavrone::json::inflate(r.json)));
  EXPECT_EQ(calls, (std::vector<std::string>{"update 4 a", "insert 12 b", "insert 0 c", "remove 1 d"}));

  // A handler that removes itself finishes its call; the next event finds none.
  calls.clear();
  // The first handler must go before another can be set, since a second listen() for the same name
  // does not replace it.
  demux.unlisten("demux_probe");
  demux.listen("demux_probe", [&](const db::action_t&, const std::uint64_t&, const any&) {
    // Removes the entry that holds this very handler and then goes on to use what it captured, so
    // the handler must stay usable until its call returns.
    olvane::object_change_event_demux::instance().unlisten("demux_probe");
    calls.push_back("self-removed");
  });
  const any e = kavrone::json::inflate(R"({"data": {"table": "demux_probe"}})");
  demux.handle_change_event(e);
  demux.handle_change_event(e);
  EXPECT_EQ(calls, std::vector<std::string>{"self-removed"});
  EXPECT_FALSE(demux.has_handler("demux_probe"));

  kavrone::test::log_capture logs;
  // Removing a handler that is not there does no harm but leaves a warning that names the table.
  demux.unlisten("demux_probe");
  EXPECT_TRUE(logs.contains("no class change event handler for type demux_probe was installed", kavrone::log::warning));
}

// --- waits ------------------------------------------------------------------------------

struct outcome {
  // Counts the successes and lists the failures of one wait. A test can then show that just one of
  // the two callbacks ran, and that it ran once.
  int found = 0;
  std::vector<kerr> failures;
  std::string name;
  std::uint64_t clock = 0;
};

TEST_F(ChangeEvents, AwaitCreateFindsStoredAtOnceOrTheCreatedObjectOnce) {
  gadget g = stored("there");
  outcome now;
  // The row is there already, so the success callback runs inside this call; the checks below
  // follow with no loop pass between.
  olvane::await_create<gadget>(
      g.oid, 60000, [&](const gadget& x) { ++now.found, now.name = x.name; },
      [&](kerr e) { now.failures.push_back(e); });
  EXPECT_EQ(now.found, 1);
  EXPECT_EQ(now.name, "there");

  outcome later;
  // Relies on the next insert taking the oid after this one, so that the wait can be set up before
  // the row exists.
  const std::uint64_t next = g.oid + 1;
  olvane::await_create<gadget>(
      next, 60000, [&](const gadget& x) { ++later.found, later.name = x.name; },
      [&](kerr e) { later.failures.push_back(e); });
  EXPECT_EQ(later.found, 0);
  stored("elsewhere", 5);  // takes `next`...
  // By the time the loop runs, the queue holds a creation, a deletion and a second creation for
  // the same oid. The wait must end at the first and ignore the rest.
  ASSERT_EQ(manager.exec("DELETE FROM gadget WHERE oid = " + std::to_string(next) + ";"), kerr::ok);
  gadget again(next);  // ...and the same oid created a second time
  again.name = "again";
  again.modified_logical = 3;
  ASSERT_EQ(again.insert_cache(), kerr::ok);
  drain();
  EXPECT_EQ(later.found, 1);
  // The name comes from the creation event, not from the row as it is now: at this point the row
  // holds again.
  EXPECT_EQ(later.name, "elsewhere");
  EXPECT_TRUE(later.failures.empty());
}

TEST_F(ChangeEvents, WaitsTimeOutOnceAndNothingSucceedsAfter) {
  gadget g = stored("still");
  outcome created, updated;
  // Two waits that nothing will fulfil in time: an oid that no row has, and a clock of 9 for a row
  // that stays at 1. Both get the short limit of 20.
  olvane::await_create<gadget>(
      g.oid + 100, 20, [&](const gadget&) { ++created.found; }, [&](kerr e) { created.failures.push_back(e); });
  olvane::await_update<gadget>(
      g.oid, 9, 20, [&](const gadget&) { ++updated.found; }, [&](kerr e) { updated.failures.push_back(e); });
  // Time has to pass here, so the loop is pumped until both failures are in; drain() does not wait
  // and could return before the timers fire.
  ASSERT_TRUE(kavrone::test::pump_until([&] { return !created.failures.empty() && !updated.failures.empty(); }));
  EXPECT_EQ(created.failures, std::vector<kerr>{kerr::timeout});
  EXPECT_EQ(updated.failures, std::vector<kerr>{kerr::timeout});

  // Now brings about just what the two waits were after: the clock reaches 9, and the awaited oid
  // is created. Neither may call back any more.
  g.modified_logical = 9;
  ASSERT_EQ(g.update_cache(), kerr::ok);
  gadget late(g.oid + 100);
  late.modified_logical = 1;
  ASSERT_EQ(late.insert_cache(), kerr::ok);
  drain();
  EXPECT_EQ(created.found + updated.found, 0);
  // Still one failure for each wait, so the late changes added neither a success nor a second
  // time-out.
  EXPECT_EQ(created.failures.size() + updated.failures.size(), 2u);
}

TEST_F(ChangeEvents, AwaitUpdateEndsAtTheTargetClockOfItsObjectOnly) {
  gadget g = stored("mine");
  gadget other = stored("other");
  outcome w;
  olvane::await_update<gadget>(
      g.oid, 7, 60000, [&](const gadget& x) { ++w.found, w.clock = x.modified_logical; },
      [&](kerr e) { w.failures.push_back(e); });
  // Clock 6 is below the target, 7 meets it, and 8 comes when the wait is already over. In each
  // round the other gadget is written with 9, which is past the target but belongs to another oid.
  for (std::uint64_t clock : {6u, 7u, 8u}) {
    other.modified_logical = 9;
    ASSERT_EQ(other.update_cache(), kerr::ok);
    g.modified_logical = clock;
    ASSERT_EQ(g.update_cache(), kerr::ok);
  }
  drain();
  EXPECT_EQ(w.found, 1);
  EXPECT_EQ(w.clock, 7u);
  EXPECT_TRUE(w.failures.empty());

  outcome at_once;
  // The row has clock 8 by now, so a wait for 8 succeeds inside the call, without an event.
  olvane::await_update<gadget>(
      g.oid, 8, 60000, [&](const gadget&) { ++at_once.found; }, [&](kerr e) { at_once.failures.push_back(e); });
  EXPECT_EQ(at_once.found, 1);
}

TEST_F(ChangeEvents, AwaitUpdateTellsAMissingRowFromAFailedDatabase) {
  kavrone::test::log_capture logs;
  outcome missing;
  // An update is awaited on a row that should be there, so a missing one is reported at once as
  // not_exist. A wait for a creation takes the same state as its normal start and goes on waiting.
  olvane::await_update<gadget>(
      424242, 1, 60000, [&](const gadget&) { ++missing.found; }, [&](kerr e) { missing.failures.push_back(e); });
  EXPECT_EQ(missing.failures, std::vector<kerr>{kerr::not_exist});
  EXPECT_TRUE(logs.logged("target of await_update gadget(424242) doesn't exist"));

  // Without the table the lookup itself fails, which both waits must report as database_error and
  // not mistake for a row that is absent. The drop does not reach other tests, since each opens a
  // new database.
  ASSERT_EQ(manager.exec("DROP TABLE gadget;"), kerr::ok);
  outcome broken, broken_create;
  olvane::await_update<gadget>(
      1, 1, 60000, [&](const gadget&) { ++broken.found; }, [&](kerr e) { broken.failures.push_back(e); });
  olvane::await_create<gadget>(
      1, 60000, [&](const gadget&) { ++broken_create.found; }, [&](kerr e) { broken_create.failures.push_back(e); });
  EXPECT_EQ(broken.failures, std::vector<kerr>{kerr::database_error});
  EXPECT_EQ(broken_create.failures, std::vector<kerr>{kerr::database_error});
  EXPECT_EQ(broken.found + broken_create.found + missing.found, 0);
}

// --- lookups ----------------------------------------------------------------------------

TEST_F(ChangeEvents, LookupsByOid) {
  gadget g = stored("looked");
  std::string name;
  EXPECT_TRUE(object::find<gadget>(g.oid, [&](const gadget& x) { name = x.name; }));
  EXPECT_EQ(name, "looked");
  int calls = 0;
  // Oid 0 is what an object has before it is stored. The lookup says that nothing was found and
  // does not call back with a default gadget.
  EXPECT_FALSE(object::find<gadget>(0, [&](const gadget&) { ++calls; }));
  EXPECT_EQ(calls, 0);

  // Set beforehand so that the failing lookup for the unsaved gadget can be seen to leave the
  // caller's value alone.
  any out = "untouched";
  gadget unsaved;
  EXPECT_FALSE(object::find_deflated(unsaved, out));
  EXPECT_EQ(out.text(), "untouched");
  EXPECT_TRUE(object::find_deflated(g, out));
  EXPECT_EQ(out["name"].text(), "looked");

  std::uint64_t clocks[3] = {};
  // Hands over the oid, the created clock and the modified clock, in that order; both clocks are 1
  // because stored() set them so.
  EXPECT_TRUE(object::find_logical_clocks<gadget>(g.oid, [&](std::uint64_t o, std::uint64_t c, std::uint64_t m) {
    clocks[0] = o, clocks[1] = c, clocks[2] = m;
  }));
  EXPECT_EQ(clocks[0], g.oid);
  EXPECT_EQ(clocks[1], 1u);
  EXPECT_EQ(clocks[2], 1u);
}

// --- set-up -----------------------------------------------------------------------------

bool failing_initialize() { return false; }
// Kept outside the test because the class entries are given plain functions, and those cannot
// capture a local counter.
int later_calls = 0;
// Counts the call and then reports success through the comma operator, so only the class before it
// can make the set-up fail.
bool later_initialize() { return ++later_calls, true; }

TEST_F(ChangeEvents, SetupDatabaseStopsAtTheFailingClassAndNamesIt) {
  kavrone::test::log_capture logs;
  // The failing class comes first. If the set-up went on past it, the second one would count a
  // call.
  const std::vector<olvane::class_entry> classes{{"olvane::broken", &failing_initialize},
                                                 {"olvane::later", &later_initialize}};
  EXPECT_EQ(olvane::setup_database(classes), kerr::database_error);
  EXPECT_EQ(later_calls, 0);
  EXPECT_TRUE(logs.contains("olvane::broken"));
  ASSERT_FALSE(olvane::persistent_classes().empty());
}

// --- tag --------------------------------------------------------------------------------

TEST(Tag, FlagsFromTheValue) {
  struct row {
    const char* value;
    bool visible;
    bool destructible;
  };
  // A leading dollar sign makes a tag hidden and indestructible, a colon alone only
  // indestructible; $a:b has both and gets both flags false. A plain value leaves both true, and
  // so does an empty one, which has no first character to look at.
  const row rows[] = {{"$system", false, false}, {"site:paris", true, false}, {"$a:b", false, false},
                      {"plain", true, true},     {"", true, true}};
  for (const auto& r : rows) {
    const tag t(r.value);
    EXPECT_EQ(t.visible, r.visible) << r.value;
    EXPECT_EQ(t.destructible, r.destructible) << r.value;
  }
  const tag& dna = tag::do_not_advertise();
  EXPECT_EQ(dna.value, "do not advertise");
  // The value has neither a dollar sign nor a colon, so this flag was set for the tag itself and
  // not derived from its text.
  EXPECT_FALSE(dna.destructible);
  EXPECT_TRUE(dna.visible);
  // Each call returns the same object, so a reference to it can be kept.
  EXPECT_EQ(&dna, &tag::do_not_advertise());
}

TEST(Tag, RecordFormTakesFlagsOnlyFromBooleans) {
  // The number 1 and the text true are not booleans, so both flags end up false. They do not fall
  // back to the value either: v alone would make both true.
  const tag loose(3, kavrone::json::inflate(R"({"value": "v", "visible": 1, "destructible": "true"})"));
  EXPECT_EQ(loose.oid, 3u);
  EXPECT_EQ(loose.value, "v");
  EXPECT_FALSE(loose.visible);
  EXPECT_FALSE(loose.destructible);

  // The arguments after the value are destructible and then visible, as the copy read back shows.
  // The two are given different values so that a swap on the way through the record would be
  // noticed.
  tag t("it's", true, false);
  t.oid = 8;
  const tag back(8, t.to_any());
  EXPECT_EQ(back.value, "it's");
  EXPECT_TRUE(back.destructible);
  EXPECT_FALSE(back.visible);
  EXPECT_EQ(t.to_any()["table"].text(), "tag");
}

TEST_F(ChangeEvents, TagRowsHoldTheValueAsWrittenAndItsFlags) {
  // The apostrophe would end a quoted SQL text too early if the value were pasted into the
  // statement. The select below must return it neither doubled nor cut short.
  tag t("o'clock", true, false);
  t.modified_logical = 1;
  ASSERT_EQ(t.insert(), kerr::ok);
  auto stmt = manager.select("SELECT value, visible, destructible FROM tag WHERE oid = " + std::to_string(t.oid) + ";");
  ASSERT_EQ(stmt->advance(), db::statement::step_result::row);
  EXPECT_EQ(stmt->column_text(0), "o'clock");
  EXPECT_EQ(stmt->column_int64(1), 0);
  EXPECT_EQ(stmt->column_int64(2), 1);
  // Lets go of the statement itself, unlike the read->reset() used elsewhere, so that no open read
  // remains when the loop runs.
  stmt.reset();
  std::vector<std::string> created;
  // Registered after the insert but before the loop has run. The creation is still delivered,
  // because listeners are looked up at delivery and not at the write.
  auto h = olvane::listen_create<tag>([&](const tag& x) { created.push_back(x.value); });
  drain();
  EXPECT_EQ(created, std::vector<std::string>{"o'clock"});
}

}  // namespace
