// The trash record (built from a deleted object's record, checked, stored with its own
// columns), the set-up order of the persistent classes, the channels of the three small
// classes, and what the sqlite3 shell finds in a database they were set up in.
#include "libolvane/trash.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/database.h"
#include "kavrone/json.h"
#include "libolvane/class_setup.h"
#include "libolvane/condition_template.h"
#include "libolvane/logger.h"
#include "loop_support.h"
#include "program_peer.h"

namespace olvane {
namespace {

using kavrone::any;
using kavrone::error_t;
namespace db = kavrone::database;

// Builds trash records from JSON text, first in memory and then in a real SQLite file that a
// fixture creates for each test. The database tests share the one db::manager instance, so each
// opens it, runs setup_database and leaves it closed for the next. The fixture's tests also close
// the manager midway and let the sqlite3 program read the file, so what is on disk is judged
// without the library's own reading code. The channel test writes no rows of its own: it hands
// made-up events to the demux and collects what the listeners report.
any parse(const std::string& text) { return kavrone::json::inflate(text); }
// A JSON value of any kind, scalars included.
any value(const std::string& json) { return parse("{\"v\": " + json + "}")["v"]; }

// Must stay a record that passes integrity_check. The table test parses it afresh for each row and
// alters one member, so a refusal can be laid to that member.
const char* good = R"({"table": "trash", "oid": 3, "created": 0, "modified": 0, "created_logical": 41,
    "modified_logical": 41, "tags": [], "type": "host", "ooid": 12, "deleted_logical": 40})";

