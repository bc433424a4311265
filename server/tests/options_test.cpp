// The command line: what olvaned refuses with a usage message, the port rule and the log
// markers' tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kavrone/application.h"
#include "kavrone/log.h"
#include "libolvane/application.h"
#include "log_capture.h"
#include "markers.h"
#include "olvaned_process.h"
#include "options.h"

namespace {

using server::test::olvaned_process;
using server::test::run_olvaned;

// Checks olvaned's command line from outside and its option and marker rules from within. The
// child-process tests start the built program, wait for its end and look for fragments in its
// joined output, with exit status 2 for a refused command line and 1 for a data folder that stops
// the work. The in-process tests call the option, marker and log functions directly. Those work on
// state of the whole process, so a test parses anew or switches the markers off before it relies
// on a value, and leaves the markers off behind it.
TEST(olvaned_command_line, refused_with_usage_and_status_2) {
  const struct {
    // The words after the program name, passed on without a shell, so an empty word or one with a
    // leading blank reaches olvaned as it stands.
    std::vector<std::string> args;
    // A fragment looked for anywhere in the output, so it may stop short of the message's end, as
    // "--remove needs a role" does.
    std::string reason;
  } cases[] = {
      {{"--master", "--bogus"}, "unknown option '--bogus'"},
      {{"--master", "--port"}, "option '--port' needs 1 value(s)"},
      {{"--master", "--port", "--demo"}, "option '--port' needs 1 value(s)"},
      {{"--master", "--port", "9700", "9701"}, "unexpected value '9701'"},
      {{"stray", "--master"}, "unexpected value 'stray'"},
      {{"--master", "--port", "0"}, "--port takes a number from 1 to 65535"},
      {{"--master", "--port", "65536"}, "--port takes a number from 1 to 65535"},
      {{"--master", "--port", "96x"}, "--port takes a number from 1 to 65535"},
      {{"--master", "--port", "-1"}, "--port takes a number from 1 to 65535"},
      {{"--master", "--port", " 80"}, "--port takes a number from 1 to 65535"},
      {{"--master", "--port", "9630", "--port", "9631"}, "option '--port' is given more than once"},
      {{"--master", "--log-markers", "a", "--log-markers", "b"}, "option '--log-markers' is given more than once"},
      {{"--master", "--master"}, "one role switch at a time: each process runs one role (--master, --master)"},
      {{"--master", "--agent"}, "one role switch at a time: each process runs one role (--master, --agent)"},
      // An option of one role would be taken by another and never used.
      {{"--agent", "--dump", "/var/lib/olvane/data"}, "--dump is an option of --master, not of --agent"},
      {{"--agent", "--advertise-wan-address"}, "--advertise-wan-address is an option of --master, not of --agent"},
      {{"--master", "--print-provider"}, "--print-provider is an option of --agent, not of --master"},
      {{"--vesper-queue", "--master"}, "--vesper-queue is an option of --agent, not of --master"},
      {{"--repeater", "--print-provider"}, "--print-provider is an option of --agent, not of --repeater"},
      {{"--repeater", "--dump", "/var/lib/olvane/data"}, "--dump is an option of --master, not of --repeater"},
      {{"--master", "--group", "a/b"}, "--group takes one folder name"},
      {{"--master", "--group", ".."}, "--group takes one folder name"},
      {{"--master", "--group", ""}, "--group takes one folder name"},
      {{"--master", "--log-level", "loud"}, "--log-level takes a decimal number"},
      {{"--master", "--log-throttle", "99999999999"}, "--log-throttle takes a decimal number"},
      {{"--install"}, "invalid command line parameters: --install needs a role switch right after it (--master|--repeater|--agent)"},
      {{"--remove"}, "invalid command line parameters: --remove needs a role switch right after it (--master|--repeater|--agent)"},
      {{"--install", "--printer"}, "no artifact named --printer: --install needs a role switch right after it"},
      {{"--remove", "--port", "9700", "--master"}, "no artifact named --port: --remove needs a role"},
      {{"--scm"}, "--scm needs a role switch right after it (--master|--repeater|--agent)"},
      {{"--scm", "--demo", "--master"}, "unknown switch --demo: --scm needs a role switch right after it"},
      {{"--start"}, "--start needs a role switch (--master|--repeater|--agent)"},
      {{"--stop", "--port", "9700"}, "--stop needs a role switch (--master|--repeater|--agent)"},
      {{"--restart", "--demo"}, "--restart needs a role switch (--master|--repeater|--agent)"},
      {{"--start", "--master", "--nothing"}, "unknown option '--nothing'"},
      {{"--tidy", "now"}, "unexpected value 'now'"},
      // Without a role switch there is nothing to run; the first option names what was meant.
      {{}, "nothing to run: name a role switch (--master|--repeater|--agent)"},
      {{"--dump", "/var/lib/olvane/data"}, "--dump needs a role switch (--master|--repeater|--agent)"},
      {{"--log-level", "3"}, "--log-level needs a role switch (--master|--repeater|--agent)"},
      {{"--demo"}, "--demo needs a role switch (--master|--repeater|--agent)"},
      {{"--master", "--port", "9700", "--group", "lab"}, "--port and --group do not go together"},
      {{"--group", "lab", "--master", "--port", "9700"}, "--port and --group do not go together"},
      {{"--master", "--document-root", "/no/such/web"}, "--document-root '/no/such/web': No such file or directory"},
      {{"--master", "--document-root", server::test::olvaned_path},
       "--document-root '" + server::test::olvaned_path + "' is not a folder"},
  };
  // Each case is a process of its own, so nothing parsed for one case can reach the next.
  for (const auto& c : cases) {
    std::string shown;
    // The brackets keep blank and empty words visible in a failure: the case with " 80" shows as
    // [--master][--port][ 80].
    for (const auto& a : c.args) shown += "[" + a + "]";
    // No network namespace here, as a refused command line is expected to end before a role runs.
    // run_olvaned waits for that end without a time limit, so a case that olvaned accepted and
    // kept running would hold up the test instead of failing it.
    const auto [status, output] = run_olvaned({}, c.args, false);
    EXPECT_EQ(status, 2) << shown << "\n" << output;
    // A search, not a comparison: the usage text and whatever else the program printed share this
    // output.
    EXPECT_NE(output.find(c.reason), std::string::npos) << shown << "\n" << output;
    EXPECT_NE(output.find("usage: olvaned"), std::string::npos) << shown;
  }
}

// The usage names the roles this build runs.
TEST(olvaned_command_line, usage_names_the_roles_built) {
  // Two role switches are refused, which brings out the usage text without starting a role.
  const auto [status, output] = run_olvaned({}, {"--repeater", "--agent"}, false);
  EXPECT_EQ(status, 2);
  // The closing line break pins the end of the line: another option added to this first usage line
  // fails here, while the role options below are only looked for one by one.
  EXPECT_NE(output.find("usage: olvaned [--install | --remove | --scm] --master|--repeater|--agent [--port N] "
                        "[--group NAME]\n"),
            std::string::npos)
      << output;
  // The seven spaces set this second form under the first, as wide as "usage: ".
  EXPECT_NE(output.find("\n       olvaned --start | --stop | --restart --master|--repeater|--agent\n"),
            std::string::npos)
      << output;
  // Only the presence of each option is checked, not its place or the role it is listed under.
  for (const char* own : {"[--dump DATA_FILE]", "[--reset-admin-password]", "[--set-proxy URL]", "[--no-run]",
                          "[--advertise-wan-address]", "[--document-root FOLDER]", "[--directory-provider]",
                          "[--print-provider]", "[--vesper-queue]"})
    EXPECT_NE(output.find(own), std::string::npos) << own << "\n" << output;
}

// Said once, before the role starts, and only when warnings are logged at all. No role
// switch: the lists are judged before the missing role is.
TEST(olvaned_command_line, a_marker_list_naming_no_marker_is_warned_about) {
  // One list repeats a wrong path and mixes in a right one, the other is wrong only in its
  // capitals, so repetition, silence and the case rule are all seen in one run.
  const std::vector<std::string> lists = {"--log-markers", "connection.rpc,server.daemon,connection.rpc",
                                          "--unset-log-markers", "Server.Daemon"};
  // Not const, because the second run below assigns to the same two names through std::tie.
  auto [status, output] = run_olvaned({}, lists, false);
  // The status comes from the missing role switch; a wrong marker name is only warned about.
  EXPECT_EQ(status, 2) << output;
  const std::string rpc = "--log-markers names no log marker 'connection.rpc' (did you mean kavrone.connection.rpc?)";
  EXPECT_NE(output.find(rpc), std::string::npos) << output;
  // The first and last place found are the same only when the text occurs once, so the repeated
  // connection.rpc gave one warning. The check before it rules out that both are npos.
  EXPECT_EQ(output.find(rpc), output.rfind(rpc)) << output;
  EXPECT_NE(output.find("--unset-log-markers names no log marker 'Server.Daemon' (did you mean server.daemon?)"),
            std::string::npos)
      << output;
  // The quotes matter: the hint "did you mean server.daemon?" holds the name without them, so the
  // quoted form would appear only if the correct path itself had been warned about.
  EXPECT_EQ(output.find("'server.daemon'"), std::string::npos) << output;

  auto quiet = lists;
  // Same lists at level 1, where warnings are not logged: the refusal and its status stay, the
  // marker warnings go.
  quiet.insert(quiet.end(), {"--log-level", "1"});
  std::tie(status, output) = run_olvaned({}, quiet, false);
  EXPECT_EQ(status, 2) << output;
  EXPECT_EQ(output.find("names no log marker"), std::string::npos) << output;
}

// What stands in the way in the data folder is named, with the system's reason.
class data_folder_in_the_way : public ::testing::Test {
protected:
  // A member of the fixture, which gtest builds anew for each test, so each test starts with an
  // empty state folder.
  kavrone::test::temp_dir state{"olvane-options-"};
  // olvaned finds its state through this variable; its own folder is "olvane" below it, which
  // top() names.
  std::vector<std::string> env() const { return {"STATE_DIRECTORY=" + state.path()}; }
  std::string top() const { return state.path() + "/olvane"; }
};

// With a folder where the data file belongs, the master has to stop and name that folder, and must
// leave it and its contents alone.
TEST_F(data_folder_in_the_way, a_folder_named_data_is_no_data_file) {
  std::filesystem::create_directories(top() + "/data/inside");
  // A role is really started here, so it keeps the default network namespace of its own, unlike
  // the refusals above.
  olvaned_process role(env(), {"--master", "--log-throttle", "0"});
  // wait_for has a limit and finish has none, so the message is awaited first. If it does not
  // come, the assertion leaves the test and the destructor kills the child.
  ASSERT_TRUE(role.wait_for(top() + "/data is a folder, not the data file")) << role.output;
  // finish also reads the rest of the output, so the search after it covers everything the process
  // wrote.
  EXPECT_EQ(role.finish(), 1) << role.output;
  // The folder in the way is the one reason given; a complaint about the database key would send
  // the reader to the wrong place.
  EXPECT_EQ(role.output.find("OLVANE_DATABASE_KEY"), std::string::npos) << role.output;
  EXPECT_TRUE(std::filesystem::exists(top() + "/data/inside"));
}

TEST_F(data_folder_in_the_way, tidy_says_which_folder_stayed_and_why) {
  // A mount point inside cannot go, so neither can the folder; the mount lives only in the
  // test's own namespace.
  std::filesystem::create_directories(top() + "/mounted");
  // After the script, sh takes its words as $0 (the program), $1 (the folder to mount on) and $2
  // (the STATE_DIRECTORY word). The exec makes olvaned take the shell's place, so the status read
  // is its own. child_process is used directly because olvaned_words would set up a network
  // namespace, not the mount namespace needed here.
  server::test::child_process tidy(
      {"unshare", "-rm", "sh", "-c", "mount -t tmpfs none \"$1\" && exec env \"$2\" \"$0\" --tidy",
       server::test::olvaned_path, top() + "/mounted", env().front()});
  EXPECT_EQ(tidy.finish(), 1) << tidy.output;
  // The mount point is what cannot go, but the message is about the folder above it, which stays
  // because it is not empty.
  EXPECT_NE(tidy.output.find("unable to remove folder " + top() + ": Directory not empty"), std::string::npos)
      << tidy.output;
}

// Fills the registered options from a command line, as the entry point does.
void parse(std::vector<const char*> words) {
  // Stands in for argv[0]; without it the first option would sit in the program's place.
  words.insert(words.begin(), "olvaned");
  // In a helper like this a failed ASSERT only returns from the helper; the calling test goes on.
  ASSERT_TRUE(kavrone::application::parse_command_line(static_cast<int>(words.size()), words.data()));
}

// A given --port wins over the role's default, and a group wins over both.
TEST(daemon_options, port_of_a_role) {
  const std::string web = ::testing::TempDir();
  // web is a named string so that the pointer from c_str() stays valid, and it names an existing
  // folder, as --document-root requires.
  parse({"--port", "9630", "--document-root", web.c_str(), "--no-quick-login", "--demo"});
  // 9630 is not the master's own default, 9629, so it can only have come from --port.
  EXPECT_EQ(server::options::port_for(olvane::role::master), 9630);
  EXPECT_EQ(server::options::document_root().string_at_index(0), web);
  EXPECT_TRUE(server::options::no_quick_login().is_set());
  EXPECT_TRUE(server::options::demo().is_set());
  EXPECT_EQ(server::options::check_values(), "");

  // Parsing an empty command line drops the values of the parse before it, so the defaults show
  // again.
  parse({});
  EXPECT_EQ(server::options::port_for(olvane::role::master), 9629);
  EXPECT_EQ(server::options::port_for(olvane::role::repeater), 9630);
  EXPECT_EQ(server::options::port_for(olvane::role::agent), 9631);

  // A group takes a port of the system's choosing, whatever --port says.
  parse({"--port", "9700", "--group", "lab"});
  // The number itself cannot be foretold, so the checks say what it must not be: zero, the value
  // of --port or the agent's default.
  const std::uint16_t chosen = server::options::port_for(olvane::role::agent);
  EXPECT_NE(chosen, 0);
  EXPECT_NE(chosen, 9700);
  EXPECT_NE(chosen, 9631);
  // port_for still answers for this pair of options; refusing the pair is left to check_values.
  EXPECT_NE(server::options::check_values().find("--port and --group do not go together"), std::string::npos);
}

TEST(server_markers, unknown_paths_are_warned_about_with_what_was_likely_meant) {
  const auto known = server::markers::existing_paths();
  const struct {
    const char* list;
    // The expected texts from "names" on, in the order of the list.
    std::vector<std::string> warnings;
  } cases[] = {
      {"server.daemon,kavrone.connection.rpc,libolvane.application.peer,server", {}},
      // No name left: the root, which every marker hangs from.
      {"..,", {}},
      {"", {}},
      {"connection.rpc", {"names no log marker 'connection.rpc' (did you mean kavrone.connection.rpc?)"}},
      {"Server.Daemon", {"names no log marker 'Server.Daemon' (did you mean server.daemon?)"}},
      // The markers named "http": every one whose path ends with it.
      {"http", {"names no log marker 'http' (did you mean kavrone.connection.http, kavrone.proxy.http?)"}},
      {",,no..such,no.such,other", {"names no log marker 'no.such'", "names no log marker 'other'"}},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so warnings of an earlier list are not counted again.
    kavrone::test::log_capture log;
    // Returns how many warnings it gave. For ",,no..such,no.such,other" that is 2: empty names are
    // skipped, "no..such" is read as "no.such", and its repetition adds nothing.
    EXPECT_EQ(server::markers::warn_unknown_paths("--log-markers", c.list, known), c.warnings.size()) << c.list;
    std::vector<std::string> got;
    // Cuts off what precedes "names". A warning without that word makes substr throw, which also
    // fails the test.
    for (const auto& text : log.texts(kavrone::log::warning)) got.push_back(text.substr(text.find("names")));
    EXPECT_EQ(got, c.warnings) << c.list;
    // Counts the texts of every level, so a message logged at another level fails the case too.
    EXPECT_EQ(log.texts().size(), got.size()) << c.list;
  }
}

TEST(server_markers, switched_by_path_with_their_subtrees) {
  namespace m = server::markers;
  // Each path is written out beside its marker, so a marker hung under the wrong parent shows as a
  // wrong full name.
  const std::vector<std::pair<std::string, kavrone::log::marker*>> all = {
      {"server", &m::server},
      {"server.agent", &m::agent},
      {"server.configuration", &m::configuration},
      {"server.daemon", &m::daemon},
      {"server.database", &m::database},
      {"server.discovery", &m::discovery},
      {"server.executor", &m::executor},
      {"server.garbage", &m::garbage},
      {"server.helper", &m::helper},
      {"server.legacy", &m::legacy},
      {"server.master", &m::master},
      {"server.master.test", &m::master_test},
      {"server.print", &m::print},
      {"server.rendezvous", &m::rendezvous},
      {"server.repeater", &m::repeater},
      {"server.repeater.disconnect", &m::repeater_disconnect},
      {"server.sync", &m::sync},
      {"server.sync.data", &m::sync_data},
      {"server.sync.scopes", &m::sync_scopes},
      {"server.sync.session", &m::sync_session},
      {"server.sync.tokens", &m::sync_tokens},
      {"server.sync.transitions", &m::sync_transitions},
      {"server.sync.update", &m::sync_update},
      {"server.tag_manager", &m::tag_manager},
      {"server.tags", &m::tags},
      {"server.wab", &m::wab},
      {"server.webserver", &m::webserver},
  };
  for (const auto& [path, marker] : all) {
    EXPECT_EQ(marker->full_name(), path);
    // Holds only while no earlier test in this process leaves a server marker on, which is why the
    // last line of this test switches them off.
    EXPECT_FALSE(marker->enabled()) << path << " starts switched off";
  }

  const std::set<std::string> every = [&] {
    std::set<std::string> names;
    for (const auto& entry : all) names.insert(entry.first);
    return names;
  }();
  // Written out by hand, not filtered from the table: the marker itself and the six below it.
  const std::set<std::string> sync_tree = {"server.sync",        "server.sync.data",        "server.sync.scopes",
                                           "server.sync.session", "server.sync.tokens",     "server.sync.transitions",
                                           "server.sync.update"};
  std::set<std::string> all_but_session = every;
  all_but_session.erase("server.sync.session");
  const struct {
    const char* on;
    const char* off;
    // The complete set expected, so a marker switched on by mistake fails a case as surely as one
    // left off.
    std::set<std::string> enabled;
  } cases[] = {
      {"server", "", every},
      {"server.sync", "", sync_tree},
      {"server", "server.sync.session", all_but_session},
      {"server.daemon", "server.daemon", {}},
      {"server.daemon", "", {"server.daemon"}},
      {",,server..master,", "", {"server.master", "server.master.test"}},
      {"Server.Daemon", "", {}},
  };
  for (const auto& c : cases) {
    // Markers keep their state between cases; switching off "server" clears the whole subtree.
    kavrone::log::enable_markers("server", false);
    // The off list wins over the on list: "server.daemon" in both leaves nothing on, and "server"
    // without "server.sync.session" leaves the rest. In ",,server..master," the empty parts fall
    // away, which switches on server.master and server.master.test.
    kavrone::log::apply_marker_options({c.on, c.off, std::nullopt, std::nullopt});
    std::set<std::string> enabled;
    for (const auto& [path, marker] : all)
      if (marker->enabled()) enabled.insert(path);
    EXPECT_EQ(enabled, c.enabled) << "on '" << c.on << "' off '" << c.off << "'";
  }
  kavrone::log::enable_markers("server", false);
}

}  // namespace
