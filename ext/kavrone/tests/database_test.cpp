// The database manager and its statements, on the project's SQLCipher, with Debian's sqlite3
// shell as the outside reader of the files it writes.
#include "kavrone/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "../src/kdatabase_sqlite.h"
#include "kavrone/any.h"
#include "kavrone/log_categories.h"
#include "log_capture.h"
#include "peer_process.h"

namespace db = kavrone::database;
using kavrone::buffer;

namespace {

// Here rather than at file scope, where glibc's error_t (errno.h) would make the name ambiguous.
using kavrone::error_t;

class Database : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(manager->open(":memory:")); }

  // The single integer a query yields (the first column of its first row).
  std::int64_t scalar(const std::string& sql) {
    auto stmt = manager->select(sql);
    EXPECT_TRUE(stmt->step()) << sql;
    return stmt->column_int64(0);
  }

  std::unique_ptr<db::manager> manager = db::manager::create();
};

// A peer's exit status and everything it printed.
struct peer_result {
  int status;
  std::string output;
};

peer_result run_sqlite3(const std::string& path, const std::string& sql) {
  auto child = kavrone::test::spawn({"sqlite3", path, sql}, false, true);
  std::string out;
  kavrone::test::read_until_end(child.output, [&](std::string_view chunk) { out += chunk; });
  ::close(child.output);
  return {kavrone::test::wait_status(child.pid), out};
}

std::string file_head(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::string head(16, '\0');
  file.read(head.data(), 16);
  return head;
}

TEST_F(Database, TypedValuesRoundTrip) {
  ASSERT_EQ(manager->exec("CREATE TABLE v(x);"), error_t::ok);
  using bind_fn = std::function<bool(db::statement&)>;
  using check_fn = std::function<void(db::statement&)>;
  const std::string text_with_nul("a\0b", 3);
  struct round_trip {
    const char* what;
    bind_fn bind;
    const char* type;  // SQLite's typeof() of what was stored
    check_fn check;
  };
  const round_trip cases[] = {
      {"int64 min", [](auto& s) { return s.bind_int64(std::numeric_limits<std::int64_t>::min(), "@x"); }, "integer",
       [](auto& s) { EXPECT_EQ(s.column_int64(0), std::numeric_limits<std::int64_t>::min()); }},
      {"uint64 max keeps its bits",
       [](auto& s) { return s.bind_uint64(std::numeric_limits<std::uint64_t>::max(), 1); }, "integer",
       [](auto& s) {
         EXPECT_EQ(s.column_uint64(0), std::numeric_limits<std::uint64_t>::max());
         EXPECT_EQ(s.column_int64(0), -1);
       }},
      {"bool", [](auto& s) { return s.bind_bool(true, "@x"); }, "integer",
       [](auto& s) { EXPECT_TRUE(s.column_bool(0)); }},
      {"real", [](auto& s) { return s.bind_real(-2.5e-3, "@x"); }, "real",
       [](auto& s) { EXPECT_EQ(s.column_real(0), -2.5e-3); }},
      {"text with a NUL", [&](auto& s) { return s.bind_text(text_with_nul, "@x"); }, "text",
       [&](auto& s) { EXPECT_EQ(s.column_text(0), text_with_nul); }},
      {"blob", [](auto& s) { buffer b(std::string_view("\x00\xff\x01", 3)); return s.bind_blob(b, "@x"); }, "blob",
       [](auto& s) { EXPECT_EQ(s.column_blob(0), buffer(std::string_view("\x00\xff\x01", 3))); }},
      {"empty blob stores NULL", [](auto& s) { buffer b; return s.bind_blob(b, "@x"); }, "null",
       [](auto& s) {
         EXPECT_EQ(s.column_blob(0).size(), 0u);
         EXPECT_EQ(s.column_blob(0).data(), nullptr);
       }},
      {"unbound is NULL", [](auto&) { return true; }, "null",
       [](auto& s) {
         EXPECT_EQ(s.column_text(0), "");
         EXPECT_EQ(s.column_int64(0), 0);
       }},
  };
  auto insert = manager->prepare("INSERT INTO v(x) VALUES (@x);");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(manager->exec("DELETE FROM v;"), error_t::ok);
    ASSERT_TRUE(c.bind(*insert));
    ASSERT_EQ(insert->exec_prepared(), error_t::ok);
    auto read = manager->select("SELECT x, typeof(x) FROM v;");
    ASSERT_TRUE(read->step());
    EXPECT_EQ(read->column_text(1), c.type);
    c.check(*read);
    EXPECT_FALSE(read->step());
    EXPECT_EQ(read->last_error(), error_t::ok);
  }
}

