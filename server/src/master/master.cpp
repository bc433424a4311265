#include "master.h"

#include <sstream>

#include "../markers.h"
#include "../options.h"
#include "kavrone/database.h"
#include "kavrone/fs.h"
#include "kavrone/log.h"
#include "kavrone/logical_clock.h"
#include "libolvane/class_setup.h"
#include "libolvane/settings.h"
#include "libolvane/site_key.h"

namespace server {

namespace {

[[maybe_unused]] const bool registered = [] {
  master::master_option();
  return true;
}();
master::factory master_factory;

// The tables whose modified_logical the clock must stay above.
constexpr const char* clocked_tables[] = {"condition_template", "configuration", "host", "job",  "message", "rule",
                                          "service",            "subnet",        "tag",  "user", "trash"};

std::uint64_t highest_logical_clock() {
  auto& db = kavrone::database::manager::instance();
  std::uint64_t highest = 0;
  for (const char* table : clocked_tables) {
    auto stmt = db.select("SELECT MAX(modified_logical) FROM %;", table);
    if (stmt && stmt->advance() == kavrone::database::statement::step_result::row)
      highest = std::max(highest, stmt->column_uint64(0));
  }
  return highest;
}

void set_clock(std::uint64_t value) {
  auto& clock = kavrone::logical_clock::instance();
  if (clock.is_initialized())
    clock.force_reinitialize(value);
  else
    clock.initialize(value);
}

std::string database_error(kavrone::database::manager& db) {
  std::ostringstream text;
  text << db.result_code() << "(" << db.error_string(db.result_code()) << ")";
  return text.str();
}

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
  if (const kavrone::error_t status = olvane::site_key::use_master_key(data_folder); status != kavrone::error_t::ok) {
    KLOG_ERROR("no usable site key in % (set OLVANE_SITE_KEY or mend site.key): the master does not start",
               data_folder);
    fail_construction(status);
    return;
  }
  if (const kavrone::error_t status = setup_database(); status != kavrone::error_t::ok) {
    fail_construction(status);
    return;
  }
  // The master is its own source of objects: it is ready as soon as it is built.
  artifact_is_ready();
}

master::~master() = default;

kavrone::error_t master::open_data_file(const std::string& path) {
  auto& db = kavrone::database::manager::instance();
  if (!db.open(path, database_key())) {
    KLOG_ERROR("database error on open: %", database_error(db));
    return kavrone::error_t::internal_error;
  }
  auto check = db.select("PRAGMA quick_check;");
  const bool checked = check && check->advance() == kavrone::database::statement::step_result::row &&
                       check->column_text(0) == "ok";
  check.reset();
  if (!checked) {
    KLOG_ERROR("database error on quick integrity check: %", database_error(db));
    db.close();
    return kavrone::error_t::database_error;
  }
  const kavrone::expected<int> version = db.version();
  if (!version || version.get() != database_version) {
    KLOG_ERROR("invalid database version %", version ? version.get() : -1);
    db.close();
    return kavrone::error_t::database_error;
  }
  return kavrone::error_t::ok;
}

kavrone::error_t master::setup_database() {
  auto& db = kavrone::database::manager::instance();
  bool fresh = true;
  if (options::demo().is_set()) {
    // Demonstration runs leave every file alone, a data file of an earlier run included.
    if (!db.open(":memory:")) {
      KLOG_ERROR("database error on open: %", database_error(db));
      return kavrone::error_t::internal_error;
    }
  } else {
    const std::string path = (kavrone::path(data_folder) + "data").string();
    fresh = !kavrone::fs::instance().exists(path);
    if (fresh) {
      if (!db.open(path, database_key())) {
        KLOG_ERROR("database error on open: %", database_error(db));
        return kavrone::error_t::internal_error;
      }
    } else if (const kavrone::error_t status = open_data_file(path); status != kavrone::error_t::ok) {
      KLOG_ERROR("data file % left as it is; the master does not start", path);
      return status;
    }
  }
  if (db.exec("PRAGMA foreign_keys = OFF;") != kavrone::error_t::ok) {
    KLOG_ERROR("database error on exec: %, can't turn foreign key constraint off", database_error(db));
    return kavrone::error_t::database_error;
  }
  KLOG_CAT(markers::master, "setting up database tables");
  if (const kavrone::error_t status = olvane::setup_database(); status != kavrone::error_t::ok) return status;
  set_clock(highest_logical_clock());
  if (!fresh) {
    // Before any client is served: what an earlier run left half made goes.
    if (const kavrone::error_t status = run_integrity_checks(); status != kavrone::error_t::ok) return status;
  }
  if (fresh && db.set_version(database_version) != kavrone::error_t::ok) {
    KLOG_ERROR("unable to set the database version: %", database_error(db));
    return kavrone::error_t::database_error;
  }
  if (db.exec("PRAGMA foreign_keys = ON;") != kavrone::error_t::ok) {
    KLOG_ERROR("database error on exec: %, can't turn foreign key constraint on", database_error(db));
    return kavrone::error_t::database_error;
  }
  return kavrone::error_t::ok;
}

kavrone::error_t master::run_integrity_checks() {
  KLOG_CAT(markers::master, "starting database integrity checking...");
  for (const std::string& table : integrity_check_order()) {
    const auto check = integrity_check_handlers.find(table);
    if (check == integrity_check_handlers.end()) {
      KLOG_ERROR("unknown table name %", table);
      return kavrone::error_t::internal_error;
    }
    check->second();
  }
  KLOG_CAT(markers::master, "finished database integrity checking");
  return kavrone::error_t::ok;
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
constexpr auto missing = kavrone::error_t::not_implemented;
}

void master::four11(four11_callback cb) { cb(missing, {}, {}, {}, {}, {}); }
void master::login(const std::string&, const std::string&, const std::string&, const kavrone::machine&,
                   login_callback cb) {
  cb(missing, {}, {});
}
void master::login(const std::string&, const kavrone::machine&, login_callback cb) { cb(missing, {}, {}); }
void master::login(const kavrone::machine&, login_callback cb) { cb(missing, {}, {}); }
void master::login(const olvane::auth_token&, const kavrone::machine&, login_callback cb) { cb(missing, {}, {}); }
void master::login(const olvane::role&, const std::string&, const olvane::version&, const kavrone::machine&,
                   login_callback cb) {
  cb(missing, {}, {});
}
void master::nslookup(const olvane::auth_token&, const dns::dname&, addresses_callback cb) { cb(missing, {}); }
void master::set_admin_password(const olvane::auth_token&, const std::string&, done_callback cb) { cb(missing); }
void master::set_admin_password2(const olvane::auth_token&, const std::string&, const std::string&, done_callback cb) {
  cb(missing);
}
void master::subscribe(const olvane::auth_token&, const std::vector<std::string>&, const std::string&,
                       identifier_callback cb) {
  cb(missing, 0);
}
void master::unsubscribe(const olvane::auth_token&, const std::uint64_t&, done_callback cb) { cb(missing); }
void master::changes(const olvane::auth_token&, const std::string&, const std::string&, const kavrone::any&,
                     identifier_callback cb) {
  cb(missing, 0);
}
void master::cancel_changes(const olvane::auth_token&, const std::uint64_t&, done_callback cb) { cb(missing); }
void master::register_tunnel_provider(const olvane::auth_token&, const std::string&, done_callback cb) { cb(missing); }
void master::unregister_tunnel_provider(const olvane::auth_token&, const std::string&, done_callback cb) {
  cb(missing);
}
void master::tunnel_notification(const olvane::auth_token&, const std::string&, const kavrone::any&,
                                 done_callback cb) {
  cb(missing);
}
void master::tunnel_request(const olvane::auth_token&, const std::string&, const kavrone::any&, value_callback cb) {
  cb(missing, {});
}
void master::create_sync_token(const olvane::auth_token&, const std::vector<std::string>&, const kavrone::ip::address&,
                               const kavrone::location&, text_callback cb) {
  cb(missing, {});
}
void master::sync(const olvane::auth_token&, const std::string&, sync_callback cb) { cb(missing, {}, {}); }
void master::update_sync_token(const olvane::auth_token&, const std::string& sync_token, const bool&,
                               const std::string&, const kavrone::ip::address&, const kavrone::location&,
                               text_callback cb) {
  cb(missing, sync_token);
}
void master::create_object(const olvane::auth_token&, const kavrone::any& object, write_callback cb) {
  executor::create_object(object, std::move(cb));
}
void master::reserve_object(const olvane::auth_token&, const std::string& table, write_callback cb) {
  executor::reserve_object(table, std::move(cb));
}
void master::update_object(const olvane::auth_token&, const kavrone::any& object, const kavrone::any& precondition,
                           const kavrone::any& mutator, write_callback cb) {
  executor::update_object(object, precondition, mutator, std::move(cb));
}
void master::update_object(const olvane::auth_token&, const kavrone::any& object, write_callback cb) {
  executor::update_object(object, std::move(cb));
}
void master::update_objects(const olvane::auth_token&, const kavrone::any& updates, value_callback cb) {
  executor::update_objects(updates, std::move(cb));
}
void master::delete_object(const olvane::auth_token&, const kavrone::any& object, done_callback cb) {
  executor::delete_object(object, std::move(cb));
}
kavrone::promise<std::vector<kavrone::any>> master::archives(const olvane::auth_token&, const std::string& table,
                                                             const std::uint64_t& oid, const time_point& since) {
  return select_archives(table, oid, since);
}
kavrone::promise<std::vector<olvane::revision>> master::revs(const olvane::auth_token&, const std::string& table,
                                                             const std::uint64_t& head, const time_point& since) {
  return executor::revs(table, head, since);
}
void master::update_location(const olvane::auth_token&, const kavrone::location&, done_callback cb) { cb(missing); }
void master::rendezvous(const olvane::auth_token&, const std::string&, const std::string&, rendezvous_callback cb) {
  cb(missing, {}, {});
}
void master::discover(const olvane::auth_token&, const kavrone::uri&, services_callback cb) { cb(missing, {}); }
void master::noop(done_callback cb) { cb(kavrone::error_t::ok); }

}  // namespace server
