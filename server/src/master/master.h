#pragma once
// The master role: the daemon that owns the shared object database. Its objects live in the
// encrypted file "data" of its data folder (in memory with --demo), and its own conductor
// answers the binder instead of a remote one. Its executor writes every object: the
// conductor's object methods and history queries forward to it unchanged.
//
// Run-loop thread only.

#include <string>

#include "../daemon.h"
#include "../executor.h"
#include "libolvane/conductor.h"

namespace server {

class master : public daemon, public olvane::conductor, public executor {
public:
  // The schema version this program writes; another version stops the start (older files
  // are upgraded once their upgrades exist).
  static constexpr int database_version = 14;

  class factory : public daemon::factory {
  public:
    factory() : daemon::factory("--master") {}
    maker_t make() override;
  };

  static option& master_option();

  // The conductor's and the executor's name the same type.
  using time_point = olvane::conductor::time_point;

  // The phrase that unlocks the data file: the setting OLVANE_DATABASE_KEY, else the
  // built-in 33-character phrase. The same in every operation that opens a data file.
  static std::string database_key();

  master();
  ~master() override;

  type_t type() const override { return type_t::master; }

  // Opens the data file (creating a new one at version 14) or, with --demo, an in-memory
  // database, and sets up the persistent classes. A file that does not open, unlock or pass
  // the quick check, or that is not at version 14, is left as it is and fails the start. An
  // existing file then gets the integrity pass (run_integrity_checks).
  kavrone::error_t setup_database() override;
  // The daemon's, then the conductor's methods on the RPC manager under the master's type.
  void setup_complete_bindings() override;

  // Every class table's integrity check (executor::integrity_check_order): reservations
  // never finalised and rows that fail their class's check are removed. internal_error when
  // a table has no check.
  static kavrone::error_t run_integrity_checks();

  // The master's role operations do nothing: it is its own source of objects.
  void create_sync_token(const std::string& text, sync_token_completion completion) override;
  void request_credentials(const olvane::site& s, credentials_completion completion) override;
  void request_token(const olvane::site& s, token_completion completion) override;

  // --- conductor: the object methods and the history queries are the executor's; the
  // methods of other Parts answer "not implemented" until they exist.

  void four11(four11_callback cb) override;
  void login(const std::string& name, const std::string& password, const std::string& extra,
             const kavrone::machine& machine, login_callback cb) override;
  void login(const std::string& pin, const kavrone::machine& machine, login_callback cb) override;
  void login(const kavrone::machine& machine, login_callback cb) override;
  void login(const olvane::auth_token& token, const kavrone::machine& machine, login_callback cb) override;
  void login(const olvane::role& role, const std::string& text, const olvane::version& version,
             const kavrone::machine& machine, login_callback cb) override;
  void nslookup(const olvane::auth_token& token, const dns::dname& host, addresses_callback cb) override;
  void set_admin_password(const olvane::auth_token& token, const std::string& password, done_callback cb) override;
  void set_admin_password2(const olvane::auth_token& token, const std::string& current, const std::string& password,
                           done_callback cb) override;
  void subscribe(const olvane::auth_token& token, const std::vector<std::string>& events, const std::string& method,
                 identifier_callback cb) override;
  void unsubscribe(const olvane::auth_token& token, const std::uint64_t& id, done_callback cb) override;
  void changes(const olvane::auth_token& token, const std::string& table, const std::string& method,
               const kavrone::any& value, identifier_callback cb) override;
  void cancel_changes(const olvane::auth_token& token, const std::uint64_t& id, done_callback cb) override;
  void register_tunnel_provider(const olvane::auth_token& token, const std::string& provider, done_callback cb) override;
  void unregister_tunnel_provider(const olvane::auth_token& token, const std::string& provider,
                                  done_callback cb) override;
  void tunnel_notification(const olvane::auth_token& token, const std::string& provider, const kavrone::any& message,
                           done_callback cb) override;
  void tunnel_request(const olvane::auth_token& token, const std::string& provider, const kavrone::any& request,
                      value_callback cb) override;
  void create_sync_token(const olvane::auth_token& token, const std::vector<std::string>& scopes,
                         const kavrone::ip::address& address, const kavrone::location& location,
                         text_callback cb) override;
  void sync(const olvane::auth_token& token, const std::string& sync_token, sync_callback cb) override;
  void update_sync_token(const olvane::auth_token& token, const std::string& sync_token, const bool& add,
                         const std::string& scope, const kavrone::ip::address& address,
                         const kavrone::location& location, text_callback cb) override;
  void create_object(const olvane::auth_token& token, const kavrone::any& object, write_callback cb) override;
  void reserve_object(const olvane::auth_token& token, const std::string& table, write_callback cb) override;
  void update_object(const olvane::auth_token& token, const kavrone::any& object, const kavrone::any& second,
                     const kavrone::any& third, write_callback cb) override;
  void update_object(const olvane::auth_token& token, const kavrone::any& object, write_callback cb) override;
  void update_objects(const olvane::auth_token& token, const kavrone::any& updates, value_callback cb) override;
  void delete_object(const olvane::auth_token& token, const kavrone::any& object, done_callback cb) override;
  kavrone::promise<std::vector<kavrone::any>> archives(const olvane::auth_token& token, const std::string& table,
                                                       const std::uint64_t& oid, const time_point& since) override;
  kavrone::promise<std::vector<olvane::revision>> revs(const olvane::auth_token& token, const std::string& table,
                                                       const std::uint64_t& head, const time_point& since) override;
  void update_location(const olvane::auth_token& token, const kavrone::location& location, done_callback cb) override;
  void rendezvous(const olvane::auth_token& token, const std::string& rendezvous_token, const std::string& path,
                  rendezvous_callback cb) override;
  void discover(const olvane::auth_token& token, const kavrone::uri& uri, services_callback cb) override;
  void noop(done_callback cb) override;

  // The application's object requests, not the conductor's.
  using olvane::application::create_object;
  using olvane::application::create_sync_token;
  using olvane::application::delete_object;
  using olvane::application::login;
  using olvane::application::reserve_object;
  using olvane::application::sync;
  using olvane::application::update_object;

private:
  // Opens the data file at `path` and checks it; see setup_database.
  kavrone::error_t open_data_file(const std::string& path);
};

}  // namespace server