TEST_F(Database, TimeIsStoredAsWholeSecondsTowardZero) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {15'000'000, 1}, {-15'000'000, -1}, {9'999'999, 0}, {20'000'000, 2}};
  for (auto [ticks, seconds] : cases) {
    auto stmt = manager->select("SELECT ?1, ?1;");
    ASSERT_TRUE(stmt->bind_time(db::time_point(db::ticks(ticks)), 1));
    ASSERT_TRUE(stmt->step());
    EXPECT_EQ(stmt->column_int64(0), seconds) << ticks;
    EXPECT_EQ(stmt->column_time(1).time_since_epoch().count(), seconds * 10'000'000) << ticks;
  }
}

TEST_F(Database, BoundTextIsAValueNeverSql) {
  ASSERT_EQ(manager->exec("CREATE TABLE x(name TEXT);"), error_t::ok);
  const std::string hostile = "'; DROP TABLE x; --";
  auto insert = manager->prepare("INSERT INTO x(name) VALUES (@name);");
  ASSERT_TRUE(insert->bind_text(hostile, "@name"));
  ASSERT_EQ(insert->exec_prepared(), error_t::ok);
  auto find = manager->select("SELECT count(*) FROM x WHERE name = ?;");
  ASSERT_TRUE(find->bind_text(hostile, 1));
  ASSERT_TRUE(find->step());
  EXPECT_EQ(find->column_int(0), 1);
  EXPECT_EQ(manager->last_oid(), 1u);
}

TEST_F(Database, BlobBindTakesTheBytesOver) {
  auto stmt = manager->select("SELECT ?;");
  buffer bytes(std::string_view("payload"));
  ASSERT_TRUE(stmt->bind_blob(bytes, 1));
  EXPECT_EQ(bytes.size(), 0u);
  EXPECT_EQ(bytes.data(), nullptr);
  ASSERT_TRUE(stmt->step());
  EXPECT_EQ(stmt->column_blob(0), buffer(std::string_view("payload")));

  buffer kept(std::string_view("kept"));
  EXPECT_FALSE(stmt->bind_blob(kept, "@missing"));
  EXPECT_EQ(kept, buffer(std::string_view("kept")));
}

TEST_F(Database, BindFailuresSayWhy) {
  auto stmt = manager->select("SELECT @a;");
  ASSERT_TRUE(stmt->bind_int(1, "@a"));
  EXPECT_FALSE(stmt->bind_int(1, "@b"));
  EXPECT_EQ(stmt->last_error(), error_t::invalid_params);
  EXPECT_EQ(stmt->result_code(), 0);  // unchanged by a name that is not found
  EXPECT_FALSE(stmt->bind_int(1, 2));
  EXPECT_EQ(stmt->last_error(), error_t::database_error);
  EXPECT_EQ(stmt->result_code(), 25);  // SQLite's range error
}

TEST_F(Database, StatementWithoutHandle) {
  auto stmt = manager->select("SELEKT 1;");
  EXPECT_FALSE(stmt->step());
  EXPECT_EQ(stmt->last_error(), error_t::uninitialized);
  buffer b(std::string_view("x"));
  EXPECT_FALSE(stmt->bind_text("t", 1));
  EXPECT_FALSE(stmt->bind_blob(b, "@x"));
  EXPECT_EQ(stmt->last_error(), error_t::uninitialized);
  EXPECT_EQ(stmt->exec_prepared(), error_t::uninitialized);
  EXPECT_EQ(stmt->reset(), error_t::uninitialized);
  EXPECT_EQ(stmt->column_text(0), "");
  EXPECT_EQ(stmt->column_int64(0), 0);
  EXPECT_EQ(stmt->column_blob(0).size(), 0u);

  auto good = manager->select("SELECT 1;");
  good->finalize();
  good->finalize();
  EXPECT_FALSE(good->step());
  EXPECT_EQ(good->last_error(), error_t::uninitialized);
}

