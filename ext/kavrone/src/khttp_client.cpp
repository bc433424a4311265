// The client role of kavrone::http::connection: sending a request (directly, over TLS, or
// through an HTTP proxy by absolute form or a CONNECT tunnel), following redirects, the
// proxy authentication retry, the response deadline and the delivery of the outcome.
//
// The outcome of a request reaches its reply exactly once: 0 and the response, the error
// that ended it (connect error, eof, timeout, conflict) with what was read, or nothing when
// the connection is destroyed first.

#include <cctype>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "kavrone/connection.h"
#include "kavrone/error.h"
#include "kavrone/http.h"
#include "kavrone/http_connection.h"
#include "kavrone/log.h"
#include "kavrone/log_categories.h"
#include "kavrone/proxy.h"
#include "kavrone/runloop.h"
#include "kavrone/tls.h"
#include "kavrone/uri.h"
#include "khttp_connection_internal.h"

namespace kavrone::http {

namespace {

namespace cat = kavrone::log::categories;

bool through_http_proxy() { return proxy::manager::instance().is_http(); }

// A request that leaves in clear text for the HTTP proxy itself: CONNECT, or an "http"
// request in absolute form. Only these may carry the proxy's credentials.
bool addressed_to_proxy(const message& request) {
  return through_http_proxy() && (request.method == method_t::connect || request.uri.scheme == "http");
}

// The Proxy-Authorization value the manager's credentials give now; empty without any.
std::string proxy_credentials_value() {
  const auto& pm = proxy::manager::instance();
  if (!pm.has_credentials()) return {};
  std::string user, secret;
  pm.credentials(user, secret);
  if (user.empty() && secret.empty()) return {};
  return "basic " + buffer(user + ":" + secret).to_base64();
}

void fit_proxy_headers(message& request) {
  if (!addressed_to_proxy(request)) {
    request.remove_header("Proxy-Authorization");
    request.remove_header("Proxy-Connection");
    return;
  }
  if (!proxy_credentials_value().empty() && request.header("Proxy-Authorization").empty()) {
    request.add_proxy_authorization();
  }
}

std::int32_t effective_port(const uri& u) { return u.port != 0 ? u.port : default_port(u.scheme); }

// The target of a Location value, absolute or relative to `base`; empty when it does not
// parse.
uri resolve_location(const uri& base, const std::string& location) {
  const std::string origin = base.scheme + "://" + http::host_header(base);
  std::string text;
  const std::size_t colon = location.find(':');
  const std::size_t first_delimiter = location.find_first_of("/?#");
  if (colon != std::string::npos && colon > 0 && (first_delimiter == std::string::npos || colon < first_delimiter)) {
    text = location;
  } else if (location.rfind("//", 0) == 0) {
    text = base.scheme + ":" + location;
  } else if (!location.empty() && location[0] == '/') {
    text = origin + location;
  } else if (!location.empty() && location[0] == '?') {
    text = origin + uri::escape_path(base.path) + location;
  } else {
    const std::string path = uri::escape_path(base.path.empty() ? std::string("/") : base.path);
    text = origin + path.substr(0, path.rfind('/') + 1) + location;
  }
  uri target;
  if (!target.assign(text) || target.scheme.empty() || target.host.empty()) return uri();
  if (target.scheme != "http" && target.scheme != "https") return uri();
  return target;
}

// A body framed by Content-Length or chunked coding; otherwise only the close ends it.
bool framed(const message& response) {
  if (!response.header("Content-Length").empty()) return true;
  std::string coding = response.header("Transfer-Encoding");
  for (auto& c : coding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return coding.find("chunked") != std::string::npos;
}

// How the TLS under a request checks the server: against the authorities and the host, or the
// request's pin, when it asks for either.
tls::verify verify_of(const message& request) {
  if (request.tls_authority) return tls::verify::authority(request.uri.host);
  return request.tls_pin.empty() ? tls::verify::none() : tls::verify::pinned(request.tls_pin);
}

bool is_redirect(code_t status) { return status == code_t::moved_permanently || status == code_t::moved_temporarily; }

}  // namespace

void connection::send_request(std::shared_ptr<message> request, client_reply_t reply) {
  if (!request) {
    std::shared_ptr<message> none;
    if (reply) reply(error_t::invalid_params, none);
    return;
  }
  if (pending_reply_) {
    // The earlier caller hears at once that its request was abandoned, and the connection
    // starts over so that the earlier request's response cannot answer this one.
    KLOG_CAT(cat::connection_http, "request superseded by another on connection %", id());
    deliver_reply(error_t::conflict, nullptr);
    kavrone::connection::close();
  }
  pending_request_ = request;
  pending_reply_ = std::move(reply);
  if (request_timer_ == nullptr) {
    request_timer_ = runloop::shared().create(static_cast<std::uint64_t>(request_timeout().count()));
  }
  // The bound on the whole exchange; a request whose body streams to a sink is cut only after
  // that long without a byte of its response (last_input_, set as the pieces arrive).
  struct deadline {
    std::uint64_t key;
    void operator()(runloop::event*) const {
      connection* self = find_http(key);
      if (self == nullptr) return;
      runloop::shared().suspend(self->request_timer_);
      if (!self->pending_reply_) return;
      const auto limit = request_timeout();
      if (self->pending_request_ && self->pending_request_->body_sink) {
        const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                 self->last_input_);
        if (quiet < limit) {
          runloop::shared().schedule(self->request_timer_, static_cast<std::uint64_t>((limit - quiet).count()) + 1,
                                     *this);
          return;
        }
      }
      KLOG_INFO("HTTP request to % timed out", self->pending_request_->uri);
      self->deliver_reply(error_t::timeout, self->current_message_);
      if ((self = find_http(key)) != nullptr) self->close();
    }
  };
  runloop::shared().schedule(request_timer_, static_cast<std::uint64_t>(request_timeout().count()),
                             deadline{live_key()});

