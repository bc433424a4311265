// The RPC manager on its own: recording senders stand in for the transports.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavrone/connection.h"
#include "kavrone/json.h"
#include "kavrone/log_categories.h"
#include "kavrone/rpc.h"
#include "log_capture.h"
#include "loop_support.h"

namespace kavrone::test {
namespace {

using rpc::manager;

// A fixture that inflates to null is reported with its text, so a typo in the JSON cannot pass for
// an empty message. The failure is non-fatal: the null value is still returned and the test
// carries on.
any parse(const std::string& text) {
  any value = json::inflate(text);
  if (value.is_null()) ADD_FAILURE() << "bad fixture: " << text;
  return value;
}

// What a dispatch sender received. Shared, as a real sender's connection is, so that reply
// functions called after dispatch returned still have somewhere to write.
struct sent_reply {
  any response;
  bool close = false;
};
using reply_log = std::shared_ptr<std::vector<sent_reply>>;

// The lambda holds its own reference to the log, so every copy of the sender appends to the same
// vector, and the vector lives as long as the last copy. A test can therefore drop its local
// sender and still read a later reply.
rpc::dispatch_sender recording_sender(const reply_log& log) {
  return [log](any& response, bool close) { log->push_back({response, close}); };
}

// Object members compare by name: the wire order is the object representation's.
::testing::AssertionResult same(const any& got, const std::string& expected) {
  const any want = json::inflate(expected);
  if (got == want) return ::testing::AssertionSuccess();
  // Both sides are printed on a mismatch. A different member order in this text is not the cause,
  // since the comparison above goes by name.
  return ::testing::AssertionFailure() << json::deflate(got) << " is not " << expected;
}

// The three arguments a response handler is called with, kept together so that a test can check
// how many times the handler ran and with what.
struct outcome {
  error_t code;
  std::string message;
  any result;
};

// Stands in for a connection that carries requests and their responses; never connected.
struct idle_connection : kavrone::connection {
  idle_connection() : kavrone::connection(uri("idle://peer/")) {}
  bool process(buffer&) override { return true; }
};

// gtest builds a new fixture for each test, so bindings, the filter, pending requests and the id
// counter start afresh. The request timeout and the log categories are not part of the fixture: a
// test that changes them has to put them back itself.
class ManagerTest : public ::testing::Test {
 protected:
  manager m{manager::construct_key{}};
  std::shared_ptr<kavrone::connection> a = std::make_shared<idle_connection>();
  std::shared_ptr<kavrone::connection> b = std::make_shared<idle_connection>();
  reply_log replies = std::make_shared<std::vector<sent_reply>>();
  std::vector<std::string> ran;  // "<path> <params>" per handler call
  log_capture logs;

  // Three bindings with minimum parameter counts of 2, 0 and 1. "/add" answers with the number of
  // parameters and not their sum, so [1,2], "ab" and {"a":1,"b":2} all give 2, which shows that
  // arrays, strings and objects are measured alike.
  void bind_defaults() {
    m.bind_request("*", "/add", 2, [this](const any& params, rpc::reply_function reply) {
      // An object is recorded as a plain word because the order of its members in the deflated
      // text is not something a string comparison should depend on.
      ran.push_back("/add " + (params.is_object() ? std::string("object") : json::deflate(params)));
      any response;
      response["result"] = static_cast<std::int64_t>(params.size());
      // The handler fills in "result" alone. The replies the tests expect also carry "jsonrpc" and
      // "id", so those are added between this call and the sender.
      reply(response, false);
    });
    m.bind_request("*", "/zero", 0, [this](const any& params, rpc::reply_function reply) {
      // Tells a message without "params" from one with an empty list: the handler is expected to
      // see null in the first case.
      ran.push_back(std::string("/zero ") + (params.is_null() ? "null" : "not null"));
      any response;
      response["result"] = true;
      reply(response, false);
    });
    m.bind_notification("*", "/note", 1,
                        [this](const any& params) { ran.push_back("/note " + json::deflate(params)); });
  }

