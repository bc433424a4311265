// The IPP server: the request checks and the operations called directly with a capturing
// reply, the credential rule on a moved clock, and the whole server against real peers:
// ipptool's bundled tests (plain, chunked, ipps), curl for the 401 challenge and python3
// for hostile requests, each against ipp_server_peer; and the intake (credentials before
// spooling, the size bounds, the log of dropped bytes, who may cancel a job) against a
// python3 client that streams its document as an outside device does, and ipptool.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "http_listener.h"
#include "kavrone/http.h"
#include "libipp/server.h"
#include "log_capture.h"
#include "loop_support.h"
#include "peer_process.h"
#include "program_peer.h"
#include "read_file.h"
#include "server_handlers.h"

namespace ipp {
namespace {

using namespace std::chrono_literals;
using kavrone::error_t;
using kavrone::test::program_peer;
using kavrone::test::pump_until;
namespace http = kavrone::http;

// Requests built here carry their operation attributes in this group, and the status-message of an
// answer is read from the same group.
const group_t op_group(tags::operation_attributes, 0);

// What one reply looked like to the caller. The defaults mark what never arrived: replies stays 0
// while nothing was sent, and ipp_status stays 0xFFFF, which no test expects, so a reply that is
// not an IPP message cannot pass for 0x0000 (success).
struct answer {
  int replies = 0;
  int http_status = 0;
  std::uint16_t ipp_status = 0xFFFF;
  std::string status_message;
  std::string authenticate;
  bool close = false;
  std::optional<message> body;
};

// Makes the reply callback the server calls. It writes through a reference, so the answer must
// outlive every call of the callback, also one a test keeps and makes later.
server::reply_t capture(answer& a) {
  return [&a](http::message& m, bool close) {
    ++a.replies;
    a.http_status = static_cast<int>(m.status);
    a.close = close;
    a.authenticate = m.header("WWW-Authenticate");
    // A reply that is a plain HTTP message has no IPP part: the cast yields null, and ipp_status,
    // status_message and body keep their defaults.
    if (auto* r = dynamic_cast<message*>(&m)) {
      a.ipp_status = r->op;
      // Read back from its encoding, as a client reads it: answers carry attributes that
      // only their encoding holds (message::set_encoded).
      std::string bytes;
      {
        // The sink reports the whole length as taken, also when the pointer is null, where there
        // is nothing to append; returning less would tell the writer that bytes were left over.
        writebuf out([&bytes](const std::uint8_t* p, std::size_t n) {
          if (p) bytes.append(reinterpret_cast<const char*>(p), n);
          return static_cast<std::int32_t>(n);
        });
        EXPECT_EQ(r->write(out), error_t::ok);
      }
      // A fresh message for each reply, so a second reply never adds its attributes to those of
      // the first. It has to be marked as a response before the bytes go in, and
      // on_message_complete ends the parse.
      a.body.emplace();
      a.body->kind = http::message::response_kind;
      a.body->on_body(kavrone::buffer(bytes));
      a.body->on_message_complete();
      // Taken from the message as the server built it, not from the copy read back. Without the
      // attribute the text stays empty, which is what the rows with an empty text expect.
      if (auto text = as_string(r->attribute(op_group, "status-message"))) a.status_message = text.get();
    }
  };
}

// A request that passes the general checks: a request-id other than 0, the charset in lower case
// and a natural language. Tests spoil one thing at a time from here. An empty printer leaves
// printer-uri out altogether, instead of sending an empty value.
message request(std::uint16_t op, const std::string& printer = "ipp://127.0.0.1/printers/test") {
  message m;
  m.kind = http::message::request_kind;
  m.content_type = "application/ipp";
  m.op = op;
  m.request_id = 7;
  m.set(op_group, "attributes-charset", value(tags::charset, "utf-8"));
  m.set(op_group, "attributes-natural-language", value(tags::natural_language, "en"));
  if (!printer.empty()) m.set(op_group, "printer-uri", value(tags::uri, printer));
  return m;
}

// Calls the server's operations without a connection. The server is one instance for the whole
// process, so its handlers, its credential times and its clock carry over from test to test unless
// they are reset around each one.
class ipp_server : public ::testing::Test {
protected:
  // Each test begins with no handlers, no remembered challenges or validations, and a clock that
  // stands still until the test moves clock_.
  void SetUp() override {
    test::server_handlers::detach(s);
    s.challenge_times.clear();
    s.validation_times.clear();
    s.now = [this] { return clock_; };
  }
  // The clock function installed by SetUp captures this fixture, which is about to be destroyed;
  // the real clock has to be back before that, or the next use of the server would read a dead
  // object. Handlers go for the same reason: tests install lambdas that refer to their own locals.
  void TearDown() override {
    test::server_handlers::detach(s);
    s.now = [] { return server::clock::now(); };
  }
  // Works only when the handlers answer before validate_request returns: the callback refers to
  // the local answer, and a later reply would write to an object that is gone. A test that holds a
  // callback back keeps its own answer and calls validate_request itself.
  answer send(message& m) {
    answer a;
    s.validate_request(m, capture(a));
    return a;
  }
  // Inside, the named parameter is an lvalue, so this goes to the overload above and does not call
  // itself.
  answer send(message&& m) { return send(m); }

