// The "/ipp/" methods: the binding through the RPC manager (reply shapes, refusals by kind),
// the stub without a peer (no connection, tolerant reads), and both against the resource peer
// process over msgpackrpc+wss (all eight operations, the connection pool, log lines), with
// python3's websockets and msgpack as a second client on both RPC paths.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/connection.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/log_categories.h"
#include "kavrone/rpc.h"
#include "libipp/resource.h"
#include "libipp/resource_methods.h"
#include "log_capture.h"
#include "loop_support.h"
#include "program_peer.h"
#include "resource_fixture.h"

namespace ipp {
namespace {

using namespace std::chrono_literals;
using kavrone::any;
using kavrone::error_t;
using kavrone::test::log_capture;
using kavrone::test::program_peer;
using kavrone::test::pump_for;
using kavrone::test::pump_until;

// --- the binding, through the RPC manager ---

class resource_binding : public ::testing::Test {
protected:
  // gtest builds a new fixture for each test, so impl is a new object and calls starts empty every
  // time. bind is given a plain pointer to impl, which is why it has to run again here, before the
  // first request of each test.
  void SetUp() override {
    impl.on_call = [this](const std::string& line) { calls.push_back(line); };
    resource::bind(&impl);
  }
  // The response the manager sends for one request.
  any request(const std::string& method, any params) {
    // A JSON-RPC 2.0 request built by hand, with the parameters by position. This way a test can
    // send kinds and counts that the typed stub would not let through.
    any message = any::object();
    message["jsonrpc"] = "2.0";
    message["id"] = 5;
    message["method"] = method;
    message["params"] = std::move(params);
    any response;
    // The callback writes to a local by reference and the method returns straight afterwards, so
    // this works only because the answer comes before dispatch returns. The test resource calls
    // its callback inside each method, which keeps that true. A resource that answered later would
    // need the response kept somewhere that outlives this call.
    kavrone::rpc::manager::shared().dispatch("*", message, [&response](any& r, bool) { response = r; });
    return response;
  }
  // For responses known to be failures: a success has no "error" member to read a code from.
  static std::int64_t code_of(const any& response) { return response["error"]["code"].to_int64(); }

  test::test_resource impl;
  // One line for each call that reached impl, in order. A request refused by the binding leaves
  // nothing here, which is how the tests tell a refusal from a failure answered by the resource.
  std::vector<std::string> calls;
};

TEST_F(resource_binding, each_method_replies_as_the_table_lays_out) {
  const any options = job::options().deflate();
  const kavrone::buffer data(std::string_view("hello"));

  // The result is an array of the callback's values after the error code, so a method with one
  // value answers an array of one, and get_document below answers an array of two.
  any r = request("/ipp/get_printer_attributes", {"ipp://127.0.0.1/printers/test"});
  ASSERT_EQ(r["result"].size(), 1u) << kavrone::json::deflate(r);
  EXPECT_EQ(r["result"][0]["name"].to_string(), "Test Printer");
  EXPECT_FALSE(r.is_member("error"));

  r = request("/ipp/validate_job", {"ipp://127.0.0.1/printers/test", "alice", "right-pw"});
  EXPECT_EQ(kavrone::json::deflate(r["result"]), "[\"alice\"]");

  r = request("/ipp/create_job", {"ipp://127.0.0.1/printers/test", "alice", options});
  EXPECT_EQ(r["result"][0]["id"].to_int64(), 7);
  EXPECT_EQ(r["result"][0]["owner"].to_string(), "alice");
  // 4 is the number that the held state, given by the fixture's create_job, has on the wire.
  EXPECT_EQ(r["result"][0]["state"].to_int64(), 4);

  r = request("/ipp/send_document", {"ipp://127.0.0.1/jobs/7", any(data), true});
  // A method that answers only a code has no value to send, so its success carries neither
  // "result" nor "error". A client has to take the absence of "error" as success.
  EXPECT_FALSE(r.is_member("result") || r.is_member("error")) << kavrone::json::deflate(r);
  // The five bytes of "hello" arrived as a blob and were counted once.
  EXPECT_EQ(impl.received, 5u);

  r = request("/ipp/release_job", {"ipp://127.0.0.1/jobs/7", "ipp://127.0.0.1/printers/other", options});
  EXPECT_FALSE(r.is_member("result") || r.is_member("error"));

  // The length keeps its low 32 bits: 2^32 + 4 reads as 4.
  r = request("/ipp/get_document", {"ipp://127.0.0.1/jobs/7", 12, (std::int64_t{1} << 32) + 4});
  // The fixture's document has 16 bytes. From offset 12 there are 4 left, so the reply is "cdef",
  // and 12 + 4 = 16 sets the end flag.
  ASSERT_EQ(r["result"].size(), 2u);
  EXPECT_TRUE(r["result"][0].is_blob());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r["result"][0].bytes().data()), r["result"][0].bytes().size()),
            "cdef");
  EXPECT_TRUE(r["result"][1].is_bool() && r["result"][1].to_bool());

  // The method name on the wire is get_job_attributes, though it reaches the resource's get_job.
  // The plain name is refused as unknown in the refusal test below.
  r = request("/ipp/get_job_attributes", {"ipp://127.0.0.1/jobs/7"});
  EXPECT_EQ(r["result"][0]["name"].to_string(), "report");
  // The wire carries whole seconds: the fixture's 17,000,000,000,000,000 ticks at 10,000,000 a
  // second are 1,700,000,000 s.
  EXPECT_EQ(r["result"][0]["start_time"].to_int64(), 1700000000);

  r = request("/ipp/cancel_job", {"ipp://127.0.0.1/jobs/7"});
  EXPECT_FALSE(r.is_member("result") || r.is_member("error"));
  // One call for each of the eight requests above: none was dropped and none reached the resource
  // twice.
  EXPECT_EQ(calls.size(), 8u);
}

