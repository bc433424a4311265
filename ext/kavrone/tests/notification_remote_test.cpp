// Notifications between processes: a node `ws` client speaking the JSON-RPC messages to our
// "/notification" endpoint, and our own client against a second process of ours
// (kavrone_notify_peer), both ways.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_listener.h"
#include "kavrone/any.h"
#include "kavrone/connection.h"
#include "kavrone/http.h"
#include "kavrone/http_server.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/notification.h"
#include "kavrone/rpc.h"
#include "kavrone/runloop.h"
#include "kavrone/scoped_operation.h"
#include "kavrone/tls.h"
#include "kavrone/uri.h"
#include "log_capture.h"
#include "loop_support.h"
#include "peer_process.h"
#include "program_peer.h"

namespace kavrone {
namespace {

using test::loop;
using test::pump_until;

class identity_environment : public ::testing::Environment {
public:
  void SetUp() override {
    dir_ = std::make_unique<test::temp_dir>("kavrone-notify-");
    tls::set_identity_file(dir_->path() + "/identity.pem");
  }
  void TearDown() override { dir_.reset(); }
  static std::string folder() { return dir_->path(); }

private:
  static inline std::unique_ptr<test::temp_dir> dir_;
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new identity_environment);

// A child program driven line by line: commands to its standard input, its lines read
// back while the run loop is pumped.
struct line_peer : test::program_peer {
  explicit line_peer(std::vector<std::string> args) : program_peer(std::move(args), true) {}
};

// The node client: connects to the URL, prints "open", each received message as
// "msg <text>", "closed" at the end; each input line is sent as a text frame, "close"
// closes.
constexpr const char* node_client = R"(
const WebSocket = require('ws');
const ws = new WebSocket(process.argv[2]);
ws.on('open', () => console.log('open'));
ws.on('message', (data) => console.log('msg ' + data.toString()));
ws.on('close', () => { console.log('closed'); process.exit(0); });
ws.on('error', (e) => { console.log('error ' + e.message); process.exit(1); });
const rl = require('readline').createInterface({ input: process.stdin });
rl.on('line', (line) => { if (line === 'close') ws.close(); else ws.send(line); });
rl.on('close', () => ws.terminate());
)";

class served : public ::testing::Test {
protected:
  void SetUp() override {
    notification::shared();  // binds "/notification" on the next turn
    ASSERT_EQ(front_.status(), error_t::ok);
  }

  // Counts the local deliveries of an event, so that a test knows when a publish has been
  // handed to every subscriber (the forwarders included).
  struct delivery_count {
    delivery_count(const std::string& event) {
      notification::shared().subscribe(
          notification::local_resource(), 0, event,
          [this](const any&) {
            ++count;
            return true;
          },
          [this](scoped_operation op) { handle = std::move(op); });
    }
    int count = 0;
    scoped_operation handle;
  };

  std::uint16_t port() const { return front_.port(); }

