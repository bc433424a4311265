// TCP over loopback through our sockets and acceptor, against a minimal echo server and
// client written on bare libuv, measured in the same run on the same loop:
// - echo throughput: the client writes 8 MiB in 64 KiB pieces, the server writes back
//   what it reads, the client counts until everything has returned;
// - connections per second: batches of connects that the server accepts and the client
//   closes once connected.
// The ratios (ours / bare libuv) are printed at the end; above 1 would mean faster.

#include <benchmark/benchmark.h>
#include <uv.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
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
constexpr int connections_per_iteration = 100;

std::map<std::string, double> rates;

kavrone::runloop& loop() { return kavrone::runloop::shared(); }

template <typename Done>
void run_until(Done done) {
  while (!done()) loop().run(kavrone::runloop::once);
}

const std::vector<std::uint8_t>& payload() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(echo_bytes);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return b;
  }();
  return bytes;
}

void record(benchmark::State& state, const std::string& name, double units, double seconds) {
  rates[name] = units / seconds;
  state.counters["rate"] = benchmark::Counter(units / seconds);
}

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

void ours_echo(benchmark::State& state) {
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
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    received = 0;
    for (std::uint64_t at = 0; at < bytes.size(); at += chunk_size) {
      // Borrowed, not copied: the payload outlives every write.
      client.send(buffer(const_cast<std::uint8_t*>(bytes.data() + at), chunk_size, chunk_size, buffer::no_delete),
                  nullptr);
    }
    run_until([&] { return received >= bytes.size(); });
    seconds += since(start);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * echo_bytes));
  record(state, "echo/ours", static_cast<double>(state.iterations() * echo_bytes), seconds);
}

void ours_connect(benchmark::State& state) {
  our_server server(false);
  const auto where = server.acceptor.name();
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int target = server.accepted + connections_per_iteration;
    int connected = 0;
    std::vector<ip::tcp::socket> clients(connections_per_iteration);
    for (auto& c : clients) {
      c.connect(where, [&connected, &c](error_t) {
        ++connected;
        c.close();
      });
    }
    run_until([&] { return connected == connections_per_iteration && server.accepted == target; });
    seconds += since(start);
  }
  record(state, "connect/ours", static_cast<double>(state.iterations() * connections_per_iteration), seconds);
}

// --- bare libuv ---------------------------------------------------------------------

template <typename T>
T* box(std::unique_ptr<T> p) {
  p->handle.data = p.get();
  return p.release();  // back under a unique_ptr in its close callback
}

struct raw_connection {
  uv_tcp_t handle{};
  std::unique_ptr<char[]> storage;  // the read buffer, made by the first read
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

void raw_alloc(uv_handle_t* h, size_t, uv_buf_t* buf) {
  auto* c = static_cast<raw_connection*>(h->data);
  if (!c->storage) c->storage = std::make_unique_for_overwrite<char[]>(chunk_size);
  *buf = uv_buf_init(c->storage.get(), static_cast<unsigned>(chunk_size));
}

void raw_echo_read(uv_stream_t* s, ssize_t n, const uv_buf_t* buf) {
  if (n < 0) {
    raw_close(reinterpret_cast<uv_handle_t*>(s));
    return;
  }
  if (n == 0) return;
  auto w = std::make_unique<raw_write>();
  w->bytes = std::make_unique<char[]>(static_cast<std::size_t>(n));
  std::memcpy(w->bytes.get(), buf->base, static_cast<std::size_t>(n));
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
    uv_listen(reinterpret_cast<uv_stream_t*>(&handle), 125, [](uv_stream_t* server, int status) {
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

void raw_echo(benchmark::State& state) {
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
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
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
    seconds += since(start);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * echo_bytes));
  record(state, "echo/bare_libuv", static_cast<double>(state.iterations() * echo_bytes), seconds);
  raw_close(reinterpret_cast<uv_handle_t*>(&client->handle));
  loop().run(kavrone::runloop::nowait);
}

void raw_connect(benchmark::State& state) {
  raw_server server(false);
  sockaddr_storage where;
  ip::to_sockaddr(server.where, where);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int target = server.accepted + connections_per_iteration;
    int connected = 0;
    for (int i = 0; i < connections_per_iteration; ++i) {
      auto* c = box(std::make_unique<raw_connection>());
      uv_tcp_init(uv_default_loop(), &c->handle);
      c->connect_req.data = &connected;
      uv_tcp_connect(&c->connect_req, &c->handle, reinterpret_cast<sockaddr*>(&where), [](uv_connect_t* r, int) {
        ++*static_cast<int*>(r->data);
        raw_close(reinterpret_cast<uv_handle_t*>(r->handle));
      });
    }
    run_until([&] { return connected == connections_per_iteration && server.accepted == target; });
    seconds += since(start);
  }
  record(state, "connect/bare_libuv", static_cast<double>(state.iterations() * connections_per_iteration), seconds);
}

}  // namespace

int main(int argc, char** argv) {
  kavrone::log::set_level(kavrone::log::warning);
  // Fixed iteration counts keep the number of connections (and TIME_WAIT ports) bounded.
  benchmark::RegisterBenchmark("echo/ours", ours_echo)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("echo/bare_libuv", raw_echo)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("connect/ours", ours_connect)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("connect/bare_libuv", raw_connect)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\nTCP over loopback, our socket and acceptor against bare libuv (ratio = ours / bare):\n");
  const auto line = [](const char* what, const char* unit, double scale, const std::string& ours, const std::string& bare) {
    const auto a = rates.find(ours);
    const auto b = rates.find(bare);
    if (a == rates.end() || b == rates.end()) return;
    std::printf("  %-22s ours %9.1f %s, bare libuv %9.1f %s, ratio %.2f\n", what, a->second / scale, unit,
                b->second / scale, unit, a->second / b->second);
  };
  line("echo throughput", "MiB/s", 1024.0 * 1024.0, "echo/ours", "echo/bare_libuv");
  line("connections", "per s", 1.0, "connect/ours", "connect/bare_libuv");
  return 0;
}
