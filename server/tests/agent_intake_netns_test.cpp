// The agent's IPP job intake against a real master (agent_stage.h) in a network namespace of the
// test's own: a python3 print plug-in in agent.conf (agent_intake_provider.py) reports the
// printers and prints the jobs, ipptool sends Print-Jobs to the agent's IPP port (from the
// loopback address and from 10.77.0.1, an address the namespace's loopback interface also
// carries), a python3 client relays jobs over "/msgpackrpc" as a repeater does
// (agent_intake_client.py), and the rest is asked of the agent in-process.

#include <cups/raster.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent_stage.h"
#include "kavrone/database.h"
#include "kavrone/json.h"
#include "kavrone/machine.h"
#include "libolvane/auth_token.h"
#include "libolvane/expression.h"
#include "libolvane/print_job.h"
#include "libolvane/print_printer.h"
#include "libolvane/service.h"
#include "libolvane/user.h"
#include "program_peer.h"

namespace {

using namespace std::chrono_literals;
using kavrone::any;
using kavrone::error_t;
using kavrone::test::program_peer;
using kavrone::test::pump_until;
using olvane::print::job;
using server::test::agent_stage;
using server::test::write_file;

// Handed to run_on_stage by the test at the end of the file, together with that test's full name.
constexpr const char* inside_flag = "OLVANE_AGENT_INTAKE_INSIDE";
// Goes into the printer and job URIs, the service rows and the client script's arguments. Several
// URIs further down spell out ":9631" as text, so a change here has to be made there too.
constexpr std::uint16_t agent_port = 9631;
// The master takes this from the environment, ipptool gets it inside a URI, and relayed() searches
// the log for it. It therefore needs characters that may stand unescaped in a URI, and must be a
// text that no ordinary log line contains.
constexpr const char* admin_password = "intake-admin-secret";
// Not loopback, so that nobody is the administrator by address alone.
constexpr const char* other_address = "10.77.0.1";
// Starts both the relay client and the plug-in commands. The tool check in the test at the end
// names the same path once more as a literal.
const std::string python = "/usr/bin/python3";

// Reads in binary, so the bytes come back unchanged. A file that cannot be opened gives an empty
// string, the same as an empty file, so compare the result with text that is not empty where the
// file has to exist.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Builds an object value from key and value pairs. With a key given twice, the later value stays.
any object(std::initializer_list<std::pair<const char*, any>> members) {
  any out = any::object();
  for (const auto& [k, v] : members) out[k] = v;
  return out;
}

// Used for failure messages and also to compare two values as text, which makes one EXPECT_EQ
// cover all their members at once.
std::string compact(const any& v) { return kavrone::json::deflate(v); }

// A program's whole output once it has ended (bounded).
std::string run_program(std::vector<std::string> args) {
  program_peer p(std::move(args), false, true);
  // The agent lives in this process, so the loop has to be pumped while the program runs; a
  // blocking wait would leave ipptool without an answer. The text given at the time limit matches
  // no expected output, so a program that hangs shows up as a failed comparison.
  if (!pump_until([&] { return p.done; }, 180s)) return "<did not end>";
  return p.output;
}

// The SHA-256 of `data` in lower-case hex, as sha256sum gives it.
std::string sha256_of(const std::string& data) {
  // The process id keeps two test processes apart. Within one process the calls follow one
  // another, so a single name is enough.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("olvane-intake-hash-" + std::to_string(::getpid()))).string();
  write_file(path, data);
  const std::string out = run_program({"/usr/bin/sha256sum", path});
  std::filesystem::remove(path);
  // sha256sum prints 64 hex digits and then the file name; the cut keeps the digits. An empty
  // output stays empty here, since substr from position 0 does not throw.
  return out.substr(0, 64);
}

// agent_intake_client.py: one request a line, one "reply" line each.
class relay {
 public:
  // The client process starts as soon as the object is made, and set_up() waits for its "ready"
  // line before the first request.
  relay() : peer_({python, SERVER_TEST_DIR "/agent_intake_client.py", std::to_string(agent_port)}, true, true) {}
  bool ready() { return peer_.next("ready") == "ready"; }
  // Strictly one request and then its reply, so a reply needs no number to be matched with its
  // question. Without a reply the test is marked as failed, but the caller goes on with an empty
  // value.
  any ask(const any& request) {
    peer_.send(kavrone::json::deflate(request));
    const std::string line = peer_.next("reply ");
    if (line.empty()) {
      ADD_FAILURE() << "no reply to " << kavrone::json::deflate(request) << "\n" << joined();
      return any();
    }
    // Skips the six characters of "reply "; the rest of the line is the JSON answer.
    return kavrone::json::inflate(line.substr(6));
  }
  // Calls one of the agent's relay methods by its short name. The callers read "code", which is 0
  // on success, and the first element of "result".
  any call(const std::string& method, std::vector<any> params) {
    return ask(object({{"op", "call"}, {"method", "/ipp/" + method}, {"params", any(std::move(params))}}));
  }
  // Only the size and the fill byte go to the client, which makes the chunk itself, so 64 KiB of
  // document need not pass through a JSON line. Gives the answer's code: 0 when the chunk was
  // taken, a negative number when it was refused.
  std::int64_t send(const std::string& uri, std::size_t size, int fill, bool last) {
    return ask(object({{"op", "send"},
                       {"uri", uri},
                       {"size", static_cast<std::int64_t>(size)},
                       {"fill", fill},
                       {"last", last}}))["code"]
        .to_int64();
  }
  // Has the client make a token that must be refused. `token` is a real one to start from and is
  // given for the "altered" kind alone.
  std::string forge(const std::string& kind, std::uint64_t user, const std::string& token = "") {
    return ask(object(
        {{"op", "forge"}, {"kind", kind}, {"user", static_cast<std::int64_t>(user)}, {"token", token}}))["token"]
        .to_string();
  }
  // Everything the client has said so far, for failure messages.
  std::string joined() const {
    std::string all;
    for (const auto& l : peer_.lines) all += l + "\n";
    return all;
  }

