#pragma once
// A directory provider and a print provider for the tests, the conductor peer and the fuzz
// target: every operation records one line ("<method> <arguments>", passwords and PINs left
// out) and answers from a small fixed directory, so that a round trip shows both directions.
//
// Directory: provider "local" knows alice (oid 42, password "alice-pw", PIN "918273", at
// 127.0.0.1) and bob (oid 43, domain "corp", password "bob-pw") and the groups "staff" and
// "printing"; any other provider knows no one. A wrong password fails with bad password and
// the default user; an unknown name, address or PIN with unknown user. authenticate_user of
// the name "silent" never answers.
// Print: the printers "Lobby" (oid 501) and "Office" (oid 502); printing on a printer named
// "jammed" fails with component failure. With `empty` set there are no printers.
// Header-only, run-loop thread only.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/error.h"
#include "kavrone/ip.h"
#include "libolvane/directory.h"
#include "libolvane/print.h"
#include "libolvane/service.h"
#include "libolvane/user.h"

namespace olvane::test {

// Each operation's line, in call order; `on_call` sees each as it is added.
struct call_log {
  std::vector<std::string> calls;
  std::function<void(const std::string&)> on_call;

  void record(std::string line) {
    if (on_call) on_call(line);
    calls.push_back(std::move(line));
  }
};

class test_directory : public directory::provider, public call_log {
public:
  static user make_user(std::uint64_t oid, const std::string& domain, const std::string& name) {
    const user fresh("local", domain, name, name + " (display)", "guid-" + name);
    kavrone::any record = fresh.to_any();
    record["oid"] = oid;
    return user(oid, record);
  }
  static user alice() { return make_user(42, "", "alice"); }
  static user bob() { return make_user(43, "corp", "bob"); }

  void create_user(const std::string& provider, const user& u, done_callback cb) override {
    record("create_user " + provider + " " + u.name() + " oid=" + std::to_string(u.oid));
    cb(kavrone::error_t::ok);
  }
  void delete_user(const std::string& provider, const user& u, done_callback cb) override {
    record("delete_user " + provider + " " + u.name() + " oid=" + std::to_string(u.oid));
    cb(provider == "local" ? kavrone::error_t::ok : kavrone::error_t::not_exist);
  }
  void lookup_users(const std::string& provider, users_callback cb) override {
    record("lookup_users " + provider);
    if (provider != "local") return cb(kavrone::error_t::ok, {});
    cb(kavrone::error_t::ok, {alice(), bob()});
  }
  void lookup_groups(const std::string& provider, groups_callback cb) override {
    record("lookup_groups " + provider);
    if (provider != "local") return cb(kavrone::error_t::ok, {});
    cb(kavrone::error_t::ok, {"staff", "printing"});
  }
  void lookup_user(const std::string& provider, const std::string& name, user_callback cb) override {
    record("lookup_user " + provider + " " + name);
    answer(provider == "local" && name == "alice", provider == "local" && name == "bob", kavrone::error_t::unknown_user,
           cb);
  }
  void authenticate_user(const std::string& provider, const std::string& name, const std::string& password,
                         user_callback cb) override {
    record("authenticate_user " + provider + " " + name);
    if (name == "silent") return;
    if (provider != "local" || (name != "alice" && name != "bob")) return cb(kavrone::error_t::unknown_user, user());
    answer(name == "alice" && password == "alice-pw", name == "bob" && password == "bob-pw",
           kavrone::error_t::bad_password, cb);
  }
  void authenticate_user_with_address(const std::string& provider, const kavrone::ip::address& address,
                                      user_callback cb) override {
    record("authenticate_user_with_address " + provider + " " + address.to_string());
    answer(provider == "local" && address == kavrone::ip::address::v4_loopback(), false, kavrone::error_t::unknown_user,
           cb);
  }
  void authenticate_user_with_pin(const std::string& provider, const std::string& pin, user_callback cb) override {
    record("authenticate_user_with_pin " + provider);
    answer(provider == "local" && pin == "918273", false, kavrone::error_t::unknown_user, cb);
  }

private:
  static void answer(bool is_alice, bool is_bob, kavrone::error_t otherwise, const user_callback& cb) {
    if (is_alice) return cb(kavrone::error_t::ok, alice());
    if (is_bob) return cb(kavrone::error_t::ok, bob());
    cb(otherwise, user());
  }
};

class test_printers : public print::provider, public call_log {
public:
  bool empty = false;

  static service make_printer(std::uint64_t oid, const std::string& name) {
    return service(oid, name, dns::dname("_ipp._tcp"), 631);
  }

  void printers(printers_callback cb) override {
    record("printers");
    if (empty) return cb(kavrone::error_t::ok, {});
    cb(kavrone::error_t::ok, {make_printer(501, "Lobby"), make_printer(502, "Office")});
  }
  void print(const service& printer, done_callback cb) override {
    record("print " + printer.name + " oid=" + std::to_string(printer.oid));
    cb(printer.name == "jammed" ? kavrone::error_t::component_failure : kavrone::error_t::ok);
  }
};

}  // namespace olvane::test
