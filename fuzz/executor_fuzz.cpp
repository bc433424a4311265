// The executor's request methods with arbitrary msgpack as their arguments, on an in-memory
// database of every persistent class that holds a few rows (a service, a user with a job, a
// tag, a reserved service). The first byte picks the method; the rest is one msgpack array
// whose elements are the method's arguments in order. Every request must be answered exactly
// once, leave no transaction open, and a refused request must leave every row as it was. A
// record whose members have the wrong types for its class is refused with invalid params and
// the member named.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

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

std::string dump() {
  auto& manager = db::manager::instance();
  std::string out;
  for (const char* table : tables) {
    for (const std::string& name : {std::string(table), std::string(table) + "_rev"}) {
      if (name == "job_archive_rev") continue;
      auto rows = manager.select("SELECT * FROM " + name + " ORDER BY oid;");
      require(rows != nullptr);
      while (rows->advance() == db::statement::step_result::row) {
        out += name;
        for (unsigned c = 0; c < 6; ++c) out += "|" + rows->column_text(c);
        out += "\n";
      }
    }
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

bool set_up() {
  kavrone::log::set_level(0);
  require(db::manager::instance().open(":memory:"));
  require(olvane::setup_database() == error_t::ok);
  kavrone::logical_clock::instance().force_reinitialize(1);
  return true;
}

// The rows every input starts from.
void baseline(server::executor& ex) {
  auto& manager = db::manager::instance();
  for (const char* table : tables) require(manager.exec(std::string("DELETE FROM ") + table + ";") == error_t::ok);
  // The same oids for every input (service 1, user 1, tag 1, job 1, reservation service 2).
  require(manager.exec("DELETE FROM sqlite_sequence;") == error_t::ok);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = set_up();
  (void)ready;
  if (size == 0) return 0;
  static server::executor ex;
  olvane::tag_vocabulary::instance().reset_for_testing();
  baseline(ex);

  kavrone::buffer bytes;
  bytes.append(data + 1, size - 1);
  const any args = kavrone::mpack::inflate(bytes);
  const std::string before = dump();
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