 private:
  program_peer peer_;
};

// --- rows as the agent sees them ----------------------------------------------------------------

std::optional<job> local_job(std::uint64_t oid) {
  // The row is copied out, so the result stays valid after the lookup. This relies on find calling
  // back before it returns.
  std::optional<job> found;
  olvane::object::find<job>(oid, [&found](const job& j) { found = j; });
  return found;
}

// Compared before and after a refused request, to show that the refusal left no job row behind.
std::size_t job_count() {
  std::size_t n = 0;
  olvane::object::for_each<job>([&n](const job&) { ++n; });
  return n;
}

std::optional<olvane::service> local_service(std::uint64_t oid) {
  std::optional<olvane::service> found;
  olvane::service::find_by_oid(oid, [&found](const olvane::service& s) { found = s; });
  return found;
}

// The printer service whose printer is named `queue`.
std::uint64_t printer_service(const std::string& queue) {
  // Stays 0 when no printer has that name, which set_up() reads as "not there yet". If several
  // services match, the last one seen wins.
  std::uint64_t oid = 0;
  olvane::service::select_by_type(olvane::service::airprint_type(), [&](const olvane::service& s) {
    if (s["printer"]["name"].to_string() == queue) oid = s.oid;
  });
  return oid;
}

// Each poll reads the row anew, so the job handed back is the very state that satisfied `done`. At
// the time limit the result is empty even if the row exists in some other state.
std::optional<job> wait_job(std::uint64_t oid, const std::function<bool(const job&)>& done) {
  std::optional<job> seen;
  const bool reached = pump_until([&] { return (seen = local_job(oid)).has_value() && done(*seen); }, 180s);
  return reached ? seen : std::nullopt;
}

// The defaults describe a call that was not answered, so a missing callback reads as a failure
// with oid 0.
struct written {
  error_t status = error_t::timeout;
  std::uint64_t oid = 0;
};

template <class Call>
written write_at_master(Call call) {
  // The state is shared with the callback because an answer may still come after the time limit,
  // when this function has returned; a reference to a local variable would then dangle.
  auto out = std::make_shared<std::optional<written>>();
  call([out](error_t e, const std::uint64_t& oid, const std::uint64_t&) { *out = written{e, oid}; });
  pump_until([out] { return out->has_value(); }, 120s);
  return out->value_or(written{});
}

// An operation's answer: (code, IPP job) or (code, text); `calls` counts them.
template <class T>
struct answer {
  // Stays 0 if no answer came in time. Tests expect exactly 1 where a second reply to the same
  // request would be an error.
  int calls = 0;
  error_t code = error_t::timeout;
  T value{};
};

// T has to be named by the caller, since it cannot be deduced from `start`. The callback shares
// ownership of the answer for the same reason as in write_at_master, and the copy returned shows
// the calls counted up to that moment.
template <class T, class Start>
answer<T> ask_agent(Start start) {
  auto a = std::make_shared<answer<T>>();
  start([a](error_t code, const T& value) {
    ++a->calls;
    a->code = code;
    a->value = value;
  });
  pump_until([a] { return a->calls > 0; }, 180s);
  return *a;
}

// For operations that report a code and nothing else; no answer within the limit becomes
// error_t::timeout.
error_t ask_done(const std::function<void(ipp::resource::done_callback)>& start) {
  auto code = std::make_shared<std::optional<error_t>>();
  start([code](error_t e) { *code = e; });
  pump_until([code] { return code->has_value(); }, 180s);
  return code->value_or(error_t::timeout);
}

// A one-page URF raster of 8 x 8 white pixels at 24 bits; `truncated` ends it inside the page.
std::string urf_document(bool truncated) {
  // The length of 8 takes in the literal's closing zero byte, which belongs to the file signature.
  // The page count below needs its explicit length too, as its first byte is zero and would end
  // the string.
  std::string data("UNIRAST", 8);
  data += std::string("\0\0\0\1", 4);
  // The page header's numbers are 32 bits wide with the high byte first, so a small value sits in
  // the last of its four bytes: the width takes bytes 12 to 15 and 8 goes into byte 15.
  std::string header(32, '\0');
  header[0] = 24;   // bits per pixel
  header[1] = 1;    // sRGB
  header[15] = 8;   // width
  header[19] = 8;   // height
  header[23] = 72;  // resolution
  data += header;
  // The truncated form stops after the header, 8 + 4 + 32 = 44 bytes, and so promises 8 lines that
  // do not follow. The whole form has 46 bytes.
  if (!truncated) {
    // The byte counts the repeats after the first line, so 7 stands for 8 lines, the whole height
    // of the page.
    data += '\x07';  // the line 8 times
    data += '\x80';  // white to its end
  }
  return data;
}

// `pages` pages of US Letter at 300 dpi in sRGB as libcups writes them: 25 MB of pixels a page
// for the converter to deflate, a few hundred kB of runs a page to send. Whether libcups took
// every page.
bool write_cups_urf(const std::string& path, unsigned pages) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  cups_raster_t* raster = cupsRasterOpen(fd, CUPS_RASTER_WRITE_APPLE);
  bool written = raster != nullptr;
  for (unsigned p = 0; written && p < pages; ++p) {
    cups_page_header2_t h;
    // This fills the whole header, so the page count can be set only afterwards. At 300 dpi the
    // page is 2550 x 3300 pixels of 3 bytes, or 25,245,000 bytes.
    written =
        cupsRasterInitPWGHeader(&h, pwgMediaForPWG("na_letter_8.5x11in"), "srgb_8", 300, 300, "one-sided", nullptr) != 0;
    // The converter's log line "URF document has 20 pages", which urf_jobs() waits for, depends on
    // this count.
    h.cupsInteger[CUPS_RASTER_PWG_TotalPageCount] = pages;
    written = written && cupsRasterWriteHeader2(raster, &h) != 0;
    std::string row(h.cupsBytesPerLine, '\0');
    for (unsigned y = 0; written && y < h.cupsHeight; ++y) {
      for (unsigned x = 0; x < row.size(); ++x) row[x] = static_cast<char>(x / 40 + y / 8 + p * 50);
      written = cupsRasterWritePixels(raster, reinterpret_cast<unsigned char*>(row.data()), h.cupsBytesPerLine) ==
                h.cupsBytesPerLine;
    }
  }
  // Closing the raster stream leaves the descriptor open, so that is closed separately and after
  // it, on success and on failure alike.
  if (raster != nullptr) cupsRasterClose(raster);
  ::close(fd);
  return written;
}

// --- the scene ---------------------------------------------------------------------------------

struct scene {
  // The stage and its agent are borrowed and have to outlive the scene; scenario() gets the stage
  // from its caller.
  agent_stage& st;
  server::agent& a;
  std::string records;  // where the plug-in writes what it was given
  relay client;
  // Oids that set_up() fills in and requires to be nonzero, so the parts can use them without
  // looking again.
  std::uint64_t admin = 0, alice = 0;
  std::uint64_t open = 0, secure = 0, vesper = 0, tagged = 0, acl_desk = 0, nowhere = 0;

  // Only the path is made here. The folder itself comes into being in set_up(), and runs() must
  // not be called before that, because iterating over a missing folder throws.
  explicit scene(agent_stage& s) : st(s), a(s.agent()), records(s.files() + "/records") {}

  std::string printer_uri(std::uint64_t oid, const std::string& host = "127.0.0.1") const {
    return "ipp://" + host + ":" + std::to_string(agent_port) + "/services/" + std::to_string(oid);
  }
  std::string job_uri(std::uint64_t oid) const {
    return "ipp://127.0.0.1:" + std::to_string(agent_port) + "/jobs/" + std::to_string(oid);
  }
  std::string spool_path(const job& j) const { return a.spool() + "/" + j.filename; }

  // A negative duration gives a properly signed token that has already expired.
  std::string token(std::uint64_t user, std::chrono::seconds valid = 3600s) const {
    return server::test::site_token(user, valid);
  }

  // Waits twice: for the master's answer, and then for the row to arrive in the agent's own
  // database, where the tests look it up. A failure of either wait gives 0.
  std::uint64_t create_service(const any& record) {
    const written made = write_at_master([&](auto done) { a.create_object(record, done); });
    if (made.status != error_t::ok) return 0;
    if (!pump_until([&] { return local_service(made.oid).has_value(); }, 120s)) return 0;
    return made.oid;
  }

  // Builds the row without storing it, so that the caller can add tags or an access list to its
  // record before create_service().
  olvane::service printer_row(const std::string& name, const std::string& queue, const std::string& provider) {
    olvane::service s(name, olvane::service::airprint_type(), agent_port);
    s.update_from_host(st.own_host());
    olvane::print::printer p;
    p.name = queue;
    p.info = name;
    p.provider = provider;
    s["printer"] = p.to_any();
    return s;
  }

  std::uint64_t user(const std::string& name, const std::vector<std::string>& tags = {}) {
    olvane::user u("olvane", "", name, name, "guid-" + name);
    any record = u.to_any();
    any names = any::array();
    for (const auto& t : tags) names.push_back(t);
    record["tags"] = names;
    const written made = write_at_master([&](auto done) { a.create_object(record, done); });
    if (made.status != error_t::ok) return 0;
    // The user has to be in the local database as well, since master_job() reads alice from there
    // to make her the owner of its jobs.
    pump_until([&] { return static_cast<bool>(olvane::object::find<olvane::user>(made.oid, [](const auto&) {})); },
               120s);
    return made.oid;
  }

