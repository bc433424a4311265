#pragma once
// The rule engine on an in-memory object database of a role whose conductor stores every
// write as synchronisation does (olvane::sync::apply), so that the engine's own writes come
// back to it as change events. Shared by the working-memory and default-rule tests.
//
// Every test stores the same meta services in the same order first, so that their oids, and
// with them the process-wide id vocabulary and its name cache, mean the same in every test.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kavrone/database.h"
#include "kavrone/json.h"
#include "libolvane/application.h"
#include "libolvane/class_setup.h"
#include "libolvane/meta_service_set.h"
#include "libolvane/rule.h"
#include "libolvane/service.h"
#include "libolvane/service_type.h"
#include "libolvane/subnet.h"
#include "libolvane/sync.h"
#include "libolvane/vocabulary.h"
#include "librule/clips_text.h"
#include "librule/rule_engine.h"
#include "log_capture.h"
#include "loop_support.h"
#include "test_conductor.h"

namespace rule::test {

using kerr = kavrone::error_t;

// Stores creations and conditional updates of services and subnets in the local database.
class storing_conductor : public olvane::test::test_conductor {
public:
  // Answers instead of storing, by the created object's name.
  std::map<std::string, kerr> refuse;
  std::uint64_t next_oid = 5000;

  void create_object(const olvane::auth_token&, const kavrone::any& object, write_callback cb) override {
    const std::string name = object["name"].to_string();
    calls.push_back("create_object " + object["table"].to_string() + " " + name);
    if (auto r = refuse.find(name); r != refuse.end()) return cb(r->second, 0, 0);
    kavrone::any record = object;
    const std::uint64_t oid = next_oid++;
    record["oid"] = oid;
    // The master's executor gives every write its clocks; a row without them is a reservation.
    record["created_logical"] = record["modified_logical"] = oid;
    const kerr status = store(0, record);
    cb(status, status == kerr::ok ? oid : 0, 1);
  }
  void update_object(const olvane::auth_token&, const kavrone::any& object, const kavrone::any& precondition,
                     const kavrone::any& mutator, write_callback cb) override {
    const std::string table = object["table"].to_string();
    const std::uint64_t oid = object["oid"].to_uint64();
    calls.push_back("update_object_2 " + table + " " + object["name"].to_string() + " " +
                    kavrone::json::deflate(mutator));
    kavrone::any stored;
    if (table == olvane::service::table_name()) {
      olvane::object::find<olvane::service>(oid, [&](const olvane::service& s) { stored = s.to_any(); });
    } else if (table == olvane::subnet::table_name()) {
      olvane::object::find<olvane::subnet>(oid, [&](const olvane::subnet& s) { stored = s.to_any(); });
    }
    if (stored.is_null()) return cb(kerr::not_exist, oid, 0);
    if (!precondition.evaluate_precondition(stored)) return cb(kerr::update_conflict, oid, 0);
    // As the master's executor applies it: missing members are made.
    if (!mutator.apply_mutator(stored, true)) return cb(kerr::invalid_params, oid, 0);
    stored["modified_logical"] = stored["modified_logical"].to_uint64() + 1;
    cb(store(1, stored), oid, 2);
  }

  static kerr store(int action, const kavrone::any& record) {
    kavrone::any entry;
    entry["action"] = action;
    entry["scope"] = record["table"];
    entry["oid"] = record["oid"];
    entry["value"] = record;
    kavrone::any events = kavrone::any::array();
    events.push_back(entry);
    return olvane::sync::apply(events).error;
  }
};

class role_app : public olvane::application {
public:
  role_app(olvane::conductor* own, olvane::role role) : olvane::application("librule-test", own), role_(role) {}
  type_t type() const override { return role_; }
  void create_sync_token(const std::string&, sync_token_completion) override {}
  void request_credentials(const olvane::site&, credentials_completion) override {}
  void request_token(const olvane::site&, token_completion) override {}

private:
  olvane::role role_;
};

// Every meta type any test uses, stored first in this order.
inline const std::vector<std::string>& meta_types() {
  static const std::vector<std::string> types = [] {
    std::vector<std::string> all;
    for (const auto& t : olvane::service_types::internal_types()) all.push_back(t.to_string(true));
    std::sort(all.begin(), all.end());
    for (const char* t : {"_ipp._tcp.", "_smb._tcp.", "_pdl-datastream._tcp.", "_airplay._tcp.", "_raop._tcp.",
                          "_googlecast._tcp.", "_http._tcp."})
      all.emplace_back(t);
    return all;
  }();
  return types;
}

class engine_fixture : public ::testing::Test {
protected:
  // The database with every meta type (statuses from `inactive`: those get status -1) and
  // the application of `role`; the engine is not initialised yet. Without `deliver` the
  // meta services' change events are still on their way.
  void open(olvane::role role, const std::vector<std::string>& inactive = {}, bool deliver = true) {
    auto& db = kavrone::database::manager::instance();
    ASSERT_TRUE(db.open(":memory:"));
    ASSERT_EQ(olvane::setup_database(), kerr::ok);
    olvane::id_vocabulary::instance().meta_service_names().clear();
    for (const auto& type : meta_types()) {
      olvane::service meta(type, olvane::service::meta_service_type(), 0);
      if (std::find(inactive.begin(), inactive.end(), type) != inactive.end()) meta.status = -1;
      meta.created_logical = meta.modified_logical = 1;
      ASSERT_EQ(meta.insert(), kerr::ok) << type;
      metas[type] = meta.oid;
    }
    if (deliver) settle();
    count_events<olvane::service>();
    count_events<olvane::rule>();
    count_events<olvane::user>();
    count_events<olvane::subnet>();
    app = std::make_unique<role_app>(&conductor, role);
    log = std::make_unique<kavrone::test::log_capture>();
  }
  void TearDown() override {
    rule::rule_engine::destroy();
    probes.clear();
    olvane::meta_service_set::unload_vocabulary();
    settle();
    log.reset();
    app.reset();
    kavrone::database::manager::instance().close();
  }

