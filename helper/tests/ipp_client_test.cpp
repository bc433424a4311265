// The helper's IPP client against ipp_standin.py on loopback: what each operation puts on
// the wire (request ids, attributes left out, credentials only over TLS) and how every kind
// of answer maps to the caller's outcome.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "ipp_client.h"
#include "kavrone/json.h"
#include "loop_support.h"
#include "peer_process.h"
#include "program_peer.h"

namespace {

using kavrone::error_t;
using kavrone::test::program_peer;
using kavrone::test::pump_until;

// Drives the client against a scripted peer that picks its answer by the request's path and
// reports each request it receives as a line of JSON. A test therefore checks two things: the
// outcome handed to the callback, and the recorded request with its operation code, attributes and
// authorization. Calls only start an operation; the loop has to be pumped before a result exists.
// Recorded requests are read one at a time in order of arrival, and request ids are shared by the
// whole process, which makes the order of the tests matter for the first one.
std::string tests_folder() {
  return OLVANE_SOURCE_DIR "/helper/tests";
}

// Owns the peer process and the port it listens on. Each next_request() uses up one recorded line,
// so a test that sends several requests has to read them in the order sent.
class standin {
public:
  // The port is read in the body, after peer_ has been constructed with the finished argument
  // list.
  explicit standin(std::vector<std::string> extra = {}) : peer_(arguments(std::move(extra)), false) {
    port_ = peer_.port();
  }
  kavrone::uri at(const std::string& scheme, const std::string& path) const {
    return kavrone::uri(scheme + "://127.0.0.1:" + std::to_string(port_) + path);
  }
  // The next request the stand-in recorded.
  kavrone::any next_request() {
    const std::string line = peer_.next("{");
    // With no line to read, the result is an empty value, so the caller's own expectations fail
    // instead of the JSON parser being given nothing.
    return line.empty() ? kavrone::any() : kavrone::json::inflate(line);
  }

private:
  // Static because it runs while peer_ is being initialised, before the object is complete.
  static std::vector<std::string> arguments(std::vector<std::string> extra) {
    std::vector<std::string> args{"/usr/bin/python3", "-u", tests_folder() + "/ipp_standin.py"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  program_peer peer_;
  std::uint16_t port_ = 0;
};

// An empty status means that the callback has not run yet, which differs from an error it
// reported.
struct job_outcome {
  std::optional<error_t> status;
  ipp::job job;
};

// Prints a tiny document and pumps until the reply is in, so callers can treat it as a blocking
// call. If the wait runs out, the test is marked as failed and status comes back empty.
job_outcome print(const kavrone::uri& printer, const std::string& user, const std::string& password,
                  const ipp::job::options& options) {
  job_outcome out;
  const std::string document = "%PDF-1.4\n%%EOF\n";
  // The announced size, 15 bytes here, has to equal what the writer puts on the wire.
  ipp::client().print_job(
      printer, user, password, document.size(),
      [document](ipp::writebuf& w, std::function<void(error_t)> done) {
        w.put_bytes(document);
        done(error_t::ok);
      },
      options, [&out](error_t status, const ipp::job& job) {
        out.status = status;
        out.job = job;
      });
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function with a
  // result does not allow.
  EXPECT_TRUE(pump_until([&] { return out.status.has_value(); }));
  return out;
}

// Keys start with the number of the IPP attribute group: 1 for operation attributes, 2 for job
// attributes.
bool has(const kavrone::any& request, const std::string& key) { return request["attributes"].is_member(key); }

// Declared first: the process's first IPP request carries id 1, whichever operation and
// client object make the requests after it.
TEST(ipp_client, request_ids_count_from_one_across_clients_and_operations) {
  standin s;
  // Looking at the next id does not use it up: it is 1 here and the first request still carries 1.
  // A request made earlier in the same process would shift every number below.
  ASSERT_EQ(ipp::client::next_request_id(), 1u);
  bool done = false;
  // Success and failure both end the wait, since only the request that was sent matters here.
  ipp::client().get_printer_attributes(s.at("http", "/")).then([&](ipp::printer&&) { done = true; },
                                                               [&](std::error_code) { done = true; });
  ASSERT_TRUE(pump_until([&] { return done; }));
  std::optional<error_t> cancelled;
  ipp::client().cancel_job(s.at("http", "/ipp/print/3"), [&](error_t e) { cancelled = e; });
  ASSERT_TRUE(pump_until([&] { return cancelled.has_value(); }));
  print(s.at("http", "/"), "", "", ipp::job::options());

  const kavrone::any first = s.next_request();
  EXPECT_EQ(first["id"].to_int64(), 1);
  EXPECT_EQ(first["op"].to_int64(), 0x000B);
  EXPECT_EQ(first["attributes"]["1/attributes-charset"][0].text(), "utf-8");
  EXPECT_EQ(first["attributes"]["1/attributes-natural-language"][0].text(), "en");
  EXPECT_FALSE(has(first, "1/requested-attributes"));
  const kavrone::any second = s.next_request();
  EXPECT_EQ(second["id"].to_int64(), 2);
  EXPECT_EQ(second["op"].to_int64(), 0x0008);
  EXPECT_EQ(s.next_request()["id"].to_int64(), 3);
  // Three requests took the ids 1 to 3, although each came from a client object of its own.
  EXPECT_EQ(ipp::client::next_request_id(), 4u);
}

TEST(ipp_client, print_job_leaves_out_what_is_not_asked_for) {
  standin s;
  ipp::job::options plain;  // 1 copy, no page range
  plain.fit_to_page(false);
  const struct {
    const char* user;
    const char* password;
  } rows[] = {{"", ""}, {"", "secret"}, {"alice", ""}, {"alice", "secret"}};
  // The rows cover each combination of user and password, because the two are independent: a
  // password without a user must not produce a user name attribute.
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.user) + "/" + r.password);
    const job_outcome out = print(s.at("ipp", "/ipp/print"), r.user, r.password, plain);
    EXPECT_EQ(out.status, error_t::ok);
    const kavrone::any request = s.next_request();
    EXPECT_EQ(request["op"].to_int64(), 0x0002);
    EXPECT_FALSE(has(request, "2/copies"));
    EXPECT_FALSE(has(request, "2/page-ranges"));
    // Compares the first character with the terminator, so the attribute is expected exactly when
    // the user is not empty.
    EXPECT_EQ(has(request, "1/requesting-user-name"), *r.user != 0);
    // Over clear text the password stays home, whoever asks.
    EXPECT_EQ(request["authorization"].text(), "");
    EXPECT_EQ(request["attributes"]["2/ipp-attribute-fidelity"][0].to_bool(), false);
    // The attribute names the printer by its ipp URI even though the request itself travels over
    // HTTP.
    EXPECT_EQ(request["attributes"]["1/printer-uri"][0].text(), s.at("ipp", "/ipp/print").to_string());
  }
}

