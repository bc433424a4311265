// The object lists driven through the HTTP server's routing, on an in-memory database the
// test fills through the executor and a spool folder of its own.

#include "rest.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "executor.h"
#include "kavrone/database.h"
#include "kavrone/http_server.h"
#include "kavrone/json.h"
#include "kavrone/logical_clock.h"
#include "libolvane/class_setup.h"
#include "libolvane/settings.h"
#include "log_capture.h"
#include "peer_process.h"

namespace {

namespace http = kavrone::http;
namespace db = kavrone::database;
using kavrone::error_t;

// One line, so that curl without the header shows why it got nothing.
const std::string unauthorized_body = "an API-Key header with the key olvaned has (OLVANE_API_KEY) is needed\n";

// One reply, copied out while the handler's callback runs so that a test can look at it
// afterwards. A status of 0 means that no reply was taken: no binding matched, or the handler did
// not answer.
struct answer {
  int status = 0;
  http::header_map headers;
  std::string body;
  bool close = false;
};

// The key the tests present is the built-in default, so it fits only while OLVANE_API_KEY is
// unset; SetUpTestSuite unsets it before the lists are bound.
const std::string api_key(olvane::settings::api_key_default);

// One database, spool folder and set of bindings serve every test of the suite. The tests only
// send requests and never change the records, so they can run in any order or alone.
class RestLists : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ::unsetenv("OLVANE_API_KEY");
    auto& manager = db::manager::instance();
    // The manager is shared by the whole process, so it is closed before it is opened again on an
    // in-memory database, which starts empty.
    manager.close();
    ASSERT_TRUE(manager.open(":memory:"));
    ASSERT_EQ(olvane::setup_database(), error_t::ok);
    kavrone::logical_clock::instance().force_reinitialize(100);
    spool = std::make_unique<kavrone::test::temp_dir>("rest-lists-");
    relays = std::make_shared<server::rest::document_relays>();
    // Cleared first, so that call() can resolve only to what bind_lists adds. The fixture keeps
    // its own pointer to the relays, which lets a test count them after a request.
    http::server::instance().clear_bindings();
    server::rest::bind_lists({spool->path(), relays});

    service = create(R"({"table":"service","name":"Front Desk","type":["_ipp","_tcp"],"port":631})");
    user = create(R"({"table":"user","provider":"olvane","domain":"","name":"ann","display_name":"Ann","guid":"g1"})");
    configuration = create(R"({"table":"configuration","admin_password_hash":"hash-that-stays-home"})");
    kavrone::any job = kavrone::json::inflate(
        R"({"table":"job","provider":"system","dest":1,"source":{"address":[127,0,0,1]},"filename":"doc.pdf",)"
        R"("options":{"format":"application/pdf"}})");
    // The user's oid is known only once its record is made, so it cannot stand in the JSON text
    // above.
    job["source"]["oid"] = user;
    local_job = create(job);
    // Held by an agent that no stored agent service announces.
    job["filename"] = "elsewhere.pdf";
    job["resource"] = "ipp://10.9.9.9:9631/jobs/5";
    remote_job = create(job);
    // The letters run in a cycle of 26, so a range that starts one byte off gives a different
    // body: byte 900 is 'Q' (900 % 26 = 16), byte 901 is 'R'.
    for (int i = 0; i < 1000; ++i) document.push_back(static_cast<char>('A' + i % 26));
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // whole file is on disk before the first request.
    std::ofstream(spool->path() + "/doc.pdf", std::ios::binary) << document;
  }
  // Undoes the set-up with the bindings first, so that no handler can still be resolved once the
  // relays, the database and the spool folder are gone.
  static void TearDownTestSuite() {
    http::server::instance().clear_bindings();
    relays.reset();
    db::manager::instance().close();
    spool.reset();
  }

  // Stores a record and returns its oid. The executor is built on the first call, which comes
  // after the database is open. The callback writes to a local variable, so it must run before
  // create_object returns; if it did not, the oid would still be 0 and the check below would fail.
  static std::uint64_t create(const kavrone::any& record) {
    static server::executor writer;
    std::uint64_t made = 0;
    writer.create_object(record, [&](error_t s, std::uint64_t oid, std::uint64_t) {
      EXPECT_EQ(s, error_t::ok);
      made = oid;
    });
    EXPECT_NE(made, 0u);
    return made;
  }
  // Parses the text first. Without this overload a literal would turn into a string value instead
  // of the object it describes.
  static std::uint64_t create(const char* text) { return create(kavrone::json::inflate(text)); }

  // One request through the routing; exactly one reply is expected.
  static answer call(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
                     http::method_t method = http::method_t::get) {
    auto request = std::make_shared<http::message>();
    request->kind = http::message::request_kind;
    request->method = method;
    EXPECT_TRUE(request->uri.assign("http://127.0.0.1:9629" + target));
    // Headers from the caller are added after this Host. The redirect test passes a Host of its
    // own and expects that later one to be used.
    request->add_header("Host", "127.0.0.1:9629");
    for (const auto& [name, value] : headers) request->add_header(name, value);
    answer a;
    int replies = 0;
    http::binding* b = http::server::instance().resolve(request);
    if (b == nullptr || !b->request_handler) {
      ADD_FAILURE() << "no binding for " << target;
      return a;
    }
    // The callback holds references to locals of this function, so the handler has to answer
    // before it returns. The count catches both a missing and a second reply.
    b->request_handler(*request, [&](http::message& response, bool close) {
      ++replies;
      // Has to come before the copies below, so that the answer holds the headers as prepare()
      // leaves them.
      response.prepare();
      a.status = static_cast<int>(response.status);
      a.headers = response.headers;
      a.body.assign(reinterpret_cast<const char*>(response.body.data()), response.body.size());
      a.close = close;
    });
    EXPECT_EQ(replies, 1) << target;
    return a;
  }
  // "(none)" keeps an absent header apart from an empty one, and lets a table row expect absence
  // with a plain string.
  static std::string header(const answer& a, std::string_view name) {
    const auto found = a.headers.find(name);
    return found == a.headers.end() ? std::string("(none)") : std::string(found->second);
  }

  static inline std::unique_ptr<kavrone::test::temp_dir> spool;
  static inline std::shared_ptr<server::rest::document_relays> relays;
  static inline std::uint64_t service = 0, user = 0, configuration = 0, local_job = 0, remote_job = 0;
  static inline std::string document;
};