  server& s = server::instance();
  server::clock::time_point clock_ = server::clock::now();
};

TEST_F(ipp_server, request_checks_in_their_order) {
  // With every handler attached, a row that is refused is refused for its own fault and not
  // because an operation has nobody to serve it.
  test::server_handlers h;
  h.attach(s);
  struct row {
    const char* name;
    std::function<void(message&)> change;
    std::uint16_t status;
    const char* text;
    bool close;
    // Starts from a request without attributes.
    bool bare = false;
  };
  // Each row breaks one rule, or two to show which is checked first: the bare request with id 0
  // lacks its attributes too, yet is told about the id. The id is reported as a signed 32-bit
  // number, so 0xFFFFFFFB reads -5. A group marker with nothing in it already counts as
  // attributes, so the complaint moves on to the missing charset, and that is the one row here
  // after which the connection stays open.
  const row rows[] = {
      {"version 1.1 passes", [](message& m) { m.version = 0x0101; }, 0x0000, "", true},
      {"version 3.0", [](message& m) { m.version = 0x0300; }, 0x0503, "bad request version number 3.0.", true},
      {"version 0.1", [](message& m) { m.version = 0x0001; }, 0x0503, "bad request version number 0.1.", true},
      {"request-id 0 before attributes", [](message& m) { m.request_id = 0; }, 0x0400, "bad request-id 0.", true, true},
      {"negative request-id", [](message& m) { m.request_id = 0xFFFFFFFB; }, 0x0400, "bad request-id -5.", true},
      {"no attributes", [](message&) {}, 0x0400, "no attributes in request.", true, true},
      {"only a group marker", [](message& m) { m.begin_group(op_group); }, 0x0400,
       "missing required attribute 'attributes-charset'.", false, true},
      {"upper-case charset", [](message& m) { m.set(op_group, "attributes-charset", value(tags::charset, "UTF-8")); },
       0x0400, "unsupported character set \"UTF-8\".", true},
      {"no natural language",
       [](message& m) { m.set(op_group, "attributes-natural-language", values_t{}); }, 0x0400,
       "missing required attribute 'attributes-natural-language'.", true},
      {"Create-Job", [](message& m) { m.op = 0x0005; }, 0x0501, "operation not supported.", true},
      {"malformed body", [](message& m) { m.mark_malformed("cut short"); }, 0x0400, "malformed request: cut short.",
       true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A bare row starts from an empty message, so the operation and a valid request-id are filled
    // in by hand; otherwise those would be the first fault found. The row's change comes last and
    // may overwrite them, as the request-id 0 row does.
    message m = r.bare ? message() : request(0x000B);
    if (r.bare) {
      m.op = 0x000B;
      m.request_id = 1;
    }
    r.change(m);
    const answer a = send(m);
    EXPECT_EQ(a.replies, 1);
    EXPECT_EQ(a.ipp_status, r.status);
    // An empty text means that the row makes no claim about the message, not that the message must
    // be empty.
    if (*r.text) {
      EXPECT_EQ(a.status_message, r.text);
    }
    EXPECT_EQ(a.close, r.close);
  }
}

TEST_F(ipp_server, operations_without_handlers_or_target) {
  for (std::uint16_t op : {0x0002, 0x0004, 0x0008, 0x0009, 0x000B}) {
    SCOPED_TRACE(op);
    message m = request(op);
    // With printer-uri and job-id both present, each operation has its target, so the missing
    // handler is the only reason left for a refusal.
    m.set(op_group, "job-id", value(tags::integer, 3, 4));
    const answer a = send(m);
    EXPECT_EQ(a.ipp_status, 0x0501);
    EXPECT_EQ(a.status_message, "operation not supported.");
    EXPECT_TRUE(a.close);
  }
  // The same operations with handlers but without their target: first those that need printer-uri,
  // then the two job operations, which are sent with a printer-uri but neither job-uri nor job-id.
  test::server_handlers h;
  h.attach(s);
  for (std::uint16_t op : {0x0002, 0x0004, 0x000B}) {
    const answer a = send(request(op, ""));
    EXPECT_EQ(a.ipp_status, 0x0400);
    EXPECT_EQ(a.status_message, "missing required attribute 'printer-uri'");
    EXPECT_TRUE(a.close);
  }
  for (std::uint16_t op : {0x0008, 0x0009}) {
    const answer a = send(request(op));
    EXPECT_EQ(a.ipp_status, 0x0400);
    EXPECT_EQ(a.status_message, "missing required attribute 'job-uri' or 'job-id'");
  }
}

TEST_F(ipp_server, get_printer_attributes_answers_from_the_callback_once) {
  // The handler stores its callback and returns, as a lookup that has to wait would. This lets the
  // test see the time between the request and the answer.
  server::printer_callback held;
  s.get_printer_handler = [&](const kavrone::uri&, server::printer_callback cb) { held = cb; };
  answer a;
  message m = request(0x000B);
  // Not through send(): the reply comes after this call returns, so the answer has to live in the
  // test itself.
  s.validate_request(m, capture(a));
  EXPECT_EQ(a.replies, 0);  // nothing before the printer is known
  printer p;
  p.name = "later";
  held(error_t::ok, p);
  held(error_t::ok, p);  // a second call sends nothing more
  EXPECT_EQ(a.replies, 1);
  EXPECT_EQ(a.ipp_status, 0x0000);
  EXPECT_TRUE(a.close);
  ASSERT_TRUE(a.body);
  EXPECT_TRUE(as_integer(a.body->attribute(group_t(tags::printer_attributes, 0), "printer-up-time")));
  EXPECT_EQ(as_string(a.body->attribute(group_t(tags::printer_attributes, 0), "printer-name")).get(), "later");

  // The error path, answered at once. The text names the URI the client asked for, not a printer,
  // since none was found.
  s.get_printer_handler = [](const kavrone::uri&, server::printer_callback cb) { cb(error_t::not_exist, printer()); };
  const answer missing = send(request(0x000B, "ipp://127.0.0.1/printers/gone"));
  EXPECT_EQ(missing.ipp_status, 0x0406);
  EXPECT_EQ(missing.status_message, "unable to find the resource ipp://127.0.0.1/printers/gone");
}

TEST_F(ipp_server, get_printer_attributes_shows_each_change_of_the_printer) {
  printer p;
  p.name = "kept";
  // The handler reads the test's printer by reference, so the changes made below are what the next
  // request is given. Two requests with a change between them show that an answer encoded earlier
  // is not sent again for a printer that has since changed.
  s.get_printer_handler = [&p](const kavrone::uri&, server::printer_callback cb) { cb(error_t::ok, p); };
  const group_t printer_group(tags::printer_attributes, 0);
  const auto ask = [&] {
    answer a = send(request(0x000B));
    EXPECT_EQ(a.ipp_status, 0x0000);
    return a;
  };
  const answer first = ask();
  ASSERT_TRUE(first.body);
  EXPECT_EQ(as_integer(first.body->attribute(printer_group, "printer-state")).get(), 3);
  // Two sizes that both follow the media list: with 12 media the database has 152 entries, with 2
  // it has 38. It is not a fixed number per medium, so changing the printer's default media means
  // working out both counts again.
  EXPECT_EQ(first.body->attribute(printer_group, "media-col-database").size(), 152u);
  EXPECT_EQ(first.body->attribute(printer_group, "media-supported").size(), 12u);

  // State, reasons and media change together, so an answer that refreshed only some of them fails
  // on one of the checks that follow.
  p.state = 5;
  p.reasons = printer::paused;
  p.media.resize(2);
  const answer second = ask();
  ASSERT_TRUE(second.body);
  EXPECT_EQ(as_integer(second.body->attribute(printer_group, "printer-state")).get(), 5);
  EXPECT_EQ(as_string(second.body->attribute(printer_group, "printer-state-reasons")).get(), "paused");
  EXPECT_EQ(second.body->attribute(printer_group, "media-supported").size(), 2u);
  EXPECT_EQ(second.body->attribute(printer_group, "media-col-database").size(), 38u);
}

TEST_F(ipp_server, print_job_results) {
  test::server_handlers h;
  h.attach(s);
  struct row {
    error_t result;
    int http_status;
    std::uint16_t status;
    const char* text;
    bool close;
  };
  // How the print handler's result becomes an answer: bad_password turns into an HTTP 401 whose
  // IPP status stays 0x0000, while an error without a mapping of its own, not_exist here, becomes
  // an internal error with the error's name in the text. Both failures close the connection;
  // success keeps it.
  const row rows[] = {
      {error_t::ok, 200, 0x0000, "", false},
      {error_t::bad_password, 401, 0x0000, "", true},
      {error_t::not_exist, 200, 0x0500, "internal error (not exist)", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.result));
    h.print_result = r.result;
    const answer a = send(request(0x0002));
    EXPECT_EQ(a.http_status, r.http_status);
    EXPECT_EQ(a.ipp_status, r.status);
    EXPECT_EQ(a.status_message, r.text);
    EXPECT_EQ(a.close, r.close);
    if (r.http_status == 401) {
      EXPECT_EQ(a.authenticate, "Basic realm=\"Secure Area\"");
    }
  }
  // The job attributes of the success, with job-state-reasons beside job-state.
  h.print_result = error_t::ok;
  const answer ok = send(request(0x0002));
  ASSERT_TRUE(ok.body);
  const group_t jobs(tags::job_attributes, 0);
  for (const char* name : {"job-id", "job-name", "job-state", "job-uri", "job-state-reasons"}) {
    EXPECT_FALSE(ok.body->attribute(jobs, name).empty()) << name;
  }

  // A release printer refuses a request without credentials before validation.
  h.release = true;
  // The count is taken before the request and compared afterwards: if it is unchanged, the refusal
  // came without validate_job_handler being asked.
  const int validations = h.validations;
  const answer refused = send(request(0x0002));
  EXPECT_EQ(refused.http_status, 401);
  EXPECT_TRUE(refused.close);
  EXPECT_EQ(h.validations, validations);
}

TEST_F(ipp_server, job_operations_find_the_job_by_uri_or_id) {
  test::server_handlers h;
  // Jobs have to stay active after printing, since a job that has ended is refused for
  // cancellation before the handler is asked.
  h.print_state = job::state_t::processing;
  h.attach(s);
  std::vector<std::pair<std::string, std::uint64_t>> asked;
  // The attached handler is copied first, so the wrapper can note its arguments and then pass the
  // call on. Referring to s.get_job_handler inside the wrapper would make it call itself.
  const auto find = s.get_job_handler;
  s.get_job_handler = [&](const kavrone::uri& uri, std::uint64_t id, server::job_callback cb) {
    asked.emplace_back(uri.to_string(), id);
    find(uri, id, std::move(cb));
  };
  send(request(0x0002));  // job 1
  message by_id = request(0x0009);
  by_id.set(op_group, "job-id", value(tags::integer, 1, 4));
  EXPECT_EQ(send(by_id).ipp_status, 0x0000);
  message by_uri = request(0x0009, "");
  by_uri.set(op_group, "job-uri", value(tags::uri, "ipp://127.0.0.1/jobs/1"));
  EXPECT_EQ(send(by_uri).ipp_status, 0x0000);
  ASSERT_EQ(asked.size(), 2u);
  // The handler is given one key or the other: a job-id comes with an empty URI, a job-uri with
  // the id 0. A handler must therefore treat 0 as no id given.
  EXPECT_EQ(asked[0], std::make_pair(std::string(), std::uint64_t{1}));
  EXPECT_EQ(asked[1].second, 0u);

  std::vector<std::string> cancelled_uris;
  const auto cancel_handler = s.cancel_job_handler;
  // Notes the URI of each call, refused ones included, so the list also counts how often the
  // handler was reached.
  s.cancel_job_handler = [&](const kavrone::uri& uri, const job& j, server::done_callback cb) {
    cancelled_uris.push_back(uri.to_string());
    cancel_handler(uri, j, std::move(cb));
  };
  message cancel = request(0x0008, "");
  cancel.set(op_group, "job-uri", value(tags::uri, "ipp://127.0.0.1/jobs/1"));
  // The job is found, but the cancel handler itself reports not_exist. The client gets the same
  // not-found status as for a failed lookup, with the job's URI in the text.
  h.cancel_result = error_t::not_exist;
  const answer gone = send(cancel);
  EXPECT_EQ(gone.ipp_status, 0x0406);
  EXPECT_EQ(gone.status_message, "unable to find the resource ipp://127.0.0.1/jobs/1");
  h.cancel_result = error_t::ok;
  const answer cancelled = send(cancel);
  EXPECT_EQ(cancelled.ipp_status, 0x0000);
  EXPECT_FALSE(cancelled.close);
  // The job as it was found (processing), before the cancellation.
  EXPECT_EQ(as_integer(cancelled.body->attribute(group_t(tags::job_attributes, 0), "job-state")).get(), 5);
  // Named by its job-id alone, the job reaches the handler by the URI it was found with.
  h.jobs[1].state(job::state_t::processing);
  message cancel_by_id = request(0x0008);
  cancel_by_id.set(op_group, "job-id", value(tags::integer, 1, 4));
  EXPECT_EQ(send(cancel_by_id).ipp_status, 0x0000);
  // Three calls so far: the one that failed with not_exist, the one that succeeded, and this one
  // by job-id. All carry the same URI, although the last request named no job-uri.
  EXPECT_EQ(cancelled_uris, std::vector<std::string>(3, "ipp://127.0.0.1/jobs/1"));

  // A job that has ended has nothing left to cancel: client-error-not-possible, the handler
  // not asked, the connection kept.
  for (const auto state : {job::state_t::cancelled, job::state_t::aborted, job::state_t::completed}) {
    SCOPED_TRACE(static_cast<int>(state));
    h.jobs[1].state(state);
    const answer ended = send(cancel);
    EXPECT_EQ(ended.ipp_status, 0x0404);
    EXPECT_EQ(ended.status_message, "job 1 has already ended");
    EXPECT_FALSE(ended.close);
  }
  EXPECT_EQ(cancelled_uris.size(), 3u);

  // The resource form: get_job_handler alone does not cancel.
  s.cancel_job_handler = nullptr;
  // Starts as ok so that the value expected below can only come from the callback having been
  // called.
  error_t code = error_t::ok;
  s.cancel_job(kavrone::uri("ipp://127.0.0.1/jobs/1"), [&](error_t c) { code = c; });
  EXPECT_EQ(code, error_t::not_implemented);
}

// The agent's validate_job answers a token, and its jobs are owned by the user's name: the
// credential_owner hook says whose a token is.
TEST_F(ipp_server, cancel_job_owner_is_whom_the_credential_owner_hook_names) {
  // Every row cancels the same job 1, with the owner rewritten to suit. What varies is who asks,
  // whose the job is and whether the hook is there to turn a credential into a name.
  test::server_handlers h;
  h.print_state = job::state_t::processing;
  h.attach(s);
  s.validate_job_handler = [](const kavrone::uri&, const printer&, const std::string& name, const std::string& pass,
                              const kavrone::ip::endpoint&, server::text_callback cb) {
    static const std::map<std::string, std::string> users{
        {"alice", "secret"}, {"bob", "builder"}, {"ghost", "boo"}, {"blank", "none"}};
    const auto it = users.find(name);
    if (it == users.end() || it->second != pass) {
      cb(error_t::authentication_failed, "");
      return;
    }
    // "blank" gets an empty text, as a handler that names nobody.
    cb(error_t::ok, name == "blank" ? "" : "token-" + name);
  };
  // ghost's token is valid but names no stored user.
  const server::credential_owner_t hook = [](const std::string& credential) {
    if (!credential.starts_with("token-") || credential == "token-ghost") return std::string();
    return credential.substr(6);
  };
  // Takes the message by value, so the credentials go into a copy and the caller's request is left
  // as it was.
  const auto as = [](message m, const std::string& user, const std::string& password) {
    m.username = user;
    m.password = password;
    return m;
  };
  int cancels = 0;
  const auto cancel_handler = s.cancel_job_handler;
  // Counts the calls, because a refusal has to come before the handler: a status of 0x0401 with
  // the job cancelled all the same would be a failure.
  s.cancel_job_handler = [&](const kavrone::uri& uri, const job& j, server::done_callback cb) {
    ++cancels;
    cancel_handler(uri, j, std::move(cb));
  };
  ASSERT_EQ(send(as(request(0x0002), "alice", "secret")).ipp_status, 0x0000);

  struct row {
    const char* name;
    bool hook;
    const char* user;
    const char* password;
    const char* owner;
    std::uint16_t status;
  };
  // The pairs to read together are the two with alice and a token: with the hook she matches the
  // owner "alice"; without it her text "token-alice" is compared as it stands, so she matches only
  // a job owned by "token-alice". An empty text matches no owner in either mode.
  const row rows[] = {
      {"the hook names the owner", true, "alice", "secret", "alice", 0x0000},
      {"the hook names another user", true, "bob", "builder", "alice", 0x0401},
      {"the hook names nobody", true, "ghost", "boo", "alice", 0x0401},
      {"nobody is not an empty owner", true, "ghost", "boo", "", 0x0401},
      {"an empty text is not an empty owner", true, "blank", "none", "", 0x0401},
      {"without the hook, the owner's token is not his name", false, "alice", "secret", "alice", 0x0401},
      {"without the hook, the text is compared", false, "alice", "secret", "token-alice", 0x0000},
      {"without the hook, an empty text is not an empty owner", false, "blank", "none", "", 0x0401},
  };
  int expected_cancels = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    s.credential_owner = r.hook ? hook : nullptr;
    // Owner and state are set anew for each row, so a job cancelled by one row does not make the
    // next answer that it has already ended.
    h.jobs[1].owner(r.owner);
    h.jobs[1].state(job::state_t::processing);
    message cancel = as(request(0x0008), r.user, r.password);
    cancel.set(op_group, "job-id", value(tags::integer, 1, 4));
    const answer a = send(cancel);
    EXPECT_EQ(a.ipp_status, r.status);
    EXPECT_FALSE(a.close);
    if (r.status == 0x0000) ++expected_cancels;
    EXPECT_EQ(cancels, expected_cancels);
    // The job's own state is checked beside the status, so that a refusal is also seen to have
    // left the job processing.
    EXPECT_EQ(h.jobs[1].state(), r.status == 0x0000 ? job::state_t::cancelled : job::state_t::processing);
  }
}

TEST_F(ipp_server, strict_credential_rule) {
  printer strict;
  strict.strict = true;
  printer plain;
  // Challenges and validations are remembered per printer URI and client address, joined by a
  // hyphen, so a challenge to one address says nothing about another. A key that was never set has
  // the age absent_age_ms.
  const std::string key = server::make_key(kavrone::uri("ipp://h/printers/test"),
                                           kavrone::ip::address("192.168.1.50"));
  EXPECT_EQ(key, "ipp://h/printers/test-192.168.1.50");
  EXPECT_EQ(s.compute_delta(s.challenge_times, key), server::absent_age_ms);

  // A printer that is not strict accepts anything here, even no credentials at all. For a strict
  // one, missing credentials are refused and the time of the challenge is kept.
  EXPECT_TRUE(s.has_appropriate_credentials(key, plain, "", ""));
  EXPECT_TRUE(s.has_appropriate_credentials(key, plain, "u", "p"));
  EXPECT_FALSE(s.has_appropriate_credentials(key, strict, "", ""));
  EXPECT_TRUE(s.challenge_times.count(key));
  // On the moved clock: challenged at 0 s, credentials at 1 s come too soon to have been typed in
  // and are refused; at 10 s they are accepted, and the challenge is forgotten.
  clock_ += 1s;  // cached credentials, no validation in the last minute
  EXPECT_FALSE(s.has_appropriate_credentials(key, strict, "u", "p"));
  clock_ += 9s;  // new credentials
  EXPECT_TRUE(s.has_appropriate_credentials(key, strict, "u", "p"));
  EXPECT_FALSE(s.challenge_times.count(key));

  // A validation is noted at 10 s. At 40 s a request without credentials is still refused, so a
  // recent validation does not stand in for them. At 41 s credentials arrive 1 s after that
  // refusal, which alone would be too soon, but the validation 31 s ago lets them through.
  s.set_key(s.validation_times, key);
  clock_ += 30s;
  EXPECT_FALSE(s.has_appropriate_credentials(key, strict, "", ""));
  clock_ += 1s;  // cached, but validated 31 s ago
  EXPECT_TRUE(s.has_appropriate_credentials(key, strict, "u", "p"));

  // Entries past a minute leave the maps at the next set.
  clock_ += 61s;
  // Setting a key in one map clears old entries from both: the validation is 92 s old by now and
  // goes, although the new key is put among the challenges.
  s.set_key(s.challenge_times, "other");
  EXPECT_FALSE(s.validation_times.count(key));
  EXPECT_EQ(s.challenge_times.size(), 1u);
}

// ---- against ipp_server_peer -------------------------------------------------------------

std::uint16_t port_of(const program_peer& peer) {
  for (const auto& line : peer.lines) {
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
      return static_cast<std::uint16_t>(std::stoi(line));
    }
  }
  return 0;
}

