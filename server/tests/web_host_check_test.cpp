// The Host check against DNS rebinding: a table of Host values against a machine of the test's
// own, the same check against this machine as it is, and which of the application's files it
// guards.

#include "web/host_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "kavrone/machine.h"

namespace server::web {
namespace {

// Decides which Host values count as names of the machine and which paths call for such a name.
// The table test gives host_names_machine() the invented machine built here, so its outcome does
// not depend on where it runs. The second test takes its names and addresses from the running
// system and asks host_names_this_machine(), while the path test needs no machine at all. The
// sample mixes letter case, trailing dots and an empty domain on purpose, because the comparison
// has to level all of these.
machine_names print_host() {
  machine_names names;
  names.host_name = "PrintHost";
  names.domains = {"corp.example.", ""};
  names.mdns_name = "Print-Room.local.";
  names.addresses = {kavrone::ip::address("127.0.0.1"), kavrone::ip::address("::1"),
                     kavrone::ip::address("192.0.2.7"), kavrone::ip::address("2001:db8::7")};
  names.public_domain = "reflect.example";
  names.site_host = "acme.reflect.example";
  return names;
}

TEST(WebHostCheck, NamesTheMachineByItsAddressesAndNamesOnly) {
  const machine_names names = print_host();
  const std::vector<std::pair<std::string, bool>> rows = {
      // Its addresses, with and without the port; all of the loopback network.
      {"127.0.0.1", true},
      {"127.0.0.1:9629", true},
      {"127.0.0.5:9629", true},
      {"192.0.2.7:9629", true},
      {"[::1]", true},
      {"[::1]:9629", true},
      {"[2001:DB8::7]:9629", true},
      {"[::ffff:192.0.2.7]", true},
      {"[::ffff:127.0.0.1]:9629", true},
      {"[::FFFF:c000:207]", true},
      {"[::ffff:192.0.2.8]", false},
      {"[::fffe:192.0.2.7]", false},
      {"192.0.2.8", false},
      {"[2001:db8::8]", false},
      {"[fe80::1%25eth0]:9629", false},
      {"0.0.0.0", false},
      {"[::]:9629", false},
      // Its names, in any letter case, with one trailing dot or none.
      {"localhost", true},
      {"LOCALHOST:9629", true},
      {"localhost.:9629", true},
      {"printhost", true},
      {"PRINTHOST.", true},
      {"printhost:9629", true},
      {"printhost.corp.example", true},
      {"PrintHost.Corp.Example.:9629", true},
      {"printhost.local", true},
      {"print-room.local.", true},
      {"192-0-2-7.reflect.example:9629", true},
      {"127-0-0-1.REFLECT.example", true},
      {"acme.reflect.example:9630", true},
      // Everything else, however close.
      {"", false},
      {":9629", false},
      {".", false},
      {"evil.example", false},
      {"evil.example:9629", false},
      {"127.0.0.1.evil.example", false},
      {"127.0.0.1.evil.example:9629", false},
      {"localhost.evil", false},
      {"localhost.evil:9629", false},
      {"evil.localhost", false},
      {"localhost..", false},
      {"print", false},  // a prefix of the host name
      {"printhos", false},
      {"printhost2", false},
      {"xprinthost", false},
      {"printhost.evil.example", false},
      {"printhost.corp.example.evil", false},
      {"corp.example", false},
      {"reflect.example", false},
      {"192-0-2-8.reflect.example", false},
      {"192-0-2-7.evil.example", false},
      {"other.reflect.example", false},
      {"local", false},
      // Not host[:port] at all.
      {"::1", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[::1]:", false},
      {"[127.0.0.1]", false},
      {"[localhost]", false},
      {"localhost:", false},
      {"localhost:0", false},
      {"localhost:65536", false},
      {"localhost:80:80", false},
      {"localhost:http", false},
  };
  // The quotes in the message make an empty or dotted host visible when a row fails.
  for (const auto& [host, named] : rows) EXPECT_EQ(host_names_machine(host, names), named) << '"' << host << '"';

  // The host name given with its domain, no public domain and no site.
  machine_names plain = names;
  // A host name that already holds its domain has to match both in full and by its first label,
  // "printhost", although the list of domains is empty.
  plain.host_name = "printhost.corp.example.";
  plain.domains.clear();
  plain.public_domain.clear();
  plain.site_host.clear();
  for (const char* host : {"printhost", "printhost.corp.example", "PRINTHOST.CORP.EXAMPLE.:9629"})
    EXPECT_TRUE(host_names_machine(host, plain)) << host;
  // With the public domain and the site cleared, names accepted above must now fail: an empty
  // setting matches nothing. The domain without the host name is refused as well.
  for (const char* host :
       {"printhost.other.example", "192-0-2-7.reflect.example", "acme.reflect.example", "corp.example"})
    EXPECT_FALSE(host_names_machine(host, plain)) << host;
}

TEST(WebHostCheck, KnowsThisMachineAsItIsNow) {
  // One byte beyond the longest name, zeroed and not offered to the call, so the string is
  // terminated at any length.
  char buffer[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(buffer, sizeof buffer - 1), 0);
  std::string name = buffer;
  std::string shouted;
  // The cast comes first because toupper is undefined for negative values other than EOF, which a
  // plain char can hold.
  for (const char c : name) shouted += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& host : {std::string("localhost"), std::string("localhost:9629"), std::string("127.0.0.1"),
                                  std::string("[::1]:9629"), name, shouted + ".", name + ":9629"})
    EXPECT_TRUE(host_names_this_machine(host)) << host;
  std::size_t addresses = 0;
  for (const auto& nif : kavrone::machine::self().nifs()) {
    const std::string text = nif.ip_address.to_string();
    // An IPv6 address needs brackets in a Host value, since its own colons could not be told from
    // the one before the port.
    const std::string host = nif.ip_address.is_v6() ? "[" + text + "]:9629" : text + ":9629";
    EXPECT_TRUE(host_names_this_machine(host)) << host;
    ++addresses;
  }
  // Without an interface the loop above would check nothing, so an empty list counts as a failure.
  EXPECT_GE(addresses, 1u);
  // The real name with something added, either a further domain or a single letter, must not pass
  // for the machine.
  for (const std::string& host : {std::string(), std::string("evil.example:9629"),
                                  std::string("127.0.0.1.evil.example"), std::string("localhost.evil"),
                                  name + ".evil.example", name + "x"})
    EXPECT_FALSE(host_names_this_machine(host)) << host;
}

TEST(WebHostCheck, GuardsTheAdministrationPagesWhereverThePathLeads) {
  // The path is judged by where it leads, with empty, "." and ".." segments resolved and ".." at
  // the top staying at the top. "/x/../console/index.html" is therefore guarded and
  // "/console/../index.html" is not. The first segment must match as a whole, so "/consoles" and
  // "/console.html" stay open to any name, as does a "console" further down.
  const std::vector<std::pair<std::string, bool>> rows = {
      {"/console/index.html", true},
      {"/console", true},
      {"/console/", true},
      {"/status/index.html", true},
      {"/admin/index.html", true},
      {"/admin", true},
      {"//console/index.html", true},
      {"/./console/index.html", true},
      {"/x/../console/index.html", true},
      {"/../console/index.html", true},
      {"/index.html/../status/index.html", true},
      {"/index.html", false},
      {"/", false},
      {"", false},
      {"/app.js", false},
      {"/style.css", false},
      {"/incompatible_browser.html", false},
      {"/consoles/index.html", false},
      {"/console.html", false},
      {"/x/console/index.html", false},
      {"/console/../index.html", false},
      {"/Console/index.html", false},  // another file: names are case-sensitive here
  };
  for (const auto& [path, administrative] : rows) EXPECT_EQ(is_administrative_path(path), administrative) << path;
}

}  // namespace
}  // namespace server::web