  test::http_listener front_;
};

any parse_message(const std::string& line) { return json::inflate(line.substr(std::string("msg ").size())); }

using node_client_test = served;

TEST_F(node_client_test, SubscribeReceivesEventsUntilUnsubscribed) {
  ::setenv("NODE_PATH", "/usr/share/nodejs", 1);
  test::temp_file script(node_client);
  line_peer node({"/usr/bin/node", script.path(), "ws://127.0.0.1:" + std::to_string(port()) + "/notification"});
  ASSERT_EQ(node.next("open"), "open");
  auto& service = notification::shared();
  delivery_count delivered("node_event");

  node.send(R"({"jsonrpc":"2.0","method":"/notification/subscribe","params":["node-1",0,"node_event"],"id":7})");
  any reply = parse_message(node.next("msg "));
  EXPECT_EQ(reply["id"], 7);
  EXPECT_TRUE(reply["error"].is_null());
  EXPECT_TRUE(service.has_proxy_subscriber("node-1"));

  any payload;
  payload["text"] = "first";
  service.publish(notification::local_resource(), 0, 0, "node_event", payload);
  any notify = parse_message(node.next("msg "));
  EXPECT_EQ(notify["method"], "/notification/notify");
  EXPECT_TRUE(notify["id"].is_null());
  EXPECT_EQ(notify["params"][0], "node-1");
  EXPECT_EQ(notify["params"][1], "node_event");
  EXPECT_EQ(notify["params"][2]["text"], "first");

  node.send(R"({"jsonrpc":"2.0","method":"/notification/unsubscribe","params":["node-1"],"id":8})");
  reply = parse_message(node.next("msg "));
  EXPECT_EQ(reply["id"], 8);
  EXPECT_FALSE(service.has_proxy_subscriber("node-1"));

  // Published and delivered after the unsubscribe: a forward would reach the socket before
  // the answer to the next request.
  const int before = delivered.count;
  service.publish(notification::local_resource(), 0, 0, "node_event", payload);
  ASSERT_TRUE(pump_until([&] { return delivered.count > before; }));
  test::log_capture log;
  node.send(R"({"jsonrpc":"2.0","method":"/notification/unsubscribe","params":["node-1"],"id":9})");
  reply = parse_message(node.next("msg "));
  EXPECT_EQ(reply["id"], 9) << "forwarded after unsubscribe: " << json::deflate(reply);
  EXPECT_TRUE(reply["error"].is_null()) << "an unknown id is still answered with success";
  const auto errors = log.errors();
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                          [](const std::string& e) { return e.find("proxy_subscribers_.end()") != std::string::npos; }));
}

TEST_F(node_client_test, ClosingThePeerEndsItsSubscriptions) {
  ::setenv("NODE_PATH", "/usr/share/nodejs", 1);
  test::temp_file script(node_client);
  line_peer node({"/usr/bin/node", script.path(), "ws://127.0.0.1:" + std::to_string(port()) + "/notification"});
  ASSERT_EQ(node.next("open"), "open");
  auto& service = notification::shared();
  for (const char* id : {"close-1", "close-2"}) {
    node.send(std::string(R"({"jsonrpc":"2.0","method":"/notification/subscribe","params":[")") + id +
              R"(","0","closing_event"],"id":1})");
    ASSERT_TRUE(parse_message(node.next("msg "))["error"].is_null());
  }
  EXPECT_TRUE(service.has_proxy_subscriber("close-1"));
  EXPECT_TRUE(service.has_proxy_subscriber("close-2"));

  node.send("close");
  ASSERT_EQ(node.next("closed"), "closed");
  EXPECT_TRUE(pump_until(
      [&] { return !service.has_proxy_subscriber("close-1") && !service.has_proxy_subscriber("close-2"); }));

  // Nothing is left to forward to: the event reaches only the local subscriber.
  delivery_count delivered("closing_event");
  service.publish(notification::local_resource(), 0, 0, "closing_event", any("late"));
  EXPECT_TRUE(pump_until([&] { return delivered.count == 1; }));
}

TEST_F(node_client_test, GetWithoutUpgradeIsNotFound) {
  // curl speaks no WebSocket: its plain GET is refused and the connection closed.
  line_peer curl({"/usr/bin/curl", "-s", "-i", "http://127.0.0.1:" + std::to_string(port()) + "/notification"});
  EXPECT_EQ(curl.next("HTTP/1.1"), "HTTP/1.1 404 Not Found\r");
  EXPECT_EQ(curl.next("Connection"), "Connection: Close\r");
  EXPECT_TRUE(pump_until([&] { return curl.done; }));
}

// A subscription made on the msgpack endpoint is forwarded in msgpack, in binary frames.
constexpr const char* msgpack_client = R"(
import asyncio, json, sys
import msgpack, websockets

async def main():
    async with websockets.connect(sys.argv[1]) as ws:
        await ws.send(msgpack.packb({"jsonrpc": "2.0", "method": "/notification/subscribe",
                                     "params": ["mp-1", 0, "packed_event"], "id": 4}))
        print("reply " + json.dumps(msgpack.unpackb(await ws.recv())), flush=True)
        forwarded = await ws.recv()
        kind = "binary" if isinstance(forwarded, bytes) else "text"
        print("notify " + kind + " " + json.dumps(msgpack.unpackb(forwarded)), flush=True)