// Runs the server as a separate program and talks to it with real clients. Each peer is a local of
// its test while the spool folder is a member, so the folder is still there when the peer is
// stopped.
class server_peer_test : public ::testing::Test {
protected:
  std::unique_ptr<program_peer> start(std::vector<std::string> options = {}) {
    std::vector<std::string> args{std::string(IPP_PEER_DIR) + "/ipp_server_peer", "--spool", spool.path()};
    args.insert(args.end(), options.begin(), options.end());
    auto peer = std::make_unique<program_peer>(args, true);
    // Waiting also ends when the peer exits, so a server that fails to start is reported at once
    // with its output instead of after 30 s.
    EXPECT_TRUE(pump_until([&] { return port_of(*peer) != 0 || peer->done; }, 30s)) << peer->output;
    return peer;
  }
  // Runs a program to its end; its output.
  static std::string run(std::vector<std::string> args) {
    program_peer p(std::move(args), false, true);
    EXPECT_TRUE(pump_until([&] { return p.done; }, 120s));
    return p.output;
  }
  std::vector<std::string> spooled() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(spool.path())) names.push_back(e.path().filename());
    return names;
  }
  // The peer prints a line starting with "job " for each job it accepts, and the last word of it
  // is the spool file's name. Other lines, such as the port, are passed over.
  static std::vector<std::string> job_files(const program_peer& peer) {
    std::vector<std::string> files;
    for (const auto& line : peer.lines) {
      if (line.rfind("job ", 0) == 0) files.push_back(line.substr(line.rfind(' ') + 1));
    }
    return files;
  }

  kavrone::test::temp_dir spool;
  const std::string tests = "/usr/share/cups/ipptool/";
};

