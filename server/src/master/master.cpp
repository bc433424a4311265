#include "master.h"

#include <cstdlib>
#include <sstream>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../markers.h"
#include "../options.h"
#include "kavrone/database.h"
#include "kavrone/fs.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/logical_clock.h"
#include "kavrone/runloop.h"
#include "kavrone/rpc_error_detail.h"
#include "libolvane/class_setup.h"
#include "libolvane/settings.h"
#include "libolvane/site_key.h"
#include "tag_manager.h"

namespace server {

// master_database.cpp: the data file's page cache back to its usual size after the start.
void settle_page_cache();

namespace {

[[maybe_unused]] const bool registered = [] {
  master::master_option();
  return true;
}();
master::factory master_factory;

// The master whose start-up integrity pass is running: its removals get their trash entries
// in their own transaction.
master* integrity_pass_owner = nullptr;

}  // namespace

daemon::factory::maker_t master::factory::make() {
  return []() -> daemon& { return *new master(); };
}

daemon::option& master::master_option() {
  static option& o = *new option("--master", 0);
  return o;
}

std::string master::database_key() {
  // Built a character at a time, so that the phrase never stands whole in the program file.
  static constexpr char pieces[] = {'Q', '7', 'v', 'L', '2', 'x', 'N', 'k', 'e', '9', 'R', 'b', 'T', '4',
                                    'w', 'M', 'j', 'H', '6', 'z', 'P', 'c', 'D', '3', 'f', 'Y', 's', '8',
                                    'G', 'u', 'A', '5', 'n'};
  std::ostringstream phrase;
  for (const char c : pieces) phrase << c;
  return olvane::settings::value("OLVANE_DATABASE_KEY", phrase.str());
}

master::master() : daemon(type_t::master, static_cast<olvane::conductor*>(this)) {
  if (construction_status() != kavrone::error_t::ok) return;
  if (dump_option().is_set()) {
    // Reads only the file it is given, before anything of the master's own is made.
    if (const kavrone::error_t status = dump(dump_option().string_at_index(0)); status != kavrone::error_t::ok) {
      fail_construction(status);
      return;
    }
    std::exit(0);
  }
  if (const kavrone::error_t status = olvane::site_key::use_master_key(data_folder); status != kavrone::error_t::ok) {
    KLOG_ERROR("no usable site key in % (set OLVANE_SITE_KEY or mend site.key): the master does not start",
               data_folder);
    fail_construction(status);
    return;
  }
  // Before the first delete of the start (the integrity pass, master pruning, the tidies):
  // every removal must reach the clients as a trash entry.
  setup_trash_handler();
  integrity_pass_owner = this;
  // A data file given up and replaced by a clean one does not stop the start; what does is
  // in construction_status.
  setup_database();
  integrity_pass_owner = nullptr;
  if (construction_status() != kavrone::error_t::ok) return;
  // Before the options that end the process: --set-proxy with --no-run reads the zones too.
  setup_forward_lookup_zones();
  setup_site();
  setup_recurring_tasks();
  // The master is its own source of objects: it is ready as soon as it is built.
  artifact_is_ready();
  // Behind the tasks the start has queued (the service tidy among them) and ahead of the
  // port's last listener: the start's repeated reads of whole tables are over by then.
  kavrone::runloop::shared().dispatch(settle_page_cache);
}

master::~master() {
  olvane::object::deleted_object_handler = nullptr;
  // Its listeners write through this master.
  tag_manager::reset();
}

kavrone::error_t master::run_integrity_checks() {
  KLOG_CAT(markers::master, "starting database integrity checking...");
  for (const std::string& table : integrity_check_order()) {
    const auto check = integrity_check_handlers.find(table);
    if (check == integrity_check_handlers.end()) {
      KLOG_ERROR("unknown table name %", table);
      return kavrone::error_t::internal_error;
    }
    if (integrity_pass_owner == nullptr) {
      check->second();
      continue;
    }
    // A table's removals commit together with their trash entries.
    const kavrone::error_t e = integrity_pass_owner->delete_with_trash([&check] {
      check->second();
      return kavrone::error_t::ok;
    });
    if (e != kavrone::error_t::ok) KLOG_ERROR("integrity check of % not committed, status %", table, e);
  }
  KLOG_CAT(markers::master, "finished database integrity checking");
  return kavrone::error_t::ok;
}

void master::artifact_is_ready() {
  // Readiness happens once: a second call would store the condition templates again and
  // start a second set of timers.
  if (is_ready()) return;
  daemon::artifact_is_ready();
  tag_manager::initialize(*this);
  setup_condition_templates();
  setup_data_sync_subscription();
  // The master's own service; its failures are logged where they happen.
  setup_service(olvane::service::master_type(), [](kavrone::error_t) {});
  // Role services that were not connected when the last master stopped: they get the time
  // an agent or repeater needs to log in again before they are checked and reaped.
  std::vector<olvane::service> agents;
  olvane::service::select_by_type(olvane::service::agent_type(), [&](const olvane::service& s) {
    if (s.status != 0) agents.push_back(s);
  });
  for (const auto& s : agents) {
    schedule_artifact_reaper(s);
    schedule_agent_status_check(s);
  }
  std::vector<olvane::service> repeaters;
  olvane::service::select_by_type(olvane::service::repeater_type(), [&](const olvane::service& s) {
    if (s.status != 0) repeaters.push_back(s);
  });
  for (const auto& s : repeaters) schedule_artifact_reaper(s);
}

void master::setup_complete_bindings() {
  daemon::setup_complete_bindings();
  KLOG_CAT(markers::master, "setting up complete bindings...");
  olvane::conductor::bind(this, olvane::service::master_type(), 9629);
}

void master::create_sync_token(const std::string&, sync_token_completion) {}
void master::request_credentials(const olvane::site&, credentials_completion) {}
void master::request_token(const olvane::site&, token_completion) {}

// --- conductor ------------------------------------------------------------------------------

namespace {

// Whether a mutator or a batch of updates names the member that a role's connections pin: only
// the master's record of the role's login may set it.
bool names_login_certificate(const kavrone::any& request) {
  return kavrone::json::deflate(request).find("certificate_sha256") != std::string::npos;
}

// The digest a service record carries; "" when it has none.
std::string login_certificate_of(const kavrone::any& record) {
  const kavrone::any& value = record["certificate_sha256"];
  return value.is_string() ? value.to_string() : std::string();
}

// Whether `change`, applied to copies of the stored services in turn, would leave any of them
// with another digest than it has: a mutator or a patch that replaces the whole record names
// no member and would still drop it. A change that fails, or one of a service that is not
// stored, is the executor's to refuse.
bool changes_login_certificate(const std::vector<std::pair<std::uint64_t, std::function<bool(kavrone::any&)>>>& steps) {
  std::unordered_map<std::uint64_t, std::pair<std::string, kavrone::any>> records;
  for (const auto& [oid, change] : steps) {
    auto found = records.find(oid);
    if (found == records.end()) {
      kavrone::any stored;
      bool present = false;
      olvane::service::find_by_oid(oid, [&](const olvane::service& s) {
        stored = s.to_any();
        present = true;
      });
      if (!present) return false;
      std::string digest = login_certificate_of(stored);
      found = records.emplace(oid, std::make_pair(std::move(digest), std::move(stored))).first;
    }
    if (!change(found->second.second)) return false;
  }
  for (const auto& [oid, record] : records) {
    if (login_certificate_of(record.second) != record.first) return true;
  }
  return false;
}

}  // namespace

void master::create_object(const olvane::auth_token& token, const kavrone::any& object, write_callback cb) {
  if (const kavrone::error_t refused = check_create(token, object); refused != kavrone::error_t::ok) {
    cb(refused, 0, 0);
    return;
  }
  if (object["table"].text() == olvane::configuration::table_name()) {
    // The site has one configuration: a second is the first.
    if (const std::uint64_t existing = other_configuration(object["oid"].to_uint64()); existing != 0) {
      KLOG_WARNING("second configuration refused: % is the site's", existing);
      cb(kavrone::error_t::already_exists, existing, 0);
      return;
    }
  }
  kavrone::any record = object;
  apply_login_certificate(record);
  executor::create_object(record, std::move(cb));
}
void master::reserve_object(const olvane::auth_token& token, const std::string& table, write_callback cb) {
  if (const kavrone::error_t refused = check_reserve(token, table); refused != kavrone::error_t::ok) {
    cb(refused, 0, 0);
    return;
  }
  if (table == olvane::configuration::table_name()) {
    if (const std::uint64_t existing = other_configuration(0); existing != 0) {
      KLOG_WARNING("second configuration refused: % is the site's", existing);
      cb(kavrone::error_t::already_exists, existing, 0);
      return;
    }
  }
  executor::reserve_object(table, std::move(cb));
}
void master::update_object(const olvane::auth_token& token, const kavrone::any& object,
                           const kavrone::any& precondition, const kavrone::any& mutator, write_callback cb) {
  if (const kavrone::error_t refused = check_mutation(token, object, mutator); refused != kavrone::error_t::ok) {
    cb(refused, 0, 0);
    return;
  }
  const bool service = object["table"].text() == olvane::service::table_name();
  if (names_login_certificate(mutator) ||
      (service && changes_login_certificate({{object["oid"].to_uint64(), [&mutator](kavrone::any& record) {
                                                return mutator.apply_mutator(record, true);
                                              }}}))) {
    KLOG_WARNING("update of % refused: it names certificate_sha256", object["table"].text());
    cb(kavrone::error_t::invalid_params, 0, 0);
    return;
  }
  executor::update_object(object, precondition, mutator, std::move(cb));
}
void master::update_object(const olvane::auth_token& token, const kavrone::any& object, write_callback cb) {
  if (const kavrone::error_t refused = check_update(token, object); refused != kavrone::error_t::ok) {
    cb(refused, 0, 0);
    return;
  }
  kavrone::any record = object;
  apply_login_certificate(record);
  executor::update_object(record, std::move(cb));
}
void master::update_objects(const olvane::auth_token& token, const kavrone::any& updates, value_callback cb) {
  if (const kavrone::error_t refused = check_patches(token, updates); refused != kavrone::error_t::ok) {
    cb(refused, kavrone::any());
    return;
  }
  std::vector<std::pair<std::uint64_t, std::function<bool(kavrone::any&)>>> steps;
  for (const kavrone::any& update : updates) {
    if (update["table"].text() != olvane::service::table_name()) continue;
    steps.emplace_back(update["oid"].to_uint64(),
                       [&patches = update["patches"]](kavrone::any& record) {
                         return patches.is_array() && !record.patch(patches);
                       });
  }
  if (names_login_certificate(updates) || changes_login_certificate(steps)) {
    KLOG_WARNING("batch of updates refused: it names certificate_sha256");
    cb(kavrone::error_t::invalid_params, kavrone::any());
    return;
  }
  executor::update_objects(updates, std::move(cb));
}
void master::delete_object(const olvane::auth_token& token, const kavrone::any& object, done_callback cb) {
  if (const kavrone::error_t refused = check_delete(token, object); refused != kavrone::error_t::ok) {
    cb(refused);
    return;
  }
  if (object["table"].text() == olvane::configuration::table_name()) {
    // Every role reads the site's identity and the administrator's digest from it, and a
    // start would make a new site id.
    KLOG_WARNING("%", configuration_delete_refusal);
    const kavrone::rpc::error_detail detail(kavrone::error_t::invalid_params,
                                            std::string(configuration_delete_refusal));
    cb(kavrone::error_t::invalid_params);
    return;
  }
  executor::delete_object(object, std::move(cb));
}
kavrone::promise<std::vector<kavrone::any>> master::archives(const olvane::auth_token& token, const std::string& table,
                                                             const std::uint64_t& oid, const time_point& since) {
  kavrone::promise<std::vector<kavrone::any>> records = select_archives(table, oid, since);
  if (is_administrator(token)) return records;
  kavrone::promise<std::vector<kavrone::any>> shown;
  records.then(
      [shown](std::vector<kavrone::any>&& list) mutable {
        for (kavrone::any& record : list) hide_secrets(record);
        shown.resolve(std::move(list));
      },
      [shown](std::error_code ec) mutable { shown.reject(ec); });
  return shown;
}
kavrone::promise<std::vector<olvane::revision>> master::revs(const olvane::auth_token& token, const std::string& table,
                                                             const std::uint64_t& head, const time_point& since) {
  kavrone::promise<std::vector<olvane::revision>> revisions = executor::revs(table, head, since);
  if (is_administrator(token)) return revisions;
  kavrone::promise<std::vector<olvane::revision>> shown;
  revisions.then(
      [shown](std::vector<olvane::revision>&& list) mutable {
        for (olvane::revision& revision : list) hide_secrets(revision);
        shown.resolve(std::move(list));
      },
      [shown](std::error_code ec) mutable { shown.reject(ec); });
  return shown;
}
void master::noop(done_callback cb) { cb(kavrone::error_t::ok); }

}  // namespace server