  // A job row written straight into the agent's database, as synchronisation would leave one
  // whose user, service or plug-in has gone meanwhile: references are not checked for it.
  std::uint64_t local_row(std::uint64_t oid, std::uint64_t user, std::uint64_t dest, const std::string& provider,
                          const std::string& filename, ipp::job::state_t state) {
    job j;
    j.oid = oid;
    j.provider = provider;
    j.source_oid = user;
    j.source_address = kavrone::ip::address("10.1.2.3");
    j.dest = dest;
    j.filename = filename;
    j.state(state);
    j.id(static_cast<std::uint32_t>(oid));
    auto& db = kavrone::database::manager::instance();
    db.exec("PRAGMA foreign_keys = OFF;");
    const error_t stored = job::cache_create(oid, j.to_any());
    db.exec("PRAGMA foreign_keys = ON;");
    EXPECT_EQ(stored, error_t::ok) << "job row " << oid;
    return oid;
  }

  // A job made at the master for `dest` with this state and file, back here.
  std::uint64_t master_job(std::uint64_t dest, const std::string& provider, const std::string& filename,
                           ipp::job::state_t state) {
    // The job's constructor wants its oid, so one is reserved at the master first and the finished
    // row is created under it. The spool file is not made here; a caller that needs one writes it.
    const written reserved = write_at_master([&](auto done) { a.reserve_object("job", done); });
    EXPECT_EQ(reserved.status, error_t::ok);
    std::optional<olvane::user> u;
    olvane::object::find<olvane::user>(alice, [&u](const olvane::user& found) { u = found; });
    job j(reserved.oid, provider, st.own_host(), a.port(),
          {u.value_or(olvane::user()), kavrone::ip::address("10.1.2.3")}, dest, ipp::job::options(), filename);
    j.state(state);
    const written made = write_at_master([&](auto done) { a.create_object(j.to_any(), done); });
    EXPECT_EQ(made.status, error_t::ok) << filename;
    // The row travels back from the master, and the calls that follow look it up locally, so its
    // arrival is part of making it.
    EXPECT_TRUE(pump_until([&] { return local_job(reserved.oid).has_value(); }, 120s)) << filename;
    return reserved.oid;
  }

  // What the plug-in was given when the job started. The record is named after the job's spool
  // file, so `filename` is the job's filename and not its title.
  any got(const std::string& filename) {
    const std::string path = records + "/" + filename + ".got";
    pump_until([&] { return exists(path); }, 180s);
    return kavrone::json::inflate(read_text(path));
  }
  // The job as the plug-in reported it back, to be compared with what the agent and the master
  // have stored.
  any printed(const std::string& filename) {
    const std::string path = records + "/" + filename + ".printed";
    pump_until([&] { return exists(path); }, 180s);
    return kavrone::json::inflate(read_text(path));
  }
  // Counts the records of started jobs. A count that stays the same after a request tells that no
  // further file was handed to the plug-in.
  std::size_t runs() const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(records)) n += e.path().extension() == ".got" ? 1 : 0;
    return n;
  }

  // Sees what the log has kept since its last clear(). Tests that expect a line to be absent, or
  // that repeat a case, clear the log first.
  bool logged(const std::string& part, kavrone::log::level_t level = kavrone::log::info) const {
    return st.log().contains(part, level);
  }

  void set_up() {
    // Folder and variable have to be in place before the agent starts the plug-in, because a child
    // process inherits the environment as it is at its start.
    std::filesystem::create_directories(records);
    ::setenv("INTAKE_FILES", records.c_str(), 1);
    // A failed ASSERT leaves only this function, so scenario() asks for fatal failures before it
    // runs any part.
    ASSERT_TRUE(client.ready()) << client.joined();
    const std::string script = SERVER_TEST_DIR "/agent_intake_provider.py";
    // "Intake" is the provider name that the printers and jobs carry, and it is how the agent gets
    // from a job to this plug-in. The two commands run the same script with different switches.
    const any definition = object(
        {{"name", "Intake"},
         {"lookup_printers", object({{"path", python}, {"args", any(std::vector<any>{script, "--lookup-printers"})}})},
         {"start_job", object({{"path", python}, {"args", any(std::vector<any>{script, "--start-job"})}})}});
    // Written before setup_services(), so that the set-up finds the plug-in in the configuration.
    write_file(a.configuration_file(),
               compact(object({{"plugins", object({{"print", any(std::vector<any>{definition})}})}})));
    const auto run = server::test::settle(a.setup_services());
    ASSERT_TRUE(run.settled && !run.rejected) << "the set-up with the plug-in did not settle";
    ASSERT_TRUE(pump_until([&] { return a.printer_discovery_set_up(); }, 120s));
    // Shared with the callback, which may come after the wait below has given up and this function
    // has returned.
    auto discovered = std::make_shared<bool>(false);
    a.discover_printers([discovered](error_t) { *discovered = true; });
    // The callback alone does not tell that the printers have reached the local database, so both
    // queues are awaited as well.
    ASSERT_TRUE(pump_until(
        [&] { return *discovered && printer_service("open-queue") && printer_service("secure-queue"); }, 180s));
    open = printer_service("open-queue");
    secure = printer_service("secure-queue");
    vesper = printer_service(ipp::printer::vesper_queue().name);
    ASSERT_NE(vesper, 0u) << "no catch-all queue";
    // The flag starts in the provider's report and has to survive the way into the service row;
    // the challenges tested later depend on it.
    ASSERT_TRUE(olvane::print::printer((*local_service(secure))["printer"]).secure);

    // A printer held by its tag only, one open to a group, one of a plug-in nobody here runs.
    olvane::service tagged_row = printer_row("Tagged Desk", "tagged-queue", "Intake");
    // This printer belongs to the ordinary plug-in, so the tag alone can be the reason why its
    // jobs are held.
    any tags = any::array();
    tags.push_back("$vesper_queue");
    any record = tagged_row.to_any();
    record["tags"] = tags;
    tagged = create_service(record);
    olvane::service acl_row = printer_row("Acl Desk", "acl-queue", "Intake");
    // Neither admin nor alice is put into this group, so both are refused at this printer: admin
    // by address and alice by token.
    any acl = any::array();
    acl.push_back("group:accounting");
    record = acl_row.to_any();
    record["acl"] = acl;
    acl_desk = create_service(record);
    // No configured plug-in is called "Nobody", so jobs for this printer get past the service
    // lookup and fail at the plug-in.
    nowhere = create_service(printer_row("Nowhere Desk", "nowhere-queue", "Nobody").to_any());
    ASSERT_TRUE(tagged && acl_desk && nowhere);

    olvane::user::find_like("name", "admin", [this](const olvane::user& u) { admin = u.oid; });
    alice = user("alice");
    ASSERT_TRUE(admin && alice);
  }
};

// --- Print-Job through ipptool ---------------------------------------------------------------------

struct ipp_reply {
  // Fields that ipptool's output does not show stay empty or 0. The whole output is kept for
  // failure messages.
  std::string status;
  std::string state;
  std::uint64_t id = 0;
  std::string uri;
  std::string output;
};

