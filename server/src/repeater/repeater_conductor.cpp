#include "repeater/repeater.h"

#include <system_error>
#include <utility>
#include <vector>

#include "libdns/resolver.h"
#include "libolvane/configuration.h"
#include "libolvane/version.h"

namespace server {

using kavrone::error_t;

// --- answered here -------------------------------------------------------------------------------

void repeater::four11(four11_callback cb) {
  // From this repeater's own copy of the configuration: the clients of its network may not reach
  // the master at all.
  olvane::configuration::instance([&cb](const olvane::configuration& c) {
    cb(error_t::ok, c.site_id, c.site_name(), c.site_url, c.default_location, olvane::version::current());
  });
}

void repeater::nslookup(const olvane::auth_token&, const dns::dname& host, addresses_callback cb) {
  dns::resolver::instance().query(host, dns::type_t::a, dns::class_in, dns::flags_t::none,
                                  [cb = std::move(cb)](dns::rcode_t code, const dns::records_t& records, bool) {
                                    if (code != dns::rcode_t::ok) {
                                      cb(error_t::not_exist, {});
                                      return;
                                    }
                                    std::vector<kavrone::ip::address> found;
                                    for (const auto& record : records) {
                                      if (!record) continue;
                                      if (const kavrone::ip::address* a = record->address()) found.push_back(*a);
                                    }
                                    cb(error_t::ok, found);
                                  });
}

// The master keeps no locations it could be told of either: refused at once, so that the caller
// does not wait for an answer that would never come.
void repeater::update_location(const olvane::auth_token&, const kavrone::location&, done_callback cb) {
  cb(error_t::not_implemented);
}

void repeater::noop(done_callback cb) { cb(error_t::ok); }

// --- relayed to the master -----------------------------------------------------------------------
//
// Each relay waits in the application's get() until the repeater holds its connection and login,
// then hands the master's reply, an error included, to the caller untouched. get() itself ends a
// wait that outlasts the RPC request time-out with network error.

template <class F>
void repeater::relay(F call) {
  get([call = std::move(call)](olvane::conductor& master, const olvane::auth_token& own) mutable {
    call(master, own);
  });
}

template <class T, class F>
kavrone::promise<T> repeater::relay_promise(F call) {
  kavrone::promise<T> out;
  relay([out, call = std::move(call)](olvane::conductor& master, const olvane::auth_token&) mutable {
    call(master).then([out](T&& value) mutable { out.resolve(std::move(value)); },
                      [out](std::error_code failure) mutable { out.reject(failure); });
  });
  return out;
}

// The administrator password is the site's: the master is asked with the repeater's own token (the
// binding has already checked the caller's at this end).
void repeater::set_admin_password(const olvane::auth_token&, const std::string& password, done_callback cb) {
  relay([password, cb = std::move(cb)](olvane::conductor& master, const olvane::auth_token& own) {
    master.set_admin_password(own, password, cb);
  });
}

void repeater::set_admin_password2(const olvane::auth_token&, const std::string& current, const std::string& password,
                                   done_callback cb) {
  relay([current, password, cb = std::move(cb)](olvane::conductor& master, const olvane::auth_token& own) {
    master.set_admin_password2(own, current, password, cb);
  });
}

// Object writes and histories go with the caller's own token: the master decides what the caller
// may do, never the repeater.
void repeater::create_object(const olvane::auth_token& token, const kavrone::any& object, write_callback cb) {
  relay([token, object, cb = std::move(cb)](olvane::conductor& master, const olvane::auth_token&) {
    master.create_object(token, object, cb);
  });
}

void repeater::reserve_object(const olvane::auth_token& token, const std::string& table, write_callback cb) {
  relay([token, table, cb = std::move(cb)](olvane::conductor& master, const olvane::auth_token&) {
    master.reserve_object(token, table, cb);
  });
}

void repeater::update_object(const olvane::auth_token& token, const kavrone::any& object, const kavrone::any& second,
                             const kavrone::any& third, write_callback cb) {
  relay([token, object, second, third, cb = std::move(cb)](olvane::conductor& master, const olvane::auth_token&) {
    master.update_object(token, object, second, third, cb);
  });
}

void repeater::update_object(const olvane::auth_token& token, const kavrone::any& object, write_callback cb) {
  relay([token, object, cb = std::move(cb)](olvane::conductor& master, const olvane::auth_token&) {
    master.update_object(token, object, cb);
  });
}

void repeater::update_objects(const olvane::auth_token& token, const kavrone::any& updates, value_callback cb) {
  relay([token, updates, cb = std::move(cb)](olvane::conductor& master, const olvane::auth_token&) {
    master.update_objects(token, updates, cb);
  });
}

void repeater::delete_object(const olvane::auth_token& token, const kavrone::any& object, done_callback cb) {
  relay([token, object, cb = std::move(cb)](olvane::conductor& master, const olvane::auth_token&) {
    master.delete_object(token, object, cb);
  });
}

kavrone::promise<std::vector<kavrone::any>> repeater::archives(const olvane::auth_token& token,
                                                               const std::string& table, const std::uint64_t& oid,
                                                               const time_point& since) {
  return relay_promise<std::vector<kavrone::any>>(
      [token, table, oid, since](olvane::conductor& master) { return master.archives(token, table, oid, since); });
}

kavrone::promise<std::vector<olvane::revision>> repeater::revs(const olvane::auth_token& token,
                                                               const std::string& table, const std::uint64_t& head,
                                                               const time_point& since) {
  return relay_promise<std::vector<olvane::revision>>(
      [token, table, head, since](olvane::conductor& master) { return master.revs(token, table, head, since); });
}

}  // namespace server