  const bool https = request->uri.scheme == "https";
  const bool proxy = through_http_proxy();
  const bool has_tls = socket().find_filter("tls") != nullptr;

  if (connected()) {
    // Through a proxy, a connected connection with an https request is a tunnel that has
    // just been opened (or one opened earlier, which already has its TLS).
    if (https && proxy && !has_tls) socket().push(tls::filter::create(tls::role_t::client, verify_of(*request)));
    write_request(request, std::exchange(pending_reply_, nullptr));
    return;
  }

  const bool wants_tls_at_wire = https && !proxy;
  // A filter that checks a host keeps the host it was made for, and a redirect may lead
  // elsewhere: a request to an outside service gets TLS made for its own host.
  if (!connecting() && has_tls && (!wants_tls_at_wire || request->tls_authority)) {
    // A closed socket keeps its filters, and TLS can be neither removed nor stacked twice:
    // the next turn gives the connection a fresh socket (never from inside a callback of
    // the old one, which may be delivering) and sends again.
    runloop::shared().dispatch([key = live_key(), request] {
      connection* self = find_http(key);
      if (self == nullptr || self->pending_request_ != request || !self->pending_reply_) return;
      if (self->connected() || self->connecting()) return;
      self->socket() = ip::tcp::socket();
      client_reply_t again = std::exchange(self->pending_reply_, nullptr);
      self->send_request(request, std::move(again));
    });
    return;
  }
  if (wants_tls_at_wire && !has_tls) socket().push(tls::filter::create(tls::role_t::client, verify_of(*request)));