// An ipptool test file of one Print-Job of the file given with -f, or of one
// Get-Printer-Attributes when `format` is empty.
std::string ipptool_test(scene& s, const std::string& format, const std::string& name) {
  // One file per operation, overwritten by the next call of the same kind. The two names differ so
  // that a Print-Job and a Get-Printer-Attributes test can lie ready side by side, as urf_jobs()
  // needs them.
  const std::string test = s.st.files() + "/" + (format.empty() ? "get-printer" : "print-job") + ".test";
  std::ofstream out(test);
  out << "{\n  NAME \"" << (format.empty() ? "get printer" : "print") << "\"\n"
      << "  OPERATION " << (format.empty() ? "Get-Printer-Attributes" : "Print-Job") << "\n"
      << "  GROUP operation-attributes-tag\n"
      << "  ATTR charset attributes-charset utf-8\n"
      << "  ATTR naturalLanguage attributes-natural-language en\n"
      << "  ATTR uri printer-uri $uri\n"
      << "  ATTR name requesting-user-name intake\n";
  if (!format.empty()) {
    // The name is pasted between the quotes as it is, so a caller escapes its own quotes: the C++
    // literal "a\\\"b" writes a\"b into the file, and ipptool sends a"b. $filename is filled in
    // from the -f option, as $uri is from the command line.
    out << "  ATTR name job-name \"" << name << "\"\n"
        << "  ATTR mimeMediaType document-format " << format << "\n"
        << "  FILE $filename\n";
  }
  out << "}\n";
  return test;
}

// Picks the values out of ipptool's verbose report. The output moves into the reply first, because
// the matches point into that string and must be copied out while it is unchanged.
ipp_reply ipptool_reply(std::string output) {
  ipp_reply r;
  r.output = std::move(output);
  std::smatch m;
  if (std::regex_search(r.output, m, std::regex(R"(status-code = ([a-z-]+))"))) r.status = m[1];
  if (std::regex_search(r.output, m, std::regex(R"(job-state \(enum\) = ([a-z-]+))"))) r.state = m[1];
  // The pattern lets nothing but digits through, so stoull meets no text it cannot read.
  if (std::regex_search(r.output, m, std::regex(R"(job-id \(integer\) = ([0-9]+))"))) r.id = std::stoull(m[1]);
  if (std::regex_search(r.output, m, std::regex(R"(job-uri \(uri\) = (\S+))"))) r.uri = m[1];
  return r;
}

ipp_reply ipptool_print(scene& s, const std::string& uri, const std::string& file, const std::string& format,
                        const std::string& name) {
  const std::string test = ipptool_test(s, format, name);
  // -v makes ipptool print the attributes that ipptool_reply() searches for. Its limit of 120
  // seconds lies below the 180 of run_program, so ipptool can report a silent agent itself before
  // it is given up.
  return ipptool_reply(run_program({"/usr/bin/ipptool", "-T", "120", "-tv", "-f", file, uri, test}));
}

void print_jobs(scene& s) {
  // relayed() prints this same file later, so this part has to run before that one.
  const std::string doc = s.st.files() + "/doc.pdf";
  write_file(doc, "%PDF-1.4\n% intake test document\n%%EOF\n");
  // ipptool takes name and password from the URI and uses them to answer the agent's challenge.
  const std::string authorised = std::string("ipp://admin:") + admin_password + "@";

  // Admin's credentials answer the secure printer's challenge: the provider's only report
  // answers, and the job keeps exactly what it reported.
  {
    SCOPED_TRACE("secure printer, admin's credentials");
    const std::size_t before = s.runs();
    const ipp_reply r = ipptool_print(s, authorised + other_address + ":9631/services/" + std::to_string(s.secure), doc,
                                      "application/pdf", "a\\\"b");
    ASSERT_EQ(r.status, "successful-ok") << r.output;
    EXPECT_EQ(r.state, "completed") << r.output;
    ASSERT_NE(r.id, 0u) << r.output;
    EXPECT_TRUE(r.uri.ends_with("/jobs/" + std::to_string(r.id))) << r.uri;
    // 7 is the id in the plug-in's report, so the wait ends when the report has reached the local
    // row and not merely when the job exists.
    const std::optional<job> j = wait_job(r.id, [](const job& j) { return j.actual.id() == 7; });
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(s.runs(), before + 1);
    const any printed = s.printed(j->filename);
    EXPECT_EQ(compact(j->actual.to_any()), compact(printed));
    // The master's own record, as its REST list gives it.
    const std::string at_master_text = run_program(
        {"/usr/bin/curl", "-s", "--max-time", "60", "-H", std::string("API-Key: ") + std::getenv("OLVANE_API_KEY"),
         "-H", "Accept: application/json", "http://127.0.0.1:9629/jobs/" + std::to_string(r.id)});
    const any at_master = kavrone::json::inflate(at_master_text);
    // The record passes through ipp::job and back before the comparison, so both sides are written
    // out in the same form. State 9 below is IPP's number for completed.
    EXPECT_EQ(compact(ipp::job(at_master["actual"]).to_any()), compact(printed)) << at_master_text;
    EXPECT_EQ(at_master["state"].to_int64(), 9) << at_master_text;
    EXPECT_EQ(at_master["owner"].to_string(), "admin") << at_master_text;
    EXPECT_EQ(j->state(), ipp::job::state_t::completed);
    EXPECT_EQ(j->owner(), "admin");
    EXPECT_EQ(j->source_oid, s.admin);
    // The address is that of the client's own end of the connection, which shows that the job
    // names where it came from and not the loopback default.
    EXPECT_EQ(j->source_address.to_string(), other_address);
    EXPECT_EQ(j->dest, s.secure);
    EXPECT_EQ(j->provider, "Intake");
    EXPECT_EQ(j->options.format(), "application/pdf");
    const any got = s.got(j->filename);
    ASSERT_FALSE(got.is_member("error")) << compact(got);
    ASSERT_EQ(got["argv"].size(), 6u) << compact(got);
    EXPECT_EQ(got["argv"][1].to_string(), "--start-job");
    EXPECT_EQ(got["source"]["user"]["table"].to_string(), "user");
    EXPECT_EQ(got["source"]["user"]["oid"].to_uint64(), s.admin);
    EXPECT_EQ(got["source"]["address"].to_string(), other_address);
    EXPECT_EQ(got["dest"]["name"].to_string(), "secure-queue");
    EXPECT_EQ(got["dest"]["provider"].to_string(), "Intake");
    EXPECT_EQ(got["options"]["format"].to_string(), "application/pdf");
    EXPECT_EQ(got["filename"].to_string(), s.a.spool() + "/" + j->filename);
    // The checksum shows that the document went from ipptool through the spool folder to the
    // plug-in byte for byte.
    EXPECT_EQ(got["sha256"].to_string(), sha256_of(read_text(doc)));
    EXPECT_TRUE(s.logged("starting job '"));
  }

  // No credentials from an address nobody is known by: a guest prints to the open printer, and
  // the secure one asks for credentials.
  {
    SCOPED_TRACE("guest");
    const ipp_reply r = ipptool_print(s, s.printer_uri(s.open, other_address), doc, "application/pdf", "guest job");
    ASSERT_EQ(r.status, "successful-ok") << r.output;
    const std::optional<job> j = wait_job(r.id, [](const job& j) { return j.actual.id() == 7; });
    ASSERT_TRUE(j.has_value());
    // A guest's name is made from the client's address, so the owner still tells where the job
    // came from.
    EXPECT_EQ(j->owner(), std::string("Guest (") + other_address + ")");
    const ipp_reply refused = ipptool_print(s, s.printer_uri(s.secure, other_address), doc, "application/pdf", "x");
    EXPECT_EQ(refused.status, "client-error-not-authenticated") << refused.output;
    // A wrong password is challenged again, and a user the printer's access list refuses,
    // from the loopback address, is asked for other credentials.
    const ipp_reply wrong = ipptool_print(
        s, std::string("ipp://admin:wrong@") + other_address + ":9631/services/" + std::to_string(s.secure), doc,
        "application/pdf", "x");
    EXPECT_EQ(wrong.status, "client-error-not-authenticated") << wrong.output;
    // The loopback address alone makes the client admin, whom this printer's list does not admit.
    // Over IPP that refusal appears as a request for credentials.
    const ipp_reply acl = ipptool_print(s, s.printer_uri(s.acl_desk), doc, "application/pdf", "x");
    EXPECT_EQ(acl.status, "client-error-not-authenticated") << acl.output;
    EXPECT_TRUE(s.logged("ACL failed...checking username/password"));
    EXPECT_TRUE(s.logged("printer requires authentication but none was supplied"));
  }

  // The catch-all queue holds: answered at once with the held state, nothing started.
  {
    SCOPED_TRACE("catch-all queue");
    const std::size_t before = s.runs();
    // Cleared so that the "holding" and "starting" lines checked below can only come from this
    // job.
    s.st.log().clear();
    const ipp_reply r = ipptool_print(s, authorised + other_address + ":9631/services/" + std::to_string(s.vesper), doc,
                                      "application/pdf", "held \\\"job\\\"");
    ASSERT_EQ(r.status, "successful-ok") << r.output;
    EXPECT_EQ(r.state, "pending-held") << r.output;
    // Read without waiting: by the time the client has its answer, the held job has to be in the
    // local database.
    const std::optional<job> j = local_job(r.id);
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(j->state(), ipp::job::state_t::held);
    EXPECT_EQ(j->owner(), "admin");
    EXPECT_EQ(j->provider, "System");
    EXPECT_EQ(s.runs(), before);
    // Quotes in a job's name become underscores, so held "job" turns into held _job_, in the row
    // as well as in the log.
    EXPECT_EQ(j->name(), "held _job_");
    EXPECT_TRUE(s.logged("holding job 'held _job_' for 'admin'"));
    EXPECT_FALSE(s.logged("starting job 'held _job_'"));
  }
}

