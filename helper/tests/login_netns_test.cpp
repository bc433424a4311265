// olvaned_helper --login and --sync against libolvane's python master (agent_master.py),
// each case in a forked child with a network namespace of its own and a mount namespace
// whose hosts file names the master as the repeater ("repeater.server.olvane"), on the
// repeater's port. The helper finds it the way it finds a real one, by the platform
// resolver. Needs root (skipped otherwise).

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent_netns.h"
#include "child_support.h"
#include "helper_run.h"
#include "kavrone/json.h"
#include "loop_support.h"
#include "program_peer.h"

namespace {

using namespace std::chrono_literals;
using helper_test::count_of;
using kavrone::test::in_child;
using kavrone::test::program_peer;
using kavrone::test::pump_until;

// The helper's platform resolver (and only this child's) reads the master's name from a
// hosts file of its own; a name server that nobody runs answers nothing else.
std::string mount_hosts_file() {
  if (::unshare(CLONE_NEWNS) != 0) return "unshare(CLONE_NEWNS) failed";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "cannot make / private";
  const std::pair<const char*, const char*> files[] = {
      {"/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 repeater.server.olvane\n"},
      {"/etc/resolv.conf", "nameserver 127.0.0.1\n"}};
  for (const auto& [target, contents] : files) {
    const std::string path = "/tmp/olvane-helper-login-" + std::to_string(::getpid());
    std::ofstream(path) << contents;
    const bool mounted = ::mount(path.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
    ::unlink(path.c_str());  // the mount holds the file
    if (!mounted) return std::string("cannot mount over ") + target;
  }
  return {};
}

// The namespace's loopback, the hosts file and agent_master.py on the repeater's port.
std::string set_up(const std::vector<std::string>& options, std::unique_ptr<program_peer>& master) {
  if (auto failure = olvane::test::set_up_loopback(); !failure.empty()) return failure;
  if (auto failure = mount_hosts_file(); !failure.empty()) return failure;
  std::vector<std::string> all{"--port", "9630"};
  all.insert(all.end(), options.begin(), options.end());
  master = olvane::test::start_agent_master(olvane::test::issued_agent_token().to_string(), all);
  return master ? std::string() : "agent_master.py did not start";
}

// The master's lines that start with `prefix`, after it.
std::vector<std::string> lines_of(const program_peer& master, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : master.lines) {
    if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
  }
  return out;
}

std::string shown(const helper_test::result& r, const program_peer& master) {
  std::string all = "exit " + std::to_string(r.status) + "\nstdout: " + r.out + "\nstderr: " + r.err.substr(0, 4000);
  for (const auto& l : master.lines) all += "\nmaster: " + l.substr(0, 300);
  return all;
}

// olvaned_helper --sync x `tables`, stopped (SIGTERM) once `until` holds, which sees what the
// helper wrote so far and, pumped meanwhile, the master's lines. Both pipes are read all along,
// so the helper never blocks on a full one. False when 45 s passed first.
bool run_sync(const std::string& tables, const std::function<bool(const helper_test::result&)>& until,
              helper_test::result& r) {
  helper_test::started s = helper_test::start({OLVANED_HELPER_PATH, "--sync", "x", tables}, {});
  ::close(s.input);
  s.input = -1;
  // Within the child's minute, so that a failure shows what came.
  const auto deadline = std::chrono::steady_clock::now() + 45s;
  bool held = false;
  r = helper_test::finish(s, [&](const helper_test::result& so_far) {
    kavrone::test::loop().run(kavrone::runloop::nowait);
    held = until(so_far);
    return held || std::chrono::steady_clock::now() > deadline;
  });
  ::kill(s.pid, SIGTERM);
  helper_test::close_all(s);
  r.status = helper_test::reap(s.pid);
  return held;
}

// An accepted machine login: an empty line, the user of the reply as one JSON line, and 0;
// the process ends at the login reply, so no sync token is asked for.
TEST(login_netns, an_accepted_login_writes_an_empty_line_and_the_user) {
  in_child(true, []() -> std::string {
    std::unique_ptr<program_peer> master;
    if (auto failure = set_up({}, master); !failure.empty()) return failure;
    const helper_test::result r = helper_test::run({"--login", "x"});
    pump_until([&] { return master->count_prefix("call login_machine") == 1; });
    kavrone::test::pump_for(200ms);
    const auto logins = lines_of(*master, "call login_machine machine=");
    if (r.status != 0 || logins.size() != 1 || r.out.size() < 3 || r.out.front() != '\n' || r.out.back() != '\n' ||
        count_of(r.out, "\n") != 2)
      return shown(r, *master);
    const kavrone::any user = kavrone::json::inflate(r.out.substr(1));
    CHILD_EXPECT(user["table"].to_string() == "user");
    CHILD_EXPECT(user["oid"].to_uint64() == 46);
    // The master named the user after the machine description the helper sent.
    CHILD_EXPECT(user["name"].to_string() == logins.front());
    CHILD_EXPECT(user["guid"].to_string() == "machine:" + logins.front());
    CHILD_EXPECT(master->count_prefix("call create_sync_token") == 0);
    return {};
  });
}

// A refused machine login: the fallback token is empty, so the helper ends with -1 (byte
// 255) before writing anything, for both tasks.
TEST(login_netns, a_refused_login_ends_with_255_and_writes_nothing) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--login", "x"}, {"--sync", "x", "a"}}) {
    SCOPED_TRACE(args.front());
    in_child(true, [&args]() -> std::string {
      std::unique_ptr<program_peer> master;
      if (auto failure = set_up({"--refuse-machine"}, master); !failure.empty()) return failure;
      const helper_test::result r = helper_test::run(args);
      pump_until([&] { return master->count_prefix("call login_machine") == 1; });
      if (r.status != 255 || !r.out.empty()) return shown(r, *master);
      CHILD_EXPECT(master->count_prefix("call create_sync_token") == 0);
      CHILD_EXPECT(master->count_prefix("call login_user") == 0);
      return {};
    });
  }
}