  // As it arrives on `on` (a, unless named; null for a transport without a connection).
  void dispatch(const std::string& text) { dispatch(text, a); }
  void dispatch(const std::string& text, const std::shared_ptr<kavrone::connection>& on) {
    any message = parse(text);
    auto sender = recording_sender(replies);
    // The same sender goes in twice, once as the way to answer this message and once inside the
    // origin that handlers can look up while they run. Both copies write to `replies`.
    m.dispatch("*", message, sender, manager::origin{on, sender, {}});
  }

  // Sends a request whose outcome lands in `out`; the sender keeps the request.
  void send(const std::string& connection_id, std::vector<outcome>& out, std::vector<any>* requests = nullptr) {
    // The send completion is ignored, so the request stays pending until a response, a close or
    // the timeout ends it. `out` is captured by reference and must stay alive as long as the
    // handler can still be called.
    m.send_request(
        "/remote", {1, "two"}, connection_id,
        [&out](error_t code, const std::string& message, const any& result) {
          out.push_back({code, message, result});
        },
        [requests](any& request, rpc::send_completion) {
          if (requests != nullptr) requests->push_back(request);
        });
  }
};

// Each received message, what goes back (nothing, or a reply and its close flag), and which
// handler ran.
TEST_F(ManagerTest, DispatchRoutesValidatesAndAnswers) {
  // Used in two roles below: as the expected reply to a malformed request, and as a received
  // message, where it has no "method" and must therefore be met with silence.
  const char* const invalid =
      R"({"error":{"code":-32600,"message":"Invalid JSON-RPC request."},"id":null,"jsonrpc":"2.0"})";
  // One row of the table. `close` is compared only when `reply` is set, so its value means nothing
  // in the rows that expect silence.
  struct dispatch_case {
    const char* message;
    std::optional<std::string> reply;  // JSON, or nothing sent back
    bool close;
    const char* handler_call;  // "" when no handler may run
  };
  // "/add" needs 2 parameters, so [1] gives -32602 while "ab", of size 2, passes. The id
  // 4294967301 is 2^32 + 5: cut to 32 bits it would come back as 5. A message without an id is a
  // notification, so "/add" sent that way finds no handler although a request of that name is
  // bound.
  const std::vector<dispatch_case> cases = {
      {R"({"jsonrpc":"2.0","method":"/nope","params":[],"id":7})",
       R"({"error":{"code":-32601,"message":"method not found"},"jsonrpc":"2.0","id":7})", false, ""},
      // Bound only as a notification.
      {R"({"jsonrpc":"2.0","method":"/note","params":[1],"id":8})",
       R"({"error":{"code":-32601,"message":"method not found"},"jsonrpc":"2.0","id":8})", false, ""},
      {R"({"jsonrpc":"2.0","method":"/add","params":[1],"id":7})",
       R"({"error":{"code":-32602,"message":"invalid params"},"jsonrpc":"2.0","id":7})", false, ""},
      {R"({"jsonrpc":"2.0","method":"/add","params":"ab","id":9})", R"({"result":2,"jsonrpc":"2.0","id":9})", false,
       "/add ab"},
      {R"({"jsonrpc":"2.0","method":"/add","params":{"a":1,"b":2},"id":10})", R"({"result":2,"jsonrpc":"2.0","id":10})",
       false, "/add object"},
      {R"({"jsonrpc":"2.0","method":"/zero","id":11})", R"({"result":true,"jsonrpc":"2.0","id":11})", false,
       "/zero null"},
      // Ids come back as they came, beyond 32 bits and below zero.
      {R"({"jsonrpc":"2.0","method":"/add","params":[1,2],"id":4294967301})",
       R"({"result":2,"jsonrpc":"2.0","id":4294967301})", false, "/add [1,2]"},
      {R"({"jsonrpc":"2.0","method":"/add","params":[1,2],"id":-1})", R"({"result":2,"jsonrpc":"2.0","id":-1})", false,
       "/add [1,2]"},
      // Invalid requests are answered and never reach their handler.
      {R"({"jsonrpc":2.0,"method":"/add","params":[1,2],"id":1})", invalid, true, ""},
      {R"({"jsonrpc":"1.0","method":"/add","params":[1,2],"id":1})", invalid, true, ""},
      {R"({"jsonrpc":"2.0","method":"/add","params":[1,2],"id":"7"})", invalid, true, ""},
      {R"({"jsonrpc":"2.0","method":"/add","params":[1,2],"id":1.5})", invalid, true, ""},
      {R"({"jsonrpc":"2.0","method":5,"params":[1,2],"id":1})", invalid, true, ""},
      {R"([{"jsonrpc":"2.0","method":"/add","params":[1,2],"id":1}])", invalid, true, ""},
      // Invalid messages without "method" are responses: never answered, so that two
      // peers cannot trade error replies.
      {R"({"jsonrpc":"2.0"})", std::nullopt, false, ""},
      {R"({"id":3,"result":1})", std::nullopt, false, ""},
      {invalid, std::nullopt, false, ""},
      // Notifications are never answered.
      {R"({"jsonrpc":"2.0","method":"/note","params":["x"]})", std::nullopt, false, R"(/note ["x"])"},
      {R"({"jsonrpc":"2.0","method":"/note","params":[]})", std::nullopt, false, ""},
      {R"({"jsonrpc":"2.0","method":"/add","params":[1,2]})", std::nullopt, false, ""},
      {R"({"jsonrpc":"2.0","method":"/unbound"})", std::nullopt, false, ""},
      // A response nobody waits for.
      {R"({"jsonrpc":"2.0","id":77,"result":true})", std::nullopt, false, ""},
  };
  // All rows share one manager and one set of bindings. The log is not cleared between rows
  // either, which lets the counts after the loop cover the whole table.
  bind_defaults();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The vector is emptied in place, not replaced, since senders hold a pointer to this very
    // vector.
    replies->clear();
    ran.clear();
    dispatch(c.message);
    if (c.reply) {
      // Fatal on purpose: front() on an empty vector is undefined, so the checks below may not run
      // unless exactly one reply came.
      ASSERT_EQ(replies->size(), 1u);
      EXPECT_TRUE(same(replies->front().response, *c.reply));
      EXPECT_EQ(replies->front().close, c.close);
    } else {
      EXPECT_TRUE(replies->empty());
    }
    if (*c.handler_call != '\0') {
      EXPECT_EQ(ran, std::vector<std::string>{c.handler_call});
    } else {
      EXPECT_TRUE(ran.empty());
    }
  }
  // Each of these lines is caused by a single row, hence the count of 1. Adding another row that
  // sends "/add" as a notification, for instance, would raise the first count to 2.
  EXPECT_EQ(logs.count_ending("no handler for notification '/add'", log::warning), 1u);
  EXPECT_EQ(logs.count_ending("no handler for notification '/unbound'", log::warning), 1u);
  EXPECT_EQ(logs.count_ending("bad params for notification '/note'"), 1u);
  EXPECT_EQ(logs.count_ending("unable to find handler for id 77"), 1u);
}

TEST_F(ManagerTest, FilterRefusesBeforeRoutingAndRebindingReplaces) {
  bind_defaults();
  // The filter is given the whole request and decides by its path. Any result other than ok is
  // expected to end the request with that error as its reply, before the handler is reached; here
  // that stops "/add" although its two parameters are valid.
  m.set_request_filter(
      [](const any& request) { return request["method"].text() == "/add" ? error_t::permission_denied : error_t::ok; });
  dispatch(R"({"jsonrpc":"2.0","method":"/add","params":[1,2],"id":3})");
  dispatch(R"({"jsonrpc":"2.0","method":"/zero","id":4})");
  ASSERT_EQ(replies->size(), 2u);
  // The message text comes from to_string and is not spelled out, so rewording it does not break
  // the test, while the numeric code -32008 is pinned.
  EXPECT_TRUE(same(replies->at(0).response, R"({"error":{"code":-32008,"message":")" +
                                                to_string(error_t::permission_denied) +
                                                R"("},"jsonrpc":"2.0","id":3})"));
  EXPECT_EQ(ran, std::vector<std::string>{"/zero null"});

  // An empty function takes the filter away; otherwise "/add" would still be refused below and its
  // new handler could not run.
  m.set_request_filter({});
  m.bind_request("*", "/add", 1, [this](const any&, rpc::reply_function) { ran.push_back("second"); });
  ran.clear();
  dispatch(R"({"jsonrpc":"2.0","method":"/add","params":[1,2],"id":5})");
  dispatch(R"({"jsonrpc":"2.0","method":"/add","params":[1],"id":6})");
  EXPECT_EQ(ran, std::vector<std::string>{"second"});
  EXPECT_EQ(replies->back().response["error"]["code"].to_int32(), -32602);
}