TEST_F(server_peer_test, ipptool_print_validate_and_get_job_plain_chunked_and_tls) {
  auto peer = start();
  const std::string port = std::to_string(port_of(*peer));
  const std::string document = kavrone::test::generated_bytes(300000);
  const kavrone::test::temp_file file(document);
  int jobs = 0;
  // In each list the first word is the URI scheme and the rest are options for ipptool, so the
  // three rounds cover a plain request, a chunked one (-C) and one over TLS.
  for (const std::vector<std::string>& how :
       {std::vector<std::string>{"ipp"}, std::vector<std::string>{"ipp", "-C"}, std::vector<std::string>{"ipps"}}) {
    SCOPED_TRACE(how.back());
    std::vector<std::string> args{"/usr/bin/ipptool", "-t", "-f", file.path()};
    args.insert(args.end(), how.begin() + 1, how.end());
    args.push_back(how[0] + "://127.0.0.1:" + port + "/printers/test");
    for (const char* t : {"print-job.test", "validate-job.test"}) args.push_back(tests + t);
    const std::string out = run(args);
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
    // Looking for FAIL alone is not enough: a client that stopped before running any test would
    // print neither word.
    EXPECT_NE(out.find("PASS"), std::string::npos) << out;
    ++jobs;
    // The peer's line may be read after ipptool has ended, so it is waited for. One more job per
    // round also shows that Validate-Job, sent in the same run, made none; the job's number is
    // then used in its URI.
    ASSERT_TRUE(pump_until([&] { return job_files(*peer).size() == static_cast<std::size_t>(jobs); }));
    const std::string job_uri = how[0] + "://127.0.0.1:" + port + "/jobs/" + std::to_string(jobs);
    const std::string got = run({"/usr/bin/ipptool", "-t", job_uri, tests + "get-job-attributes.test"});
    EXPECT_EQ(got.find("FAIL"), std::string::npos) << got;
  }
  // Every accepted job's spool file holds the document as sent; nothing else is spooled.
  const auto files = job_files(*peer);
  ASSERT_EQ(files.size(), 3u);
  for (const auto& f : files) {
    // Compared with == inside EXPECT_TRUE so that a mismatch prints the file's name and not
    // 300,000 bytes twice.
    EXPECT_TRUE(kavrone::test::read_file(spool.path() + "/" + f) == document) << f;
  }
  EXPECT_EQ(spooled().size(), 3u);
}