// --sync x a//b/ whose first create_sync_token fails: the token is asked for again 5 s later,
// with the tables a and b and this machine's location, and the failure's text is never
// synchronised with.
TEST(login_netns, a_failed_sync_token_is_asked_for_again) {
  in_child(true, []() -> std::string {
    std::unique_ptr<program_peer> master;
    if (auto failure = set_up({"--fail-sync-token", "1"}, master); !failure.empty()) return failure;
    helper_test::result r;
    if (!run_sync("a//b/", [&](const helper_test::result&) { return master->count_prefix("call sync ") == 1; }, r))
      return shown(r, *master);
    const auto tokens = lines_of(*master, "detail create_sync_token ");
    CHILD_EXPECT(tokens.size() == 2);
    for (const auto& t : tokens) {
      const kavrone::any params = kavrone::json::inflate(t);
      CHILD_EXPECT(kavrone::json::deflate(params[0]) == R"(["a","b"])");
      // The location itself, not a whole machine description.
      CHILD_EXPECT(params[2].is_object() && params[2].is_member("latitude") && !params[2].is_member("name"));
    }
    CHILD_EXPECT(lines_of(*master, "call sync ").front().find("arg=s0") != std::string::npos);
    CHILD_EXPECT(count_of(r.err, "create_sync_token failed with status") == 1);
    CHILD_EXPECT(count_of(r.err, "retrying in 5 seconds") == 1);
    CHILD_EXPECT(r.out.empty());
    return {};
  });
}

// Against the scripted master every applied change shows on standard error only, as "ADD: ",
// "UPDATE: " or "REMOVE: " records, with the configuration's password digest as "***".
TEST(login_netns, sync_dumps_the_changes_on_stderr_only) {
  in_child(true, []() -> std::string {
    std::unique_ptr<program_peer> master;
    if (auto failure = set_up({"--sync"}, master); !failure.empty()) return failure;
    // Ten inserts, ten updates, then ten removals, each removal adding its trash record, and
    // one trash record of a row that was never there.
    helper_test::result r;
    if (!run_sync("a",
                  [](const helper_test::result& so_far) {
                    return count_of(so_far.err, "REMOVE: ") >= 10 && count_of(so_far.err, "ADD: ") >= 21;
                  },
                  r))
      return shown(r, *master);
    kavrone::test::pump_for(200ms);
    CHILD_EXPECT(r.out.empty());
    CHILD_EXPECT(master->count_prefix("call login_machine") == 1);
    CHILD_EXPECT(count_of(r.err, "UPDATE: ") == 10);
    CHILD_EXPECT(count_of(r.err, "\"admin_password_hash\": \"***\"") == 3);
    CHILD_EXPECT(r.err.find("5baa61e4c9b93f3f0682250b6cf8331b7ee68fd8") == std::string::npos);
    return {};
  });
}

// The master drops the connection while a sync request waits: the helper finds it again,
// logs in again and goes on with the same sync token, rather than staying on a dead
// connection for the rest of its endless run.
TEST(login_netns, sync_finds_the_master_again_after_a_dropped_connection) {
  in_child(true, []() -> std::string {
    std::unique_ptr<program_peer> master;
    if (auto failure = set_up({}, master); !failure.empty()) return failure;
    bool closed = false;
    helper_test::result r;
    const bool again = run_sync(
        "a",
        [&](const helper_test::result&) {
          if (!closed && master->count_prefix("call sync ") == 1) {
            master->send("close");
            closed = true;
          }
          return master->count_prefix("call sync ") == 2;
        },
        r);
    if (!again) return shown(r, *master);
    CHILD_EXPECT(master->count_prefix("call login_machine") == 2);
    const auto syncs = lines_of(*master, "call sync ");
    CHILD_EXPECT(syncs.back().find("arg=s0") != std::string::npos);
    CHILD_EXPECT(r.out.empty());
    return {};
  });
}

// A single slash names no table: the sync task asks for the same empty scope as the default.
TEST(login_netns, a_slash_alone_asks_for_no_table) {
  in_child(true, []() -> std::string {
    std::unique_ptr<program_peer> master;
    if (auto failure = set_up({}, master); !failure.empty()) return failure;
    helper_test::result r;
    if (!run_sync("/", [&](const helper_test::result&) { return master->count_prefix("call sync ") == 1; }, r))
      return shown(r, *master);
    const auto tokens = lines_of(*master, "detail create_sync_token ");
    CHILD_EXPECT(tokens.size() == 1);
    CHILD_EXPECT(kavrone::json::deflate(kavrone::json::inflate(tokens.front())[0]) == "[]");
    CHILD_EXPECT(r.out.empty());
    return {};
  });
}

}  // namespace