// --- URF ---------------------------------------------------------------------------------------------

void urf_jobs(scene& s) {
  ipp::job::options urf;
  urf.set_name("raster");
  urf.format("image/urf");
  // print_job() takes a credential text instead of a name and password, so a token for admin is
  // made directly.
  const std::string credential = s.token(s.admin);

  // A truncated raster: refused before any job exists, its spool file as it was.
  {
    const std::string name = "truncated.urf";
    const std::string path = s.a.spool() + "/" + name;
    // print_job() expects the document in the spool folder under the given name, so the test puts
    // it there itself.
    write_file(path, urf_document(true));
    const std::size_t jobs = job_count();
    const std::size_t before = s.runs();
    const auto r = ask_agent<ipp::job>([&](auto reply) {
      s.a.print_job(kavrone::uri(s.printer_uri(s.open)), ipp::printer(), credential, name, urf,
                    kavrone::ip::endpoint(kavrone::ip::address::v4_loopback(), 4000), reply);
    });
    EXPECT_EQ(r.code, error_t::internal_error);
    EXPECT_EQ(r.calls, 1);
    // The spool file still holds the 44 bytes it began with, so the failed conversion neither
    // replaced nor shortened it.
    EXPECT_EQ(read_text(path), urf_document(true));
    EXPECT_EQ(job_count(), jobs);
    EXPECT_EQ(s.runs(), before);
    EXPECT_TRUE(s.logged("urf_to_pdf() failed", kavrone::log::error));
  }
  // A whole one: the provider gets a PDF, and the ticket says so.
  {
    const std::string name = "whole.urf";
    write_file(s.a.spool() + "/" + name, urf_document(false));
    const auto r = ask_agent<ipp::job>([&](auto reply) {
      s.a.print_job(kavrone::uri(s.printer_uri(s.open)), ipp::printer(), credential, name, urf,
                    kavrone::ip::endpoint(kavrone::ip::address::v4_loopback(), 4000), reply);
    });
    ASSERT_EQ(r.code, error_t::ok);
    const any got = s.got(name);
    // Two separate checks: the ticket names the new format, and the file itself begins with a PDF
    // signature. A changed label on an unchanged raster would fail the second.
    EXPECT_EQ(got["options"]["format"].to_string(), "application/pdf");
    EXPECT_EQ(got["head"].to_string(), "%PDF-");
    // The id in the IPP answer is also the oid of the job's row, which is why it can be looked up
    // here.
    const std::optional<job> j = local_job(r.value.id());
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(j->options.format(), "application/pdf");
  }
  // A long raster converts beside the loop: a Get-Printer-Attributes to the same printer, sent
  // once the conversion has begun, is answered while it still runs, so before the Print-Job.
  {
    SCOPED_TRACE("20 pages and a Get-Printer-Attributes");
    const std::string raster = s.st.files() + "/twenty.urf";
    ASSERT_TRUE(write_cups_urf(raster, 20));
    const std::string uri = s.printer_uri(s.open);
    // Both test files are written before printing starts, so that nothing but the start of the
    // second ipptool lies between the beginning of the conversion and the printer request.
    const std::string print_test = ipptool_test(s, "image/urf", "twenty pages");
    const std::string printer_test = ipptool_test(s, "", "");
    // The converter tells at verbose level that it has read the raster's header.
    const std::int32_t level = kavrone::log::level();
    // Raised just for this wait and put back before the ASSERT that follows, so a failure there
    // does not leave the other parts logging at this level.
    kavrone::log::set_level(kavrone::log::verbose);
    s.st.log().clear();
    std::vector<std::string> order;
    // Notes an event the first time it is seen and ignores it afterwards, so repeated polling
    // leaves one entry per event, in the order of their discovery.
    const auto note = [&order](const char* event, bool happened) {
      if (happened && std::find(order.begin(), order.end(), event) == order.end()) order.emplace_back(event);
    };
    program_peer printing({"/usr/bin/ipptool", "-T", "600", "-tv", "-f", raster, uri, print_test}, false, true);
    // Also ends when ipptool has finished, so a Print-Job refused early fails at once instead of
    // after ten minutes.
    const bool begun = pump_until(
        [&] {
          note("converting", s.logged("URF document has 20 pages", kavrone::log::verbose));
          return !order.empty() || printing.done;
        },
        600s);
    kavrone::log::set_level(level);
    ASSERT_TRUE(begun && order == std::vector<std::string>{"converting"})
        << "the conversion was not seen to begin\n" << printing.output;
    // The order in which each was seen: the Print-Job goes on to "creating job" once the PDF
    // is written.
    program_peer asking({"/usr/bin/ipptool", "-T", "600", "-tv", uri, printer_test}, false, true);
    ASSERT_TRUE(pump_until(
        [&] {
          // One pass looks for the three events in this order, and events first seen in the same
          // pass are noted in it too.
          note("printer answered", asking.done);
          note("converted", s.logged("creating job 'twenty pages'"));
          note("print job answered", printing.done);
          return asking.done && printing.done;
        },
        600s));
    // Comparing the whole list catches a missing event as well as a wrong order.
    EXPECT_EQ(order,
              (std::vector<std::string>{"converting", "printer answered", "converted", "print job answered"}));
    // ipptool checks every value of the printer's answer (a provider's record without state,
    // quality or uuid must still give valid ones).
    EXPECT_EQ(ipptool_reply(asking.output).status, "successful-ok") << asking.output;
    EXPECT_NE(asking.output.find("printer-name (nameWithoutLanguage) = open-queue"), std::string::npos)
        << asking.output;
    // The answer has to give the printer under the same URI that the client used to ask for it.
    EXPECT_NE(asking.output.find("printer-uri-supported (uri) = " + uri), std::string::npos) << asking.output;
    const ipp_reply printed = ipptool_reply(printing.output);
    ASSERT_EQ(printed.status, "successful-ok") << printed.output;
    const std::optional<job> j = local_job(printed.id);
    ASSERT_TRUE(j.has_value());
    const any got = s.got(j->filename);
    EXPECT_EQ(got["options"]["format"].to_string(), "application/pdf");
    EXPECT_EQ(got["head"].to_string(), "%PDF-");
  }
}