TEST_F(resource_binding, a_failure_with_a_value_carries_both_and_one_without_carries_the_error_alone) {
  any r = request("/ipp/get_job_attributes", {"ipp://127.0.0.1/jobs/gone"});
  EXPECT_EQ(code_of(r), -32016);
  EXPECT_EQ(r["error"]["message"].to_string(), kavrone::to_string(error_t::not_exist));
  // The fixture passes its sample job along with not_exist, and the binding sends both. A client
  // may therefore find "result" next to "error" and must look at the error first.
  EXPECT_EQ(r["result"][0]["id"].to_int64(), 7);

  r = request("/ipp/validate_job", {"ipp://127.0.0.1/printers/test", "alice", "wrong"});
  EXPECT_EQ(code_of(r), -32002);
  EXPECT_EQ(r["result"][0].to_string(), "denied");

  r = request("/ipp/cancel_job", {"ipp://127.0.0.1/jobs/gone"});
  EXPECT_EQ(code_of(r), -32016);
  // The callback of cancel_job takes a code and nothing else, so there is no value to put beside
  // the error.
  EXPECT_FALSE(r.is_member("result"));
}

TEST_F(resource_binding, wrong_kinds_and_counts_are_refused_without_calling_the_resource) {
  const any options = job::options().deflate();
  const any blob(kavrone::buffer(std::string_view("x")));
  struct refusal {
    const char* method;
    any params;
    std::int64_t code;
  };
  // Each row up to the -32602 ones' end has one argument of the wrong kind or one too many; the
  // last two name methods that are not bound. Kinds are not converted: the number 1 is no flag,
  // true is no length, the text "0" is no offset, and null is no URI. In JSON-RPC -32602 means
  // invalid parameters and -32601 method not found.
  const std::vector<refusal> cases = {
      {"/ipp/get_printer_attributes", {7}, -32602},
      {"/ipp/validate_job", {"ipp://h/p", "alice", 12}, -32602},
      {"/ipp/create_job", {"ipp://h/p", "alice", "options"}, -32602},
      {"/ipp/send_document", {"ipp://h/j", "text is no blob", true}, -32602},
      {"/ipp/send_document", {"ipp://h/j", blob, 1}, -32602},
      {"/ipp/release_job", {"ipp://h/j", 3, options}, -32602},
      {"/ipp/get_document", {"ipp://h/j", "0", 4}, -32602},
      {"/ipp/get_document", {"ipp://h/j", 0, true}, -32602},
      {"/ipp/get_job_attributes", any(any::array_t{any::array()}), -32602},
      {"/ipp/cancel_job", any(any::array_t{any::null()}), -32602},
      {"/ipp/cancel_job", {"ipp://h/j", "extra"}, -32602},
      {"/ipp/get_job", {"ipp://h/j"}, -32601},
      {"/ipp/print_job", {"ipp://h/p"}, -32601},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + kavrone::json::deflate(c.params));
    const any r = request(c.method, c.params);
    EXPECT_EQ(code_of(r), c.code) << kavrone::json::deflate(r);
    // The message is the standard text of the code, so it does not say which argument was refused.
    EXPECT_EQ(r["error"]["message"].to_string(), kavrone::to_string(static_cast<error_t>(c.code)));
  }
  // Checked once after all rows: a single call that slipped through to the resource would leave a
  // line here.
  EXPECT_TRUE(calls.empty());
}