// The handler moves its reply function out and returns without answering. By the time `kept` is
// called, the sender that dispatch() created as a local is gone, so the reply function must own
// what it needs to write.
TEST_F(ManagerTest, ReplyLaterKeepsSenderAndPassesClose) {
  rpc::reply_function kept;
  m.bind_request("*", "/later", 0, [&kept](const any&, rpc::reply_function reply) { kept = std::move(reply); });
  dispatch(R"({"jsonrpc":"2.0","method":"/later","id":12})");
  EXPECT_TRUE(replies->empty());
  // A named variable is needed because the sender side takes the response by non-const reference.
  // Being null, it contributes no members, and the reply consists of "jsonrpc" and "id" alone.
  any null_response;
  kept(null_response, true);
  ASSERT_EQ(replies->size(), 1u);
  EXPECT_TRUE(same(replies->front().response, R"({"jsonrpc":"2.0","id":12})"));
  EXPECT_TRUE(replies->front().close);
}

TEST_F(ManagerTest, RequestsAreNumberedFromOneAndBuiltInOrder) {
  std::vector<outcome> out;
  std::vector<any> requests;
  send(a->id(), out, &requests);
  send(a->id(), out, &requests);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(same(requests[0], R"({"jsonrpc":"2.0","method":"/remote","params":[1,"two"],"id":1})"));
  EXPECT_EQ(requests[1]["id"].to_int64(), 2);
  EXPECT_EQ(m.pending_count(), 2u);

  any notification_sent;
  // A notification has no id and expects no answer, so the pending count stays at the 2 requests
  // sent above. Empty params still go out, as [].
  m.send_notification("/tell", {}, [&](any& message, rpc::send_completion) { notification_sent = message; });
  EXPECT_TRUE(same(notification_sent, R"({"jsonrpc":"2.0","method":"/tell","params":[]})"));
  EXPECT_EQ(m.pending_count(), 2u);
}

