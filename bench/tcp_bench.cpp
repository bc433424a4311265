// TCP over loopback through our sockets and acceptor, against a minimal echo server and
// client written on bare libuv, on the same loop and the same thread, that thread on one core:
// - echo throughput: the client writes 8 MiB in 64 KiB pieces, the server writes back
//   what it reads, the client counts until everything has returned;
// - connections per second: batches of connects that the server accepts and the client
//   closes once connected.
// Both sides share the heap settings and read alike: a buffer of libuv's suggested size per
// read, kept by the connection until a read's bytes are handed on (the echo server hands
// them to the write that returns them, with no copy). The two run in alternating paired
// rounds (ours, bare, ours, ...) after a warm-up pair; the median ratio of the pairs (ours /
// bare libuv) is printed with its range; above 1 would mean faster. What ours does and the
// reference does not: socket state, handlers and filter stack per connection, and a
// completion per write.

#include <uv.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "kavrone/acceptor.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "kavrone/sockaddr.h"
#include "kavrone/tcp.h"

namespace {

using kavrone::buffer;
using kavrone::error_t;
namespace ip = kavrone::ip;

constexpr std::uint64_t chunk_size = 64 * 1024;
constexpr std::uint64_t echo_bytes = 8 * 1024 * 1024;
// Each round's connection first carries one echo that is not timed: the first transfer on
// a fresh loopback connection now and then stalls for a delayed acknowledgement (a third of
// the speed for that round, on either side), which swung the ratio from 0.4 to 2.7.
constexpr int echoes_per_round = 4;
constexpr int connections_per_batch = 100;
constexpr int batches_per_round = 2;
// Rounds bound the number of connections (and TIME_WAIT ports): 2 x (1 + 11) x 200.
constexpr int paired_rounds = 11;

kavrone::runloop& loop() { return kavrone::runloop::shared(); }

template <typename Done>
void run_until(Done done) {
  while (!done()) loop().run(kavrone::runloop::once);
}

// What a round leaves closing (handles, the far end's end of stream) is done with before
// the next round's clock starts.
void settle() {
  for (int i = 0; i < 8; ++i) loop().run(kavrone::runloop::nowait);
}

const std::vector<std::uint8_t>& payload() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(echo_bytes);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return b;
  }();
  return bytes;
}

constexpr double mib = 1024.0 * 1024.0;

using bench::since;

// --- ours ---------------------------------------------------------------------------

struct our_server {
  ip::tcp::acceptor acceptor;
  std::vector<std::unique_ptr<ip::tcp::socket>> sockets;
  int accepted = 0;

  explicit our_server(bool echo) {
    bool bound = false;
    acceptor.bind(ip::endpoint(ip::address::v4_loopback(), 0), [&](error_t) { bound = true; });
    run_until([&] { return bound; });
    acceptor.accept(ip::tcp::acceptor::default_backlog, [this, echo](error_t, ip::tcp::socket s) {
      ++accepted;
      if (!echo) return;  // dropping it closes the connection
      sockets.push_back(std::make_unique<ip::tcp::socket>(std::move(s)));
      auto* self = sockets.back().get();
      self->set_recv_handler([self](error_t status, buffer& b) {
        if (status == error_t::ok) self->send(std::move(b), nullptr);
      });
    });
  }
};

// MiB per second.
double ours_echo() {
  our_server server(true);
  ip::tcp::socket client;
  std::uint64_t received = 0;
  client.set_recv_handler([&](error_t status, buffer& b) {
    if (status == error_t::ok) received += b.size();
  });
  bool connected = false;
  client.connect(server.acceptor.name(), [&](error_t) { connected = true; });
  run_until([&] { return connected; });

  auto& bytes = payload();
  auto start = std::chrono::steady_clock::now();
  for (int round = -1; round < echoes_per_round; ++round) {
    if (round == 0) start = std::chrono::steady_clock::now();
    received = 0;
    for (std::uint64_t at = 0; at < bytes.size(); at += chunk_size) {
      // Borrowed, not copied: the payload outlives every write.
      client.send(buffer(const_cast<std::uint8_t*>(bytes.data() + at), chunk_size, chunk_size, buffer::no_delete),
                  nullptr);
    }
    run_until([&] { return received >= bytes.size(); });
  }
  const double seconds = since(start);
  client.close();
  return echoes_per_round * echo_bytes / mib / seconds;
}

