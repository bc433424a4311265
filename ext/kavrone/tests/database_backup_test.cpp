// Copies of the open database (in one step, and step by step from a thread of its own while
// the run-loop thread writes) and the reopening of the manager's own file. Debian's sqlite3
// shell is the outside reader of plain copies.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kavrone/database.h"
#include "log_capture.h"
#include "loop_support.h"
#include "peer_process.h"

namespace db = kavrone::database;

namespace {

// Inside the namespace, so that it hides glibc's error_t.
using kavrone::error_t;

void drain() {
  for (int i = 0; i < 3; ++i) kavrone::test::loop().run(kavrone::runloop::nowait);
}

std::string file_head(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::string head(16, '\0');
  file.read(head.data(), 16);
  return head;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::string run_sqlite3(const std::string& path, const std::string& sql, int& status) {
  auto child = kavrone::test::spawn({"sqlite3", path, sql}, false, true);
  std::string out;
  kavrone::test::read_until_end(child.output, [&](std::string_view chunk) { out += chunk; });
  ::close(child.output);
  status = kavrone::test::wait_status(child.pid);
  return out;
}

// Row count and every byte of the first `rows` rows of table t, in row order.
std::string content_sql(std::int64_t rows = INT64_MAX) {
  const std::string limit = " WHERE oid <= " + std::to_string(rows);
  return "SELECT (SELECT count(*) FROM t" + limit +
         "), (SELECT group_concat(hex(payload), '') FROM (SELECT payload FROM t" + limit + " ORDER BY oid));";
}

// "integrity|rows|digest of the bytes", short enough to read in a failure.
std::string digest(const std::string& check, db::statement& content) {
  return check + "|" + std::to_string(content.column_int64(0)) + "|" +
         std::to_string(std::hash<std::string>{}(content.column_text(1)));
}

class DatabaseBackup : public ::testing::Test {
protected:
  // A source of many pages: `rows` rows of 600 bytes each in table t.
  void fill(db::manager& m, int rows) {
    ASSERT_EQ(m.exec("CREATE TABLE IF NOT EXISTS t(oid INTEGER PRIMARY KEY, payload BLOB);"), error_t::ok);
    ASSERT_EQ(m.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %) "
                     "INSERT INTO t(payload) SELECT randomblob(600) FROM n;",
                     rows),
              error_t::ok);
  }

  // Opens a copy with `key` and says what it holds (its first `rows` rows), or "" when it
  // does not open.
  std::string describe(const std::string& path, const std::string& key, std::int64_t rows = INT64_MAX) {
    auto reader = db::manager::create();
    if (!reader->open(path, key)) return "";
    auto check = reader->select("PRAGMA integrity_check;");
    auto content = reader->select(content_sql(rows));
    if (!check->step() || !content->step()) return "unreadable";
    return digest(check->column_text(0), *content);
  }

  std::string summary(db::manager& m, std::int64_t rows = INT64_MAX) {
    auto content = m.select(content_sql(rows));
    EXPECT_TRUE(content->step());
    return digest("ok", *content);
  }

  kavrone::test::temp_dir dir{"kavrone-backup-"};
  std::string path = dir.path() + "/objects.db";
  std::string copy = dir.path() + "/copy.db";
  std::unique_ptr<db::manager> manager = db::manager::create();
  std::atomic<bool> exiting{false};
};