TEST_F(Database, FailedStepIsAnErrorNotTheEnd) {
  // abs() of the smallest integer overflows while stepping, after compiling succeeded.
  auto stmt = manager->select("SELECT abs(-9223372036854775807 - 1);");
  EXPECT_EQ(stmt->advance(), db::statement::step_result::error);
  EXPECT_EQ(stmt->last_error(), error_t::database_error);

  auto rows = manager->select("SELECT 1;");
  EXPECT_EQ(rows->advance(), db::statement::step_result::row);
  EXPECT_EQ(rows->advance(), db::statement::step_result::done);
}

TEST_F(Database, ExecPreparedFailureLeavesStatementReusable) {
  ASSERT_EQ(manager->exec("CREATE TABLE u(name TEXT UNIQUE);"), error_t::ok);
  auto insert = manager->prepare("INSERT INTO u(name) VALUES (@name);");
  manager->retain_statement(insert);
  ASSERT_TRUE(insert->bind_text("a", "@name"));
  ASSERT_EQ(insert->exec_prepared(), error_t::ok);
  {
    kavrone::test::log_capture log;
    ASSERT_TRUE(insert->bind_text("a", "@name"));
    EXPECT_EQ(insert->exec_prepared(), error_t::database_error);
    EXPECT_EQ(insert->result_code() & 0xff, 19);  // SQLITE_CONSTRAINT
    EXPECT_TRUE(log.contains("constraint failed"));
  }
  // The failed run cleared its bindings: the next one stores NULL, which UNIQUE allows.
  EXPECT_EQ(insert->exec_prepared(), error_t::ok);
  ASSERT_TRUE(insert->bind_text("b", "@name"));
  EXPECT_EQ(insert->exec_prepared(), error_t::ok);
  EXPECT_EQ(scalar("SELECT count(*) FROM u;"), 3);
}

TEST_F(Database, ExecAndTheErrorState) {
  EXPECT_EQ(manager->exec("CREATE TABLE t(a); INSERT INTO nowhere VALUES (1);"), error_t::database_error);
  EXPECT_TRUE(manager->failed());
  EXPECT_EQ(manager->result_code(), 1);
  EXPECT_EQ(manager->error_string(manager->result_code()), "SQL logic error");
  EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_schema WHERE name = 't';"), 1);  // the first statement stays

  EXPECT_EQ(manager->exec(""), error_t::ok);
  EXPECT_FALSE(manager->failed());

  // A NUL would cut the text short: refused, nothing runs.
  const std::string cut("DROP TABLE t;\0 SELECT 1;", 24);
  EXPECT_EQ(manager->exec(cut), error_t::database_error);
  EXPECT_EQ(manager->prepare(cut)->exec_prepared(), error_t::uninitialized);
  manager->clear_error();

  // select of two statements compiles (and so runs) only the first.
  auto two = manager->select("SELECT 7; DROP TABLE t;");
  ASSERT_TRUE(two->step());
  EXPECT_EQ(two->column_int(0), 7);
  two.reset();
  EXPECT_EQ(scalar("SELECT count(*) FROM t;"), 0);

  // A failed select leaves the error state; a failed prepare sets it.
  manager->select("SELEKT;");
  EXPECT_FALSE(manager->failed());
  manager->prepare("SELEKT;");
  EXPECT_TRUE(manager->failed());
  EXPECT_NE(manager->result_code(), 0);
  manager->clear_error();
  EXPECT_FALSE(manager->failed());
  EXPECT_EQ(manager->result_code(), 0);
}

TEST_F(Database, FormattingOverloadsAndEscape) {
  const std::pair<const char*, const char*> escapes[] = {{"it's", "it''s"}, {"plain", "plain"}, {"''", "''''"}, {"", ""}};
  for (auto [in, out] : escapes) EXPECT_EQ(db::sql_escape(in), out) << in;

  ASSERT_EQ(manager->exec("CREATE TABLE % (name TEXT);", "named"), error_t::ok);
  ASSERT_EQ(manager->exec("INSERT INTO named VALUES ('%');", db::sql_escape("o'clock")), error_t::ok);
  auto stmt = manager->select("SELECT name FROM % WHERE name LIKE '%%clock' AND %;", "named", 1);
  ASSERT_TRUE(stmt->step());
  EXPECT_EQ(stmt->column_text(0), "o'clock");
  EXPECT_THROW(manager->exec("SELECT %, %;", 1), std::runtime_error);
  // Without arguments the text is taken as it is: "%" needs no doubling.
  EXPECT_EQ(scalar("SELECT count(*) FROM named WHERE name LIKE '%clock';"), 1);
}