// Connections per second.
double ours_connect() {
  our_server server(false);
  const auto where = server.acceptor.name();
  const auto start = std::chrono::steady_clock::now();
  for (int batch = 0; batch < batches_per_round; ++batch) {
    const int target = server.accepted + connections_per_batch;
    int connected = 0;
    std::vector<ip::tcp::socket> clients(connections_per_batch);
    for (auto& c : clients) {
      c.connect(where, [&connected, &c](error_t) {
        ++connected;
        c.close();
      });
    }
    run_until([&] { return connected == connections_per_batch && server.accepted == target; });
  }
  return batches_per_round * connections_per_batch / since(start);
}

// --- bare libuv ---------------------------------------------------------------------

template <typename T>
T* box(std::unique_ptr<T> p) {
  p->handle.data = p.get();
  return p.release();  // back under a unique_ptr in its close callback
}

struct raw_connection {
  uv_tcp_t handle{};
  std::unique_ptr<char[]> storage;  // the read buffer until a read hands it on
  std::size_t storage_size = 0;
  // Client side only.
  uv_connect_t connect_req{};
  std::uint64_t received = 0;
  int written = 0;
  bool connected = false;
};

struct raw_write {
  uv_write_t req{};
  std::unique_ptr<char[]> bytes;
};

void raw_close(uv_handle_t* h) {
  uv_close(h, [](uv_handle_t* closed) { std::unique_ptr<raw_connection> gone(static_cast<raw_connection*>(closed->data)); });
}

void raw_alloc(uv_handle_t* h, size_t suggested, uv_buf_t* buf) {
  auto* c = static_cast<raw_connection*>(h->data);
  if (!c->storage || c->storage_size < suggested) {
    c->storage = std::make_unique_for_overwrite<char[]>(suggested);
    c->storage_size = suggested;
  }
  *buf = uv_buf_init(c->storage.get(), static_cast<unsigned>(suggested));
}

// The bytes read go back in the buffer they arrived in; the next read gets a fresh one.
void raw_echo_read(uv_stream_t* s, ssize_t n, const uv_buf_t*) {
  auto* c = static_cast<raw_connection*>(s->data);
  if (n < 0) {
    raw_close(reinterpret_cast<uv_handle_t*>(s));
    return;
  }
  if (n == 0) return;
  auto w = std::make_unique<raw_write>();
  w->bytes = std::move(c->storage);
  c->storage_size = 0;
  uv_buf_t out = uv_buf_init(w->bytes.get(), static_cast<unsigned>(n));
  w->req.data = w.get();
  auto* raw = w.release();
  if (uv_write(&raw->req, s, &out, 1, [](uv_write_t* r, int) { std::unique_ptr<raw_write> done(static_cast<raw_write*>(r->data)); }) != 0) {
    std::unique_ptr<raw_write> failed(raw);
  }
}

struct raw_server {
  uv_tcp_t handle{};
  bool echo;
  int accepted = 0;
  ip::endpoint where;

  explicit raw_server(bool echo_) : echo(echo_) {
    uv_tcp_init(uv_default_loop(), &handle);
    handle.data = this;
    sockaddr_storage any;
    ip::to_sockaddr(ip::endpoint(ip::address::v4_loopback(), 0), any);
    uv_tcp_bind(&handle, reinterpret_cast<sockaddr*>(&any), 0);
    sockaddr_storage bound{};
    int length = sizeof bound;
    uv_tcp_getsockname(&handle, reinterpret_cast<sockaddr*>(&bound), &length);
    ip::from_sockaddr(bound, where);
    uv_listen(reinterpret_cast<uv_stream_t*>(&handle), ip::tcp::acceptor::default_backlog, [](uv_stream_t* server, int status) {
      if (status != 0) return;
      auto* self = static_cast<raw_server*>(server->data);
      auto* c = box(std::make_unique<raw_connection>());
      uv_tcp_init(uv_default_loop(), &c->handle);
      if (uv_accept(server, reinterpret_cast<uv_stream_t*>(&c->handle)) != 0) {
        raw_close(reinterpret_cast<uv_handle_t*>(&c->handle));
        return;
      }
      ++self->accepted;
      if (self->echo) {
        uv_read_start(reinterpret_cast<uv_stream_t*>(&c->handle), raw_alloc, raw_echo_read);
      } else {
        raw_close(reinterpret_cast<uv_handle_t*>(&c->handle));
      }
    });
  }
  ~raw_server() {
    bool closed = false;
    handle.data = &closed;
    uv_close(reinterpret_cast<uv_handle_t*>(&handle), [](uv_handle_t* h) { *static_cast<bool*>(h->data) = true; });
    run_until([&] { return closed; });
  }
};