// --- credentials --------------------------------------------------------------------------------------

void credentials(scene& s) {
  const std::string real = s.token(s.admin);
  // create_job() and print_job() word their log lines differently for the same token, so a case
  // carries one line for each.
  struct token_case {
    std::string label;
    std::string text;
    std::string create_line;
    std::string print_line;
  };
  // The first five texts fail as tokens. The last one is properly signed but names a user without
  // a row, so it gets as far as the user lookup, and the log lines give the oid 987654.
  const std::vector<token_case> cases = {
      {"unsigned", s.client.forge("unsigned", s.admin), "bad token", "bad auth token"},
      {"made-up signature", s.client.forge("bad-mac", s.admin), "bad token", "bad auth token"},
      {"altered user", s.client.forge("altered", s.alice, real), "bad token", "bad auth token"},
      {"expired", s.token(s.admin, -60s), "bad token", "bad auth token"},
      {"not a token", "plain text", "bad token", "bad auth token"},
      {"signed, nobody", s.token(987654), "bad user 987654", "unknown user 987654"},
  };
  const std::string spooled = "credentials.pdf";
  write_file(s.a.spool() + "/" + spooled, "%PDF-1.4 credentials");
  ipp::job::options options;
  options.set_name("credentials");
  options.format("application/pdf");
  const kavrone::ip::endpoint peer(kavrone::ip::address::v4_loopback(), 4000);
  for (const token_case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::size_t jobs = job_count();
    const std::size_t before = s.runs();
    // Several cases expect the same line, so without this an earlier case's line would satisfy a
    // later one.
    s.st.log().clear();
    const auto created = ask_agent<ipp::job>(
        [&](auto reply) { s.a.create_job(kavrone::uri(s.printer_uri(s.open)), c.text, options, peer, reply); });
    // The two calls refuse the same token with different codes, invalid_params here and
    // invalid_request from print_job() below. A refused create_job() still hands back a job, owned
    // by "anonymous".
    EXPECT_EQ(created.code, error_t::invalid_params);
    EXPECT_EQ(created.value.owner(), "anonymous");
    EXPECT_TRUE(s.logged(c.create_line, kavrone::log::error));
    const auto printed = ask_agent<ipp::job>([&](auto reply) {
      s.a.print_job(kavrone::uri(s.printer_uri(s.open)), ipp::printer(), c.text, spooled, options, peer, reply);
    });
    EXPECT_EQ(printed.code, error_t::invalid_request);
    EXPECT_TRUE(s.logged(c.print_line, kavrone::log::error));
    EXPECT_EQ(job_count(), jobs);
    EXPECT_EQ(s.runs(), before);
  }

  // The access list is checked by create_job itself.
  const auto refused = ask_agent<ipp::job>([&](auto reply) {
    // Alice's token is valid and the printer has a plug-in, which leaves the access list as the
    // reason for the refusal.
    s.a.create_job(kavrone::uri(s.printer_uri(s.acl_desk)), s.token(s.alice), options, peer, reply);
  });
  EXPECT_EQ(refused.code, error_t::permission_denied);
  // A plug-in nobody here runs.
  s.st.log().clear();
  // With admin's good token and a printer without an access list, the absent plug-in is what is
  // left to fail.
  const auto no_plugin_create = ask_agent<ipp::job>(
      [&](auto reply) { s.a.create_job(kavrone::uri(s.printer_uri(s.nowhere)), real, options, peer, reply); });
  EXPECT_EQ(no_plugin_create.code, error_t::internal_error);
  const auto no_plugin_print = ask_agent<ipp::job>([&](auto reply) {
    s.a.print_job(kavrone::uri(s.printer_uri(s.nowhere)), ipp::printer(), real, spooled, options, peer, reply);
  });
  EXPECT_EQ(no_plugin_print.code, error_t::internal_error);
  EXPECT_TRUE(s.logged("unable to find plugin for Nobody", kavrone::log::error));
}

// --- who prints ------------------------------------------------------------------------------------------

void who_prints(scene& s) {
  struct who_case {
    std::string label;
    std::uint64_t printer;
    std::string address;
    std::string user;
    std::string password;
    error_t code;
    std::string owner;  // the token's user's name when it succeeds
    // Log texts that must all appear for this case; an empty list leaves the code and the owner to
    // decide.
    std::vector<std::string> lines;
  };
  const std::string guest = std::string("Guest (") + other_address + ")";
  // Without a name, the loopback address counts as admin and the other address as a guest, whom
  // the secure printer turns away. An empty password is treated like none at all and gives
  // authentication_failed, whereas a wrong one gives bad_password.
  const std::vector<who_case> cases = {
      {"loopback, open",
       s.open,
       "127.0.0.1",
       "",
       "",
       error_t::ok,
       "admin",
       {"SSO succeeded. Checking ACL...", "access granted"}},
      {"other address, open",
       s.open,
       other_address,
       "",
       "",
       error_t::ok,
       guest,
       {"SSO failed...checking username and password"}},
      {"other address, secure, none",
       s.secure,
       other_address,
       "",
       "",
       error_t::authentication_failed,
       "",
       {"printer requires authentication but none was supplied"}},
      {"other address, secure, empty password",
       s.secure,
       other_address,
       "admin",
       "",
       error_t::authentication_failed,
       "",
       {"printer requires authentication but none was supplied"}},
      {"other address, secure, admin", s.secure, other_address, "admin", admin_password, error_t::ok, "admin", {}},
      {"other address, secure, wrong password",
       s.secure,
       other_address,
       "admin",
       "wrong",
       error_t::bad_password,
       "",
       {}},
      {"loopback, acl admin lacks",
       s.acl_desk,
       "127.0.0.1",
       "",
       "",
       error_t::permission_denied,
       "",
       {"ACL failed...checking username/password"}},
  };
  for (const who_case& c : cases) {
    SCOPED_TRACE(c.label);
    s.st.log().clear();
    ipp::printer p;
    // The caller hands in the printer's description, here empty but for this flag, which has to
    // agree with the service the URI names.
    p.secure = c.printer == s.secure;
    const auto r = ask_agent<std::string>([&](auto reply) {
      // The client's address is an argument, so no connection from it is needed; the port 5000
      // plays no part in the expectations.
      s.a.validate_job(kavrone::uri(s.printer_uri(c.printer)), p, c.user, c.password,
                       kavrone::ip::endpoint(kavrone::ip::address(c.address), 5000), reply);
    });
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.code, c.code);
    for (const auto& line : c.lines) EXPECT_TRUE(s.logged(line)) << line;
    if (c.code != error_t::ok) {
      EXPECT_EQ(r.value, "") << "a refusal hands out no credential";
      continue;
    }
    olvane::auth_token token;
    // The credential is opened instead of being compared as text. It names its user by oid, and
    // the row found under that oid gives the name, for a guest just as for admin.
    ASSERT_EQ(olvane::auth_token::accept(r.value, token), error_t::ok);
    std::optional<olvane::user> u;
    olvane::object::find<olvane::user>(token.user, [&u](const olvane::user& found) { u = found; });
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->name(), c.owner);
    EXPECT_FALSE(s.logged(r.value, kavrone::log::info)) << "the credential went into a log line";
  }
  // A resource that names no service of the right shape.
  const auto bad = ask_agent<std::string>([&](auto reply) {
    // One path segment too many, so this is refused for its shape, whether or not a service 1
    // exists.
    s.a.validate_job(kavrone::uri("ipp://127.0.0.1:9631/services/1/x"), ipp::printer(), "", "",
                     kavrone::ip::endpoint(kavrone::ip::address::v4_loopback(), 1), reply);
  });
  EXPECT_EQ(bad.code, error_t::invalid_params);
}