TEST(trash, is_built_from_a_deleted_record_and_reads_its_own_record) {
  // This constructor reads the deleted object's record: table becomes type, oid becomes ooid,
  // __deleted_logical becomes deleted_logical. The trash object's own oid stays 0 because it has
  // not been stored yet.
  const trash t(parse(R"({"table": "host", "oid": 12, "__deleted_logical": 40, "name": "pc-12"})"));
  EXPECT_EQ(t.type, "host");
  EXPECT_EQ(t.ooid, 12u);
  EXPECT_EQ(t.deleted_logical, 40u);
  EXPECT_EQ(t.oid, 0u);
  EXPECT_TRUE(t.changed);
  // The conversions differ in strictness: the number 5 becomes the text "5" and the text "12" the
  // number 12, but the floating-point 4.0 is not taken as a logical time and leaves 0.
  const trash loose(parse(R"({"table": 5, "oid": "12", "__deleted_logical": 4.0})"));
  EXPECT_EQ(loose.type, "5");
  EXPECT_EQ(loose.ooid, 12u);
  EXPECT_EQ(loose.deleted_logical, 0u);

  // With an oid as first argument the record is read as trash's own, under its own member names. A
  // negative logical time wraps to the top of the unsigned range: -1 becomes 2^64 - 1.
  const trash stored(3, parse(R"({"type": "user", "ooid": "77", "deleted_logical": -1})"));
  EXPECT_EQ(stored.oid, 3u);
  EXPECT_EQ(stored.type, "user");
  EXPECT_EQ(stored.ooid, 77u);
  EXPECT_EQ(stored.deleted_logical, 0xFFFF'FFFF'FFFF'FFFFu);
  const any record = trash(3, parse(good)).to_any();
  EXPECT_EQ(record["type"].text(), "host");
  EXPECT_EQ(record["ooid"].to_int64(), 12);
  EXPECT_EQ(record["deleted_logical"].to_int64(), 40);
  EXPECT_TRUE(trash::integrity_check(record));
}

TEST(trash, integrity_check) {
  struct row {
    const char* member;
    const char* json;  // "" removes it
    bool passes;
  };
  // The check looks at the kind of value and does not convert: "12" is refused as ooid although
  // the constructor would read such text as a number.
  const row rows[] = {
      {"type", R"("")", false}, {"type", "", false},           {"type", "7", false},
      {"ooid", R"("12")", false}, {"ooid", "", false},         {"deleted_logical", "40.0", false},
      {"deleted_logical", "", false}, {"table", R"("host")", false}, {"oid", R"("3")", false},
  };
  EXPECT_TRUE(trash::integrity_check(parse(good)));
  for (const auto& r : rows) {
    any record = parse(good);
    // Tests the first character of the JSON text. The row with two quote characters therefore
    // stores an empty string, while the truly empty text erases the member.
    if (*r.json) {
      record[r.member] = value(r.json);
    } else {
      record.erase(r.member);
    }
    EXPECT_EQ(trash::integrity_check(record), r.passes) << r.member << " = " << r.json;
  }
}

TEST(persistent_classes, the_message_is_sixth_the_template_follows_the_tag_and_the_trash_is_last) {
  std::vector<std::string> names;
  for (const auto& entry : persistent_classes()) names.push_back(entry.name);
  // Gives a zero-based position, so the sixth class is at 5. A missing name gives the size of the
  // list, which fails the comparisons below.
  const auto at = [&](const char* name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
  EXPECT_EQ(at("olvane::rule"), 4);
  EXPECT_EQ(at("olvane::logger::message"), 5);
  EXPECT_EQ(at("olvane::host"), 6);
  EXPECT_EQ(at("olvane::condition_template"), at("olvane::tag") + 1);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "olvane::trash");
}

// Runs what the writes queued (commit reports, deliveries) without waiting for more.
void drain() {
  // Several turns, because a callback run in one turn may queue work that runs in the next; nowait
  // keeps each turn from blocking when nothing is ready.
  for (int i = 0; i < 4; ++i) kavrone::test::loop().run(kavrone::runloop::nowait);
}

class stored_classes : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folder. A
    // folder left under the same id is removed before the new one is made.
    folder = std::filesystem::temp_directory_path() / ("olvane-trash-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    file = (folder / "data.sqlite").string();
    ASSERT_TRUE(manager.open(file));
    ASSERT_EQ(setup_database(), error_t::ok);
    drain();
  }
  void TearDown() override {
    // Queued work runs while the database is still open. The folder goes last, after the close,
    // which is skipped when the test has already done it.
    drain();
    if (manager.is_open()) manager.close();
    std::filesystem::remove_all(folder);
  }
  // The sqlite3 shell's output for `command` on the database file.
  std::vector<std::string> shell(const std::string& command) {
    kavrone::test::program_peer sqlite({"/usr/bin/sqlite3", file, command}, false, true);
    EXPECT_TRUE(sqlite.wait_done());
    EXPECT_TRUE(sqlite.exit_ok) << sqlite.output;
    return sqlite.lines;
  }

  db::manager& manager = db::manager::instance();
  std::filesystem::path folder;
  std::string file;
};

TEST_F(stored_classes, a_quote_in_the_trash_type_is_stored_once_in_column_and_record) {
  trash t(parse(R"({"table": "o'brien's", "oid": 12, "__deleted_logical": 40})"));
  t.created_logical = t.modified_logical = 41;
  ASSERT_EQ(t.insert(), error_t::ok);
  trash back;
  // The look-up uses the oid that insert gave the object. The count shows that the callback ran
  // once, so back is not just the default object.
  ASSERT_EQ(object::find<trash>(t.oid, [&](const trash& found) { back = found; }).delivered, 1u);
  EXPECT_EQ(back.type, "o'brien's");
  EXPECT_EQ(back.ooid, 12u);
  EXPECT_EQ(back.deleted_logical, 40u);
  // A look-up by the column finds the row under its own text.
  auto stmt = manager.prepare("SELECT type, ooid, deleted_logical FROM trash WHERE type = ?;");
  ASSERT_TRUE(stmt);
  // Parameters count from 1, result columns from 0. A bound value needs no quoting, so a row
  // stored with doubled quotes would not match here.
  ASSERT_TRUE(stmt->bind_text("o'brien's", 1));
  ASSERT_EQ(stmt->advance(), db::statement::step_result::row);
  EXPECT_EQ(stmt->column_text(0), "o'brien's");
  EXPECT_EQ(stmt->column_int64(1), 12);
  EXPECT_EQ(stmt->column_int64(2), 40);
  // The statement is released before the close, since SQLite does not fully close a connection
  // that still has a prepared statement.
  stmt.reset();
  manager.close();
  EXPECT_EQ(shell("SELECT type FROM trash;"), std::vector<std::string>{"o'brien's"});
}

