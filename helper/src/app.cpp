/*
 * Turns the parsed command line of a one-shot helper process into a single task and carries that
 * task to an exit status. The options are function-local statics, built before main so that the
 * parser knows them; the constructor then settles the probe time-out and stores the selected task
 * in m_task. run() gives the task the completion and keeps a copy in end_, which end() later calls
 * from the run loop once the connection is closed. Sync tokens, fallback tokens and login results
 * coming from the application base are passed on to the task, while a request for credentials ends
 * the process.
 */
#include "app.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "console.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/path.h"
#include "kavrone/runloop.h"
#include "libolvane/helper_status.h"

namespace olvane {

namespace {

// Created before main, switched off: "helper", "helper.printer",
// "helper.printer.lookup_printer".
kavrone::log::marker& helper_marker = kavrone::log::declare_category(kavrone::log::marker::root(), "helper");
// Needs helper_marker as its parent. Namespace-scope objects of one source file are initialized in
// the order of their definitions, so a parent has to stand above its children.
kavrone::log::marker& printer_marker = kavrone::log::declare_category(helper_marker, "printer");
// Nothing in this file logs through this reference; it is defined for the declaration that its
// initializer makes, hence maybe_unused.
[[maybe_unused]] kavrone::log::marker& lookup_printer_marker = kavrone::log::declare_category(printer_marker, "lookup_printer");

// Every option registered before main, in this order, so that the parser knows them.
const bool options_registered = [] {
  // Each call builds the function-local static behind the accessor, and the returned reference is
  // dropped. An option left out here would be built only at its first use, after the command line
  // has been parsed.
  app::login_option();
  app::sync_option();
  app::discover_option();
  app::arp_option();
  app::lookup_users_option();
  app::lookup_system_users_option();
  app::lookup_groups_option();
  app::lookup_system_groups_option();
  app::lookup_user_option();
  app::lookup_system_user_option();
  app::authenticate_user_option();
  app::authenticate_system_user_option();
  app::install_vesper_queue_option();
  app::remove_vesper_queue_option();
  app::lookup_printers_option();
  app::lookup_system_printers_option();
  app::lookup_printer_option();
  app::airprint_probe_timeout_option();
  app::print_job_option();
  app::start_system_job_option();
  app::cancel_job_option();
  app::cancel_system_job_option();
  app::test_job_option();
  app::probe_option();
  app::help_option();
  return true;
}();

// helper.json is an administrator's small file; anything larger is not it.
constexpr std::size_t max_settings_size = 64 * 1024;
// Text rather than a number, because it is stored as an option parameter, just as the command line
// would supply it.
constexpr const char* default_probe_timeout = "3000";

// Set by the constructor and cleared by the destructor; app::current() reads it.
app* the_app = nullptr;

// The non-empty parts of `text` between slashes, in order.
std::vector<std::string> split_tables(const std::string& text) {
  // For "a//b/" the ends found are 1, 2, 4 and 5: "a" and "b" are kept, while the empty parts
  // starting at 2 and 5 are skipped. An empty text or one of slashes alone gives an empty list.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Without a further slash, find returns npos, which min turns into the text's length, so the
    // last part needs no case of its own. start then becomes size + 1 and the loop ends.
    const std::size_t end = std::min(text.find('/', start), text.size());
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

kavrone::username make_username(const std::string& text) {
  kavrone::username name;
  name.assign(text, std::string());
  return name;
}

// Parameter `index` of `o` as a JSON object; an ERROR line quoting it when it is none.
bool json_object_at(const app::option& o, std::size_t index, kavrone::any& out) {
  const std::string& text = o.string_at_index(index);
  // `out` is overwritten even when the text is no object, so callers may use it only after a true
  // result.
  out = kavrone::json::inflate(text);
  if (out.is_object()) return true;
  KLOG_ERROR("could not create JSON object from %", text);
  return false;
}

// Takes the id as a JSON integer or as a string of decimal digits, so 42 and "42" both give 42.
// Any other type gives 0, as do an empty string, a leading minus sign and a number beyond 64 bits.
// Reading stops at the first character that is no digit: "42x" gives 42.
std::uint64_t oid_of(const kavrone::any& value) {
  if (value.is_integer()) return value.to_uint64();
  if (!value.is_string()) return 0;
  const std::string_view text = value.text();
  std::uint64_t oid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), oid);
  return ec == std::errc() ? oid : 0;
}

// A null gives an empty text instead of a printed null, and a string gives its bare characters,
// ready for the address constructor.
std::string address_text(const kavrone::any& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return std::string(value.text());
  return value.to_string();
}

// C's streams rather than C++'s: a C++ stream sets up the locales, which every helper's start
// would pay for this one small file.
std::string read_settings_file(const kavrone::path& file) {
  // The "e" in the mode is glibc's close-on-exec flag: a program executed by this process does not
  // inherit the descriptor.
  std::FILE* in = std::fopen(file.string().c_str(), "rbe");
  if (!in) return {};
  std::string text;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) {
    text.append(chunk, n);
    // Checked after each chunk, so at most one chunk beyond the limit is ever held. A file of
    // exactly 65536 bytes passes; one byte more gives the same empty text as a file that cannot be
    // opened, and the caller keeps its default.
    if (text.size() > max_settings_size) {
      text.clear();
      break;
    }
  }
  std::fclose(in);
  return text;
}