// --- the stub without a peer ---

TEST(resource_stub, a_scheme_without_rpc_connections_gives_a_stub_that_fails_at_once_and_is_not_pooled) {
  // Must exist before bind, since the line looked for at the end may be logged by bind or by the
  // calls.
  log_capture logs;
  const auto plain = resource::bind(kavrone::uri("http://127.0.0.1:9/ipp"));
  // The cast is unchecked. It holds because bind with a URI gives a stub, while bind with a
  // pointer, as in the fixture above, attaches a resource to the manager.
  EXPECT_FALSE(std::static_pointer_cast<stub>(plain)->connection());
  int answered = 0;
  plain->get_job(kavrone::uri("ipp://h/j"), [&](error_t code, const job& j) {
    EXPECT_EQ(code, error_t::network_error);
    // With no reply to read, the callback still gets a job, a default one: pending and owned by
    // "anonymous". Callers must go by the code, since the job alone looks like a real one.
    EXPECT_EQ(j.state(), job::state_t::pending);
    EXPECT_EQ(j.owner(), "anonymous");
    ++answered;
  });
  plain->get_document(kavrone::uri("ipp://h/j"), 0, 4, [&](error_t code, const kavrone::buffer& data, const bool& end) {
    EXPECT_EQ(code, error_t::network_error);
    EXPECT_EQ(data.size(), 0u);
    // The end flag stays false on failure, so a reader that loops until the end cannot take a lost
    // connection for a complete document.
    EXPECT_FALSE(end);
    ++answered;
  });
  // Nothing pumps the run loop in between, so both callbacks ran inside the calls themselves. Code
  // that uses a stub must be ready for its callback before the call returns.
  EXPECT_EQ(answered, 2);
  EXPECT_TRUE(logs.contains("no connection"));
  // The same host and port with an RPC scheme is not poisoned by the failed one.
  const auto rpc = resource::bind(kavrone::uri("msgpackrpc+ws://127.0.0.1:9/msgpackrpc"));
  // This asks only that a connection object exists. The run loop has not turned, so it says
  // nothing about whether anyone answers on that port.
  EXPECT_TRUE(std::static_pointer_cast<stub>(rpc)->connection());
}

TEST(resource_stub, replies_are_read_tolerantly) {
  namespace rm = resource_methods;
  struct document_case {
    any result;
    std::string data;
    bool end;
  };
  // A reply is read value by value, and what is missing or of another kind falls back to its
  // default: empty data, or false for the end. In the third row the text "ab" is accepted as data,
  // but the number 1 is not accepted as a flag, so end is false.
  const std::vector<document_case> cases = {
      {{any(kavrone::buffer(std::string_view("ab"))), true}, "ab", true},
      {any(any::array_t{any(kavrone::buffer(std::string_view("ab")))}), "ab", false},  // no end flag
      {{"ab", 1}, "ab", false},                                      // JSON's text, a flag of another kind
      {any::null(), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kavrone::json::deflate(c.result));
    // The expectations sit inside the callback, so without this flag a reader that never called
    // back would pass unnoticed.
    bool called = false;
    rm::get_document::read_reply(error_t::ok, "", c.result, [&](error_t, const kavrone::buffer& data, const bool& end) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.data()), data.size()), c.data);
      EXPECT_EQ(end, c.end);
      called = true;
    });
    EXPECT_TRUE(called);
  }
  // A failure passes its code on with whatever the reply carried.
  rm::get_job::read_reply(error_t::not_exist, "Not exist", any(any::array_t{job("bob", "x").to_any()}),
                          [](error_t code, const job& j) {
                            // The owner "bob" shows that the job was read from the reply, as a
                            // default job would say "anonymous".
                            EXPECT_EQ(code, error_t::not_exist);
                            EXPECT_EQ(j.owner(), "bob");
                          });
}

