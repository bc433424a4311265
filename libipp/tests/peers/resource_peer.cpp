// An "/ipp/" resource server for the resource tests: the test resource (resource_fixture.h)
// bound with ipp::resource::bind and served on "/jsonrpc" and "/msgpackrpc" of a front door
// that takes ws and wss on one port. Prints its port on a line of its own, then
// "certificate <SHA-256 of its TLS certificate>", then one line "call <operation line>" per
// call of the resource; serves until its standard input ends.
//
//   ipp_resource_peer [--port N] [--address A] [--show-login yes] [--log-markers LIST]
//
// --address listens on A instead of 127.0.0.1. The peer stands in for an agent reached
// through pinned role links too: the certificate line is what such a link pins, and
// "/conductor/login_token" (token text, machine) is answered with the token and an empty
// user, whatever the token, printing "call login_token <login>", and "call closed <login>"
// once that connection closes. <login> is the first 16 hex digits of the SHA-256 of the
// token text (never the token itself). --show-login yes ends every call line with
// " as <login>" of the connection it came on, or " as none" without a login there.
// --log-markers switches those log markers on, with every line of INFO and above on
// standard error.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "http_listener.h"
#include "peer_main.h"
#include "kavrone/connection.h"
#include "kavrone/http_server.h"
#include "kavrone/log.h"
#include "kavrone/notification.h"
#include "kavrone/rpc.h"
#include "kavrone/runloop.h"
#include "kavrone/tls.h"
#include "libipp/resource.h"
#include "resource_fixture.h"

using namespace kavrone;

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The login of each connection that presented a token, by the connection's source oid, and
// the subscription to that connection's close.
struct login_entry {
  std::string login;
  scoped_operation close_subscription;
};

std::map<std::uint64_t, login_entry>& logins() {
  static auto* map = new std::map<std::uint64_t, login_entry>();
  return *map;
}

std::string login_of_current_connection() {
  const rpc::manager::origin* from = rpc::manager::shared().current_origin();
  const auto connection = from != nullptr ? from->connection.lock() : nullptr;
  if (!connection) return "none";
  const auto found = logins().find(connection->source_oid());
  return found != logins().end() ? found->second.login : "none";
}

void watch_close(std::uint64_t source) {
  notification::shared().subscribe(
      notification::local_resource(), source, connection::close_event,
      [source](const any&) {
        const auto found = logins().find(source);
        if (found == logins().end()) return false;
        // Erasing releases the subscription that runs this handler: keep it to the end.
        const login_entry gone = std::move(found->second);
        logins().erase(found);
        say("call closed " + gone.login);
        return false;
      },
      [source](scoped_operation handle) {
        if (const auto found = logins().find(source); found != logins().end())
          found->second.close_subscription = std::move(handle);
      });
}

void bind_login_token() {
  rpc::manager::shared().bind_request(
      "*", "/conductor/login_token", 2, [](const any& params, rpc::reply_function reply) {
        const any& read = params;
        const std::string login = tls::sha256_hex(buffer(read[0].is_string() ? read[0].text() : "")).substr(0, 16);
        say("call login_token " + login);
        const rpc::manager::origin* from = rpc::manager::shared().current_origin();
        if (const auto c = from != nullptr ? from->connection.lock() : nullptr) {
          const bool first = logins().find(c->source_oid()) == logins().end();
          logins()[c->source_oid()].login = login;
          if (first) watch_close(c->source_oid());
        }
        any result = any::array();
        result.push_back(read[0]);
        result.push_back(any::object());
        any response = any::object();
        response["result"] = std::move(result);
        reply(response, false);
      });
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::string address = "127.0.0.1";
  bool show_login = false;
  std::string markers;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--port") {
      port = static_cast<std::uint16_t>(std::strtoul(argv[i + 1], nullptr, 10));
    } else if (name == "--address") {
      address = argv[i + 1];
    } else if (name == "--show-login") {
      show_login = std::string(argv[i + 1]) == "yes";
    } else if (name == "--log-markers") {
      markers = argv[i + 1];
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  const ip::address listen_on(address);
  if (listen_on.type() == ip::address::type_t::none) {
    std::fprintf(stderr, "not an address: %s\n", address.c_str());
    return 2;
  }
  kavrone::test::start_peer_log("ipp_resource_peer", markers);

  if (!kavrone::test::use_own_server_cert()) return 2;

  static ipp::test::test_resource impl;
  impl.on_call = [show_login](const std::string& line) {
    say("call " + line + (show_login ? " as " + login_of_current_connection() : std::string()));
  };
  ipp::resource::bind(&impl);
  bind_login_token();

  test::bind_rpc_endpoints([] { return true; });

  test::http_listener front(ip::endpoint(listen_on, port));
  // Once the loop runs: after the port line, which serve_until_input_ends prints first.
  runloop::shared().dispatch([] { say("certificate " + tls::server_certificate_sha256()); });
  test::serve_until_input_ends(front);
}