// Does nothing unless --sync was given. The empty line after each object separates the multi-line
// JSON texts, and standard output stays free of them.
void dump_change(const char* prefix, const kavrone::any& value) {
  if (!app::sync_option().is_set()) return;
  const std::string text = kavrone::json::log_text(value);
  std::fprintf(stderr, "%s%s\n\n", prefix, text.c_str());
  std::fflush(stderr);
}

}  // namespace

// --- options ------------------------------------------------------------------------------

#define OLVANE_HELPER_OPTION(accessor, text, count)    \
  app::option& app::accessor() {                      \
    static option registered(text, count);            \
    return registered;                                \
  }

// The last argument is the number of parameters that the option takes. It has to agree with the
// indexes that select_task reads: --print-job takes 4, read as 0 to 3.
OLVANE_HELPER_OPTION(login_option, "--login", 1)
OLVANE_HELPER_OPTION(sync_option, "--sync", 2)
OLVANE_HELPER_OPTION(discover_option, "--discover", 1)
OLVANE_HELPER_OPTION(arp_option, "--arp", 1)
OLVANE_HELPER_OPTION(lookup_users_option, "--lookup-users", 0)
OLVANE_HELPER_OPTION(lookup_system_users_option, "--lookup-system-users", 0)
OLVANE_HELPER_OPTION(lookup_groups_option, "--lookup-groups", 0)
OLVANE_HELPER_OPTION(lookup_system_groups_option, "--lookup-system-groups", 0)
OLVANE_HELPER_OPTION(lookup_user_option, "--lookup-user", 1)
OLVANE_HELPER_OPTION(lookup_system_user_option, "--lookup-system-user", 1)
OLVANE_HELPER_OPTION(authenticate_user_option, "--authenticate-user", 1)
OLVANE_HELPER_OPTION(authenticate_system_user_option, "--authenticate-system-user", 1)
OLVANE_HELPER_OPTION(install_vesper_queue_option, "--install-vesper-queue", 2)
OLVANE_HELPER_OPTION(remove_vesper_queue_option, "--remove-vesper-queue", 0)
OLVANE_HELPER_OPTION(lookup_printers_option, "--lookup-printers", 0)
OLVANE_HELPER_OPTION(lookup_system_printers_option, "--lookup-system-printers", 0)
OLVANE_HELPER_OPTION(lookup_printer_option, "--lookup-printer", 2)
OLVANE_HELPER_OPTION(airprint_probe_timeout_option, "--airprint-probe-timeout", 1)
OLVANE_HELPER_OPTION(print_job_option, "--print-job", 4)
OLVANE_HELPER_OPTION(start_system_job_option, "--start-system-job", 4)
OLVANE_HELPER_OPTION(cancel_job_option, "--cancel-job", 2)
OLVANE_HELPER_OPTION(cancel_system_job_option, "--cancel-system-job", 2)
OLVANE_HELPER_OPTION(test_job_option, "--test-job", 2)
OLVANE_HELPER_OPTION(probe_option, "--probe", 0)
OLVANE_HELPER_OPTION(help_option, "--help", 0)

