// Sync replies from arbitrary msgpack, applied to an in-memory database of every persistent
// class that already holds a few rows (a user with a job, a service, a tag): applying must
// never crash, and each reply is stored whole or not at all. A refused reply leaves every
// table exactly as it was; an accepted one leaves each row as its last entry says (present
// after an insert or update, gone after a removal, with the removal's trash record kept).
// The loop runs after each input, so that the change events of one input never pile up.

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "kavrone/any.h"
#include "kavrone/buffer.h"
#include "kavrone/database.h"
#include "kavrone/log.h"
#include "kavrone/mpack.h"
#include "kavrone/runloop.h"
#include "libolvane/class_setup.h"
#include "libolvane/sync.h"
#include "libolvane/vocabulary.h"

#include "fuzz_support.h"

namespace {

using kavrone::any;
namespace db = kavrone::database;

constexpr const char* tables[] = {"configuration", "service", "subnet",             "user", "rule", "message",
                                  "host",          "tag",     "condition_template", "job",  "trash"};

// Every row of every class table, all columns.
std::string dump() {
  auto& manager = db::manager::instance();
  std::string out;
  for (const char* table : tables) {
    auto rows = manager.select(std::string("SELECT *, hex(deflated) FROM ") + table + " ORDER BY oid;");
    require(rows != nullptr);
    while (rows->advance() == db::statement::step_result::row) {
      out += table;
      for (unsigned c = 0; c < 12; ++c) out += "|" + rows->column_text(c);
      out += "\n";
    }
  }
  return out;
}

bool row_exists(const std::string& table, std::uint64_t oid) {
  auto stmt = db::manager::instance().select("SELECT 1 FROM " + table + " WHERE oid = ?;");
  require(stmt && stmt->bind_uint64(oid, 1));
  return stmt->advance() == db::statement::step_result::row;
}

void drain() {
  for (int i = 0; i < 4; ++i) kavrone::runloop::shared().run(kavrone::runloop::nowait);
}

const any& baseline() {
  static const any reply = [] {
    auto entry = [](int action, const char* scope, std::uint64_t oid, any value) {
      any e = any::object();
      e["action"] = action;
      e["scope"] = scope;
      e["oid"] = oid;
      e["value"] = std::move(value);
      return e;
    };
    any user = any::object();
    user["name"] = "alice";
    any job = any::object();
    job["source"] = any::object();
    job["source"]["oid"] = 1;
    job["dest"] = 2;
    any service = any::object();
    service["name"] = "lobby";
    service["type"] = any::array();
    service["type"].push_back("_ipp");
    service["type"].push_back("_tcp");
    any tag = any::object();
    tag["value"] = "floor";
    any events = any::array();
    events.push_back(entry(0, "user", 1, std::move(user)));
    events.push_back(entry(0, "job", 1, std::move(job)));
    events.push_back(entry(0, "service", 2, std::move(service)));
    events.push_back(entry(0, "tag", 3, std::move(tag)));
    return events;
  }();
  return reply;
}

bool set_up() {
  kavrone::log::set_level(0);
  require(db::manager::instance().open(":memory:"));
  require(olvane::setup_database() == kavrone::error_t::ok);
  return true;
}

std::uint64_t unsigned_of(const any& value) {
  return value.is_integer() || value.is_string() ? value.to_uint64() : 0;
}

// What the reply's last entry for each row says: present (true) or gone (false). Whether a
// job or a service stays is not checked: removing a user removes that user's jobs with it,
// and a service gives way to a later one that takes its name and type.
std::map<std::pair<std::string, std::uint64_t>, bool> expected_rows(const any& events) {
  std::map<std::pair<std::string, std::uint64_t>, bool> rows;
  if (!events.is_array()) return rows;
  for (const any& e : events) {
    if (!e.is_object()) continue;
    const std::int64_t action = e["action"].is_integer() ? e["action"].to_int64() : 0;
    const auto* handlers = olvane::sync::handlers_for(action);
    const std::string scope(e["scope"].text());
    if (!handlers || handlers->count(scope) == 0) continue;
    const std::uint64_t oid = unsigned_of(e["oid"]);
    if (action == 2) {
      if (oid != 0) rows[{scope, oid}] = false;
      rows[{"trash", unsigned_of(e["value"]["trash"]["oid"])}] = true;
    } else if (scope == "job" || scope == "service") {
      rows.erase({scope, oid});
    } else {
      rows[{scope, oid}] = true;
    }
  }
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = set_up();
  (void)ready;
  auto& manager = db::manager::instance();
  olvane::tag_vocabulary::instance().reset_for_testing();
  for (const char* table : tables) {
    require(manager.exec(std::string("DELETE FROM ") + table + ";") == kavrone::error_t::ok);
  }
  require(olvane::sync::apply(baseline()).error == kavrone::error_t::ok);
  drain();

  kavrone::buffer bytes;
  bytes.append(data, size);
  const any events = kavrone::mpack::inflate(bytes);
  const std::string before = dump();
  const olvane::sync::outcome result = olvane::sync::apply(events);
  require(!manager.in_transaction());
  if (result.error != kavrone::error_t::ok) {
    require(result.applied == 0);
    require(dump() == before);
  } else {
    if (result.applied == 0) require(dump() == before);
    for (const auto& [row, present] : expected_rows(events)) require(row_exists(row.first, row.second) == present);
  }
  drain();
  return 0;
}