asyncio.run(main())
)";

TEST_F(node_client_test, ForwardsInTheEncodingOfTheEndpoint) {
  http::server::instance().bind(http::method_t::get, "/msgpackrpc", "*",
                                rpc::make_websocket_endpoint(true, [] { return true; }));
  test::temp_file script(msgpack_client);
  line_peer python({"/usr/bin/python3", script.path(), "ws://127.0.0.1:" + std::to_string(port()) + "/msgpackrpc"});
  const std::string reply = python.next("reply ");
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(json::inflate(reply.substr(6))["id"], 4);
  notification::shared().publish(notification::local_resource(), 0, 0, "packed_event", any(5));
  const std::string line = python.next("notify ");
  ASSERT_EQ(line.rfind("notify binary ", 0), 0u) << line;
  const any notify = json::inflate(line.substr(14));
  EXPECT_EQ(notify["method"], "/notification/notify");
  EXPECT_EQ(notify["params"][0], "mp-1");
  EXPECT_EQ(notify["params"][2], 5);
  // The client has gone: so has its subscription.
  EXPECT_TRUE(pump_until([] { return !notification::shared().has_proxy_subscriber("mp-1"); }));
}

// Methods dispatched straight through the manager, as a transport without a connection of
// its own (one request per HTTP POST) would.
TEST(notification_methods, WithoutAPeerConnection) {
  auto& service = notification::shared();
  loop().run(runloop::nowait);  // the bindings
  test::log_capture log;
  any response;
  auto sender = [&response](any& r, bool) { response = r; };

  any subscribe = json::inflate(
      R"({"jsonrpc":"2.0","method":"/notification/subscribe","params":["orphan",0,"orphan_event"],"id":3})");
  rpc::manager::shared().dispatch("*", subscribe, sender);
  EXPECT_EQ(response["id"], 3);
  EXPECT_FALSE(response["error"]["code"].is_null()) << json::deflate(response);
  EXPECT_FALSE(service.has_proxy_subscriber("orphan"));

  // A forward for a subscription this process does not hold is logged and ignored.
  const std::size_t remote = service.remote_subscriber_count();
  any notify = json::inflate(R"({"jsonrpc":"2.0","method":"/notification/notify","params":["nobody","e",1]})");
  rpc::manager::shared().dispatch("*", notify, sender);
  EXPECT_EQ(service.remote_subscriber_count(), remote);
  const auto errors = log.errors();
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                          [](const std::string& e) { return e.find("remote_subscribers_.end()") != std::string::npos; }));
}

// A Python websockets peer driven line by line: prints "open", each received message as
// "msg <text>", "closed" at the end; each input line is sent as a text frame, "close"
// closes, and "many <n>" subscribes to n distinct event names at once and prints
// "many <accepted> <refused>" once every reply is in.
constexpr const char* python_client = R"(
import asyncio, json, sys, websockets

async def main():
    async with websockets.connect(sys.argv[1]) as ws:
        print("open", flush=True)
        many = {"left": 0, "ok": 0, "refused": 0}
        async def read():
            async for m in ws:
                text = m if isinstance(m, str) else m.decode()
                v = json.loads(text)
                if isinstance(v, dict) and isinstance(v.get("id"), int) and v["id"] >= 1000000000:
                    many["ok" if v.get("error") is None else "refused"] += 1
                    many["left"] -= 1
                    if many["left"] == 0:
                        print("many %d %d" % (many["ok"], many["refused"]), flush=True)
                else:
                    print("msg " + text, flush=True)
        reader = asyncio.ensure_future(read())
        loop = asyncio.get_running_loop()
        while True:
            line = (await loop.run_in_executor(None, sys.stdin.readline)).rstrip("\n")
            if not line or line == "close":
                break
            if line.startswith("many "):
                n = int(line[5:])
                many.update(left=n, ok=0, refused=0)
                for i in range(n):
                    await ws.send(json.dumps({"jsonrpc": "2.0", "method": "/notification/subscribe",
                                              "params": ["many-%d" % i, 0, "many_event_%d" % i],
                                              "id": 1000000000 + i}))
            else:
                await ws.send(line)
        await ws.close()
        reader.cancel()
    print("closed", flush=True)

