// The own host's update state in-process, on a role of the test's own whose master is a test
// conductor: the transition table as one grid of (previous, new, slot), the initial dispatch,
// what a state change writes, the feed left unset, the download's refusals that need no
// network, the bundle checks (ZIPs written by python3's zipfile) and the swap and its rollback
// on a folder of the test's own.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "../../libolvane/tests/test_conductor.h"
#include "daemon.h"
#include "host_state.h"
#include "kavrone/connection.h"
#include "kavrone/http.h"
#include "kavrone/http_connection.h"
#include "kavrone/json.h"
#include "kavrone/machine.h"
#include "log_capture.h"
#include "loop_support.h"
#include "markers.h"
#include "peer_process.h"
#include "program_peer.h"

namespace {

namespace fs = std::filesystem;
using kavrone::test::program_peer;
using kavrone::test::pump_until;
using kavrone::test::temp_dir;
using hs = olvane::host::state_t;

// The master: records the state of every host write.
class recording_master : public olvane::test::test_conductor {
public:
  // Holds the writes in the order they came. Tests read entries by index, so they clear it before
  // the step whose write they want to see as entry 0.
  std::vector<kavrone::any> written;
  void update_object(const olvane::auth_token& token, const kavrone::any& object, write_callback cb) override {
    written.push_back(object);
    // The copy is taken before the call is forwarded, so the write is already in the list when the
    // callback runs. The test conductor still handles the object and answers the callback as
    // usual.
    test_conductor::update_object(token, object, std::move(cb));
  }
};

// A role whose slots record each call; with `pass_on` they go on to the daemon's own.
class test_role : public server::daemon {
public:
  // Opening the database is part of construction, so the environment it depends on has to be set
  // before this runs. The constructor returns nothing, which is why the suite asks
  // construction_status() afterwards.
  explicit test_role(olvane::conductor* master) : daemon(type_t::master, master) { setup_database(); }
  ~test_role() override = default;
  type_t type() const override { return type_t::master; }
  // This and the two requests below drop their completion without calling it. A test must not wait
  // for anything that depends on one of them.
  void create_sync_token(const std::string&, sync_token_completion) override {}
  void request_credentials(const olvane::site&, credentials_completion) override {}
  void request_token(const olvane::site&, token_completion) override {}
  // The stored own host changes under the tests' hands: no network set-up, no dispatch.
  void host_was_created(const olvane::host&) override {}
  // Empty so that store_own() can change the row without starting a transition. Tests call
  // maybe_handle_state_change() themselves, which makes each recorded call the result of one known
  // step.
  void host_was_updated(const olvane::host&, const olvane::host&) override {}

  // One slot call: the slot's name without its "on_" prefix, and the two states it was given.
  struct call {
    std::string slot;
    hs previous;
    hs current;
  };
  std::vector<call> calls;
  // Off, a slot only records, so the dispatch can be tested without its effects. On, the daemon's
  // own handler runs too, which the tests about writes and log lines need.
  bool pass_on = false;

// One use makes one override: the name is pasted after "on_" for the method and turned into a
// string for the record. The record is made before the daemon's handler runs, so a slot called
// from within that handler would come later in the list.
#define RECORDING_SLOT(name)                                 \
  void on_##name(hs p, hs n) override {                \
    calls.push_back({#name, p, n});                          \
    if (pass_on) daemon::on_##name(p, n);                    \
  }
  // These names are also the strings the tests compare with. Renaming a slot means changing the
  // transition grid and the initial dispatch cases as well.
  RECORDING_SLOT(online)
  RECORDING_SLOT(check_for_update)
  RECORDING_SLOT(check_for_update_failure)
  RECORDING_SLOT(update_available)
  RECORDING_SLOT(download)
  RECORDING_SLOT(download_failure)
  RECORDING_SLOT(ready_to_install)
  RECORDING_SLOT(install_update)
  RECORDING_SLOT(update_installed)
  RECORDING_SLOT(install_update_failure)
  RECORDING_SLOT(updating)
  RECORDING_SLOT(offline)
  RECORDING_SLOT(bad_transition)
#undef RECORDING_SLOT
};

// Builds a host for this machine that exists in memory only. The dispatch takes its states from
// the two hosts passed in, so such pairs can be tried without touching the stored row.
olvane::host host_in(hs s) {
  olvane::host h(kavrone::machine::self());
  h.set_state(s);
  return h;
}

// The role, its database and the master are shared by the whole suite. SetUp() clears the
// recordings but not the stored own host, so a test that depends on the row must call store_own()
// first.
class HostState : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ::setenv("STATE_DIRECTORY", folder->path().c_str(), 1);
    ::unsetenv("OLVANE_UPDATE_SERVER");
    // The environment comes first, so the role is built with the test's own state folder, and a
    // feed set in the shell that runs the tests has no effect. The master has to exist before the
    // role, which takes its pointer.
    master = new recording_master();
    role = new test_role(master);
    ASSERT_EQ(role->construction_status(), kavrone::error_t::ok);
    server::markers::daemon.set_enabled(true);
  }
  void SetUp() override {
    role->calls.clear();
    role->pass_on = false;
    master->written.clear();
  }