  connect([key = live_key(), request, https, proxy](error_t status) {
    connection* self = find_http(key);
    // Answered meanwhile (time-out, superseded): nothing left to do for this request.
    if (self == nullptr || self->pending_request_ != request || !self->pending_reply_) return;
    if (status != error_t::ok) {
      self->deliver_reply(status, nullptr);
      return;
    }
    if (proxy && https) {
      auto tunnel = std::make_shared<message>(method_t::connect, request->uri);
      tunnel->tunneled = request;
      self->write_request(tunnel, std::exchange(self->pending_reply_, nullptr));
      return;
    }
    self->write_request(request, std::exchange(self->pending_reply_, nullptr));
  });
}

void connection::write_request(std::shared_ptr<message> request, client_reply_t reply) {
  fit_proxy_headers(*request);
  pending_request_ = request;
  // Whatever was received before belongs to an earlier exchange, not to this request's
  // outcome (eof or time-out).
  current_message_ = nullptr;
  if (reply) pending_reply_ = std::move(reply);
  auto os = std::make_shared<std::ostream>(this);
  request->prepare();
  request->write_start_line(*os);
  request->write_headers(*os);
  request->write_body(*os, [key = live_key(), os, request](error_t status) {
    connection* self = find_http(key);
    if (self == nullptr) return;
    if (status != error_t::ok) {
      // Part of the request may be out: the connection cannot carry another exchange.
      KLOG_INFO("unable to write the body of the HTTP request to %: %", request->uri, status);
      if (self->pending_request_ == request) self->deliver_reply(status, nullptr);
      if ((self = find_http(key)) != nullptr) self->close();
      return;
    }
    os->flush();
  });
}

int connection::on_client_headers_complete() {
  if (!current_message_) return 0;
  message& response = *current_message_;
  response.on_headers_complete();
  response.major = http_major();
  response.minor = http_minor();
  response.status = code_t{static_cast<std::int32_t>(status_code())};
  const std::int32_t code = static_cast<std::int32_t>(response.status);
  if (!pending_request_) return 0;
  if (pending_request_->body_sink) {
    // Only a success's body is the caller's; an error page or a redirect's body is dropped
    // rather than held. Every piece counts as the exchange being alive.
    response.body_sink = [key = live_key(), sink = pending_request_->body_sink,
                          success = code >= 200 && code < 300](const buffer& piece) {
      if (connection* self = find_http(key)) self->last_input_ = std::chrono::steady_clock::now();
      if (success) sink(piece);
    };
  }
  // The proxy's acceptance of CONNECT is followed by the tunnel, not by a body.
  if (pending_request_->tunneled && code >= 200 && code < 300) return 1;
  if (pending_request_->method == method_t::head) return 1;
  // A redirect or a proxy challenge is acted on at once; its body is read and dropped when
  // it is framed (so that it is not taken for the next response), and not waited for when
  // only the close would end it.
  if ((is_redirect(response.status) || response.status == code_t::proxy_authentication) && !framed(response)) return 1;
  return 0;
}

int connection::message_was_received() {
  // Bytes after an exchange that was restarted belong to the abandoned connection.
  if (reset_parser_) return 0;
  std::shared_ptr<message> response = current_message_;
  std::shared_ptr<message> request = pending_request_;
  if (!response || !request || !pending_reply_) {
    KLOG_CAT(cat::connection_http, "response without a request on connection %", id());
    return 0;
  }
  const code_t status = response->status;
  const std::int32_t code = static_cast<std::int32_t>(status);
  // Interim answers (100 Continue ...) come before the real one.
  if (code >= 100 && code < 200 && status != code_t::switching_protocols) return 0;

  // Starts the request again on a new connection, keeping its reply pending.
  auto restart = [this](std::shared_ptr<message> again) {
    reset_parser_ = true;
    pending_request_ = again;
    client_reply_t reply = std::exchange(pending_reply_, nullptr);
    kavrone::connection::close();
    send_request(std::move(again), std::move(reply));
  };

  if (is_redirect(status) && !request->tunneled) {
    const std::string& location = response->header("Location");
    if (!location.empty() && request->redirects < request->max_redirects) {
      uri target = resolve_location(request->uri, location);
      // A checked https request does not step down to a link nobody checks.
      if (request->tls_authority && target.scheme != "https") target = uri();
      if (!target.host.empty()) {
        KLOG_CAT(cat::connection_http, "redirecting HTTP request to %", target);
        const uri here = kavrone::connection::destination();
        // Another host or port: the next connect goes there (through the proxy, when one
        // is set, the proxy reaches whatever host the request names).
        if (!case_insensitive_equal(target.host, here.host) || effective_port(target) != effective_port(here) ||
            target.scheme != here.scheme) {
          set_destination(target);
        }
        ++request->redirects;
        request->uri = target;
        request->add_header("Host", http::host_header(target));
        restart(request);
        return 0;
      }
      KLOG_CAT(cat::connection_http, "not following the redirect to % from connection %", target, id());
    }
    deliver_reply(error_t::ok, response);
    return 0;
  }

  if (status == code_t::proxy_authentication && through_http_proxy()) {
    // A retry needs credentials other than those just refused, or the exchange would go
    // on for ever.
    const std::string sent = request->header("Proxy-Authorization");
    if (proxy::manager::instance().auth_challenge()) {
      const std::string offered = proxy_credentials_value();
      if (!offered.empty() && offered != sent) {
        std::shared_ptr<message> original = request->tunneled ? request->tunneled : request;
        // A new CONNECT is made for the tunnel, with the credentials from the start.
        if (!request->tunneled) original->add_proxy_authorization();
        restart(original);
        return 0;
      }
    }
  }

  if (request->tunneled && code >= 200 && code < 300) {
    reset_parser_ = true;
    std::shared_ptr<message> inner = request->tunneled;
    client_reply_t reply = std::exchange(pending_reply_, nullptr);
    send_request(std::move(inner), std::move(reply));
    return 0;
  }

  response->on_message_complete();
  deliver_reply(error_t::ok, response);
  return 0;
}

void connection::deliver_reply(error_t status, std::shared_ptr<message> response) {
  if (request_timer_ != nullptr) runloop::shared().suspend(request_timer_);
  if (!pending_reply_) return;
  client_reply_t reply = std::exchange(pending_reply_, nullptr);
  reply(status, response);
  // What the reply captures (often the last reference to this connection) must outlive
  // the callbacks that are still on the stack: it is released on a later turn.
  runloop::shared().dispatch([keep = std::move(reply)]() mutable { keep = nullptr; });
}

}  // namespace kavrone::http
