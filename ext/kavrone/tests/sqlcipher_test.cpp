// The project's own SQLCipher build: page encryption under PRAGMA key, and the pre-update
// hook that the database's change events are built on.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Statements must be finalized before the handle goes, because sqlite3_close refuses to close a
// connection that still has prepared statements.
struct db_closer {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using db_ptr = std::unique_ptr<sqlite3, db_closer>;

// The key is set before any SQL runs, since the first page read already needs it. Setting it does
// not check it against the file, so a wrong key passes here and shows up only in a later
// statement.
db_ptr open_with_key(const std::string& path, const std::string& key) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  // Owned before the key is set, and even when the open failed, because SQLite usually hands back
  // a handle then too and it must still be closed.
  db_ptr db(raw);
  // The key is bound by the codec API, not spliced into SQL text.
  EXPECT_EQ(sqlite3_key(db.get(), key.data(), static_cast<int>(key.size())), SQLITE_OK);
  return db;
}

int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

class SqlCipher : public ::testing::Test {
protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the six X characters in place.
    char dir[] = "/tmp/olvane-sqlcipher-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    folder = dir;
    path = folder + "/data";
  }
  void TearDown() override {
    // The file goes first, since rmdir removes only an empty directory. A test that stays in
    // memory has no file here, and the failed remove is ignored.
    std::remove(path.c_str());
    rmdir(folder.c_str());
  }
  std::string folder, path;
};

TEST_F(SqlCipher, IsTheLinkedLibrary) {
  db_ptr db = open_with_key(":memory:", "k");
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.get(), "PRAGMA cipher_version;", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))).rfind("4.6.1", 0), 0u);
  sqlite3_finalize(stmt);
  EXPECT_EQ(std::string(sqlite3_libversion()).rfind("3.46", 0), 0u) << sqlite3_libversion();
}

TEST_F(SqlCipher, FileIsEncryptedAndNeedsTheRightKey) {
  {
    db_ptr db = open_with_key(path, "correct horse");
    ASSERT_EQ(exec(db.get(), "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"), SQLITE_OK);
    ASSERT_EQ(exec(db.get(), "INSERT INTO t(v) VALUES ('alpha'), ('beta');"), SQLITE_OK);
  }
  std::ifstream file(path, std::ios::binary);
  char head[16] = {};
  ASSERT_TRUE(file.read(head, sizeof head));
  // The plain header is 15 characters and a terminating zero, so comparing 16 bytes takes in the
  // literal's own terminator.
  EXPECT_NE(std::memcmp(head, "SQLite format 3", 16), 0);

  {
    db_ptr db = open_with_key(path, "wrong key");
    EXPECT_EQ(exec(db.get(), "SELECT count(*) FROM t;"), SQLITE_NOTADB);
  }
  {
    db_ptr db = open_with_key(path, "correct horse");
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT v FROM t ORDER BY id;", -1, &stmt, nullptr), SQLITE_OK);
    std::vector<std::string> rows;
    while (sqlite3_step(stmt) == SQLITE_ROW) rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
    EXPECT_EQ(rows, (std::vector<std::string>{"alpha", "beta"}));
  }
}

struct seen_update {
  int op = 0;
  std::string table, before, after;
};

// Runs once for each changed row, before the change is applied. Column index 1 is v in the test's
// table, as id is 0. An insert has no old row and a delete no new one, so that side stays empty.
// The values belong to SQLite and last only for the callback, hence the copies into strings.
void preupdate(void* ctx, sqlite3* db, int op, const char*, const char* table, sqlite3_int64, sqlite3_int64) {
  auto* seen = static_cast<std::vector<seen_update>*>(ctx);
  seen_update s;
  s.op = op;
  s.table = table;
  sqlite3_value* v = nullptr;
  if (op != SQLITE_INSERT && sqlite3_preupdate_old(db, 1, &v) == SQLITE_OK) s.before = reinterpret_cast<const char*>(sqlite3_value_text(v));
  if (op != SQLITE_DELETE && sqlite3_preupdate_new(db, 1, &v) == SQLITE_OK) s.after = reinterpret_cast<const char*>(sqlite3_value_text(v));
  seen->push_back(s);
}

TEST_F(SqlCipher, PreUpdateHookSeesOldAndNewValues) {
  db_ptr db = open_with_key(path, "k");
  ASSERT_EQ(exec(db.get(), "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"), SQLITE_OK);
  ASSERT_EQ(exec(db.get(), "INSERT INTO t(v) VALUES ('old');"), SQLITE_OK);
  std::vector<seen_update> seen;
  // Registered after the insert, so the update of row 1 is the only change recorded.
  sqlite3_preupdate_hook(db.get(), &preupdate, &seen);
  ASSERT_EQ(exec(db.get(), "UPDATE t SET v = 'new' WHERE id = 1;"), SQLITE_OK);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].op, SQLITE_UPDATE);
  EXPECT_EQ(seen[0].table, "t");
  EXPECT_EQ(seen[0].before, "old");
  EXPECT_EQ(seen[0].after, "new");
}

}  // namespace