  // Waits for the writes the role has sent to reach the master.
  static std::vector<std::int64_t> written_states(std::size_t count) {
    // The result is not checked here: after a timeout the list is shorter than asked, and the
    // caller's comparison with the expected states fails.
    pump_until([count] { return master->written.size() >= count; }, std::chrono::seconds(60));
    // The wait above ends at the first count writes. Pumping a little longer lets a surplus write
    // arrive, so that a role writing twice fails the comparison instead of passing unseen.
    kavrone::test::pump_for(std::chrono::milliseconds(50));
    std::vector<std::int64_t> states;
    // The states are given as numbers, as they are written: 0 is ok, 50 download-failure, 60
    // ready-to-install.
    for (const auto& w : master->written) states.push_back(w["state"].to_int64());
    return states;
  }
  // Stores the own host (one row, whatever the test before left) with these fields.
  static void store_own(hs s, const olvane::version& v = {}, const kavrone::uri& r = {}) {
    // The lookup fills h before it returns, and h stays as constructed when there is no row. All
    // three fields are then set, so a version or resource from an earlier test is replaced by the
    // empty default.
    olvane::host h;
    role->find_own_host([&h](const olvane::host& own) { h = own; });
    h.set_state(s);
    h.set_update_version(v);
    h.set_update_resource(r);
    // An oid of 0 means the lookup found no row, so one is inserted; otherwise the found row is
    // stored again. This keeps the own host at one row however the tests are ordered.
    ASSERT_EQ(h.oid == 0 ? h.insert() : h.store_cache(), kavrone::error_t::ok);
  }
  // Reads the row afresh and returns a default host if there is none.
  static olvane::host own() {
    olvane::host h;
    role->find_own_host([&h](const olvane::host& found) { h = found; });
    return h;
  }
  // True if one captured line contains the text anywhere, so callers may give just the part of a
  // message that matters.
  static bool logged(const kavrone::test::log_capture& log, const std::string& text) {
    for (const auto& line : log.texts())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  // Made during static initialisation, so the path is ready when SetUpTestSuite() puts it into the
  // environment.
  static inline std::unique_ptr<temp_dir> folder = std::make_unique<temp_dir>("olvane-host-state-");
  static inline recording_master* master = nullptr;  // never destroyed: the role outlives the tests
  static inline test_role* role = nullptr;
};

TEST_F(HostState, TransitionTableCallsTheSlotOfEachPair) {
  // Rows: previous state; columns: new state, in the order 0 10 20 ... 100. "-" calls nothing.
  const std::vector<hs> order = server::host_states();
  // grid[p][n] is the slot for order[p] to order[n]. Checking for an update and going offline are
  // open from every other state, so those two columns have no "bad". Reaching 0 depends on the
  // origin: 10, 90 and 100 give "online", but 70 to 0 gives "update_installed", because there an
  // installation has ended.
  const char* const grid[11][11] = {
      {"-", "check_for_update", "bad", "bad", "bad", "bad", "bad", "bad", "bad", "bad", "offline"},
      {"online", "-", "check_for_update_failure", "update_available", "bad", "bad", "bad", "bad", "bad", "bad",
       "offline"},
      {"bad", "check_for_update", "-", "bad", "bad", "bad", "bad", "bad", "bad", "bad", "offline"},
      {"bad", "check_for_update", "bad", "-", "download", "bad", "bad", "bad", "bad", "bad", "offline"},
      {"bad", "check_for_update", "bad", "bad", "-", "download_failure", "ready_to_install", "bad", "bad", "bad",
       "offline"},
      {"bad", "check_for_update", "bad", "bad", "bad", "-", "bad", "bad", "bad", "bad", "offline"},
      {"bad", "check_for_update", "bad", "bad", "bad", "bad", "-", "install_update", "install_update_failure", "bad",
       "offline"},
      {"update_installed", "check_for_update", "bad", "bad", "bad", "bad", "bad", "-", "install_update_failure",
       "updating", "offline"},
      {"bad", "check_for_update", "bad", "bad", "bad", "bad", "bad", "bad", "-", "bad", "offline"},
      {"online", "check_for_update", "bad", "bad", "bad", "bad", "bad", "bad", "install_update_failure", "-",
       "offline"},
      {"online", "check_for_update", "bad", "bad", "bad", "bad", "bad", "bad", "bad", "bad", "-"},
  };
  // Has to stop the test here: the loops below index order up to 10, and a state added without a
  // new row and column would otherwise go unnoticed.
  ASSERT_EQ(order.size(), 11u);
  for (std::size_t p = 0; p < 11; ++p) {
    for (std::size_t n = 0; n < 11; ++n) {
      // Calls pile up in the shared role, so each cell starts from an empty list.
      role->calls.clear();
      role->maybe_handle_state_change(host_in(order[p]), host_in(order[n]));
      const std::string expected = grid[p][n];
      const std::string cell =
          std::to_string(static_cast<int>(order[p])) + " -> " + std::to_string(static_cast<int>(order[n]));
      // The diagonal: an unchanged state must reach no slot, not even the one for bad transitions.
      if (expected == "-") {
        EXPECT_TRUE(role->calls.empty()) << cell;
        continue;
      }
      // Exactly one call, so a pair that reaches two slots fails too. It is an ASSERT because the
      // next lines read calls[0].
      ASSERT_EQ(role->calls.size(), 1u) << cell;
      // "bad" in the grid is short for the slot bad_transition. The other entries are slot names
      // as recorded.
      EXPECT_EQ(role->calls[0].slot, expected == "bad" ? "bad_transition" : expected) << cell;
      EXPECT_EQ(role->calls[0].previous, order[p]) << cell;
      EXPECT_EQ(role->calls[0].current, order[n]) << cell;
    }
  }
  // A value outside the states has no row and no column.
  role->calls.clear();
  // The unknown value is tried once on each side, 55 as previous and 255 as new. Neither counts as
  // a bad transition: the role stays silent.
  role->maybe_handle_state_change(host_in(static_cast<hs>(55)), host_in(hs::ok));
  role->maybe_handle_state_change(host_in(hs::ready_to_install), host_in(static_cast<hs>(255)));
  EXPECT_TRUE(role->calls.empty());
  EXPECT_TRUE(master->written.empty());
}

// A host seen for the first time has no previous state, yet the slots take one.
// handle_initial_state() supplies it: a host created in state 60 calls ready_to_install with 40 as
// previous, as if its download had just ended.
TEST_F(HostState, InitialDispatchComesFromTheUsualPredecessor) {
  const struct {
    hs created;
    const char* slot;
    hs from;
  } cases[] = {
      {hs::ok, "online", hs::offline},
      {hs::check_for_update, "check_for_update", hs::ok},
      {hs::check_for_update_failure, "check_for_update_failure", hs::check_for_update},
      {hs::update_available, "update_available", hs::check_for_update},
      {hs::download, "download", hs::update_available},
      {hs::download_failure, "download_failure", hs::download},
      {hs::ready_to_install, "ready_to_install", hs::download},
      {hs::install_update, "install_update", hs::ready_to_install},
      {hs::install_update_failure, "install_update_failure", hs::install_update},
      {hs::updating, "updating", hs::install_update},
      {hs::offline, "offline", hs::ok},
  };
  for (const auto& c : cases) {
    role->calls.clear();
    role->handle_initial_state(host_in(c.created));
    ASSERT_EQ(role->calls.size(), 1u) << static_cast<int>(c.created);
    EXPECT_EQ(role->calls[0].slot, c.slot);
    EXPECT_EQ(role->calls[0].previous, c.from);
    EXPECT_EQ(role->calls[0].current, c.created);
  }
  // 42 is no state, so there is no predecessor to assume and no slot to call.
  role->calls.clear();
  role->handle_initial_state(host_in(static_cast<hs>(42)));
  EXPECT_TRUE(role->calls.empty());
}

TEST_F(HostState, BadPairsAreLoggedByTheirTextsAndChangeNothing) {
  // The slot has to go on to the daemon here, since its effects are the subject and not just the
  // record of the call.
  role->pass_on = true;
  kavrone::test::log_capture log;
  // 60 to 50 is "bad" in the grid: a finished download can't fail afterwards. The log must show
  // both states by their texts, not by their numbers.
  role->maybe_handle_state_change(host_in(hs::ready_to_install), host_in(hs::download_failure));
  EXPECT_TRUE(logged(log, "bad state transition from ready-to-install to download-failure"));
  EXPECT_TRUE(logged(log, "changing " + kavrone::machine::self().name() +
                              " state from ready-to-install to download-failure"));
  // Writes reach the master through the loop, so it has to run for a while before an empty list
  // proves anything.
  kavrone::test::pump_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(master->written.empty());
}

TEST_F(HostState, OnlyAChangedStateIsWrittenAndOfflineGoesBackToOk) {
  role->pass_on = true;
  store_own(hs::ok);
  // The row already holds ok, so the change must stop before the master. The next call asks for a
  // different state and is written.
  role->change_host_state(hs::ok);
  kavrone::test::pump_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(master->written.empty());

  role->change_host_state(hs::ready_to_install);
  EXPECT_EQ(written_states(1), (std::vector<std::int64_t>{60}));
  EXPECT_NE(master->written[0]["state_change_time"].to_int64(), 0);

  // 100 back to 0 at once, as the write of the own host comes back.
  master->written.clear();
  // The row is set to offline first, then the dispatch is called by hand with 0 to 100. The
  // offline slot answers by writing 0, since a running daemon is not offline.
  store_own(hs::offline);
  role->maybe_handle_state_change(host_in(hs::ok), own());
  EXPECT_EQ(written_states(1), (std::vector<std::int64_t>{0}));
}

TEST_F(HostState, WithoutAFeedTheCheckAsksNobodyAndEndsInOk) {
  role->pass_on = true;
  // A version other than zero is stored on purpose: the [0,0,0] expected below can then only come
  // from the check clearing it, not from a row that was empty already.
  store_own(hs::check_for_update, olvane::version(2, 5, 3799));
  kavrone::test::log_capture log;
  role->maybe_handle_state_change(host_in(hs::ok), own());
  EXPECT_EQ(written_states(1), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(kavrone::json::deflate(master->written[0]["update_version"]), "[0,0,0]");
  // The two absent log texts stand for the request and its answer. Ending in ok alone would not
  // show that nobody was asked.
  EXPECT_FALSE(logged(log, "appcast.json"));
  EXPECT_FALSE(logged(log, "reply ("));
}

TEST_F(HostState, DownloadRefusesWhatTheKeptOfferDoesNotAllowBeforeAnyRequest) {
  role->pass_on = true;
  // A kept offer is a JSON file in this folder, named after the third part of the version:
  // 2.5.3801 is looked up as 3801.json.
  const std::string updates = role->updates();
  // Each offer breaks one condition: none kept, a plain http address, an empty digest, or a
  // version (3802) that differs from the one the file is named for (3801). The 64 letters have the
  // length of a SHA-256 in hex, so the digest is not what those cases fail on. All addresses are
  // loopback, so even a request sent by mistake stays on this machine.
  struct {
    const char* name;
    kavrone::any offer;  // null: none kept
    const char* logged;
  } cases[] = {
      {"no offer", kavrone::any(), "bad download resource"},
      {"plain http", kavrone::json::inflate(R"({"version":[2,5,3801],"url":"http://127.0.0.1:1/b.zip","sha256":")" +
                                            std::string(64, 'a') + "\"}"),
       "bad download resource http://127.0.0.1:1/b.zip"},
      {"no digest", kavrone::json::inflate(R"({"version":[2,5,3801],"url":"https://127.0.0.1:1/b.zip","sha256":""})"),
       "the update feed gives no digest for package olvane-linux-amd64"},
      {"other build", kavrone::json::inflate(R"({"version":[2,5,3802],"url":"https://127.0.0.1:1/b.zip","sha256":")" +
                                             std::string(64, 'a') + "\"}"),
       "bad download resource"},
  };
  for (auto& c : cases) {
    master->written.clear();
    // Takes away the previous case's offer. Removing a file that does not exist is no error, so
    // the first case passes here too.
    fs::remove(updates + "/3801.json");
    if (!c.offer.is_null())
      std::ofstream(updates + "/3801.json") << kavrone::json::deflate(c.offer);
    // What the host says is never downloaded.
    store_own(hs::download, olvane::version(2, 5, 3801), kavrone::uri("https://127.0.0.1:1/from-the-host.zip"));
    kavrone::test::log_capture log;
    // Called directly, not through the dispatch, with the state it would have come from. Each
    // refusal must end in 50, download-failure, with its reason in the log and no reply logged.
    role->on_download(hs::update_available, hs::download);
    EXPECT_EQ(written_states(1), (std::vector<std::int64_t>{50})) << c.name;
    EXPECT_TRUE(logged(log, c.logged)) << c.name;
    EXPECT_FALSE(logged(log, "reply (")) << c.name;
  }
  // With the last offer gone the folder must be empty: a refused download leaves no partial file
  // behind.
  fs::remove(updates + "/3801.json");
  EXPECT_EQ(std::distance(fs::directory_iterator(updates), fs::directory_iterator()), 0);
}

// --- the download's time bound ----------------------------------------------------------------

// A body that arrives in pieces, each well within the request bound but all of them together
// past it: a request whose body streams to a sink is alive while bytes come; one that holds
// its body is cut at the bound.
TEST_F(HostState, StreamedBodyIsCutOnlyAfterSilence) {
  temp_dir work("olvane-trickle-");
  const std::string script = work.path() + "/trickle.py";
  // The server binds port 0, so the system picks a free port, and prints it as its first line.
  // Each answer is 16 pieces of 1000 bytes with 0.25 s before each, about 4 s in all. A client
  // that hangs up early raises OSError, which is swallowed so that the next connection is still
  // served.
  std::ofstream(script) << "import socket, sys, time\n"
                           "s = socket.socket()\n"
                           "s.bind(('127.0.0.1', 0))\n"
                           "s.listen(4)\n"
                           "print('port', s.getsockname()[1], flush=True)\n"
                           "while True:\n"
                           "    c, _ = s.accept()\n"
                           "    c.recv(65536)\n"
                           "    c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: 16000\\r\\nConnection: close\\r\\n\\r\\n')\n"
                           "    try:\n"
                           "        for i in range(16):\n"
                           "            time.sleep(0.25)\n"
                           "            c.sendall(b'x' * 1000)\n"
                           "    except OSError:\n"
                           "        pass\n"
                           "    c.close()\n";
  program_peer server({"/usr/bin/python3", script}, false);
  // Also ends when the script exits, so a server that fails to start is reported at once with its
  // output instead of after the full wait.
  ASSERT_TRUE(pump_until([&] { return server.first_line.has_value() || server.done; }));
  ASSERT_TRUE(server.first_line.has_value()) << server.output;
  // substr(5) cuts off "port ": "port 40123" gives "40123".
  const std::string url = "http://127.0.0.1:" + server.first_line->substr(5) + "/bundle.zip";
  // The bound applies to all connections of the process, so it is saved and put back before the
  // expectations. An ASSERT between the two calls could return early and leave later tests with
  // the short bound.
  const auto saved = kavrone::http::connection::request_timeout();
  // 1.5 s lies between the two times that matter: well over the 0.25 s between pieces, well under
  // the 4 s of the whole body.
  kavrone::http::connection::set_request_timeout(std::chrono::milliseconds(1500));

  // streamed counts the bytes given to the sink, held those left in the response's body. Keeping
  // them apart shows which way the body went.
  struct outcome {
    bool done = false;
    kavrone::error_t status = kavrone::error_t::ok;
    std::size_t streamed = 0;
    std::size_t held = 0;
  };
  // The callbacks write to o by reference, so fetch pumps the loop until the completion has set
  // done, and closes the connection before it returns the result.
  const auto fetch = [&url](bool streamed) {
    outcome o;
    auto c = std::dynamic_pointer_cast<kavrone::http::connection>(
        kavrone::connection::factory::build(kavrone::uri(url)));
    auto request = std::make_shared<kavrone::http::message>(kavrone::http::method_t::get, kavrone::uri(url));
    // The sink is the only difference between the two requests, so a different outcome can only
    // come from it.
    if (streamed) request->body_sink = [&o](const kavrone::buffer& piece) { o.streamed += piece.size(); };
    c->send_request(request, [&o](kavrone::error_t status, std::shared_ptr<kavrone::http::message>& response) {
      o.status = status;
      o.held = response ? response->body.size() : 0;
      o.done = true;
    });
    pump_until([&o] { return o.done; });
    c->close();
    return o;
  };
  const outcome streamed = fetch(true);
  const outcome held = fetch(false);
  kavrone::http::connection::set_request_timeout(saved);
  EXPECT_EQ(streamed.status, kavrone::error_t::ok);
  EXPECT_EQ(streamed.streamed, 16000u);
  // What went to the sink is not kept a second time in the response, so a large bundle need not
  // fit in memory.
  EXPECT_EQ(streamed.held, 0u);
  // The same 4 s body without a sink: bytes keep arriving, but they don't extend the bound, and
  // the request ends after 1.5 s.
  EXPECT_EQ(held.status, kavrone::error_t::timeout);
}

// --- the bundle --------------------------------------------------------------------------------

// Writes ZIPs with python3's zipfile, one run for all of them: each is (file name, python list
// of (name, kind, bytes)), kind "f" for a file, "b" one with permission bits but no file type
// (as zipfile writes a name given as text), "l" a symbolic link, "d" a folder, "p" a FIFO.
void make_zips(const std::string& folder, const std::vector<std::pair<std::string, std::string>>& zips) {
  const std::string script = folder + "/make_zips.py";
  std::ofstream out(script);
  // zipfile warns about a name added twice, which one of the bundles does on purpose; the filter
  // keeps that out of the test's output.
  out << "import os, stat, sys, warnings, zipfile\n"
         "warnings.simplefilter('ignore')\n"
         "for path, entries in [\n";
  // The specs are pasted in as Python source without escaping, so they must be valid Python and
  // the folder's path must hold no quote.
  for (const auto& [name, spec] : zips) out << "    ('" << folder << "/" << name << "', " << spec << "),\n";
  // create_system 3 marks the entry as made on Unix, where the upper 16 bits of external_attr hold
  // the file mode; hence the shift by 16. Without it a link or FIFO could not be told from a
  // regular file.
  out << "]:\n"
         "    with zipfile.ZipFile(path, 'w') as z:\n"
         "        for name, kind, data in entries:\n"
         "            info = zipfile.ZipInfo(name)\n"
         "            info.create_system = 3\n"
         "            mode = {'f': stat.S_IFREG | 0o755, 'l': stat.S_IFLNK | 0o777, 'b': 0o600,\n"
         "                    'd': stat.S_IFDIR | 0o755, 'p': stat.S_IFIFO | 0o644}[kind]\n"
         "            info.external_attr = mode << 16\n"
         "            z.writestr(info, data)\n";
  // Closing writes out the buffered text; python3 would otherwise read an incomplete script.
  out.close();
  const std::string command = "python3 '" + script + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST_F(HostState, BundleHoldsOnlyRegularProgramsOfThisInstallation) {
  temp_dir work("olvane-bundle-");
  // The good cases show that olvaned and olvaned_helper are required, olvane is optional, and an
  // entry without a file type counts as regular. Each of the others breaks one rule: a missing or
  // unknown name, a path instead of a bare name, a link, a FIFO, a folder, or a name given twice.
  const struct {
    const char* spec;
    const char* refusal;  // "" when good
  } cases[] = {
      {R"([("olvaned", "f", "a"), ("olvaned_helper", "f", "b")])", ""},
      {R"([("olvaned", "f", "a"), ("olvaned_helper", "f", "b"), ("olvane", "f", "c")])", ""},
      {R"([("olvaned", "b", "a"), ("olvaned_helper", "b", "b")])", ""},
      {R"([("olvaned", "f", "a")])", "olvaned_helper is missing"},
      {R"([("olvaned", "f", "a"), ("olvaned_helper", "f", "b"), ("evil", "f", "c")])",
       "it holds 'evil', which is no program of this installation"},
      {R"([("bin/olvaned", "f", "a"), ("olvaned_helper", "f", "b")])",
       "it holds 'bin/olvaned', which is no program of this installation"},
      {R"([("../olvaned", "f", "a"), ("olvaned_helper", "f", "b")])",
       "it holds '../olvaned', which is no program of this installation"},
      {R"([("olvaned", "l", "/bin/sh"), ("olvaned_helper", "f", "b")])", "olvaned is no regular file"},
      {R"([("olvaned", "f", "a"), ("olvaned_helper", "p", "")])", "olvaned_helper is no regular file"},
      {R"([("olvaned/", "d", ""), ("olvaned_helper", "f", "b")])", "it holds 'olvaned/', which is no program"},
      {R"([("olvaned", "f", "a"), ("olvaned", "f", "a2"), ("olvaned_helper", "f", "b")])", "olvaned is in it twice"},
  };
  std::vector<std::pair<std::string, std::string>> zips;
  // The size is read before the entry is added, so the files are numbered from b0.zip in the order
  // of the cases. The loop below counts the same way to find them again.
  for (const auto& c : cases) zips.emplace_back("b" + std::to_string(zips.size()) + ".zip", c.spec);
  make_zips(work.path(), zips);
  int n = 0;
  for (const auto& c : cases) {
    const std::string bundle = work.path() + "/b" + std::to_string(n++) + ".zip";
    const server::update::bundle_check checked = server::update::check_bundle(bundle);
    // Only the start of the refusal is compared, so a case may leave out the end of the message,
    // as the folder case does.
    EXPECT_EQ(checked.refusal.substr(0, std::string(c.refusal).size()), c.refusal) << c.spec;
    // An empty expectation is a prefix of everything, so the line above passes for a good bundle
    // whatever the refusal says. This check makes sure that there is none.
    if (std::string(c.refusal).empty()) EXPECT_TRUE(checked.refusal.empty()) << c.spec << ": " << checked.refusal;
  }
  std::ofstream(work.path() + "/not.zip") << "not a zip";
  // A file that is no ZIP and one that does not exist must both come back as a refusal, like any
  // other bad bundle.
  EXPECT_FALSE(server::update::check_bundle(work.path() + "/not.zip").refusal.empty());
  EXPECT_FALSE(server::update::check_bundle(work.path() + "/missing.zip").refusal.empty());
}

// Reads the bytes unchanged. A file that can't be opened gives an empty string, which fails the
// comparisons here because every expected content has text in it.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(HostState, SwapKeepsThePreviousProgramsAndRollbackPutsThemBack) {
  temp_dir work("olvane-swap-");
  const std::string programs = work.path() + "/bin";
  const std::string updates = work.path() + "/updates";
  fs::create_directories(programs);
  fs::create_directories(updates);
  std::ofstream(programs + "/olvaned") << "old daemon";
  std::ofstream(programs + "/olvaned_helper") << "old helper";
  make_zips(work.path(),
            {{"bundle.zip", R"([("olvaned", "f", "new daemon"), ("olvaned_helper", "f", "new helper")])"}});
  const std::string bundle = work.path() + "/bundle.zip";
  const std::vector<std::string> members{"olvaned", "olvaned_helper"};
  // Staging unpacks each member beside the programs under a hidden name, olvaned as .olvaned.new,
  // and leaves the running programs alone until the swap.
  ASSERT_TRUE(server::update::stage(bundle, members, programs));
  struct stat st {};
  ASSERT_EQ(::stat((programs + "/.olvaned.new").c_str(), &st), 0);
  // The mask 07777 covers the setuid, setgid and sticky bits too, so the staged program must have
  // exactly 0755 and none of those.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(read_file(programs + "/.olvaned_helper.new"), "new helper");

  // The marker tells a later start what was exchanged: both versions, the folder and the member
  // names. swapped and starts are left alone here, as the test checks what swap() records for
  // them.
  server::update::marker m;
  m.from = olvane::version(2, 5, 3707);
  m.to = olvane::version(2, 5, 3708);
  m.folder = programs;
  m.members = members;
  ASSERT_TRUE(server::update::swap(updates, m));
  EXPECT_EQ(read_file(programs + "/olvaned"), "new daemon");
  EXPECT_EQ(read_file(programs + "/olvaned_helper"), "new helper");
  // The old programs stay under .previous, which is what the rollback needs. The staged names must
  // be gone, since those files have become the programs.
  EXPECT_EQ(read_file(programs + "/olvaned.previous"), "old daemon");
  EXPECT_EQ(read_file(programs + "/olvaned_helper.previous"), "old helper");
  EXPECT_FALSE(fs::exists(programs + "/.olvaned.new"));
  const auto kept = server::update::read_marker(updates);
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->swapped);
  EXPECT_EQ(kept->starts, 0u);
  EXPECT_EQ(kept->members, members);
  ASSERT_EQ(::stat(server::update::marker_path(updates).c_str(), &st), 0);
  // Only the owner may read or write the marker: it names the files a rollback puts in place.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The marker read back from disk is used, not m, because a daemon started after the swap has
  // only the stored record to go by.
  ASSERT_TRUE(server::update::roll_back(*kept));
  EXPECT_EQ(read_file(programs + "/olvaned"), "old daemon");
  EXPECT_EQ(read_file(programs + "/olvaned_helper"), "old helper");
  // Rolling back uses up the kept copies: the .previous file is gone once the old program is back
  // under its own name.
  EXPECT_FALSE(fs::exists(programs + "/olvaned.previous"));

  // A marker naming anything but the programs, or a folder that is no absolute path, is not one.
  for (const char* record : {R"({"folder":"/x","members":["olvaned","../etc/passwd"]})",
                             R"({"folder":"x","members":["olvaned"]})", R"({"members":["olvaned"]})"}) {
    // The three records fail for a member that climbs out of the folder, a relative folder, and no
    // folder at all. Reading gives no marker then, so a rollback can't be pointed at other files.
    EXPECT_FALSE(server::update::marker::from_any(kavrone::json::inflate(record)).has_value()) << record;
  }
}

}  // namespace