// --- against the resource peer ---

class resource_peer_test : public ::testing::Test {
protected:
  // Starts the peer program and waits until it has printed its port. Callers must check port_of
  // for 0 themselves: gtest's ASSERT macros return void, so they cannot be used in a function that
  // returns the peer, and a failed EXPECT here does not stop the test.
  static std::unique_ptr<program_peer> start_peer(std::vector<std::string> options = {}, bool merge_errors = false) {
    std::vector<std::string> args{std::string(IPP_PEER_DIR) + "/ipp_resource_peer"};
    args.insert(args.end(), options.begin(), options.end());
    auto peer = std::make_unique<program_peer>(args, true, merge_errors);
    // Waiting for done as well ends the wait at once when the program exits early, instead of
    // after the full 30 s.
    EXPECT_TRUE(pump_until([&] { return port_of(*peer) != 0 || peer->done; }, 30s)) << peer->output;
    return peer;
  }
  // Takes the first output line made only of digits as the port, so "call get_job ..." and log
  // lines are passed over. It returns 0 while there is no such line, which start_peer uses as "not
  // ready yet".
  static std::uint16_t port_of(const program_peer& peer) {
    for (const auto& line : peer.lines) {
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
        return static_cast<std::uint16_t>(std::stoi(line));
      }
    }
    return 0;
  }
  // The port is looked up in the peer's output on each call, so the peer must have been started
  // and still be alive.
  static kavrone::uri address(const program_peer& peer, const std::string& scheme = "msgpackrpc+wss",
                              const std::string& path = "/msgpackrpc") {
    return kavrone::uri(scheme + "://127.0.0.1:" + std::to_string(port_of(peer)) + path);
  }
};

