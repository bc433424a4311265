// The directory provider's binding (requests dispatched through the RPC manager into a test
// directory) and its stub (replies read back, no connection). The round trips over a real
// connection are in provider_peer_test.cpp.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavrone/any.h"
#include "kavrone/json.h"
#include "kavrone/rpc.h"
#include "libolvane/directory.h"
#include "libolvane/directory_methods.h"
#include "log_capture.h"
#include "test_providers.h"

namespace olvane {
namespace {

using kavrone::any;
using kavrone::error_t;
namespace dm = directory_methods;

any parse(const std::string& json) { return kavrone::json::inflate(json); }

// The first call creates one directory and binds it; later calls return the same object because
// the static pointer is initialised only once. The tests using it therefore share its calls list
// and must clear that list before checking it.
test::test_directory& bound() {
  static test::test_directory* impl = [] {
    static test::test_directory d;
    directory::provider::bind(&d);
    return &d;
  }();
  return *impl;
}

// Dispatches one request; the one response it got.
any request(const std::string& method, const any& params) {
  // Nothing in here binds a directory, so bound() must have run before the first request. Both
  // binding tests see to that by clearing its calls first.
  any message;
  message["jsonrpc"] = "2.0";
  message["method"] = "/directory/" + method;
  message["params"] = params;
  message["id"] = 1;
  std::vector<any> responses;
  // The callback writes to a local vector whose size is checked as soon as dispatch returns, so
  // the response has to arrive during the dispatch itself.
  kavrone::rpc::manager::shared().dispatch("*", message, [&](any& response, bool) { responses.push_back(response); });
  EXPECT_EQ(responses.size(), 1u) << method;
  // The size check above doesn't end the test, so with no response a null value is returned
  // instead of indexing an empty vector.
  return responses.empty() ? any() : responses[0];
}

// A response in short: its error code, and its result with each user record as name#oid.
std::string summary(const any& response) {
  // A lambda can't name itself, so it is passed in as self to descend through nested arrays: a
  // list of alice and bob inside the result array becomes [["alice#42","bob#43"]]. An object
  // counts as a user record if it has a "table" member; other values stay as they are.
  const auto shorten = [](const any& v, const auto& self) -> any {
    if (v.is_object() && v.is_member("table")) return v["name"].to_string() + "#" + v["oid"].to_string();
    if (!v.is_array()) return v;
    any out = any::array();
    for (const auto& e : v) out.push_back(self(e, self));
    return out;
  };
  // A successful response has no "error" member, and its code then reads as 0. Message and result
  // are appended only when present, so an expected "code=0" with nothing after it also asserts
  // that both are absent.
  std::string out = "code=" + std::to_string(response["error"]["code"].to_int64());
  if (response.is_member("error")) out += " " + response["error"]["message"].to_string();
  if (response.is_member("result")) out += " result=" + kavrone::json::deflate(shorten(response["result"], shorten));
  return out;
}

// Empty elements keep their commas, so "7", "a", "", "" gives "7,a,,". An empty list and a list of
// one empty string both give "".
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : ",") + parts[i];
  return out;
}

TEST(directory_binding, checks_each_parameter_type_before_calling) {
  const std::string alice = kavrone::json::deflate(test::test_directory::alice().to_any());
  struct row {
    const char* method;
    std::string params;
  };
  // One wrong type per checked position, and wrong counts, which the manager refuses.
  const row rows[] = {
      {"create_user", R"(["local", "alice"])"},
      {"delete_user", "[7, " + alice + "]"},
      {"delete_user", R"(["local", []])"},
      {"lookup_users", "[7]"},
      {"lookup_groups", "[null]"},
      {"lookup_user_by_name", R"([5, "alice"])"},
      {"lookup_user_by_name", R"(["local", 5])"},
      {"authenticate_user", R"([true, "alice", "alice-pw"])"},
      {"authenticate_user", R"(["local", {}, "alice-pw"])"},
      {"authenticate_user", R"(["local", "alice", 5])"},
      {"authenticate_user_with_address", R"([1, [127, 0, 0, 1]])"},
      {"authenticate_user_with_address", R"(["local", {"a": 127}])"},
      {"authenticate_user_with_pin", R"([[], "918273"])"},
      {"authenticate_user_with_pin", R"(["local", 918273])"},
      {"lookup_users", "[]"},
      {"authenticate_user", R"(["local", "alice"])"},
  };
  // The directory is shared with the other binding test, so calls recorded there would break the
  // emptiness check at the end.
  bound().calls.clear();
  for (const auto& r : rows) {
    EXPECT_EQ(summary(request(r.method, parse(r.params))), "code=-32602 invalid params") << r.method << r.params;
  }
  // The error code alone wouldn't show that the refusal came before the call; the empty list shows
  // that no request reached the directory.
  EXPECT_TRUE(bound().calls.empty());
}