TEST(RestPaths, PathToOidTakesTheLeadingDigitsOfTheSecondSegment) {
  // 0 doubles as "no oid", so "/blob/0" cannot be told from a bad path. Digits end at the first
  // other character (12ab gives 12), a trailing slash is allowed, but a third segment spoils the
  // path. The largest 64-bit value passes, and one more gives 0 instead of wrapping.
  const std::pair<const char*, std::uint64_t> rows[] = {
      {"http://h/", 0},         {"http://h/blob", 0},       {"http://h/blob/1", 1},
      {"http://h/blob/a", 0},   {"http://h/blob/1/a", 0},   {"http://h/blob/12ab", 12},
      {"http://h/blob/0", 0},   {"http://h/blob/1/", 1},    {"http://h/blob/18446744073709551615", 18446744073709551615u},
      {"http://h/blob/18446744073709551616", 0},
  };
  for (const auto& [text, oid] : rows) {
    kavrone::uri u;
    ASSERT_TRUE(u.assign(text));
    EXPECT_EQ(server::rest::path_to_oid(u), oid) << text;
  }
}

TEST(RestPaths, RangesFollowTheHttpRules) {
  using r = server::rest::byte_range;
  // Both ends are inclusive, and they stay 0 unless the kind is partial. For 1000 bytes the last
  // valid offset is 999, so 10-5000 is cut to 10-999, while a start of 1000 or an end before the
  // start is unsatisfiable. Forms that are not one plain "first-last" pair, and numbers that
  // overflow, count as no range at all.
  struct row {
    const char* header;
    r::kind_t kind;
    std::uint64_t first, last;
  } rows[] = {
      {"bytes=0-99", r::partial, 0, 99},      {"bytes=999-999", r::partial, 999, 999},
      {"bytes=0-999", r::partial, 0, 999},    {"bytes=0-1000", r::partial, 0, 999},
      {"bytes=10-5000", r::partial, 10, 999}, {"bytes=1000-1000", r::unsatisfiable, 0, 0},
      {"bytes=5-4", r::unsatisfiable, 0, 0},  {"bytes=0-", r::whole, 0, 0},
      {"bytes=-5", r::whole, 0, 0},           {"bytes=0-1,4-5", r::whole, 0, 0},
      {"bytes=a-b", r::whole, 0, 0},          {"bytes=+1-5", r::whole, 0, 0},
      {"bytes=0-99999999999999999999", r::whole, 0, 0},
      {"0-99", r::whole, 0, 0},
  };
  for (const auto& row : rows) {
    const r got = server::rest::choose_range(row.header, 1000);
    EXPECT_EQ(got.kind, row.kind) << row.header;
    EXPECT_EQ(got.first, row.first) << row.header;
    EXPECT_EQ(got.last, row.last) << row.header;
  }
  // An empty document has no byte 0, so even the smallest range starts past its end.
  EXPECT_EQ(server::rest::choose_range("bytes=0-0", 0).kind, r::unsatisfiable);
}

