// Sync tokens and the data sync manager on an in-memory database with every persistent
// class set up: the token text and its lenient parsing, what an immediate answer holds and
// in which order, held requests answered by a change, by their hold time or dropped with
// their connection, and forged tokens.
#include "data_sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavrone/acceptor.h"
#include "kavrone/any.h"
#include "kavrone/connection.h"
#include "kavrone/database.h"
#include "kavrone/json.h"
#include "kavrone/mpack.h"
#include "kavrone/notification.h"
#include "kavrone/rpc.h"
#include "kavrone/tcp.h"
#include "libolvane/class_setup.h"
#include "log_capture.h"
#include "loop_support.h"
#include "markers.h"

namespace {

using namespace std::chrono_literals;
using kavrone::any;
using kavrone::error_t;
using server::data_sync_manager;
using server::data_sync_token;
using server::sync_token;
namespace db = kavrone::database;

// Expected and received texts are compared as parsed values, so the order of members in the text
// doesn't decide a test.
any parse(const std::string& text) { return kavrone::json::inflate(text); }

// The scopes aren't checked here, which lets the tests build tokens with names the manager must
// refuse.
std::shared_ptr<data_sync_token> data_token(std::set<std::string> scopes, std::uint64_t clock) {
  return std::make_shared<data_sync_token>(std::move(scopes), clock);
}

// What a sync reply received; calls counts every call, so that a second answer shows.
struct answer {
  int calls = 0;
  error_t code = error_t::ok;
  std::string token;
  any events;