#undef OLVANE_HELPER_OPTION

std::string app::usage() {
  // The parameter forms are what select_task and the tasks read; a parameter shown as "x" is
  // taken and not read.
  return R"(usage: olvaned_helper TASK [--group NAME] [--log-level N] [--log-markers LIST]
                      [--unset-log-markers LIST] [--log-throttle N]
Runs one task, writes its results on standard output as JSON lines and exits with its status
(0 for success). The first task option in this list that is given is the task.

  --login x                        log this machine in to its master; an empty line, then the user
  --sync x TABLES                  follow the master's changes of TABLES (a/b/...) on standard error
  --discover URI                   dnssd://ADDRESS (unicast DNS to port 5353) or http(s)://... (a web share)
  --arp ADDRESS                    the MAC address of ADDRESS, as aa-bb-cc-dd-ee-ff
  --lookup-users                   the accounts of uid 1000 to 60000
  --lookup-system-users            the same
  --lookup-groups                  the system's groups
  --lookup-system-groups           the same
  --lookup-user NAME               one account (guid unix:<machine-id>:<uid>, its groups as tags)
  --lookup-system-user NAME        the same
  --authenticate-user NAME         check NAME's password (read from standard input) with PAM
  --authenticate-system-user NAME  the same
  --install-vesper-queue x [PPD]   add the catch-all queue "Vesper_Queue" (root; PPD may be "")
  --remove-vesper-queue            remove that queue and its backend (root)
  --lookup-printers                describe every usable queue of the local cupsd
  --lookup-system-printers         the same
  --lookup-printer PRINTER CONNECTION
                                   describe one queue: PRINTER ipp://localhost/printers/QUEUE,
                                   CONNECTION its device URI
  --airprint-probe-timeout MS      how long the printer probe waits (default: helper.json, else 3000)
  --print-job SOURCE PRINTER OPTIONS FILE
                                   print FILE, one JSON line per job state:
                                   SOURCE  {"user":{"oid":1,"name":"alice"},"address":"192.0.2.7"}
                                   PRINTER {"name":"QUEUE"}
                                   OPTIONS {"name":"report.pdf","format":"application/pdf","copies":1}
  --start-system-job SOURCE PRINTER OPTIONS FILE
                                   the same
  --cancel-job PRINTER JOB         cancel a job: PRINTER {"name":"QUEUE"}, JOB {"id":42};
                                   exits 0, or 17 for an unknown queue or job
  --cancel-system-job PRINTER JOB  the same
  --test-job QUEUE FILE            print FILE on QUEUE ("" for the built-in test page)
  --probe                          the machine, its software and the hosts of its queues
  --help                           this text
)";
}

// Falls back to the system option even when neither is set, so select_task calls it only after
// `either` has held. With both given, the system option's parameters are ignored.
const app::option& app::choose(const option& user, const option& system) { return user.is_set() ? user : system; }

// --- task selection -----------------------------------------------------------------------

