// The row-change hook of the database manager: table listeners, last_oid, the end of
// transactions, and continuous selects fed by the hook.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "kavrone/database.h"
#include "kavrone/notification.h"
#include "log_capture.h"
#include "loop_support.h"

namespace db = kavrone::database;
using kavrone::scoped_operation;

namespace {

// Here rather than at file scope, where glibc's error_t (errno.h) would make the name ambiguous.
using kavrone::error_t;

// Runs what the hook queued (reports, commit checks) without waiting for anything else.
void drain() {
  for (int i = 0; i < 3; ++i) kavrone::test::loop().run(kavrone::runloop::nowait);
}

struct change {
  db::action_t action;
  std::uint64_t oid;
  std::string before;  // the name column of each view
  std::string after;
  bool operator==(const change&) const = default;
};

std::ostream& operator<<(std::ostream& os, const change& c) {
  return os << c.action << " " << c.oid << " '" << c.before << "' -> '" << c.after << "'";
}

class DatabaseHook : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(manager->open(":memory:"));
    ASSERT_EQ(manager->exec("CREATE TABLE job(oid INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, source INT);"
                            "CREATE TABLE other(oid INTEGER PRIMARY KEY AUTOINCREMENT, x);"),
              error_t::ok);
    drain();
  }

  // A listener recording every change of `table` into `into`.
  scoped_operation record(const std::string& table, std::vector<change>& into) {
    return manager->add_table_listener(
        table, [&into](db::action_t action, std::uint64_t oid, const db::statement& old_row,
                       const db::statement& new_row) {
          into.push_back({action, oid, old_row.column_text(1), new_row.column_text(1)});
        });
  }

  std::unique_ptr<db::manager> manager = db::manager::create();
};

TEST_F(DatabaseHook, ListenerSeesEachChangeInsideTheStepWithBothViews) {
  std::vector<change> changes;
  auto handle = record("job", changes);
  auto insert = manager->prepare("INSERT INTO job(name, source) VALUES (@name, 5);");
  ASSERT_TRUE(insert->bind_text("a", "@name"));
  ASSERT_EQ(insert->exec_prepared(), error_t::ok);
  // Synchronous: the call happened inside the step, nothing queued was needed.
  ASSERT_EQ(changes, (std::vector<change>{{db::action_t::insert, 1, "", "a"}}));
  EXPECT_EQ(manager->last_oid(), 1u);

  ASSERT_EQ(manager->exec("INSERT INTO job(name) VALUES ('b');"
                          "UPDATE job SET name = 'a2' WHERE oid = 1;"
                          "UPDATE job SET oid = 7 WHERE oid = 2;"
                          "DELETE FROM job WHERE oid = 1;"
                          "INSERT INTO other(x) VALUES (1), (2), (3);"),
            error_t::ok);
  const std::vector<change> expected = {
      {db::action_t::insert, 1, "", "a"},   {db::action_t::insert, 2, "", "b"},
      {db::action_t::update, 1, "a", "a2"}, {db::action_t::update, 7, "b", "b"},  // the id after the change
      {db::action_t::remove, 1, "a2", ""},
  };
  EXPECT_EQ(changes, expected);
  EXPECT_EQ(manager->last_oid(), 3u);  // also for a table nobody listens to
}

