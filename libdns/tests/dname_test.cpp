/*
 * Checks a DNS name kept as a list of labels: how text is split and joined, how pushes, pops,
 * copies and moves change it, how equality, hash and order treat case, how a service name is taken
 * apart and when a name fits the wire format. Many tests are tables walked by a loop, with a trace
 * so that a failure tells its row. Labels are compared as vectors as well as text, because
 * different label lists can print the same text. One test has dnspython judge equality in a child
 * process. The tests share no state, so they can run in any order.
 */
#include "libdns/dname.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "kavrone/log.h"
#include "libdns/log_categories.h"
#include "log_capture.h"
#include "peer_process.h"

namespace {

using dns::dname;
using labels = std::vector<std::string>;

labels labels_of(const dname& name) { return labels(name.begin(), name.end()); }

// Goes through push_back instead of the text parser, so dots and commas inside a label stay as
// given. A label over 63 bytes would be left out, because push_back refuses it.
dname from_labels(const labels& ls) {
  dname name;
  for (const auto& l : ls) name.push_back(l);
  return name;
}

TEST(dname, text_construction_and_text_form) {
  struct row {
    const char* text;
    bool one_label;
    labels expected;
    std::string with_dot, without_dot;
  };
  // Without one_label the text is cut at dots and empty pieces are dropped, so ".a..b.c" gives
  // three labels. With it the whole text is one label, and "x.y" then prints just like the
  // two-label name. In the last row no dot is written after "a,b", so the text "a,bc." would not
  // parse back to the same labels.
  const row rows[] = {
      {"", false, {}, ".", ""},
      {".", false, {}, ".", ""},
      {"test", false, {"test"}, "test.", "test"},
      {"a.b.c", false, {"a", "b", "c"}, "a.b.c.", "a.b.c"},
      {"a.b.c.", false, {"a", "b", "c"}, "a.b.c.", "a.b.c"},
      {".a..b.c", false, {"a", "b", "c"}, "a.b.c.", "a.b.c"},
      {"Printer.Local", false, {"Printer", "Local"}, "Printer.Local.", "Printer.Local"},
      {"x.y", true, {"x.y"}, "x.y.", "x.y"},
      {"My Printer 2.0", true, {"My Printer 2.0"}, "My Printer 2.0.", "My Printer 2.0"},
      {"a,b.c", false, {"a,b", "c"}, "a,bc.", "a,bc"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.text) + (r.one_label ? " (one label)" : ""));
    // Both overloads must agree on each row. The case where they differ, empty text with one_label
    // set, is kept out of the table and checked after the loop.
    for (const dname& name : {dname(std::string(r.text), r.one_label), dname(r.text, r.one_label)}) {
      EXPECT_EQ(labels_of(name), r.expected);
      EXPECT_EQ(name.size(), r.expected.size());
      EXPECT_EQ(static_cast<bool>(name), !r.expected.empty());
      EXPECT_EQ(name.to_string(true), r.with_dot);
      // Asked on the same object right after the dotted form, so an answer kept from the first
      // call must not be given for the second.
      EXPECT_EQ(name.to_string(false), r.without_dot);
      std::ostringstream os;
      os << name;
      EXPECT_EQ(os.str(), r.with_dot);
    }
  }
  // The two constructors differ on an empty one-label text, and a null pointer is the root.
  EXPECT_EQ(labels_of(dname(std::string(), true)), labels{""});
  EXPECT_FALSE(dname("", true));
  EXPECT_FALSE(dname(static_cast<const char*>(nullptr), true));
}

// A label with a comma in it suppresses only the separator after it. As the last label it still
// gets the final dot when that is asked for, hence "_ipp._tcp,_universal." but
// "_tcp,_universallocal".
TEST(dname, comma_label_glues_the_next_label) {
  const dname registration = from_labels({"_ipp", "_tcp,_universal"});
  EXPECT_EQ(registration.to_string(false), "_ipp._tcp,_universal");
  EXPECT_EQ(registration.to_string(true), "_ipp._tcp,_universal.");
  EXPECT_EQ(from_labels({"_tcp,_universal", "local"}).to_string(false), "_tcp,_universallocal");
}