TEST(ipp_client, print_job_sends_the_ticket) {
  standin s;
  ipp::job::options ticket;
  ticket.set_name("report");
  ticket.copies(2);
  ticket.first_page(2);
  ticket.last_page(3);
  ticket.fit_to_page(true);
  const job_outcome out = print(s.at("http", "/"), "bob", "", ticket);
  ASSERT_EQ(out.status, error_t::ok);
  EXPECT_EQ(out.job.id(), 7u);
  EXPECT_EQ(out.job.owner(), "bob");
  EXPECT_EQ(out.job.resource().to_string(), "ipp://127.0.0.1/ipp/print/7");

  const kavrone::any a = s.next_request()["attributes"];
  EXPECT_EQ(a["1/job-name"][0].text(), "report");
  EXPECT_EQ(a["1/document-format"][0].text(), "application/pdf");
  EXPECT_EQ(a["1/requesting-user-name"][0].text(), "bob");
  EXPECT_EQ(a["2/copies"][0].to_int64(), 2);
  // First and last page become one range value, so pages 2 and 3 give [2,3].
  EXPECT_EQ(kavrone::json::deflate(a["2/page-ranges"][0]), "[2,3]");
  EXPECT_EQ(a["2/ipp-attribute-fidelity"][0].to_bool(), true);
  // The ticket sets no media, so these three lines check that its default size and name are sent.
  EXPECT_EQ(a["2/media-col.media-size.x-dimension"][0].to_int64(), ticket.media().width);
  EXPECT_EQ(a["2/media-col.media-size.y-dimension"][0].to_int64(), ticket.media().height);
  EXPECT_EQ(a["2/media-col.media-key"][0].text(), ticket.media().name);
  // IPP gives media margins in hundredths of a millimetre: 635 is 6.35 mm, a quarter of an inch.
  for (const char* margin : {"bottom", "left", "right", "top"}) {
    EXPECT_EQ(a[std::string("2/media-col.media-") + margin + "-margin"][0].to_int64(), 635) << margin;
  }
  // The ticket's quality, orientation and sides are not sent.
  EXPECT_FALSE(a.is_member("2/print-quality"));
  EXPECT_FALSE(a.is_member("2/sides"));
}