TEST_F(stored_classes, the_sqlite3_shell_shows_the_tables_and_the_trash_indexes) {
  ASSERT_EQ(::access("/usr/bin/sqlite3", X_OK), 0) << "/usr/bin/sqlite3 is not installed";
  manager.close();
  std::vector<std::string> tables;
  for (const auto& line : shell(".tables")) {
    // The shell prints several table names on a line, padded into columns, so each line is split
    // at white space.
    std::istringstream words(line);
    for (std::string word; words >> word;) tables.push_back(word);
  }
  for (const char* table : {"message", "message_rev", "condition_template", "condition_template_rev", "trash",
                            "trash_rev"}) {
    EXPECT_NE(std::find(tables.begin(), tables.end(), table), tables.end()) << table;
  }
  std::vector<std::string> indexes;
  for (const auto& line :
       shell("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'trash' ORDER BY name;")) {
    indexes.push_back(line);
  }
  // The whole list is compared, so an extra index fails as well as a missing one; ORDER BY fixes
  // the order.
  EXPECT_EQ(indexes, (std::vector<std::string>{"trash_created_logical_idx", "trash_deleted_logical_idx",
                                               "trash_modified_logical_idx", "trash_ooid_idx", "trash_type_idx"}));
  const auto columns = shell("SELECT group_concat(name, ',') FROM pragma_table_info('trash');");
  EXPECT_EQ(columns,
            std::vector<std::string>{"oid,deflated,created_logical,modified_logical,tags,type,ooid,deleted_logical"});
  // The message table has just the five common columns. Trash has the same five in front and its
  // own three after them.
  EXPECT_EQ(shell("SELECT group_concat(name, ',') FROM pragma_table_info('message');"),
            std::vector<std::string>{"oid,deflated,created_logical,modified_logical,tags"});
}

// Each class's channels hear actions 0, 1 and 2 of its own table and nothing of action 3.
template <class T>
std::vector<std::string> heard(const std::string& table) {
  std::vector<std::string> out;
  // The three handles live through the whole loop and are destroyed before out, which the
  // callbacks hold by reference.
  auto c = listen_create<T>([&](const T& o) { out.push_back("create " + std::to_string(o.oid)); });
  auto u = listen_update<T>([&](const T&, const T& o) { out.push_back("update " + std::to_string(o.oid)); });
  auto d = listen_delete<T>([&](const T& o) { out.push_back("delete " + std::to_string(o.oid)); });
  auto& demux = object_change_event_demux::instance();
  // Action 3 comes both first and last, to show that it is silent before and after the others. The
  // oid tells the events apart: action 1 arrives as "update 11", and a stray action 3 would show
  // up as 13.
  for (int action : {3, 0, 1, 2, 3}) {
    any event;
    event["action"] = action;
    event["data"]["table"] = table;
    event["data"]["oid"] = 10 + action;
    demux.handle_change_event(event);
  }
  return out;
}

TEST(class_channels, an_event_with_action_3_reaches_no_channel) {
  auto& manager = db::manager::instance();
  ASSERT_TRUE(manager.open(":memory:"));
  ASSERT_EQ(setup_database(), error_t::ok);
  const std::vector<std::string> want{"create 10", "update 11", "delete 12"};
  EXPECT_EQ(heard<logger::message>("message"), want);
  EXPECT_EQ(heard<condition_template>("condition_template"), want);
  EXPECT_EQ(heard<trash>("trash"), want);
  drain();
  manager.close();
}

}  // namespace
}  // namespace olvane