TEST_F(server_peer_test, ipptool_printer_attributes_and_rfc8011_checks) {
  auto peer = start();
  const std::string uri = "ipp://127.0.0.1:" + std::to_string(port_of(*peer)) + "/printers/test";
  // printer-more-info is optional in RFC 8011 and not answered: the test without that line.
  const std::string gpa = kavrone::test::read_file(tests + "get-printer-attributes.test");
  std::string trimmed;
  for (const auto& line : kavrone::split(gpa, '\n')) {
    if (line.find("printer-more-info") == std::string::npos) trimmed += line + "\n";
  }
  ASSERT_NE(trimmed.size(), gpa.size());
  const kavrone::test::temp_file gpa_test(trimmed);
  const std::string out = run({"/usr/bin/ipptool", "-t", uri, gpa_test.path()});
  EXPECT_NE(out.find("PASS"), std::string::npos) << out;
  EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;

  const kavrone::test::temp_file pdf(kavrone::test::generated_bytes(1000));
  // The run goes on past tests that fail (-I), and the output is then judged only on the tests
  // named below; what the others in the bundled file report is not looked at.
  const std::string rfc = run({"/usr/bin/ipptool", "-tI", "-f", pdf.path(), uri, tests + "ipp-1.1.test"});
  // The two blanks after some names matter: without them "4.1.4: attributes-charset" would also
  // match the line of the test that has both attributes.
  for (const char* name : {"4.1.1: Bad request-id value 0", "4.1.4: No Operation Attributes",
                           "4.1.4: attributes-charset  ", "4.1.4: attributes-natural-language  ",
                           "4.1.4: attributes-charset + attributes-natural-lang", "4.1.8: Unsupported IPP version",
                           "4.2: No printer-uri", "4.2.1: Print-Job Operation", "4.2.3: Validate-Job Operation"}) {
    const auto at = rfc.find(name);
    ASSERT_NE(at, std::string::npos) << name << "\n" << rfc;
    // Only the line of the named test is searched, so a PASS of another test cannot count for it.
    const auto eol = rfc.find('\n', at);
    EXPECT_NE(rfc.substr(at, eol - at).find("[PASS]"), std::string::npos) << rfc.substr(at, eol - at);
  }
}

TEST_F(server_peer_test, curl_gets_the_basic_challenge) {
  auto peer = start({"--strict", "--user", "alice:secret"});
  const std::string url = "http://127.0.0.1:" + std::to_string(port_of(*peer)) + "/printers/test";
  // The IPP body is encoded here and sent by curl as a file, since curl knows nothing of IPP. The
  // printer-uri inside needs no port: the connection goes to the address in curl's own URL.
  message validate = request(0x0004, "ipp://127.0.0.1/printers/test");
  validate.prepare();
  std::ostringstream bytes;
  validate.write_body(bytes, [](error_t) {});
  const kavrone::test::temp_file body(bytes.str());
  const auto curl = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{"/usr/bin/curl", "-s", "-i", "--max-time", "10", "-H",
                                  "Content-Type: application/ipp", "--data-binary", "@" + body.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    return run(args);
  };
  const std::string challenged = curl({});
  EXPECT_NE(challenged.find("HTTP/1.1 401"), std::string::npos) << challenged;
  EXPECT_NE(challenged.find("WWW-Authenticate: Basic realm=\"Secure Area\""), std::string::npos) << challenged;
  // Credentials within 5 s of the challenge, without a validation: taken as cached.
  EXPECT_NE(curl({"-u", "alice:secret"}).find("HTTP/1.1 401"), std::string::npos);
  // Wrong credentials reach the handler, which refuses them.
  pump_until([] { return false; }, 5100ms);
  EXPECT_NE(curl({"-u", "alice:wrong"}).find("HTTP/1.1 401"), std::string::npos);
  // Sent directly after the wrong password and accepted without another wait, so a refusal by the
  // handler does not delay a client that then has the right one.
  EXPECT_NE(curl({"-u", "alice:secret"}).find("HTTP/1.1 200"), std::string::npos);
}

TEST_F(server_peer_test, hostile_requests_get_a_status_or_a_close_and_leave_no_spool_file) {
  auto peer = start();
  const std::string out = run({"/usr/bin/python3", std::string(IPP_TEST_DIR) + "/server_bad_requests.py",
                               std::to_string(port_of(*peer))});
  const auto lines = kavrone::split(out, '\n');
  // The script prints one line for each hostile request. The exact count catches a script that
  // broke off halfway, whose remaining lines might all look fine.
  EXPECT_EQ(lines.size(), 10u) << out;
  for (const auto& line : lines) {
    const bool clear = line.find(" status 0x") != std::string::npos || line.find(" closed") != std::string::npos;
    EXPECT_TRUE(clear) << line;
  }
  EXPECT_NE(out.find("deep-collections status 0x0400"), std::string::npos) << out;
  EXPECT_NE(out.find("million-values status 0x0400"), std::string::npos) << out;
  EXPECT_TRUE(spooled().empty());
  // Still serving.
  const std::string again = run({"/usr/bin/ipptool", "-t",
                                 "ipp://127.0.0.1:" + std::to_string(port_of(*peer)) + "/printers/test",
                                 tests + "validate-job.test"});
  EXPECT_NE(again.find("PASS"), std::string::npos) << again;
}