TEST_F(Database, UserVersion) {
  auto fresh = manager->version();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh.get(), 0);
  EXPECT_EQ(manager->set_version(12), error_t::ok);
  EXPECT_EQ(manager->version().get(), 12);
  ASSERT_TRUE(manager->close());
  EXPECT_FALSE(manager->version());  // no database is not version 0
}

TEST_F(Database, TransactionsAndTheGuard) {
  ASSERT_EQ(manager->exec("CREATE TABLE t(a);"), error_t::ok);
  {
    db::transaction tx(*manager);
    ASSERT_TRUE(tx);
    ASSERT_EQ(manager->exec("INSERT INTO t VALUES (1);"), error_t::ok);
  }  // no commit: rolled back
  EXPECT_FALSE(manager->in_transaction());
  EXPECT_EQ(scalar("SELECT count(*) FROM t;"), 0);
  {
    db::transaction tx(*manager);
    ASSERT_EQ(manager->exec("INSERT INTO t VALUES (2);"), error_t::ok);
    EXPECT_EQ(tx.commit(), error_t::ok);
    EXPECT_EQ(tx.commit(), error_t::uninitialized);
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM t;"), 1);

  {
    // Transactions do not nest: the inner guard reports it and leaves the outer one alone.
    db::transaction outer(*manager);
    db::transaction inner(*manager);
    EXPECT_FALSE(inner);
    EXPECT_EQ(inner.error(), error_t::database_error);
    EXPECT_TRUE(manager->in_transaction());
  }
  EXPECT_FALSE(manager->in_transaction());

  EXPECT_EQ(manager->end_transaction(), error_t::database_error);  // none active
  EXPECT_EQ(manager->rollback_transaction(), error_t::database_error);
}

// SQLite allocates through the manager's heap, which keeps freed small blocks for reuse:
// a text grown by reallocation through every block size and past them comes back whole, and
// savepoints whose journals take and give back those blocks, released or rolled back, leave
// exactly the rows they should.
TEST_F(Database, ValuesAndSavepointsSurviveTheReuseOfSQLitesBlocks) {
  auto grown = manager->select(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "SELECT length(t), substr(t, 1, 4), substr(t, 11997) "
      "FROM (SELECT group_concat(printf('%04d', i), '') AS t FROM n);");
  ASSERT_EQ(grown->advance(), db::statement::step_result::row);
  EXPECT_EQ(grown->column_int64(0), 12000);
  EXPECT_EQ(grown->column_text(1), "0001");
  EXPECT_EQ(grown->column_text(2), "3000");

  ASSERT_EQ(manager->exec("CREATE TABLE t(i INTEGER PRIMARY KEY, s TEXT);"), error_t::ok);
  std::int64_t kept_length = 0;
  {
    db::transaction tx(*manager);
    ASSERT_TRUE(tx);
    for (int round = 0; round < 60; ++round) {
      db::savepoint sp(*manager);
      ASSERT_TRUE(sp);
      const int length = (round * 397) % 5000 + 1;
      ASSERT_EQ(manager->exec("INSERT INTO t(s) SELECT printf('%." + std::to_string(length) +
                              "c', 'x') FROM (SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3);"),
                error_t::ok);
      if (round % 3 == 0) continue;  // the guard rolls it back
      kept_length += 3 * length;
      ASSERT_EQ(sp.release(), error_t::ok);
    }
    ASSERT_EQ(tx.commit(), error_t::ok);
  }
  auto rows = manager->select("SELECT count(*), sum(length(s)) FROM t;");
  ASSERT_EQ(rows->advance(), db::statement::step_result::row);
  EXPECT_EQ(rows->column_int64(0), 40 * 3);
  EXPECT_EQ(rows->column_int64(1), kept_length);
}

TEST_F(Database, FailedCommitLeavesNoTransactionOpen) {
  ASSERT_EQ(manager->exec("CREATE TABLE p(id INTEGER PRIMARY KEY);"
                          "CREATE TABLE c(p REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"),
            error_t::ok);
  ASSERT_EQ(manager->begin_transaction(), error_t::ok);
  ASSERT_EQ(manager->exec("INSERT INTO c VALUES (42);"), error_t::ok);  // checked at commit
  EXPECT_EQ(manager->end_transaction(), error_t::database_error);
  EXPECT_FALSE(manager->in_transaction());
  ASSERT_EQ(manager->exec("INSERT INTO p VALUES (1);"), error_t::ok);
  EXPECT_FALSE(manager->in_transaction());  // that write is committed, not held
  EXPECT_EQ(scalar("SELECT count(*) FROM c;"), 0);
}

TEST_F(Database, CloseFinalizesRetainedStatementsOnly) {
  ASSERT_EQ(manager->exec("CREATE TABLE t(a);"), error_t::ok);
  auto retained = manager->prepare("INSERT INTO t VALUES (1);");
  manager->retain_statement(retained);
  ASSERT_EQ(retained->exec_prepared(), error_t::ok);
  ASSERT_EQ(retained->exec_prepared(), error_t::ok);

  auto held = manager->select("SELECT a FROM t;");
  EXPECT_FALSE(manager->close());  // a statement the caller still holds keeps it open
  EXPECT_TRUE(manager->is_open());
  EXPECT_TRUE(manager->failed());
  held.reset();
  EXPECT_TRUE(manager->close());
  EXPECT_FALSE(manager->is_open());
  EXPECT_EQ(retained->exec_prepared(), error_t::uninitialized);
  EXPECT_EQ(manager->last_oid(), 2u);
  EXPECT_EQ(manager->exec("SELECT 1;"), error_t::database_error);
  EXPECT_TRUE(manager->close());
  EXPECT_TRUE(db::manager::create()->close());  // never opened
}

// select() keeps the compiled statements its callers let go: the next select of the text must
// behave as a statement just compiled.
TEST_F(Database, ASelectedStatementLetGoComesBackAsNew) {
  ASSERT_EQ(manager->exec("CREATE TABLE t(a); INSERT INTO t VALUES (1), (2);"), error_t::ok);
  {
    auto first = manager->select("SELECT ?1 IS NULL, ?1;");
    ASSERT_TRUE(first->bind_int64(5, 1));
    ASSERT_TRUE(first->step());
    EXPECT_EQ(first->column_int64(1), 5);
    // The same text while the first is held: a statement of its own.
    auto second = manager->select("SELECT ?1 IS NULL, ?1;");
    ASSERT_TRUE(second->bind_int64(6, 1));
    ASSERT_TRUE(second->step());
    EXPECT_EQ(second->column_int64(1), 6);
    EXPECT_EQ(first->column_int64(1), 5);
  }
  auto again = manager->select("SELECT ?1 IS NULL, ?1;");
  EXPECT_EQ(again->last_error(), error_t::ok);
  ASSERT_TRUE(again->step());
  EXPECT_EQ(again->column_int64(0), 1);  // nothing bound from before
  again.reset();

  // Let go in the middle of its rows; a change of the table's columns is seen by the next.
  auto rows = manager->select("SELECT * FROM t ORDER BY a;");
  ASSERT_TRUE(rows->step());
  rows.reset();
  ASSERT_EQ(manager->exec("ALTER TABLE t ADD COLUMN b DEFAULT 7;"), error_t::ok);
  rows = manager->select("SELECT * FROM t ORDER BY a;");
  ASSERT_TRUE(rows->step());
  EXPECT_EQ(rows->column_int64(0), 1);
  EXPECT_EQ(rows->column_int64(1), 7);
  rows.reset();

  // One the caller finalized is not handed out again.
  auto finalized = manager->select("SELECT count(*) FROM t;");
  finalized->finalize();
  finalized.reset();
  EXPECT_EQ(scalar("SELECT count(*) FROM t;"), 2);
  EXPECT_TRUE(manager->close());
}

// A select of a text made while another of it is held (a look-up from inside the callback of
// the same look-up) is kept as well when let go: the next such pair compiles nothing. A burst
// of held copies does not all stay.
TEST_F(Database, NestedSelectsOfOneTextAreKeptForTheNextPair) {
  auto& impl = dynamic_cast<db::manager_impl&>(*manager);
  const std::string text = "SELECT ?1;";
  const std::size_t base = impl.kept_selects();
  for (int round = 0; round < 3; ++round) {
    auto outer = manager->select(text);
    auto inner = manager->select(text);
    if (round > 0) EXPECT_EQ(impl.kept_selects(), base) << "round " << round;
    ASSERT_TRUE(outer->bind_int64(round, 1));
    ASSERT_TRUE(inner->bind_int64(round + 10, 1));
    ASSERT_TRUE(outer->step());
    ASSERT_TRUE(inner->step());
    EXPECT_EQ(outer->column_int64(0), round);
    EXPECT_EQ(inner->column_int64(0), round + 10);
    outer.reset();
    inner.reset();
    EXPECT_EQ(impl.kept_selects(), base + 2) << "round " << round;
  }
  std::vector<std::shared_ptr<db::statement>> burst;
  for (int i = 0; i < 12; ++i) burst.push_back(manager->select(text));
  burst.clear();
  EXPECT_GE(impl.kept_selects(), base + 2);
  EXPECT_LE(impl.kept_selects(), base + 4);
  EXPECT_TRUE(manager->close());
  EXPECT_EQ(impl.kept_selects(), 0u);
}

TEST(DatabaseValues, ActionTextAndDeflate) {
  const std::pair<db::action_t, const char*> actions[] = {{db::action_t::insert, "insert"},
                                                          {db::action_t::update, "update"},
                                                          {db::action_t::remove, "remove"},
                                                          {static_cast<db::action_t>(7), ""}};
  for (auto [action, text] : actions) {
    std::ostringstream os;
    os << action;
    EXPECT_EQ(os.str(), text);
  }

  struct row : db::object {
    const std::string& table() const override { return name; }
    std::string name = "host";
  } r;
  r.oid = 5;
  kavrone::any value = 3;
  r.deflate(value);
  EXPECT_EQ(value["table"].to_string(), "host");
  EXPECT_EQ(value["oid"].to_int64(), 5);
}

class DatabaseFile : public ::testing::Test {
protected:
  kavrone::test::temp_dir dir{"kavrone-db-"};
  std::string path = dir.path() + "/objects.db";
  std::unique_ptr<db::manager> manager = db::manager::create();
};

TEST_F(DatabaseFile, EncryptedFileNeedsItsKey) {
  const std::string key = "pass'; PRAGMA x; --";
  {
    // With every database line admitted, no key reaches a log: not the one given to open,
    // nor one written in SQL that then fails.
    kavrone::test::log_capture log;
    kavrone::log::categories::database.set_enabled(true);
    ASSERT_TRUE(manager->open(path, key));
    ASSERT_EQ(manager->exec("CREATE TABLE t(a); INSERT INTO t VALUES ('secret row');"), error_t::ok);
    ASSERT_EQ(manager->set_version(7), error_t::ok);
    EXPECT_EQ(manager->exec("ATTACH DATABASE ':memory:' AS other KEY 'pass''x'; SELECT * FROM nowhere;"),
              error_t::database_error);
    ASSERT_TRUE(manager->close());
    kavrone::log::categories::database.set_enabled(false);
    EXPECT_TRUE(log.logged("closing db", kavrone::log::info));
    for (const auto& line : log.texts()) EXPECT_EQ(line.find("pass'"), std::string::npos) << line;
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_NE(file_head(path).rfind("SQLite format 3", 0), 0u);

  const std::string wrong_keys[] = {"", "pass", key + "x"};
  for (const auto& wrong : wrong_keys) {
    EXPECT_FALSE(manager->open(path, wrong)) << wrong;
    EXPECT_FALSE(manager->is_open());
    EXPECT_TRUE(manager->failed());
    EXPECT_EQ(manager->result_code(), 26);  // SQLITE_NOTADB
    EXPECT_FALSE(manager->version());
  }
  // Debian's plain sqlite3 cannot read it either.
  EXPECT_NE(run_sqlite3(path, "SELECT count(*) FROM t;").status, 0);

  ASSERT_TRUE(manager->open(path, key));
  EXPECT_EQ(manager->version().get(), 7);
  auto stmt = manager->select("SELECT a FROM t;");
  ASSERT_TRUE(stmt->step());
  EXPECT_EQ(stmt->column_text(0), "secret row");
}

TEST_F(DatabaseFile, PlainFileIsReadBySqlite3Shell) {
  ASSERT_TRUE(manager->open(path));
  ASSERT_EQ(manager->exec("CREATE TABLE t(a TEXT);"), error_t::ok);
  auto insert = manager->prepare("INSERT INTO t VALUES (?);");
  ASSERT_TRUE(insert->bind_text("grüße", 1));
  ASSERT_EQ(insert->exec_prepared(), error_t::ok);
  insert.reset();
  ASSERT_EQ(manager->set_version(3), error_t::ok);
  ASSERT_TRUE(manager->close());
  EXPECT_EQ(file_head(path), std::string("SQLite format 3\0", 16));
  const auto peer = run_sqlite3(path, "PRAGMA user_version; PRAGMA encoding; SELECT a FROM t;");
  EXPECT_EQ(peer.status, 0);
  EXPECT_EQ(peer.output, "3\nUTF-8\ngrüße\n");
}

// The database holds every secret of the site: it is never opened through a link (nor are the
// side files SQLite writes beside it), and what is opened is private.
TEST_F(DatabaseFile, LinksAreRefusedAndFilesMadePrivate) {
  const std::string elsewhere = dir.path() + "/elsewhere.db";
  {
    auto other = db::manager::create();
    ASSERT_TRUE(other->open(elsewhere));
    ASSERT_EQ(other->exec("CREATE TABLE t(a);"), error_t::ok);
  }
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0644), 0);
  const std::string before = file_head(elsewhere);
  struct planted {
    const char* what;
    std::string link;
    std::string target;
  };
  const planted cases[] = {
      {"link to a database", path, elsewhere},
      {"dangling link", path, dir.path() + "/made_through_link.db"},
      {"link at the journal's name", path + "-journal", elsewhere},
      {"link at the WAL's name", path + "-wal", elsewhere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::symlink(c.target.c_str(), c.link.c_str()), 0);
    kavrone::test::log_capture log;
    EXPECT_FALSE(manager->open(path));
    EXPECT_FALSE(manager->is_open());
    EXPECT_EQ(manager->result_code(), 14);  // SQLITE_CANTOPEN
    EXPECT_EQ(manager->exec("SELECT 1;"), error_t::database_error);
    EXPECT_TRUE(log.contains("it is a symbolic link"));
    struct stat st {};
    ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(file_head(elsewhere), before);
    EXPECT_NE(::stat((dir.path() + "/made_through_link.db").c_str(), &st), 0);
    ASSERT_EQ(::unlink(c.link.c_str()), 0);
  }

  // A file left readable by others is narrowed; new side files take its mode.
  {
    std::ofstream empty(path, std::ios::binary);
  }
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(manager->open(path));
  ASSERT_EQ(manager->exec("PRAGMA journal_mode = WAL; CREATE TABLE t(a); INSERT INTO t VALUES (1);"), error_t::ok);
  for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}