  // Runs what the loop holds (change events, posted runs) until nothing is left.
  static void settle() {
    for (int i = 0; i < 8; ++i) kavrone::test::loop().run(kavrone::runloop::nowait);
  }

  // The meta service of `type` as stored now.
  olvane::service meta(const std::string& type) {
    olvane::service found;
    olvane::object::find<olvane::service>(metas.at(type), [&](const olvane::service& s) { found = s; });
    return found;
  }
  // Writes `s` as synchronisation would, and lets its events and runs happen.
  void save(olvane::object& o, int action = 1) {
    const std::size_t before = delivered;
    // A row whose clock is 0 is a reservation, which raises no event.
    if (o.created_logical == 0) o.created_logical = 1;
    o.modified_logical = ++clock;
    ASSERT_EQ(action == 0 ? o.insert_cache() : o.update_cache(), kerr::ok) << o.to_any();
    await_event(before);
  }
  void save(olvane::object&& o, int action = 1) { save(o, action); }
  void remove(const olvane::object& o) {
    const std::size_t before = delivered;
    ASSERT_EQ(kavrone::database::manager::instance().exec("DELETE FROM % WHERE oid = %;", o.table(), o.oid), kerr::ok);
    await_event(before);
  }
  // Waits until the change event of a write is delivered, then for what it posted.
  void await_event(std::size_t before) {
    ASSERT_TRUE(kavrone::test::pump_until([&] { return delivered > before; })) << "no change event";
    settle();
  }
  // Counts every change event of the tables the engine follows; registered before the
  // engine's listeners, so each event reaches it first.
  template <class T>
  void count_events() {
    probes.push_back(olvane::listen_create<T>([this](const T&) { ++delivered; }));
    probes.push_back(olvane::listen_update<T>([this](const T&, const T&) { ++delivered; }));
    probes.push_back(olvane::listen_delete<T>([this](const T&) { ++delivered; }));
  }
  std::size_t delivered = 0;
  std::uint64_t clock = 10;
  std::vector<std::shared_ptr<void>> probes;

  // The names of the stored rules.
  static std::vector<std::string> rule_names() {
    std::vector<std::string> names;
    olvane::object::for_each<olvane::rule>([&](const olvane::rule& r) { names.push_back(r.name); });
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> creations() const {
    std::vector<std::string> out;
    for (const auto& c : conductor.calls) {
      if (c.rfind("create_object ", 0) == 0) out.push_back(c.substr(14));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  storing_conductor conductor;
  std::unique_ptr<role_app> app;
  std::unique_ptr<kavrone::test::log_capture> log;
  std::map<std::string, std::uint64_t> metas;
};

// A stored rule body over the leaves (subject, operator, value), all of them to hold.
inline kavrone::any rule_body(const std::vector<std::tuple<int, int, std::string>>& leaves, int action = 0,
                              bool enabled = true) {
  kavrone::any operands = kavrone::any::array();
  for (const auto& [subject, op, value] : leaves) {
    kavrone::any leaf;
    leaf["class"] = "condition_spec";
    leaf["subject"] = subject;
    leaf["operator"] = op;
    leaf["parameter_value"] = value;
    operands.push_back(leaf);
  }
  kavrone::any condition;
  condition["class"] = "compound_condition_spec";
  condition["logical_operator"] = 0;
  condition["operands"] = operands;
  kavrone::any body;
  body["condition"] = condition;
  body["action"] = action;
  body["enabled"] = enabled;
  return body;
}

}  // namespace rule::test
