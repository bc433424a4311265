// The executor's request methods with arbitrary msgpack as their arguments, on an in-memory
// database of every persistent class that holds a few rows (a service, a user with a job, a
// tag, a reserved service). The first byte picks the method; the rest is one msgpack array
// whose elements are the method's arguments in order. Every request must be answered exactly
// once, leave no transaction open, and a refused request must leave every row as it was. A
// record whose members have the wrong types for its class is refused with invalid params and
// the member named.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executor.h"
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
#include "libolvane/host.h"
#include "libolvane/logger.h"
#include "libolvane/print_job.h"
#include "libolvane/rule.h"
#include "libolvane/service.h"
#include "libolvane/subnet.h"
#include "libolvane/tag.h"
#include "libolvane/user.h"
#include "libolvane/vocabulary.h"

#include "fuzz_support.h"

namespace {

using kavrone::any;
using error_t = kavrone::error_t;
namespace db = kavrone::database;

constexpr const char* tables[] = {"configuration", "service", "subnet", "user", "rule", "message", "host", "tag",
                                  "condition_template", "job", "trash", "job_archive"};

// The statements that read a table whole, compiled once: reading every table is what each
// refused request is checked with.
std::string dump() {
  static std::vector<std::pair<std::string, std::shared_ptr<db::statement>>> reads = [] {
    std::vector<std::pair<std::string, std::shared_ptr<db::statement>>> made;
    for (const char* table : tables) {
      for (const std::string& name : {std::string(table), std::string(table) + "_rev"}) {
        if (name == "job_archive_rev") continue;
        made.emplace_back(name, db::manager::instance().select("SELECT * FROM main." + name + " ORDER BY oid;"));
        require(made.back().second != nullptr);
      }
    }
    return made;
  }();
  std::string out;
  for (auto& [name, rows] : reads) {
    require(rows->reset() == error_t::ok);
    while (rows->advance() == db::statement::step_result::row) {
      out += name;
      for (unsigned c = 0; c < 6; ++c) out += "|" + rows->column_text(c);
      out += "\n";
    }
    require(rows->last_error() == error_t::ok);
    rows->reset();
  }
  return out;
}

// The member of a record of one of the nine object tables that has the wrong form for its
// class; empty when every member fits or the table is none of the nine.
std::string misfit(const any& record) {
  using check = bool (*)(const any&, std::string&);
  const std::pair<std::string_view, check> classes[] = {
      {"configuration", &olvane::configuration::check_types}, {"host", &olvane::host::check_types},
      {"job", &olvane::print::job::check_types},             {"message", &olvane::logger::message::check_types},
      {"rule", &olvane::rule::check_types},                  {"service", &olvane::service::check_types},
      {"subnet", &olvane::subnet::check_types},              {"tag", &olvane::tag::check_types},
      {"user", &olvane::user::check_types},
  };
  if (!record.is_object()) return {};
  std::string bad;
  for (const auto& [table, fits] : classes) {
    if (record["table"].is_string() && record["table"].text() == table && !fits(record, bad)) return bad;
  }
  return {};
}

void drain() {
  for (int i = 0; i < 4; ++i) kavrone::runloop::shared().run(kavrone::runloop::nowait);
}

// The rows every input starts from.
void baseline(server::executor& ex) {
  const char* records[] = {
      R"({"table":"service","name":"lobby","type":["_ipp","_tcp"],"port":631})",
      R"({"table":"user","provider":"olvane","domain":"","name":"ann","display_name":"Ann","guid":"g1"})",
      R"({"table":"tag","value":"floor"})",
  };
  std::uint64_t user = 0;
  for (const char* text : records) {
    ex.create_object(kavrone::json::inflate(text), [&](error_t status, std::uint64_t oid, std::uint64_t) {
      require(status == error_t::ok);
      if (std::string(text).find("\"user\"") != std::string::npos) user = oid;
    });
  }
  any job = kavrone::json::inflate(R"({"table":"job","provider":"system","dest":7,"source":{"address":[127,0,0,1]}})");
  job["source"]["oid"] = user;
  ex.create_object(job, [](error_t status, std::uint64_t, std::uint64_t) { require(status == error_t::ok); });
  ex.reserve_object("service", [](error_t status, std::uint64_t, std::uint64_t) { require(status == error_t::ok); });
  drain();
}

// The database is set up and given the baseline rows once per process; then every table's
// rows (the revision tables and the AUTOINCREMENT counters in sqlite_sequence included) are
// copied into an attached in-memory database. After an input that changed any row, each
// table is emptied and refilled from its copy in one transaction, and the logical clock is
// set back, so that every input starts from the same rows, oids and counters whatever the
// earlier ones did. Whether an input changed anything is SQLite's count of changed rows:
// every INSERT, UPDATE and DELETE counts in it (those of foreign-key actions too, and those
// rolled back), so an unchanged count means untouched tables.
class snapshot {
public:
  snapshot() {
    auto& manager = db::manager::instance();
    require(manager.exec("ATTACH DATABASE ':memory:' AS olvane_fuzz_snapshot;") == error_t::ok);
    std::vector<std::string> names;
    {
      auto listed = manager.select("SELECT name FROM main.sqlite_master WHERE type = 'table' ORDER BY rowid;");
      require(listed != nullptr);
      while (listed->advance() == db::statement::step_result::row) names.push_back(listed->column_text(0));
    }
    for (const std::string& name : names) {
      const bool sequence = name == "sqlite_sequence";
      const std::string copy = "olvane_fuzz_snapshot." + (sequence ? std::string("sequence") : name);
      if (!sequence) {
        // A table refilled by SELECT * keeps its rowids only when they are a column.
        auto key = manager.select("SELECT COUNT(*) FROM pragma_table_info('" + name +
                                  "') WHERE pk = 1 AND upper(type) = 'INTEGER';");
        require(key && key->advance() == db::statement::step_result::row && key->column_int(0) == 1);
      }
      require(manager.exec("CREATE TABLE " + copy + " AS SELECT * FROM main." + name + ";") == error_t::ok);
      auto empty = manager.prepare("DELETE FROM main." + name + ";");
      auto fill = manager.prepare("INSERT INTO main." + name + " SELECT * FROM " + copy + ";");
      require(empty && fill);
      // Refilling an AUTOINCREMENT table writes its counter: the counters go back last.
      if (sequence) {
        sequence_ = {std::move(empty), std::move(fill)};
      } else {
        empty_.push_back(std::move(empty));
        fill_.push_back(std::move(fill));
      }
    }
    require(sequence_.first != nullptr);
    changes_ = manager.prepare("SELECT total_changes();");
    require(changes_ != nullptr);
    clock_ = kavrone::logical_clock::instance().get();
    settled_ = total_changes();
  }