TEST_F(server_peer_test, spool_failures_and_refusals_leave_nothing) {
  // A spool folder that does not exist: 0x0500 and no job.
  const std::string missing = spool.path() + "/absent";
  // Started by hand, because start() always passes the fixture's own folder, and this peer needs
  // one that is not there.
  std::vector<std::string> args{std::string(IPP_PEER_DIR) + "/ipp_server_peer", "--spool", missing};
  program_peer peer(args, true);
  ASSERT_TRUE(pump_until([&] { return port_of(peer) != 0 || peer.done; }, 30s));
  const std::string base = "ipp://127.0.0.1:" + std::to_string(port_of(peer));
  const kavrone::test::temp_file doc(kavrone::test::generated_bytes(5000));
  // The verbose option (-v) puts the status keyword in the output. The bundled test itself fails
  // here, so the keyword is looked for and not PASS.
  const std::string out =
      run({"/usr/bin/ipptool", "-tv", "-f", doc.path(), base + "/printers/test", tests + "print-job.test"});
  EXPECT_NE(out.find("server-error-internal-error"), std::string::npos) << out;
  EXPECT_TRUE(job_files(peer).empty());

  // A printer that does not exist: the document spooled while it arrived is deleted.
  auto good = start();
  const std::string other = "ipp://127.0.0.1:" + std::to_string(port_of(*good)) + "/printers/other";
  const std::string refused = run({"/usr/bin/ipptool", "-tv", "-f", doc.path(), other, tests + "print-job.test"});
  EXPECT_NE(refused.find("client-error-not-found"), std::string::npos) << refused;
  // The client may have its answer before the peer has deleted the file, so the empty folder is
  // waited for.
  EXPECT_TRUE(pump_until([&] { return spooled().empty(); }));
}

// ---- an outside client against the server of this process -------------------------------

// Counts the files made in a folder (deleted since or not): the system queues the events as
// the files are made, so reading them afterwards misses none.
class created_files {
public:
  // Opened non-blocking so that take() can read until the queue is empty and return, instead of
  // waiting for a file that never comes. Create it before the action to be counted; earlier files
  // are not seen.
  explicit created_files(const std::string& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_CREATE), 0);
  }
  ~created_files() { ::close(fd_); }
  created_files(const created_files&) = delete;
  created_files& operator=(const created_files&) = delete;

  // Those made since the last call.
  int take() {
    int n = 0;
    // The buffer is read as inotify_event records, hence the alignment. One record takes at most
    // 16 + 255 + 1 = 272 bytes with the longest file name, so 4096 always has room for at least
    // one, and the system never splits a record between reads.
    alignas(inotify_event) char events[4096];
    // On an empty queue read() returns -1, which ends the loop just as 0 would.
    for (ssize_t got; (got = ::read(fd_, events, sizeof events)) > 0;) {
      // Records differ in length: the fixed part is followed by len bytes for the name, so the
      // step has to be worked out from each record. A fixed step would land inside a name.
      for (const char* at = events; at < events + got;
           at += sizeof(inotify_event) + reinterpret_cast<const inotify_event*>(at)->len) {
        ++n;
      }
    }
    return n;
  }

private:
  int fd_;
};

// "key=value" words of the client's line.
std::map<std::string, std::string> words(const std::string& line) {
  std::map<std::string, std::string> out;
  for (const auto& word : kavrone::split(line, ' ')) {
    // Split at the first equals sign, so a value may hold others. Words without one are dropped,
    // and a key that comes twice keeps its last value.
    const auto eq = word.find('=');
    if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return out;
}

// Every word of `expected` is in the client's line.
::testing::AssertionResult answered(const std::string& line, const std::string& expected) {
  const auto got = words(line);
  for (const auto& [key, value] : words(expected)) {
    const auto it = got.find(key);
    if (it == got.end() || it->second != value) {
      return ::testing::AssertionFailure() << "expected " << key << "=" << value << " in: " << line;
    }
  }
  return ::testing::AssertionSuccess();
}

constexpr std::uint64_t mib = 1024 * 1024;

// The server runs inside the test program, behind a real listener, and the client is a separate
// process. Nothing is served unless the loop runs, so every wait for the client has to go through
// pump_until or one of the peer's own waits.
class intake_test : public ::testing::Test {
protected:
  void SetUp() override {
    test::server_handlers::detach(s);
    h.spool = spool.path();
    // The file is whole when the print handler has it.
    h.on_job = [this](const job&, const std::string& file) {
      // With an error_code a missing file does not throw: the size becomes the largest value of
      // its type, which no real file matches, so the later comparison fails and names the file.
      std::error_code missing;
      if (!file.empty()) kept[file] = std::filesystem::file_size(spool.path() + "/" + file, missing);
    };
    h.attach(s);
    ASSERT_EQ(front.status(), error_t::ok);
  }
  // The two bounds belong to the server class and not to this fixture, so a small limit left in
  // place would refuse documents in the tests that follow.
  void TearDown() override {
    test::server_handlers::detach(s);
    server::set_max_document_size(0);
    server::set_max_spool_in_flight(0);
  }
  std::vector<std::string> client_args(std::vector<std::string> options) const {
    std::vector<std::string> args{"/usr/bin/python3", std::string(IPP_TEST_DIR) + "/server_intake_client.py",
                                  std::to_string(front.port())};
    args.insert(args.end(), options.begin(), options.end());
    return args;
  }
  // Runs the client to its end; its last line.
  std::string client(std::vector<std::string> options) {
    program_peer p(client_args(std::move(options)), false, true);
    EXPECT_TRUE(pump_until([&] { return p.done; }, 120s)) << p.output;
    // The client's verdict is its last line. With no lines at all the raw output is returned, so
    // that a failed check shows what there was.
    return p.lines.empty() ? p.output : p.lines.back();
  }
  // The spool folder's files, by name and size.
  std::map<std::string, std::uintmax_t> spooled() const {
    std::map<std::string, std::uintmax_t> files;
    for (const auto& e : std::filesystem::directory_iterator(spool.path())) {
      files[e.path().filename()] = e.file_size();
    }
    return files;
  }

  // Members are destroyed from the last to the first: the listener goes before the file map, the
  // folder and the handlers that its requests make use of. Keep it last.
  server& s = server::instance();
  test::server_handlers h;
  kavrone::test::temp_dir spool;
  // The files handed to the print handler, by name and size.
  std::map<std::string, std::uintmax_t> kept;
  kavrone::test::http_listener front;
};

TEST_F(intake_test, refusals_reach_a_streaming_client_before_its_document_is_spooled) {
  // 24 MiB is 25,165,824 bytes, far more than a connection's buffers usually take in, so a client
  // that is refused early is still sending when the answer reaches it.
  const std::string big = std::to_string(24 * mib);
  struct row {
    const char* name;
    bool release;
    std::uint64_t max_document;  // 0: the default
    std::vector<std::string> options;
    const char* answer;
    int created;  // spool files made, deleted since or not
  };
  const row rows[] = {
      // The credentials come before the disk: nothing is spooled, and the client, told at
      // once, stops sending.
      {"release printer without credentials", true, 0, {"--document", big},
       "http=401 challenge=basic closed=yes stopped=yes", 0},
      {"release printer without credentials, chunked", true, 0, {"--document", big, "--chunked"},
       "http=401 challenge=basic closed=yes stopped=yes", 0},
      {"release printer with credentials", true, 0, {"--document", "300000", "--user", "alice:secret"},
       "http=200 status=0x0000 closed=no", 1},
      {"printer that does not exist", false, 0, {"--document", big, "--printer", "/printers/other"},
       "http=200 status=0x0406 closed=yes stopped=yes", 0},
      // The partial file goes with the refusal.
      {"document over the limit", false, 8192, {"--document", big}, "http=200 status=0x0408 closed=yes stopped=yes",
       1},
      {"document over the limit, chunked", false, 8192, {"--document", big, "--chunked"},
       "http=200 status=0x0408 closed=yes stopped=yes", 1},
      {"document of the limit's size", false, 8192, {"--document", "8192", "--chunked"}, "http=200 status=0x0000", 1},
  };
  // Looking into the folder afterwards would not tell a file that was made and deleted from one
  // that never was; the watch tells them apart.
  created_files created(spool.path());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A release printer asks for alice's credentials; the other takes anyone.
    h.release = r.release;
    h.user = r.release ? "alice" : "";
    h.password = r.release ? "secret" : "";
    server::set_max_document_size(r.max_document);
    const int validations = h.validations;
    const std::size_t jobs = kept.size();
    const std::string line = client(r.options);
    EXPECT_TRUE(answered(line, r.answer));
    EXPECT_EQ(created.take(), r.created);
    EXPECT_EQ(server::spool_in_flight(), 0u);
    // A 401 row has no status word, so the lookup gives an empty string and the row counts as
    // refused, as it should. For every refusal neither the validation nor the print handler may
    // have been called.
    if (words(r.answer)["status"] != "0x0000") {
      EXPECT_EQ(h.validations, validations);
      EXPECT_EQ(kept.size(), jobs);
    }
  }
  // Only the accepted documents stay, whole.
  EXPECT_EQ(spooled(), kept);
  std::multiset<std::uintmax_t> sizes;
  for (const auto& [name, size] : kept) sizes.insert(size);
  // Two of the rows are accepted: the release printer with credentials, 300,000 bytes, and the
  // document of exactly 8192 bytes, which shows that the limit itself still fits.
  EXPECT_EQ(sizes, (std::multiset<std::uintmax_t>{8192, 300000}));
}