TEST_F(DatabaseBackup, PlainCopyIsPrivateCompleteAndReadBySqlite3) {
  ASSERT_TRUE(manager->open(path));
  fill(*manager, 300);
  ASSERT_EQ(manager->set_version(4), error_t::ok);
  const std::string expected = summary(*manager);

  ASSERT_EQ(manager->backup(copy), error_t::ok);
  EXPECT_EQ(mode_of(copy), 0600u);
  EXPECT_EQ(file_head(copy), std::string("SQLite format 3\0", 16));
  EXPECT_EQ(describe(copy, ""), expected);
  int status = -1;
  EXPECT_EQ(run_sqlite3(copy, "PRAGMA integrity_check; PRAGMA user_version; SELECT count(*) FROM t;", status),
            "ok\n4\n300\n");
  EXPECT_EQ(status, 0);

  // An existing file is overwritten and made private; the manager is untouched.
  ASSERT_EQ(::chmod(copy.c_str(), 0644), 0);
  ASSERT_EQ(manager->exec("DELETE FROM t WHERE oid > 10;"), error_t::ok);
  ASSERT_EQ(manager->backup_database(copy, {}, 7, std::chrono::milliseconds(0), exiting), error_t::ok);
  EXPECT_EQ(mode_of(copy), 0600u);
  EXPECT_EQ(describe(copy, ""), summary(*manager));
  EXPECT_TRUE(manager->is_open());
  EXPECT_FALSE(manager->failed());

  // An in-memory database can be copied out as well.
  auto memory = db::manager::create();
  ASSERT_TRUE(memory->open(":memory:"));
  fill(*memory, 20);
  const std::string from_memory = dir.path() + "/memory.db";
  ASSERT_EQ(memory->backup(from_memory), error_t::ok);
  EXPECT_EQ(describe(from_memory, ""), summary(*memory));
}

TEST_F(DatabaseBackup, EncryptedCopyOpensWithTheSameKeyOnly) {
  const std::string key = "k3y'; DROP TABLE t; --";
  kavrone::test::log_capture log;
  ASSERT_TRUE(manager->open(path, key));
  fill(*manager, 200);
  const std::string expected = summary(*manager);

  struct way {
    const char* what;
    std::function<error_t(const std::string&)> copy;
  };
  const way ways[] = {
      {"backup", [&](const std::string& to) { return manager->backup(to); }},
      {"backup_database", [&](const std::string& to) {
         return manager->backup_database(to, {"PRAGMA cipher_memory_security = OFF;"}, 16,
                                         std::chrono::milliseconds(0), exiting);
       }}};
  int n = 0;
  for (const auto& w : ways) {
    SCOPED_TRACE(w.what);
    const std::string to = dir.path() + "/enc" + std::to_string(n++) + ".db";
    ASSERT_EQ(w.copy(to), error_t::ok);
    EXPECT_EQ(mode_of(to), 0600u);
    EXPECT_NE(file_head(to).rfind("SQLite format 3", 0), 0u);
    EXPECT_EQ(describe(to, key), expected);
    EXPECT_EQ(describe(to, ""), "");
    EXPECT_EQ(describe(to, key + "x"), "");
    int status = 0;
    run_sqlite3(to, "SELECT count(*) FROM t;", status);
    EXPECT_NE(status, 0);
  }
  // A failing copy of the encrypted database says why, without the key.
  EXPECT_EQ(manager->backup_database(dir.path() + "/bad.db", {"NOT SQL;"}, 1, std::chrono::milliseconds(0), exiting),
            error_t::database_error);
  EXPECT_FALSE(log.errors().empty());
  for (const auto& line : log.texts()) EXPECT_EQ(line.find("k3y"), std::string::npos) << line;
}

TEST_F(DatabaseBackup, FailuresAreReportedAndLeaveNoFile) {
  kavrone::test::log_capture log;
  const auto none = std::chrono::milliseconds(0);
  // Closed manager first, then open.
  EXPECT_EQ(manager->backup(copy), error_t::database_error);
  EXPECT_EQ(manager->backup_database(copy, {}, 1, none, exiting), error_t::database_error);
  EXPECT_FALSE(exists(copy));

  ASSERT_TRUE(manager->open(path));
  fill(*manager, 10);
  const std::string missing_folder = dir.path() + "/missing/copy.db";
  struct failure {
    const char* what;
    std::function<error_t()> run;
    error_t expected;
    std::string file;  // must not exist afterwards
  };
  const failure failures[] = {
      {"folder missing", [&] { return manager->backup(missing_folder); }, error_t::database_error, missing_folder},
      {"folder missing, stepwise", [&] { return manager->backup_database(missing_folder, {}, 1, none, exiting); },
       error_t::database_error, missing_folder},
      {"invalid statement stops before copying",
       [&] { return manager->backup_database(copy, {"PRAGMA user_version = 1;", "SELEC 1;"}, 1, none, exiting); },
       error_t::database_error, copy},
      {"0 pages per step", [&] { return manager->backup_database(copy, {}, 0, none, exiting); },
       error_t::invalid_params, copy},
      {"empty path", [&] { return manager->backup(""); }, error_t::database_error, ""},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.what);
    EXPECT_EQ(f.run(), f.expected);
    if (!f.file.empty()) {
      EXPECT_FALSE(exists(f.file));
    }
  }
  EXPECT_TRUE(log.logged("SELEC 1; ]"));

  // Copying onto the database's own file is refused and harms nothing.
  EXPECT_EQ(manager->backup(path), error_t::database_error);
  EXPECT_EQ(manager->backup_database(path, {}, 1, none, exiting), error_t::database_error);
  EXPECT_TRUE(manager->is_open());
  EXPECT_EQ(describe(path, ""), summary(*manager));

  // A file that is no database is left in place (the call did not make it).
  { std::ofstream junk(copy, std::ios::binary); junk << std::string(4096, 'j'); }
  EXPECT_EQ(manager->backup(copy), error_t::database_error);
  EXPECT_TRUE(exists(copy));
}