// --- the relayed road -------------------------------------------------------------------------------------

std::size_t file_size(const std::string& path) {
  // The error code overload keeps a missing file from throwing. It gives 0 then, the same as an
  // empty file.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::size_t>(size);
}

void relayed(scene& s) {
  constexpr std::size_t chunk = 64 * 1024;
  // The quotes in the name test over the relay the same replacement that print_jobs() checks over
  // IPP.
  const any options = object({{"name", "relayed \"job\""}, {"format", "application/pdf"}});
  // Four groups joined by dashes, each of four parts with one or two upper-case hex digits, so 4
  // to 8 digits a group. The match covers the whole name, so a spool file name cannot hold a slash
  // or any part of the job's title.
  const std::regex uuid_text("[0-9A-F]{1,2}{4}(-[0-9A-F]{1,2}{4}){3}");

  // The RPC layer's own lines show requests and replies: no secret may show in them.
  kavrone::log::marker::root().find_or_create({"connection", "rpc"}).set_enabled(true);
  // Admin's name and password for the catch-all queue give a credential text.
  const any validated = s.client.call("validate_job", {s.printer_uri(s.vesper), "admin", admin_password});
  ASSERT_EQ(validated["code"].to_int64(), 0) << compact(validated);
  const std::string credential = validated["result"][0].to_string();
  ASSERT_FALSE(credential.empty());

  // To the open printer: chunks grow the file, the last one starts the job.
  {
    SCOPED_TRACE("open printer");
    const any created = s.client.call("create_job", {s.printer_uri(s.open), credential, options});
    ASSERT_EQ(created["code"].to_int64(), 0) << compact(created);
    const any& ipp_job = created["result"][0];
    // IPP's number for pending; the held printers further down answer with 4, pending-held, before
    // any chunk has come.
    EXPECT_EQ(ipp_job["state"].to_int64(), 3);
    EXPECT_EQ(ipp_job["owner"].to_string(), "admin");
    const std::uint64_t oid = ipp_job["id"].to_uint64();
    const std::optional<job> j = local_job(oid);
    ASSERT_TRUE(j.has_value());
    EXPECT_TRUE(std::regex_match(j->filename, uuid_text)) << j->filename;
    EXPECT_EQ(j->name(), "relayed _job_");
    const std::string path = s.spool_path(*j);
    const std::string uri = s.job_uri(oid);
    EXPECT_EQ(s.client.send(uri, chunk, 'a', false), 0);
    // Checked straight after the reply, without a wait: the answer to a chunk means that its bytes
    // are in the file already.
    EXPECT_EQ(file_size(path), chunk);
    EXPECT_EQ(s.client.send(uri, chunk, 'b', false), 0);
    EXPECT_EQ(file_size(path), 2 * chunk);
    EXPECT_FALSE(exists(s.records + "/" + j->filename + ".got")) << "started before its last chunk";
    EXPECT_EQ(s.client.send(uri, 10, 'c', true), 0);
    const std::optional<job> done =
        wait_job(oid, [](const job& j) { return j.state() == ipp::job::state_t::completed; });
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->actual.id(), 7u);
    const any got = s.got(j->filename);
    EXPECT_EQ(got["filename"].to_string(), path);
    // 2 x 65536 + 10 = 131082 bytes. The checksum after it also shows that the chunks were joined
    // in the order in which they were sent.
    EXPECT_EQ(got["size"].to_uint64(), 2 * chunk + 10);
    EXPECT_EQ(got["sha256"].to_string(),
              sha256_of(std::string(chunk, 'a') + std::string(chunk, 'b') + std::string(10, 'c')));
    // Repeated once the job has ended and its spool file is gone: neither made again nor
    // printed again.
    ASSERT_TRUE(pump_until([&] { return !exists(path); }, 180s)) << "the spool file stayed";
    const std::size_t ran = s.runs();
    // JSON-RPC's code for invalid parameters. The job has ended, so a last chunk and an ordinary
    // one are refused alike, and neither creates the spool file again.
    EXPECT_EQ(s.client.send(uri, 10, 'c', true), -32602);
    EXPECT_EQ(s.client.send(uri, chunk, 'd', false), -32602);
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(s.runs(), ran);
  }

  // The catch-all queue and a printer only its tag marks: held after the last chunk, nothing
  // started.
  for (const std::uint64_t held : {s.vesper, s.tagged}) {
    SCOPED_TRACE(held == s.vesper ? "catch-all queue" : "tagged printer");
    const std::size_t ran = s.runs();
    const any created = s.client.call("create_job", {s.printer_uri(held), credential, options});
    ASSERT_EQ(created["code"].to_int64(), 0) << compact(created);
    EXPECT_EQ(created["result"][0]["state"].to_int64(), 4);
    const std::uint64_t oid = created["result"][0]["id"].to_uint64();
    const std::string uri = s.job_uri(oid);
    EXPECT_EQ(s.client.send(uri, chunk, 'a', false), 0);
    EXPECT_EQ(s.client.send(uri, 5, 'b', true), 0);
    const std::optional<job> j = local_job(oid);
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(j->state(), ipp::job::state_t::held);
    // A held job keeps its document, here 65536 + 5 = 65541 bytes. It took chunks while held, but
    // once the last one is in, another is refused and the size stays as it is.
    EXPECT_EQ(file_size(s.spool_path(*j)), chunk + 5);
    EXPECT_EQ(s.client.send(uri, 5, 'b', true), -32602);
    EXPECT_EQ(file_size(s.spool_path(*j)), chunk + 5);
    EXPECT_EQ(s.runs(), ran);
  }

  // Refusals over the relay.
  struct refusal {
    // One path with the code that each of the four operations gives for it.
    std::string path;
    std::int64_t validate, create, send, get_printer;
  };
  const std::string base = "ipp://127.0.0.1:9631";
  // The first four paths have the wrong shape or kind. The fifth is well formed but names a
  // service nobody has, which changes create_job's code from -32602, invalid parameters, to
  // -32603, internal error.
  for (const refusal& r :
       {refusal{"/services", -32016, -32602, -32602, -32016}, refusal{"/services/1/x", -32016, -32602, -32602, -32016},
        refusal{"/services/abc", -32016, -32602, -32602, -32016}, refusal{"/jobs/abc", -32016, -32602, -32602, -32016},
        refusal{"/services/99999999", -32016, -32603, -32602, -32016}}) {
    SCOPED_TRACE(r.path);
    // The name and password are right, so the refusal must come from the path.
    EXPECT_EQ(s.client.call("validate_job", {base + r.path, "admin", admin_password})["code"].to_int64(), r.validate);
    const any created = s.client.call("create_job", {base + r.path, credential, options});
    EXPECT_EQ(created["code"].to_int64(), r.create);
    EXPECT_EQ(created["result"][0]["owner"].to_string(), "anonymous");
    EXPECT_EQ(s.client.send(base + r.path, 4, 'x', true), r.send);
    EXPECT_EQ(s.client.call("get_printer_attributes", {base + r.path})["code"].to_int64(), r.get_printer);
  }
  EXPECT_EQ(s.client.call("create_job", {s.printer_uri(s.nowhere), credential, options})["code"].to_int64(), -32603);
  EXPECT_EQ(s.client.call("create_job", {s.printer_uri(s.acl_desk), s.token(s.alice), options})["code"].to_int64(),
            -32008);
  bool rpc_lines = false;
  for (const std::string& line : s.st.log().texts()) {
    // Remembers whether the RPC layer logged anything at all. Without such a line, finding no
    // secret in the log would prove nothing.
    rpc_lines = rpc_lines || line.find("validate_job") != std::string::npos;
    EXPECT_EQ(line.find(admin_password), std::string::npos) << "the password went into a log line: " << line;
    EXPECT_EQ(line.find(credential), std::string::npos) << "the credential went into a log line: " << line;
  }
  EXPECT_TRUE(rpc_lines) << "no RPC line to look into";
  // Switched off only after the lines have been read, so that the later parts do not log their
  // calls.
  kavrone::log::marker::root().find_or_create({"connection", "rpc"}).set_enabled(false);
  // Over IPP the same resources are not found.
  const ipp_reply not_found =
      ipptool_print(s, base + "/services/1/x", s.st.files() + "/doc.pdf", "application/pdf", "nowhere");
  EXPECT_EQ(not_found.status, "client-error-not-found") << not_found.output;
}

