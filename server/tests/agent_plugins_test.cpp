/*
 * Checks how provider definitions for directories and printers are read from JSON, written back
 * and run as child programs. The definition tests turn JSON text into values, build plugin objects
 * from them and compare whole objects, so that a stray or lost field shows up as a difference. The
 * printer tests do the same for the printer record a provider returns. The launch tests write
 * small shell scripts into a temporary folder, start them through the launcher and pump the run
 * loop until the end callback fires. What a run delivers is kept as one ordered list of texts,
 * which lets a single comparison check values, their order and the final status together.
 */
#include "agent/plugins.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kavrone/json.h"
#include "libolvane/print_printer.h"
#include "log_capture.h"
#include "loop_support.h"
#include "peer_process.h"

namespace {

using server::plugins::command;
using server::plugins::directory_plugin;
using server::plugins::print_plugin;
using kavrone::test::pump_until;
using strings = std::vector<std::string>;

// The value of a JSON text; a scalar too, which the reader takes only inside a container.
kavrone::any json(const std::string& text) { return kavrone::json::inflate("[" + text + "]")[0]; }

// --- definitions -------------------------------------------------------------------------

TEST(PluginDefinitions, FieldsReadAsText) {
  // Each row gives a JSON value and the text it must read as. Booleans and whole numbers keep
  // their JSON spelling, fractions get six decimals (1.5 becomes "1.500000"), and null, arrays and
  // objects give an empty text instead of an error.
  struct row {
    const char* value;
    const char* text;
  } rows[] = {
      {R"("/usr/bin/node")", "/usr/bin/node"},
      {R"("")", ""},
      {"true", "true"},
      {"false", "false"},
      {"5", "5"},
      {"-12", "-12"},
      {"1.5", "1.500000"},
      {"-0.25", "-0.250000"},
      {"null", ""},
      {R"(["/bin/sh"])", ""},
      {R"({"path":"/bin/sh"})", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    EXPECT_EQ(server::plugins::text_of(json(r.value)), r.text);
    // Every text field and every path reads by the same rule.
    const std::string v = r.value;
    // The raw JSON of the row is spliced in unquoted at three places, so a row such as 5 tests a
    // number as name, as working directory and as a command's path in one definition.
    const directory_plugin d = directory_plugin::from_any(
        json(R"({"name":)" + v + R"(,"working_directory":)" + v + R"(,"lookup_users":{"path":)" + v + "}}"));
    EXPECT_EQ(d.name, r.text);
    EXPECT_EQ(d.working_directory, r.text);
    EXPECT_EQ(d.lookup_users.path, r.text);
    EXPECT_EQ(print_plugin::from_any(json(R"({"cancel_job":{"path":)" + v + "}}")).cancel_job.path, r.text);
  }
  // JSON has no blobs, but a value built in code may hold one: it is no text.
  EXPECT_EQ(server::plugins::text_of(kavrone::any(kavrone::buffer(std::string("abc")))), "");
}

// Anything but an array leaves the args empty while the path is still read. Inside an array no
// element is dropped: null, [1,2] and {"a":1} each become an empty text, so the eight elements of
// the last row give eight arguments and the later ones keep their positions.
TEST(PluginDefinitions, ArgsAreAnArrayOfTextsOrNone) {
  struct row {
    const char* command;
    strings args;
  } rows[] = {
      {R"({"path":"/p"})", {}},
      {R"({"path":"/p","args":null})", {}},
      {R"({"path":"/p","args":"--flag"})", {}},
      {R"({"path":"/p","args":{"0":"--flag"}})", {}},
      {R"({"path":"/p","args":7})", {}},
      {R"({"path":"/p","args":[]})", {}},
      {R"({"path":"/p","args":[5,true,1.5,null,[1,2],{"a":1},"two words",""]})",
       {"5", "true", "1.500000", "", "", "", "two words", ""}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.command);
    const command c = command::from_any(json(r.command));
    EXPECT_EQ(c.path, "/p");
    EXPECT_EQ(c.args, r.args);
  }
  // A command that is no object is absent.
  for (const char* value : {R"("/bin/sh")", "[\"/bin/sh\"]", "3", "null"}) {
    SCOPED_TRACE(value);
    EXPECT_TRUE(command::from_any(json(value)).empty());
    EXPECT_TRUE(command::from_any(json(value)).args.empty());
  }
}

TEST(PluginDefinitions, ADefinitionReadsItsKnownKeysOnly) {
  // Holds unknown keys at both levels, "comment" and "priority" in the definition and "extra" in a
  // command, as well as an operation that belongs to the other kind of plugin. Comparing with a
  // whole expected object proves that none of them reached a field.
  const directory_plugin d = directory_plugin::from_any(json(R"({
      "name": "LDAP", "working_directory": "/opt/ldap", "comment": "ignored", "priority": 1,
      "lookup_users": {"path": "/opt/ldap/users", "args": ["--all"], "extra": true},
      "authenticate_user_with_pin": {"path": "/opt/ldap/pin"},
      "lookup_printers": {"path": "/opt/ldap/wrong-kind"}})"));
  directory_plugin expected;
  expected.name = "LDAP";
  expected.working_directory = "/opt/ldap";
  expected.lookup_users = {"/opt/ldap/users", {"--all"}};
  expected.authenticate_user_with_pin = {"/opt/ldap/pin", {}};
  EXPECT_EQ(d, expected);

  // The number 12 among the args must arrive as the text "12", because arguments follow the same
  // reading rule as the text fields.
  const print_plugin p = print_plugin::from_any(json(R"({
      "name": "Cloud", "start_job": {"path": "/opt/cloud/print", "args": ["--job", 12]},
      "lookup_users": {"path": "/opt/cloud/wrong-kind"}})"));
  print_plugin expected_print;
  expected_print.name = "Cloud";
  expected_print.start_job = {"/opt/cloud/print", {"--job", "12"}};
  EXPECT_EQ(p, expected_print);
}

// A definition that is no object reads as a default one and does not throw. An array is not
// unwrapped either: [{"name":"LDAP"}] must not yield the name inside it.
TEST(PluginDefinitions, AnyJsonValueReadsAsADefinition) {
  for (const char* value : {"null", "true", "0", "2.5", R"("text")", "[]", R"([{"name":"LDAP"}])", "{}"}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(directory_plugin::from_any(json(value)), directory_plugin{});
    EXPECT_EQ(print_plugin::from_any(json(value)), print_plugin{});
  }
}

TEST(PluginDefinitions, WritingWritesEveryKeyAndEveryCommandWhole) {
  directory_plugin d;
  d.name = "LDAP";
  d.lookup_groups = {"/opt/ldap/groups", {"--all", "x y"}};
  // Commands that were never set are still written, with an empty path and an empty args array. A
  // reader of the written form can therefore count on each key being there.
  EXPECT_EQ(d.to_any(), json(R"({"name":"LDAP","working_directory":"",
      "create_user":{"path":"","args":[]},"delete_user":{"path":"","args":[]},
      "lookup_users":{"path":"","args":[]},
      "lookup_groups":{"path":"/opt/ldap/groups","args":["--all","x y"]},
      "lookup_user_by_name":{"path":"","args":[]},"authenticate_user":{"path":"","args":[]},
      "authenticate_user_with_address":{"path":"","args":[]},
      "authenticate_user_with_pin":{"path":"","args":[]}})"));
  EXPECT_EQ(print_plugin{}.to_any(), json(R"({"name":"","working_directory":"",
      "lookup_printers":{"path":"","args":[]},"lookup_printer":{"path":"","args":[]},
      "start_job":{"path":"","args":[]},"cancel_job":{"path":"","args":[]}})"));
}

// Uses values that are easy to lose on the way: quotes, non-ASCII letters, backslashes, an empty
// argument, and args whose command has no path. Each object makes the trip twice, once through the
// value alone and once through JSON text, so a fault in escaping can be told from one in to_any or
// from_any.
TEST(PluginDefinitions, WhatIsWrittenReadsBackTheSame) {
  directory_plugin d;
  d.name = "Directory \"quoted\" ünïcode";
  d.working_directory = "/srv/a dir";
  d.create_user = {"/opt/d/create", {"--name", ""}};
  d.delete_user = {"/opt/d/delete", {}};
  d.lookup_users = {"/opt/d/users", {"a", "b", "c"}};
  d.lookup_groups = {"", {"args of an absent command"}};
  d.lookup_user_by_name = {"/opt/d/user", {"--by-name"}};
  d.authenticate_user = {"/opt/d/auth", {"-"}};
  d.authenticate_user_with_address = {"/opt/d/address", {}};
  d.authenticate_user_with_pin = {"/opt/d/pin", {"1234"}};
  EXPECT_EQ(directory_plugin::from_any(d.to_any()), d);
  EXPECT_EQ(directory_plugin::from_any(json(kavrone::json::deflate(d.to_any()))), d);

  print_plugin p;
  p.name = "Print";
  p.working_directory = "C:\\Program Files\\Print";
  p.lookup_printers = {"/opt/p/list", {"--json"}};
  p.lookup_printer = {"/opt/p/one", {}};
  p.start_job = {"/opt/p/start", {"--copies", "2"}};
  p.cancel_job = {"/opt/p/cancel", {"--now"}};
  EXPECT_EQ(print_plugin::from_any(p.to_any()), p);
  EXPECT_EQ(print_plugin::from_any(json(kavrone::json::deflate(p.to_any()))), p);
}

TEST(PluginDefinitions, TheBuiltInDefinitionsRunTheHelperProgram) {
  const std::string helper = "/usr/lib/olvane/olvaned_helper";
  // The same helper path serves each built-in operation, and the single argument tells the helper
  // which one is wanted. Operations without a built-in command keep an empty path, which the
  // launcher treats as absent.
  const directory_plugin d = directory_plugin::system(helper);
  EXPECT_EQ(d.to_any(), json(R"({"name":"System","working_directory":"",
      "create_user":{"path":"","args":[]},"delete_user":{"path":"","args":[]},
      "lookup_users":{"path":"/usr/lib/olvane/olvaned_helper","args":["--lookup-system-users"]},
      "lookup_groups":{"path":"/usr/lib/olvane/olvaned_helper","args":["--lookup-system-groups"]},
      "lookup_user_by_name":{"path":"/usr/lib/olvane/olvaned_helper","args":["--lookup-system-user"]},
      "authenticate_user":{"path":"/usr/lib/olvane/olvaned_helper","args":["--authenticate-system-user"]},
      "authenticate_user_with_address":{"path":"","args":[]},
      "authenticate_user_with_pin":{"path":"","args":[]}})"));
  const print_plugin p = print_plugin::system(helper);
  EXPECT_EQ(p.to_any(), json(R"({"name":"System","working_directory":"",
      "lookup_printers":{"path":"/usr/lib/olvane/olvaned_helper","args":["--lookup-printers"]},
      "lookup_printer":{"path":"/usr/lib/olvane/olvaned_helper","args":["--lookup-printer"]},
      "start_job":{"path":"/usr/lib/olvane/olvaned_helper","args":["--start-system-job"]},
      "cancel_job":{"path":"/usr/lib/olvane/olvaned_helper","args":["--cancel-job"]}})"));
  EXPECT_EQ(std::string(server::plugins::system_name), "System");
}

// A known key gives a pointer even when its command is empty, as create_user is in the system
// definition. A null pointer thus means that the name is no operation of this kind, not that the
// operation lacks a command.
TEST(PluginDefinitions, FindTakesTheOperationsJsonKey) {
  const directory_plugin d = directory_plugin::system("/h");
  for (const char* key : {"create_user", "delete_user", "lookup_users", "lookup_groups", "lookup_user_by_name",
                          "authenticate_user", "authenticate_user_with_address", "authenticate_user_with_pin"}) {
    SCOPED_TRACE(key);
    const command* c = d.find(key);
    // This has to stop the test, since the next line dereferences the pointer.
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(*c, command::from_any(d.to_any()[key]));
  }
  EXPECT_EQ(d.find("authenticate_user")->args, strings{"--authenticate-system-user"});
  const print_plugin p = print_plugin::system("/h");
  EXPECT_EQ(p.find("start_job")->args, strings{"--start-system-job"});
  EXPECT_EQ(p.find("cancel_job")->args, strings{"--cancel-job"});
  // Keys match by exact case, and the plain text fields are not operations. "lookup_printers" is
  // valid for the print plugin but unknown here.
  for (const char* other : {"", "name", "working_directory", "Lookup_Users", "lookup_printers", "path"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(d.find(other), nullptr);
  }
  EXPECT_EQ(p.find("lookup_users"), nullptr);
  EXPECT_EQ(p.find("name"), nullptr);
}

// The decision rests on the last path component, split at either kind of slash and compared
// without regard to case. It matches powershell or pwsh, with or without .exe, and names ending in
// .ps1. So "/opt/pwsh-tools/lookup" passes because only its folder matches, and
// "/opt/lookup.ps1.sh" passes because .ps1 is not its ending.
TEST(PluginDefinitions, PowerShellIsTheUnsupportedProgram) {
  struct row {
    const char* path;
    bool unsupported;
  } rows[] = {
      {"powershell", true},
      {"/usr/bin/pwsh", true},
      {"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\PowerShell.EXE", true},
      {"/opt/PWSH.exe", true},
      {"/opt/scripts/lookup.ps1", true},
      {"lookup.PS1", true},
      {"/usr/bin/node", false},
      {"/bin/sh", false},
      {"/opt/pwsh-tools/lookup", false},
      {"/opt/powershell.d/run", false},
      {"/opt/mypwsh", false},
      {"/opt/lookup.ps1.sh", false},
      {"/opt/lookup.ps", false},
      {"", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(server::plugins::is_unsupported_program(r.path), r.unsupported);
  }
}

// --- provider printers ---------------------------------------------------------------------

TEST(ProviderPrinter, ReadsItsOwnKeysTolerantly) {
  const olvane::print::printer p(json(R"({"name":"Office","make_and_model":"HP LaserJet",
      "provider":"System","connection":"ipp://10.0.0.5:631/ipp/print",
      "ipp":true,"airprint":1,"airscan":"true","snmp":null})"));
  EXPECT_EQ(p.name, "Office");
  EXPECT_EQ(p.make_and_model, "HP LaserJet");
  EXPECT_EQ(p.provider, "System");
  EXPECT_EQ(p.connection.to_string(), "ipp://10.0.0.5:631/ipp/print");
  // A flag is set by the JSON value true. The number 1, the text "true" and null all leave it off,
  // unlike the text fields of a definition, which convert scalars.
  EXPECT_TRUE(p.ipp);
  EXPECT_FALSE(p.airprint);
  EXPECT_FALSE(p.airscan);
  EXPECT_FALSE(p.snmp);

  for (const char* value :
       {"null", "false", "17", R"("ipp://10.0.0.5/")", R"(["provider"])", "{}",
        R"({"provider":5,"connection":true})", R"({"provider":null,"connection":"not a uri: <>\\ {}"})",
        R"({"connection":{"scheme":"ipp"},"resource":7,"markers":"abc"})"}) {
    SCOPED_TRACE(value);
    // Covers values that are no object as well as objects whose members have the wrong type. Both
    // must leave the defaults in place; a connection that does not parse as a URI reads as an
    // empty one.
    const olvane::print::printer q(json(value));
    EXPECT_EQ(q.provider, "");
    EXPECT_EQ(q.connection.to_string(), "");
    EXPECT_FALSE(q.ipp || q.airprint || q.airscan || q.snmp);
  }
}

TEST(ProviderPrinter, WhatIsWrittenReadsBackTheSame) {
  olvane::print::printer p;
  p.name = "Front desk";
  p.make_and_model = "Brother HL";
  p.provider = "Cloud";
  p.connection = kavrone::uri("socket://192.168.7.20:9100");
  p.ipp = true;
  p.snmp = true;
  // This written form is also the base for the loop below, which replaces only its connection and
  // resource.
  const kavrone::any written = p.to_any();
  EXPECT_EQ(written["provider"], "Cloud");
  EXPECT_EQ(written["connection"], "socket://192.168.7.20:9100");
  EXPECT_EQ(written["ipp"], true);
  EXPECT_EQ(written["airprint"], false);
  EXPECT_EQ(written["name"], "Front desk");
  const olvane::print::printer back(written);
  EXPECT_EQ(back.to_any(), written);
  EXPECT_EQ(back.connection, p.connection);
  EXPECT_EQ(back.uuid, p.uuid);

  // Texts whose first printing still changes them: what is read writes back to itself.
  for (const char* connection : {"http://printer:0/ipp", "ipp://printer//a//b/", "http://:secret@printer/x",
                                 "dnssd://Office%20Printer._ipp._tcp.local./?uuid=1"}) {
    SCOPED_TRACE(connection);
    kavrone::any stored = written;
    stored["connection"] = connection;
    stored["resource"] = connection;
    // The first pass may normalise the URI text, so its result is not compared with the input.
    // What must hold is that a second pass changes nothing more, otherwise a stored printer would
    // look modified each time it is loaded and saved.
    const kavrone::any once = olvane::print::printer(stored).to_any();
    EXPECT_EQ(olvane::print::printer(once).to_any(), once);
    // Repeats the check through JSON text and compares the texts themselves, so the serialised
    // form has to be stable too.
    EXPECT_EQ(kavrone::json::deflate(olvane::print::printer(json(kavrone::json::deflate(once))).to_any()),
              kavrone::json::deflate(once));
  }
}

// --- running commands ----------------------------------------------------------------------

// What a run delivered, in order: the JSON text of each value, then "end <status>".
struct run_record {
  strings events;
  // Counted rather than kept as a flag, so that an end callback that fires twice is noticed.
  int ends = 0;
  bool ended() const { return ends > 0; }
};

// Gives each test a fresh temporary folder and the helpers to write a script, run it and collect
// what it delivers. The order of the members matters: dir must be built before scripts, whose
// initialiser uses its path.
struct PluginLaunch : ::testing::Test {
  kavrone::test::temp_dir dir{"agent-plugins-"};
  // A folder with a blank in its name, so that a split path would show.
  std::string scripts = dir.path() + "/provider scripts";

  void SetUp() override { std::filesystem::create_directories(scripts); }

  std::string write_script(const std::string& name, const std::string& body) {
    const std::string path = scripts + "/" + name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // The script has to be complete and no longer open for writing before it is made executable
    // and started.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // A file that cannot be opened reads as an empty string, so a script that never ran shows up as
  // a failed comparison in the test.
  static std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Starts the command; the record must outlive the run.
  static void start(run_record& r, const command& c, const std::string& working_directory, const strings& arguments,
                    server::helper::input_source input = nullptr) {
    server::plugins::launch(
        c, working_directory, arguments, std::move(input),
        [&r](const kavrone::any& v) { r.events.push_back(kavrone::json::deflate(v)); },
        [&r](std::int32_t status) {
          ++r.ends;
          r.events.push_back("end " + std::to_string(status));
        });
  }

  // Starts the command and pumps the loop until the end has arrived. The callbacks refer to the
  // local record, so the run must be over before the record is returned.
  static run_record run(const command& c, const std::string& working_directory, const strings& arguments,
                        server::helper::input_source input = nullptr) {
    run_record r;
    start(r, c, working_directory, arguments, std::move(input));
    EXPECT_TRUE(pump_until([&] { return r.ended(); }));
    EXPECT_EQ(r.ends, 1);
    return r;
  }
};

TEST_F(PluginLaunch, ArgsThenTheOperationsArgumentsByArgumentVector) {
  // Each argument into a file of its own, NUL-separated: quotes and blanks would show a shell.
  const std::string program = write_script("record.sh",
                                           "here=$(dirname \"$0\")\n"
                                           "printf '%s\\0' \"$@\" > \"$here/args\"\n"
                                           "pwd > \"$here/cwd\"\n"
                                           "printf '{\"n\":1}[2,\"two\"]{\"n\":3}'\n");
  // Passed through a shell, this text would lose its quotes, expand $HOME and the star, and run
  // the commands in it. It must come back byte for byte.
  const std::string tricky = R"(he said "hi" & echo 'gone'; $HOME `id` *)";
  const command c{program, {"--lookup-system-user", "two words", ""}};
  const std::string work = dir.path() + "/work dir";
  std::filesystem::create_directories(work);

  // The command's own args come first and the operation's arguments follow. The three JSON values
  // are printed with nothing between them, so this also checks that the output is split by JSON
  // structure and not by lines.
  const run_record r = run(c, work, {tricky, "last"});
  EXPECT_EQ(r.events, (strings{R"({"n":1})", R"([2,"two"])", R"({"n":3})", "end 0"}));

  const std::string args = read_file(scripts + "/args");
  // Splits at the NUL bytes and keeps empty arguments. For "a", NUL, NUL the first round takes "a"
  // and moves start to 2, the second finds a NUL right there and adds an empty text, and start
  // reaches 3, the size.
  strings seen;
  for (std::size_t start = 0; start < args.size();) {
    const std::size_t nul = args.find('\0', start);
    ASSERT_NE(nul, std::string::npos);
    seen.push_back(args.substr(start, nul - start));
    start = nul + 1;
  }
  EXPECT_EQ(seen, (strings{"--lookup-system-user", "two words", "", tricky, "last"}));
  char real[PATH_MAX];
  // Resolves symbolic links, since the temporary folder may be reached through one while the child
  // reports the real path.
  ASSERT_NE(::realpath(work.c_str(), real), nullptr);
  EXPECT_EQ(read_file(scripts + "/cwd"), std::string(real) + "\n");

  // An empty working directory is the launcher's own choice: the server's.
  ASSERT_EQ(run(c, "", {}).events.back(), "end 0");
  // The second run has overwritten the cwd file, so it now holds the folder of that run, to be
  // compared with this process's own.
  ASSERT_NE(::getcwd(real, sizeof real), nullptr);
  EXPECT_EQ(read_file(scripts + "/cwd"), std::string(real) + "\n");
}

TEST_F(PluginLaunch, TheInputSourceFeedsTheChild) {
  const std::string program = write_script("echo.sh", "printf '[\"%s\"]' \"$(cat)\"\n");
  // The script's cat returns only at end of input, so the run can finish only if the launcher also
  // closes the child's standard input after writing the text.
  const run_record r = run({program, {}}, "", {}, [] { return std::string("from the agent"); });
  EXPECT_EQ(r.events, (strings{R"(["from the agent"])", "end 0"}));
}

// The statuses do not follow one offset: 3 and 17 both fit -31999 minus the exit code, but 100
// would then give -32099 where -32699 is expected. Exit code 17 gives the same status as an absent
// command.
TEST_F(PluginLaunch, ExitStatusesMapToErrors) {
  struct row {
    int exit;
    std::int32_t status;
  } rows[] = {{0, 0}, {3, -32002}, {17, -32016}, {245, -32700}, {255, -32603}, {100, -32699}};
  // The script prints a value before it exits, which shows that output is delivered ahead of the
  // end even when the run fails.
  const std::string program = write_script("exit.sh", "printf '{\"before\":true}'\nexit \"$1\"\n");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.exit);
    EXPECT_EQ(run({program, {}}, "", {std::to_string(r.exit)}).events,
              (strings{R"({"before":true})", "end " + std::to_string(r.status)}));
  }
}

TEST_F(PluginLaunch, AnAbsentCommandEndsAtOnceWithNotExist) {
  kavrone::test::log_capture log;
  bool asked_for_input = false;
  // Its args alone do not make a command.
  run_record r;
  // Uses start and not run, because run would pump the loop and hide an end that came late. The
  // input source sets a flag to show that it is never asked when there is no program to feed.
  start(r, {"", {"--lookup-system-users"}}, dir.path(), {"x"}, [&asked_for_input] {
    asked_for_input = true;
    return std::string();
  });
  // Ended before launch returned: nothing was started that could end later.
  EXPECT_EQ(r.events, strings{"end -32016"});
  EXPECT_FALSE(asked_for_input);
  EXPECT_TRUE(log.logged("no path"));
}

TEST_F(PluginLaunch, PowerShellProgramsAreNotConfigured) {
  // A .ps1 that would run (as a shell script): it must not.
  const std::string marker = dir.path() + "/ran";
  // Both files are valid shell scripts and would create the marker if they were started, so the
  // refusal has to come from the name check and not from a failed launch. One is caught by its
  // ending, the other by its whole name.
  const std::string script = write_script("lookup.ps1", "touch '" + marker + "'\nprintf '[1]'\n");
  const std::string pwsh = write_script("pwsh", "touch '" + marker + "'\nprintf '[1]'\n");
  for (const std::string& program : {script, pwsh}) {
    SCOPED_TRACE(program);
    // A new capture for each program keeps the count of errors at one per refusal.
    kavrone::test::log_capture log;
    run_record r;
    start(r, {program, {"-File", "x"}}, "", {});
    // Read without pumping the loop, so the refusal must be reported before launch returns. Its
    // status differs from the -32016 of a command without a path.
    EXPECT_EQ(r.events, strings{"end -32014"});
    EXPECT_TRUE(log.contains(program));
    EXPECT_EQ(log.errors().size(), 1u);
  }
  // A plain program beside them runs: its end can only come through the run loop.
  const std::string plain = write_script("plain.sh", "printf '[1]'\n");
  EXPECT_EQ(run({plain, {}}, "", {}).events, (strings{"[1]", "end 0"}));
  // Checked last, after the plain script's run has pumped the loop, so that a child wrongly
  // started earlier has had some time to leave its mark.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