TEST_F(DatabaseHook, ViewsAreReadOnlyAndTyped) {
  ASSERT_EQ(manager->exec("CREATE TABLE typed(oid INTEGER PRIMARY KEY, b, i, t, r, bl);"), error_t::ok);
  bool called = false;
  auto handle = manager->add_table_listener(
      "typed", [&](db::action_t, std::uint64_t, const db::statement& old_row, const db::statement& new_row) {
        called = true;
        EXPECT_TRUE(new_row.column_bool(1));
        EXPECT_EQ(new_row.column_uint64(2), std::numeric_limits<std::uint64_t>::max());
        EXPECT_EQ(new_row.column_time(3).time_since_epoch().count(), 20'000'000);
        EXPECT_DOUBLE_EQ(new_row.column_real(4), 1.5);
        const auto blob = new_row.column_blob(5);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob.data()), blob.size()), std::string("x\0y", 3));
        // The side that does not exist and a column beyond the table read as zero values.
        EXPECT_EQ(old_row.column_int64(2), 0);
        EXPECT_EQ(old_row.column_text(5), "");
        EXPECT_EQ(new_row.column_int(99), 0);
        auto& writable = const_cast<db::statement&>(new_row);
        EXPECT_FALSE(writable.step());
        EXPECT_FALSE(writable.bind_int(1, 1));
        EXPECT_EQ(writable.exec_prepared(), error_t::invalid_request);
        EXPECT_EQ(writable.reset(), error_t::invalid_request);
        EXPECT_EQ(writable.last_error(), error_t::invalid_request);
      });
  ASSERT_EQ(manager->exec("INSERT INTO typed VALUES (1, 1, -1, 2, 1.5, x'780079');"), error_t::ok);
  EXPECT_TRUE(called);
}

TEST_F(DatabaseHook, OnlyTheExactTableOfMainIsReported) {
  std::vector<change> upper, temp;
  auto a = record("JOB", upper);
  auto b = record("scratch", temp);
  int raw_events = 0;
  scoped_operation subscription;
  kavrone::notification::shared().subscribe(
      kavrone::notification::local_resource(), 0, "raw_change_event",
      [&](const kavrone::any&) {
        ++raw_events;
        return true;
      },
      [&](scoped_operation op) { subscription = std::move(op); });

  ASSERT_EQ(manager->exec("INSERT INTO job(name) VALUES ('a');"), error_t::ok);
  ASSERT_EQ(manager->exec("CREATE TEMP TABLE scratch(oid INTEGER PRIMARY KEY, name);"
                          "INSERT INTO temp.scratch VALUES (40, 'x');"),
            error_t::ok);
  EXPECT_TRUE(upper.empty());
  EXPECT_TRUE(temp.empty());
  EXPECT_EQ(manager->last_oid(), 1u);  // the temp insert leaves it alone
  EXPECT_TRUE(kavrone::test::pump_until([&] { return raw_events >= 2; }));
}

TEST_F(DatabaseHook, HandlesDecideHowLongAListenerLives) {
  std::vector<change> first, second;
  scoped_operation two;
  // Registered first, it drops a later listener during a change: that one is not called.
  const auto dropper = manager->add_table_listener(
      "job", [&](db::action_t, std::uint64_t oid, const db::statement&, const db::statement&) {
        if (oid == 2) two.reset();
      });
  auto one = record("job", first);
  two = record("job", second);
  ASSERT_EQ(manager->exec("INSERT INTO job(name) VALUES ('a');"), error_t::ok);
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(second.size(), 1u);

  auto copy = one;
  one.reset();  // the copy keeps it
  ASSERT_EQ(manager->exec("INSERT INTO job(name) VALUES ('b');"), error_t::ok);
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(second.size(), 1u);
  copy.reset();
  ASSERT_EQ(manager->exec("INSERT INTO job(name) VALUES ('c');"), error_t::ok);
  EXPECT_EQ(first.size(), 2u);

  // A handle released after its manager is gone does nothing.
  auto late = record("job", first);
  manager.reset();
  late.reset();
}

TEST_F(DatabaseHook, CloseDropsListenersAndReopenKeepsLastOid) {
  std::vector<change> changes;
  auto handle = record("job", changes);
  ASSERT_EQ(manager->exec("INSERT INTO job(name) VALUES ('a'), ('b');"), error_t::ok);
  ASSERT_TRUE(manager->close());
  EXPECT_EQ(manager->last_oid(), 2u);
  ASSERT_TRUE(manager->open(":memory:"));
  EXPECT_EQ(manager->last_oid(), 2u);
  ASSERT_EQ(manager->exec("CREATE TABLE job(oid INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT);"
                          "INSERT INTO job(name) VALUES ('c');"),
            error_t::ok);
  EXPECT_EQ(changes.size(), 2u);  // the hook is back (last_oid moved), the old listener is not
  EXPECT_EQ(manager->last_oid(), 1u);
}