double raw_echo() {
  raw_server server(true);
  auto* client = box(std::make_unique<raw_connection>());
  uv_tcp_init(uv_default_loop(), &client->handle);
  sockaddr_storage where;
  ip::to_sockaddr(server.where, where);
  client->connect_req.data = client;
  uv_tcp_connect(&client->connect_req, &client->handle, reinterpret_cast<sockaddr*>(&where), [](uv_connect_t* r, int) {
    auto* c = static_cast<raw_connection*>(r->data);
    c->connected = true;
    uv_read_start(reinterpret_cast<uv_stream_t*>(&c->handle), raw_alloc, [](uv_stream_t* s, ssize_t n, const uv_buf_t*) {
      if (n > 0) static_cast<raw_connection*>(s->data)->received += static_cast<std::uint64_t>(n);
    });
  });
  run_until([&] { return client->connected; });

  auto& bytes = payload();
  std::vector<uv_write_t> writes(bytes.size() / chunk_size);
  auto start = std::chrono::steady_clock::now();
  for (int round = -1; round < echoes_per_round; ++round) {
    if (round == 0) start = std::chrono::steady_clock::now();
    client->received = 0;
    client->written = 0;
    for (std::uint64_t at = 0, i = 0; at < bytes.size(); at += chunk_size, ++i) {
      uv_buf_t piece = uv_buf_init(reinterpret_cast<char*>(const_cast<std::uint8_t*>(bytes.data() + at)),
                                   static_cast<unsigned>(chunk_size));
      writes[i].data = client;
      uv_write(&writes[i], reinterpret_cast<uv_stream_t*>(&client->handle), &piece, 1,
               [](uv_write_t* w, int) { ++static_cast<raw_connection*>(w->data)->written; });
    }
    // The requests are reused: every write must have completed, not only the echo.
    run_until([&] { return client->received >= bytes.size() && client->written == static_cast<int>(writes.size()); });
  }
  const double seconds = since(start);
  raw_close(reinterpret_cast<uv_handle_t*>(&client->handle));
  return echoes_per_round * echo_bytes / mib / seconds;
}

double raw_connect() {
  raw_server server(false);
  sockaddr_storage where;
  ip::to_sockaddr(server.where, where);
  const auto start = std::chrono::steady_clock::now();
  for (int batch = 0; batch < batches_per_round; ++batch) {
    const int target = server.accepted + connections_per_batch;
    int connected = 0;
    for (int i = 0; i < connections_per_batch; ++i) {
      auto* c = box(std::make_unique<raw_connection>());
      uv_tcp_init(uv_default_loop(), &c->handle);
      c->connect_req.data = &connected;
      uv_tcp_connect(&c->connect_req, &c->handle, reinterpret_cast<sockaddr*>(&where), [](uv_connect_t* r, int) {
        ++*static_cast<int*>(r->data);
        raw_close(reinterpret_cast<uv_handle_t*>(r->handle));
      });
    }
    run_until([&] { return connected == connections_per_batch && server.accepted == target; });
  }
  return batches_per_round * connections_per_batch / since(start);
}

template <typename Measure>
auto settled(Measure measure) {
  return [measure] {
    const double rate = measure();
    settle();
    return rate;
  };
}

}  // namespace

int main() {
  bench::steady_heap();
  kavrone::log::set_level(kavrone::log::warning);
  const std::string where = bench::pin_main_thread();

  const auto echo = bench::paired_rounds(paired_rounds, 1, settled(ours_echo), settled(raw_echo)).front();
  const auto connect = bench::paired_rounds(paired_rounds, 1, settled(ours_connect), settled(raw_connect)).front();

  std::printf("TCP over loopback, our socket and acceptor against bare libuv, one thread%s\n", where.c_str());
  std::printf("(median of alternating paired rounds after a warm-up pair; ratio = ours / bare, above 1 is faster):\n");
  std::printf("  %-18s ours %9.1f MiB/s, bare libuv %9.1f MiB/s, %s\n", "echo throughput", echo.ours, echo.reference,
              bench::describe(echo).c_str());
  std::printf("  %-18s ours %9.1f per s, bare libuv %9.1f per s, %s\n", "connections", connect.ours, connect.reference,
              bench::describe(connect).c_str());
  return 0;
}
