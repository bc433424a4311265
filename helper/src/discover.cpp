/*
 * Finds shares for two kinds of address and looks up MAC addresses, all through callbacks that run
 * after the starting call has returned. For a DNS-SD host the questions form a tree: service
 * types, then instances, then SRV with A, and TXT. Each callback holds a shared completion, so the
 * end of a branch is the release of its last holder, not a counter. A web page takes one fetch
 * raced against a timer. Results leave through write_object, or standard output for a MAC, before
 * success is replied. The DNS callbacks use the task's resolver by reference, so the task must
 * live until they are done.
 */
#include "discover.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kavrone/arp.h"
#include "kavrone/connection.h"
#include "kavrone/http.h"
#include "kavrone/http_connection.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "kavrone/uuid.h"
#include "libdns/dname.h"
#include "libdns/resolver.h"
#include "libdns/txt.h"
#include "libolvane/service.h"
#include "libolvane/zones.h"

namespace olvane {

namespace {

// Types the repeater offers on its own, or that the printers' own discovery covers.
const std::unordered_set<dns::dname> ignored_types = [] {
  // The entries carry no domain label, so a type must lose its "local" before it is looked up
  // here: "_ipp._tcp.local" matches only as "_ipp._tcp".
  std::unordered_set<dns::dname> set;
  for (const char* t : {"_olvane._tcp", "_olvane-master._tcp", "_olvane-repeater._tcp", "_olvane-agent._tcp",
                        "_ipp._tcp"})
    set.emplace(t);
  return set;
}();

// The whole page fetch, connection and reading, ends within this.
constexpr std::uint64_t web_timeout_ms = 10'000;
constexpr std::uint16_t mdns_port = 5353;

// The answers of the asked type: a DNS-SD responder puts the records that the asker will
// want next (SRV, TXT, A) among the answers of a PTR reply too.
dns::records_t answers_of(const dns::records_t& records, dns::type_t type) {
  // Null records are dropped too, so callers may dereference every answer they get without a
  // check.
  dns::records_t out;
  for (const auto& r : records)
    if (r && r->type == type) out.push_back(r);
  return out;
}

using answers_reply = std::function<void(dns::rcode_t, const dns::records_t& answers)>;

// One plain question to the host; no cache, so that two hosts' answers never mix.
void ask(dns::resolver& resolver, const dns::dname& name, dns::type_t type, answers_reply reply) {
  // The stored closure owns reply and, through it, any completion that reply captured. A lookup
  // therefore counts as finished when the resolver lets go of this closure, whether or not an
  // answer came.
  resolver.query(name, type, dns::class_in, dns::flags_t::nocache,
                 [type, reply = std::move(reply)](dns::rcode_t code, const dns::records_t& records, bool) {
                   reply(code, answers_of(records, type));
                 });
}

// An ok reply without a record of the asked type is a failure as well: a PTR question answered
// with nothing but an SRV record arrives here as ok and an empty list. Once this has returned
// false, front() may be used.
bool failed(dns::rcode_t code, const dns::records_t& answers) {
  return code != dns::rcode_t::ok || answers.empty();
}

// Inner blanks stay: for " a b " first is 1 and last is 3, which gives the three bytes "a b". Text
// of blanks alone gives an empty string.
std::string trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

// A received page, of which only the first max_body bytes are kept.
class capped_page : public kavrone::http::message {
public:
  using message::message;
  // The chunk that crosses the limit is kept in part: with 65,000 bytes held and 1,000 arriving,
  // 536 are appended to make 65,536. Later chunks are dropped without an error, so a long page
  // still counts as a good answer.
  void on_body(const kavrone::buffer& chunk) override {
    const std::size_t held = static_cast<std::size_t>(body.size());
    if (held >= web_share::max_body) return;
    const std::size_t take = std::min<std::size_t>(web_share::max_body - held, static_cast<std::size_t>(chunk.size()));
    body.append(chunk.data(), take);
  }
  // Yields the capped type again, so that a message made from this one keeps the limit.
  std::shared_ptr<message> create() const override { return std::make_shared<capped_page>(); }
};

}  // namespace

// --- web share ----------------------------------------------------------------------------

namespace web_share {

// The tags are matched byte for byte, so "<TITLE>" or a title tag with attributes is not found. A
// closing tag beyond the kept part of the page also gives an empty title.
std::string title_of(std::string_view body) {
  constexpr std::string_view open = "<title>", close = "</title>";
  const auto start = body.find(open);
  if (start == std::string_view::npos) return {};
  const auto from = start + open.size();
  const auto end = body.find(close, from);
  if (end == std::string_view::npos) return {};
  // Made valid before the cut, because cutting at a character boundary needs well-formed text. The
  // trim also comes first, so that leading blanks do not use up the 63 bytes.
  const std::string valid = kavrone::json::make_valid_utf8(body.substr(from, end - from));
  std::string title = trimmed(valid);
  title = std::string(dns::cut_utf8(title, max_name));
  // Cutting may leave blanks at the end.
  return trimmed(title);
}

// Never empty. The fresh uuid keeps two untitled pages from ending up under one name, but the same
// page gets a different name on each run.
std::string name_of(std::string_view body) {
  std::string title = title_of(body);
  if (!title.empty()) return title;
  return "New Share " + kavrone::uuid().to_string("-");
}

kavrone::buffer text_record(const std::string& path) { return dns::make_txt_record({"path=" + path}); }

}  // namespace web_share

// --- the task -------------------------------------------------------------------------------

void discover::run(reply_t reply) {
  // An unsupported scheme is answered before run returns, while the other two normally reply
  // later, so a caller must be ready for both.
  const std::string& scheme = resource_.scheme;
  if (scheme == "dnssd") {
    discover_bonjour_shares(std::move(reply));
  } else if (scheme == "http" || scheme == "https") {
    discover_web_share(std::move(reply));
  } else {
    KLOG_ERROR("cannot discover shares at %: unsupported scheme", resource_.log_text());
    reply(kavrone::error_t::invalid_params);
  }
}

void discover::discover_bonjour_shares(reply_t reply) {
  const kavrone::ip::address host(resource_.host);
  // Only an address literal is accepted, because the resolver is built on an endpoint and no name
  // is looked up to get one.
  if (!host.is_v4() && !host.is_v6()) {
    KLOG_ERROR("cannot discover shares at %: the host is no IP address", resource_.log_text());
    reply(kavrone::error_t::invalid_params);
    return;
  }
  // Kept in a member because the answers come after this function has returned and the callbacks
  // hold only a reference to it.
  resolver_ = dns::resolver::create({kavrone::ip::endpoint(host, mdns_port)});
  // From here on nobody calls the reply directly: a callback records a failure in status and lets
  // go of its share of browse.
  auto browse = std::make_shared<completion>(std::move(reply));
  dns::dname services = dns::service_enumeration_type;
  services.push_back("local");
  dns::resolver& resolver = *resolver_;
  ask(resolver, services, dns::type_t::ptr,
      [&resolver, services, browse](dns::rcode_t code, const dns::records_t& answers) {
        if (failed(code, answers)) {
          KLOG_ERROR("PTR lookup for % received error (%-%)", services, static_cast<int>(code), answers.size());
          browse->status = kavrone::error_t::internal_error;
          return;
        }
        for (const auto& answer : answers) {
          const dns::dname* full_type = answer->target();
          // The check protects pop_back as well. The shortened type is for the comparison and the
          // service object, while the full one, domain included, is what the host is asked about.
          if (!full_type || full_type->empty()) continue;
          dns::dname type = *full_type;
          type.pop_back();
          if (ignored_types.count(type)) continue;
          // The types are asked side by side, each closure with its own hold on browse. A type
          // that fails leaves the others running, but the final reply then carries the error even
          // if shares were written.
          ask(resolver, *full_type, dns::type_t::ptr,
              [&resolver, full = *full_type, type, browse](dns::rcode_t code, const dns::records_t& instances) {
                if (failed(code, instances)) {
                  KLOG_ERROR("PTR lookup for % received error (%-%)", full, static_cast<int>(code), instances.size());
                  browse->status = kavrone::error_t::internal_error;
                  return;
                }
                for (const auto& instance : instances)
                  if (const dns::dname* name = instance->target(); name && !name->empty())
                    discover_bonjour_share(resolver, type, *name, browse);
              });
        }
      });
}

void discover::discover_bonjour_share(dns::resolver& resolver, const dns::dname& type, const dns::dname& instance,
                                      const std::shared_ptr<completion>& browse) {
  // The first label is the share's name: "Office._http._tcp.local" gives "Office". The caller has
  // made sure that there is one. Port 0 stands until the SRV answer fills it in.
  auto svc = std::make_shared<service>(instance[0], type, 0);
  // Runs when the SRV, A and TXT callbacks have all let go, in whatever order they came, so the
  // service is written complete or not at all. Holding browse here delays the final reply until
  // this share is settled.
  auto share = std::make_shared<completion>([svc, browse](kavrone::error_t status) {
    if (status == kavrone::error_t::ok) {
      write_object(*svc);
      return;
    }
    KLOG_ERROR("unable to resolve bonjour service");
    browse->status = status;
  });

  ask(resolver, instance, dns::type_t::srv,
      [&resolver, instance, svc, share](dns::rcode_t code, const dns::records_t& answers) {
        const dns::srv_rdata* srv = answers.empty() ? nullptr : answers.front()->srv();
        if (failed(code, answers) || !srv) {
          KLOG_ERROR("SRV lookup for % received error (%-%)", instance, static_cast<int>(code), answers.size());
          share->status = kavrone::error_t::internal_error;
          return;
        }
        // The host in the system's own DNS-SD zone, as the object model names the hosts of services.
        dns::dname host = srv->target;
        // Swaps the last label for the zone's: "box.local" becomes "box" followed by the labels of
        // dnssd_zone.
        host.pop_back();
        for (const auto& label : dns::dname(std::string(zones::dnssd_zone))) host.push_back(label);
        svc->host = host;
        svc->port = srv->port;
        svc->priority = srv->priority;
        svc->weight = srv->weight;
        // The A question needs the target as the host announced it, because the rewritten name
        // belongs to this system's naming and not to the host's answers.
        const dns::dname target = srv->target;
        ask(resolver, target, dns::type_t::a, [target, svc, share](dns::rcode_t code, const dns::records_t& answers) {
          if (failed(code, answers)) {
            KLOG_ERROR("A lookup for % received error (%-%)", target, static_cast<int>(code), answers.size());
            share->status = kavrone::error_t::internal_error;
            return;
          }
          for (const auto& a : answers)
            if (const auto* address = a->address()) svc->addresses.push_back(*address);
        });
      });

  // Asked without waiting for SRV. The two branches fill different fields of svc, so neither
  // depends on the other's order.
  ask(resolver, instance, dns::type_t::txt,
      [instance, svc, share](dns::rcode_t code, const dns::records_t& answers) {
        const kavrone::buffer* data = answers.empty() ? nullptr : answers.front()->txt();
        if (failed(code, answers) || !data) {
          KLOG_ERROR("TXT lookup for % received error (%-%)", instance, static_cast<int>(code), answers.size());
          share->status = kavrone::error_t::internal_error;
          return;
        }
        svc->set_txt_record(kavrone::buffer(data->data(), data->size(), data->size()));
      });
}

void discover::discover_web_share(reply_t reply) {
  auto connection =
      std::dynamic_pointer_cast<kavrone::http::connection>(kavrone::connection::factory::build(resource_));
  if (!connection) {
    KLOG_ERROR("unable to get website at %", resource_.log_text());
    reply(kavrone::error_t::internal_error);
    return;
  }
  web_request_ = connection;
  auto request = std::make_shared<capped_page>(kavrone::http::method_t::get, resource_);
  request->add_header("Content-Type", "text/html");
  request->content_type = "text/html";

  // Settled once: by the response, or by the time-out, which closes the connection.
  auto pending = std::make_shared<reply_t>(std::move(reply));
  kavrone::runloop::shared().schedule_oneshot_timer(
      web_timeout_ms, [pending, weak = std::weak_ptr<kavrone::http::connection>(connection),
                       where = resource_.log_text()](kavrone::runloop::event*) {
        if (!*pending) return;
        KLOG_ERROR("unable to get website at %: no answer in % ms", where, web_timeout_ms);
        // Taken before the close, so that a request handler which the close might trigger finds
        // nothing left to answer.
        reply_t r = std::exchange(*pending, nullptr);
        if (auto c = weak.lock()) c->close();
        r(kavrone::error_t::internal_error);
      });

  // The handlers work on copies and do not touch the task, which may be gone once the reply has
  // run.
  const kavrone::uri resource = resource_;
  connection->send_request(
      request, [pending, resource, weak = std::weak_ptr<kavrone::http::connection>(connection)](
                   kavrone::error_t status, std::shared_ptr<kavrone::http::message>& response) {
        if (!*pending) return;
        reply_t r = std::exchange(*pending, nullptr);
        if (status != kavrone::error_t::ok || !response || response->status != kavrone::http::code_t::ok) {
          KLOG_ERROR("unable to get website at %", resource.log_text());
          r(kavrone::error_t::internal_error);
          return;
        }
        // A view into the response's body, valid only inside this handler; the name and the record
        // are built from it before the connection is closed.
        const std::string_view body(reinterpret_cast<const char*>(response->body.data()),
                                    static_cast<std::size_t>(response->body.size()));
        // The share points back at the page itself: its host, port and path come from the address
        // asked, and no address list is filled in.
        service share(web_share::name_of(body), dns::dname(resource.scheme == "https" ? "_https._tcp" : "_http._tcp"),
                      static_cast<std::uint16_t>(resource.port));
        share.host = dns::dname(resource.host);
        share.set_txt_record(web_share::text_record(resource.path));
        write_object(share);
        if (auto c = weak.lock()) c->close();
        r(kavrone::error_t::ok);
      });
}

// --- ARP -------------------------------------------------------------------------------------

void arp::run(reply_t reply) {
  kavrone::arp::instance().resolve(
      address_, [address = address_, reply = std::move(reply)](kavrone::error_t status, const kavrone::mac::address& mac) {
        if (status != kavrone::error_t::ok) {
          KLOG_ERROR("no MAC address for %: %", address, status);
          reply(kavrone::error_t::internal_error);
          return;
        }
        // The flush hands the line over before the reply reports success, since output to a pipe
        // would otherwise wait in the buffer.
        std::fprintf(stdout, "%s\n", mac.to_string('-').c_str());
        std::fflush(stdout);
        reply(kavrone::error_t::ok);
      });
}

}  // namespace olvane