// A push of 63 bytes is taken. A longer one leaves the name as it was and logs one error, so
// callers get no exception and must look at the size or the log.
TEST(dname, label_size_limit_on_push) {
  kavrone::test::log_capture log;
  dname name("local");
  name.push_front(std::string(63, 'a'));
  name.push_back(std::string(63, 'b'));
  ASSERT_EQ(name.size(), 3u);
  EXPECT_TRUE(log.errors().empty());

  // The whole text is kept, since the size alone would not show a label that had been replaced or
  // cut.
  const std::string before = name.to_string();
  name.push_back(std::string(64, 'c'));
  name.push_front(std::string(300, 'd'));
  EXPECT_EQ(name.size(), 3u);
  EXPECT_EQ(name.to_string(), before);
  EXPECT_EQ(log.count_ending("label.size() <= 63"), 2u);
  EXPECT_TRUE(log.contains("dns::dname::push_back"));
  EXPECT_TRUE(log.contains("dns::dname::push_front"));
}

// The flag folds the label being pushed, not those already there: "abc" goes in first, then "ABC"
// in front of it. '@' (0x40) and '[' (0x5B) lie just outside 'A' to 'Z', so a range that is one
// too wide shows here.
TEST(dname, push_lower_folds_ascii_only) {
  dname name;
  name.push_front("ABC", true);
  name.push_front("ABC", false);
  name.push_back("\xC4Z@[", true);  // Latin-1 capital A umlaut stays; '@' and '[' are not letters
  EXPECT_EQ(labels_of(name), (labels{"ABC", "abc", "\xC4z@["}));
}

TEST(dname, text_cache_follows_changes) {
  dname name("a.b");
  // Reading the text between changes matters: without an earlier read there would be no old text
  // that a later push or pop could wrongly leave in place.
  EXPECT_EQ(name.to_string(), "a.b.");
  name.push_back("c");
  EXPECT_EQ(name.to_string(), "a.b.c.");
  name.push_front("z");
  EXPECT_EQ(name.to_string(false), "z.a.b.c");
  name.pop_back();
  name.pop_back();
  EXPECT_EQ(name.to_string(), "z.a.");

  // Copied after its text was built, so the pop on the original must touch neither the labels nor
  // the text of the copy.
  const dname copy = name;
  name.pop_back();
  EXPECT_EQ(copy.to_string(), "z.a.");
  EXPECT_EQ(name.to_string(), "z.");

  const dname left("a"), right("b.c");
  EXPECT_EQ((left + right).to_string(), "a.b.c.");
  EXPECT_EQ(left.to_string(), "a.");
  EXPECT_EQ(right.to_string(), "b.c.");
  EXPECT_EQ((dname("Office Printer", true) + dname("_ipp._tcp") + dname("local")).size(), 4u);

  dname moved_from("x.y");
  // Builds the text before the move. The moved-from name must lose this text along with its
  // labels, or it would still print "x.y." while being empty.
  moved_from.to_string();
  const dname moved_to = std::move(moved_from);
  EXPECT_EQ(moved_to.to_string(), "x.y.");
  EXPECT_FALSE(moved_from);                 // NOLINT(bugprone-use-after-move): the documented state
  EXPECT_EQ(moved_from.to_string(), ".");  // NOLINT(bugprone-use-after-move)
  dname root;
  // Unlike a standard container, an empty name may be popped; it stays the root.
  root.pop_back();
  EXPECT_EQ(root.to_string(), ".");
}