// How a response's "error" member becomes the handler's outcome; each response completes
// its request once.
TEST_F(ManagerTest, ResponsesCompleteTheirRequestOnce) {
  // Two strings act as markers in the checks below: "internal error" stands for whatever to_string
  // gives for that code, and a "null" result stands for a null value, which deflates to an empty
  // string.
  struct response_case {
    const char* members;  // after "jsonrpc" and "id"
    error_t code;
    const char* message;
    const char* result;
  };
  // Success depends on whether "error" is missing or null, not on its code. An error object with
  // no code, with the string "7" or with 0 therefore still ends as internal_error, and its message
  // is kept when it has one.
  const std::vector<response_case> cases = {
      {R"("result":true)", error_t::ok, "", "true"},
      {R"("result":{"a":[1]},"error":null)", error_t::ok, "", R"({"a":[1]})"},
      {R"("error":{"code":-32010,"message":"x"})", error_t::network_error, "x", "null"},
      // A failure without a usable code is still a failure.
      {R"("error":{"message":"x"})", error_t::internal_error, "x", "null"},
      {R"("error":{"code":"7"})", error_t::internal_error, "internal error", "null"},
      // The result travels beside the error (a refused creation names the existing object).
      {R"("error":{"code":0,"message":"y"},"result":1)", error_t::internal_error, "y", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    std::vector<outcome> out;
    std::vector<any> requests;
    send(a->id(), out, &requests);
    const std::string id = std::to_string(requests.at(0)["id"].to_int64());
    const std::string response = R"({"jsonrpc":"2.0","id":)" + id + "," + c.members + "}";
    dispatch(response);
    // The first copy removes the pending request, so the second finds nothing. It must leave `out`
    // at one entry and show up only as a log line. Each round gets a new id, which keeps that
    // line's count at 1.
    dispatch(response);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].code, c.code);
    EXPECT_EQ(out[0].message,
              c.message == std::string("internal error") ? to_string(error_t::internal_error) : c.message);
    EXPECT_EQ(json::deflate(out[0].result), c.result == std::string("null") ? "" : c.result);
    EXPECT_EQ(logs.count_ending("unable to find handler for id " + id), 1u);
    EXPECT_TRUE(replies->empty());
  }
  EXPECT_EQ(m.pending_count(), 0u);
}

