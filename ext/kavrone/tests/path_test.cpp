/*
 * Checks the text conversions and path operations of kavrone against tables of expected results, a
 * Python process and real folders. The conversion tests pin what happens to ill-formed input, then
 * round-trip valid text and compare generated input with Python's codecs. The path tests work on
 * text alone. The folder tests share a fixture that gives each test a fresh scratch folder and a
 * log capture, so a failure can be checked by both its empty result and its single logged error.
 * Environment variables are changed through a scoped object that puts the old value back, which
 * keeps one case from leaking into the next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kavrone/log.h"
#include "kavrone/path.h"
#include "log_capture.h"
#include "peer_process.h"

namespace {

using kavrone::narrow;
using kavrone::path;
using kavrone::widen;
using ::testing::HasSubstr;

// ---------------------------------------------------------------------------------------
// text conversion

TEST(Narrow, Cases) {
  struct {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"", ""},
      {std::u16string(u"ab\0cd", 5), "ab"},            // ends at the first NUL
      {u"\u00e9\u20ac", "\xC3\xA9\xE2\x82\xAC"},        // two- and three-byte forms
      {u"\U0001F600", "\xF0\x9F\x98\x80"},              // a surrogate pair
      {std::u16string(1, 0xD800), "\xEF\xBF\xBD"},      // lone high surrogate
      {std::u16string(1, 0xDC00), "\xEF\xBF\xBD"},      // lone low surrogate
      {std::u16string{0xD83D, u'A'}, "\xEF\xBF\xBD" "A"},  // high surrogate, then no low
      {std::u16string{0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // the pair reversed
  };
  for (const auto& c : cases) EXPECT_EQ(narrow(c.in), c.out) << ::testing::PrintToString(c.in);
  // The cast gives the null a character type, which a bare nullptr lacks; a null pointer converts
  // to empty text.
  EXPECT_EQ(narrow(static_cast<const char16_t*>(nullptr)), "");
  EXPECT_EQ(narrow(u"x\u00e9"), "x\xC3\xA9");
}

TEST(Widen, Cases) {
  // Bytes that could still begin a valid character are replaced together, so E2 82 gives one
  // U+FFFD. A byte that cannot continue the sequence before it starts a new one, so C0 AF gives
  // two and F4 90 80 80 gives four.
  struct {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"", u""},
      {std::string("ab\0cd", 5), u"ab"},
      {"\xC3\x28", u"\uFFFD("},                    // lead byte without its continuation
      {"\x80", u"\uFFFD"},                          // stray continuation byte
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                // overlong '/'
      {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},      // overlong three-byte form
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},      // an encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE2\x82", u"\uFFFD"},                      // truncated at the end: one replacement
      {"\xF0\x9F\x98" "A", u"\uFFFDA"},             // truncated before an ASCII byte
      {"\xFF\xFE", u"\uFFFD\uFFFD"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xEF\xBF\xBF", u"\uFFFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(widen(c.in), c.out) << ::testing::PrintToString(c.in);
  EXPECT_EQ(widen(static_cast<const char*>(nullptr)), u"");
}

TEST(TextConversion, EveryScalarValueSurvivesTheRoundTrip) {
  std::u16string all;
  // Starts at 1 because conversion stops at the first NUL, which would cut off everything after
  // it.
  for (char32_t cp = 1; cp <= 0x10FFFF; ++cp) {
    // Surrogate code points are no scalar values and would come back as U+FFFD.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (cp < 0x10000) {
      all.push_back(static_cast<char16_t>(cp));
    } else {
      // Splits the 20 bits above 0x10000 into two halves of ten. U+1F600 leaves 0xF600: the upper
      // bits 0x3D give 0xD83D, the lower bits 0x200 give 0xDE00.
      all.push_back(static_cast<char16_t>(0xD800 | ((cp - 0x10000) >> 10)));
      all.push_back(static_cast<char16_t>(0xDC00 | ((cp - 0x10000) & 0x3FF)));
    }
  }
  const std::string utf8 = narrow(all);
  EXPECT_EQ(widen(utf8), all);
  EXPECT_EQ(narrow(widen(utf8)), utf8);
}

std::string to_hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a negative char shifted right would index before the start of
  // digits. Byte 0xE9 gives "e9".
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Low byte first whatever the host's byte order, to match Python's utf-16-le: 0xD83D becomes 3D
// D8.
std::string utf16le(const std::u16string& s) {
  std::string out;
  for (char16_t u : s) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

// Python's codecs replace ill-formed input the same way: one U+FFFD per maximal ill-formed
// subsequence of UTF-8, one per unpaired surrogate of UTF-16.
TEST(TextConversion, AgreesWithPython) {
  std::vector<std::string> utf8_inputs;
  std::vector<std::u16string> utf16_inputs;
  for (std::size_t n = 1; n <= 400; ++n) {
    // The length is at least 3 (n = 1), so neither list gets an empty entry. An empty one would
    // leave its line with a single field, and the script's two-way split would fail.
    std::string bytes = kavrone::test::generated_bytes(n % 40 + 1 + n);
    // Bias towards the interesting lead and continuation bytes, and keep NUL out: both
    // sides stop there differently on purpose.
    static const unsigned char edges[] = {0x80, 0xBF, 0xC2, 0xDF, 0xE0, 0xED, 0xEF,
                                          0xF0, 0xF4, 0xA0, 0x9F, 0x90, 0x8F, 'A'};
    for (auto& c : bytes) {
      // Every third input is drawn wholly from the table; the cast keeps the remainder from being
      // taken of a negative char.
      if (n % 3 == 0) c = static_cast<char>(edges[static_cast<unsigned char>(c) % sizeof edges]);
      if (c == '\0') c = '\x80';
    }
    utf8_inputs.push_back(bytes);
    std::u16string units;
    // Two bytes make one unit; an odd last byte is dropped.
    for (std::size_t k = 0; k + 1 < bytes.size(); k += 2) {
      // The unsigned casts stop a byte of 0x80 or more from being sign-extended over the other
      // half of the unit.
      char16_t u = static_cast<char16_t>(static_cast<unsigned char>(bytes[k]) | static_cast<unsigned char>(bytes[k + 1]) << 8);
      // Keeping 11 bits puts each unit of an even n between 0xD800 and 0xDFFF: 0x0641 becomes
      // 0xDE41. High and low halves then meet in random order, paired and unpaired.
      if (n % 2 == 0) u = static_cast<char16_t>(0xD800 | (u & 0x7FF));  // mostly surrogates
      if (u == 0) u = 1;
      units.push_back(u);
    }
    utf16_inputs.push_back(units);
  }
  std::string input;
  // One line per input, its kind and then its hex, with the UTF-8 inputs all ahead of the UTF-16
  // ones. The comparisons below find their answers by this order.
  for (const auto& s : utf8_inputs) input += "8 " + to_hex(s) + "\n";
  for (const auto& s : utf16_inputs) input += "16 " + to_hex(utf16le(s)) + "\n";
  kavrone::test::temp_file file(input);
  // Answers each line with the hex of the other encoding, which is what widen and narrow produce
  // for the same input.
  const std::string script =
      "import sys\n"
      "for line in open(sys.argv[1]):\n"
      "    kind, data = line.split()\n"
      "    raw = bytes.fromhex(data)\n"
      "    if kind == '8':\n"
      "        print(raw.decode('utf-8', 'replace').encode('utf-16-le', 'surrogatepass').hex())\n"
      "    else:\n"
      "        print(raw.decode('utf-16-le', 'replace').encode('utf-8').hex())\n";
  // Throws, and so fails the test, when python3 cannot be started or exits with a status other
  // than 0.
  const std::string output = kavrone::test::run_peer({"python3", "-c", script, file.path()});
  std::vector<std::string> expected;
  std::size_t start = 0;
  for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    expected.push_back(output.substr(start, end - start));
  }
  // Must stop the test on a mismatch, since the loops below index expected without a check.
  ASSERT_EQ(expected.size(), utf8_inputs.size() + utf16_inputs.size());
  for (std::size_t k = 0; k < utf8_inputs.size(); ++k) {
    EXPECT_EQ(to_hex(utf16le(widen(utf8_inputs[k]))), expected[k]) << to_hex(utf8_inputs[k]);
  }
  for (std::size_t k = 0; k < utf16_inputs.size(); ++k) {
    // The UTF-16 answers follow the UTF-8 ones, hence the offset.
    EXPECT_EQ(to_hex(narrow(utf16_inputs[k])), expected[utf8_inputs.size() + k]) << to_hex(utf16le(utf16_inputs[k]));
  }
}

// ---------------------------------------------------------------------------------------
// path text operations

TEST(Path, AppendPutsOneSeparatorBetweenTheParts) {
  struct {
    const char* base;
    const char* more;
    const char* joined;
  } cases[] = {
      {"/a", "c.txt", "/a/c.txt"},   {"/a/", "c.txt", "/a/c.txt"}, {"/a//", "c.txt", "/a/c.txt"},
      {"/a", "/c.txt", "/a/c.txt"},  {"/a/", "//b/c", "/a/b/c"},   {"/", "etc", "/etc"},
      {"//", "etc", "/etc"},         {"a", "b", "a/b"},            {"", "b", "b"},
      {"", "/b", "/b"},              {"/a", "", "/a"},             {"/a/", "", "/a/"},
      {"/a", "/", "/a"},             {"/a", "b/", "/a/b/"},
  };
  for (const auto& c : cases) {
    path p(c.base);
    EXPECT_EQ(p.append(c.more), path(c.joined)) << c.base << " + " << c.more;
    const path base(c.base);
    EXPECT_EQ(base + c.more, path(c.joined));
    EXPECT_EQ(base, path(c.base));  // operator+ leaves its left side alone
  }
  path self_join("/x/y");
  // The argument is the object being changed, so append must not lose the text it still has to
  // read while it trims or grows its own.
  self_join.append(self_join);
  EXPECT_EQ(self_join, path("/x/y/x/y"));
}

TEST(Path, Components) {
  // The directory keeps its trailing separator, and the extension keeps its dot and starts at the
  // last one in the file name. A path ending in '/' has an empty file name.
  struct {
    const char* p;
    const char* filename;
    const char* extension;
    const char* directory;
  } cases[] = {
      {"/a/b/c.txt", "c.txt", ".txt", "/a/b/"},
      {"/a/b/c", "c", "", "/a/b/"},
      {"/a/b.d/c", "c", "", "/a/b.d/"},  // a dot in a folder is no extension
      {"/a/b/c.tar.gz", "c.tar.gz", ".gz", "/a/b/"},
      {"/a/b/", "", "", "/a/b/"},
      {"c.txt", "c.txt", ".txt", ""},
      {"/c", "c", "", "/"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    const path p(c.p);
    EXPECT_EQ(p.filename(), path(c.filename)) << c.p;
    EXPECT_EQ(p.extension(), c.extension) << c.p;
    EXPECT_EQ(p.directory(), path(c.directory)) << c.p;
    EXPECT_EQ(path::folder_name(p), path(c.directory)) << c.p;
  }
}

TEST(Path, PrintsItsText) {
  std::ostringstream os;
  // Written without quotes even when it holds a space, unlike std::filesystem::path.
  os << path("/var/lib/o l");
  EXPECT_EQ(os.str(), "/var/lib/o l");
  EXPECT_EQ(kavrone::to_string(path("/x")), "/x");
}

// ---------------------------------------------------------------------------------------
// well-known folders and listings

// Sets or clears an environment variable for the life of the object.
class scoped_env {
public:
  // The old value is copied before the change, because setenv may invalidate the pointer getenv
  // returned. A null value removes the variable, while "" sets it to empty text.
  scoped_env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~scoped_env() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

private:
  // Not copied, and used again by the destructor, so the name must outlive the object; the tests
  // pass string literals.
  const char* name_;
  // Empty when the variable was not set, which is different from set to "" and is restored
  // differently.
  std::optional<std::string> old_;
};

class Folders : public ::testing::Test {
protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/kavrone-path-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    scratch = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(scratch); }

  kavrone::test::log_capture logs;
  std::string scratch;
};

TEST_F(Folders, AppDataComesFromStateDirectoryAndIsCreated) {
  {
    // Neither "state" nor "olvane" exists yet, so app_data has to create the parent as well.
    const std::string wanted = scratch + "/state/olvane";
    scoped_env env("STATE_DIRECTORY", wanted.c_str());
    EXPECT_EQ(path::app_data(), path(wanted));
    EXPECT_TRUE(std::filesystem::is_directory(wanted));
  }
  {
    // systemd lists several StateDirectory= folders with ':'.
    const std::string first = scratch + "/first";
    // The joined string dies at the end of this statement, which is fine because setenv copies the
    // value.
    scoped_env env("STATE_DIRECTORY", (first + ":" + scratch + "/second").c_str());
    EXPECT_EQ(path::app_data(), path(first));
    EXPECT_FALSE(std::filesystem::exists(scratch + "/second"));
  }
  // Unset and empty must both fall back to /var/lib. The cast gives both list elements the same
  // type, which a bare nullptr would not.
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    scoped_env env("STATE_DIRECTORY", unset);
    EXPECT_EQ(path::app_data(), path("/var/lib"));
  }
  EXPECT_TRUE(logs.errors().empty());
}

TEST_F(Folders, AppDataThatCannotBeAFolderIsEmptyWithOneError) {
  const std::string file = scratch + "/plain";
  std::ofstream(file) << "x";
  // The first path is itself a plain file, the second would need that file as its parent. Both
  // messages name the full path that was asked for.
  for (const std::string& wanted : {file, file + "/below"}) {
    // Cleared each round so that the count below covers this path alone.
    logs.clear();
    scoped_env env("STATE_DIRECTORY", wanted.c_str());
    EXPECT_TRUE(path::app_data().empty()) << wanted;
    ASSERT_EQ(logs.errors().size(), 1u);
    EXPECT_THAT(logs.errors()[0], HasSubstr("mkdir(" + wanted + ") failed: "));
  }
}

TEST_F(Folders, TempEndsWithASeparator) {
  struct {
    const char* tmpdir;
    const char* expected;
  } cases[] = {{nullptr, "/tmp/"}, {"", "/tmp/"}, {"/var/tmp", "/var/tmp/"}, {"/var/tmp/", "/var/tmp/"}};
  for (const auto& c : cases) {
    scoped_env env("TMPDIR", c.tmpdir);
    EXPECT_EQ(path::temp(), path(c.expected));
  }
}

TEST_F(Folders, SelfIsThisTestProgram) {
  const path self = path::self();
  // Tied to the name of the built test program; renaming that target means changing this line.
  EXPECT_EQ(self.filename(), path("kavrone_path_test"));
  EXPECT_EQ(self.string().front(), '/');
  // Compares the files themselves rather than their names, following the /proc link.
  EXPECT_TRUE(std::filesystem::equivalent(self.string(), "/proc/self/exe"));
}

TEST_F(Folders, ChildrenListNamesButNotDotNames) {
  std::ofstream(scratch + "/.hidden") << "x";
  std::ofstream(scratch + "/a.txt") << "x";
  std::filesystem::create_directory(scratch + "/b");
  // Must not show up in the listing of scratch, which covers one level only.
  std::ofstream(scratch + "/b/inner") << "x";
  std::vector<std::string> names = path(scratch).children();
  // Directory order is unspecified, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b"}));
  EXPECT_TRUE(path(scratch + "/b/").children() == std::vector<std::string>{"inner"});
  EXPECT_TRUE(logs.errors().empty());
}

TEST_F(Folders, ChildrenOfWhatIsNoFolderIsEmptyWithOneError) {
  std::ofstream(scratch + "/plain") << "x";
  // A missing folder, a plain file and an empty path; the last must still log an error, reading
  // "opendir() failed: ".
  for (const std::string& p : {scratch + "/missing", scratch + "/plain", std::string()}) {
    logs.clear();
    EXPECT_TRUE(path(p).children().empty()) << p;
    ASSERT_EQ(logs.errors().size(), 1u) << p;
    EXPECT_THAT(logs.errors()[0], HasSubstr("opendir(" + p + ") failed: "));
  }
}

}  // namespace