TEST_F(resource_peer_test, stubs_round_trip_all_eight_operations) {
  auto peer = start_peer();
  ASSERT_NE(port_of(*peer), 0);
  const auto r = resource::bind(address(*peer));
  job::options options;
  options.set_name("quarterly");
  options.copies(3);
  options.media(media::a4());
  // All eight calls go out before the first reply is awaited, so several are outstanding on one
  // connection. The counter makes no assumption about the order of the replies.
  int pending = 8;
  const auto done = [&pending] { --pending; };

  r->get_printer_attributes(kavrone::uri("ipp://127.0.0.1/printers/test"), [&](error_t code, const printer& p) {
    EXPECT_EQ(code, error_t::ok);
    EXPECT_EQ(p.name, "Test Printer");
    EXPECT_EQ(p.make_and_model, "Olvane Test");
    done();
  });
  r->validate_job(kavrone::uri("ipp://127.0.0.1/printers/test"), "alice", "wrong",
                  [&](error_t code, const std::string& text) {
                    EXPECT_EQ(code, error_t::authentication_failed);
                    EXPECT_EQ(text, "denied");
                    done();
                  });
  r->create_job(kavrone::uri("ipp://127.0.0.1/printers/test"), "alice", options, [&](error_t code, const job& j) {
    EXPECT_EQ(code, error_t::ok);
    EXPECT_EQ(j.id(), 7u);
    EXPECT_EQ(j.name(), "quarterly");
    EXPECT_EQ(j.state(), job::state_t::held);
    EXPECT_EQ(j.resource().to_string(), "ipp://127.0.0.1/jobs/7");
    done();
  });
  // 70000 bytes is more than 65535, so the size fits neither a 16-bit MessagePack length nor a
  // 16-bit WebSocket frame length, and the larger forms are used.
  r->send_document(kavrone::uri("ipp://127.0.0.1/jobs/7"), kavrone::buffer(std::string(70000, 'x')), true,
                   [&](error_t code) {
                     EXPECT_EQ(code, error_t::ok);
                     done();
                   });
  r->release_job(kavrone::uri("ipp://127.0.0.1/jobs/gone"), kavrone::uri("ipp://127.0.0.1/printers/b"), options,
                 [&](error_t code) {
                   EXPECT_EQ(code, error_t::not_exist);
                   done();
                 });
  r->get_document(kavrone::uri("ipp://127.0.0.1/jobs/7"), 10, 4,
                  [&](error_t code, const kavrone::buffer& data, const bool& end) {
                    EXPECT_EQ(code, error_t::ok);
                    // Offset 10 of "0123456789abcdef" is "a", and 10 + 4 = 14 is short of 16, so
                    // the end flag is false.
                    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.data()), data.size()), "abcd");
                    EXPECT_FALSE(end);
                    done();
                  });
  r->get_job(kavrone::uri("ipp://127.0.0.1/jobs/gone"), [&](error_t code, const job& j) {
    EXPECT_EQ(code, error_t::not_exist);
    EXPECT_EQ(j.owner(), "alice");
    // The time crosses the wire as whole seconds and comes back to the same tick count because the
    // fixture's time has no fraction of a second.
    EXPECT_EQ(j.start_time().time_since_epoch().count(), 17'000'000'000'000'000);
    done();
  });
  r->cancel_job(kavrone::uri("ipp://127.0.0.1/jobs/7"), [&](error_t code) {
    EXPECT_EQ(code, error_t::ok);
    done();
  });
  ASSERT_TRUE(pump_until([&] { return pending == 0; }, 30s)) << pending;
  // The peer's printed lines reach this process apart from the RPC replies and may lag behind
  // them, so they need a wait of their own before they are checked.
  ASSERT_TRUE(pump_until([&] { return peer->count_prefix("call ") == 8; }, 10s)) << peer->output;
  // The line is printed from what the peer decoded, so it shows that name, copies and media all
  // survived the trip inside the options.
  EXPECT_TRUE(peer->has("call create_job ipp://127.0.0.1/printers/test alice quarterly copies=3 "
                        "media=iso_a4_210x297mm"));
  EXPECT_TRUE(peer->has("call send_document ipp://127.0.0.1/jobs/7 70000 last"));
  EXPECT_TRUE(peer->has("call get_job ipp://127.0.0.1/jobs/gone"));
}

TEST_F(resource_peer_test, stubs_share_a_connection_per_scheme_host_and_port_and_survive_each_other) {
  auto peer = start_peer();
  ASSERT_NE(port_of(*peer), 0);
  auto first = std::static_pointer_cast<stub>(resource::bind(address(*peer)));
  // Only the path differs from the first stub. It is not part of what a connection is shared by,
  // so this is a second stub on the same connection.
  auto second = std::static_pointer_cast<stub>(resource::bind(address(*peer, "msgpackrpc+wss", "/other")));
  const auto plain = std::static_pointer_cast<stub>(resource::bind(address(*peer, "msgpackrpc+ws")));
  ASSERT_TRUE(first->connection());
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(first->connection(), second->connection());
  EXPECT_NE(first->connection(), plain->connection());  // a wss stub never rides ws

  // The second stub's call outlives the first stub.
  error_t second_code = error_t::unexpected;
  bool answered = false;
  second->get_job(kavrone::uri("ipp://127.0.0.1/jobs/7"), [&](error_t code, const job&) {
    second_code = code;
    answered = true;
  });
  // Dropped before the run loop turns, so the second stub's call is still outstanding. Its reply
  // shows that a stub going away does not close a connection another one holds.
  first.reset();
  ASSERT_TRUE(pump_until([&] { return answered; }));
  EXPECT_EQ(second_code, error_t::ok);

  // The last stub's end closes the connection: its outstanding call fails, and the next bind
  // builds a new one.
  const std::weak_ptr<kavrone::rpc::connection> old = second->connection();
  answered = false;
  second->get_job(kavrone::uri("ipp://127.0.0.1/jobs/7"), [&](error_t code, const job&) {
    second_code = code;
    answered = true;
  });
  // No pumping between the call and this line, so no reply can have been handled yet. The callback
  // must still run, with network_error, rather than be dropped with the stub. The ws stub is alive
  // all along but holds a different connection.
  second.reset();
  ASSERT_TRUE(pump_until([&] { return answered; }));
  EXPECT_EQ(second_code, error_t::network_error);
  const auto third = std::static_pointer_cast<stub>(resource::bind(address(*peer)));
  // lock() gives null once the old connection is gone, so this also requires the third stub to
  // have a connection at all. The call after it shows that the new one works.
  EXPECT_NE(third->connection(), old.lock());
  answered = false;
  third->cancel_job(kavrone::uri("ipp://127.0.0.1/jobs/7"), [&](error_t code) {
    EXPECT_EQ(code, error_t::ok);
    answered = true;
  });
  ASSERT_TRUE(pump_until([&] { return answered; }));
}