TEST_F(DatabaseFile, FailedOpenLeavesTheManagerClosed) {
  EXPECT_FALSE(manager->open(dir.path() + "/missing/folder/objects.db"));
  EXPECT_FALSE(manager->is_open());
  EXPECT_TRUE(manager->failed());
  EXPECT_EQ(manager->exec("SELECT 1;"), error_t::database_error);
  EXPECT_FALSE(manager->open(path + std::string("\0x", 2)));
  EXPECT_FALSE(manager->is_open());

  {
    std::ofstream junk(path, std::ios::binary);
    junk << std::string(4096, 'j');
  }
  EXPECT_FALSE(manager->open(path));
  EXPECT_FALSE(manager->is_open());
  EXPECT_EQ(manager->result_code(), 26);
}

TEST_F(DatabaseFile, ASelectedStatementLetGoMidReadHoldsNoLock) {
  auto& reader = manager;
  auto writer = db::manager::create();
  ASSERT_TRUE(reader->open(path));
  ASSERT_EQ(reader->exec("CREATE TABLE t(a); INSERT INTO t VALUES (1), (2);"), error_t::ok);
  ASSERT_TRUE(writer->open(path));
  auto rows = reader->select("SELECT a FROM t;");
  ASSERT_TRUE(rows->step());
  // Held in the middle of its rows, it keeps the file's shared lock: the writer must wait.
  EXPECT_EQ(writer->exec("INSERT INTO t VALUES (3);"), error_t::database_error);
  rows.reset();
  EXPECT_EQ(writer->exec("INSERT INTO t VALUES (3);"), error_t::ok);
  rows = reader->select("SELECT a FROM t;");
  int count = 0;
  while (rows->step()) ++count;
  EXPECT_EQ(count, 3);
  rows.reset();
  EXPECT_TRUE(reader->close());
  EXPECT_TRUE(writer->close());
}

}  // namespace