// Ids are easy to guess: a response from anywhere but the request's own connection is
// dropped, and the request still waits for the right one.
TEST_F(ManagerTest, OnlyTheRequestsConnectionCompletesIt) {
  std::vector<outcome> out;
  std::vector<any> requests;
  send(a->id(), out, &requests);
  const std::string id = std::to_string(requests.at(0)["id"].to_int64());
  const std::string forged = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":"forged"})";
  // The id is right in both attempts; only the place of arrival is wrong, first another connection
  // and then no connection at all. That makes the 2 log lines counted below.
  dispatch(forged, b);
  dispatch(forged, nullptr);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(m.pending_count(), 1u);
  EXPECT_EQ(logs.count_ending("dropping response for id " + id + " that arrived on another connection"), 2u);
  EXPECT_TRUE(replies->empty()) << "a dropped response is not answered";

  // The same id is accepted now, which shows that the two dropped responses did not use up the
  // pending request.
  dispatch(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":"mine"})", a);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].result.text(), "mine");
  EXPECT_EQ(m.pending_count(), 0u);
}

TEST_F(ManagerTest, CloseFailsOnlyThatConnectionsRequestsInIdOrder) {
  std::vector<std::pair<std::string, outcome>> out;
  std::vector<any> requests;
  // The requests belong to a, b and a in turn, so closing a must pick out the first and third and
  // step over the one between them.
  for (const char* owner : {"a", "b", "a"}) {
    // `owner` is captured by value since the loop variable changes; it points to a string literal,
    // so it is still valid when the handler runs after the loop.
    m.send_request(
        "/remote", {}, owner == std::string("a") ? a->id() : b->id(),
        [&out, owner](error_t code, const std::string& message, const any& result) {
          out.push_back({owner, {code, message, result}});
        },
        [&requests](any& request, rpc::send_completion) { requests.push_back(request); });
  }
  m.close(a->id());
  ASSERT_EQ(out.size(), 2u);
  for (const auto& [owner, o] : out) {
    EXPECT_EQ(owner, "a");
    EXPECT_EQ(o.code, error_t::network_error);
    EXPECT_EQ(o.message, "network error");
    EXPECT_TRUE(o.result.is_null());
  }
  // The first close has already removed a's requests, so repeating it must not call their handlers
  // again.
  m.close(a->id());
  EXPECT_EQ(out.size(), 2u);
  // The other connection's request is still answered, on its own connection.
  dispatch(R"({"jsonrpc":"2.0","id":)" + std::to_string(requests[1]["id"].to_int64()) + R"(,"result":5})", b);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].first, "b");
  EXPECT_EQ(out[2].second.result.to_int64(), 5);
  EXPECT_EQ(m.pending_count(), 0u);
}