TEST_F(intake_test, spool_in_flight_bound_refuses_the_request_that_passes_it) {
  // The numbers: 10,000 held by the first client plus 8,000 from the second makes 18,000, over the
  // 16,384. The first alone comes to 12,000 and fits, provided that the second's share is given
  // back.
  server::set_max_spool_in_flight(16384);
  // One client holds 10,000 bytes of its 12,000 in the spool folder...
  program_peer first(client_args({"--document", "12000", "--hold", "10000"}), true, true);
  ASSERT_FALSE(first.next("holding").empty()) << first.output;
  // The client says that it is holding once it has sent its bytes, but the server may not have
  // read them all; the second client must not start before the 10,000 are counted, or it might
  // fit.
  ASSERT_TRUE(pump_until([] { return server::spool_in_flight() == 10000; })) << server::spool_in_flight();
  // ...so a second one's 8,000 do not fit: refused, its partial file gone at once (not with
  // its connection, which the client keeps), the first's there.
  program_peer second(client_args({"--document", "8000", "--wait-to-close"}), true, true);
  ASSERT_FALSE(second.next("http=").empty()) << second.output;
  EXPECT_TRUE(answered(second.lines.back(), "http=200 status=0x0507 closed=yes"));
  EXPECT_EQ(server::spool_in_flight(), 10000u);
  EXPECT_EQ(spooled().size(), 1u);
  second.send("done");
  ASSERT_TRUE(second.wait_done());
  // The first goes on: it fits, and once the print handler has its file, the bound is free.
  first.send("go");
  ASSERT_TRUE(first.wait_done());
  EXPECT_TRUE(answered(first.lines.back(), "http=200 status=0x0000 job-id=1"));
  EXPECT_EQ(server::spool_in_flight(), 0u);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.begin()->second, 12000u);
  EXPECT_EQ(spooled(), kept);
  // A document exactly as large as the bound is accepted, which also shows that nothing of the
  // earlier requests is still counted.
  EXPECT_TRUE(answered(client({"--document", "16384"}), "status=0x0000"));
}

TEST_F(intake_test, a_printer_lookup_that_answers_later_keeps_the_document_off_the_disk_till_then) {
  std::vector<server::printer_callback> lookups;
  // Each lookup is kept instead of answered, so the test decides when and in which order the
  // printer becomes known.
  s.get_printer_handler = [&](const kavrone::uri&, server::printer_callback cb) { lookups.push_back(std::move(cb)); };
  // The lookups answer in the order asked, or the operation's (at the request's end) first.
  const auto answer = [&](const printer& p, bool last_first) {
    // The list is emptied before any callback runs: a callback may lead to another lookup, and
    // that would change the vector while it is being walked through.
    auto pending = std::exchange(lookups, {});
    if (last_first) std::reverse(pending.begin(), pending.end());
    for (auto& cb : pending) cb(error_t::ok, p);
  };
  created_files created(spool.path());
  for (const bool last_first : {false, true}) {
    SCOPED_TRACE(last_first ? "the operation's lookup answers first" : "in order");
    program_peer c(client_args({"--document", "300000", "--hold", "10000"}), true, true);
    ASSERT_FALSE(c.next("holding").empty()) << c.output;
    // One lookup has been asked for while the body is still arriving. The 10,000 bytes count as in
    // flight although they are only in memory, so the bound covers documents that wait for their
    // printer too.
    ASSERT_TRUE(pump_until([&] { return lookups.size() == 1 && server::spool_in_flight() == 10000; }));
    c.send("go");
    // The body has ended and the operation asks too; the document is still in memory.
    ASSERT_TRUE(pump_until([&] { return lookups.size() == 2; }));
    EXPECT_EQ(created.take(), 0);
    // Both orders have to end the same way, with one file and one success, so neither the intake
    // nor the operation may rely on the other's answer having come first.
    answer(h.make_printer(), last_first);
    ASSERT_TRUE(c.wait_done());
    EXPECT_TRUE(answered(c.lines.back(), "http=200 status=0x0000 closed=no"));
    EXPECT_EQ(created.take(), 1);
  }
  EXPECT_EQ(server::spool_in_flight(), 0u);
  EXPECT_EQ(spooled(), kept);
  for (const auto& [name, size] : kept) EXPECT_EQ(size, 300000u) << name;

  // More than the memory bound before the answer: busy, and the client is stopped.
  EXPECT_TRUE(answered(client({"--document", std::to_string(24 * mib)}),
                       "http=200 status=0x0507 closed=yes stopped=yes"));
  EXPECT_EQ(server::spool_in_flight(), 0u);
  // This also empties the list, so the next request can be recognised by the list's size being 1
  // again.
  answer(h.make_printer(), false);  // too late: nothing happens

  // A refusal that comes while the body arrives reaches the client then.
  h.release = true;
  program_peer refused(client_args({"--document", std::to_string(24 * mib), "--hold", "10000"}), true, true);
  ASSERT_FALSE(refused.next("holding").empty()) << refused.output;
  ASSERT_TRUE(pump_until([&] { return lookups.size() == 1 && server::spool_in_flight() == 10000; }));
  answer(h.make_printer(), false);
  // Checked without running the loop in between: the refusal gives the memory back within the
  // callback itself.
  EXPECT_EQ(server::spool_in_flight(), 0u);
  refused.send("go");
  ASSERT_TRUE(refused.wait_done());
  EXPECT_TRUE(answered(refused.lines.back(), "http=401 challenge=basic closed=yes stopped=yes"));
  // Covers all requests since the last count: the one that was too large, its late answer and the
  // one refused for credentials made no file between them.
  EXPECT_EQ(created.take(), 0);
  EXPECT_EQ(spooled(), kept);
}

