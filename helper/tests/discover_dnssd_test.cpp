// --discover dnssd://ADDR against a dnspython stand-in that answers on ADDR:5353, in a
// network namespace of the test's own: every share whose SRV, A and TXT lookups succeed is
// one line, a share whose TXT question goes unanswered is left out and the task ends with
// 255, and the repeater's own types and "_ipp._tcp" are never browsed.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child_support.h"
#include "dnssd_standin.h"
#include "helper_run.h"
#include "kavrone/buffer.h"
#include "kavrone/json.h"

namespace {

// The output's lines by share name.
std::map<std::string, kavrone::any> shares_of(const std::string& out) {
  std::map<std::string, kavrone::any> shares;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    kavrone::any share = kavrone::json::inflate(line);
    shares[std::string(share["name"].text())] = share;
  }
  return shares;
}

std::string txt_base64(const std::vector<std::string>& strings) {
  std::string wire;
  for (const auto& s : strings) wire += static_cast<char>(s.size()) + s;
  return kavrone::buffer(std::string_view(wire)).to_base64();
}

TEST(DiscoverDnssd, EveryAnsweredShareIsOneLine) {
  kavrone::test::in_child(true, [] {
    CHILD_EXPECT(kavrone::test::loopback_up());
    helper_test::dnssd_standin standin({"127.0.0.1", "3"});
    CHILD_EXPECT(standin.ready());
    const auto r = helper_test::run({"--discover", "dnssd://127.0.0.1"});
    CHILD_EXPECT(r.status == 0);
    const auto shares = shares_of(r.out);
    CHILD_EXPECT(shares.size() == 3);
    for (int n = 1; n <= 3; ++n) {
      const auto found = shares.find("Share " + std::to_string(n));
      CHILD_EXPECT(found != shares.end());
      const kavrone::any& s = found->second;
      CHILD_EXPECT(s["table"].text() == "service" && s.is_member("oid"));
      CHILD_EXPECT(kavrone::json::deflate(s["type"]) == R"(["_http","_tcp"])");
      // The host moves from "local" into the system's own DNS-SD zone.
      CHILD_EXPECT(kavrone::json::deflate(s["host"]) == R"(["standin","dnssd","olvane"])");
      CHILD_EXPECT(s["port"].to_int64() == 8000 + n);
      CHILD_EXPECT(s["priority"].to_int64() == n % 3);
      CHILD_EXPECT(s["weight"].to_int64() == 10 * n);
      const std::string addresses = kavrone::json::deflate(s["addresses"]);
      CHILD_EXPECT(addresses.find("[127,0,0,1]") != std::string::npos);
      CHILD_EXPECT(addresses.find("[192,0,2,1]") != std::string::npos);
      CHILD_EXPECT(s["text_record"].text() ==
                   txt_base64({"path=/" + std::to_string(n), "note=share " + std::to_string(n)}));
    }
    return std::string();
  });
}

TEST(DiscoverDnssd, UnansweredTxtLeavesThatShareOutAndFails) {
  kavrone::test::in_child(true, [] {
    CHILD_EXPECT(kavrone::test::loopback_up());
    helper_test::dnssd_standin standin({"127.0.0.1", "3", "--no-txt", "Share 2"});
    CHILD_EXPECT(standin.ready());
    const auto r = helper_test::run({"--discover", "dnssd://127.0.0.1"});
    CHILD_EXPECT(r.status == 255);
    const auto shares = shares_of(r.out);
    CHILD_EXPECT(shares.size() == 2);
    CHILD_EXPECT(shares.count("Share 1") == 1 && shares.count("Share 3") == 1);
    CHILD_EXPECT(r.err.find("TXT lookup for") != std::string::npos);
    CHILD_EXPECT(r.err.find("unable to resolve bonjour service") != std::string::npos);
    return std::string();
  });
}

TEST(DiscoverDnssd, OnlyIgnoredTypesGiveNothingAndZero) {
  kavrone::test::in_child(true, [] {
    CHILD_EXPECT(kavrone::test::loopback_up());
    helper_test::dnssd_standin standin({"127.0.0.1", "3", "--ignored-only"});
    CHILD_EXPECT(standin.ready());
    const auto r = helper_test::run({"--discover", "dnssd://127.0.0.1"});
    CHILD_EXPECT(r.status == 0);
    CHILD_EXPECT(r.out.empty());
    return std::string();
  });
}

TEST(DiscoverDnssd, SilentHostFailsTheBrowse) {
  // Nothing answers on the port: the first PTR question fails after the resolver's retries.
  kavrone::test::in_child(true, [] {
    CHILD_EXPECT(kavrone::test::loopback_up());
    const auto r = helper_test::run({"--discover", "dnssd://127.0.0.1"});
    CHILD_EXPECT(r.status == 255);
    CHILD_EXPECT(r.out.empty());
    CHILD_EXPECT(r.err.find("PTR lookup for _services._dns-sd._udp.local.") != std::string::npos);
    return std::string();
  });
}

}  // namespace