asyncio.run(main())
)";

class python_peers : public served {
protected:
  std::unique_ptr<line_peer> connect(const std::string& path = "/notification") {
    auto peer = std::make_unique<line_peer>(std::vector<std::string>{
        "/usr/bin/python3", script_.path(), "ws://127.0.0.1:" + std::to_string(port()) + path});
    EXPECT_EQ(peer->next("open"), "open");
    return peer;
  }
  // Sends a request and returns its reply, skipping forwarded events.
  static any call(line_peer& peer, const std::string& method, const std::string& params) {
    static int next_id = 1;
    const int id = next_id++;
    peer.send(R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + R"(,"id":)" +
              std::to_string(id) + "}");
    for (;;) {
      const std::string line = peer.next("msg ");
      if (line.empty()) return any();
      any message = parse_message(line);
      if (message["id"] == id) return message;
    }
  }
  static void publish(line_peer& peer, std::uint64_t subscription, std::uint64_t source, const std::string& event,
                      const std::string& payload) {
    peer.send(R"({"jsonrpc":"2.0","method":"/notification/publish","params":[)" + std::to_string(subscription) +
              "," + std::to_string(source) + ",\"" + event + "\"," + payload + "]}");
  }

  test::temp_file script_{python_client};
};

// A peer may publish events of its own, never those that the process raises about itself:
// a forged change, close, sleep or announcement reaches no local subscriber, while the
// peer's own event published right behind it does.
TEST_F(python_peers, ForgedProcessEventsReachNobody) {
  const std::vector<std::string> forged = {
      "olvane_database_change_event", "raw_change_event",   "connection_close_event",
      "ip_tcp_socket_close_event",    "process_sleep_event", "notification_subscribe_event",
      "machine_network_change_event", "machine_printer_change_event", "proxy_manager_was_changed_event",
  };
  auto forger = connect();
  delivery_count allowed("peer_own_event");
  for (const auto& event : forged) {
    SCOPED_TRACE(event);
    EXPECT_TRUE(notification::is_process_event(event));
    delivery_count reached(event);
    loop().run(runloop::nowait);  // the subscription's own announcement
    const int before = reached.count;
    test::log_capture log;
    publish(*forger, 0, 0, event, R"({"action":1,"data":{"table":"configuration","oid":1}})");
    publish(*forger, 0, 0, "peer_own_event", "1");
    const int want = allowed.count + 1;
    ASSERT_TRUE(pump_until([&] { return allowed.count == want; }));
    EXPECT_EQ(reached.count, before);
    EXPECT_TRUE(log.contains("dropping remote publish of " + event, log::warning));
  }
  EXPECT_FALSE(notification::is_process_event("peer_own_event"));
}

// What a peer can learn from the announcements names no memory, and a close event aimed at
// another peer's close watcher leaves that peer subscribed.
TEST_F(python_peers, AnnouncementsAndAimedClosesDoNotReachOtherPeers) {
  auto& service = notification::shared();
  auto spy = connect();
  ASSERT_TRUE(call(*spy, "/notification/subscribe", R"(["spy",0,"notification_subscribe_event"])")["error"].is_null());
  auto victim = connect();
  ASSERT_TRUE(call(*victim, "/notification/subscribe", R"(["victim",0,"victim_event"])")["error"].is_null());

  // The victim's two subscriptions are announced: its event, and the watch on its connection.
  std::uint64_t watch_oid = 0;
  std::uint64_t watch_source = 0;
  while (watch_oid == 0) {
    const std::string line = spy->next("msg ");
    ASSERT_FALSE(line.empty());
    const any note = parse_message(line);
    ASSERT_EQ(note["params"][0], "spy");
    const any& announced = note["params"][2];
    if (announced["event"] == connection::close_event) {
      watch_oid = announced["subscription_oid"].to_uint64();
      watch_source = announced["source_oid"].to_uint64();
    }
  }
  // A connection's own number, far below any address of the heap.
  EXPECT_NE(watch_source, 0u);
  EXPECT_LT(watch_source, std::uint64_t{1} << 32);

  publish(*spy, watch_oid, watch_source, connection::close_event, "null");
  delivery_count delivered("victim_event");
  service.publish(notification::local_resource(), 0, 0, "victim_event", any("still here"));
  const std::string line = victim->next("msg ");
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(parse_message(line)["params"][2], "still here");
  EXPECT_TRUE(service.has_proxy_subscriber("victim"));
}

