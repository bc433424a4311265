#include "kavrone/uri.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kavrone/format.h"
#include "peer_process.h"

namespace {

using kavrone::uri;
using Params = std::unordered_map<std::string, std::string>;

// The lines a python3 script prints for the inputs, which it gets as its arguments; nothing
// when python3 cannot be run.
std::optional<std::vector<std::string>> python_lines(const char* script, const std::vector<std::string>& inputs) {
  std::vector<std::string> argv = {"python3", "-c", script};
  argv.insert(argv.end(), inputs.begin(), inputs.end());
  std::string out;
  try {
    out = kavrone::test::run_peer(argv);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::vector<std::string> lines;
  std::istringstream stream(out);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

struct parse_case {
  const char* text;
  const char* scheme;
  const char* user;
  const char* password;
  const char* host;
  int port;
  const char* path;
  const char* query;
  Params parameters;
  const char* printed;
};

const std::vector<parse_case> parse_cases = {
    {"msgpackrpc+wss://192.0.2.7:9629/msgpackrpc?x=1&y=2#frag", "msgpackrpc+wss", "", "", "192.0.2.7", 9629,
     "/msgpackrpc", "x=1&y=2", {{"x", "1"}, {"y", "2"}}, "msgpackrpc+wss://192.0.2.7:9629/msgpackrpc?x=1&y=2"},
    {"ipp://printhost:631/printers/x", "ipp", "", "", "printhost", 631, "/printers/x", "", {},
     "ipp://printhost:631/printers/x"},
    {"http://alice:s3cret@h/p", "http", "alice", "s3cret", "h", 80, "/p", "", {}, "http://alice:s3cret@h:80/p"},
    {"http://alice@h/p", "http", "alice", "", "h", 80, "/p", "", {}, "http://alice@h:80/p"},
    // The user information splits at its first ":" only, empty pieces kept; a password
    // without a user name is not printed.
    {"http://a:b:c@h/", "http", "a", "b:c", "h", 80, "/", "", {}, "http://a:b:c@h:80"},
    {"http://a::b@h/", "http", "a", ":b", "h", 80, "/", "", {}, "http://a::b@h:80"},
    {"http://a:@h/", "http", "a", "", "h", 80, "/", "", {}, "http://a@h:80"},
    {"http://:b@h/", "http", "", "b", "h", 80, "/", "", {}, "http://h:80"},
    {"wss://h", "wss", "", "", "h", 443, "/", "", {}, "wss://h:443"},
    {"https://h", "https", "", "", "h", 443, "/", "", {}, "https://h:443"},
    {"http://h", "http", "", "", "h", 80, "/", "", {}, "http://h:80"},
    {"ws://h/", "ws", "", "", "h", 80, "/", "", {}, "ws://h:80"},
    {"HTTP://h/", "HTTP", "", "", "h", 0, "/", "", {}, "HTTP://h"},
    {"jsonrpc+wss://h/", "jsonrpc+wss", "", "", "h", 0, "/", "", {}, "jsonrpc+wss://h"},
    {"ws://h:/", "ws", "", "", "h", 0, "/", "", {}, "ws://h"},
    {"ws://h/a//b/", "ws", "", "", "h", 80, "/a//b/", "", {}, "ws://h:80/a/b"},
    {"ws://[::1]:8080/a%20b", "ws", "", "", "::1", 8080, "/a b", "", {}, "ws://[::1]:8080/a%20b"},
    {"wss://[::1]:9629/msgpackrpc", "wss", "", "", "::1", 9629, "/msgpackrpc", "", {},
     "wss://[::1]:9629/msgpackrpc"},
    {"http://[fe80::1]/", "http", "", "", "fe80::1", 80, "/", "", {}, "http://[fe80::1]:80"},
    {"ws://h/?a=1&a=2&b", "ws", "", "", "h", 80, "/", "a=1&a=2&b", {{"a", "2"}}, "ws://h:80?a=1&a=2&b"},
    {"ws://h/?a&a=&=b&a=b=c&&c=3", "ws", "", "", "h", 80, "/", "a&a=&=b&a=b=c&&c=3", {{"c", "3"}},
     "ws://h:80?a&a=&=b&a=b=c&&c=3"},
    // The query stays as written; the path is decoded per segment, "+" kept.
    {"http://h/a%2Fb/c+d?q=%20x+y", "http", "", "", "h", 80, "/a/b/c+d", "q=%20x+y", {{"q", "%20x+y"}},
     "http://h:80/a/b/c%2Bd?q=%20x+y"},
    {"http://h%41st/", "http", "", "", "hAst", 80, "/", "", {}, "http://hAst:80"},
    {"notification://local", "notification", "", "", "local", 0, "/", "", {}, "notification://local"},
    {"file:///etc/hosts", "file", "", "", "", 0, "/etc/hosts", "", {}, "file:///etc/hosts"},
    // A request target: no scheme, no host.
    {"/a/b?x=1", "", "", "", "", 0, "/a/b", "x=1", {{"x", "1"}}, "/a/b?x=1"},
    {"/", "", "", "", "", 0, "/", "", {}, "/"},
    {"/ping", "", "", "", "", 0, "/ping", "", {}, "/ping"},
    {"/a//b/", "", "", "", "", 0, "/a//b/", "", {}, "/a/b"},
    {"/./x/../Az09-._~", "", "", "", "", 0, "/./x/../Az09-._~", "", {}, "/./x/../Az09-._~"},
    {"//h:5/a", "", "", "", "h", 5, "/a", "", {}, "//h:5/a"},
    {"http://h:070000/", "http", "", "", "h", 70000, "/", "", {}, "http://h:70000"},
    {"", "", "", "", "", 0, "", "", {}, ""},
};

TEST(uri, parses_and_prints_the_table) {
  for (const auto& c : parse_cases) {
    SCOPED_TRACE(c.text);
    uri u;
    ASSERT_TRUE(u.assign(c.text));
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.user, c.user);
    EXPECT_EQ(u.password, c.password);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.query, c.query);
    EXPECT_EQ(u.parameters, c.parameters);
    EXPECT_EQ(u.to_string(), c.printed);
    EXPECT_EQ(uri(c.text), u);
  }
}

// Printing a parsed URI gives text that parses to the same value, for forms whose path has
// no empty segment or trailing "/" (those are not printed) and whose port is not an
// explicit 0 (a default port would come back).
TEST(uri, printed_form_parses_back_equal) {
  const char* texts[] = {
      "ipp://printhost:631/printers/x",
      "ipps://printhost/printers/Office%20Jet?waitjob=false",
      "wss://[::1]:9629/msgpackrpc",
      "wss://[2001:db8::7]/a",
      "ws://[::ffff:192.0.2.1]:80/",
      "http://user:pa%3Ass@example.com:8080/a/b?c=d&e=f#frag",
      "https://u@example.com/%E2%82%AC/%00x/%25?q=%41",
      "msgpackrpc+wss://192.0.2.7:9629/msgpackrpc?x=1&y=2",
      "http://my%20host/", "mailto:someone@example.com", "file:///etc/hosts", "/just/a/path?q", "//h/a", "/a:b/c",
      "http://h/a%2Fb", "http://h/~user/-._~!$&'()*+,;=:@",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    uri parsed;
    ASSERT_TRUE(parsed.assign(text));
    const std::string printed = parsed.to_string();
    uri again;
    ASSERT_TRUE(again.assign(printed)) << printed;
    EXPECT_EQ(again, parsed) << printed;
    EXPECT_EQ(again.to_string(), printed);
  }
}

TEST(uri, component_constructors_store_values_unchanged) {
  const uri u("http", "my host", 8080, "/a b/c");
  EXPECT_EQ(u.host, "my host");
  EXPECT_EQ(u.path, "/a b/c");
  EXPECT_EQ(u.port, 8080);
  EXPECT_EQ(u.to_string(), "http://my%20host:8080/a%20b/c");

  const uri bare("ws", "h", 0);
  EXPECT_EQ(bare.path, "");
  EXPECT_EQ(bare.to_string(), "ws://h");

  uri no_user("http", "h", 80, "/");
  no_user.password = "pw";
  EXPECT_EQ(no_user.to_string(), "http://h:80");

  // A host that only looks like an address is escaped, and still parses back.
  const uri odd("http", "fe80::1%eth0", 80, "/");
  EXPECT_EQ(odd.to_string(), "http://fe80%3A%3A1%25eth0:80");
  EXPECT_EQ(uri(odd.to_string()).host, "fe80::1%eth0");

  EXPECT_EQ(uri().to_string(), "");
  uri only_path;
  only_path.path = "/a";
  EXPECT_EQ(only_path.to_string(), "/a");
  only_path.path = "/";
  EXPECT_EQ(only_path.to_string(), "/");
  only_path.query = "x=1";
  EXPECT_EQ(only_path.to_string(), "/?x=1");
}

TEST(uri, equality_ignores_parameters_only) {
  uri a("http://u:p@h:1/x?q=1");
  uri b = a;
  b.parameters.clear();
  EXPECT_EQ(a, b);
  for (auto change : {+[](uri& u) { u.scheme = "https"; }, +[](uri& u) { u.user = "v"; },
                      +[](uri& u) { u.password = "P"; }, +[](uri& u) { u.host = "H"; },
                      +[](uri& u) { u.port = 2; }, +[](uri& u) { u.path = "/X"; },
                      +[](uri& u) { u.query = "q=2"; }}) {
    uri c = a;
    change(c);
    EXPECT_NE(a, c);
  }
}

TEST(uri, escape_and_unescape) {
  EXPECT_EQ(uri::escape("a b/c~"), "a%20b%2Fc~");
  EXPECT_EQ(uri::escape("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(uri::escape("\r\n+%\xff"), "%0D%0A%2B%25%FF");
  EXPECT_EQ(uri::escape(std::string("a\0b", 3)), "a%00b");
  EXPECT_EQ(uri::escape(""), "");
  // The whole text, however long: three bytes out per byte in.
  const std::string long_text(10000, '/');
  EXPECT_EQ(uri::escape(long_text).size(), 30000u);

  EXPECT_EQ(uri::unescape("a%20b+c"), "a b+c");
  EXPECT_EQ(uri::unescape("%0d%0A"), "\r\n");
  EXPECT_EQ(uri::unescape("100%"), "100%");
  EXPECT_EQ(uri::unescape("%zz%4"), "%zz%4");
  EXPECT_EQ(uri::unescape("a%00b"), std::string("a\0b", 3));
  EXPECT_EQ(uri::unescape(std::string("x\0%41", 5)), std::string("x\0A", 3));
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    EXPECT_EQ(uri::unescape(uri::escape(one)), one) << b;
  }
}

TEST(uri, malformed_text_gives_false_and_an_empty_uri) {
  const std::vector<std::string> bad = {
      "http://my host/",          // space in the host
      "http://h/a b",             // space in the path
      "http://h/%zz",             // broken escape
      "http://h/%4",              // truncated escape
      "http://h/%",               // lone percent
      "http://h:abc/",            // port that is not a number
      "http://h:99999999999/",    // port beyond 32 bits
      "http://h:2147483648/",     // just beyond
      "http://[::1/",             // unclosed bracket
      "http://[::g]/",            // not an address
      "ht tp://h/",               // space in the scheme
      std::string("http://h/\0x", 11),  // NUL is not the end of the text
      "http://h/#a#b",
      std::string(uri::max_text_size + 1, 'a'),
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text.substr(0, 40));
    uri u("http://previous/value");
    EXPECT_FALSE(u.assign(text));
    EXPECT_EQ(u, uri());
    EXPECT_TRUE(u.parameters.empty());
    EXPECT_EQ(uri(text), uri());
  }
  uri largest;
  EXPECT_TRUE(largest.assign("http://h:2147483647/"));
  EXPECT_EQ(largest.port, 2147483647);
  EXPECT_TRUE(largest.assign("http://h/" + std::string(uri::max_text_size - 9, 'a')));
  EXPECT_EQ(uri(static_cast<const char*>(nullptr)), uri());
}

TEST(uri, log_form_hides_credentials) {
  const uri u("https://alice:s3cret@h/p?user=bob&access_token=abc&pin=1&monkey=2&key");
  EXPECT_EQ(u.to_string(), "https://alice:s3cret@h:443/p?user=bob&access_token=abc&pin=1&monkey=2&key");
  EXPECT_EQ(u.log_text(), "https://alice:***@h:443/p?user=bob&access_token=***&pin=***&monkey=2&key");
  std::ostringstream os;
  os << u;
  EXPECT_EQ(os.str(), u.log_text());
  EXPECT_EQ(kavrone::to_string(uri("ws://h/x")), "ws://h:80/x");
  // The value itself is untouched.
  EXPECT_EQ(u.password, "s3cret");
  // With no user name the password must not pass for one.
  const uri nameless("https://:s3cret@h/");
  EXPECT_EQ(nameless.log_text(), "https://h:443");
  EXPECT_EQ(nameless.to_string(), "https://h:443");
}

// User and password as python3's urlsplit reads them (.username, .password; neither
// decodes), for what we parse and for what we print.
TEST(uri, user_information_agrees_with_python_urllib) {
  struct userinfo_case {
    const char* text;
    const char* user;
    const char* password;
  };
  const userinfo_case cases[] = {
      {"http://:s3cret@host/", "", "s3cret"},
      {"http://a:b:c@host/", "a", "b:c"},
      {"http://a:b:c:d@host/", "a", "b:c:d"},
      {"http://a::@host/", "a", ":"},
      {"http://a@host/", "a", ""},
      {"http://a:@host/", "a", ""},
      {"http://@host/", "", ""},
      {"http://:@host/", "", ""},
      {"http://host/", "", ""},
      {"http://al%3Aice:p%40ss%3Aw@host/", "al%3Aice", "p%40ss%3Aw"},
      {"socks://u%20v:%F0%9F%94%91@[::1]:1080", "u%20v", "%F0%9F%94%91"},
      {"http://alice:s3cret@example.com:8080/a?x=1#frag", "alice", "s3cret"},
      {"http://us;er:pa=ss!$&'()*+,@host/", "us;er", "pa=ss!$&'()*+,"},
  };
  struct expectation {
    std::string input;
    std::string user;
    std::string password;
  };
  std::vector<expectation> expected;
  for (const auto& c : cases) {
    const uri parsed(c.text);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsed.user, c.user);
    EXPECT_EQ(parsed.password, c.password);
    expected.push_back({c.text, c.user, c.password});
    // Printed, a password stays only beside a user name.
    const bool kept = *c.user != '\0';
    expected.push_back({parsed.to_string(), c.user, kept ? c.password : ""});
  }
  std::vector<std::string> inputs;
  for (const auto& e : expected) inputs.push_back(e.input);
  const auto lines = python_lines(
      "import sys, urllib.parse as p\n"
      "for a in sys.argv[1:]:\n"
      "  s = p.urlsplit(a)\n"
      "  print(s.username or '', s.password or '', sep='\\t')\n",
      inputs);
  if (!lines) GTEST_SKIP() << "python3 not available";
  ASSERT_EQ(lines->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& e = expected[i];
    SCOPED_TRACE(e.input);
    EXPECT_EQ((*lines)[i], e.user + "\t" + e.password);
  }
}

