// An application of type 3 (the agent's role) for the application tests: its arguments are
// its direct hosts, where its binder looks for the master on port 9629. It also serves
// "/jsonrpc" on a front door of 127.0.0.1 (plain and TLS on one port) and prints "port N".
//
//   olvane_agent_peer [--request-timeout MS] [--log-markers LIST] HOST...
//
// Each line on standard input is one request: "create TABLE", "reserve TABLE", "update OID",
// "update2 OID", "delete OID", "noop", "post TEXT", "start". Each completion prints a line
// "done <verb> <status>" (with the oid and the clock for the writes). The end of standard
// input ends the program. --log-markers switches those markers on, with every INFO line
// on standard error.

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
#include "libolvane/application.h"
#include "libolvane/logger.h"
#include "peer_main.h"

using namespace kavrone;

namespace {

class agent_peer : public olvane::application {
public:
  explicit agent_peer(std::vector<std::string> hosts)
      : olvane::application("olvane_agent_peer", olvane::master_service_type()), hosts_(std::move(hosts)) {}

  type_t type() const override { return olvane::role::agent; }
  void create_sync_token(const std::string&, sync_token_completion) override {}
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
  log::init("olvane_agent_peer");
  log::set_throttle_rate(0);
  if (!markers.empty()) {
    log::set_level(log::info);
    log::enable_markers(markers, true);
  }
  if (request_timeout > 0) rpc::manager::set_request_timeout(std::chrono::milliseconds(request_timeout));

  auto id = tls::make_certificate(2048, 1);
  if (!id || tls::use_server_cert(id.get().chain, id.get().key) != kavrone::error_t::ok) {
    std::fprintf(stderr, "no server certificate\n");
    return 2;
  }

  static agent_peer app(hosts);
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