// --- send_document's refusals --------------------------------------------------------------------------

void documents(scene& s) {
  // Calls the agent directly and gives the operation's single code. With `last` set, an accepted
  // chunk also starts or holds the job.
  const auto send = [&](std::uint64_t oid, const std::string& bytes, bool last) {
    return ask_done(
        [&](auto reply) { s.a.send_document(kavrone::uri(s.job_uri(oid)), kavrone::buffer(bytes), last, reply); });
  };
  // A last chunk whose user, service or plug-in is gone.
  const std::uint64_t no_user = s.local_row(900001, 987654, s.open, "Intake", "no-user", ipp::job::state_t::pending);
  // Each of these three rows has one dead reference and is otherwise good, so the code can be
  // traced to it: no such user, no such service, or a provider "Gone" that no plug-in has.
  const std::uint64_t no_service =
      s.local_row(900002, s.alice, 987654, "Intake", "no-service", ipp::job::state_t::pending);
  const std::uint64_t no_plugin = s.local_row(900003, s.alice, s.open, "Gone", "no-plugin", ipp::job::state_t::pending);
  EXPECT_EQ(send(no_user, "x", true), error_t::unknown_user);
  EXPECT_EQ(send(no_service, "x", true), error_t::not_exist);
  EXPECT_EQ(send(no_plugin, "x", true), error_t::not_exist);
  EXPECT_TRUE(s.logged("unable to lookup user 987654", kavrone::log::error));
  EXPECT_TRUE(s.logged("unable to lookup service 987654", kavrone::log::error));

  // Only pending or held jobs take chunks; the file stays as it was.
  const std::uint64_t finished = s.master_job(s.open, "Intake", "finished-doc", ipp::job::state_t::completed);
  write_file(s.a.spool() + "/finished-doc", "whole");
  EXPECT_EQ(send(finished, "more", false), error_t::invalid_params);
  EXPECT_EQ(send(finished, "more", true), error_t::invalid_params);
  EXPECT_EQ(read_text(s.a.spool() + "/finished-doc"), "whole");
  // A job that does not exist, a name leading out of the spool folder.
  EXPECT_EQ(send(987654, "x", false), error_t::not_exist);
  // Joined to the spool folder this name would land beside it, in the parent folder. The chunk has
  // to be refused and no file may appear there.
  const std::uint64_t escaping =
      s.local_row(900004, s.alice, s.open, "Intake", "../escaped", ipp::job::state_t::pending);
  EXPECT_EQ(send(escaping, "x", false), error_t::internal_error);
  EXPECT_FALSE(exists(std::filesystem::path(s.a.spool()).parent_path() / "escaped"));
  // A pending job of a printer that holds jobs by its tag is held by its last chunk.
  const std::uint64_t late = s.master_job(s.tagged, "Intake", "late-held", ipp::job::state_t::pending);
  EXPECT_EQ(send(late, "held", true), error_t::ok);
  EXPECT_TRUE(wait_job(late, [](const job& j) { return j.state() == ipp::job::state_t::held; }).has_value());
  EXPECT_EQ(read_text(s.a.spool() + "/late-held"), "held");
  EXPECT_EQ(send(late, "again", true), error_t::invalid_params);
  EXPECT_EQ(read_text(s.a.spool() + "/late-held"), "held");

  // A host oid whose row is gone does not keep a job from being made.
  olvane::host::local_oid = 987654;
  ipp::job::options options;
  options.set_name("stale host");
  const auto made = ask_agent<ipp::job>([&](auto reply) {
    s.a.create_job(kavrone::uri(s.printer_uri(s.open)), s.token(s.alice), options,
                   kavrone::ip::endpoint(kavrone::ip::address::v4_loopback(), 4000), reply);
  });
  EXPECT_EQ(made.code, error_t::ok);
  EXPECT_EQ(made.value.state(), ipp::job::state_t::pending);
  EXPECT_NE(olvane::host::local_oid, 987654u);

  // A chunk for a job whose file is missing creates it.
  const std::uint64_t fresh = s.master_job(s.open, "Intake", "fresh-doc", ipp::job::state_t::pending);
  // An ordinary chunk and not the last, so the file is created with these bytes while the job
  // stays unstarted.
  EXPECT_EQ(send(fresh, "first", false), error_t::ok);
  EXPECT_EQ(read_text(s.a.spool() + "/fresh-doc"), "first");
}

void scenario(agent_stage& st) {
  // A second address on the loopback interface: clients that come from it are no administrator.
  ASSERT_EQ(run_program({"/usr/sbin/ip", "addr", "add", std::string(other_address) + "/32", "dev", "lo"}), "");
  scene s(st);
  s.set_up();
  // An ASSERT in set_up() returns from that function alone. Without this check the parts would run
  // with oids that are still 0.
  if (::testing::Test::HasFatalFailure()) return;
  // The parts share one scene and run in this order, which matters: relayed() uses the document
  // that print_jobs() wrote. A fatal failure ends its own part, and the next ones still run.
  for (const auto& [label, part] : std::vector<std::pair<const char*, void (*)(scene&)>>{{"print jobs", print_jobs},
                                                                                         {"urf", urf_jobs},
                                                                                         {"credentials", credentials},
                                                                                         {"who prints", who_prints},
                                                                                         {"relayed", relayed},
                                                                                         {"documents", documents}}) {
    SCOPED_TRACE(label);
    part(s);
  }
}

TEST(AgentIntake, JobsFromClientsAndRelays) {
  // Before the stage starts: the master sets the administrator's password on its first start.
  ::setenv("OLVANE_DEFAULT_ADMIN_PASSWORD", admin_password, 1);
  // Checked before the stage is built, so a machine without one of these tools skips the test
  // instead of failing somewhere in the middle.
  for (const char* tool :
       {"/usr/bin/ipptool", "/usr/bin/python3", "/usr/sbin/ip", "/usr/bin/sha256sum", "/usr/bin/curl"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  // The second argument repeats the suite and test name from the TEST line above; keep the two
  // alike when renaming.
  server::test::run_on_stage(inside_flag, "AgentIntake.JobsFromClientsAndRelays", "agent-intake",
                             {"--print-provider", "--vesper-queue"}, scenario);
}

}  // namespace
