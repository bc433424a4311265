// The print provider's binding and stub (the round trips over a real connection are in
// provider_peer_test.cpp), and the source of a print job: its URL and the user name it shows.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavrone/any.h"
#include "kavrone/json.h"
#include "kavrone/rpc.h"
#include "libolvane/print.h"
#include "libolvane/print_methods.h"
#include "libolvane/vocabulary.h"
#include "log_capture.h"
#include "test_providers.h"

namespace olvane {
namespace {

using kavrone::any;
using kavrone::error_t;
namespace pm = print_methods;

any parse(const std::string& json) { return kavrone::json::inflate(json); }

// The provider is bound on the first call and the same instance is returned afterwards. Both
// objects are static, so the bound pointer stays valid until the program ends. A test has to call
// this before request(), or nothing need be bound when the message is dispatched.
test::test_printers& bound() {
  static test::test_printers* impl = [] {
    static test::test_printers p;
    print::provider::bind(&p);
    return &p;
  }();
  return *impl;
}

// Sends one call through the dispatcher within the process, without a connection. The responses
// are read as soon as dispatch returns, so the answer has to come during that call, and exactly
// one is expected.
any request(const std::string& method, const any& params) {
  any message;
  message["jsonrpc"] = "2.0";
  message["method"] = "/print/" + method;
  message["params"] = params;
  message["id"] = 1;
  std::vector<any> responses;
  kavrone::rpc::manager::shared().dispatch("*", message, [&](any& response, bool) { responses.push_back(response); });
  EXPECT_EQ(responses.size(), 1u) << method;
  return responses.empty() ? any() : responses[0];
}

// Error code and message, and the names and oids of the printers in result[0].
std::string summary(const any& response) {
  // A response without an error has no such member, and reading through it converts to zero; that
  // is how success becomes "code=0".
  std::string out = "code=" + std::to_string(response["error"]["code"].to_int64());
  if (response.is_member("error")) out += " " + response["error"]["message"].to_string();
  // An empty printer list leaves the result out altogether, so the second row of the table expects
  // "code=0" and nothing after it.
  if (response.is_member("result")) {
    out += " result=";
    for (const auto& p : response["result"][0]) out += p["name"].to_string() + "#" + p["oid"].to_string() + ",";
  }
  return out;
}

std::string names(const std::vector<service>& printers) {
  std::string out;
  for (const auto& p : printers) out += p.name + "#" + std::to_string(p.oid) + ",";
  return out;
}

TEST(print_binding, answers_lookup_and_print_and_refuses_what_is_not_a_printer_record) {
  const std::string lobby = kavrone::json::deflate(test::test_printers::make_printer(501, "Lobby").to_any());
  struct row {
    const char* method;
    std::string params;
    bool empty;  // the provider has no printers
    const char* response;
    std::vector<std::string> calls;
  };
  // The refused requests expect no calls: the parameters are checked before the provider is
  // reached. A printer called "jammed" does reach it and fails there, so that row has both an
  // error and a call. Its oid arrives as the string "7" and is read as 7.
  const row rows[] = {
      {"lookup", "[]", false, "code=0 result=Lobby#501,Office#502,", {"printers"}},
      {"lookup", "[]", true, "code=0", {"printers"}},
      {"print", "[" + lobby + "]", false, "code=0", {"print Lobby oid=501"}},
      {"print", R"([{"oid": "7", "name": "jammed"}])", false, "code=-32012 component failure", {"print jammed oid=7"}},
      {"print", R"(["Lobby"])", false, "code=-32602 invalid params", {}},
      {"print", "[" + lobby + ", " + lobby + "]", false, "code=-32602 invalid params", {}},
      {"print", "[]", false, "code=-32602 invalid params", {}},
      {"lookup", "[1]", false, "code=-32602 invalid params", {}},
  };
  for (const auto& r : rows) {
    // The provider is shared by all rows, so its record of calls and its emptiness are set anew
    // each time.
    bound().calls.clear();
    bound().empty = r.empty;
    EXPECT_EQ(summary(request(r.method, parse(r.params))), r.response) << r.method << r.params;
    EXPECT_EQ(bound().calls, r.calls) << r.method << r.params;
  }
  // The instance outlives this test, so a later user must find its printers there again.
  bound().empty = false;
}

TEST(print_stub, reads_the_printer_list_tolerantly_and_passes_it_beside_a_failure) {
  const std::string lobby = kavrone::json::deflate(test::test_printers::make_printer(501, "Lobby").to_any());
  struct row {
    std::string result;
    error_t code;
    const char* printers;
  };
  // The list of printers is the first element of the result, so a good reply has two levels of
  // brackets. A reply one level short, an object or null gives no printers, yet the code is handed
  // on unchanged; a failure, in turn, does not suppress printers that can be read.
  const row rows[] = {
      {"[[" + lobby + R"(, {"oid": "9", "name": "x"}]])", error_t::ok, "Lobby#501,x#9,"},
      {"[[" + lobby + "]]", error_t::component_failure, "Lobby#501,"},
      {"[[]]", error_t::ok, ""},
      {R"({"a": [[1]]})", error_t::ok, ""},
      {"[" + lobby + "]", error_t::unexpected, ""},
      {"null", error_t::network_error, ""},
  };
  for (const auto& r : rows) {
    // The count is compared right after read_reply returns, so the callback must run once and
    // within the call.
    int calls = 0;
    pm::lookup::read_reply(r.code, "m", parse(r.result), [&](error_t code, const std::vector<service>& printers) {
      ++calls;
      EXPECT_EQ(code, r.code);
      EXPECT_EQ(names(printers), r.printers) << r.result;
    });
    EXPECT_EQ(calls, 1);
  }
}

TEST(print_stub, without_a_connection_both_calls_fail_at_once) {
  kavrone::test::log_capture logs;
  const auto p = make_print_stub(kavrone::uri("nowhere://host:1/msgpackrpc"));
  ASSERT_TRUE(p);
  std::vector<error_t> codes;
  // No loop is run in this test, so both callbacks have to come before their calls return. Having
  // no connection is reported through them, while making the stub itself succeeds.
  p->printers([&](error_t code, const std::vector<service>& printers) {
    EXPECT_TRUE(printers.empty());
    codes.push_back(code);
  });
  p->print(test::test_printers::make_printer(501, "Lobby"), [&](error_t code) { codes.push_back(code); });
  EXPECT_EQ(codes, std::vector<error_t>(2, error_t::network_error));
  EXPECT_EQ(logs.count_ending("no connection"), 2u);
}

// --- source -----------------------------------------------------------------------------

user named(const std::string& name, const std::string& domain, const std::vector<std::string>& tags) {
  user u("local", domain, name, name, "guid-" + name);
  // The tags go in through the vocabulary that the whole process shares. That is why the test
  // which needs "$guest" to be unknown resets it before it builds its user.
  any list = any::array();
  for (const auto& t : tags) list.push_back(t);
  u.tags = tag_vocabulary::instance().from_any(list);
  return u;
}

TEST(print_source, url_names_the_user_escaped_or_system_for_a_guest_at_the_address) {
  struct row {
    const char* name;
    std::vector<std::string> tags;
    const char* address;
    const char* user;  // of the URL
    const char* host;
  };
  // Only the exact tag "$guest" makes a guest; "$guests" does not. In "50%/x:y" the percent sign
  // becomes %25, the slash %2F and the colon %3A, so none of them can be taken for a delimiter.
  const row rows[] = {
      {"user_1", {}, "10.10.10.1", "user_1", "10.10.10.1"},
      {"user_1", {"staff", "$guest"}, "10.10.10.1", "SYSTEM", "10.10.10.1"},
      {"user_1", {"$guests"}, "10.10.10.1", "user_1", "10.10.10.1"},
      {"John Smith", {}, "192.168.1.20", "John%20Smith", "192.168.1.20"},
      {"a@b.example", {}, "10.0.0.1", "a%40b.example", "10.0.0.1"},
      {"50%/x:y", {}, "10.0.0.1", "50%25%2Fx%3Ay", "10.0.0.1"},
  };
  for (const auto& r : rows) {
    const print::source s{named(r.name, "", r.tags), kavrone::ip::address(r.address)};
    const kavrone::uri url = s.url();
    EXPECT_EQ(url.scheme, "fingerprint") << r.name;
    EXPECT_EQ(url.user, r.user) << r.name;
    EXPECT_EQ(url.host, r.host) << r.name;
    // The user is already escaped at this point, and the text must not escape it again: "50%25"
    // stays so and does not become "50%2525".
    EXPECT_EQ(url.to_string(), std::string("fingerprint://") + r.user + "@" + r.host) << r.name;
  }
  // An IPv6 address goes in as its text, without brackets: the URL is what the parser makes
  // of that, which is no URI at all.
  const print::source v6{named("user_1", "", {}), kavrone::ip::address("fe80::1")};
  EXPECT_EQ(v6.url(), kavrone::uri("fingerprint://user_1@fe80::1"));
  EXPECT_EQ(v6.url().scheme, "");
}

TEST(print_source, nobody_is_a_guest_before_the_guest_tag_is_named_and_asking_does_not_name_it) {
  auto& vocabulary = tag_vocabulary::instance();
  // Earlier tests in the same process may have named the guest tag. The user is built after the
  // reset, so its tags belong to the new vocabulary.
  vocabulary.reset_for_testing();
  const print::source s{named("user_1", "", {"staff"}), kavrone::ip::address("10.10.10.1")};
  EXPECT_EQ(s.url().user, "user_1");
  // This has to follow url(), as it shows that the question about guests added no tag.
  EXPECT_EQ(vocabulary.find("$guest"), nullptr);
}

TEST(print_source, user_name_adds_a_domain_when_there_is_one) {
  const kavrone::ip::address at("10.10.10.1");
  // The outer parentheses are needed because the preprocessor does not see braces as grouping and
  // would split the macro's arguments at the commas inside them.
  EXPECT_EQ((print::source{named("user_1", "", {}), at}.user_name()), "user_1");
  EXPECT_EQ((print::source{named("user_1", "corp.example", {}), at}.user_name()), "user_1@corp.example");
  // A guest keeps its own name here: only the URL says SYSTEM.
  EXPECT_EQ((print::source{named("user_1", "", {"$guest"}), at}.user_name()), "user_1");
}

}  // namespace
}  // namespace olvane