// The sender reports its failure at once, from inside send_request, and the handler has been told
// by the time that call returns. The request must also leave the pending list then, or the close
// below would fail it a second time.
TEST_F(ManagerTest, FailedSendTellsTheHandlerOnce) {
  std::vector<outcome> out;
  m.send_request(
      "/remote", {}, a->id(),
      [&out](error_t code, const std::string& message, const any& result) {
        out.push_back({code, message, result});
      },
      [](any&, rpc::send_completion done) { done(error_t::write_failed); });
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].code, error_t::write_failed);
  EXPECT_EQ(out[0].message, to_string(error_t::write_failed));
  EXPECT_EQ(m.pending_count(), 0u);
  m.close(a->id());
  EXPECT_EQ(out.size(), 1u);
}

TEST_F(ManagerTest, UnansweredRequestsTimeOut) {
  // The timeout is static and shared by all managers, so the old value is saved here and put back
  // as soon as the three requests are out. Those requests must keep the 30 ms they were sent with
  // for the wait below to end in time.
  const auto saved = manager::request_timeout();
  manager::set_request_timeout(std::chrono::milliseconds(30));
  std::vector<outcome> out;
  std::vector<any> requests;
  send(a->id(), out, &requests);
  send(a->id(), out, &requests);
  send(a->id(), out, &requests);
  manager::set_request_timeout(saved);
  // One is answered in time and must not fail again later.
  dispatch(R"({"jsonrpc":"2.0","id":)" + std::to_string(requests[1]["id"].to_int64()) + R"(,"result":1})");
  // Three outcomes are awaited: the answered request, which is first because dispatch completes it
  // directly, and then the two timeouts, which need the loop to run.
  ASSERT_TRUE(pump_until([&] { return out.size() >= 3; }));
  EXPECT_EQ(out[0].code, error_t::ok);
  EXPECT_EQ(out[1].code, error_t::timeout);
  EXPECT_EQ(out[1].message, to_string(error_t::timeout));
  EXPECT_EQ(out[2].code, error_t::timeout);
  EXPECT_EQ(m.pending_count(), 0u);
  m.close(a->id());
  EXPECT_EQ(out.size(), 3u);
}

// Handlers may dispatch again; each sees its own message's origin, and the outer one comes
// back when the inner dispatch returns.
TEST_F(ManagerTest, OriginFollowsNestedDispatch) {
  auto outer_conn_sender = recording_sender(replies);
  std::vector<std::string> seen;
  // Compared with null and never dereferenced after the dispatch, because the origin it points to
  // belongs to a dispatch that has already returned.
  const manager::origin* during_inner = nullptr;
  m.bind_notification("*", "/inner", 0, [&](const any&) {
    during_inner = m.current_origin();
    seen.push_back("inner");
  });
  m.bind_request("*", "/outer", 0, [&](const any&, rpc::reply_function reply) {
    const manager::origin* before = m.current_origin();
    any inner = parse(R"({"jsonrpc":"2.0","method":"/inner"})");
    manager::origin inner_origin;
    // A sender that would leave a trace in `seen`. The final check expects "inner" alone, which
    // proves both that the notification was not answered and that the outer handler did not end up
    // with the inner sender.
    inner_origin.sender = [&seen](any&, bool) { seen.push_back("inner sender"); };
    m.dispatch("*", inner, inner_origin.sender, inner_origin);
    // Compares pointers, not contents: the outer origin must be the very same object as before the
    // nested dispatch, so a handler may hold on to the pointer across such a call.
    EXPECT_EQ(m.current_origin(), before);
    ASSERT_NE(before, nullptr);
    any note = parse(R"({"result":"via origin"})");
    // Writing through the origin's sender skips the reply function, so the message goes out as it
    // is, without "jsonrpc" or "id", and lands in `replies` ahead of the real answer.
    before->sender(note, false);
    // Rebinding its own path while it runs must not disturb this call.
    m.bind_request("*", "/outer", 0, [](const any&, rpc::reply_function) {});
    any response;
    // Runs after the binding for this path has been replaced, so the handler's captures and its
    // reply function must both outlive the entry they came from.
    reply(response, false);
  });
  EXPECT_EQ(m.current_origin(), nullptr);
  any message = parse(R"({"jsonrpc":"2.0","method":"/outer","id":1})");
  m.dispatch("*", message, outer_conn_sender, manager::origin{{}, outer_conn_sender, {}});
  EXPECT_EQ(m.current_origin(), nullptr);
  EXPECT_NE(during_inner, nullptr);
  EXPECT_EQ(seen, std::vector<std::string>{"inner"});
  ASSERT_EQ(replies->size(), 2u);
  EXPECT_EQ(replies->at(0).response["result"].text(), "via origin");
  EXPECT_TRUE(same(replies->at(1).response, R"({"jsonrpc":"2.0","id":1})"));
}