TEST_F(intake_test, bytes_a_request_does_not_take_are_logged_once) {
  // 4 MiB does not arrive in one piece, so a message logged for each piece dropped would show up
  // as a count above 1.
  const std::string big = std::to_string(4 * mib);
  struct row {
    const char* name;
    std::vector<std::string> options;
    const char* answer;
  };
  const row rows[] = {
      {"Get-Printer-Attributes with 4 MiB behind it", {"--op", "0x000B", "--document", big, "--chunked"},
       "http=200 status=0x0000 closed=yes stopped=no"},
      {"Print-Job without printer-uri", {"--no-printer", "--document", big}, "status=0x0400 closed=yes"},
      {"Validate-Job with a document", {"--op", "0x0004", "--document", big}, "status=0x0000 closed=no"},
  };
  created_files created(spool.path());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new capture for each row, so a line logged for one request is not counted for the next.
    kavrone::test::log_capture log;
    EXPECT_TRUE(answered(client(r.options), r.answer));
    EXPECT_EQ(log.count_ending("file stream has not been created or is not open"), 1u);
  }
  EXPECT_EQ(created.take(), 0);
}

TEST_F(intake_test, a_job_is_cancelled_only_by_its_owner) {
  h.print_state = job::state_t::processing;
  // alice and bob have passwords; without credentials anyone prints, as "anonymous".
  s.validate_job_handler = [](const kavrone::uri&, const printer&, const std::string& name, const std::string& pass,
                              const kavrone::ip::endpoint&, server::text_callback cb) {
    static const std::map<std::string, std::string> users{{"alice", "secret"}, {"bob", "builder"}};
    if (name.empty()) {
      cb(error_t::ok, "anonymous");
      return;
    }
    const auto it = users.find(name);
    if (it == users.end() || it->second != pass) {
      cb(error_t::authentication_failed, "");
      return;
    }
    cb(error_t::ok, name);
  };
  int cancels = 0;
  // Keeps the attached handler for the wrapper to call. The count shows which requests got as far
  // as the handler, whatever status the client saw.
  const auto cancel = s.cancel_job_handler;
  s.cancel_job_handler = [&](const kavrone::uri& uri, const job& j, server::done_callback cb) {
    ++cancels;
    cancel(uri, j, std::move(cb));
  };
  // The order of these two matters: the rows below name the jobs by number, 1 for alice's and 2
  // for the one sent without credentials.
  ASSERT_TRUE(answered(client({"--user", "alice:secret"}), "status=0x0000 job-id=1"));
  ASSERT_TRUE(answered(client({}), "status=0x0000 job-id=2"));
  // A job this server did not take in (made before a restart, say): nobody is known to own it.
  job stored("alice", "from before");
  stored.id(77);
  stored.state(job::state_t::pending);
  h.jobs[77] = stored;

  struct row {
    const char* name;
    std::vector<std::string> options;
    const char* answer;
  };
  // A client that could still prove who it is gets a 401 and may try again; one that is known but
  // not the owner gets 0x0401. Job 77 names alice as its owner and she gives the right password,
  // yet she is refused, since the stored name alone does not make her the owner.
  const row refused[] = {
      {"no credentials", {"--job-id", "1"}, "http=401 challenge=basic closed=no"},
      {"wrong password", {"--job-id", "1", "--user", "alice:wrong"}, "http=401 challenge=basic"},
      {"another user", {"--job-id", "1", "--user", "bob:builder"}, "http=200 status=0x0401"},
      {"anonymous job, another address", {"--job-id", "2", "--source", "127.0.0.2"}, "http=200 status=0x0401"},
      {"anonymous job, a user at another address", {"--job-id", "2", "--source", "127.0.0.2", "--user", "bob:builder"},
       "status=0x0401"},
      {"a job this server did not accept", {"--job-id", "77", "--user", "alice:secret"}, "status=0x0401"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> options{"--op", "0x0008"};
    options.insert(options.end(), r.options.begin(), r.options.end());
    EXPECT_TRUE(answered(client(options), r.answer));
  }
  EXPECT_EQ(cancels, 0);
  EXPECT_EQ(h.jobs[1].state(), job::state_t::processing);
  EXPECT_EQ(h.jobs[2].state(), job::state_t::processing);
  EXPECT_EQ(h.jobs[77].state(), job::state_t::pending);

  // The owners: alice through ipptool, which answers the challenge with her credentials; the
  // anonymous job from the address that sent it.
  const std::string uri = "ipp://127.0.0.1:" + std::to_string(front.port()) + "/printers/test";
  // Writes a test file for ipptool that cancels job 1 and states the status it expects, so PASS
  // also stands for an expected refusal.
  const auto ipptool_cancel = [&](const std::string& user, const char* status) {
    const kavrone::test::temp_file test(
        std::string("{\n NAME \"Cancel-Job\"\n OPERATION Cancel-Job\n GROUP operation-attributes-tag\n"
                    " ATTR charset attributes-charset utf-8\n ATTR naturalLanguage attributes-natural-language en\n"
                    " ATTR uri printer-uri $uri\n ATTR integer job-id 1\n STATUS ") +
        status + "\n}\n");
    const std::string with_user = "ipp://" + user + "@" + uri.substr(6);
    program_peer p({"/usr/bin/ipptool", "-t", "-T", "30", with_user, test.path()}, false, true);
    EXPECT_TRUE(pump_until([&] { return p.done; }, 120s));
    return p.output;
  };
  const std::string bob = ipptool_cancel("bob:builder", "client-error-forbidden");
  EXPECT_NE(bob.find("[PASS]"), std::string::npos) << bob;
  EXPECT_EQ(cancels, 0);
  const std::string alice = ipptool_cancel("alice:secret", "successful-ok");
  EXPECT_NE(alice.find("[PASS]"), std::string::npos) << alice;
  EXPECT_TRUE(answered(client({"--op", "0x0008", "--job-id", "2"}), "http=200 status=0x0000"));
  // One call for alice and one for the anonymous job; bob's attempt and all the rows above added
  // none.
  EXPECT_EQ(cancels, 2);
  EXPECT_EQ(h.jobs[1].state(), job::state_t::cancelled);
  EXPECT_EQ(h.jobs[2].state(), job::state_t::cancelled);
  // Once ended, the owner's job cannot be cancelled again.
  const std::string again = ipptool_cancel("alice:secret", "client-error-not-possible");
  EXPECT_NE(again.find("[PASS]"), std::string::npos) << again;
  EXPECT_EQ(cancels, 2);
}

}  // namespace
}  // namespace ipp
