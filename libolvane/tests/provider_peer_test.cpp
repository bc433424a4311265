// The directory and print stubs against the test providers bound in the conductor peer
// process, over msgpackrpc+wss and jsonrpc+wss, with python3's websockets as a second client;
// what a stub's destruction does to calls under way; and the RPC logs of both sides, which
// must not show a password or a PIN.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavrone/any.h"
#include "kavrone/connection.h"
#include "kavrone/log.h"
#include "kavrone/log_categories.h"
#include "kavrone/rpc.h"
#include "libolvane/directory.h"
#include "libolvane/print.h"
#include "log_capture.h"
#include "loop_support.h"
#include "program_peer.h"
#include "test_providers.h"

namespace olvane {
namespace {

using namespace std::chrono_literals;
using kavrone::error_t;
using kavrone::test::program_peer;
using kavrone::test::pump_for;
using kavrone::test::pump_until;

// Each test starts a peer process of its own, learns the port from its output and connects to it
// over the loopback address. What the peer's providers were called with is read from the same
// output, so a test can check both ends of a call.
class provider_peer : public ::testing::Test {
protected:
  void SetUp() override {
    std::vector<std::string> args{std::string(OLVANE_PEER_DIR) + "/olvane_conductor_peer"};
    args.insert(args.end(), options.begin(), options.end());
    peer = std::make_unique<program_peer>(args, true, !options.empty());
    // The wait also ends when the peer exits, so a peer that fails to start is reported at once
    // with its output instead of after 30 seconds. The next line catches that case.
    ASSERT_TRUE(pump_until([&] { return port() != 0 || peer->done; }, 30s)) << peer->output;
    ASSERT_NE(port(), 0) << peer->output;
  }
  // The first line that is a number: log lines may come before it on a merged output.
  std::uint16_t port() const {
    // The lines are searched anew at each call, and 0 stands for a port that has not been printed
    // yet.
    for (const auto& line : peer->lines) {
      // The test for an empty line is needed: a search in an empty string finds no other character
      // either, and stoi would then throw.
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
        return static_cast<std::uint16_t>(std::stoi(line));
      }
    }
    return 0;
  }
  // The path follows from the start of the scheme, so "jsonrpc+wss" goes to /jsonrpc and anything
  // else to /msgpackrpc.
  kavrone::uri uri(const std::string& scheme) const {
    const std::string path = scheme.rfind("jsonrpc", 0) == 0 ? "/jsonrpc" : "/msgpackrpc";
    return kavrone::uri(scheme + "://127.0.0.1:" + std::to_string(port()) + path);
  }