TEST_F(ManagerTest, PerformanceMarkerTimesEachRequest) {
  // Must be on before the request is sent, as the start line is written at that point. The
  // category is global, so it is switched off again for the tests that follow.
  log::categories::connection_rpc_performance.set_enabled(true);
  std::vector<outcome> out;
  std::vector<any> requests;
  send(a->id(), out, &requests);
  const std::string id = std::to_string(requests.at(0)["id"].to_int64());
  dispatch(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":1})");
  log::categories::connection_rpc_performance.set_enabled(false);
  EXPECT_EQ(logs.count_ending("client(" + id + ") /remote: start", log::info), 1u);
  std::size_t timed = 0;
  for (const auto& line : logs.texts(log::info)) {
    // The elapsed time differs from run to run, so the line is matched up to the number. Note the
    // space in "client (" here, which the start line does not have.
    if (line.find("client (" + id + "): response in ") != std::string::npos) ++timed;
  }
  EXPECT_EQ(timed, 1u);
}

TEST_F(ManagerTest, LoggedMessagesHideSecrets) {
  log::categories::connection_rpc.set_enabled(true);
  m.bind_notification("*", "/login", 1, [](const any&) {});
  dispatch(R"({"jsonrpc":"2.0","method":"/login","params":[{"user":"u","password":"hunter2"}]})");
  log::categories::connection_rpc.set_enabled(false);
  // Guards against an empty success: if nothing were logged, the search for the password would
  // pass as well. Seeing the "user" member proves that the message was logged with just the secret
  // left out.
  bool shown = false;
  for (const auto& line : logs.texts()) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    shown = shown || line.find("\"user\"") != std::string::npos;
  }
  EXPECT_TRUE(shown);
}

// An error code from the project's own category keeps its number, here -32001. One from a foreign
// category, such as io_error, becomes -32006 with a general message, so the platform's number and
// text do not reach the peer.
TEST(RpcErrors, Builders) {
  EXPECT_TRUE(
      same(rpc::make_error(error_t::method_not_found), R"({"error":{"code":-32601,"message":"method not found"}})"));
  const auto ours = make_error_code(error_t::no_memory);
  EXPECT_TRUE(same(rpc::make_error(ours), R"({"error":{"code":-32001,"message":")" + ours.message() + "\"}}"));
  EXPECT_TRUE(same(rpc::make_error(std::make_error_code(std::errc::io_error)),
                   R"({"error":{"code":-32006,"message":"Unknown error"}})"));
  // The request has no "id", and the response must then carry an explicit null id and not leave
  // the member out.
  EXPECT_TRUE(same(rpc::make_error_response(json::inflate(R"({"method":"/x"})"), error_t::invalid_params),
                   R"({"error":{"code":-32602,"message":"invalid params"},"jsonrpc":"2.0","id":null})"));
}

}  // namespace
}  // namespace kavrone::test