// Object events reach remote subscribers with their secrets hidden as log lines hide them;
// local subscribers still see the record as stored.
TEST_F(python_peers, ForwardedEventsHideSecrets) {
  auto subscriber = connect();
  ASSERT_TRUE(
      call(*subscriber, "/notification/subscribe", R"(["changes",0,"olvane_database_change_event"])")["error"].is_null());
  any local;
  delivery_count counted("olvane_database_change_event");
  scoped_operation watch;
  notification::shared().subscribe(
      notification::local_resource(), 0, "olvane_database_change_event",
      [&local](const any& payload) {
        local = payload;
        return true;
      },
      [&watch](scoped_operation op) { watch = std::move(op); });
  const any change = json::inflate(R"({"action":1,"data":{"table":"configuration","oid":1,"site_name":"home",
      "admin_password_hash":"5baa61e4","api_key":"k-1","keyboard":"us","proxies":[{"uri":"http://p","pin":"1234"}]},
      "previous":{"admin_password_hash":"old"}})");
  notification::shared().publish(notification::local_resource(), 0, 1, "olvane_database_change_event", change);

  const std::string line = subscriber->next("msg ");
  ASSERT_FALSE(line.empty());
  const any shown = parse_message(line)["params"][2];
  EXPECT_EQ(shown["data"]["site_name"], "home");
  EXPECT_EQ(shown["data"]["keyboard"], "us");
  EXPECT_EQ(shown["data"]["admin_password_hash"], "***");
  EXPECT_EQ(shown["data"]["api_key"], "***");
  EXPECT_EQ(shown["data"]["proxies"][0]["pin"], "***");
  EXPECT_EQ(shown["data"]["proxies"][0]["uri"], "http://p");
  EXPECT_EQ(shown["previous"]["admin_password_hash"], "***");
  EXPECT_EQ(line.find("5baa61e4"), std::string::npos);
  ASSERT_TRUE(pump_until([&] { return counted.count == 1; }));
  EXPECT_EQ(local, change);
}