TEST_F(RestLists, AcceptPathAndKeyDecideTheReply) {
  kavrone::test::log_capture log;
  const std::string json = "application/json";
  const std::string s = "/services/" + std::to_string(service);
  // An empty accept sends no Accept header, and key says whether API-Key is sent. The first listed
  // type that is known decides, and a type with a parameter is not matched. Without the key a JSON
  // list answers 401 but a single object 400.
  struct row {
    std::string target;
    std::string accept;
    bool key;
    int status;
  } rows[] = {
      {"/services", json, true, 200},
      {"/services/", json, true, 200},
      {s, json, true, 200},
      {"/services/" + std::to_string(service) + "ab", json, true, 200},
      {"/services", json + ", text/html", true, 200},
      {"/services", "text/html, " + json, true, 404},  // blanks are not trimmed: text/html wins
      {"/services", "text/html," + json, true, 404},
      {"/services", json + ";q=0.9", true, 400},
      {"/services", "image/png", true, 404},
      {"/services", "", true, 404},
      {"/services/1/x", json, true, 400},
      {"/services/abc", json, true, 400},
      {"/services/0", json, true, 400},
      {"/services/999999", json, true, 400},
      {"/services", json, false, 401},
      {s, json, false, 400},
      {"/hosts/" + std::to_string(service), "text/html", false, 400},  // no host of that oid
      {"/users/" + std::to_string(user), "*/*", false, 404},
  };
  for (const auto& row : rows) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!row.accept.empty()) headers.emplace_back("Accept", row.accept);
    if (row.key) headers.emplace_back("API-Key", api_key);
    const answer a = call(row.target, headers);
    EXPECT_EQ(a.status, row.status) << row.target << " " << row.accept;
    EXPECT_TRUE(a.close) << row.target;
    if (row.status == 404) {
      EXPECT_EQ(a.body, "Not found");
    }
    if (row.status == 401) {
      EXPECT_EQ(a.body, unauthorized_body) << row.target;
      EXPECT_EQ(header(a, "Content-Type"), "text/plain") << row.target;
    }
  }
  // The two path messages differ by a colon, so the log tells an extra segment from an oid without
  // digits although both answer 400.
  EXPECT_TRUE(log.contains("unable to accept application/json;q=0.9"));
  EXPECT_TRUE(log.contains("bad resource /services/1/x"));
  EXPECT_TRUE(log.contains("bad resource: /services/abc"));
}