// A copy holds every secret of the site: a link planted at its name must not take it (nor a
// change of mode) elsewhere.
TEST_F(DatabaseBackup, LinksAtTheCopysNameAreRefused) {
  ASSERT_TRUE(manager->open(path));
  fill(*manager, 10);
  const std::string elsewhere = dir.path() + "/elsewhere";
  { std::ofstream bait(elsewhere, std::ios::binary); bait << "not yours"; }
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0644), 0);
  struct planted {
    const char* what;
    std::string link;    // the name the link is planted at
    std::string target;  // where it leads
  };
  const planted cases[] = {
      {"link to a file", copy, elsewhere},
      {"dangling link", copy, dir.path() + "/made_through_link"},
      {"link at the journal's name", copy + "-journal", elsewhere},
  };
  const auto none = std::chrono::milliseconds(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::symlink(c.target.c_str(), c.link.c_str()), 0);
    kavrone::test::log_capture log;
    EXPECT_EQ(manager->backup(copy), error_t::database_error);
    EXPECT_EQ(manager->backup_database(copy, {}, 1, none, exiting), error_t::database_error);
    EXPECT_TRUE(log.contains("symbolic link"));
    EXPECT_EQ(mode_of(elsewhere), 0644u);
    EXPECT_EQ(file_head(elsewhere).substr(0, 9), "not yours");
    EXPECT_FALSE(exists(dir.path() + "/made_through_link"));
    ASSERT_EQ(::unlink(c.link.c_str()), 0);
    EXPECT_TRUE(manager->is_open());
  }
  ASSERT_EQ(manager->backup(copy), error_t::ok);
  EXPECT_EQ(mode_of(copy), 0600u);
}

TEST_F(DatabaseBackup, ExitingRemovesThePauses) {
  ASSERT_TRUE(manager->open(path));
  fill(*manager, 300);
  // With the flag set, an hour's pause between each of many one-page steps is never taken.
  exiting = true;
  ASSERT_EQ(manager->backup_database(copy, {}, 1, std::chrono::hours(1), exiting), error_t::ok);
  EXPECT_EQ(describe(copy, ""), summary(*manager));
}