app::selection app::select_task() {
  // Stays as it is, with no task and rejected false, when no task option is set; the constructor
  // tells that case from a refused parameter by the flag.
  selection result;
  auto either = [](const option& user, const option& system) { return user.is_set() || system.is_set(); };
  // The order of the branches is the priority: with both --sync and --probe given, the sync task
  // is made and --probe is ignored. Moving a branch changes which task wins, and usage() promises
  // this order to the user.
  if (login_option().is_set()) {
    result.chosen = make_login(login_option().string_at_index(0));
  } else if (sync_option().is_set()) {
    result.chosen = make_sync(sync_option().string_at_index(0), split_tables(sync_option().string_at_index(1)));
  } else if (discover_option().is_set()) {
    result.chosen = make_discover(kavrone::uri(discover_option().string_at_index(0)));
  } else if (arp_option().is_set()) {
    result.chosen = make_arp(kavrone::ip::address(arp_option().string_at_index(0)));
  } else if (either(lookup_users_option(), lookup_system_users_option())) {
    result.chosen = make_lookup_users();
  } else if (either(lookup_groups_option(), lookup_system_groups_option())) {
    result.chosen = make_lookup_groups();
  } else if (either(lookup_user_option(), lookup_system_user_option())) {
    const option& o = choose(lookup_user_option(), lookup_system_user_option());
    result.chosen = make_lookup_user(make_username(o.string_at_index(0)));
  } else if (either(authenticate_user_option(), authenticate_system_user_option())) {
    const option& o = choose(authenticate_user_option(), authenticate_system_user_option());
    result.chosen = make_authenticate_user(make_username(o.string_at_index(0)));
  } else if (install_vesper_queue_option().is_set()) {
    result.chosen = make_install_vesper_queue(install_vesper_queue_option().string_at_index(0),
                                              install_vesper_queue_option().string_at_index(1));
  } else if (remove_vesper_queue_option().is_set()) {
    result.chosen = make_remove_vesper_queue();
  } else if (either(lookup_printers_option(), lookup_system_printers_option())) {
    result.chosen = make_lookup_printers();
  } else if (lookup_printer_option().is_set()) {
    result.chosen = make_lookup_printer(kavrone::uri(lookup_printer_option().string_at_index(0)),
                                        kavrone::uri(lookup_printer_option().string_at_index(1)));
  } else if (either(print_job_option(), start_system_job_option())) {
    const option& o = choose(print_job_option(), start_system_job_option());
    kavrone::any source, printer, options;
    // The || stops at the first parameter that is not an object, so just that one is logged.
    if (!json_object_at(o, 0, source) || !json_object_at(o, 1, printer) || !json_object_at(o, 2, options)) {
      result.rejected = true;
      return result;
    }
    // The whole "user" object goes to the user constructor next to its id, which is converted
    // apart because it may be a number or a string. {"oid":1,"name":"alice"} gives id 1 along with
    // both members.
    const kavrone::any& member = source["user"];
    const user owner(oid_of(member["oid"]), member);
    const kavrone::ip::address address(address_text(source["address"]));
    result.chosen = make_print_job(owner, address, ipp::printer(printer), ipp::job::options(options),
                                   o.string_at_index(3));
  } else if (either(cancel_job_option(), cancel_system_job_option())) {
    const option& o = choose(cancel_job_option(), cancel_system_job_option());
    kavrone::any printer, job;
    if (!json_object_at(o, 0, printer) || !json_object_at(o, 1, job)) {
      result.rejected = true;
      return result;
    }
    result.chosen = make_cancel_job(ipp::printer(printer), ipp::job(job));
  } else if (test_job_option().is_set()) {
    result.chosen = make_test_job(test_job_option().string_at_index(0), test_job_option().string_at_index(1));
  } else if (probe_option().is_set()) {
    result.chosen = make_probe();
  }
  return result;
}

std::string app::probe_timeout() {
  // A reference to the registered option, not a copy: the add_value below has to reach the option
  // itself.
  option& o = airprint_probe_timeout_option();
  // Given on the command line, or settled by an earlier call.
  if (o.is_set() || !o.values().empty()) return o.string_at_index(0);
  // Stays in force when there is no application-data folder, the file is absent, empty or too
  // large, or the key is missing.
  std::string value = default_probe_timeout;
  kavrone::path file = kavrone::path::app_data();
  if (!file.empty()) {
    file.append("olvane").append("helper.json");
    const std::string text = read_settings_file(file);
    if (!text.empty()) {
      const kavrone::any settings = kavrone::json::inflate(text);
      for (const auto& [key, member] : settings.members()) {
        // An integer's low 32 bits read unsigned (-1 gives 4294967295); any other type "0".
        if (key == "airprint_probe_timeout") value = member.is_integer() ? std::to_string(member.to_uint32()) : "0";
      }
    }
  }
  // Stored whether it came from the file or is the default, so later calls return at the top and
  // the file is read at most once.
  o.add_value(value);
  return value;
}

