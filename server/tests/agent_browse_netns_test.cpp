// The agent's browsing of its local link through the installed program, in the Avahi
// namespaces of libdns's tests: our own bus and avahi-daemon in front of v0 and v1, and behind
// them a second avahi-daemon, "olvane-peer.local" at 10.77.0.2 (p0) and 10.77.1.2 (p1), as a
// device on the link that publishes the service files of a folder the test rewrites.
// `olvaned --master` and `olvaned --agent` run in the first namespace with one site key;
// agent_browse_client.py, a role login at the master, reads the stored services and makes the
// administrator's writes (the status of a meta service, a service of its own, a deletion).
// Every step waits for its event, a log line or a row, with a generous deadline.

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/json.h"

#include "avahi_namespace.h"

namespace {

using namespace std::chrono_literals;
using avahi_test::avahi_network;
using avahi_test::daemon_process;
using kavrone::any;

constexpr std::int64_t offline = -32019;
constexpr const char* meta_type = "_dns-meta-service._udp";
constexpr const char* widget_type = "_widget._tcp";
constexpr const char* agent_type = "_olvane-agent._tcp";
constexpr const char* widget_meta = "_widget._tcp.";

// --- waiting ---------------------------------------------------------------------------------

// Polls `ready` until it holds or `limit` has passed; whether it held.
bool wait_until(const std::function<bool()>& ready, std::chrono::seconds limit = 240s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return ready();
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A name without its trailing dot: rows keep the labels, some with an empty last one.
std::string bare(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

// --- the programs ----------------------------------------------------------------------------

// An olvaned of the test, its output in a log of its own.
class olvaned {
public:
  olvaned(const std::string& state, const std::string& log, std::vector<std::string> args) : log_(log) {
    std::filesystem::create_directories(state);
    // The child takes the environment as it is at the fork.
    ::setenv("STATE_DIRECTORY", state.c_str(), 1);
    args.insert(args.begin(), OLVANED_PATH);
    args.insert(args.end(), {"--log-throttle", "0"});
    process_ = std::make_unique<daemon_process>(std::move(args), log);
    ::unsetenv("STATE_DIRECTORY");
  }

  std::string log() const { return read_file(log_); }
  std::size_t count(const std::string& part) const { return occurrences(log(), part); }
  bool wait_for(const std::string& part, std::size_t at_least = 1) const {
    return wait_until([&] { return count(part) >= at_least; });
  }
  void stop() { process_->stop(); }
  const std::string& log_path() const { return log_; }

private:
  std::string log_;
  std::unique_ptr<daemon_process> process_;
};

// agent_browse_client.py: one JSON request a line, one JSON answer a line.
class master_client {
public:
  master_client() {
    child_ = kavrone::test::spawn({"/usr/bin/python3", SERVER_TEST_DIR "/agent_browse_client.py"}, true, false);
  }
  ~master_client() {
    ::close(child_.input);
    ::close(child_.output);
    ::kill(child_.pid, SIGKILL);
    kavrone::test::wait_status(child_.pid);
  }
  master_client(const master_client&) = delete;
  master_client& operator=(const master_client&) = delete;

  // The answer, or null when none came in time.
  any ask(const any& request) {
    const std::string line = kavrone::json::deflate(request) + "\n";
    if (::write(child_.input, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return any();
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    std::size_t end;
    while ((end = pending_.find('\n')) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return any();
      pollfd p{child_.output, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(child_.output, chunk, sizeof chunk);
      if (n <= 0) return any();
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string answer = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    return kavrone::json::inflate(answer);
  }

  // Every stored service now, or nothing when the master did not answer.
  std::optional<std::vector<any>> services() {
    any request = any::object();
    request["op"] = "services";
    const any answer = ask(request);
    if (!answer.is_object() || answer["code"].to_int64() != 0) return std::nullopt;
    std::vector<any> rows;
    for (const any& row : answer["rows"]) rows.push_back(row);
    return rows;
  }

  std::int64_t set_status(std::uint64_t oid, std::int64_t status) {
    any request = any::object();
    request["op"] = "status";
    request["oid"] = oid;
    request["status"] = status;
    return code_of(ask(request));
  }

  // The new row's oid, 0 when it was refused.
  std::uint64_t create(const any& record) {
    any request = any::object();
    request["op"] = "create";
    request["record"] = record;
    const any answer = ask(request);
    return code_of(answer) == 0 ? answer["oid"].to_uint64() : 0;
  }

  std::int64_t remove(std::uint64_t oid) {
    any request = any::object();
    request["op"] = "delete";
    request["oid"] = oid;
    return code_of(ask(request));
  }

private:
  static std::int64_t code_of(const any& answer) { return answer.is_object() ? answer["code"].to_int64() : -1; }

  kavrone::test::spawned child_;
  std::string pending_;
};

// --- rows ------------------------------------------------------------------------------------

std::string text(const any& row, const char* key) { return std::string(row[key].text()); }

std::vector<any> rows_of(const std::vector<any>& rows, const std::string& type, const std::string& name = "") {
  std::vector<any> found;
  for (const auto& row : rows)
    if (bare(text(row, "type")) == type && (name.empty() || text(row, "name") == name)) found.push_back(row);
  return found;
}

std::set<std::string> strings_of(const any& list) {
  std::set<std::string> out;
  for (const any& item : list) out.emplace(item.text());
  return out;
}

// The rows once `ready` holds for them, or the last rows read.
std::vector<any> rows_when(master_client& client, const std::function<bool(const std::vector<any>&)>& ready,
                           std::chrono::seconds limit = 240s) {
  std::vector<any> rows;
  wait_until(
      [&] {
        auto now = client.services();
        if (!now) return false;
        rows = std::move(*now);
        return ready(rows);
      },
      limit);
  return rows;
}

// The service files the peer publishes.
std::string service_file(const std::string& name, const std::string& type, int port, const std::string& txt = "") {
  return "<?xml version=\"1.0\" standalone='no'?>\n<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n"
         "<service-group><name>" +
         name + "</name><service><type>" + type + "</type><port>" + std::to_string(port) + "</port>" +
         (txt.empty() ? "" : "<txt-record>" + txt + "</txt-record>") + "</service></service-group>\n";
}

// The MAC address of a link of the peer, as its namespace reads it.
std::string peer_mac(const avahi_network& net, const std::string& link) {
  const std::string peer = "--net=/proc/" + std::to_string(net.peer_pid()) + "/ns/net";
  const auto [ok, out] = avahi_test::run({"nsenter", peer, "ip", "-o", "link", "show", "dev", link});
  const auto at = out.find("link/ether ");
  return ok && at != std::string::npos ? out.substr(at + 11, 17) : "";
}

// The agent's outgoing requests of `method` in its log (the marker kavrone.connection.rpc
// writes "--> " and the request as indented JSON, then " (id)" on a line of its own), parsed.
std::vector<any> requests_in(const std::string& log, const std::string& method) {
  std::vector<any> found;
  const std::string mark = "send_request --> ";
  for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + mark.size())) {
    const auto start = at + mark.size();
    const auto end = log.find("\n (", start);
    if (end == std::string::npos) break;
    any request = kavrone::json::inflate(std::string_view(log).substr(start, end - start));
    if (request.is_object() && request["method"].text() == method) found.push_back(std::move(request));
  }
  return found;
}

// An expression as the log shows it, its walks' member names read back as "status": the log
// hides the values of members called "key", as it hides secrets.
any status_walks(any expression) {
  for (any* node = &expression; node->is_object();) {
    if (node->is_member("key")) (*node)["key"] = "status";
    if (!node->is_member("next")) break;
    node = &(*node)["next"];
  }
  return expression;
}

// A line that a log entry starts: its level in capitals, then the process id.
bool is_log_line(const std::string& line) {
  const auto level = line.find_first_not_of(' ');
  if (level == std::string::npos || level > 12) return false;
  auto end = level;
  while (end < line.size() && line[end] >= 'A' && line[end] <= 'Z') ++end;
  return end > level && end + 1 < line.size() && line[end] == ' ' && line[end + 1] >= '0' && line[end + 1] <= '9';
}

// On a failure, the last lines of each log that are neither RPC traffic nor its JSON, as the
// folder goes with the test.
struct logs_on_failure {
  std::vector<std::string> paths;
  ~logs_on_failure() {
    if (!::testing::Test::HasFailure()) return;
    for (const auto& path : paths) {
      std::vector<std::string> shown;
      std::istringstream lines(read_file(path));
      for (std::string line; std::getline(lines, line);)
        if (is_log_line(line) && line.find("krpc.cpp") == std::string::npos &&
            line.find("sync_did_finish") == std::string::npos)
          shown.push_back(line);
      std::printf("--- %s\n", path.c_str());
      for (std::size_t i = shown.size() > 300 ? shown.size() - 300 : 0; i < shown.size(); ++i)
        std::printf("%s\n", shown[i].c_str());
    }
  }
};

TEST(AgentBrowseProgram, ProposesMetaServicesAndKeepsTheBrowsedServicesOfEnabledTypes) {
  if (avahi_test::ran_in_child(1800s)) return;
  for (const char* tool : {"/usr/sbin/avahi-daemon", "/usr/bin/dbus-daemon", "/usr/bin/python3"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  const std::string library = std::string(OLVANE_DNSSD_DIR) + "/libolvane-dnssd.so.1";
  ASSERT_EQ(::access(library.c_str(), R_OK), 0) << library << " is not built (target olvane_dnssd)";

  avahi_network net;
  CHECK_SETUP(net);
  kavrone::test::temp_dir files("olvane-browse-e2e-");
  const logs_on_failure shown{{files.path() + "/master.log", files.path() + "/agent-1.log",
                               files.path() + "/agent-2.log"}};
  const std::string services = files.path() + "/services";
  std::filesystem::create_directories(services);
  const std::string foo_file = services + "/foo.service";
  const std::string foo = service_file("Foo", "_widget._tcp", 7000, "k=v");
  avahi_test::write_file(foo_file, foo);
  avahi_test::write_file(services + "/printer.service", service_file("Peer LPD", "_printer._tcp", 515));
  avahi_test::write_file(services + "/privet.service", service_file("Peer Cloud", "_privet._tcp", 8080));
  avahi_test::write_file(services + "/raw.service", service_file("Peer Raw", "_pdl-datastream._tcp", 9100));
  avahi_test::write_file(services + "/agent.service", service_file("Peer Agent", "_olvane-agent._tcp", 9631));
  ASSERT_EQ(net.start_peer_avahi(services), "");
  const std::set<std::string> peer_macs = {peer_mac(net, "p0"), peer_mac(net, "p1")};
  ASSERT_EQ(peer_macs.size(), 2u);
  ASSERT_EQ(peer_macs.count(""), 0u);

  ::setenv("OLVANE_SITE_KEY", "agent-browse-test-site-key-0123456789", 1);
  ::setenv("OLVANE_TOKEN_KEY", "agent-browse-test-token-key", 1);
  ::setenv("OLVANE_DATABASE_KEY", "agent-browse-test-database-key", 1);
  ::setenv("OLVANE_API_KEY", "YWdlbnQtYnJvd3NlLXRlc3QtYXBpLWtleQ==", 1);
  ::setenv("OLVANE_BEACON_TOOL", (files.path() + "/no-beacon-tool").c_str(), 1);
  // No timed check of the master's may change a row while the test compares them.
  ::setenv("OLVANE_AGENT_STATUS_CHECK_DELAY_MS", "36000000", 1);
  ::setenv("OLVANE_ARTIFACT_REAPER_DELAY_MS", "36000000", 1);

  olvaned master(files.path() + "/M", files.path() + "/master.log",
                 {"--master", "--log-markers", "server.master"});
  master_client client;
  // The master's own meta services, each enabled.
  auto rows = rows_when(client, [](const std::vector<any>& r) { return rows_of(r, meta_type).size() >= 14; });
  const auto fourteen = rows_of(rows, meta_type);
  ASSERT_EQ(fourteen.size(), 14u) << "master log: " << master.log_path();
  for (const auto& meta : fourteen) EXPECT_EQ(meta["status"].to_int64(), 0) << text(meta, "name");

  // The agent as the README starts it, finding its master on this machine.
  const std::string agent_state = files.path() + "/A";
  std::filesystem::create_directories(agent_state + "/olvane");
  avahi_test::write_file(agent_state + "/olvane/hosts.json", "[\"127.0.0.1\"]");
  const std::vector<std::string> agent_args = {"--agent", "--log-markers",
                                               "server.daemon,server.agent,kavrone.connection.rpc"};
  auto agent = std::make_unique<olvaned>(agent_state, files.path() + "/agent-1.log", agent_args);

  // Its own service: the oid that its browsed services carry.
  rows = rows_when(client, [](const std::vector<any>& r) { return rows_of(r, agent_type).size() == 1; });
  ASSERT_EQ(rows_of(rows, agent_type).size(), 1u) << "agent log: " << agent->log_path();
  const any own = rows_of(rows, agent_type)[0];
  const std::uint64_t own_oid = own["oid"].to_uint64();
  ASSERT_NE(own_oid, 0u);

  // --- 1. proposals ----------------------------------------------------------------------------
  // From its first sync: the six types that are none of the system's own start discovery;
  // _ipp._tcp. as printer discovery (no print provider here sets it up otherwise).
  for (const char* type : {"_ipp._tcp.", "_airplay._tcp.", "_raop._tcp.", "_googlecast._tcp.", "_http._tcp.",
                           "_https._tcp."})
    EXPECT_TRUE(agent->wait_for(std::string("starting discovery for '") + type + "'")) << type;
  EXPECT_TRUE(agent->wait_for("setting up printer discovery timer"));
  EXPECT_EQ(agent->count("starting discovery for '_olvane"), 0u);

  // Every type the peer publishes has been seen, and of them only _widget._tcp proposed.
  for (const char* type : {"_widget._tcp", "_printer._tcp", "_privet._tcp", "_pdl-datastream._tcp",
                           "_olvane-agent._tcp"})
    EXPECT_TRUE(agent->wait_for(std::string("name: ") + type)) << type;
  rows = rows_when(client, [](const std::vector<any>& r) { return !rows_of(r, meta_type, widget_meta).empty(); });
  const auto proposed = rows_of(rows, meta_type, widget_meta);
  ASSERT_EQ(proposed.size(), 1u);
  const std::uint64_t meta_oid = proposed[0]["oid"].to_uint64();
  EXPECT_EQ(proposed[0]["port"].to_int64(), 0);
  EXPECT_EQ(proposed[0]["status"].to_int64(), offline);
  EXPECT_EQ(rows_of(rows, meta_type).size(), 15u);

  // A restart sees the types again and proposes none.
  agent->stop();
  agent = std::make_unique<olvaned>(agent_state, files.path() + "/agent-2.log", agent_args);
  EXPECT_TRUE(agent->wait_for("name: _widget._tcp"));
  EXPECT_TRUE(agent->wait_for("starting discovery for '_https._tcp.'"));
  EXPECT_EQ(agent->count("starting discovery for '_widget"), 0u);

  // --- 2. enabled: the peer's instance stored ------------------------------------------------
  ASSERT_EQ(client.set_status(meta_oid, 0), 0);
  EXPECT_TRUE(agent->wait_for("starting discovery for '_widget._tcp.'"));
  EXPECT_TRUE(agent->wait_for("ADD: 'Foo _widget._tcp.'"));
  EXPECT_TRUE(agent->wait_for("creating service Foo..."));
  const std::set<std::string> peer_addresses = {"10.77.0.2", "10.77.1.2", "fd77::2", "fd77:1::2"};
  // Seen on both links: one service with both links' addresses.
  const auto complete = [&](const std::vector<any>& r) {
    const auto found = rows_of(r, widget_type, "Foo");
    return found.size() == 1 && strings_of(found[0]["addresses"]) == peer_addresses &&
           strings_of(found[0]["mac_addresses"]) == peer_macs && found[0]["status"].to_int64() == 0;
  };
  rows = rows_when(client, complete);
  auto foos = rows_of(rows, widget_type, "Foo");
  ASSERT_EQ(foos.size(), 1u) << "agent log: " << agent->log_path();
  {
    const any& f = foos[0];
    EXPECT_EQ(f["port"].to_int64(), 7000);
    EXPECT_EQ(bare(text(f, "host")), "olvane-peer.dnssd.olvane");
    EXPECT_EQ(f["agent"].to_uint64(), own_oid);
    EXPECT_EQ(f["status"].to_int64(), 0);
    EXPECT_EQ(strings_of(f["addresses"]), peer_addresses);
    EXPECT_EQ(strings_of(f["mac_addresses"]), peer_macs);
    // One string "k=v".
    EXPECT_EQ(text(f, "text_record"), "036b3d76");
    EXPECT_EQ(kavrone::json::deflate(f["location"]), kavrone::json::deflate(own["location"]));
  }
  const std::uint64_t foo_oid = foos[0]["oid"].to_uint64();

  // --- 3. the device leaves and comes back ---------------------------------------------------
  std::filesystem::remove(foo_file);
  net.reload_peer();
  EXPECT_TRUE(agent->wait_for("REMOVE: 'Foo _widget._tcp.'"));
  EXPECT_TRUE(agent->wait_for("updating service Foo..."));
  rows = rows_when(client, [&](const std::vector<any>& r) {
    const auto found = rows_of(r, widget_type, "Foo");
    return found.size() == 1 && found[0]["status"].to_int64() == offline;
  });
  foos = rows_of(rows, widget_type, "Foo");
  ASSERT_EQ(foos.size(), 1u);
  EXPECT_EQ(foos[0]["oid"].to_uint64(), foo_oid);
  EXPECT_EQ(foos[0]["status"].to_int64(), offline);
  // The removal's write: only the status, and only while it is not offline already.
  bool conditional = false;
  std::string sent;
  for (const any& request : requests_in(agent->log(), "/conductor/update_object_2")) {
    sent += kavrone::json::deflate(request) + "\n";
    const any& params = request["params"];
    if (params.size() != 4 || params[1]["name"].text() != "Foo") continue;
    any online = params[1];
    online["status"] = 0;
    any gone = params[1];
    gone["status"] = offline;
    any changed = online;
    const any precondition = status_walks(params[2]);
    const bool while_online = precondition.evaluate_precondition(online) && !precondition.evaluate_precondition(gone);
    const bool only_status = status_walks(params[3]).apply_mutator(changed, false) &&
                             kavrone::json::deflate(changed) == kavrone::json::deflate(gone);
    conditional = conditional || (while_online && only_status);
  }
  EXPECT_TRUE(conditional) << "no update_object_2 of Foo's status among:\n" << sent;

  const std::size_t widget_types_seen = agent->count("name: _widget._tcp");
  avahi_test::write_file(foo_file, foo);
  net.reload_peer();
  rows = rows_when(client, complete);
  foos = rows_of(rows, widget_type, "Foo");
  ASSERT_EQ(foos.size(), 1u);
  EXPECT_EQ(foos[0]["oid"].to_uint64(), foo_oid);
  EXPECT_EQ(foos[0]["status"].to_int64(), 0);
  // The type announced anew proposes nothing either.
  EXPECT_TRUE(agent->wait_for("name: _widget._tcp", widget_types_seen + 1));
  EXPECT_EQ(rows_of(rows, meta_type).size(), 15u);

  // --- disabled, deleted, enabled ------------------------------------------------------------
  // Services of the type that this agent does not manage: another agent's, and one of none.
  any other = any::object();
  other["name"] = "Other Agent";
  other["type"] = own["type_labels"];
  other["port"] = 9632;
  const std::uint64_t other_oid = client.create(other);
  ASSERT_NE(other_oid, 0u);
  std::vector<std::uint64_t> kept;
  for (const auto& [name, manager] : {std::pair<const char*, std::uint64_t>{"Bar", other_oid}, {"Baz", 0}}) {
    any s = any::object();
    s["name"] = name;
    s["type"] = foos[0]["type_labels"];
    s["port"] = 7001;
    s["agent"] = manager;
    s["status"] = 0;
    kept.push_back(client.create(s));
    ASSERT_NE(kept.back(), 0u) << name;
  }
  const auto others_kept = [&](const std::vector<any>& r) {
    return rows_of(r, widget_type, "Bar").size() == 1 && rows_of(r, widget_type, "Baz").size() == 1 &&
           rows_of(r, widget_type, "Bar")[0]["oid"].to_uint64() == kept[0] &&
           rows_of(r, widget_type, "Baz")[0]["oid"].to_uint64() == kept[1];
  };
  const auto foo_gone = [&](const std::vector<any>& r) { return rows_of(r, widget_type, "Foo").empty(); };
  const std::string meta_line = std::string(widget_meta) + "." + meta_type;

  ASSERT_EQ(client.set_status(meta_oid, offline), 0);
  EXPECT_TRUE(agent->wait_for("stopping discovery for '_widget._tcp.'"));
  rows = rows_when(client, foo_gone);
  EXPECT_TRUE(foo_gone(rows));

  // From one disabled status to another: nothing, once the agent has heard of it.
  const std::size_t meta_updates = agent->count(meta_line);
  ASSERT_EQ(client.set_status(meta_oid, -32001), 0);
  EXPECT_TRUE(agent->wait_for(meta_line, meta_updates + 1));
  EXPECT_EQ(agent->count("stopping discovery for '_widget._tcp.'"), 1u);
  EXPECT_EQ(agent->count("starting discovery for '_widget._tcp.'"), 1u);
  rows = rows_when(client, others_kept);
  EXPECT_TRUE(others_kept(rows));
  EXPECT_TRUE(foo_gone(rows));

  // Enabled again: Foo is back, a new row.
  ASSERT_EQ(client.set_status(meta_oid, 0), 0);
  EXPECT_TRUE(agent->wait_for("starting discovery for '_widget._tcp.'", 2));
  rows = rows_when(client, complete);
  ASSERT_EQ(rows_of(rows, widget_type, "Foo").size(), 1u);
  EXPECT_NE(rows_of(rows, widget_type, "Foo")[0]["oid"].to_uint64(), foo_oid);
  EXPECT_EQ(rows_of(rows, widget_type, "Foo")[0]["agent"].to_uint64(), own_oid);

  // Deleting the enabled meta service stops as disabling does.
  ASSERT_EQ(client.remove(meta_oid), 0);
  EXPECT_TRUE(agent->wait_for("stopping discovery for '_widget._tcp.'", 2));
  rows = rows_when(client, foo_gone);
  EXPECT_TRUE(foo_gone(rows));
  EXPECT_TRUE(others_kept(rows));
  EXPECT_EQ(rows_of(rows, meta_type).size(), 14u);

  // Nothing failed on the way.
  for (const std::string log : {"/agent-1.log", "/agent-2.log"})
    for (const char* failure : {"create_object() for", "upable to create service", "unable to update service",
                                "delete_object() failed", "don't know about", "unable to get mac address"})
      EXPECT_EQ(occurrences(read_file(files.path() + log), failure), 0u) << failure << " in " << log;
  agent->stop();
  master.stop();
}

}  // namespace