TEST_F(resource_peer_test, a_connection_closed_by_its_peer_leaves_the_pool) {
  auto peer = start_peer();
  ASSERT_NE(port_of(*peer), 0);
  const kavrone::uri where = address(*peer, "msgpackrpc+ws");
  const auto r = std::static_pointer_cast<stub>(resource::bind(where));
  bool answered = false;
  // One call is answered before the peer goes; its code does not matter here.
  r->cancel_job(kavrone::uri("ipp://127.0.0.1/jobs/7"), [&](error_t) { answered = true; });
  ASSERT_TRUE(pump_until([&] { return answered; }));
  peer.reset();  // the peer exits, and its end of the connection with it
  // Holding the closed connection keeps its address from being reused, so a different pointer
  // below does mean a different connection.
  const auto closed = r->connection();
  // The close is noticed only as the run loop turns, so bind is tried again on each check. While
  // the old connection is in the pool, a new stub is given that same one.
  EXPECT_TRUE(
      pump_until([&] { return std::static_pointer_cast<stub>(resource::bind(where))->connection() != closed; }));
}

TEST_F(resource_peer_test, python_clients_see_the_wire_forms_on_both_paths) {
  ASSERT_EQ(::access("/usr/bin/python3", X_OK), 0) << "/usr/bin/python3 is not installed";
  auto peer = start_peer();
  ASSERT_NE(port_of(*peer), 0);
  // Both paths are served by the same peer process, so its call lines add up over the two rounds.
  for (const std::string path : {"/msgpackrpc", "/jsonrpc"}) {
    SCOPED_TRACE(path);
    program_peer python({"/usr/bin/python3", std::string(IPP_TEST_DIR) + "/resource_client.py",
                         std::to_string(port_of(*peer)), path},
                        false, true);
    ASSERT_TRUE(python.wait_done());
    EXPECT_TRUE(python.exit_ok) << python.output;
    // JSON has no blob kind. On that path the document goes out as text, and the data sent to
    // send_document arrives as text and is refused with -32602, like the text row of the refusal
    // test.
    const bool binary = path == "/msgpackrpc";
    const std::vector<std::string> want = {
        "get_printer_attributes keys=id,jsonrpc,result code=0 name=Test Printer",
        "get_printer_attributes-missing keys=error,id,jsonrpc,result code=-32016 name=Test Printer",
        "validate_job keys=id,jsonrpc,result code=0 result=['alice']",
        "validate_job-denied keys=error,id,jsonrpc,result code=-32002 result=['denied']",
        "create_job keys=id,jsonrpc,result code=0 id=7 owner=alice name=from_python_ state=4",
        binary ? "send_document keys=id,jsonrpc code=0" : "send_document keys=error,id,jsonrpc code=-32602",
        "release_job keys=id,jsonrpc code=0",
        binary ? "get_document keys=id,jsonrpc,result code=0 data=b'4567' end=False"
               : "get_document keys=id,jsonrpc,result code=0 data=text end=False",
        "get_job_attributes keys=id,jsonrpc,result code=0 id=7 start_time=1700000000",
        "get_job_attributes-gone keys=error,id,jsonrpc,result code=-32016 id=7 start_time=1700000000",
        "cancel_job keys=id,jsonrpc code=0",
        "get_printer_attributes-int keys=error,id,jsonrpc code=-32602",
        "validate_job-int-password keys=error,id,jsonrpc code=-32602",
        "create_job-text-options keys=error,id,jsonrpc code=-32602",
        "send_document-int-flag keys=error,id,jsonrpc code=-32602",
        "release_job-int-destination keys=error,id,jsonrpc code=-32602",
        "get_document-text-offset keys=error,id,jsonrpc code=-32602",
        "get_document-text-length keys=error,id,jsonrpc code=-32602",
        "get_job_attributes-object keys=error,id,jsonrpc code=-32602",
        "cancel_job-null keys=error,id,jsonrpc code=-32602",
        "unknown keys=error,id,jsonrpc code=-32601",
    };
    // The whole output is compared in order, so a missing, extra or reordered line fails too.
    EXPECT_EQ(python.lines, want) << python.output;
  }
  // On each path two calls reach the resource, the accepted one and the denied one, while the one
  // with a number as password is refused before it: 2 x 2 = 4. For create_job only one per path
  // gets through, as the text options are refused.
  EXPECT_EQ(peer->count_prefix("call validate_job"), 4u);
  EXPECT_EQ(peer->count_prefix("call create_job"), 2u);
}