// python3's urllib.parse reads our parse inputs and our printed forms the same way we do.
TEST(uri, agrees_with_python_urllib) {
  const std::vector<std::string> texts = {
      "ipp://printhost:631/printers/x",
      "wss://[::1]:9629/msgpackrpc",
      "http://[2001:db8::7]:8080/a",
      "http://alice:s3cret@example.com:8080/a%20b/c?x=1&y=2#frag",
      "https://u@example.com:443/%E2%82%AC?q=%41",
      "msgpackrpc+wss://192.0.2.7:9629/msgpackrpc?x=1&y=2",
      "ws://host:80/a%2Fb",
  };
  std::vector<std::string> inputs;
  for (const auto& text : texts) {
    inputs.push_back(text);
    inputs.push_back(uri(text).to_string());
  }
  // One line per input: scheme, user, password, host, port, decoded path, query.
  const auto lines = python_lines(
      "import sys, urllib.parse as p\n"
      "for a in sys.argv[1:]:\n"
      "  s = p.urlsplit(a)\n"
      "  path = '/'.join(p.unquote(x) for x in s.path.split('/'))\n"
      "  print('\\t'.join([s.scheme, s.username or '', s.password or '', s.hostname or '',\n"
      "                   str(s.port or 0), path, s.query]))\n",
      inputs);
  if (!lines) GTEST_SKIP() << "python3 not available";
  ASSERT_EQ(lines->size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string& input = inputs[i];
    const std::string& line = (*lines)[i];
    SCOPED_TRACE(input);
    const uri u(input);
    std::vector<std::string> cols;
    std::string::size_type start = 0;
    for (;;) {
      auto tab = line.find('\t', start);
      cols.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    ASSERT_EQ(cols.size(), 7u) << line;
    EXPECT_EQ(cols[0], u.scheme);
    EXPECT_EQ(cols[1], u.user);
    EXPECT_EQ(cols[2], u.password);
    EXPECT_EQ(cols[3], u.host);
    // Python has no default ports; our printed forms always carry the port.
    if (cols[4] != "0") {
      EXPECT_EQ(cols[4], std::to_string(u.port));
    }
    EXPECT_EQ(cols[5], u.path);
    EXPECT_EQ(cols[6], u.query);
  }
}

}  // namespace
