#pragma once
// A master for a role that runs in a test's own process: the role's writes of services
// (creations, both forms of update, deletions) are answered as the master's executor answers
// them and stored in the role's local database with olvane::sync::apply, so that the change
// events a synchronisation would bring follow each write. Everything else is the test
// conductor's. Bind it under the master's type (conductor::bind) before the role is built:
// the role's binder then finds it without a network attempt.
//
// The first sync request is answered with no changes, later ones never: the role stays
// waiting for changes as it does against an idle master, and the test writes what the site
// would bring with store().
//
// Run-loop thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/error.h"
#include "kavrone/json.h"
#include "libolvane/service.h"
#include "libolvane/sync.h"
#include "sync_entries.h"
#include "test_conductor.h"

namespace olvane::test {

class storing_conductor : public test_conductor {
public:
  using kerr = kavrone::error_t;

  // One line per service write, in the order they arrived: "create <name>", "update_2
  // <name> <mutator as JSON>", "update <name>", "delete <name>".
  std::vector<std::string> writes;
  // Creations of services of these names are refused with the code.
  std::map<std::string, kerr> refuse;
  // How many creations were refused because (name, type) was taken.
  std::size_t already_exists_answers = 0;
  // While set, every write waits in `held` until release() answers it.
  bool hold = false;
  std::vector<std::function<void()>> held;

  // Answers the held writes, oldest first (and those they make meanwhile, when not holding).
  void release() {
    while (!held.empty()) {
      for (auto& answer : std::exchange(held, {})) answer();
      if (hold) break;
    }
  }

  // Stores a service record as a synchronisation would: a new oid when it has none, the
  // clocks of a master write. The oid.
  std::uint64_t store(kavrone::any record) {
    std::uint64_t oid = record["oid"].to_uint64();
    const bool insert = oid == 0 || !stored(oid);
    if (oid == 0) oid = next_oid++;
    record["table"] = olvane::service::table_name();
    record["oid"] = oid;
    if (record["created_logical"].to_uint64() == 0) record["created_logical"] = clock;
    record["modified_logical"] = ++clock;
    apply(entry(insert ? 0 : 1, olvane::service::table_name(), oid, record));
    return oid;
  }
  void remove(std::uint64_t oid) { apply(removal(olvane::service::table_name(), oid, next_trash++)); }
  std::optional<olvane::service> stored(std::uint64_t oid) const {
    std::optional<olvane::service> found;
    olvane::service::find_by_oid(oid, [&found](const olvane::service& s) { found = s; });
    return found;
  }

  void create_object(const auth_token&, const kavrone::any& object, write_callback cb) override {
    writes.push_back("create " + object["name"].to_string());
    later([this, object, cb] {
      if (object["table"].text() != olvane::service::table_name()) return cb(kerr::not_implemented, 0, 0);
      const std::string name = object["name"].to_string();
      if (const auto r = refuse.find(name); r != refuse.end()) return cb(r->second, 0, 0);
      if (!olvane::service::integrity_check(object)) return cb(kerr::invalid_params, 0, 0);
      // (name, type) is unique at the master; the refusal names the row that holds it.
      const olvane::service wanted(0, object);
      const auto existing = olvane::service::find_oid(wanted.type, wanted.name);
      if (!existing) return cb(kerr::database_error, 0, 0);
      if (existing.get() != 0) {
        ++already_exists_answers;
        return cb(kerr::already_exists, existing.get(), 0);
      }
      kavrone::any record = object;
      record["oid"] = 0;
      record["created_logical"] = 0;
      const std::uint64_t oid = store(record);
      cb(kerr::ok, oid, clock);
    });
  }

  void update_object(const auth_token&, const kavrone::any& object, const kavrone::any& precondition,
                     const kavrone::any& mutator, write_callback cb) override {
    writes.push_back("update_2 " + object["name"].to_string() + " " + kavrone::json::deflate(mutator));
    later([this, object, precondition, mutator, cb] {
      const std::uint64_t oid = object["oid"].to_uint64();
      const auto current = object["table"].text() == olvane::service::table_name() ? stored(oid) : std::nullopt;
      if (!current) return cb(kerr::not_exist, oid, 0);
      kavrone::any record = current->to_any();
      if (!precondition.evaluate_precondition(record)) return cb(kerr::update_conflict, oid, 0);
      // As the executor applies it: missing members are made.
      if (!mutator.apply_mutator(record, true)) return cb(kerr::invalid_params, oid, 0);
      store(record);
      cb(kerr::ok, oid, clock);
    });
  }

  void update_object(const auth_token&, const kavrone::any& object, write_callback cb) override {
    writes.push_back("update " + object["name"].to_string());
    later([this, object, cb] {
      const std::uint64_t oid = object["oid"].to_uint64();
      const auto current = object["table"].text() == olvane::service::table_name() ? stored(oid) : std::nullopt;
      if (!current) return cb(kerr::not_exist, oid, 0);
      kavrone::any record = object;
      record["created_logical"] = current->created_logical;
      store(record);
      cb(kerr::ok, oid, clock);
    });
  }

  void delete_object(const auth_token&, const kavrone::any& object, done_callback cb) override {
    writes.push_back("delete " + object["name"].to_string());
    later([this, object, cb] {
      const std::uint64_t oid = object["oid"].to_uint64();
      if (object["table"].text() != olvane::service::table_name() || !stored(oid)) return cb(kerr::not_exist);
      remove(oid);
      cb(kerr::ok);
    });
  }

  void sync(const auth_token&, const std::string& sync_token, sync_callback cb) override {
    if (synced_) {
      waiting_syncs_.push_back(std::move(cb));
      return;
    }
    synced_ = true;
    cb(kerr::ok, sync_token + "+1", kavrone::any::array());
  }

  std::uint64_t next_oid = 5000;
  std::uint64_t next_trash = 90000;
  std::uint64_t clock = 1000;

private:
  void later(std::function<void()> answer) {
    if (hold) {
      held.push_back(std::move(answer));
    } else {
      answer();
    }
  }
  static void apply(const kavrone::any& e) {
    kavrone::any events = kavrone::any::array();
    events.push_back(e);
    olvane::sync::apply(events);
  }

  bool synced_ = false;
  std::vector<sync_callback> waiting_syncs_;
};

}  // namespace olvane::test