// How each transaction that changed rows ended, in order.
class TransactionEnd : public DatabaseHook {
protected:
  void SetUp() override {
    DatabaseHook::SetUp();
    handle = manager->add_transaction_listener([this](bool committed) { ends.push_back(committed); });
  }
  std::vector<bool> ends;
  scoped_operation handle;
};

TEST_F(TransactionEnd, ExplicitTransactions) {
  struct scenario {
    const char* what;
    std::function<void(db::manager&)> run;
    std::vector<bool> ends;
  };
  const scenario cases[] = {
      {"commit",
       [](db::manager& m) {
         db::transaction tx(m);
         m.exec("INSERT INTO job(name) VALUES ('a');");
         m.exec("INSERT INTO job(name) VALUES ('b');");
         tx.commit();
       },
       {true}},
      {"guard without commit",
       [](db::manager& m) {
         db::transaction tx(m);
         m.exec("INSERT INTO job(name) VALUES ('a');");
       },
       {false}},
      {"rollback_transaction",
       [](db::manager& m) {
         m.begin_transaction();
         m.exec("DELETE FROM job;");
         m.exec("INSERT INTO job(name) VALUES ('a');");
         m.rollback_transaction();
       },
       {false}},
      {"a commit, then a rollback before the loop turns",
       [](db::manager& m) {
         auto insert = m.prepare("INSERT INTO job(name) VALUES ('a');");
         insert->exec_prepared();  // autocommit: confirmed when the next statement starts
         db::transaction tx(m);
         insert->exec_prepared();
       },
       {true, false}},
      {"no change: nothing to report",
       [](db::manager& m) {
         m.begin_transaction();
         m.exec("SELECT 1;");
         m.end_transaction();
         m.begin_transaction();
         m.rollback_transaction();
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ends.clear();
    c.run(*manager);
    EXPECT_EQ(ends, c.ends);  // known when the call returns
    drain();
    EXPECT_EQ(ends, c.ends);  // and never twice
  }
}

TEST_F(TransactionEnd, FailedCommitIsOnlyARollback) {
  ASSERT_EQ(manager->exec("CREATE TABLE p(id INTEGER PRIMARY KEY);"
                          "CREATE TABLE c(p REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"),
            error_t::ok);
  std::vector<change> changes;
  auto listener = record("c", changes);
  ASSERT_EQ(manager->begin_transaction(), error_t::ok);
  ASSERT_EQ(manager->exec("INSERT INTO c VALUES (42);"), error_t::ok);
  EXPECT_EQ(changes.size(), 1u);  // reported to the table listener before it failed
  EXPECT_EQ(manager->end_transaction(), error_t::database_error);
  drain();
  EXPECT_EQ(ends, std::vector<bool>{false});
}

TEST_F(TransactionEnd, AStatementThatFailsAfterChangingRowsEndsTheTransaction) {
  ASSERT_EQ(manager->exec("CREATE TABLE u(oid INTEGER PRIMARY KEY, a UNIQUE);"), error_t::ok);
  kavrone::test::log_capture log;
  db::transaction tx(*manager);
  ASSERT_EQ(manager->exec("INSERT INTO job(name) VALUES ('kept until the failure');"), error_t::ok);
  // Refused before any row changed: the transaction goes on.
  auto single = manager->prepare("INSERT INTO u(a) VALUES (1);");
  ASSERT_EQ(single->exec_prepared(), error_t::ok);
  EXPECT_EQ(single->exec_prepared(), error_t::database_error);
  EXPECT_TRUE(manager->in_transaction());
  EXPECT_TRUE(ends.empty());
  // The first row was announced, then SQLite undid it: nothing of the transaction stays.
  auto twice = manager->prepare("INSERT INTO u(a) VALUES (2), (2);");
  EXPECT_EQ(twice->exec_prepared(), error_t::database_error);
  EXPECT_FALSE(manager->in_transaction());
  EXPECT_EQ(ends, std::vector<bool>{false});
  bool logged = false;
  for (const auto& line : log.errors()) logged |= line.find("rolling the transaction back") != std::string::npos;
  EXPECT_TRUE(logged);
  EXPECT_EQ(tx.commit(), error_t::database_error);
  auto count = manager->select("SELECT (SELECT count(*) FROM job) + (SELECT count(*) FROM u);");
  ASSERT_TRUE(count->step());
  EXPECT_EQ(count->column_int(0), 0);
}

TEST_F(TransactionEnd, AutocommitStatementsAreCommittedOneByOne) {
  auto insert = manager->prepare("INSERT INTO job(name) VALUES ('a');");
  ASSERT_EQ(insert->exec_prepared(), error_t::ok);
  // Stepped outside the manager: the commit is confirmed by the next change or the loop.
  ASSERT_EQ(insert->exec_prepared(), error_t::ok);
  EXPECT_EQ(ends, std::vector<bool>{true});
  drain();
  EXPECT_EQ(ends, (std::vector<bool>{true, true}));

  // A statement that fails after changing a row in autocommit mode is rolled back whole.
  ASSERT_EQ(manager->exec("CREATE TABLE u(oid INTEGER PRIMARY KEY, a UNIQUE);"), error_t::ok);
  std::vector<change> changes;
  auto listener = record("u", changes);
  ends.clear();
  kavrone::test::log_capture quiet;
  auto twice = manager->prepare("INSERT INTO u(a) VALUES (1), (1);");
  EXPECT_EQ(twice->exec_prepared(), error_t::database_error);
  EXPECT_EQ(changes.size(), 1u);  // the first row was reported before the second failed
  drain();
  EXPECT_EQ(ends, std::vector<bool>{false});
}

// Savepoints undo their own rows and tell their listeners which queued reports to drop; the
// enclosing transaction goes on and commits the rest.
TEST_F(TransactionEnd, SavepointsUndoOnlyTheirOwnWork) {
  ASSERT_EQ(manager->exec("CREATE TABLE u(oid INTEGER PRIMARY KEY, a UNIQUE);"), error_t::ok);
  std::vector<db::savepoint_action> actions;
  auto savepoints = manager->add_savepoint_listener([&](db::savepoint_action a) { actions.push_back(a); });
  using enum db::savepoint_action;
  kavrone::test::log_capture log;

  EXPECT_EQ(manager->begin_savepoint(), error_t::invalid_request);  // no transaction to be part of
  EXPECT_FALSE(manager->in_transaction());
  {
    db::transaction tx(*manager);
    EXPECT_EQ(manager->release_savepoint(), error_t::invalid_request);
    EXPECT_EQ(manager->rollback_savepoint(), error_t::invalid_request);
    ASSERT_EQ(manager->exec("INSERT INTO job(name) VALUES ('a');"), error_t::ok);
    {
      db::savepoint kept(*manager);
      ASSERT_TRUE(kept);
      ASSERT_EQ(manager->exec("INSERT INTO job(name) VALUES ('b');"), error_t::ok);
      EXPECT_EQ(kept.release(), error_t::ok);
      EXPECT_EQ(kept.release(), error_t::uninitialized);
    }
    {
      db::savepoint outer(*manager);
      ASSERT_EQ(manager->exec("INSERT INTO job(name) VALUES ('c');"), error_t::ok);
      db::savepoint inner(*manager);
      ASSERT_EQ(manager->exec("INSERT INTO job(name) VALUES ('d');"), error_t::ok);
      EXPECT_EQ(inner.release(), error_t::ok);
      // outer ends unreleased: c and d (released into it) go
    }
    {
      db::savepoint failing(*manager);
      ASSERT_EQ(manager->exec("INSERT INTO job(name) VALUES ('e');"), error_t::ok);
      // Its first row was announced before SQLite refused the second: the savepoint's work
      // is undone, the transaction's is not.
      auto twice = manager->prepare("INSERT INTO u(a) VALUES (2), (2);");
      EXPECT_EQ(twice->exec_prepared(), error_t::database_error);
      EXPECT_TRUE(manager->in_transaction());
    }
    ASSERT_EQ(manager->exec("INSERT INTO job(name) VALUES ('f');"), error_t::ok);
    EXPECT_EQ(tx.commit(), error_t::ok);
  }
  drain();
  EXPECT_EQ(ends, std::vector<bool>{true});
  EXPECT_EQ(actions, (std::vector<db::savepoint_action>{begin, released, begin, begin, released, rolled_back,
                                                        released, begin, rolled_back, rolled_back, released}));
  bool logged = false;
  for (const auto& line : log.errors()) logged |= line.find("rolling its savepoint back") != std::string::npos;
  EXPECT_TRUE(logged);
  std::string names;
  for (auto rows = manager->select("SELECT name FROM job ORDER BY oid;"); rows->step();) names += rows->column_text(0);
  EXPECT_EQ(names, "abf");
  auto u = manager->select("SELECT count(*) FROM u;");
  ASSERT_TRUE(u->step());
  EXPECT_EQ(u->column_int(0), 0);

  // A later transaction starts with no savepoint open.
  db::transaction next(*manager);
  EXPECT_EQ(manager->release_savepoint(), error_t::invalid_request);
}

// The savepoint statements are compiled once per connection: they must not keep it from
// closing, and must run on the connection opened after it.
TEST_F(TransactionEnd, SavepointsAfterTheDatabaseIsOpenedAgain) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      db::transaction tx(*manager);
      {
        db::savepoint undone(*manager);  // rolled back unreleased
        ASSERT_TRUE(undone);
        ASSERT_EQ(manager->exec("INSERT INTO job(name) VALUES ('undone');"), error_t::ok);
      }
      db::savepoint kept(*manager);
      ASSERT_EQ(manager->exec("INSERT INTO job(name) VALUES ('kept');"), error_t::ok);
      EXPECT_EQ(kept.release(), error_t::ok);
      EXPECT_EQ(tx.commit(), error_t::ok);
    }
    std::string names;
    for (auto rows = manager->select("SELECT name FROM job;"); rows->step();) names += rows->column_text(0);
    EXPECT_EQ(names, "kept");
    ASSERT_TRUE(manager->close());
    DatabaseHook::SetUp();
  }
}