  // Puts every table back as it was taken when an input changed rows.
  void restore() {
    if (total_changes() != settled_) {
      auto& manager = db::manager::instance();
      require(manager.begin_transaction() == error_t::ok);
      // Children before parents (tables are listed in creation order), so that no
      // foreign-key action reaches a table already refilled.
      for (auto it = empty_.rbegin(); it != empty_.rend(); ++it) require((*it)->exec_prepared() == error_t::ok);
      for (auto& fill : fill_) require(fill->exec_prepared() == error_t::ok);
      require(sequence_.first->exec_prepared() == error_t::ok);
      require(sequence_.second->exec_prepared() == error_t::ok);
      require(manager.end_transaction() == error_t::ok);
      settled_ = total_changes();
    }
    kavrone::logical_clock::instance().force_reinitialize(clock_);
  }

private:
  std::int64_t total_changes() {
    require(changes_->advance() == db::statement::step_result::row);
    const std::int64_t n = changes_->column_int64(0);
    changes_->reset();
    return n;
  }

  std::vector<std::shared_ptr<db::statement>> empty_;
  std::vector<std::shared_ptr<db::statement>> fill_;
  // Empties and refills sqlite_sequence.
  std::pair<std::shared_ptr<db::statement>, std::shared_ptr<db::statement>> sequence_;
  std::shared_ptr<db::statement> changes_;
  std::uint64_t clock_ = 0;
  std::int64_t settled_ = 0;
};

struct fixture {
  snapshot start;
  // Every row as the baseline has it.
  std::string rows = dump();
};

fixture& set_up() {
  static fixture* f = [] {
    kavrone::log::set_level(0);
    require(db::manager::instance().open(":memory:"));
    require(olvane::setup_database() == error_t::ok);
    kavrone::logical_clock::instance().force_reinitialize(1);
    server::executor ex;
    baseline(ex);
    return new fixture();  // NOLINT: lives as long as the process
  }();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fixture& f = set_up();
  if (size == 0) return 0;
  f.start.restore();
  olvane::tag_vocabulary::instance().reset_for_testing();
  // A fresh executor: nothing of an earlier request (its refusal words) carries over.
  server::executor ex;

  kavrone::buffer bytes;
  bytes.append(data + 1, size - 1);
  const any args = kavrone::mpack::inflate(bytes);
  const std::string& before = f.rows;
  int replies = 0;
  kavrone::error_t status = kavrone::error_t::ok;
  const auto write = [&](kavrone::error_t s, std::uint64_t, std::uint64_t) { ++replies, status = s; };
  const std::string bad = data[0] % 8 == 0 || data[0] % 8 == 2 ? misfit(args[0]) : std::string();
  switch (data[0] % 8) {
    case 0:
      ex.create_object(args[0], write);
      break;
    case 1:
      ex.reserve_object(std::string(args[0].text()), write);
      break;
    case 2:
      ex.update_object(args[0], write);
      break;
    case 3:
      ex.update_object(args[0], args[1], args[2], write);
      break;
    case 4:
      ex.update_objects(args[0], [&](kavrone::error_t s, const any& result) {
        ++replies, status = s;
        require(s == kavrone::error_t::ok ? result.is_array() && result.size() == args[0].size() : result.is_null());
      });
      break;
    case 5:
      ex.delete_object(args[0], [&](kavrone::error_t s) { ++replies, status = s; });
      break;
    case 6:
      ex.revs(std::string(args[0].text()), args[1].to_uint64(), {}).then([&](auto&&) { ++replies; },
                                                                          [&](std::error_code) { ++replies; });
      require(dump() == before);
      break;
    default:
      ex.select_archives(std::string(args[0].text()), args[1].to_uint64(), {})
          .then([&](auto&&) { ++replies; }, [&](std::error_code) { ++replies; });
      require(dump() == before);
      break;
  }
  require(replies == 1);
  require(!db::manager::instance().in_transaction());
  if (status != kavrone::error_t::ok) require(dump() == before);
  if (!bad.empty()) {
    require(status == kavrone::error_t::invalid_params);
    require(ex.refusal.find("\"" + bad + "\"") != std::string::npos);
  }
  if (!ex.refusal.empty()) require(status == kavrone::error_t::invalid_params);
  drain();
  return 0;
}
