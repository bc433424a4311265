// The resolver on the local-link search group, inside a network namespace of the test's own
// so that no multicast reaches the machine's real interfaces. Needs root (skipped otherwise).

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "child_support.h"
#include "libdns/parser.h"
#include "libdns/resolver.h"
#include "loop_support.h"
#include "peer_process.h"
#include "program_peer.h"

namespace {

using namespace kavrone::test;

bool run(std::vector<std::string> args) {
  try {
    run_peer(std::move(args));
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

TEST(resolver_netns, multicast_resolver_reaches_a_responder_on_the_group) {
  in_child(true, []() -> std::string {
    // lo carries the group: a datagram to it loops back to the responder's membership.
    const std::vector<std::vector<std::string>> commands = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "set", "lo", "multicast", "on"},
        {"ip", "route", "add", "224.0.0.0/4", "dev", "lo"},
    };
    for (const auto& c : commands) CHILD_EXPECT(run(c));

    program_peer responder({"/usr/bin/python3", std::string(DNS_TEST_DIR) + "/mdns_responder.py", "127.0.0.1"},
                           false, true);
    CHILD_EXPECT(!responder.next("READY").empty());

    auto r = dns::resolver::create({dns::multicast_endpoint});
    std::optional<dns::message> reply;
    r->query_internal(dns::dname("master.olvane.local"), dns::type_t::a, dns::class_in, dns::flags_t::none,
                      [&](const dns::message& m) { reply = m; });
    CHILD_EXPECT(pump_until([&] { return reply.has_value(); }));
    CHILD_EXPECT(reply->rcode == dns::rcode_t::ok);
    CHILD_EXPECT(reply->answers.size() == 1);
    CHILD_EXPECT(reply->answers.front()->address()->to_string() == "192.0.2.53");
    CHILD_EXPECT(!responder.next("ANSWERED").empty());
    return {};
  });
}

}  // namespace