  // The function keeps a bare pointer to this answer, so the answer must stay alive and in place
  // for as long as a manager may still call it.
  data_sync_manager::sync_reply reply() {
    return [this](error_t c, const std::string& t, const any& e) {
      ++calls;
      code = c;
      token = t;
      events = e;
    };
  }
  std::uint64_t clock() const { return parse(token)["clock"].to_uint64(); }
  // "scope:action:oid:clock" of each event, in order.
  std::vector<std::string> summary() const {
    // The tests use action 0 for an insert, 1 for an update and 2 for a removal, so "host:0:7:5"
    // is host 7 inserted at clock 5.
    std::vector<std::string> out;
    for (const any& e : events) {
      out.push_back(e["scope"].to_string() + ":" + e["action"].to_string() + ":" + e["oid"].to_string() + ":" +
                    e["clock"].to_string());
    }
    return out;
  }
};

// --- tokens ---------------------------------------------------------------------------

TEST(SyncToken, TextsParseLenientlyAndWriteBackTheSameToken) {
  // Leniency has limits. A clock may be a string ("42" becomes 42, one too large for 64 bits
  // becomes 0), but a type given as a string, or a bare number that is too large, rejects the
  // whole text. Scopes and result sets come back sorted and without duplicates.
  struct text_case {
    const char* text;
    std::optional<std::string> written;  // the parsed token's text; nullopt: no token
  } cases[] = {
      {"", ""},
      {R"({"type":1})", R"({"type":1,"scopes":[],"clock":0})"},
      {R"({"type":1,"clock":"42","scopes":["tag","host","tag"]})", R"({"type":1,"scopes":["host","tag"],"clock":42})"},
      {R"({"type":1,"clock":"99999999999999999999","scopes":"host"})", R"({"type":1,"scopes":[],"clock":0})"},
      {R"({"type":1,"clock":true,"scopes":[1,true,null]})", R"({"type":1,"scopes":["","1","true"],"clock":0})"},
      {R"({"type":2,"oid_of_origin":7,"sync_id":"8","session_clock":9})",
       R"({"type":2,"oid_of_origin":7,"sync_id":8,"session_clock":9,"service_types":[],"result_set":[]})"},
      {R"({"type":2,"result_set":[3,1,"2",1]})",
       R"({"type":2,"oid_of_origin":0,"sync_id":0,"session_clock":0,"service_types":[],"result_set":[1,2,3]})"},
      {R"({"type":"1","clock":5})", std::nullopt},
      {R"({"type":1,"clock":99999999999999999999})", std::nullopt},
      {R"({"type":3})", std::nullopt},
      {R"({"type":0})", std::nullopt},
      {R"({"clock":5})", std::nullopt},
      {"[1,2]", std::nullopt},
      {"host;--", std::nullopt},
      {R"({"type":1,)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto token = sync_token::inflate(c.text);
    // inflate() gives a null pointer for a text it rejects, while from_string() must give a token
    // in every case, so its callers needn't test for null.
    const auto fallback = sync_token::from_string(c.text);
    ASSERT_TRUE(fallback);
    if (!c.written) {
      EXPECT_FALSE(token);
      // This compares pointers: a rejected text yields the one shared null token, whose own text
      // is empty.
      EXPECT_EQ(fallback, sync_token::null_token());
      EXPECT_EQ(fallback->to_string(), "");
      continue;
    }
    ASSERT_TRUE(token);
    // Member order carries no meaning: compare values, then check the text is stable.
    const std::string text = token->to_string();
    // An empty text isn't an error. It gives a token of the null type, but a new object and not
    // the shared one, as the pointer comparison shows.
    if (c.written->empty()) {
      EXPECT_EQ(text, "");
      EXPECT_EQ(token->type, sync_token::null_type);
      EXPECT_NE(token, sync_token::null_token());
    } else {
      EXPECT_EQ(parse(text), parse(*c.written)) << text;
      EXPECT_EQ(text.find(' '), std::string::npos);
    }
    // A client sends back the text it was given, so reading and writing it again must change
    // nothing.
    EXPECT_EQ(sync_token::from_string(text)->to_string(), text);
  }
  const auto sorted = sync_token::inflate(R"({"type":1,"scopes":["tag","host"]})")->to_string();
  // Looks at positions in the text itself: "tag" was given first, yet "host" must be written
  // first.
  EXPECT_LT(sorted.find("\"host\""), sorted.find("\"tag\""));
}

TEST(SyncToken, ScopeEditsAcceptOnlyTheTenTablesAndKeepTheClock) {
  data_sync_manager manager;
  auto token = data_token({"host"}, 17);
  // The edits run in turn on one token, so each row starts from the scopes the row before it left.
  // Adding "service" twice gives ok and then already_exists.
  struct edit {
    bool add;
    const char* scope;
    error_t code;
    const char* scopes;  // after the edit
  } edits[] = {
      {true, "trash", error_t::invalid_params, R"(["host"])"},
      {true, "printer", error_t::invalid_params, R"(["host"])"},
      {true, "service", error_t::ok, R"(["host","service"])"},
      {true, "service", error_t::already_exists, R"(["host","service"])"},
      {false, "trash", error_t::invalid_params, R"(["host","service"])"},
      {false, "tag", error_t::not_exist, R"(["host","service"])"},
      {false, "host", error_t::ok, R"(["service"])"},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(std::string(e.add ? "add " : "remove ") + e.scope);
    int calls = 0;
    // The token is changed in place. A refused edit is reported through the same reply, with the
    // unchanged scopes and the clock still at 17.
    manager.update_sync_token(token, e.add, e.scope, [&](error_t code, const std::string& text) {
      ++calls;
      EXPECT_EQ(code, e.code);
      EXPECT_EQ(parse(text)["scopes"], parse(e.scopes));
      EXPECT_EQ(parse(text)["clock"].to_uint64(), 17u);
    });
    // No loop runs in between, so the reply has to come before update_sync_token() returns.
    EXPECT_EQ(calls, 1);
  }
  EXPECT_EQ(data_sync_manager::valid_scopes().size(), 10u);
  // trash is a table but not a scope: clients learn of a removal through the scope of the removed
  // object.
  EXPECT_EQ(data_sync_manager::valid_scopes().count("trash"), 0u);
  EXPECT_EQ(kavrone::to_string(std::set<std::string>{}), "[ ]");
  EXPECT_EQ(kavrone::to_string(std::set<std::string>{"tag", "host"}), "[  host tag]");
}

// --- the manager ----------------------------------------------------------------------

class DataSync : public ::testing::Test {
protected:
  void SetUp() override {
    // Runs before this fixture subscribes, so that events left in the loop don't count towards
    // delivered_.
    kavrone::test::loop().run(kavrone::runloop::nowait);  // events of earlier tests
    auto& manager = db::manager::instance();
    // The manager is shared by the whole process. Closing it drops the previous test's in-memory
    // database, and the open below starts with an empty one.
    manager.close();
    ASSERT_TRUE(manager.open(":memory:"));
    ASSERT_EQ(olvane::setup_database(), error_t::ok);
    // Counts change events as they are delivered, for settle() to compare with the writes. The
    // callbacks use this fixture, so the subscription kept in changes_ must end before the fixture
    // does.
    kavrone::notification::shared().subscribe(
        kavrone::notification::local_resource(), 0, olvane::database_change_event,
        [this](const any&) {
          ++delivered_;
          return true;
        },
        [this](kavrone::scoped_operation op) { changes_ = std::move(op); });
  }
  void TearDown() override {
    // The marker is shared state and would otherwise stay on for later tests. settle() then needs
    // the subscription still in place, and the database closes last.
    server::markers::sync_data.set_enabled(false);
    settle();
    changes_.reset();
    db::manager::instance().close();
  }

  // Waits until the change event of every write so far has been delivered, so that what
  // follows starts from a quiet database.
  void settle() {
    // Writes count at once, but their events arrive as the loop runs. With >= the wait also ends
    // if more events come than were counted.
    ASSERT_TRUE(kavrone::test::pump_until([this] { return delivered_ >= written_; }));
  }

  // A row with these clocks, written as a client's store would leave it; its oid.
  std::uint64_t put(const std::string& table, std::uint64_t created, std::uint64_t modified,
                    const std::string& name = "x") {
    // put("host", 0, 0) leaves written_ as it is; counting it would make settle() wait for an
    // event that doesn't come.
    if (modified != 0) ++written_;  // a reservation is announced when it is finalised
    any record = any::object();
    record["table"] = table;
    record["name"] = name;
    record["created_logical"] = created;
    record["modified_logical"] = modified;
    // SQL can't bind a table name as a parameter, so it is joined into the text; the values are
    // bound.
    auto stmt = db::manager::instance().prepare("INSERT INTO " + table +
                                                "(deflated, created_logical, modified_logical) VALUES (?, ?, ?);");
    kavrone::buffer bytes = kavrone::mpack::deflate(record);
    EXPECT_TRUE(stmt->bind_blob(bytes, 1) && stmt->bind_uint64(created, 2) && stmt->bind_uint64(modified, 3));
    EXPECT_EQ(stmt->exec_prepared(), error_t::ok);
    // Has to be read before another insert replaces it.
    return db::manager::instance().last_oid();
  }
  // Replaces the whole record but leaves the created_logical column alone. That column is what
  // later makes the row an insert or an update for a given token.
  void touch(const std::string& table, std::uint64_t oid, std::uint64_t modified, const std::string& name) {
    ++written_;
    any record = any::object();
    record["table"] = table;
    record["name"] = name;
    record["modified_logical"] = modified;
    auto stmt = db::manager::instance().prepare("UPDATE " + table +
                                                " SET deflated = ?, modified_logical = ? WHERE oid = ?;");
    kavrone::buffer bytes = kavrone::mpack::deflate(record);
    EXPECT_TRUE(stmt->bind_blob(bytes, 1) && stmt->bind_uint64(modified, 2) && stmt->bind_uint64(oid, 3));
    EXPECT_EQ(stmt->exec_prepared(), error_t::ok);
  }
  // Adds a trash row and leaves the object's own row where it is. The result is the oid of the
  // trash row, not that of the removed object, which is ooid.
  std::uint64_t removed(const std::string& type, std::uint64_t ooid, std::uint64_t deleted) {
    ++written_;
    any record = any::object();
    record["table"] = "trash";
    record["type"] = type;
    record["ooid"] = ooid;
    record["deleted_logical"] = deleted;
    record["created_logical"] = deleted;
    auto stmt = db::manager::instance().prepare(
        "INSERT INTO trash(deflated, created_logical, modified_logical, type, ooid, deleted_logical) "
        "VALUES (?, ?, ?, ?, ?, ?);");
    kavrone::buffer bytes = kavrone::mpack::deflate(record);
    EXPECT_TRUE(stmt->bind_blob(bytes, 1) && stmt->bind_uint64(deleted, 2) && stmt->bind_uint64(deleted, 3) &&
                stmt->bind_text(type, 4) && stmt->bind_uint64(ooid, 5) && stmt->bind_uint64(deleted, 6));
    EXPECT_EQ(stmt->exec_prepared(), error_t::ok);
    return db::manager::instance().last_oid();
  }
  static bool wait_for(const std::function<bool()>& done) { return kavrone::test::pump_until(done); }

  std::size_t written_ = 0;
  std::size_t delivered_ = 0;
  kavrone::scoped_operation changes_;
};

TEST_F(DataSync, AClockZeroTokenGetsEveryFinishedRowAsAnInsertAndNoRemovals) {
  data_sync_manager manager;
  const std::uint64_t host = put("host", 5, 9, "h");
  put("host", 0, 0);                      // reserved, never finalised
  put("tag", 6, 4);                       // modified below created: not sent, clock not moved
  const std::uint64_t tag = put("tag", 3, 3, "t");
  removed("host", 99, 12);
  answer a;
  // attempt_sync() returns true when it has called the reply, and false when there was nothing to
  // send.
  ASSERT_TRUE(manager.attempt_sync(data_token({"host", "tag"}, 0), a.reply()));
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(a.code, error_t::ok);
  // Events go by creation clock, so the tag at 3 precedes the host at 5 although the host was
  // stored first.
  EXPECT_EQ(a.summary(), (std::vector<std::string>{"tag:0:" + std::to_string(tag) + ":3",
                                                   "host:0:" + std::to_string(host) + ":5"}));
  // The new clock is the host's modification clock, 9, not its event's 5. The removal at 12 is
  // neither sent nor counted, since a client starting from zero has nothing to remove.
  EXPECT_EQ(a.clock(), 9u);
  // put() stores no oid in the record, so this one has to be filled in from the row.
  EXPECT_EQ(a.events[1]["value"]["oid"].to_uint64(), host);
  EXPECT_EQ(a.events[1]["value"]["name"].text(), "h");
  EXPECT_EQ(parse(a.token)["scopes"], parse(R"(["host","tag"])"));

  // A token naming none is answered from all ten tables and comes back naming them.
  answer all;
  ASSERT_TRUE(manager.attempt_sync(data_token({}, 0), all.reply()));
  EXPECT_EQ(parse(all.token)["scopes"].size(), 10u);
  EXPECT_EQ(all.events.size(), 2u);
}

TEST_F(DataSync, ChangesSinceTheClockComeOnceEachInClockOrder) {
  data_sync_manager manager;
  const std::uint64_t old_host = put("host", 2, 2, "old");
  const std::uint64_t old_tag = put("tag", 3, 3, "old");
  const std::uint64_t gone = put("tag", 4, 4);
  // The three rows above, at clocks 2, 3 and 4, are what the client already has.
  const std::uint64_t start = 10;
  // Created and updated since: one insert with the current row, at its creation clock.
  const std::uint64_t fresh = put("host", 11, 11, "first");
  touch("host", fresh, 20, "second");
  // Equal clocks: a scope's inserts before its updates, scopes ascending, removals last.
  touch("host", old_host, 14, "renamed");
  const std::uint64_t new_tag = put("tag", 14, 14);
  touch("tag", old_tag, 14, "renamed");
  // The tag was created at 4, before the token's clock, so the client knows it and must be told of
  // its removal.
  const std::uint64_t trash_row = removed("tag", gone, 14);
  removed("service", 77, 30);  // not a scope of the token: no event, clock stays
  // Bytes that are no record are left out, but their clock counts.
  auto broken = db::manager::instance().prepare(
      "INSERT INTO tag(deflated, created_logical, modified_logical) VALUES (x'c1', 15, 16);");
  ASSERT_EQ(broken->exec_prepared(), error_t::ok);

  answer a;
  ASSERT_TRUE(manager.attempt_sync(data_token({"host", "tag"}, start), a.reply()));
  const auto s = [](const char* scope, int action, std::uint64_t oid, int clock) {
    return std::string(scope) + ":" + std::to_string(action) + ":" + std::to_string(oid) + ":" + std::to_string(clock);
  };
  // The insert at 11 comes first. The four events at 14 are then ordered by scope and kind: host's
  // update, tag's insert, tag's update and last the removal.
  EXPECT_EQ(a.summary(), (std::vector<std::string>{s("host", 0, fresh, 11), s("host", 1, old_host, 14),
                                                   s("tag", 0, new_tag, 14), s("tag", 1, old_tag, 14),
                                                   s("tag", 2, gone, 14)}));
  EXPECT_EQ(a.events[0]["value"]["name"].text(), "second");
  EXPECT_EQ(a.events[4]["value"]["oid"].to_uint64(), gone);
  // A removal carries two oids: the value's own names the removed object, and the one inside trash
  // names the trash row.
  EXPECT_EQ(a.events[4]["value"]["trash"]["oid"].to_uint64(), trash_row);
  EXPECT_EQ(a.events[4]["value"]["trash"]["type"].text(), "tag");
  // The 20 comes from the second write to the fresh host, whose event shows 11. The service
  // removal at 30 must not raise it, or the client could miss later changes below 30.
  EXPECT_EQ(a.clock(), 20u);

  // The new token has seen everything.
  answer again;
  // The comparison is strict: a token at 20 doesn't get the row modified at 20 again.
  EXPECT_FALSE(manager.attempt_sync(data_token({"host", "tag"}, a.clock()), again.reply()));
  EXPECT_EQ(again.calls, 0);
}

TEST_F(DataSync, APullReadsInOneTransactionOfItsOwnEndedBeforeItsReplyAndKeepsACallersOpen) {
  data_sync_manager manager;
  auto& database = db::manager::instance();
  put("host", 2, 2, "h");
  // The reply may write: by then the pull's own transaction is over.
  bool open_in_reply = true;
  bool written_in_reply = false;
  ASSERT_TRUE(manager.attempt_sync(data_token({"host", "tag"}, 0), [&](error_t, const std::string&, const any&) {
    open_in_reply = database.in_transaction();
    written_in_reply = put("tag", 3, 3) != 0;
  }));
  EXPECT_FALSE(open_in_reply);
  EXPECT_TRUE(written_in_reply);
  EXPECT_FALSE(database.in_transaction());
  // Nothing new: no reply, and no transaction left behind either.
  answer none;
  // The row written inside the reply has clock 3, so a token at 3 has nothing left to fetch.
  EXPECT_FALSE(manager.attempt_sync(data_token({"host", "tag"}, 3), none.reply()));
  EXPECT_FALSE(database.in_transaction());

  // Inside a caller's transaction the pull reads what it has written so far and leaves it
  // open for the caller to commit.
  {
    db::transaction caller(database);
    ASSERT_TRUE(caller);
    const std::uint64_t host = put("host", 4, 4, "uncommitted");
    answer inside;
    ASSERT_TRUE(manager.attempt_sync(data_token({"host"}, 3), inside.reply()));
    EXPECT_EQ(inside.summary(), std::vector<std::string>{"host:0:" + std::to_string(host) + ":4"});
    // Had the pull committed or rolled back, the caller's transaction would be over here and its
    // own commit would have nothing to end.
    EXPECT_TRUE(database.in_transaction());
    EXPECT_EQ(caller.commit(), error_t::ok);
  }
  answer after;
  // The same token gets the row again after the commit, because a pull keeps no record of what it
  // has sent; the clock in the token decides.
  ASSERT_TRUE(manager.attempt_sync(data_token({"host"}, 3), after.reply()));
  EXPECT_EQ(after.events.size(), 1u);
}

TEST_F(DataSync, ForgedTokensAreRefusedBeforeAnyQuery) {
  data_sync_manager manager(50ms);
  put("host", 1, 1);
  kavrone::test::log_capture log;
  struct forged {
    std::shared_ptr<data_sync_token> token;
    const char* what;
  } cases[] = {
      {nullptr, "none"},
      {data_token({"host;--"}, 0), "injection"},
      {data_token({"host", "trash"}, 0), "trash"},
      {data_token({"printer"}, 0), "unknown"},
      {std::static_pointer_cast<data_sync_token>(sync_token::inflate(R"({"type":1,"scopes":["host; DROP TABLE host"]})")),
       "parsed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    answer a;
    manager.data_sync(c.token, a.reply());
    // Checked without running the loop: a refused token is answered inside data_sync() and isn't
    // held until the hold time.
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(a.code, error_t::bad_token);
    EXPECT_EQ(a.token, "");
  }
  EXPECT_EQ(manager.pending_count(), 0u);
  answer still;
  // The table named in the DROP text still exists and still gives its row.
  EXPECT_TRUE(manager.attempt_sync(data_token({"host"}, 0), still.reply()));
  EXPECT_EQ(still.events.size(), 1u);
}

TEST_F(DataSync, AHeldSyncIsAnsweredByAChangeInItsScopesOnceAndByOnePass) {
  // An hour's hold time can't pass during the test, so an answer has to come from a change.
  data_sync_manager manager(1h);
  manager.setup_data_sync_subscription();
  put("host", 1, 1);
  // The first host row's event has to be over before the request is held, or it would start a pass
  // of its own and blur the log lines counted below.
  settle();
  kavrone::test::log_capture log;
  server::markers::sync_data.set_enabled(true);

  answer held;
  // The token's clock equals that of the stored row, so nothing is newer and the request is kept.
  manager.data_sync(data_token({"host"}, 1), held.reply());
  EXPECT_EQ(held.calls, 0);
  EXPECT_EQ(manager.pending_count(), 1u);

  // A change in another table wakes the pass but answers nobody.
  put("tag", 2, 2);
  ASSERT_TRUE(wait_for([&] { return log.contains("no response to this sync", kavrone::log::info); }));
  EXPECT_EQ(held.calls, 0);

  // Three writes in one turn: one pass answers them all.
  const std::uint64_t a = put("host", 3, 3);
  const std::uint64_t b = put("host", 4, 4);
  // The loop hasn't run since the first of the three writes, so their events wait together. Host a
  // is created at 3 and changed at 5, both after the token's clock of 1, so it comes as one insert
  // at 3.
  touch("host", a, 5, "y");
  ASSERT_TRUE(wait_for([&] { return held.calls > 0; }));
  EXPECT_EQ(held.calls, 1);
  EXPECT_EQ(held.code, error_t::ok);
  EXPECT_EQ(held.summary(), (std::vector<std::string>{"host:0:" + std::to_string(a) + ":3",
                                                      "host:0:" + std::to_string(b) + ":4"}));
  EXPECT_EQ(held.clock(), 5u);
  EXPECT_EQ(manager.pending_count(), 0u);
  std::size_t already = 0;
  for (const auto& line : log.texts()) already += line.find("sync response has already been dispatched") != std::string::npos;
  // Of the three writes one brings the answer. The other two find the request already answered,
  // and each leaves this line in the log.
  EXPECT_EQ(already, 2u);

  // A removal reaches a held sync through its trash row.
  answer removal;
  // Continues from clock 5, where the first answer ended, so the removal at 6 is the one thing
  // newer.
  manager.data_sync(data_token({"host"}, held.clock()), removal.reply());
  removed("host", a, 6);
  ASSERT_TRUE(wait_for([&] { return removal.calls > 0; }));
  EXPECT_EQ(removal.summary(), (std::vector<std::string>{"host:2:" + std::to_string(a) + ":6"}));
}

TEST_F(DataSync, AHeldSyncIsAnsweredWithItsOwnTokenWhenItsHoldTimePasses) {
  data_sync_manager manager(20ms);
  manager.setup_data_sync_subscription();
  // A clock beyond anything stored (20 digits, above the signed range) is a normal token
  // with nothing newer.
  put("host", 1, 1);
  settle();
  // Read as a signed 64-bit number this clock would be -616, and the row at clock 1 would look
  // newer and be sent at once.
  const auto token = data_token({"host"}, 18446744073709551000u);
  answer held;
  manager.data_sync(token, held.reply());
  EXPECT_EQ(held.calls, 0);
  ASSERT_TRUE(wait_for([&] { return held.calls > 0; }));
  EXPECT_EQ(held.code, error_t::ok);
  // A timeout hands back the clock it was given and an empty array, so the client can ask again
  // with the same token.
  EXPECT_EQ(held.token, token->to_string());
  EXPECT_TRUE(held.events.is_array());
  EXPECT_EQ(held.events.size(), 0u);
  EXPECT_EQ(manager.pending_count(), 0u);
  // A later change to the same table must not reach a request that has already been answered.
  put("host", 2, 2);
  settle();
  EXPECT_EQ(held.calls, 1);
}

// A stand-in for the RPC connection a request arrives over.
class raw_connection : public kavrone::connection {
public:
  using connection::connection;
  // Takes any bytes and ignores them; the test needs the connection's closing, not its data.
  bool process(kavrone::buffer&) override { return true; }
};

TEST_F(DataSync, AHeldSyncIsDroppedUnansweredWhenItsConnectionCloses) {
  data_sync_manager manager(1h);
  manager.setup_data_sync_subscription();

  kavrone::ip::tcp::acceptor listener;
  std::optional<kavrone::error_t> bound;
  // Port 0 lets the system choose a free port, which the client then reads from listener.name().
  listener.bind(kavrone::ip::endpoint(kavrone::ip::address::v4_loopback(), 0), [&](error_t s) { bound = s; });
  ASSERT_TRUE(wait_for([&] { return bound.has_value(); }));
  ASSERT_EQ(*bound, error_t::ok);
  std::shared_ptr<raw_connection> served;
  listener.accept(kavrone::ip::tcp::acceptor::default_backlog, [&](error_t s, kavrone::ip::tcp::socket peer) {
    if (s == error_t::ok) served = std::make_shared<raw_connection>(std::move(peer));
  });
  kavrone::ip::tcp::socket client;
  std::optional<kavrone::error_t> connected;
  client.connect(listener.name(), [&](error_t s) { connected = s; });
  // The two ends finish in no fixed order, so the wait covers both.
  ASSERT_TRUE(wait_for([&] { return connected.has_value() && served != nullptr; }));

  // The request arrives through the RPC manager, so that its connection is the origin.
  answer held;
  auto& rpc = kavrone::rpc::manager::shared();
  rpc.bind_request("*", "/test/data_sync", 0, [&](const any&, kavrone::rpc::reply_function) {
    // data_sync() isn't given a connection. It has to learn the origin from the RPC manager while
    // the request is being dispatched, so a direct call from the test wouldn't tie the held
    // request to one.
    manager.data_sync(data_token({"host"}, 0), held.reply());
  });
  any message = parse(R"({"jsonrpc":"2.0","method":"/test/data_sync","params":[],"id":1})");
  kavrone::rpc::manager::origin from;
  from.connection = served;
  rpc.dispatch("*", message, [](any&, bool) {}, from);
  // The database is empty, so even a token at clock zero finds nothing and is held. The count is
  // checked at once, since dispatch() runs the handler before it returns.
  ASSERT_EQ(manager.pending_count(), 1u);

  client.close();
  // The served end notices the close as the loop runs, and that has to remove the request long
  // before its hour is over.
  ASSERT_TRUE(wait_for([&] { return manager.pending_count() == 0; }));
  // This row would have answered the request had it still been held.
  put("host", 1, 1);
  settle();
  EXPECT_EQ(held.calls, 0);
}

}  // namespace
