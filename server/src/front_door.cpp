// The front door of the role port: listeners, the plain-or-TLS choice, the TLS identity, the
// front door's own bindings and documents.

#include "front_door.h"

#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>

#include "kavrone/fs.h"
#include "kavrone/http_connection.h"
#include "kavrone/http_server.h"
#include "kavrone/json.h"
#include "kavrone/rpc.h"
#include "kavrone/runloop.h"
#include "libdns/txt.h"
#include "libolvane/configuration.h"
#include "libolvane/settings.h"
#include "libolvane/version.h"
#include "markers.h"

namespace server::front {

using kavrone::error_t;
namespace http = kavrone::http;
namespace tcp = kavrone::ip::tcp;

kavrone::log::marker& marker() { return markers::daemon; }

// ---------------------------------------------------------------------------------------------
// TLS identity

namespace {

struct bio_free {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct x509_free {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
struct pkey_free {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};

bool read_file(const std::string& file, std::string& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

kavrone::buffer to_der_certificate(X509* certificate) {
  unsigned char* der = nullptr;
  const int size = i2d_X509(certificate, &der);
  if (size <= 0) return {};
  kavrone::buffer out(der, static_cast<std::uint64_t>(size), static_cast<std::uint64_t>(size));
  OPENSSL_free(der);
  return out;
}

}  // namespace

error_t load_identity(const std::string& chain_file, const std::string& key_file, kavrone::tls::identity& out) {
  std::string chain_text;
  std::string key_text;
  if (!read_file(chain_file, chain_text) || !read_file(key_file, key_text)) return error_t::not_exist;

  kavrone::tls::identity loaded;
  std::unique_ptr<BIO, bio_free> chain_bio(BIO_new_mem_buf(chain_text.data(), static_cast<int>(chain_text.size())));
  if (!chain_bio) return error_t::no_memory;
  while (true) {
    std::unique_ptr<X509, x509_free> certificate(PEM_read_bio_X509(chain_bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) break;
    kavrone::buffer der = to_der_certificate(certificate.get());
    if (der.size() == 0) return error_t::invalid_params;
    loaded.chain.push_back(std::move(der));
  }
  if (loaded.chain.empty()) return error_t::invalid_params;

  std::unique_ptr<BIO, bio_free> key_bio(BIO_new_mem_buf(key_text.data(), static_cast<int>(key_text.size())));
  if (!key_bio) return error_t::no_memory;
  // No passphrase callback: an encrypted key file is refused rather than prompted for.
  std::unique_ptr<EVP_PKEY, pkey_free> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return error_t::invalid_params;
  // The traditional form of an RSA key is PKCS#1, the form the runtime takes.
  unsigned char* der = nullptr;
  const int size = i2d_PrivateKey(key.get(), &der);
  if (size <= 0) return error_t::invalid_params;
  loaded.key = kavrone::buffer(der, static_cast<std::uint64_t>(size), static_cast<std::uint64_t>(size));
  OPENSSL_clear_free(der, static_cast<std::size_t>(size));
  out = std::move(loaded);
  return error_t::ok;
}

error_t setup_tls() {
  KLOG_CAT(marker(), "setting up tls...");
  const std::string chain_file = olvane::settings::value(chain_setting, "");
  const std::string key_file = olvane::settings::value(key_setting, "");
  if (!chain_file.empty() || !key_file.empty()) {
    kavrone::tls::identity named;
    error_t status = load_identity(chain_file, key_file, named);
    if (status == error_t::ok) status = kavrone::tls::use_server_cert(named.chain, named.key);
    if (status == error_t::ok) return status;
    KLOG_ERROR("unable to use the tls identity of % and % (%); using the installation's own", chain_file,
               key_file, status);
  }
  // An installation without an identity makes and saves it now, so that it exists from the
  // first start on. One that has it reads it on the first handshake, or once the port answers
  // (daemon::launch): a start is not kept from answering by the parse of a key.
  const kavrone::path saved = kavrone::tls::identity_file();
  if (!saved.empty() && kavrone::fs::instance().exists(saved)) return error_t::ok;
  if (kavrone::tls::server_certificate_pem().empty()) {
    KLOG_ERROR("no tls identity");
    return error_t::component_failure;
  }
  return error_t::ok;
}

// ---------------------------------------------------------------------------------------------
// listeners

bool usable_address(const kavrone::machine::nif& nif) {
  const auto& a = nif.ip_address;
  if ((nif.flags & kavrone::machine::nif::up) == 0) return false;
  if (a == kavrone::ip::address::v4_any() || a == kavrone::ip::address::v6_any()) return false;
  if (a.type() == kavrone::ip::address::type_t::none) return false;
  return !a.is_link_local_v4() && !a.is_link_local_v6();
}

namespace {

acceptor_list::iterator find_acceptor(acceptor_list& list, const tcp::acceptor* identity) {
  return std::find_if(list.begin(), list.end(), [identity](const auto& a) { return a.get() == identity; });
}

// Removing an acceptor from inside its own callback would destroy the callback while it runs:
// the last reference goes from the loop.
void release_later(std::shared_ptr<tcp::acceptor> acceptor) {
  kavrone::runloop::shared().dispatch([acceptor = std::move(acceptor)]() mutable { acceptor.reset(); });
}

}  // namespace

void listen_http(acceptor_list& list, std::shared_ptr<tcp::acceptor> acceptor, const kavrone::ip::endpoint& where,
                 std::function<void(error_t)> done) {
  const tcp::acceptor* identity = acceptor.get();
  // The completion holds its acceptor: a later set-up that removes it from the list meanwhile
  // must still hear its result (the acceptor would drop a queued completion as it goes).
  acceptor->bind(where, [&list, identity, held = acceptor, where, done = std::move(done)](error_t status) mutable {
    auto entry = find_acceptor(list, identity);
    if (entry == list.end()) {
      KLOG_ERROR("unable to find % in acceptor list", where.to_string());
      release_later(std::move(held));
      done(error_t::internal_error);
      return;
    }
    held.reset();
    if (status != error_t::ok) {
      KLOG_ERROR("unable to bind tcp/%", where.to_string());
      release_later(*entry);
      list.erase(entry);
      done(status);
      return;
    }
    // A listen refused after a good bind (another socket took the port in between) reaches the
    // handler before accept returns: the endpoint is then not ready.
    auto starting = std::make_shared<bool>(true);
    auto refused = std::make_shared<bool>(false);
    // Every connection gets keep-alive from the listening socket, none sets it itself.
    if (const int err = (*entry)->set_keepalive(true); err != 0) {
      KLOG_ERROR("unable to set keep-alive on tcp/% (%)", where.to_string(), err);
    }
    (*entry)->accept(listen_backlog, [starting, refused](error_t accepted, tcp::socket peer) {
      if (accepted != error_t::ok) {
        if (*starting) *refused = true;
        return;
      }
      accept_connection(std::move(peer));
    });
    *starting = false;
    if (*refused) {
      KLOG_ERROR("unable to listen on tcp/%", where.to_string());
      entry = find_acceptor(list, identity);
      if (entry != list.end()) {
        release_later(*entry);
        list.erase(entry);
      }
      done(error_t::network_error);
      return;
    }
    done(error_t::ok);
  });
  list.push_back(std::move(acceptor));
}

namespace {

struct listener_step {
  acceptor_list& list;
  std::uint16_t port;
  std::vector<kavrone::machine::nif> nifs;
  std::function<void()> done;
  std::size_t next = 0;
};

void open_next(const std::shared_ptr<listener_step>& step) {
  while (step->next < step->nifs.size()) {
    const kavrone::machine::nif& nif = step->nifs[step->next++];
    if (!usable_address(nif)) continue;
    const kavrone::ip::endpoint where(nif.ip_address, step->port);
    // A listener kept from the last set-up is never bound twice; an address that appears
    // twice among the interfaces is bound once.
    const bool held = std::any_of(step->list.begin(), step->list.end(),
                                  [&where](const auto& a) { return a->name() == where; });
    if (held) continue;
    KLOG_CAT(marker(), "setting up tcp/%", where.to_string());
    listen_http(step->list, std::make_shared<tcp::acceptor>(), where, [step, where](error_t status) {
      if (status != error_t::ok) {
        KLOG_ERROR("tcp/% is not ready", where.to_string());
      } else {
        // Said without a marker: it is how an administrator learns the port of a group.
        KLOG_INFO("tcp/% is ready", where.to_string());
      }
      open_next(step);
    });
    return;
  }
  auto done = std::move(step->done);
  if (done) done();
}

}  // namespace

void open_listeners(acceptor_list& list, std::uint16_t port, std::vector<kavrone::machine::nif> nifs,
                    std::function<void()> done) {
  KLOG_CAT(marker(), "setting up http...");
  // A listener whose address is still usable stays as it is: closing it would refuse the
  // clients of the gap and reset the connections waiting in its backlog, and the system
  // reports changes (a carrier, an address's lifetime, another interface) that leave it as
  // it was.
  const auto still_usable = [&nifs, port](const kavrone::ip::endpoint& bound) {
    return bound.port == port && std::any_of(nifs.begin(), nifs.end(), [&bound](const kavrone::machine::nif& nif) {
             return usable_address(nif) && nif.ip_address == bound.address;
           });
  };
  for (auto it = list.begin(); it != list.end();) {
    const kavrone::ip::endpoint bound = (*it)->name();
    if (bound.address.is_loopback() || still_usable(bound)) {
      ++it;
      continue;
    }
    KLOG_CAT(marker(), "removing tcp/%", bound.to_string());
    it = list.erase(it);
  }
  auto step = std::make_shared<listener_step>(listener_step{list, port, std::move(nifs), std::move(done)});
  open_next(step);
}

error_t listeners_result(const acceptor_list& list) {
  if (list.empty()) {
    KLOG_ERROR("unable to create listen sockets");
    return error_t::internal_error;
  }
  const bool loopback_only =
      std::all_of(list.begin(), list.end(), [](const auto& a) { return (a->name().address).is_loopback(); });
  if (loopback_only) KLOG_WARNING("only listening on loopback device");
  return error_t::ok;
}

// ---------------------------------------------------------------------------------------------
// the first bytes of a connection

namespace {

std::atomic<std::int64_t> silence_ms{30000};

using clock = std::chrono::steady_clock;

// Connections accepted and not yet handed to the HTTP server, by a number of our own: the
// table owns each socket until its first three bytes have come.
struct waiting_connection {
  tcp::socket socket;
  kavrone::ip::endpoint peer;
  kavrone::buffer head;
  clock::time_point accepted_at = clock::now();
  // Its first bytes began a TLS handshake, which waits in the handshake queue with them.
  bool encrypted = false;

  waiting_connection(tcp::socket s, kavrone::ip::endpoint p) : socket(std::move(s)), peer(std::move(p)) {}
};

// Ordered by number, which is the order of the accepts: the first is the first to fall silent
// for the limit, whatever the limit is when it is looked at.
std::map<std::uint64_t, std::unique_ptr<waiting_connection>>& waiting() {
  static auto* const table = std::make_unique<std::map<std::uint64_t, std::unique_ptr<waiting_connection>>>().release();
  return *table;
}

std::uint64_t next_number = 0;

// One timer for every waiting connection, set for the first of them (a timer each cost every
// connection a run-loop event to make, start, stop and close).
struct silence_sweep {
  kavrone::runloop::event* timer = nullptr;
  bool armed = false;
  clock::time_point due;
};
silence_sweep sweep;

void drop_stale(std::uint64_t number) {
  auto entry = waiting().find(number);
  if (entry == waiting().end()) return;
  KLOG_CAT(marker(), "garbage collecting stale http connection from %", entry->second->peer.to_string());
  // Destroying the socket closes the connection.
  waiting().erase(entry);
}

void drop_silent() {
  const auto limit = std::chrono::milliseconds(silence_ms.load());
  const auto now = clock::now();
  while (!waiting().empty() && waiting().begin()->second->accepted_at + limit <= now) {
    drop_stale(waiting().begin()->first);
  }
}

void arm_sweep() {
  if (waiting().empty()) return;
  const auto due = waiting().begin()->second->accepted_at + std::chrono::milliseconds(silence_ms.load());
  if (sweep.armed && sweep.due <= due) return;
  auto& loop = kavrone::runloop::shared();
  if (sweep.timer == nullptr && (sweep.timer = loop.create(std::uint64_t{0})) == nullptr) return;
  const auto wait = std::max(std::chrono::ceil<std::chrono::milliseconds>(due - clock::now()), std::chrono::milliseconds(0));
  sweep.armed = true;
  sweep.due = due;
  loop.schedule(sweep.timer, static_cast<std::uint64_t>(wait.count()), [](kavrone::runloop::event* ev) {
    kavrone::runloop::shared().suspend(ev);
    sweep.armed = false;
    drop_silent();
    arm_sweep();
  });
}

// The waiting connection leaves the table for the HTTP server, behind a TLS filter when its
// first bytes were no plain request.
std::shared_ptr<http::connection> hand_to_server(
    std::map<std::uint64_t, std::unique_ptr<waiting_connection>>::iterator entry) {
  tcp::socket s = std::move(entry->second->socket);
  const kavrone::ip::endpoint peer = entry->second->peer;
  const bool encrypted = entry->second->encrypted;
  waiting().erase(entry);
  s.set_raw_recv_handler(nullptr);
  s.set_recv_handler(nullptr);
  if (encrypted) s.push(kavrone::tls::filter::create(kavrone::tls::role_t::server, kavrone::tls::verify::none()));
  return http::server::instance().adopt(std::move(s), [peer](const kavrone::any&) {
    KLOG_CAT(marker(), "closed http connection from %", peer.to_string());
  });
}

// Handshakes begin one a turn of the loop. Begun where its client hello is read, each ran
// among the requests of connections already open, and a burst of new connections put all
// its key exchanges (a third of a millisecond each) ahead of them: the 99th percentile of a
// request's wait through TLS was 6-10 times nginx's, which accepts one connection a turn.
// The turn is told by a datagram socket's writability, which every poll reports.

struct handshake_queue {
  std::deque<std::uint64_t> numbers;
  int socket = -1;
  kavrone::runloop::event* turn = nullptr;
  bool active = false;
};
handshake_queue handshakes;

void begin_next_handshake() {
  while (!handshakes.numbers.empty()) {
    const std::uint64_t number = handshakes.numbers.front();
    handshakes.numbers.pop_front();
    const auto entry = waiting().find(number);
    if (entry == waiting().end()) continue;  // it ended while it waited
    KLOG_CAT(marker(), "upgrading http connection as it appears to be encrypted");
    kavrone::buffer hello = std::move(entry->second->head);
    const auto connection = hand_to_server(entry);
    // What came so far goes up the new chain, as a read would bring it.
    if (connection) connection->socket().recv(hello);
    return;
  }
}

void arm_handshakes() {
  if (handshakes.active || handshakes.numbers.empty()) return;
  auto& loop = kavrone::runloop::shared();
  if (handshakes.turn == nullptr) {
    if (handshakes.socket < 0) handshakes.socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (handshakes.socket >= 0) handshakes.turn = loop.create(handshakes.socket, kavrone::runloop::writable);
  }
  if (handshakes.turn == nullptr) {
    // Without the turn's event the handshakes begin at once, as they did before the queue.
    while (!handshakes.numbers.empty()) begin_next_handshake();
    return;
  }
  handshakes.active = true;
  loop.schedule(handshakes.turn, [](kavrone::runloop::event* ev) {
    begin_next_handshake();
    if (handshakes.numbers.empty()) {
      kavrone::runloop::shared().suspend(ev);
      handshakes.active = false;
    }
  });
}

// No client hello is this long: a peer that sends more before its handshake's turn is not
// held on to.
constexpr std::size_t max_waiting_hello = 64 * 1024;

void hand_over(std::uint64_t number, kavrone::buffer& bytes) {
  auto entry = waiting().find(number);
  if (entry == waiting().end()) return;
  waiting_connection& w = *entry->second;
  if (w.encrypted || w.head.size() > 0 || bytes.size() < 3) {
    w.head.append(bytes.data(), bytes.size());
    if (w.encrypted && w.head.size() > max_waiting_hello) {
      bytes.size(0);
      drop_stale(number);
      return;
    }
    if (w.encrypted || w.head.size() < 3) {
      // Nothing goes up the chain until the choice is made, or while the handshake waits.
      bytes.size(0);
      return;
    }
    bytes = std::move(w.head);
  }
  const std::string_view first(reinterpret_cast<const char*>(bytes.data()), 3);
  if (!starts_plain_request(first)) {
    w.encrypted = true;
    w.head.append(bytes.data(), bytes.size());
    bytes.size(0);
    handshakes.numbers.push_back(number);
    arm_handshakes();
    return;
  }
  // The bytes follow the socket into the connection: the request is parsed from its first
  // byte.
  hand_to_server(entry);
}

}  // namespace

bool starts_plain_request(std::string_view first_bytes) noexcept {
  if (first_bytes.size() < 3) return false;
  char lower[3];
  for (int i = 0; i < 3; ++i) lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(first_bytes[i])));
  const std::string_view head(lower, 3);
  return head == "get" || head == "pos" || head == "opt" || head == "hea";
}

void set_silence_timeout(std::chrono::milliseconds timeout) noexcept { silence_ms = timeout.count(); }
std::chrono::milliseconds silence_timeout() noexcept { return std::chrono::milliseconds(silence_ms.load()); }

void accept_connection(tcp::socket accepted) {
  // Only the marker's lines name the peer: a system call per connection is saved otherwise.
  const kavrone::ip::endpoint peer = marker().enabled() ? accepted.peer() : kavrone::ip::endpoint();
  KLOG_CAT(marker(), "accepted http connection from %", peer.to_string());
  const std::uint64_t number = ++next_number;
  auto w = std::make_unique<waiting_connection>(std::move(accepted), peer);
  w->socket.set_raw_recv_handler([number](error_t, kavrone::buffer& bytes) { hand_over(number, bytes); });
  // The end of the stream (or a failure) before three bytes came.
  w->socket.set_recv_handler([number](error_t status, kavrone::buffer&) {
    if (status != error_t::ok) drop_stale(number);
  });
  waiting().emplace_hint(waiting().end(), number, std::move(w));
  arm_sweep();
}

// ---------------------------------------------------------------------------------------------
// bindings

namespace {

// Members named like secrets become "***", at any depth.
void hide_secrets(kavrone::any& value) {
  if (value.is_array()) {
    for (kavrone::any& element : value) hide_secrets(element);
    return;
  }
  if (!value.is_object()) return;
  for (auto&& [name, member] : value.members()) {
    if (kavrone::json::is_secret_name(name)) {
      member = "***";
    } else {
      hide_secrets(member);
    }
  }
}

// The request as the bridge's log line shows it, on one line: members named like secrets, and
// the texts among positional parameters (a login's password has no name there), as "***".
std::string shown_request(const kavrone::any& request) {
  kavrone::any shown = request;
  if (shown.is_object() && std::as_const(shown)["params"].is_array()) {
    for (kavrone::any& element : shown["params"]) {
      if (element.is_string()) element = "***";
    }
  }
  hide_secrets(shown);
  return kavrone::json::deflate(shown);
}

void reply_status(const daemon_view& view, http::message& request, http::connection::reply_t reply) {
  http::message response(request, http::code_t::ok);
  response.content_type = "application/json";
  response.add_header("Expires", "-1");
  response << kavrone::json::deflate(view.status());
  reply(response, true);
}

void reply_options(http::message& request, http::connection::reply_t reply) {
  http::message response(request, http::code_t::ok);
  // Written at INFO whatever the markers say: what a client sent when it asked what it may do.
  for (const auto& [name, value] : request.headers) KLOG_INFO("% -> %", name, shown_header_value(name, value));
  if (request.header("Upgrade").find("TLS/1.0") != std::string::npos) {
    if (auto active = http::server::instance().active_connection()) active->upgrade_to_tls(request, reply);
  }
  response.add_header("Access-Control-Allow-Origin", "*");
  response.add_header("Allow", "GET, HEAD, OPTIONS, POST");
  reply(response, false);
}

void reply_bridge(http::message& request, http::connection::reply_t reply) {
  const std::string_view body(reinterpret_cast<const char*>(request.body.data()), request.body.size());
  kavrone::any message = kavrone::json::inflate(body);
  KLOG_CAT(marker(), "rpcbridge request from % - %", request.peer().to_string(), shown_request(message));
  std::weak_ptr<http::connection> active = http::server::instance().active_connection();
  auto copy = std::make_shared<http::message>(request);
  auto answered = std::make_shared<bool>(false);
  auto sender = [active, copy, reply, answered](kavrone::any& value, bool) {
    auto c = active.lock();
    if (!c || !c->socket().is_open()) return;
    *answered = true;
    http::message response(*copy, http::code_t::ok);
    response.content_type = "application/json";
    response.add_header("Connection", "Keep-Alive");
    response.add_header("Keep-Alive", "timeout=3600");
    response << kavrone::json::deflate(value);
    reply(response, true);
  };
  const kavrone::any& read = message;
  const bool notification = message.is_object() && !read["method"].is_null() && read["id"].is_null();
  // No connection to name (one request per POST), but the peer, for methods that only this
  // machine may call.
  kavrone::rpc::manager::origin from;
  from.peer = request.peer();
  kavrone::rpc::manager::shared().dispatch("*", message, sender, std::move(from));
  // A notification is never answered by the manager: the request would wait for ever.
  if (notification && !*answered) {
    http::message response(*copy, http::code_t::no_content);
    reply(response, true);
  }
}

void reply_ping(http::message& request, http::connection::reply_t reply) {
  http::message response(request, http::code_t::ok);
  response.content_type = "text/plain";
  response << "pong";
  reply(response, true);
}

void reply_identity(const daemon_view& view, http::message& request, http::connection::reply_t reply) {
  http::message response(request, http::code_t::ok);
  response.content_type = "application/json";
  response << kavrone::json::deflate(view.site_identity());
  reply(response, true);
}

}  // namespace

std::string shown_header_value(std::string_view name, const std::string& value) {
  return http::is_secret_header(name) ? std::string("***") : value;
}

void bind_bootstrap(const daemon_view& view) {
  KLOG_CAT(marker(), "setting up bootstrap bindings...");
  auto& s = http::server::instance();
  using http::method_t;
  s.bind(method_t::options, "*", "*", [](http::message& request, http::connection::reply_t reply) {
    reply_options(request, std::move(reply));
    return 0;
  });
  s.bind(method_t::get, "/status", "application/json",
         [view](http::message& request, http::connection::reply_t reply) {
           reply_status(view, request, std::move(reply));
           return 0;
         });
  s.bind(method_t::post, "/rpcbridge", "*", [](http::message& request, http::connection::reply_t reply) {
    reply_bridge(request, std::move(reply));
    return 0;
  });
  s.bind(method_t::get, "/jsonrpc", "*", kavrone::rpc::make_websocket_endpoint(false, view.ready));
  s.bind(method_t::get, "/msgpackrpc", "*", kavrone::rpc::make_websocket_endpoint(true, view.ready));
  s.bind(method_t::get, "/ping", "*", [](http::message& request, http::connection::reply_t reply) {
    reply_ping(request, std::move(reply));
    return 0;
  });

  kavrone::rpc::manager::shared().bind_request(
      "*", "/daemon/gestalt", 0, [type = view.type](const kavrone::any&, kavrone::rpc::reply_function reply) {
        kavrone::any response = kavrone::any::object();
        kavrone::any result = kavrone::any::array();
        result.push_back(static_cast<std::int64_t>(type()));
        response["result"] = std::move(result);
        reply(response, false);
      });
}

void bind_complete(const daemon_view& view) {
  KLOG_CAT(marker(), "setting up complete bindings...");
  http::server::instance().bind(http::method_t::get, "/four11", "*",
                                [view](http::message& request, http::connection::reply_t reply) {
                                  reply_identity(view, request, std::move(reply));
                                  return 0;
                                });
}

// ---------------------------------------------------------------------------------------------
// documents

kavrone::any status_document(const std::vector<std::string>& static_hosts, const kavrone::any& binder,
                             std::int32_t type) {
  kavrone::any document = kavrone::machine::self().to_any();
  kavrone::any mothership = kavrone::any::array();
  for (const auto& host : static_hosts) mothership.push_back(host);
  document["mothership"] = std::move(mothership);
  document["binder"] = binder;
  document["type"] = static_cast<std::int64_t>(type);
  return document;
}

kavrone::any site_identity(const olvane::configuration& c, const olvane::version& v) {
  kavrone::any identity = kavrone::any::object();
  identity["site_id"] = c.site_id;
  identity["site_name"] = c.site_name();
  identity["site_url"] = c.site_url.to_string();
  identity["default_location"] = c.default_location.to_any();
  kavrone::any numbers = kavrone::any::array();
  v.to_any(numbers);
  identity["version"] = std::move(numbers);
  return identity;
}

error_t make_txt_record(const olvane::configuration& c, const olvane::version& v, std::vector<std::uint8_t>& out) {
  out.clear();
  const std::vector<std::string> entries = {
      "txtvers=1",
      "id=" + c.site_id,
      "sn=" + c.site_name(),
      "su=" + c.site_url.to_string(),
      "ma=" + std::to_string(v.major),
      "mi=" + std::to_string(v.minor),
      "mc=" + std::to_string(v.micro),
  };
  std::size_t size = 0;
  for (const auto& entry : entries) size += 1 + dns::cut_utf8(entry).size();
  if (size > dns::max_txt_record) {
    KLOG_ERROR("txt record of % bytes is longer than %", size, dns::max_txt_record);
    return error_t::limit;
  }
  const kavrone::buffer record = dns::make_txt_record(entries);
  out.assign(record.data(), record.data() + record.size());
  return error_t::ok;
}

}  // namespace server::front