TEST(directory_binding, converts_parameters_and_builds_responses_as_the_completion_reports) {
  const std::string alice = kavrone::json::deflate(test::test_directory::alice().to_any());
  struct row {
    const char* method;
    std::string params;
    const char* response;
    const char* call;
  };
  // The first row passes 7 as the provider and it arrives as the text "7", while delete_user
  // refuses the same value in the test above. An oid sent as the string "12" is read as the number
  // 12. For "nobody" the lookups succeed without a result member, whereas a failed authentication
  // still carries a user.
  const row rows[] = {
      {"create_user", "[7, " + alice + "]", "code=0", "create_user 7 alice oid=42"},
      {"delete_user", R"(["elsewhere", {"oid": "12", "name": "x"}])", "code=-32016 not exist",
       "delete_user elsewhere x oid=12"},
      {"lookup_users", R"(["local"])", R"(code=0 result=[["alice#42","bob#43"]])", "lookup_users local"},
      {"lookup_users", R"(["nobody"])", "code=0", "lookup_users nobody"},
      {"lookup_groups", R"(["local"])", R"(code=0 result=[["staff","printing"]])", "lookup_groups local"},
      {"lookup_groups", R"(["nobody"])", "code=0", "lookup_groups nobody"},
      {"lookup_user_by_name", R"(["local", "bob"])", R"(code=0 result=["bob#43"])", "lookup_user local bob"},
      {"authenticate_user", R"(["local", "alice", "alice-pw"])", R"(code=0 result=["alice#42"])",
       "authenticate_user local alice"},
      // A failure carries the default user that the completion was given.
      {"authenticate_user", R"(["local", "alice", "wrong"])", R"(code=-32003 bad password result=["#0"])",
       "authenticate_user local alice"},
      {"authenticate_user_with_address", R"(["local", [127, 0, 0, 1]])", R"(code=0 result=["alice#42"])",
       "authenticate_user_with_address local 127.0.0.1"},
      {"authenticate_user_with_pin", R"(["local", "000"])", R"(code=-32020 unknown error result=["#0"])",
       "authenticate_user_with_pin local"},
  };
  for (const auto& r : rows) {
    // Clearing for each row lets the comparison below demand exactly one call, with the converted
    // arguments in its text.
    bound().calls.clear();
    EXPECT_EQ(summary(request(r.method, parse(r.params))), r.response) << r.method << r.params;
    EXPECT_EQ(bound().calls, std::vector<std::string>{r.call});
  }
  // The default user's record is a whole user record.
  const any refused = request("authenticate_user", parse(R"(["local", "bob", "wrong"])"));
  // summary() shortens a user to name#oid, so "#0" in the rows above would hide missing members;
  // here the full record is compared.
  EXPECT_EQ(refused["result"][0], user().to_any());
}

TEST(directory_stub, reads_replies_tolerantly_and_passes_the_answer_beside_a_failure) {
  const any alice = test::test_directory::alice().to_any();
  struct row {
    any result;
    error_t code;
    const char* groups;  // lookup_groups' reading, comma-joined
    const char* users;   // lookup_users'
    const char* one;     // authenticate_user's user
  };
  // The list readers want an array as the first element of the result, and authenticate_user wants
  // a record there. So [[7, "a", null, {}]] gives four group names, two of them empty, and four
  // default users, but only a default single user. With a bare record first, as in the "x" row,
  // the lists are empty and the user is x#12.
  const row rows[] = {
      {parse("[[]]"), error_t::not_exist, "", "", "#0"},
      {parse(R"([[7, "a", null, {}]])"), error_t::ok, "7,a,,", "#0,#0,#0,#0", "#0"},
      {parse(R"("text")"), error_t::ok, "", "", "#0"},
      {parse(R"([{"name": "x", "oid": "12"}])"), error_t::ok, "", "", "x#12"},
      {any(), error_t::network_error, "", "", "#0"},
      {parse("[[" + kavrone::json::deflate(alice) + "]]"), error_t::ok, "", "alice#42", "#0"},
      {parse("[" + kavrone::json::deflate(alice) + "]"), error_t::bad_password, "", "", "alice#42"},
  };
  const auto name_of = [](const user& u) { return u.name() + "#" + std::to_string(u.oid); };
  for (const auto& r : rows) {
    SCOPED_TRACE(kavrone::json::deflate(r.result));
    // No row expects "-", so a callback that never ran can be told apart from one that was given
    // an empty list.
    std::string groups = "-", users = "-", one = "-";
    dm::lookup_groups::read_reply(r.code, "m", r.result, [&](error_t code, const std::vector<std::string>& list) {
      EXPECT_EQ(code, r.code);
      groups = join(list);
    });
    dm::lookup_users::read_reply(r.code, "m", r.result, [&](error_t code, const std::vector<user>& list) {
      EXPECT_EQ(code, r.code);
      std::vector<std::string> names;
      for (const auto& u : list) names.push_back(name_of(u));
      users = join(names);
    });
    dm::authenticate_user::read_reply(r.code, "m", r.result, [&](error_t code, const user& u) {
      EXPECT_EQ(code, r.code);
      one = name_of(u);
    });
    EXPECT_EQ(groups, r.groups);
    EXPECT_EQ(users, r.users);
    EXPECT_EQ(one, r.one);
  }
}

TEST(directory_stub, without_a_connection_every_call_fails_at_once) {
  // The capture has to exist before the stub is made, because the unknown scheme is logged during
  // construction.
  kavrone::test::log_capture logs;
  const auto d = make_directory_stub(kavrone::uri("nowhere://host:1/msgpackrpc"));
  ASSERT_TRUE(d);
  EXPECT_TRUE(logs.contains("unable to build connection using scheme 'nowhere'"));
  std::vector<error_t> codes;
  const auto done = [&](error_t code) { codes.push_back(code); };
  const auto users = [&](error_t code, const std::vector<user>& list) {
    EXPECT_TRUE(list.empty());
    codes.push_back(code);
  };
  const auto groups = [&](error_t code, const std::vector<std::string>& list) {
    EXPECT_TRUE(list.empty());
    codes.push_back(code);
  };
  const auto one = [&](error_t code, const user& u) {
    // A failed call still passes a user, equal in all its written members to a default one.
    EXPECT_EQ(u.to_any(), user().to_any());
    codes.push_back(code);
  };
  const user alice = test::test_directory::alice();
  d->create_user("local", alice, done);
  d->delete_user("local", alice, done);
  d->lookup_users("local", users);
  d->lookup_groups("local", groups);
  d->lookup_user("local", "alice", one);
  d->authenticate_user("local", "alice", "alice-pw", one);
  d->authenticate_user_with_address("local", kavrone::ip::address::v4_loopback(), one);
  d->authenticate_user_with_pin("local", "918273", one);
  // One code for each of the eight calls above, in place as soon as the last call returns: the
  // completions run inside the calls, and none is dropped or run twice.
  EXPECT_EQ(codes, std::vector<error_t>(8, error_t::network_error));
  EXPECT_EQ(logs.count_ending("no connection"), 8u);
}

}  // namespace
}  // namespace olvane
