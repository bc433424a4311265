#include "rest.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <charconv>
#include <sstream>
#include <cstdio>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/connection.h"
#include "kavrone/http_server.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/machine.h"
#include "kavrone/notification.h"
#include "kavrone/runloop.h"
#include "kavrone/scoped_operation.h"
#include "kavrone/tcp.h"
#include "kavrone/tls.h"
#include "libolvane/configuration.h"
#include "libolvane/host.h"
#include "libolvane/print_job.h"
#include "libolvane/rule.h"
#include "libolvane/service.h"
#include "libolvane/settings.h"
#include "libolvane/subnet.h"
#include "libolvane/tag.h"
#include "libolvane/user.h"
#include "markers.h"
#include "web/web_app.h"

namespace olvane {

bool has_valid_api_key(const kavrone::http::message& request) {
  const std::string& presented = request.header("API-Key");
  const std::string expected = settings::api_key();
  if (presented.empty() || presented.size() != expected.size()) return false;
  return CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

}  // namespace olvane

namespace server::rest {

namespace http = kavrone::http;
using code_t = http::code_t;

namespace {

constexpr std::string_view json_type = "application/json";

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    const std::size_t at = text.find(separator);
    const std::string_view piece = text.substr(0, at);
    if (!piece.empty()) pieces.push_back(piece);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return pieces;
}

// A whole decimal number without sign or blanks that fits 64 bits.
bool parse_decimal(std::string_view text, std::uint64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

void reply_status(const http::message& request, code_t status, const reply_t& reply) {
  http::message response(request, status);
  response.content_type.clear();
  response.add_header("Content-Length", 0);
  reply(response, true);
}

// Said in the body, so that a curl without the header shows what is missing.
void reply_unauthorized(const http::message& request, const reply_t& reply) {
  http::message response(request, code_t{401});
  response.content_type = "text/plain";
  response << "an API-Key header with the key olvaned has (OLVANE_API_KEY) is needed\n";
  reply(response, true);
}

void reply_not_found_view(const http::message& request, const reply_t& reply) {
  http::message response(request, code_t{404});
  response.content_type = "text/plain";
  response << "Not found";
  reply(response, true);
}

// Secret members (password hashes, keys) never leave the server through a list.
void hide_secrets(kavrone::any& value) {
  if (value.is_object()) {
    for (auto& [name, member] : value.members()) {
      if (kavrone::json::is_secret_name(name) && !member.is_null())
        member = "***";
      else
        hide_secrets(member);
    }
  } else if (value.is_array()) {
    for (auto& element : value) hide_secrets(element);
  }
}

bool wants_pretty(const http::message& request) {
  const auto found = request.uri.parameters.find("pretty");
  if (found == request.uri.parameters.end()) return false;
  const std::string& v = found->second;
  return v.size() == 4 && (v[0] | 0x20) == 't' && (v[1] | 0x20) == 'r' && (v[2] | 0x20) == 'u' &&
         (v[3] | 0x20) == 'e';
}

void reply_json(const http::message& request, const kavrone::any& value, const reply_t& reply) {
  http::message response(request, code_t{200});
  response.add_header("Access-Control-Allow-Origin", "*");
  response.add_header("Expires", -1);
  response.content_type = std::string(json_type);
  const std::string text = kavrone::json::deflate(value, wants_pretty(request));
  response.write(text.data(), text.size());
  reply(response, true);
}

template <class T>
void reply_list_json(const http::message& request, const reply_t& reply) {
  if (!olvane::has_valid_api_key(request)) return reply_unauthorized(request, reply);
  // An empty table is an empty array, so that clients need no special case.
  kavrone::any list = kavrone::any::array();
  const olvane::query_result read = olvane::object::for_each<T>([&list](const T& object) {
    kavrone::any record = object.to_any();
    hide_secrets(record);
    list.push_back(std::move(record));
  });
  if (read.failed()) {
    KLOG_ERROR("unable to read the % list (%)", T::table_name(), read.error);
    return reply_status(request, code_t{500}, reply);
  }
  reply_json(request, list, reply);
}

template <class T>
void reply_object_json(const T& object, const http::message& request, const reply_t& reply) {
  if (!olvane::has_valid_api_key(request)) return reply_status(request, code_t{400}, reply);
  kavrone::any record = object.to_any();
  hide_secrets(record);
  reply_json(request, record, reply);
}

void add_document_headers(http::message& response) {
  response.add_header("Access-Control-Allow-Origin", "*");
  response.add_header("Access-Control-Allow-Headers", "Range");
  response.add_header("Access-Control-Expose-Headers", "Accept-Ranges, Content-Encoding, Content-Length, Content-Type");
  response.add_header("Accept-Ranges", "bytes");
}

// The document of a job from the spool folder; false when there is none to read.
bool reply_local_document(const olvane::print::job& job, const std::string& spool_folder,
                          const http::message& request, const reply_t& reply) {
  const kavrone::fs::stream_t file = job.open_document(spool_folder, "rb");
  if (!file) return false;
  struct stat info {};
  if (::fstat(::fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const auto size = static_cast<std::uint64_t>(info.st_size);

  http::message response(request, code_t{200});
  add_document_headers(response);
  response.content_type = job.options.format();
  if (request.method == http::method_t::get) {
    byte_range range;
    const std::string& asked = request.header("Range");
    if (!asked.empty()) range = choose_range(asked, size);
    if (range.kind == byte_range::unsatisfiable) {
      http::message refused(request, code_t{416});
      add_document_headers(refused);
      refused.content_type.clear();
      refused.add_header("Content-Range", "bytes */" + std::to_string(size));
      // The document is read whole or in part below; nothing here closes the connection.
      reply(refused, false);
      return true;
    }
    std::uint64_t first = 0;
    std::uint64_t count = size;
    if (range.kind == byte_range::partial) {
      first = range.first;
      count = range.last - range.first + 1;
      response.status = code_t{206};
      response.add_header("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                                               "/" + std::to_string(size));
    }
    std::vector<char> bytes(static_cast<std::size_t>(count));
    if (::fseeko(file.get(), static_cast<off_t>(first), SEEK_SET) != 0 ||
        std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
      KLOG_ERROR("unable to read the document of job %", job.oid);
      reply_status(request, code_t{500}, reply);
      return true;
    }
    response.write(bytes.data(), bytes.size());
  }
  reply(response, false);
  return true;
}

bool is_own_address(const kavrone::ip::address& address) {
  for (const auto& nif : kavrone::machine::self().nifs())
    if (nif.ip_address == address) return true;
  return false;
}

// The certificate digest of the stored agent service that announces this address and port:
// no value when none does (the only peers a document request may be relayed to), empty when
// one does but the master knows no certificate of it. Of several records for one endpoint,
// one with a digest counts.
std::optional<std::string> agent_certificate(const kavrone::ip::endpoint& agent) {
  std::optional<std::string> found;
  olvane::service::select_by_type(olvane::service::agent_type(), [&](const olvane::service& s) {
    if (s.port != agent.port || (found && !found->empty())) return;
    for (const auto& a : s.addresses)
      if (a == agent.address) found = s.certificate_sha256();
  });
  return found;
}

void reply_job_document(const context& ctx, const olvane::print::job& job, const http::message& request,
                        const reply_t& reply) {
  if (reply_local_document(job, ctx.spool_folder, request, reply)) return;
  const kavrone::uri& resource = job.resource();
  const kavrone::ip::address host(resource.host);
  if (host.is_unspecified() || resource.port <= 0 || resource.port > 65535 || is_own_address(host))
    return reply_document_not_found(request, reply);
  const kavrone::ip::endpoint agent(host, static_cast<std::uint16_t>(resource.port));
  const std::optional<std::string> certificate = agent_certificate(agent);
  if (!certificate || !ctx.relays) return reply_document_not_found(request, reply);
  // A relay trusts the agent by the certificate its login named, never by its address.
  if (certificate->empty()) {
    KLOG_WARNING("document of job % not relayed: the agent at % has no known certificate", job.oid, agent);
    return reply_document_not_found(request, reply);
  }
  ctx.relays->relay(request, agent, *certificate, reply);
}

void reply_service_view(const olvane::service& service, const http::message& request, const reply_t& reply) {
  kavrone::uri target = request.uri;
  target.path = "/";
  const std::string item = "service=" + std::to_string(service.oid);
  target.query = target.query.empty() ? item : target.query + "&" + item;
  http::message response(request, code_t{301});
  web::redirect_to_https(request, response, target);
  reply(response, true);
}

template <class T>
void reply_object_view(const context&, const T&, const http::message& request, const reply_t& reply) {
  reply_not_found_view(request, reply);
}
template <>
void reply_object_view<olvane::service>(const context&, const olvane::service& s, const http::message& request,
                                        const reply_t& reply) {
  reply_service_view(s, request, reply);
}
template <>
void reply_object_view<olvane::print::job>(const context& ctx, const olvane::print::job& j,
                                           const http::message& request, const reply_t& reply) {
  // A document is whatever someone printed: only API clients get it. A preflight carries
  // no key and gets the headers alone.
  if (request.method != http::method_t::options && !olvane::has_valid_api_key(request))
    return reply_unauthorized(request, reply);
  reply_job_document(ctx, j, request, reply);
}

void reply_bad_request(const http::message& request, const reply_t& reply) {
  http::message response(request, code_t{400});
  response.content_type.clear();
  response.add_header("Content-Length", 0);
  reply(response, true);
}

template <class T>
void handle_request(const context& ctx, http::message& request, const reply_t& reply) {
  const std::vector<std::string_view> segments = split(request.uri.path, '/');
  const std::string& accept = request.header("Accept");
  std::vector<std::string_view> candidates =
      accept.empty() ? std::vector<std::string_view>{"text/html"} : split(accept, ',');
  if (segments.size() >= 3) {
    KLOG_ERROR("bad resource %", request.uri.path);
    return reply_bad_request(request, reply);
  }
  std::string_view chosen;
  for (const std::string_view candidate : candidates) {
    if (is_accepted_type(candidate)) {
      chosen = candidate;
      break;
    }
  }
  if (chosen.empty()) {
    KLOG_ERROR("unable to accept %", accept);
    return reply_bad_request(request, reply);
  }
  const bool json = chosen == json_type;
  if (segments.size() == 1) {
    if (json) return reply_list_json<T>(request, reply);
    return reply_not_found_view(request, reply);
  }
  const std::uint64_t oid = path_to_oid(request.uri);
  if (oid == 0) {
    KLOG_ERROR("bad resource: %", request.uri.path);
    return reply_bad_request(request, reply);
  }
  bool found = false;
  const olvane::query_result read = olvane::object::find<T>(oid, [&](const T& object) {
    found = true;
    if (json)
      reply_object_json(object, request, reply);
    else
      reply_object_view(ctx, object, request, reply);
  });
  if (!found) {
    if (read.failed())
      KLOG_ERROR("bad resource: % (%)", request.uri.path, read.error);
    else
      KLOG_ERROR("bad resource: %", request.uri.path);
    reply_bad_request(request, reply);
  }
}

template <class T>
void bind_list(const context& ctx, const std::string& path, bool with_options) {
  auto handler = [ctx](http::message& request, http::connection::reply_t reply) -> std::int32_t {
    handle_request<T>(ctx, request, reply);
    return 0;
  };
  http::server::instance().bind(http::method_t::get, path, "*", handler);
  if (with_options) http::server::instance().bind(http::method_t::options, path, "*", handler);
}

}  // namespace

bool is_accepted_type(std::string_view type) {
  static constexpr std::string_view accepted[] = {"*/*",       "text/html", "application/json", "application/pdf",
                                                  "image/png", "image/jpeg", "image/gif",       "image/*"};
  for (const std::string_view a : accepted)
    if (a == type) return true;
  return false;
}

std::uint64_t path_to_oid(const kavrone::uri& uri) {
  KLOG_CAT(markers::agent, "resource: %", uri);
  const std::vector<std::string_view> segments = split(uri.path, '/');
  if (segments.size() != 2) return 0;
  std::string_view id = segments[1];
  std::size_t digits = 0;
  while (digits < id.size() && id[digits] >= '0' && id[digits] <= '9') ++digits;
  std::uint64_t oid = 0;
  if (digits == 0 || !parse_decimal(id.substr(0, digits), oid)) return 0;
  return oid;
}

byte_range choose_range(std::string_view header, std::uint64_t size) {
  byte_range whole;
  const std::vector<std::string_view> unit = split(header, '=');
  if (unit.size() != 2) return whole;
  const std::vector<std::string_view> positions = split(unit[1], '-');
  // Exactly "first-last": an open end ("5-"), a suffix ("-5") and lists ("0-1,4-5") do
  // not split into two pieces, or not into two numbers.
  if (positions.size() != 2 || unit[1].front() == '-' || unit[1].back() == '-') return whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (!parse_decimal(positions[0], first) || !parse_decimal(positions[1], last)) return whole;
  if (first >= size || first > last) return {byte_range::unsatisfiable, 0, 0};
  if (last >= size) last = size - 1;
  return {byte_range::partial, first, last};
}

void reply_document_not_found(const http::message& request, const reply_t& reply) {
  http::message response(request, code_t{404});
  add_document_headers(response);
  response.content_type.clear();
  response.add_header("Content-Length", 0);
  reply(response, true);
}

// ---- relays ------------------------------------------------------------------------------

struct document_relays::entry {
  kavrone::ip::tcp::socket socket;
  // What the agent's certificate must hash to; its TLS filter once pushed (the socket owns it).
  std::string certificate_sha256;
  const kavrone::tls::filter* tls = nullptr;
  bool connected = false;
  // Request heads that came before the connection was up, in order.
  std::vector<std::string> waiting;
  // The client connection's close, which ends the relay.
  kavrone::scoped_operation close_subscription;
  // Answered when the relay fails before the agent's first byte (the connect, the handshake,
  // the pin): the first request's reply.
  reply_t on_failure;
  // The agent's side has ended: the entry goes on the next loop turn, and no request may
  // use it meanwhile.
  bool ended = false;
  // A request head went out and no byte of the agent has come back since.
  bool awaiting = false;
};

document_relays::~document_relays() {
  for (auto& [key, e] : entries_) e->socket.close();
}

void document_relays::drop(const std::string& key) {
  const auto found = entries_.find(key);
  if (found == entries_.end()) return;
  const std::shared_ptr<entry> e = found->second;
  entries_.erase(found);
  e->socket.close();
}

void document_relays::drop_later(const std::string& key, const std::weak_ptr<entry>& which) {
  kavrone::runloop::shared().dispatch([this, key, which, alive = std::weak_ptr<int>(alive_)] {
    if (!alive.lock()) return;
    const auto found = entries_.find(key);
    if (found != entries_.end() && found->second == which.lock()) drop(key);
  });
}

void document_relays::drop_connection(const std::string& connection_id) {
  const std::string prefix = connection_id + " ";
  for (auto it = entries_.lower_bound(prefix); it != entries_.end() && it->first.starts_with(prefix);) {
    const std::shared_ptr<entry> e = it->second;
    it = entries_.erase(it);
    e->socket.close();
  }
}

void document_relays::relay(const http::message& request, const kavrone::ip::endpoint& agent,
                            const std::string& certificate_sha256, const reply_t& reply) {
  const std::shared_ptr<http::connection> client = http::server::instance().active_connection();
  if (!client) return reply_document_not_found(request, reply);

  // The head as the HTTP layer writes a request; the body is not relayed.
  http::message head(request);
  head.method = request.method;
  head.uri = request.uri;
  head.kind = http::message::request_kind;
  std::ostringstream text;
  head.write_start_line(text);
  head.write_headers(text);

  // One relay per client connection and agent, so that a later request of the same client
  // for another agent's job reaches that agent.
  const std::string key = client->id() + " " + agent.address.to_string() + " " + std::to_string(agent.port);
  if (const auto found = entries_.find(key); found != entries_.end()) {
    entry& e = *found->second;
    // A relay pinned to a certificate the agent's record no longer names is not used again.
    if (!e.ended && e.certificate_sha256 == certificate_sha256) {
      if (e.connected) {
        e.awaiting = true;
        e.socket.send(kavrone::buffer(text.str()), nullptr);
      } else {
        e.waiting.push_back(text.str());
      }
      return;
    }
    drop(key);
  }

  auto e = std::make_shared<entry>();
  e->certificate_sha256 = certificate_sha256;
  e->waiting.push_back(text.str());
  e->on_failure = reply;
  entries_[key] = e;
  const std::weak_ptr<entry> weak = e;
  const std::uint64_t client_key = client->live_key();
  const std::string client_id = client->id();

  kavrone::notification::shared().subscribe(
      kavrone::notification::local_resource(), client->source_oid(), kavrone::connection::close_event,
      [this, client_id](const kavrone::any&) {
        // Not from inside the subscription that is being ended.
        kavrone::runloop::shared().dispatch([this, alive = std::weak_ptr<int>(alive_), client_id] {
          if (alive.lock()) drop_connection(client_id);
        });
        return true;
      },
      [weak](kavrone::scoped_operation handle) {
        if (auto live = weak.lock()) live->close_subscription = std::move(handle);
      });

  e->socket.set_recv_handler([this, key, client_key, weak, request_copy = http::message(request)](
                                 kavrone::error_t status, kavrone::buffer& bytes) {
    const auto live = weak.lock();
    if (!live) return;
    if (status != kavrone::error_t::ok) {
      // The agent's side ended or failed: the next request opens a new relay. A request it
      // never answered would leave the client waiting for ever, so its connection ends too.
      if (live->ended) return;
      live->ended = true;
      // A refused certificate has had its WARNING from the filter.
      if (live->tls && live->tls->pin_refused())
        KLOG_CAT(markers::webserver, "document relay % ended: not the agent's certificate", key);
      else
        KLOG_CAT(markers::webserver, "document relay % ended", key);
      if (live->on_failure) {
        // Nothing of the agent reached the client: it hears that the document is not there.
        reply_document_not_found(request_copy, std::exchange(live->on_failure, nullptr));
      } else if (live->awaiting) {
        if (kavrone::connection* to = kavrone::connection::find_live(client_key)) to->close();
      }
      // Not from inside the socket's own handler.
      drop_later(key, weak);
      return;
    }
    // Bytes came out of the TLS filter: the handshake passed the pin.
    live->on_failure = nullptr;
    live->awaiting = false;
    if (kavrone::connection* to = kavrone::connection::find_live(client_key)) to->send(std::move(bytes), nullptr);
  });

  kavrone::runloop::shared().schedule_oneshot_timer(connect_timeout_ms, [weak](kavrone::runloop::event*) {
    const auto live = weak.lock();
    if (!live || live->connected) return;
    KLOG_WARNING("document relay to the agent timed out");
    // The close completes the connect with a failure, which answers the client.
    live->socket.close();
  });

  e->socket.connect(agent, [this, key, weak, request_copy = http::message(request)](kavrone::error_t status) {
    const auto live = weak.lock();
    if (!live) return;
    if (status != kavrone::error_t::ok) {
      live->ended = true;
      reply_t failed = std::move(live->on_failure);
      if (failed) reply_document_not_found(request_copy, failed);
      // Not from inside the socket's own completion.
      drop_later(key, weak);
      return;
    }
    live->connected = true;
    // The request heads wait in the filter until the handshake has met the pinned
    // certificate; another certificate ends the relay before any of them leaves.
    auto tls = kavrone::tls::filter::create(kavrone::tls::role_t::client,
                                            kavrone::tls::verify::pinned(live->certificate_sha256));
    live->tls = tls.get();
    live->socket.push(std::move(tls));
    live->socket.start_recv();
    live->awaiting = !live->waiting.empty();
    for (auto& waiting : live->waiting) live->socket.send(kavrone::buffer(waiting), nullptr);
    live->waiting.clear();
  });
}

// ---- bindings ----------------------------------------------------------------------------

void bind_lists(const context& ctx) {
  bind_list<olvane::configuration>(ctx, "/configurations", false);
  bind_list<olvane::host>(ctx, "/hosts", false);
  bind_list<olvane::print::job>(ctx, "/jobs", true);
  bind_list<olvane::rule>(ctx, "/rules", false);
  bind_list<olvane::service>(ctx, "/services", false);
  bind_list<olvane::subnet>(ctx, "/subnets", false);
  bind_list<olvane::tag>(ctx, "/tags", false);
  bind_list<olvane::user>(ctx, "/users", false);
}

}  // namespace server::rest
