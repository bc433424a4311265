// The master's machine login and the host records of the machines that log in.
//
// An agent or a repeater logs in with "/conductor/login_root" after its binder connected.
// Its text must prove the site key over the TLS session that carried it (site_key.h): without
// that check any caller would get an administrator token. The key itself never travels, and
// a relay between role and master cannot pass the proof on: the role took the relay's
// certificate for the master's, and the master checks against the certificate its own
// session presented. Only a peer on this machine may log in without TLS. The proof is
// compared in constant time and never logged. A login that passes gets the token of its
// host object (made on its first login), its role service records the certificate the role
// named and is marked reachable while the connection that carried the login stays open.

#include <chrono>
#include <memory>
#include <utility>

#include "../markers.h"
#include "kavrone/connection.h"
#include "kavrone/log.h"
#include "kavrone/notification.h"
#include "kavrone/rpc.h"
#include "kavrone/tls.h"
#include "kavrone/uuid.h"
#include "libolvane/host.h"
#include "libolvane/site_key.h"
#include "libolvane/user.h"
#include "master.h"

namespace server {

using kavrone::error_t;

namespace {

// The connection that carried the request being served, when it has one that is still
// open (one request per HTTP POST has none).
std::shared_ptr<kavrone::connection> requesting_connection() {
  const auto* origin = kavrone::rpc::manager::shared().current_origin();
  if (origin == nullptr) return nullptr;
  auto connection = origin->connection.lock();
  if (!connection || !connection->connected()) return nullptr;
  return connection;
}

// The certificate digest (Ds) that a role's proof must cover for the request being served:
// the certificate this end presented in the request's own TLS session, never the process's,
// which a relay could have shown the role while presenting another. Without such a session
// (a clear WebSocket, one request per HTTP POST) only a peer on this machine may log in, with
// no digest; a call from inside the process (no origin) is on this machine too. False, with
// the reason in `refused`, when the login cannot pass whatever its text.
bool login_server_digest(std::string& server_sha256, std::string& refused) {
  server_sha256.clear();
  const auto* origin = kavrone::rpc::manager::shared().current_origin();
  if (origin == nullptr) return true;
  if (const auto connection = origin->connection.lock()) {
    if (const auto* tls = dynamic_cast<const kavrone::tls::filter*>(connection->socket().find_filter("tls"))) {
      server_sha256 = tls->own_certificate_sha256();
      if (server_sha256.empty()) refused = "its TLS session presented no certificate";
      return !server_sha256.empty();
    }
  }
  if (olvane::on_this_machine(origin->peer.address)) return true;
  refused = "no TLS session from " + origin->peer.to_string();
  return false;
}

// The peer of the request being served, for the refusal's line.
std::string requesting_peer() {
  const auto* origin = kavrone::rpc::manager::shared().current_origin();
  return origin != nullptr ? origin->peer.to_string() : std::string("this process");
}

// Whether `s` is a service of machine `m`, as find_on_machine matches them: one of the
// machine's MAC addresses, or the machine's host name.
bool offered_by(const olvane::service& s, const kavrone::machine& m) {
  for (const auto& n : m.nifs()) {
    if (n.mac_address.bytes() == kavrone::mac::address::bytes_t{}) continue;
    for (const auto& mac : s.mac_addresses) {
      if (mac.bytes() == n.mac_address.bytes()) return true;
    }
  }
  return s.host == dns::dname(m.name() + olvane::service::host_suffix());
}

// The machine parts of two records, field by field.
bool same_machine_record(const kavrone::machine& a, const kavrone::machine& b) { return a.to_any() == b.to_any(); }

bool is_empty(const kavrone::uri& u) { return u.scheme.empty() && u.host.empty() && u.path.empty(); }

// The refusal of every login the master does not serve.
void refuse(const olvane::conductor::login_callback& cb) {
  cb(error_t::permission_denied, olvane::auth_token(), olvane::user());
}

}  // namespace

void master::login(const std::string&, const std::string&, const std::string&, const kavrone::machine&,
                   login_callback cb) {
  refuse(cb);
}
void master::login(const std::string&, const kavrone::machine&, login_callback cb) { refuse(cb); }
void master::login(const kavrone::machine&, login_callback cb) { refuse(cb); }
void master::login(const olvane::auth_token&, const kavrone::machine&, login_callback cb) { refuse(cb); }

void master::login(const olvane::role& role_type, const std::string& text, const olvane::version& version,
                   const kavrone::machine& machine, login_callback cb) {
  const std::string key = kavrone::uuid().to_string("-");
  olvane::auth_token token;
  if (role_type != olvane::role::repeater && role_type != olvane::role::agent) {
    cb(error_t::ok, token, olvane::user());
    return;
  }
  // Before anything is made or recorded: a login that fails leaves no trace but this line,
  // which names the machine and the peer, never the text.
  std::string server_sha256, own_sha256, refused;
  if (!login_server_digest(server_sha256, refused)) {
    KLOG_WARNING("machine login of % (%) refused: %", machine.display_name(), role_type, refused);
    refuse(cb);
    return;
  }
  if (!olvane::site_key::check_login_proof(text, server_sha256, own_sha256)) {
    KLOG_WARNING("machine login of % (%) from % refused: no proof of the site key for this session",
                 machine.display_name(), role_type, requesting_peer());
    refuse(cb);
    return;
  }
  const dns::dname& role_service_type =
      role_type == olvane::role::repeater ? olvane::service::repeater_type() : olvane::service::agent_type();
  KLOG_CAT(markers::master, "type: %, version: %, machine = %", role_type, version, machine.display_name());

  std::uint64_t host_oid = 0;
  setup_host(role_type, text, version, machine, host_oid, {}, kavrone::uri(), false);
  make_auth_token(host_oid, kavrone::any(), token);

  // A login with no connection to follow (one HTTP POST) gets its token but marks nothing:
  // nothing would ever mark its service offline again.
  if (auto connection = requesting_connection()) {
    // The service is the machine's while any of its login connections is open: a second
    // connection, or an old one whose close comes late, must not take it offline (and so
    // have it reaped) under a connected role.
    const std::uint64_t service_oid = mark_role_services(role_service_type, machine, 0, true, &own_sha256);
    if (service_oid != 0) ++m_open_role_connections[service_oid];
    kavrone::notification::shared().subscribe(
        kavrone::notification::local_resource(), connection->source_oid(), kavrone::connection::close_event,
        [this, key, role_type, role_service_type, service_oid, machine_copy = machine](const kavrone::any&) {
          bool last = true;
          if (const auto open = m_open_role_connections.find(service_oid); open != m_open_role_connections.end()) {
            last = --open->second == 0;
            if (last) m_open_role_connections.erase(open);
          }
          if (last) {
            mark_role_services(role_service_type, machine_copy, static_cast<std::int32_t>(error_t::offline), false,
                               nullptr);
          } else {
            KLOG_CAT(markers::master, "connection closed for % on host %, others still open", service_oid,
                     machine_copy.name());
          }
          auto found = m_connections.find(key);
          if (found != m_connections.end()) {
            KLOG_CAT(markers::master, "connection entry for % (uuid=%) found, erasing", role_type, key);
            // Erasing releases the subscription that runs this handler: keep it to the end.
            connection_entry gone = std::move(found->second);
            m_connections.erase(found);
          }
          return false;
        },
        [this, key, role_type, token, source = connection->source_oid(), own_sha256, role_service_type,
         machine](kavrone::scoped_operation op) {
          KLOG_CAT(markers::master, "connection entry for % (uuid=%) created", role_type, key);
          m_connections.emplace(key,
                                connection_entry{std::move(op), token, source, own_sha256, role_service_type, machine});
        });
  }
  if (const auto* origin = kavrone::rpc::manager::shared().current_origin()) remember_caller(*origin, token);
  cb(error_t::ok, token, olvane::user());
}

const master::connection_entry* master::login_of(const kavrone::rpc::manager::origin* origin) const {
  const auto connection = origin != nullptr ? origin->connection.lock() : nullptr;
  if (!connection) return nullptr;
  for (const auto& [key, entry] : m_connections) {
    if (entry.connection == connection->source_oid()) return &entry;
  }
  return nullptr;
}

std::string master::login_certificate(const kavrone::rpc::manager::origin* origin) const {
  const connection_entry* login = login_of(origin);
  return login != nullptr ? login->certificate_sha256 : std::string();
}

void master::apply_login_certificate(kavrone::any& record) const {
  const kavrone::any& view = record;
  if (view["table"].text() != olvane::service::table_name()) return;
  static constexpr std::string_view member = "certificate_sha256";
  const std::uint64_t oid = view["oid"].to_uint64();
  // A record without a type is no role's (and the executor refuses it).
  const bool typed = view["type"].is_array() && view["type"].size() > 0;
  const olvane::service requested = typed ? olvane::service(oid, view) : olvane::service(oid, "", dns::dname(), 0);
  const connection_entry* login = login_of(kavrone::rpc::manager::shared().current_origin());
  if (login != nullptr && !login->certificate_sha256.empty() && requested.type == login->role_service_type &&
      offered_by(requested, login->machine)) {
    record[member] = login->certificate_sha256;
    return;
  }
  // What a role's connections pin is the master's record of its login: no write names it.
  std::string stored;
  if (oid != 0) {
    olvane::service::find_by_oid(oid, [&](const olvane::service& s) { stored = s.certificate_sha256(); });
  }
  if (!stored.empty()) {
    record[member] = stored;
  } else if (view.is_member(member)) {
    record.erase(member);
  }
}

std::uint64_t master::mark_role_services(const dns::dname& type, const kavrone::machine& machine, std::int32_t status,
                                         bool opened, const std::string* certificate_sha256) {
  std::uint64_t marked = 0;
  find_machine_services(type, machine, [&](olvane::service& s) {
    marked = s.oid;
    if (opened) {
      KLOG_CAT(markers::master, "connection opened for %,%(%) on host %", s.name, s.type, s.oid, machine.name());
    } else {
      KLOG_CAT(markers::master, "connection closed for %,% (oid=%) on host %", s.name, s.type, s.oid, machine.name());
    }
    s.set_status(status);
    if (certificate_sha256 != nullptr) s.set_certificate_sha256(*certificate_sha256);
    save_object(s, true);
    if (type == olvane::service::repeater_type()) {
      olvane::service::select_by_name_and_type(s.name, olvane::service::legacy_type(), [&](const olvane::service& found) {
        olvane::service legacy = found;
        legacy.set_status(status);
        save_object(legacy, true);
      });
    }
    // A role that is back ends the checks its absence started.
    if (opened && (s.type == olvane::service::agent_type() || s.type == olvane::service::repeater_type())) {
      cancel_artifact_reaper(s.oid);
      if (s.type == olvane::service::agent_type()) cancel_agent_status_check(s.oid);
    }
    return true;
  });
  return marked;
}

bool master::find_machine_services(const dns::dname& type, const kavrone::machine& machine,
                                   const std::function<bool(olvane::service&)>& f) {
  const olvane::query_result found = olvane::service::find_on_machine(type, machine, [&](const olvane::service& s) {
    olvane::service copy = s;
    return f(copy);
  });
  return found.delivered > 0;
}

error_t master::make_auth_token(std::uint64_t oid, const kavrone::any&, olvane::auth_token& token) {
  token.user = oid;
  token.administrator = true;
  token.address = kavrone::ip::address::v4_any();
  token.subnet = kavrone::ip::address::v4_any();
  // A token that expired at issue would be refused at its first use.
  const std::int64_t lifetime_s = std::chrono::duration_cast<std::chrono::seconds>(machine_token_lifetime).count();
  token.expiration_date = olvane::auth_token::now() + lifetime_s * olvane::auth_token::ticks_per_second;
  return error_t::ok;
}

void master::with_machine_token(std::function<void(const olvane::auth_token&)> f) {
  std::uint64_t own = 0;
  olvane::host::with_local([&own](const olvane::host& h) { own = h.oid; });
  olvane::auth_token token;
  make_auth_token(own, kavrone::any(), token);
  f(token);
}

error_t master::setup_host(olvane::application_type_t role_type, const std::string&, const olvane::version&,
                           const kavrone::machine& machine, std::uint64_t& oid,
                           const std::vector<kavrone::ip::address>& listen_addresses, const kavrone::uri& proxy,
                           bool force) {
  oid = 0;
  bool found = false;
  olvane::host current;
  olvane::object::for_each<olvane::host>([&](const olvane::host& stored) {
    if (found || !(stored == machine)) return;
    found = true;
    current = stored;
    olvane::host& h = current;
    // The update of a known host.
    KLOG_CAT(markers::master, "found host %", h.name());
    oid = h.oid;
    const bool unchanged = same_machine_record(h, machine) && listen_addresses.empty() && is_empty(proxy) &&
                           h.state() != olvane::host::state_t::offline && !force;
    if (unchanged) return;
    KLOG_CAT(markers::master, "host % has changed", h.name());
    h = machine;
    h.changed = true;
    if (!listen_addresses.empty()) h.set_legacy_listen_addresses(listen_addresses);
    if (!is_empty(proxy) && !(proxy == h.proxy())) h.set_proxy(proxy);
    if (h.state() == olvane::host::state_t::offline) {
      KLOG_CAT(markers::master, "setting % to status %", h.name(), static_cast<int>(olvane::host::state_t::ok));
      h.set_state(olvane::host::state_t::ok);
    }
    save_object(h, force).then([](kavrone::any&&) {},
                               [name = h.name()](std::error_code) { KLOG_ERROR("unable to save host %", name); });
  });
  if (found) {
    // The master's own host as it now stands: its handlers set up the network and the proxy.
    if (role_type == olvane::role::master && machine == kavrone::machine::self()) host_was_created(current);
    return error_t::ok;
  }

  KLOG_CAT(markers::master, "creating host %", machine.name());
  olvane::host h(machine);
  if (!listen_addresses.empty()) h.set_legacy_listen_addresses(listen_addresses);
  if (!is_empty(proxy) && !(proxy == h.proxy())) h.set_proxy(proxy);
  h.changed = true;
  save_object(h, false).then([](kavrone::any&&) {},
                             [name = h.name()](std::error_code) { KLOG_ERROR("unable to save host %", name); });
  oid = h.oid;
  return error_t::ok;
}

}  // namespace server