// A continuous select on the jobs of source 5, recording its reports as "action oid name".
class ContinuousSelect : public DatabaseHook {
protected:
  scoped_operation start(const std::string& where) {
    return manager->continuous_select("oid,name", "job", where,
                                      [this](db::action_t action, std::uint64_t oid, db::statement& row) {
                                        std::ostringstream os;
                                        os << action << " " << oid;
                                        if (action != db::action_t::remove) os << " " << row.column_text(1);
                                        reports.push_back(os.str());
                                      });
  }
  std::vector<std::string> reports;
};

TEST_F(ContinuousSelect, ReportsRowsEnteringChangingAndLeaving) {
  ASSERT_EQ(manager->exec("INSERT INTO job(name, source) VALUES ('old5', 5), ('old6', 6);"), error_t::ok);
  auto handle = start("WHERE source = 5");
  EXPECT_EQ(reports, std::vector<std::string>{"insert 1 old5"});  // during the call
  reports.clear();

  struct step {
    const char* sql;
    std::vector<std::string> reports;
  };
  const step steps[] = {
      {"INSERT INTO job(name, source) VALUES ('new5', 5);", {"insert 3 new5"}},
      {"INSERT INTO job(name, source) VALUES ('new6', 6);", {}},
      {"UPDATE job SET name = 'renamed' WHERE oid = 3;", {"update 3 renamed"}},
      {"UPDATE job SET source = 6 WHERE oid = 1;", {"remove 1"}},
      {"UPDATE job SET source = 5 WHERE oid = 2;", {"insert 2 old6"}},
      {"UPDATE job SET name = 'x' WHERE oid = 4;", {}},
      {"DELETE FROM job WHERE oid = 3;", {"remove 3"}},
      {"DELETE FROM job WHERE oid = 4;", {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.sql);
    reports.clear();
    ASSERT_EQ(manager->exec(s.sql), error_t::ok);
    EXPECT_TRUE(reports.empty());  // never inside the changing statement
    drain();
    EXPECT_EQ(reports, s.reports);
  }
}

TEST_F(ContinuousSelect, EmptyWhereFollowsTheWholeTable) {
  auto handle = start("");
  ASSERT_EQ(manager->exec("INSERT INTO job(name, source) VALUES ('a', 1);"
                          "UPDATE job SET source = 2;"
                          "DELETE FROM job;"),
            error_t::ok);
  drain();
  // The re-queries run after the whole text: the row was gone by then, so none reports.
  EXPECT_TRUE(reports.empty()) << ::testing::PrintToString(reports);
  ASSERT_EQ(manager->exec("INSERT INTO job(name) VALUES ('b');"), error_t::ok);
  drain();
  ASSERT_EQ(manager->exec("UPDATE job SET name = 'c';"), error_t::ok);
  drain();
  EXPECT_EQ(reports, (std::vector<std::string>{"insert 2 b", "update 2 c"}));

  // Ids far from the rest (or negative, read as unsigned) are tracked like any other.
  reports.clear();
  ASSERT_EQ(manager->exec("INSERT INTO job(oid, name) VALUES (1099511627776, 'far'), (-3, 'neg');"), error_t::ok);
  drain();
  ASSERT_EQ(manager->exec("DELETE FROM job WHERE oid <> 2;"), error_t::ok);  // in row id order
  drain();
  EXPECT_EQ(reports, (std::vector<std::string>{"insert 1099511627776 far", "insert 18446744073709551613 neg",
                                               "remove 18446744073709551613", "remove 1099511627776"}));
}

TEST_F(ContinuousSelect, RolledBackChangesAreNotReported) {
  auto handle = start("WHERE source = 5");
  {
    db::transaction tx(*manager);
    ASSERT_EQ(manager->exec("INSERT INTO job(name, source) VALUES ('ghost', 5);"), error_t::ok);
  }
  drain();
  EXPECT_TRUE(reports.empty()) << ::testing::PrintToString(reports);
}

TEST_F(ContinuousSelect, StoppingDropsQueuedReportsAndFreesTheConnection) {
  auto handle = start("WHERE source = 5");
  EXPECT_FALSE(manager->close());  // its compiled per-row query holds the connection
  ASSERT_EQ(manager->exec("INSERT INTO job(name, source) VALUES ('a', 5);"), error_t::ok);
  handle.reset();  // the report is queued already
  drain();
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(manager->close());

  // A select that outlives its manager keeps the connection until it stops.
  ASSERT_TRUE(manager->open(":memory:"));
  ASSERT_EQ(manager->exec("CREATE TABLE job(oid INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, source INT);"),
            error_t::ok);
  handle = start("");
  ASSERT_EQ(manager->exec("INSERT INTO job(name) VALUES ('kept');"), error_t::ok);
  manager.reset();
  drain();
  EXPECT_EQ(reports, std::vector<std::string>{"insert 1 kept"});
  handle.reset();
}

TEST_F(ContinuousSelect, AWhereThatDoesNotCompileIsLoggedAndReportsNothing) {
  ASSERT_EQ(manager->exec("INSERT INTO job(name, source) VALUES ('a', 5);"), error_t::ok);
  kavrone::test::log_capture log;
  auto handle = start("WHERE no_such_column = 5");
  EXPECT_TRUE(handle);
  ASSERT_EQ(manager->exec("INSERT INTO job(name, source) VALUES ('b', 5);"), error_t::ok);
  drain();
  EXPECT_TRUE(reports.empty());
  bool logged = false;
  for (const auto& line : log.errors()) logged |= line.find("sqlite3_prepare_v2() failed") != std::string::npos;
  EXPECT_TRUE(logged);
}

}  // namespace
