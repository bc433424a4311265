// Old master data files' rows through their upgrades, in memory. The first byte picks the
// case; the rest is
// - cases 0-4: the JSON text of one schema-11 row of configuration, rule, service, subnet or
//   user (with one linked tag), run through that class's upgrade_11_12: the row is converted
//   (and reads back as it was stored) or, for services only, dropped; the old tables are gone;
//   a rule's condition goes over unchanged unless it is an AirPlay browse;
// - case 5: the deflated blob of one schema-12 subnet row, run through upgrade_12_13: a blob
//   that is no msgpack object is deleted with its row, one without the old tag is left as it
//   was, one with it is rewritten without it, record and tags column alike.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/buffer.h"
#include "kavrone/database.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/logical_clock.h"
#include "kavrone/mpack.h"
#include "kavrone/runloop.h"
#include "libolvane/class_setup.h"
#include "libolvane/configuration.h"
#include "libolvane/rule.h"
#include "libolvane/service.h"
#include "libolvane/subnet.h"
#include "libolvane/user.h"
#include "libolvane/vocabulary.h"
#include "schema_upgrade.h"

#include "fuzz_support.h"

namespace {

using kavrone::any;
using error_t = kavrone::error_t;
namespace db = kavrone::database;
namespace up = server::schema_upgrade;

db::manager& m() { return db::manager::instance(); }

// Every input gets a connection of its own to a new, empty in-memory database, closed again
// when the input ends: nothing an earlier input created (tables, rows, prepared statements)
// can be seen by a later one, and the input leaves no allocation behind, so that libFuzzer's
// leak check has no reason to run after it.
void fresh() {
  require(m().open(":memory:"));
  auto& clock = kavrone::logical_clock::instance();
  if (clock.is_initialized())
    clock.force_reinitialize(1);
  else
    clock.initialize(1);
}

void finish() {
  // The row events the writes posted are delivered (to no one) and freed before the close.
  for (int i = 0; i < 4; ++i) kavrone::runloop::shared().run(kavrone::runloop::nowait);
  olvane::tag_vocabulary::instance().reset_for_testing();
  require(m().close());
}

// The subnet class alone, as version 12 set it up: the upgrade of its table reads and writes
// nothing else, and setting up every class would cost each input ten more tables.
const std::vector<olvane::class_entry>& subnet_class() {
  static const std::vector<olvane::class_entry> only = [] {
    std::vector<olvane::class_entry> found;
    for (const auto& entry : olvane::persistent_classes()) {
      if (entry.name == "olvane::subnet") found.push_back(entry);
    }
    require(found.size() == 1);
    return found;
  }();
  return only;
}

std::int64_t count(const std::string& table) {
  auto stmt = m().select("SELECT COUNT(*) FROM " + table + ";");
  require(stmt && stmt->advance() == db::statement::step_result::row);
  return stmt->column_int64(0);
}

bool exists(const std::string& table) {
  auto stmt = m().prepare("SELECT COUNT(*) FROM sqlite_master WHERE name = @name;");
  require(stmt && stmt->bind_text(table, "@name"));
  require(stmt->advance() == db::statement::step_result::row);
  return stmt->column_int64(0) != 0;
}

// The old table and the tag tables of version 11, one row and one linked tag.
void old_tables(const std::string& table, const std::string& link, const std::string& json) {
  require(m().exec("CREATE TABLE " + table +
                   "(oid INTEGER PRIMARY KEY AUTOINCREMENT, json TEXT, created INTEGER, modified INTEGER, "
                   "name TEXT, agent_uuid TEXT, uuid TEXT, type TEXT, status INTEGER);") == error_t::ok);
  require(m().exec("CREATE TABLE tag(oid INTEGER PRIMARY KEY AUTOINCREMENT, json TEXT, created INTEGER, "
                   "modified INTEGER, value TEXT);"
                   "INSERT INTO tag VALUES (3, '{}', 0, 0, 'blue');") == error_t::ok);
  if (!link.empty()) {
    require(m().exec("CREATE TABLE " + link +
                     "(oid INTEGER PRIMARY KEY AUTOINCREMENT, json TEXT, created INTEGER, modified INTEGER, "
                     "first INTEGER, second INTEGER);"
                     "INSERT INTO " +
                     link + " VALUES (1, '{}', 0, 0, 41, 3);") == error_t::ok);
  }
  auto insert = m().prepare("INSERT INTO " + table + "(oid, json, modified) VALUES (41, @json, 5);");
  require(insert && insert->bind_text(json, "@json") && insert->exec_prepared() == error_t::ok);
}

template <class T>
void read_back(const std::vector<any>& saved) {
  require(count(T::table_name()) == static_cast<std::int64_t>(saved.size()));
  for (const any& record : saved) {
    auto stmt = m().prepare("SELECT oid,deflated FROM " + T::table_name() + " WHERE oid = @oid;");
    require(stmt && stmt->bind_uint64(record["oid"].to_uint64(), "@oid"));
    require(stmt->advance() == db::statement::step_result::row);
    const T stored(olvane::object::row_oid(*stmt), olvane::object::inflate_row(*stmt));
    require(stored.to_any() == record);
  }
}

template <class T, class Upgrade>
std::vector<any> eleven(const std::string& old_table, const std::string& link, const std::string& json, Upgrade upgrade,
            bool may_drop) {
  old_tables(old_table, link, json);
  std::vector<any> saved;
  const up::save_function save = [&saved](olvane::object& o) {
    const error_t status = o.insert();
    if (status == error_t::ok) saved.push_back(o.to_any());
    return status;
  };
  require(upgrade(save) == error_t::ok);
  require(!exists("old_" + old_table));
  if (!link.empty()) require(!exists(link));
  require(saved.size() == 1 || (may_drop && saved.empty()));
  read_back<T>(saved);
  return saved;
}

void twelve(const std::string& bytes) {
  require(olvane::setup_database(subnet_class()) == error_t::ok);
  auto insert = m().prepare(
      "INSERT INTO subnet(oid, deflated, created_logical, modified_logical, tags) VALUES (9, @deflated, 1, 1, 'x');");
  kavrone::buffer blob(std::string_view(bytes.data(), bytes.size()));
  require(insert && insert->bind_blob(blob, "@deflated") && insert->exec_prepared() == error_t::ok);
  insert.reset();
  any before;
  const bool decodes = kavrone::mpack::inflate(before, kavrone::buffer(std::string_view(bytes))) && before.is_object();
  bool old_tag = false;
  if (decodes && before["tags"].is_array()) {
    for (const any& tag : before["tags"]) old_tag = old_tag || (tag.is_string() && tag.text() == "service:do not advertise");
  }
  require(up::upgrade_12_13("subnet") == error_t::ok);
  auto row = m().select("SELECT deflated, tags FROM subnet WHERE oid = 9;");
  require(row != nullptr);
  const auto step = row->advance();
  if (!decodes) {
    require(step == db::statement::step_result::done);
    return;
  }
  require(step == db::statement::step_result::row);
  const kavrone::buffer stored = row->column_blob(0);
  if (!old_tag) {
    require(std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()) == bytes);
    require(row->column_text(1) == "x");
    return;
  }
  const any after = kavrone::mpack::inflate(stored);
  require(after["oid"] == 9);
  std::string joined;
  for (const any& tag : after["tags"]) {
    require(!(tag.is_string() && tag.text() == "service:do not advertise"));
    if (!joined.empty()) joined += ";";
    joined += db::sql_escape(tag.to_string());
  }
  require(row->column_text(1) == joined);
}

}  // namespace