// --- the application object ---------------------------------------------------------------

app::app() : application("olvaned_helper", login_option().is_set() || sync_option().is_set()) {
  // Set before the time-out and the task are settled, so that current() already finds this object
  // while a task is being made.
  the_app = this;
  // Comes before the selection, so the option holds its value by the time a task is constructed.
  probe_timeout();
  selection picked = select_task();
  m_task = std::move(picked.chosen);
  // A refused JSON parameter has been logged already, so the check reports just the case of no
  // task option. Either way m_task stays null, and run() turns that into internal_error.
  if (!picked.rejected) KCHECK_CONTINUE(m_task);
}

// The pointer is cleared only while it still names this object, so destroying an older app does
// not unregister a newer one.
app::~app() {
  wipe_password();
  if (the_app == this) the_app = nullptr;
}

app* app::current() noexcept { return the_app; }

// The flag is set before the read, so an empty or failed read is not followed by a second prompt.
// It also stays set after wipe_password().
std::string app::password() {
  if (!password_read_) {
    password_read_ = true;
    password_ = console::read_secret(0, "Password:");
  }
  return password_;
}

void app::wipe_password() noexcept {
  // A volatile walk, so that the compiler keeps the stores to memory about to be freed.
  volatile char* bytes = password_.data();
  // Has to come before clear(), which sets the size to 0 and would leave this loop nothing to
  // overwrite.
  for (std::size_t i = 0; i < password_.size(); ++i) bytes[i] = 0;
  password_.clear();
}

void app::run(completion_t completion) {
  // Reports through the completion at once and leaves end_ empty, since there is no task that
  // could finish.
  if (!m_task) {
    completion(kavrone::error_t::internal_error);
    return;
  }
  // Copied before the original is moved into the task, and before the task starts, because the
  // task may call end() while its run() is still working.
  end_ = completion;
  m_task->run(std::move(completion));
}

// The first status wins: end(0) followed by end(-1) finishes with 0. ending_ is set here and not
// in the dispatched step, so ending() is true as soon as this returns, although the connection
// closes later.
void app::end(kavrone::error_t status) {
  if (ending_) return;
  ending_ = true;
  // Not from inside the callback that decided it: closing the connection there would
  // destroy the stub that is calling.
  kavrone::runloop::shared().dispatch([this, status] {
    // Releases the conductor, which closes the connection now.
    change_state(state_t::disconnected);
    // Empty when run() was not called or had no task; the process then exits here with the status
    // reduced to an exit byte.
    if (end_) {
      end_(status);
      return;
    }
    std::fflush(stdout);
    std::exit(helper_status::exit_byte(status));
  });
}

// Needs a task, as do request_token and on_result: m_task is used without a test for null. The
// task answers the completion.
void app::create_sync_token(const std::string& text, sync_token_completion completion) {
  m_task->get(text, std::move(completion));
}

// The completion is dropped uncalled, because the process is about to end and no other credentials
// will be offered.
void app::request_credentials(const site&, credentials_completion) { end(static_cast<kavrone::error_t>(-1)); }

void app::request_token(const site&, token_completion completion) {
  m_task->fallback_token(kavrone::any(), std::move(completion));
}

// The base handles the result first, so the task's finish() runs with that done.
void app::on_result(kavrone::error_t status, const user& u) {
  application::on_result(status, u);
  m_task->finish(status, u);
}

// The test for --sync sits in dump_change, so these three do nothing for the other tasks.
void app::object_was_added(const kavrone::any& value) { dump_change("ADD: ", value); }
void app::object_was_updated(const kavrone::any& value) { dump_change("UPDATE: ", value); }
void app::object_was_removed(const kavrone::any& value) { dump_change("REMOVE: ", value); }

// Empty on purpose, as is the next one: overriding them keeps the base's own versions from
// running.
void app::on_log(std::int32_t, const std::string&) {}
void app::send_close_notification() {}

}  // namespace olvane