// With the RPC marker on, neither side's log shows validate_job's password nor the credential
// text it answers (the fixture answers the user's name as that text).
TEST_F(resource_peer_test, rpc_logs_of_both_sides_hide_the_password_and_the_credential) {
  namespace rm = resource_methods;
  // Positions count from 0: the parameters are the URI, the user and the password, so the password
  // is at 2. Moving a parameter means moving its mark, and these checks stop the build if that is
  // forgotten.
  static_assert(rm::validate_job::secret_at(2) && !rm::validate_job::secret_at(1));
  static_assert(rm::validate_job::result_secret_at(0) && !rm::validate_job::result_secret_at(1));
  static_assert(!rm::get_job::result_secret_at(0));
  auto peer = start_peer({"--log-markers", "kavrone.connection.rpc,libipp"}, true);
  ASSERT_NE(port_of(*peer), 0);
  log_capture logs;
  kavrone::log::categories::connection_rpc.set_enabled(true);
  const auto r = resource::bind(address(*peer));
  // Sent as the user name because the fixture answers the right password with that name. It comes
  // back as the result, and is distinctive enough to search the logs for.
  const std::string credential = "cred-4f9a21";
  int done = 0;
  std::string answered;
  for (const std::string password : {"right-pw", "s3cr3t-guess"}) {
    r->validate_job(kavrone::uri("ipp://127.0.0.1/printers/test"), credential, password,
                    [&](error_t code, const std::string& text) {
                      // Only the success is kept, since the refused attempt answers "denied" and
                      // might come second.
                      if (code == error_t::ok) answered = text;
                      ++done;
                    });
  }
  ASSERT_TRUE(pump_until([&] { return done == 2; }));
  // Shows that the credential really crossed the wire; otherwise its absence from the logs would
  // prove nothing.
  EXPECT_EQ(answered, credential);
  kavrone::log::categories::connection_rpc.set_enabled(false);
  pump_for(300ms);  // the peer's last lines
  const auto ours = logs.texts();
  // Without these two lower bounds the search below would also pass on empty logs.
  EXPECT_GT(ours.size(), 2u);
  EXPECT_GT(peer->lines.size(), 4u);
  // The list needs elements of one type for its type to be deduced, hence c_str() beside the
  // literals.
  for (const std::string secret : {"right-pw", "s3cr3t-guess", credential.c_str()}) {
    for (const auto& line : ours) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    for (const auto& line : peer->lines) {
      // The fixture's own record of each call ("call validate_job <uri> <user>") is no log line.
      if (line.starts_with("call ")) continue;
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace ipp
