// The reply path of the wide-area DNS-SD server's UDP listener on loopback: one datagram per
// request however often its reply is called, also after the listener itself was let go.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kavrone/database.h"
#include "libolvane/class_setup.h"
#include "loop_support.h"
#include "wab/wab.h"

namespace {

using kavrone::test::pump_until;

TEST(WabConnection, OneDatagramPerRequestEvenAfterTheListenerWent) {
  ASSERT_TRUE(kavrone::database::manager::instance().open(":memory:"));
  ASSERT_EQ(olvane::setup_database(), kavrone::error_t::ok);

  const int client = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(client, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  ASSERT_EQ(::bind(client, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&local), &length), 0);

  auto listener = std::make_shared<wab::connection>();
  bool bound = false;
  listener->udp_socket().bind(kavrone::ip::endpoint(kavrone::ip::address::v4_loopback(), 0),
                              [&](kavrone::error_t e) { bound = e == kavrone::error_t::ok; });
  ASSERT_TRUE(pump_until([&] { return bound; }));

  auto r = std::make_shared<wab::request>();
  r->from = kavrone::ip::endpoint(kavrone::ip::address::v4_loopback(), ntohs(local.sin_port));
  r->message.id = 0x4321;
  r->message.qr = true;
  r->message.questions.push_back(std::make_shared<dns::question>(dns::dname("ns1.server.olvane"), dns::type_t::a));
  wab::reply_t reply = listener->make_reply(r);
  const std::weak_ptr<wab::connection> gone = listener;
  listener.reset();
  r.reset();
  reply(0);
  reply(7);

  unsigned char datagram[1024];
  bool received = false;
  ASSERT_TRUE(pump_until([&] { return received = received || ::recv(client, datagram, sizeof datagram, 0) > 0; }));
  EXPECT_EQ(datagram[0], 0x43);
  EXPECT_EQ(datagram[1], 0x21);
  // The reply keeps the dropped listener; once it is released and the send has completed the
  // listener goes, and by then every datagram it sent waits here.
  EXPECT_FALSE(gone.expired());
  reply = nullptr;
  ASSERT_TRUE(pump_until([&] { return gone.expired(); }));
  EXPECT_LT(::recv(client, datagram, sizeof datagram, 0), 0);
  ::close(client);
  kavrone::database::manager::instance().close();
}

}  // namespace