TEST_F(RestLists, JsonListsAreArraysWithSecretsHidden) {
  const answer a = call("/configurations", {{"Accept", "application/json"}, {"API-Key", api_key}});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(header(a, "Content-Type"), "application/json");
  EXPECT_EQ(header(a, "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(header(a, "Expires"), "-1");
  EXPECT_EQ(header(a, "Content-Length"), std::to_string(a.body.size()));
  // Searches the whole body, so the hash may not turn up under another field either.
  EXPECT_EQ(a.body.find("hash-that-stays-home"), std::string::npos);
  const kavrone::any list = kavrone::json::inflate(a.body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["admin_password_hash"].to_string(), "***");
  EXPECT_EQ(list[0]["oid"].to_uint64(), configuration);
  EXPECT_EQ(list[0]["table"].to_string(), "configuration");

  // An empty table is [], not null.
  EXPECT_EQ(call("/rules", {{"Accept", "application/json"}, {"API-Key", api_key}}).body, "[]");
  // A wrong key of the right length fails as a missing one does.
  std::string wrong = api_key;
  // Always changes the key and keeps its length: a final 'A' becomes 'B', any other character
  // becomes 'A'.
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  const answer refused = call("/rules", {{"Accept", "application/json"}, {"API-Key", wrong}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, unauthorized_body);
}

TEST_F(RestLists, PrettyOnlyForTrueInAnyCase) {
  const std::vector<std::pair<std::string, std::string>> h = {{"Accept", "application/json"}, {"API-Key", api_key}};
  // JSON escapes line breaks inside strings, so a raw one can only come from the indented layout.
  EXPECT_NE(call("/services?pretty=TRUE", h).body.find('\n'), std::string::npos);
  EXPECT_EQ(call("/services?pretty=1", h).body.find('\n'), std::string::npos);
}

TEST_F(RestLists, AServiceViewRedirectsIntoTheWebApplication) {
  // No Accept and no key are sent: the redirect needs neither. It takes host and port from the
  // Host header, switches to https, keeps the query and adds the oid, so /services/7?lang=de leads
  // to /?lang=de&service=7 on that host.
  const answer a = call("/services/" + std::to_string(service) + "?lang=de", {{"Host", "print.example:9629"}});
  EXPECT_EQ(a.status, 301);
  // The URI printer leaves the root path's lone "/" out; browsers put it back.
  const std::string location = header(a, "Location");
  EXPECT_TRUE(location == "https://print.example:9629/?lang=de&service=" + std::to_string(service) ||
              location == "https://print.example:9629?lang=de&service=" + std::to_string(service))
      << location;
}

TEST_F(RestLists, JobDocumentsWholeRangedAndRefused) {
  const std::string path = "/jobs/" + std::to_string(local_job);
  const std::pair<std::string, std::string> key{"API-Key", api_key};
  // A null range sends no Range header. The range 900-5000 is cut at the last byte, so 100 bytes
  // come back as "900-999/1000"; a refused range has no body but still names the full size.
  struct row {
    const char* range;
    int status;
    std::string body;
    const char* content_range;
  } rows[] = {
      {nullptr, 200, document, "(none)"},
      {"bytes=0-99", 206, document.substr(0, 100), "bytes 0-99/1000"},
      {"bytes=900-5000", 206, document.substr(900), "bytes 900-999/1000"},
      {"bytes=0-", 200, document, "(none)"},
      {"bytes=1000-1001", 416, "", "bytes */1000"},
      {"bytes=7-3", 416, "", "bytes */1000"},
  };
  for (const auto& row : rows) {
    std::vector<std::pair<std::string, std::string>> headers = {key};
    if (row.range) headers.emplace_back("Range", row.range);
    const answer a = call(path, headers);
    const char* shown = row.range ? row.range : "(no range)";
    EXPECT_EQ(a.status, row.status) << shown;
    EXPECT_EQ(a.body, row.body) << shown;
    EXPECT_EQ(header(a, "Content-Range"), row.content_range) << shown;
    // The length is that of the part sent, not of the document: 100 for bytes=0-99. Unlike the
    // list replies, these leave the connection open, refused ranges included.
    EXPECT_EQ(header(a, "Content-Length"), std::to_string(row.body.size())) << shown;
    EXPECT_FALSE(a.close) << shown;
    EXPECT_EQ(header(a, "Accept-Ranges"), "bytes");
  }
  // The type comes from options.format in the job's record.
  EXPECT_EQ(header(call(path, {key}), "Content-Type"), "application/pdf");

  // A preflight gets the cross-origin headers and no body, without a key.
  const answer options = call(path, {}, http::method_t::options);
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.body, "");
  EXPECT_EQ(header(options, "Access-Control-Allow-Headers"), "Range");
  EXPECT_FALSE(options.close);

  // Documents need the key.
  const answer anonymous = call(path);
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, unauthorized_body);
  EXPECT_EQ(header(anonymous, "Content-Length"), std::to_string(unauthorized_body.size()));
  // OPTIONS on the list asking for JSON goes through the key check as GET does.
  EXPECT_EQ(call("/jobs", {{"Accept", "application/json"}}, http::method_t::options).status, 401);
}

TEST_F(RestLists, ADocumentOfAnUnknownAgentIsNotRelayed) {
  const answer a = call("/jobs/" + std::to_string(remote_job), {{"API-Key", api_key}});
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(header(a, "Access-Control-Expose-Headers"), "Accept-Ranges, Content-Encoding, Content-Length, Content-Type");
  EXPECT_EQ(header(a, "Content-Length"), "0");
  EXPECT_TRUE(a.close);
  EXPECT_EQ(relays->size(), 0u);
}

}  // namespace
