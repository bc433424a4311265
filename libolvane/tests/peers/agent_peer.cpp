// An application of type 3 (the agent's role) for the application tests: its arguments are
// its direct hosts, where its binder looks for the master on port 9629. It also serves
// "/jsonrpc" on a front door of 127.0.0.1 (plain and TLS on one port) and prints "port N".
//
//   olvane_agent_peer [--request-timeout MS] [--log-markers LIST] HOST...
//
// Each line on standard input is one request: "create TABLE", "reserve TABLE", "update OID",
// "update2 OID", "delete OID", "noop", "post TEXT", "start". Each completion prints a line
// "done <verb> <status>" (with the oid and the clock for the writes); "start" starts the
// synchronisation, whose sync token comes from the master's create_sync_token. Each typed
// change event of the local database is printed as one JSON line
//   {"event": "create"|"update"|"delete", "table": T, "oid": N, "name": TEXT, "clock": N}
// with the current object's name and modified_logical. The end of standard input ends the
// program. --log-markers switches those markers on, with every INFO line
// on standard error. Its role login proves the site key (OLVANE_SITE_KEY, or a master's
// site.key on this machine) over its TLS session, naming the certificate of its own front
// door, and takes only a token the key signed, as the agent's does.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_listener.h"
#include "kavrone/http_server.h"
#include "kavrone/log.h"
#include "kavrone/rpc.h"
#include "kavrone/runloop.h"
#include "kavrone/tls.h"
#include "kavrone/json.h"
#include "libolvane/application.h"
#include "libolvane/class_setup.h"
#include "libolvane/condition_template.h"
#include "libolvane/configuration.h"
#include "libolvane/host.h"
#include "libolvane/logger.h"
#include "libolvane/print_job.h"
#include "libolvane/rule.h"
#include "libolvane/service.h"
#include "libolvane/subnet.h"
#include "libolvane/tag.h"
#include "libolvane/trash.h"
#include "libolvane/user.h"
#include "peer_main.h"

using namespace kavrone;

namespace {

class agent_peer : public olvane::application {
public:
  explicit agent_peer(std::vector<std::string> hosts)
      : olvane::application("olvane_agent_peer", olvane::master_service_type()), hosts_(std::move(hosts)) {}

  type_t type() const override { return olvane::role::agent; }
  // The text of the master's reply whatever its status, as the roles do.
  void create_sync_token(const std::string&, sync_token_completion completion) override {
    get([completion](olvane::conductor& c, const olvane::auth_token& t) {
      c.create_sync_token(t, {}, kavrone::ip::address::v4_any(), kavrone::location(),
                          [completion](kavrone::error_t, const std::string& text) { completion(text); });
    });
  }
  void request_credentials(const olvane::site&, credentials_completion) override {}
  void request_token(const olvane::site&, token_completion completion) override { completion(olvane::auth_token()); }

protected:
  std::vector<std::string> direct_hosts() override { return hosts_; }

private:
  std::vector<std::string> hosts_;
};

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

olvane::application::write_completion writes(const std::string& verb) {
  return [verb](kavrone::error_t status, std::uint64_t oid, std::uint64_t clock) {
    say("done " + verb + " " + std::to_string(static_cast<int>(status)) + " " + std::to_string(oid) + " " +
        std::to_string(clock));
  };
}
olvane::application::done_completion dones(const std::string& verb) {
  return [verb](kavrone::error_t status) { say("done " + verb + " " + std::to_string(static_cast<int>(status))); };
}

template <class T>
void print_event(const char* event, const T& object) {
  any line = any::object();
  line["event"] = event;
  line["table"] = T::table_name();
  line["oid"] = object.oid;
  const any record = object.to_any();
  line["name"] = record["name"].is_string() ? record["name"] : any("");
  line["clock"] = object.modified_logical;
  say(json::deflate(line));
}

// The typed channels of every synchronised class, held for the life of the program.
template <class T>
void listen_to(std::vector<std::shared_ptr<void>>& handles) {
  handles.push_back(olvane::listen_create<T>([](const T& o) { print_event("create", o); }));
  handles.push_back(olvane::listen_update<T>([](const T&, const T& o) { print_event("update", o); }));
  handles.push_back(olvane::listen_delete<T>([](const T& o) { print_event("delete", o); }));
}

void listen_to_every_class(std::vector<std::shared_ptr<void>>& handles) {
  listen_to<olvane::configuration>(handles);
  listen_to<olvane::rule>(handles);
  listen_to<olvane::service>(handles);
  listen_to<olvane::user>(handles);
  listen_to<olvane::subnet>(handles);
  listen_to<olvane::logger::message>(handles);
  listen_to<olvane::host>(handles);
  listen_to<olvane::tag>(handles);
  listen_to<olvane::condition_template>(handles);
  listen_to<olvane::print::job>(handles);
  listen_to<olvane::trash>(handles);
}

any record_of(const std::string& table, std::uint64_t oid) {
  any record;
  record["table"] = table;
  record["oid"] = oid;
  return record;
}

void perform(agent_peer& app, const std::string& line) {
  std::istringstream in(line);
  std::string verb, arg;
  in >> verb;
  std::getline(in >> std::ws, arg);
  const std::uint64_t number = std::strtoull(arg.c_str(), nullptr, 10);
  if (verb == "create") {
    app.create_object(record_of(arg, 0), writes(verb));
  } else if (verb == "reserve") {
    app.reserve_object(arg, writes(verb));
  } else if (verb == "update") {
    app.update_object(record_of("job", number), writes(verb));
  } else if (verb == "update2") {
    any precondition;
    precondition["state"] = 3;
    any mutator;
    mutator["state"] = 5;
    app.update_object(record_of("job", number), precondition, mutator, writes(verb));
  } else if (verb == "delete") {
    app.delete_object(record_of("job", number), dones(verb));
  } else if (verb == "noop") {
    app.noop(dones(verb));
  } else if (verb == "post") {
    olvane::logger::message::post(3, arg);
  } else if (verb == "start") {
    app.start();
  } else {
    say("unknown " + verb);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> hosts;
  std::string markers;
  long request_timeout = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--request-timeout" && i + 1 < argc) {
      request_timeout = std::strtol(argv[++i], nullptr, 10);
    } else if (word == "--log-markers" && i + 1 < argc) {
      markers = argv[++i];
    } else {
      hosts.push_back(word);
    }
  }
  kavrone::test::start_peer_log("olvane_agent_peer", markers);
  if (request_timeout > 0) rpc::manager::set_request_timeout(std::chrono::milliseconds(request_timeout));

  if (!kavrone::test::use_own_server_cert()) return 2;

  static agent_peer app(hosts);
  static std::vector<std::shared_ptr<void>> channels;
  listen_to_every_class(channels);
  test::bind_rpc_endpoints([] { return true; }, false);
  test::http_listener front(ip::endpoint(ip::address::v4_loopback(), 0));
  if (front.status() != kavrone::error_t::ok) {
    std::fprintf(stderr, "unable to listen\n");
    return 2;
  }
  say("port " + std::to_string(front.port()));

  auto& loop = runloop::shared();
  std::thread reader([&loop] {
    std::string pending;
    char c;
    while (::read(0, &c, 1) > 0) {
      if (c != '\n') {
        pending += c;
        continue;
      }
      loop.dispatch([line = pending] { perform(app, line); });
      pending.clear();
    }
    loop.dispatch([&loop] { loop.stop(); });
  });
  loop.run();
  reader.join();
  std::fflush(stdout);
  ::_exit(0);
}