// Runs code on a second thread: the copy steps there while this thread keeps writing.
TEST_F(DatabaseBackup, StepwiseCopyOnItsOwnThreadWhileTheLoopWrites) {
  const std::string key = "thread key";
  ASSERT_TRUE(manager->open(path, key));
  fill(*manager, 400);
  std::vector<db::action_t> heard;
  auto listener = manager->add_table_listener(
      "t", [&](db::action_t action, std::uint64_t, const db::statement&, const db::statement&) {
        heard.push_back(action);
      });

  std::atomic<bool> done{false};
  error_t result = error_t::unexpected;
  std::thread copier([&] {
    result = manager->backup_database(copy, {}, 8, std::chrono::milliseconds(1), exiting);
    done = true;
  });
  auto insert = manager->prepare("INSERT INTO t(payload) VALUES (randomblob(600));");
  // Bounded, so that a writer faster than the copy cannot keep it from ever catching up.
  int written = 0;
  while (!done && written < 5000) {
    ASSERT_EQ(insert->exec_prepared(), error_t::ok);
    ++written;
  }
  copier.join();
  drain();
  ASSERT_EQ(result, error_t::ok);
  EXPECT_EQ(heard.size(), static_cast<std::size_t>(written));
  // Writes made during the copy reach it: the copy equals the source as it was when the
  // last step finished (rows written after that, before the thread said so, are not in it).
  auto reader = db::manager::create();
  ASSERT_TRUE(reader->open(copy, key));
  auto rows = reader->select("SELECT count(*) FROM t;");
  ASSERT_TRUE(rows->step());
  const std::int64_t copied = rows->column_int64(0);
  EXPECT_GE(copied, 400);
  EXPECT_LE(copied, 400 + written);
  EXPECT_EQ(describe(copy, key), summary(*manager, copied));
  EXPECT_EQ(describe(copy, key), describe(copy, key, copied));
  EXPECT_EQ(mode_of(copy), 0600u);
}

TEST_F(DatabaseBackup, RestoreReopensWithKeyHookAndForeignKeys) {
  const std::string key = "restore key";
  ASSERT_TRUE(manager->open(path, key));
  ASSERT_EQ(manager->exec("CREATE TABLE parent(oid INTEGER PRIMARY KEY);"
                          "CREATE TABLE child(oid INTEGER PRIMARY KEY, p INT REFERENCES parent(oid));"
                          "INSERT INTO parent VALUES (1);"),
            error_t::ok);
  std::vector<std::uint64_t> heard;
  auto rows = manager->add_table_listener(
      "child", [&](db::action_t, std::uint64_t oid, const db::statement&, const db::statement&) {
        heard.push_back(oid);
      });
  std::vector<bool> ends;
  auto transactions = manager->add_transaction_listener([&](bool committed) { ends.push_back(committed); });
  auto kept = manager->prepare("INSERT INTO child(p) VALUES (?);");
  manager->retain_statement(kept);
  kept.reset();

  // A statement still held keeps the connection: nothing changes, the manager keeps working.
  {
    kavrone::test::log_capture log;
    auto held = manager->select("SELECT 1;");
    EXPECT_EQ(manager->restore(), error_t::database_error);
    EXPECT_TRUE(log.logged("still alive"));
  }
  ASSERT_EQ(manager->exec("INSERT INTO child(p) VALUES (1);"), error_t::ok);
  drain();
  EXPECT_EQ(heard, (std::vector<std::uint64_t>{1}));

  ASSERT_EQ(manager->restore(), error_t::ok);
  EXPECT_TRUE(manager->is_open());
  ASSERT_EQ(manager->exec("INSERT INTO child(p) VALUES (1);"), error_t::ok);
  drain();
  EXPECT_EQ(heard, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(manager->last_oid(), 2u);
  EXPECT_EQ(ends, (std::vector<bool>{true, true}));
  // Foreign keys hold again.
  {
    kavrone::test::log_capture log;
    EXPECT_EQ(manager->exec("INSERT INTO child(p) VALUES (99);"), error_t::database_error);
  }
  auto count = manager->select("SELECT count(*) FROM child;");
  ASSERT_TRUE(count->step());
  EXPECT_EQ(count->column_int(0), 2);
}

TEST_F(DatabaseBackup, RestoreNeedsAnOpenFileDatabase) {
  kavrone::test::log_capture log;
  EXPECT_EQ(manager->restore(), error_t::database_error);
  ASSERT_TRUE(manager->open(":memory:"));
  ASSERT_EQ(manager->exec("CREATE TABLE t(a); INSERT INTO t VALUES (1);"), error_t::ok);
  // Reopening would give an empty database: refused, the data stays.
  EXPECT_EQ(manager->restore(), error_t::database_error);
  auto count = manager->select("SELECT count(*) FROM t;");
  ASSERT_TRUE(count->step());
  EXPECT_EQ(count->column_int(0), 1);
}

}  // namespace