// Equality and hash ignore ASCII case but operator< does not. So std::set keeps both spellings
// while std::unordered_set keeps one, and "neither is less" cannot stand in for equality.
TEST(dname, equality_hash_and_order) {
  const dname lower("printer.example.com"), upper("PRINTER.Example.COM");
  EXPECT_EQ(lower, upper);
  EXPECT_EQ(std::hash<dname>{}(lower), std::hash<dname>{}(upper));
  EXPECT_TRUE(upper < lower || lower < upper);
  EXPECT_EQ(std::set<dname>({lower, upper}).size(), 2u);
  EXPECT_EQ(std::unordered_set<dname>({lower, upper}).size(), 1u);

  // Same text, different labels.
  EXPECT_NE(dname("x.y", true), dname("x.y"));
  // Both names have the same letters, so only the place of the label boundary tells them apart.
  EXPECT_NE(dname("ab.c"), dname("a.bc"));

  // The hash is FNV-1a 64 over the lower-cased text with its final dot.
  EXPECT_EQ(dname("Example.COM").hash(), 0xad4482bdcc688638u);
  // The root's text is a single dot, so this is the hash of that one byte.
  EXPECT_EQ(dname().hash(), 0xaf63a34c86018bb1u);

  struct ordered {
    dname before, after;
  };
  // The label count is compared first, then labels from the left, byte by byte. For "ab.z" and
  // "abc.a" the counts tie and "ab" is a prefix of "abc", so 'z' against 'a' is never reached.
  const ordered rows[] = {
      {dname(), dname("a")},
      {dname("z"), dname("a.b")},              // fewer labels first, whatever the bytes
      {dname("a.z"), dname("b.a")},            // leftmost label decides
      {dname("ab.z"), dname("abc.a")},         // a proper prefix first
      {dname("B"), dname("a")},                // case-sensitive: 'B' < 'a'
      {dname("z"), dname("\x80")},             // bytes compare unsigned
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.before.to_string() + " < " + r.after.to_string());
    EXPECT_TRUE(r.before < r.after);
    EXPECT_FALSE(r.after < r.before);
  }
  // Ordered containers need a name never to be less than itself.
  EXPECT_FALSE(lower < lower);
}

// Our equality against dnspython's on the same label lists (absolute names in dnspython: our
// names carry no notion of relative). dnspython is the reference for RFC 4343 case folding.
TEST(dname, equality_matches_dnspython) {
  // No expected result is stored here; dnspython supplies it. The bytes of "@[" and "`{" differ by
  // 0x20, as upper and lower case letters do, so folding that sets this bit without a range check
  // would wrongly call them equal.
  const std::pair<dname, dname> pairs[] = {
      {dname(), dname()},
      {dname("example.com"), dname("EXAMPLE.COM.")},
      {dname("Printer._ipp._tcp.local"), dname("printer._IPP._TCP.LOCAL")},
      {dname("My Printer", true), dname("my printer", true)},
      {dname("a-b_c.d9"), dname("A-B_C.D9")},
      {dname("a.b"), dname("a.b.c")},
      {dname("abc"), dname("abd")},
      {dname("ab.c"), dname("a.bc")},
      {dname("x.y", true), dname("x.y")},
      {dname("@["), dname("`{")},                  // 0x40/0x5B against 0x60/0x7B: not letters
      {dname("\xC4"), dname("\xE4")},              // Latin-1 A/a umlaut: outside ASCII
      {dname("\xC3\x84rger"), dname("\xC3\xA4rger")},  // UTF-8 A/a umlaut
      {dname("\xC3\x84RGER"), dname("\xC3\x84rger")},
      {dname(std::string(63, 'Q')), dname(std::string(63, 'q'))},
      {dname("a,b.c"), dname("A,B.C")},
  };
  // One line per pair: labels in hex joined by commas, the two names parted by '|'. "ab.c" against
  // "a.bc" becomes "6162,63|61,6263", and the root is an empty field. Hex keeps commas, dots and
  // non-ASCII bytes from upsetting the format. An empty label could not be written this way, and
  // none of the pairs has one.
  std::string input;
  for (const auto& [a, b] : pairs) {
    for (const dname* name : {&a, &b}) {
      std::string hex;
      for (const auto& label : *name) {
        if (!hex.empty()) hex += ',';
        // Must be unsigned: a byte such as 0xC4 in a signed char would be negative and index
        // outside the digit table.
        for (unsigned char c : label) {
          static const char digits[] = "0123456789abcdef";
          hex += digits[c >> 4];
          hex += digits[c & 15];
        }
      }
      // Compares addresses, not names, so the separator is right even when both names are equal.
      input += hex + (name == &a ? "|" : "\n");
    }
  }
  const kavrone::test::temp_file file(input);
  // Splitting an empty field gives one empty string, which the "if h" filter drops, so the root
  // becomes just the closing empty label that makes each name absolute.
  const char* script =
      "import sys, dns.name\n"
      "def name(text):\n"
      "    return dns.name.Name([bytes.fromhex(h) for h in text.split(',') if h] + [b''])\n"
      "for line in open(sys.argv[1]):\n"
      "    a, b = line.rstrip('\\n').split('|')\n"
      "    print(1 if name(a) == name(b) else 0)\n";
  const std::string out = kavrone::test::run_peer({"/usr/bin/python3", "-c", script, file.path()});
  std::string ours;
  for (const auto& [a, b] : pairs) {
    ours += a == b ? "1\n" : "0\n";
    // Equal names must hash alike. Unequal ones are not checked, since they may share a hash.
    if (a == b) {
      EXPECT_EQ(a.hash(), b.hash()) << a;
    }
  }
  EXPECT_EQ(ours, out);
  // Both answers must occur, so a peer that gives the same verdict for each pair cannot pass.
  EXPECT_NE(out.find('1'), std::string::npos);
  EXPECT_NE(out.find('0'), std::string::npos);
}

