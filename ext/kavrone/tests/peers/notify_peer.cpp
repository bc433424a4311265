// A second process for the remote notification tests. It serves "/notification" on a port of
// its own (plain and TLS, through the test listener), prints "port <n>", then obeys one
// command per line on standard input and reports on standard output, one line each:
//
//   publish <event> <source> <text>   publishes locally              -> "published"
//   watch <event>                     subscribes locally; each delivery prints
//                                     "local <event> <payload json> <inside|queued>", inside
//                                     when it ran within the dispatch of an RPC message
//   subscribe <port> <event>          subscribes on notification://127.0.0.1:<port>
//                                     -> "subscribed ok" or "subscribed empty"; each
//                                     forwarded payload prints "got <event> <payload json>"
//   unsubscribe                       releases every remote handle   -> "unsubscribed"
//   proxies                           -> "proxies <count>"
//   quit                              exits
//
// Usage: kavrone_notify_peer <folder for the TLS identity>

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_listener.h"
#include "kavrone/any.h"
#include "kavrone/json.h"
#include "kavrone/notification.h"
#include "kavrone/rpc.h"
#include "kavrone/runloop.h"
#include "kavrone/scoped_operation.h"
#include "kavrone/tls.h"
#include "kavrone/uri.h"

namespace {

using kavrone::any;
using kavrone::notification;
using kavrone::scoped_operation;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

struct peer_state {
  std::vector<scoped_operation> local;
  std::vector<scoped_operation> remote;
  bool quit = false;
};

void obey(peer_state& st, const std::string& line) {
  std::istringstream words(line);
  std::string command;
  words >> command;
  auto& service = notification::shared();
  if (command == "publish") {
    std::string event, text;
    std::uint64_t source = 0;
    words >> event >> source >> text;
    service.publish(notification::local_resource(), 0, source, event, any(text));
    say("published");
  } else if (command == "watch") {
    std::string event;
    words >> event;
    service.subscribe(
        notification::local_resource(), 0, event,
        [event](const any& payload) {
          const bool inside = kavrone::rpc::manager::shared().current_origin() != nullptr;
          say("local " + event + " " + kavrone::json::deflate(payload) + (inside ? " inside" : " queued"));
          return true;
        },
        [&st](scoped_operation op) { st.local.push_back(std::move(op)); });
    say("watching");
  } else if (command == "subscribe") {
    std::string port, event;
    words >> port >> event;
    service.subscribe(
        kavrone::uri("notification://127.0.0.1:" + port), 0, event,
        [event](const any& payload) {
          say("got " + event + " " + kavrone::json::deflate(payload));
          return true;
        },
        [&st](scoped_operation op) {
          say(op ? "subscribed ok" : "subscribed empty");
          if (op) st.remote.push_back(std::move(op));
        });
  } else if (command == "unsubscribe") {
    st.remote.clear();
    say("unsubscribed");
  } else if (command == "proxies") {
    say("proxies " + std::to_string(service.proxy_subscriber_count()));
  } else if (command == "quit") {
    st.quit = true;
  } else {
    say("unknown " + command);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: kavrone_notify_peer <identity folder>\n", stderr);
    return 2;
  }
  kavrone::tls::set_identity_file(std::string(argv[1]) + "/notify_peer_identity.pem");
  auto& loop = kavrone::runloop::shared();
  notification::shared();
  kavrone::test::http_listener front;
  if (front.status() != kavrone::error_t::ok) {
    std::fputs("cannot listen\n", stderr);
    return 1;
  }
  say("port " + std::to_string(front.port()));

  peer_state st;
  // Reads on its own thread; every line is handed to the loop thread.
  std::thread reader([&loop, &st] {
    std::string line;
    while (std::getline(std::cin, line)) {
      loop.dispatch([&st, line] { obey(st, line); });
    }
    loop.dispatch([&st] { st.quit = true; });
  });
  reader.detach();
  while (!st.quit) loop.run(kavrone::runloop::once);
  std::fflush(nullptr);
  // The reader thread may still block on standard input: leave without unwinding it.
  ::_exit(0);
}