TEST(ipp_client, basic_authorization_only_over_tls) {
  kavrone::test::temp_dir folder;
  const std::string cert = folder.path() + "/cert.pem";
  const std::string key = folder.path() + "/key.pem";
  ASSERT_NO_THROW(kavrone::test::run_peer({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                                           "/CN=127.0.0.1", "-days", "1", "-keyout", key, "-out", cert}));
  standin s({"--tls", cert, key});
  // The printer's certificate is kept in the data folder: the test's own, not the system's.
  const char* state = std::getenv("STATE_DIRECTORY");
  // Copied into a string because the pointer from getenv may no longer hold the old value once
  // setenv has changed the variable.
  const std::string saved_state = state ? state : "";
  ::setenv("STATE_DIRECTORY", folder.path().c_str(), 1);
  std::optional<error_t> valid;
  ipp::client().validate_job(s.at("https", "/"), "alice", "secret", "image/urf", [&](error_t e) { valid = e; });
  // The answer is kept and asserted only after the variable is restored. A fatal assertion here
  // would leave the test at once, with STATE_DIRECTORY still naming a folder that is about to be
  // deleted.
  const bool answered = pump_until([&] { return valid.has_value(); });
  if (state) {
    ::setenv("STATE_DIRECTORY", saved_state.c_str(), 1);
  } else {
    ::unsetenv("STATE_DIRECTORY");
  }
  ASSERT_TRUE(answered);
  EXPECT_EQ(*valid, error_t::ok);
  const kavrone::any request = s.next_request();
  EXPECT_EQ(request["op"].to_int64(), 0x0004);
  // Basic authorization is the base64 form of user and password joined by a colon.
  EXPECT_EQ(request["authorization"].text(), "Basic " + kavrone::buffer(std::string_view("alice:secret")).to_base64());
  EXPECT_EQ(request["attributes"]["1/document-format"][0].text(), "image/urf");
  EXPECT_EQ(request["attributes"]["1/requesting-user-name"][0].text(), "alice");
}

// Every operation against every kind of answer.
TEST(ipp_client, outcomes_by_status) {
  standin s;
  enum kind { attributes, print_job, validate, cancel, job_attributes, printers };
  // The same IPP status means different things by operation. 0400 becomes internal_error for
  // printer attributes, permission_denied for Validate-Job and network_error for job attributes;
  // 0406 becomes not_exist when attributes are read but internal_error when a job is cancelled. A
  // change to one mapping should therefore touch only that operation's rows.
  const struct {
    kind op;
    const char* path;
    error_t expected;
    bool aborted;  // Print-Job: the job handed back is the aborted placeholder
  } rows[] = {
      {attributes, "/ok", error_t::ok, false},
      {attributes, "/status/0001", error_t::ok, false},  // successful-ok-ignored-or-substituted
      {attributes, "/status/0406", error_t::not_exist, false},
      {attributes, "/status/0400", error_t::internal_error, false},
      {attributes, "/http404", error_t::internal_error, false},
      {print_job, "/status/0001", error_t::ok, false},
      {print_job, "/status/0400", error_t::internal_error, true},
      {print_job, "/status/0403", error_t::authentication_failed, true},
      {print_job, "/http404", error_t::internal_error, true},
      {validate, "/ok", error_t::ok, false},
      {validate, "/status/0400", error_t::permission_denied, false},
      {cancel, "/ok", error_t::ok, false},
      {cancel, "/status/0406", error_t::internal_error, false},
      {job_attributes, "/ok", error_t::ok, false},
      {job_attributes, "/status/0406", error_t::not_exist, false},
      {job_attributes, "/status/0400", error_t::network_error, false},
      {printers, "/printers", error_t::ok, false},
      {printers, "/status/0400", error_t::network_error, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.op) + " " + r.path);
    const kavrone::uri target = s.at("ipp", r.path);
    std::optional<error_t> status;
    // The cases only start their operation and leave the waiting to the shared pump below.
    // print_job is the exception: print() has already pumped, so that later wait ends at once.
    switch (r.op) {
      case attributes:
        ipp::client().get_printer_attributes(target).then(
            [&](ipp::printer&& p) {
              status = error_t::ok;
              EXPECT_EQ(p.name, "Stand-in");
              // The printer keeps the URI it was asked under, with its ipp scheme, not the http
              // form used for transport.
              EXPECT_EQ(p.resource.to_string(), target.to_string());
            },
            [&](std::error_code ec) { status = kavrone::to_error_t(ec); });
        break;
      case print_job: {
        const job_outcome out = print(target, "", "", ipp::job::options());
        status = out.status;
        // Compared both ways, so a successful print that hands back an aborted job fails as well.
        EXPECT_EQ(out.job.state() == ipp::job::state_t::aborted, r.aborted);
        break;
      }
      case validate:
        ipp::client().validate_job(target, "", "", "application/pdf", [&](error_t e) { status = e; });
        break;
      case cancel:
        ipp::client().cancel_job(target, [&](error_t e) { status = e; });
        break;
      case job_attributes:
        ipp::client().get_job_attributes(target, [&](error_t e, const ipp::job& j) {
          status = e;
          // On failure the callback still gets a job, a placeholder with id 0 and the owner
          // "anonymous". On success the owner is empty, so the two cannot be confused.
          EXPECT_EQ(j.id(), e == error_t::ok ? 7u : 0u);
          EXPECT_EQ(j.owner(), e == error_t::ok ? "" : "anonymous");
        });
        break;
      case printers:
        ipp::client().get_printers(target, [&](error_t e, const std::vector<kavrone::uri>& found) {
          status = e;
          std::vector<std::string> texts;
          for (const auto& u : found) texts.push_back(u.to_string());
          const std::vector<std::string> both{"ipp://127.0.0.1/printers/first", "ipp://127.0.0.1/printers/second"};
          // A failed request has to hand over an empty list, not a partial one.
          EXPECT_EQ(texts, e == error_t::ok ? both : std::vector<std::string>());
        });
        break;
    }
    ASSERT_TRUE(pump_until([&] { return status.has_value(); }));
    EXPECT_EQ(*status, r.expected);
    // Read on each pass, even where nothing is checked: a request left unread would be taken for
    // the next row's.
    const kavrone::any request = s.next_request();
    if (r.op == printers) {
      EXPECT_EQ(request["op"].to_int64(), 0x4002);
      // This operation addresses the server as a whole, so no printer is named.
      EXPECT_FALSE(has(request, "1/printer-uri"));
      EXPECT_EQ(request["attributes"]["1/requested-attributes"][0].text(), "printer-uri-supported");
    }
    if (r.op == job_attributes) {
      // Compares the whole list, so an attribute added, dropped or moved fails the test.
      EXPECT_EQ(kavrone::json::deflate(request["attributes"]["1/requested-attributes"]),
                R"(["job-uri","job-id","job-state","job-name","job-media-sheets-completed"])");
    }
  }
}