TEST(dname, split_service) {
  struct row {
    dname name;
    bool result;
    std::string instance;
    labels type, domain;
  };
  const dname ipp("_ipp._tcp");
  // Reading from the right, labels after the protocol label form the domain and the one before it
  // is the service, with a subtype and "_sub" joined to the type. One more label is the instance,
  // and anything left over makes the result false: in "one.two._ipp._tcp.local" that is "one".
  // Without a protocol label the whole name is the domain.
  const row rows[] = {
      {dname("_ipp._tcp.local"), true, "", {"_ipp", "_tcp"}, {"local"}},
      {dname("Office Printer 2.0", true) + ipp + dname("dnssd.example"), true, "Office Printer 2.0",
       {"_ipp", "_tcp"}, {"dnssd", "example"}},
      // The subtype stays in the name's order; the "_sub" first form is made elsewhere.
      {dname("_universal._sub._ipp._tcp.local"), true, "", {"_universal", "_sub", "_ipp", "_tcp"}, {"local"}},
      {dname("Lobby", true) + dname("_universal._sub._ipp._tcp.local"), true, "Lobby",
       {"_universal", "_sub", "_ipp", "_tcp"}, {"local"}},
      {dname("_sub._ipp._tcp.local"), false, "", {"_sub", "_ipp", "_tcp"}, {"local"}},
      {dname("one.two._ipp._tcp.local"), false, "two", {"_ipp", "_tcp"}, {"local"}},
      {dname("_tcp.local"), false, "", {"_tcp"}, {"local"}},
      {dname("www.example.com"), false, "", {}, {"www", "example", "com"}},
      {dname(), false, "", {}, {}},
      // The protocol label is matched exactly: neither its case nor a subtype list passes.
      {dname("_ipp._TCP.local"), false, "", {}, {"_ipp", "_TCP", "local"}},
      {from_labels({"_ipp", "_tcp,_universal"}), false, "", {}, {"_ipp", "_tcp,_universal"}},
      // The first "_tcp" from the right is the protocol label.
      {dname("_x._tcp._y._tcp.local"), false, "_tcp", {"_y", "_tcp"}, {"local"}},
      {dname("_services._dns-sd._udp.local"), true, "_services", {"_dns-sd", "_udp"}, {"local"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name.to_string());
    // The outputs start with old content because they must be overwritten even when the result is
    // false; callers cannot count on their earlier values surviving a failure.
    std::string instance = "stale";
    dname type("stale"), domain("stale");
    EXPECT_EQ(r.name.split_service(instance, type, domain), r.result);
    EXPECT_EQ(instance, r.instance);
    EXPECT_EQ(labels_of(type), r.type);
    EXPECT_EQ(labels_of(domain), r.domain);
  }
}

// The service types the object model names: each is a bare type (no instance, root domain),
// however its text ends.
TEST(dname, split_service_on_the_system_types) {
  const char* types[] = {
      "_olvane-agent._tcp",           "_airplay._tcp",
      "_ipp._tcp.",                   "_olvane-beacon-configurator._tcp",
      "_olvane-directory-provider._tcp", "_olvane-dns-configurator._tcp",
      "_http._tcp",                   "_olvane._tcp",
      "_olvane-master._tcp",          "_dns-meta-service._udp.",
      "_olvane-print-provider._tcp",  "_olvane-repeater._tcp",
  };
  for (const char* text : types) {
    SCOPED_TRACE(text);
    const dname type(text);
    std::string instance;
    dname split_type, domain;
    ASSERT_TRUE(type.split_service(instance, split_type, domain));
    EXPECT_EQ(split_type, type);
    EXPECT_FALSE(domain);
    EXPECT_EQ(instance, "");

    // As an instance name in a domain, the pieces come back as they went in.
    const dname full = dname("Front Desk", true) + type + dname("olvane.example");
    // Reuses the outputs of the first split, so the second call must replace them, not add to
    // them.
    ASSERT_TRUE(full.split_service(instance, split_type, domain));
    EXPECT_EQ(instance, "Front Desk");
    EXPECT_EQ(split_type, type);
    EXPECT_EQ(domain, dname("olvane.example"));
  }
  EXPECT_EQ(dname("_ipp._tcp."), from_labels({"_ipp", "_tcp"}));
}

TEST(dname, fits_wire) {
  // Uses the longest label push_back accepts, so each one takes 64 bytes on the wire with its
  // length byte.
  const auto chain = [](std::size_t labels_of_63) {
    dname name;
    for (std::size_t i = 0; i < labels_of_63; ++i) name.push_back(std::string(63, 'a'));
    return name;
  };
  EXPECT_TRUE(dname().fits_wire());
  EXPECT_TRUE(dname("printer.local").fits_wire());
  EXPECT_TRUE(chain(3).fits_wire());                                          // 193 bytes
  // Each label costs its length plus one, and the name ends in one zero byte: 3 * 64 + 62 + 1 =
  // 255, the most a name may take. One more byte in the last label is too many.
  EXPECT_TRUE((chain(3) + dname(std::string(61, 'b'))).fits_wire());          // 255 bytes
  EXPECT_FALSE((chain(3) + dname(std::string(62, 'b'))).fits_wire());         // 256 bytes
  // The constructor lets a long label through, so this check has to catch it. The total is only 66
  // bytes; the label limit alone refuses it.
  EXPECT_FALSE(dname(std::string(64, 'x'), true).fits_wire());                // unchecked label
  EXPECT_FALSE((dname(std::string(70, 'x'), true) + dname("_ipp._tcp")).fits_wire());
  // A zero length byte ends a name on the wire, so an empty label cannot be written inside one.
  EXPECT_FALSE(dname(std::string(), true).fits_wire());                       // empty label
}

TEST(dname, service_enumeration_type_and_log_categories) {
  EXPECT_EQ(labels_of(dns::service_enumeration_type), (labels{"_services", "_dns-sd", "_udp"}));
  EXPECT_EQ(dns::service_enumeration_type, dname("_SERVICES._dns-sd._udp."));

  EXPECT_EQ(dns::log_categories::resolver_udp.full_name(), "libdns.resolver.udp");
  std::vector<std::string> off;
  // Collects the markers that are off when nothing in the test has switched them; adding a
  // category that starts disabled changes the count below.
  dns::log_categories::libdns.for_each([&](const kavrone::log::marker& m) {
    if (!m.enabled()) off.push_back(m.full_name());
  });
  EXPECT_EQ(off.size(), 8u);
}

}  // namespace