// A subscription id belongs to the connection that made it; one connection holds a bounded
// number of them.
TEST_F(python_peers, SubscriptionsBelongToTheirConnectionAndAreBounded) {
  auto& service = notification::shared();
  auto owner = connect();
  auto other = connect();
  ASSERT_TRUE(call(*owner, "/notification/subscribe", R"(["owned",0,"owned_event"])")["error"].is_null());

  struct takeover {
    const char* method;
    const char* params;
  };
  for (const auto& t : {takeover{"/notification/subscribe", R"(["owned",0,"other_event"])"},
                        takeover{"/notification/unsubscribe", R"(["owned"])"}}) {
    SCOPED_TRACE(t.method);
    EXPECT_EQ(call(*other, t.method, t.params)["error"]["code"], static_cast<int>(error_t::conflict));
    EXPECT_TRUE(service.has_proxy_subscriber("owned"));
  }
  service.publish(notification::local_resource(), 0, 0, "owned_event", any("mine"));
  EXPECT_EQ(parse_message(owner->next("msg "))["params"][2], "mine");
  // The owner may replace and end its own.
  EXPECT_TRUE(call(*owner, "/notification/subscribe", R"(["owned",0,"owned_event"])")["error"].is_null());
  EXPECT_TRUE(call(*owner, "/notification/unsubscribe", R"(["owned"])")["error"].is_null());
  EXPECT_FALSE(service.has_proxy_subscriber("owned"));

  const std::size_t saved = notification::max_peer_subscriptions();
  notification::set_max_peer_subscriptions(2);
  EXPECT_TRUE(call(*owner, "/notification/subscribe", R"(["b-1",0,"bounded_event"])")["error"].is_null());
  EXPECT_TRUE(call(*owner, "/notification/subscribe", R"(["b-2",0,"bounded_event"])")["error"].is_null());
  EXPECT_EQ(call(*owner, "/notification/subscribe", R"(["b-3",0,"bounded_event"])")["error"]["code"],
            static_cast<int>(error_t::limit));
  // The bound is per connection, and an ended subscription makes room again.
  EXPECT_TRUE(call(*other, "/notification/subscribe", R"(["b-4",0,"bounded_event"])")["error"].is_null());
  EXPECT_TRUE(call(*owner, "/notification/unsubscribe", R"(["b-1"])")["error"].is_null());
  EXPECT_TRUE(call(*owner, "/notification/subscribe", R"(["b-3",0,"bounded_event"])")["error"].is_null());
  notification::set_max_peer_subscriptions(saved);
  EXPECT_FALSE(service.has_proxy_subscriber("b-1"));
  EXPECT_TRUE(service.has_proxy_subscriber("b-3"));
}

// A peer that subscribes to many distinct names and leaves takes its table entries with it.
TEST_F(python_peers, ALeavingPeerGivesItsSubscriptionsBack) {
  auto& service = notification::shared();
  loop().run(runloop::nowait);
  const std::size_t events = service.local_event_count();
  const std::size_t proxies = service.proxy_subscriber_count();
  // 200,000 behave alike (about 40 s under the sanitizers on a quiet machine); this many
  // keep the test short on a loaded one, and a single entry left behind still shows.
  constexpr int count = 2000;
  const std::size_t saved = notification::max_peer_subscriptions();
  notification::set_max_peer_subscriptions(count);
  auto peer = connect();
  peer->send("many " + std::to_string(count));
  ASSERT_TRUE(pump_until([&] { return peer->count_prefix("many ") != 0; }, std::chrono::seconds(240)));
  EXPECT_EQ(peer->next("many "), "many " + std::to_string(count) + " 0");
  notification::set_max_peer_subscriptions(saved);
  EXPECT_EQ(service.proxy_subscriber_count(), proxies + count);
  EXPECT_GE(service.local_event_count(), events + count);

  peer->send("close");
  EXPECT_EQ(peer->next("closed"), "closed");
  EXPECT_TRUE(pump_until([&] { return service.proxy_subscriber_count() == proxies; }));
  EXPECT_TRUE(pump_until([&] { return service.local_event_count() == events; }));
  EXPECT_EQ(service.proxy_peer_count(), 0u);
}

// Our client side against kavrone_notify_peer, and the peer's client side against us.
class two_processes : public served {
protected:
  void SetUp() override {
    served::SetUp();
    peer_ = std::make_unique<line_peer>(
        std::vector<std::string>{std::string(KAVRONE_PEER_DIR) + "/kavrone_notify_peer", identity_environment::folder()});
    const std::string line = peer_->next("port ");
    ASSERT_FALSE(line.empty()) << "the peer did not start";
    peer_port_ = line.substr(5);
    resource_ = uri("notification://127.0.0.1:" + peer_port_);
  }
  void TearDown() override {
    if (peer_) peer_->send("quit");
    peer_.reset();
  }

  // Subscribes on the peer; the handle the reply received.
  scoped_operation subscribe(const std::string& event, std::vector<std::string>& got) {
    bool replied = false;
    scoped_operation handle;
    notification::shared().subscribe(
        resource_, 0, event,
        [&got](const any& payload) {
          got.push_back(payload.to_string());
          return true;
        },
        [&](scoped_operation op) {
          replied = true;
          handle = std::move(op);
        });
    EXPECT_TRUE(pump_until([&] { return replied; }));
    return handle;
  }