// Every input builds and frees a whole database, so the allocator's default quarantine of
// 256 MB holds the frees of hundreds of earlier inputs and hands each input fresh pages to
// fault in and fill. A quarantine of 32 MB still holds every free of the current input and of
// many before it, which is where a use after free of this target would be.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32"; }

// SQLite's page cache draws from one buffer set aside here for the whole run, before the first
// connection starts the library: each input's database pages are then no allocations of their
// own for the sanitizer to record, fill and quarantine. Pages past the buffer come from the
// heap as before.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  int header = 0;
  if (sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &header) == SQLITE_OK) {
    constexpr int pages = 512;
    const int slot = 4096 + header;
    static std::vector<std::uint8_t> cache(static_cast<std::size_t>(slot) * pages);
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, cache.data(), slot, pages);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    kavrone::log::set_level(0);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  fresh();
  olvane::tag_vocabulary::instance().reset_for_testing();
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0: {
      std::vector<kavrone::ip::address> addresses;
      kavrone::uri proxy;
      eleven<olvane::configuration>(
          "configuration", "", rest,
          [&](const up::save_function& save) { return up::configuration_upgrade_11_12(addresses, proxy, save); },
          false);
      break;
    }
    case 1: {
      const std::vector<any> saved =
          eleven<olvane::rule>("rule", "", rest, up::rule_upgrade_11_12, false);
      // Only an AirPlay browse operand is rewritten: any other condition goes over as it was.
      const any old = kavrone::json::inflate(rest);
      const any& first = old["condition"]["operands"][0];
      if (!(first["class"].to_string() == "condition_spec" && first["operator"] == 4)) {
        require(saved.size() == 1 && saved[0]["condition"] == old["condition"]);
      }
      break;
    }
    case 2:
      eleven<olvane::service>("service", "link_service_tag", rest, up::service_upgrade_11_12, true);
      break;
    case 3:
      eleven<olvane::subnet>("subnet", "link_subnet_tag", rest, up::subnet_upgrade_11_12, false);
      break;
    case 4:
      eleven<olvane::user>("dsuser", "link_dsuser_tag", rest, up::user_upgrade_11_12, false);
      break;
    default:
      twelve(rest);
      break;
  }
  finish();
  return 0;
}