  // Extra arguments for the peer. A derived fixture fills them in its constructor, which runs
  // before SetUp reads them.
  std::vector<std::string> options;
  std::unique_ptr<program_peer> peer;
};

std::string code(error_t e) { return std::to_string(static_cast<int>(e)); }
// A user that a failed call delivers has no name and the oid 0, so it prints as "#0".
std::string who(const user& u) { return u.name() + "#" + std::to_string(u.oid); }

// All operations are started before the loop runs, each reply adds one labelled line, and the
// sorted lines are compared. The same expectations serve both schemes, so the two encodings must
// give equal results.
TEST_F(provider_peer, the_stubs_round_trip_every_operation_over_msgpack_and_json) {
  for (const std::string scheme : {"msgpackrpc+wss", "jsonrpc+wss"}) {
    SCOPED_TRACE(scheme);
    const auto d = make_directory_stub(uri(scheme));
    const auto p = make_print_stub(uri(scheme));
    std::vector<std::string> got;
    std::size_t expected = 0;
    const auto note = [&](std::string line) { got.push_back(std::move(line)); };
    const auto users = [&](const std::string& label) {
      // The label is captured by value because it is a parameter of the outer lambda and is gone
      // by the time the reply arrives. The rest may be captured by reference, as it lives until
      // the end of the loop's body.
      return [&, label](error_t e, const std::vector<user>& list) {
        std::string line = label + " " + code(e);
        for (const auto& u : list) line += " " + who(u);
        note(line);
      };
    };
    const auto one = [&](const std::string& label) {
      return [&, label](error_t e, const user& u) { note(label + " " + code(e) + " " + who(u)); };
    };
    const auto done = [&](const std::string& label) { return [&, label](error_t e) { note(label + " " + code(e)); }; };
    const user carol = test::test_directory::make_user(12, "", "carol");

    d->create_user("7", carol, done("create_user"));
    d->delete_user("elsewhere", carol, done("delete_user"));
    d->lookup_users("local", users("lookup_users"));
    d->lookup_users("nobody", users("lookup_users-nobody"));
    d->lookup_groups("local", [&](error_t e, const std::vector<std::string>& groups) {
      std::string line = "lookup_groups " + code(e);
      for (const auto& g : groups) line += " " + g;
      note(line);
    });
    d->lookup_user("local", "bob", one("lookup_user"));
    d->authenticate_user("local", "alice", "alice-pw", one("authenticate_user"));
    d->authenticate_user("local", "alice", "wrong", one("authenticate_user-wrong"));
    d->authenticate_user_with_address("local", kavrone::ip::address::v4_loopback(), one("with_address"));
    d->authenticate_user_with_pin("local", "918273", one("with_pin"));
    p->printers([&](error_t e, const std::vector<service>& printers) {
      std::string line = "printers " + code(e);
      for (const auto& s : printers) line += " " + s.name + "#" + std::to_string(s.oid);
      note(line);
    });
    p->print(test::test_printers::make_printer(77, "jammed"), done("print"));
    // This must equal the number of calls started above and of lines in want. A new operation has
    // to be added in all three places, or the wait times out or ends too early.
    expected = 12;
    ASSERT_TRUE(pump_until([&] { return got.size() == expected; }, 20s)) << got.size();
    // The replies may come in any order, so the lines are sorted. The list in want has to be in
    // byte order as well: a space sorts before a hyphen, which puts "authenticate_user 0" before
    // "authenticate_user-wrong".
    std::sort(got.begin(), got.end());
    const std::vector<std::string> want = {
        "authenticate_user 0 alice#42",
        "authenticate_user-wrong -32003 #0",
        "create_user 0",
        "delete_user -32016",
        "lookup_groups 0 staff printing",
        "lookup_user 0 bob#43",
        "lookup_users 0 alice#42 bob#43",
        "lookup_users-nobody 0",
        "print -32012",
        "printers 0 Lobby#501 Office#502",
        "with_address 0 alice#42",
        "with_pin 0 alice#42",
    };
    EXPECT_EQ(got, want);
  }
  // What the peer's implementations received.
  for (const std::string line : {"call create_user 7 carol oid=12", "call delete_user elsewhere carol oid=12",
                                 "call authenticate_user_with_address local 127.0.0.1", "call print jammed oid=77"}) {
    // The peer's output is read as it comes: a reply may arrive before the line it printed.
    EXPECT_TRUE(pump_until([&] { return peer->count_prefix(line) >= 2u; })) << line;
    // The wait above is content with two or more calls; this asks for exactly two, one for each
    // scheme.
    EXPECT_EQ(peer->count_prefix(line), 2u) << line;
  }
}

TEST_F(provider_peer, destroying_a_directory_stub_fails_its_calls_and_a_print_stub_leaves_the_connection) {
  auto d = make_directory_stub(uri("msgpackrpc+wss"));
  int calls = 0;
  error_t got = error_t::ok;
  // It starts as a real user, so the comparison below can hold only if the callback was given a
  // different one.
  user answer = test::test_directory::alice();
  d->authenticate_user("local", "silent", "pw", [&](error_t e, const user& u) {
    ++calls;
    got = e;
    answer = u;
  });
  // The peer must have received the call before the stub is destroyed. Otherwise the test might
  // only cover a request that was never sent.
  ASSERT_TRUE(pump_until([&] { return peer->has("call authenticate_user local silent"); }));
  d.reset();
  ASSERT_TRUE(pump_until([&] { return calls > 0; }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got, error_t::network_error);
  // The user a null record builds.
  EXPECT_EQ(answer.to_any(), user(0, kavrone::any()).to_any());

  // The print stub's call under way is answered after the stub has gone, and the
  // connection still serves its other holder.
  auto connection = std::dynamic_pointer_cast<kavrone::rpc::connection>(
      kavrone::connection::factory::build(uri("msgpackrpc+wss")));
  // The cast gives null if the factory built something other than an RPC connection. The
  // connection is held here so that two stubs can share it.
  ASSERT_TRUE(connection);
  std::vector<std::string> answers;
  auto p = std::make_shared<print::stub>(connection);
  p->printers([&](error_t e, const std::vector<service>& printers) {
    answers.push_back(code(e) + " " + std::to_string(printers.size()));
  });
  // The loop has not run since the call was made, so its answer is delivered only once the stub no
  // longer exists.
  p.reset();
  print::stub again(connection);
  again.printers([&](error_t e, const std::vector<service>& printers) {
    answers.push_back(code(e) + " " + std::to_string(printers.size()));
  });
  ASSERT_TRUE(pump_until([&] { return answers.size() == 2; }));
  EXPECT_EQ(answers, (std::vector<std::string>{"0 2", "0 2"}));
}

TEST_F(provider_peer, python_clients_see_the_wire_forms) {
  // A missing interpreter is named here, before it shows up as a client that failed for no visible
  // reason.
  ASSERT_EQ(::access("/usr/bin/python3", X_OK), 0) << "/usr/bin/python3 is not installed";
  for (const std::string path : {"/jsonrpc", "/msgpackrpc"}) {
    SCOPED_TRACE(path);
    program_peer python({"/usr/bin/python3", std::string(OLVANE_TEST_DIR) + "/provider_client.py",
                         std::to_string(port()), path},
                        false, true);
    ASSERT_TRUE(python.wait_done());
    EXPECT_TRUE(python.exit_ok) << python.output;
    // The ending shared by the mistyped requests: an error and no result key.
    const std::string invalid = " keys=error,id,jsonrpc code=-32602 message=invalid params";
    // The keys show which members are on the wire. An empty list of users and a plain success
    // carry no result, while the wrong password has both an error and a result, the empty user.
    // The client's lines are compared in the order it printed them, without sorting.
    const std::vector<std::string> want = {
        "lookup_users keys=id,jsonrpc,result code=0 users=alice:42,bob:43",
        "lookup_users-nobody keys=id,jsonrpc code=0",
        "lookup_groups keys=id,jsonrpc,result code=0 groups=staff,printing",
        "lookup_user_by_name keys=id,jsonrpc,result code=0 table=user oid=43 name=bob",
        "authenticate_user keys=id,jsonrpc,result code=0 table=user oid=42 name=alice",
        "authenticate_user-wrong keys=error,id,jsonrpc,result code=-32003 message=bad password table=user oid=0 name=",
        "authenticate_user_with_address keys=id,jsonrpc,result code=0 table=user oid=42 name=alice",
        "authenticate_user_with_pin keys=id,jsonrpc,result code=0 table=user oid=42 name=alice",
        "create_user-7 keys=id,jsonrpc code=0",
        "delete_user keys=id,jsonrpc code=0",
        "create_user-mistyped" + invalid,
        "delete_user-mistyped" + invalid,
        "lookup_users-mistyped" + invalid,
        "lookup_groups-mistyped" + invalid,
        "lookup_user_by_name-mistyped" + invalid,
        "authenticate_user-mistyped" + invalid,
        "authenticate_user_with_address-mistyped" + invalid,
        "authenticate_user_with_pin-mistyped" + invalid,
        "print-lookup keys=id,jsonrpc,result code=0 printers=Lobby:501,Office:502",
        "print-string" + invalid,
        "print-two" + invalid,
        "print keys=id,jsonrpc code=0",
    };
    EXPECT_EQ(python.lines, want) << python.output;
  }
  // The client runs once for each path, so each accepted call must show up twice.
  EXPECT_EQ(peer->count_prefix("call create_user 7 carol oid=0"), 2u);
  EXPECT_EQ(peer->count_prefix("call delete_user local dave oid=12"), 2u);
  EXPECT_EQ(peer->count_prefix("call print Lobby oid=501"), 2u);
  // The refused requests reached no implementation.
  EXPECT_EQ(peer->count_prefix("call create_user local"), 0u);
  // The shorter prefix matches a print of any printer. Its total equals the count for Lobby, so
  // the malformed print requests added none.
  EXPECT_EQ(peer->count_prefix("call print "), 2u);
}

class provider_peer_logging : public provider_peer {
protected:
  // The base class is already constructed when this runs, so the options are in place for SetUp.
  // They name the category that the test switches on for its own side.
  provider_peer_logging() { options = {"--log-markers", "kavrone.connection.rpc"}; }
};

TEST_F(provider_peer_logging, rpc_logs_of_both_sides_hide_passwords_and_pins) {
  kavrone::test::log_capture logs;
  kavrone::log::categories::connection_rpc.set_enabled(true);
  // Accepted and rejected credentials are both included, for passwords and for PINs, because a
  // failed attempt must not show up in a log either.
  const std::vector<std::string> secrets = {"alice-pw", "wrong-secret", "918273", "111222"};
  for (const std::string scheme : {"msgpackrpc+wss", "jsonrpc+wss"}) {
    const auto d = make_directory_stub(uri(scheme));
    int done = 0;
    const auto count = [&](error_t, const user&) { ++done; };
    d->authenticate_user("local", "alice", "alice-pw", count);
    d->authenticate_user("local", "alice", "wrong-secret", count);
    d->authenticate_user_with_pin("local", "918273", count);
    d->authenticate_user_with_pin("local", "111222", count);
    // The captured counter belongs to this pass of the loop, so the four replies have to be in
    // before the pass ends.
    ASSERT_TRUE(pump_until([&] { return done == 4; }));
  }
  kavrone::log::categories::connection_rpc.set_enabled(false);
  // The peer's output reaches its list of lines through the loop, so the time is spent pumping
  // rather than sleeping.
  pump_for(300ms);  // the peer's last lines
  const auto ours = logs.texts();
  const auto mentions = [](const std::vector<std::string>& lines, const std::string& part) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  // Both sides logged the requests, so their absence below means they were hidden.
  EXPECT_GE(mentions(ours, "/directory/authenticate_user_with_pin"), 4);
  EXPECT_GE(mentions(peer->lines, "/directory/authenticate_user_with_pin"), 4);
  for (const auto& secret : secrets) {
    SCOPED_TRACE(secret);
    for (const auto& line : ours) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    for (const auto& line : peer->lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace olvane