TEST(ipp_client, transport_failures_and_rpc_only_operations) {
  // A port nobody listens on: the connection's error reaches the caller.
  std::optional<std::error_code> refused;
  // An unexpected success stores an empty error code. That ends the wait, and the check that the
  // code is set then fails.
  ipp::client().get_printer_attributes(kavrone::uri("http://127.0.0.1:9/")).then(
      [&](ipp::printer&&) { refused = std::error_code(); }, [&](std::error_code ec) { refused = ec; });
  ASSERT_TRUE(pump_until([&] { return refused.has_value(); }));
  EXPECT_TRUE(*refused);

  std::optional<error_t> by_reference;
  std::optional<error_t> sent;
  // This overload takes the document as a URI instead of a size and a writer. The client answers
  // it with network_error and a job in state pending, unlike the aborted job of a failed upload.
  ipp::client().print_job(kavrone::uri("ipp://127.0.0.1/"), "", "", "file:///x.pdf", ipp::job::options(),
                          [&](error_t e, const ipp::job& j) {
                            by_reference = e;
                            EXPECT_EQ(j.state(), ipp::job::state_t::pending);
                          });
  ipp::client().send_document(kavrone::uri("ipp://127.0.0.1/"), "a", "b", [&](error_t e) { sent = e; });
  // Has to stand before the pumping: it shows that the callback did not run inside print_job, so
  // callers may finish their own setup after the call.
  EXPECT_FALSE(by_reference.has_value()) << "replies come from the loop, never inside the call";
  ASSERT_TRUE(pump_until([&] { return by_reference.has_value() && sent.has_value(); }));
  EXPECT_EQ(*by_reference, error_t::network_error);
  EXPECT_EQ(*sent, error_t::network_error);
}

TEST(ipp_client, ipp_schemes_travel_as_http) {
  // A port given in the URI is kept, as with 8631. A missing one comes from the original scheme:
  // 631 for both ipp and ipps, although they turn into http and https, and 80 for plain http.
  const struct {
    const char* given;
    const char* scheme;
    std::int32_t port;
  } rows[] = {
      {"ipp://printer/ipp/print", "http", 631},
      {"ipps://printer/ipp/print", "https", 631},
      {"ipp://printer:8631/ipp/print", "http", 8631},
      {"http://printer/ipp/print", "http", 80},
      {"https://printer:8443/ipp/print", "https", 8443},
  };
  for (const auto& r : rows) {
    const kavrone::uri used = ipp::client::transport_uri(kavrone::uri(r.given));
    EXPECT_EQ(used.scheme, r.scheme) << r.given;
    EXPECT_EQ(used.port, r.port) << r.given;
    EXPECT_EQ(used.host, "printer") << r.given;
    EXPECT_EQ(used.path, "/ipp/print") << r.given;
  }
}

}  // namespace