  static std::size_t open_notification_connections() {
    std::size_t n = 0;
    for (const auto& [id, c] : connection::active_connections()) {
      if (c->destination().scheme == "jsonrpc+wss" && c->destination().path == "/notification") ++n;
    }
    return n;
  }

  std::unique_ptr<line_peer> peer_;
  std::string peer_port_;
  uri resource_;
};

TEST_F(two_processes, RemoteSubscriptionLifecycle) {
  auto& service = notification::shared();
  const std::size_t connections = open_notification_connections();
  std::vector<std::string> first, second;
  scoped_operation a = subscribe("peer_event", first);
  scoped_operation b = subscribe("peer_event", second);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(service.remote_subscriber_count(), 2u);
  EXPECT_EQ(open_notification_connections(), connections + 2) << "each subscription has its own connection";
  peer_->send("proxies");
  EXPECT_EQ(peer_->next("proxies"), "proxies 2");

  peer_->send("publish peer_event 0 hello");
  ASSERT_TRUE(pump_until([&] { return first.size() == 1 && second.size() == 1; }));
  EXPECT_EQ(first[0], "hello");

  // Released: the unsubscribe is answered, then its connection closes; the peer has
  // forgotten it, and only the other subscription still receives.
  a.reset();
  EXPECT_EQ(service.remote_subscriber_count(), 1u);
  ASSERT_TRUE(pump_until([&] { return open_notification_connections() == connections + 1; }));
  peer_->send("proxies");
  EXPECT_EQ(peer_->next("proxies"), "proxies 1");
  peer_->send("publish peer_event 0 again");
  ASSERT_TRUE(pump_until([&] { return second.size() == 2; }));
  EXPECT_EQ(second[1], "again");
  EXPECT_EQ(first.size(), 1u);

  b.reset();
  EXPECT_EQ(service.remote_subscriber_count(), 0u);
}

TEST_F(two_processes, RefusedOrUnreachableSubscriptionGivesAnEmptyHandle) {
  struct refusal {
    const char* name;
    uri resource;
    std::string event;
  };
  const std::vector<refusal> cases = {
      {"peer refuses an empty event", resource_, ""},
      {"nobody listens", uri("notification://127.0.0.1:1"), "some_event"},
  };
  auto& service = notification::shared();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resource_ = c.resource;
    std::vector<std::string> got;
    EXPECT_FALSE(subscribe(c.event, got));
    EXPECT_EQ(service.remote_subscriber_count(), 0u);
  }
}

TEST_F(two_processes, RemotePublishIsDeliveredAtOnce) {
  peer_->send("watch our_event");
  ASSERT_EQ(peer_->next("watching"), "watching");
  any payload;
  payload["n"] = 42;
  notification::shared().publish(resource_, 0, 0, "our_event", payload);
  const std::string line = peer_->next("local our_event");
  EXPECT_EQ(line, R"(local our_event {"n":42} inside)") << "delivered within the dispatch, not queued";
}

TEST_F(two_processes, PeerSubscribesToUsOverTls) {
  auto& service = notification::shared();
  const std::size_t tls_before = front_.tls_count();
  peer_->send("subscribe " + std::to_string(port()) + " back_event");
  ASSERT_EQ(peer_->next("subscribed"), "subscribed ok");
  EXPECT_EQ(front_.tls_count(), tls_before + 1);
  EXPECT_EQ(service.proxy_subscriber_count(), 1u);

  service.publish(notification::local_resource(), 0, 0, "back_event", any("to the peer"));
  EXPECT_EQ(peer_->next("got back_event"), "got back_event to the peer");

  peer_->send("unsubscribe");
  EXPECT_TRUE(pump_until([&] { return service.proxy_subscriber_count() == 0; }));
}

}  // namespace
}  // namespace kavrone
