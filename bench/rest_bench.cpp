// The JSON list of 10,000 services ("GET /services", Accept application/json) served over
// loopback by the object lists, against a reference in the same run that reads the same rows
// through one bare prepared statement ("SELECT oid,deflated FROM service;"), decodes each
// stored record, adds "table" and "oid" and writes the array with kavrone::json::deflate.
// The reference builds no objects from rows, hides no secrets and sends nothing over a
// socket (no HTTP head, no TCP copy), so the ratio reference time / ours (1 would mean as
// fast) is what the object layer and the HTTP reply cost on top of the JSON text.
//
// The client reads on a thread pinned to a core of its own; the server and the reference
// run on the loop thread, pinned to another. Rounds alternate ours, reference, ... after a
// warm-up; the median ratio and its range are printed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "executor.h"
#include "http_listener.h"
#include "kavrone/any.h"
#include "kavrone/database.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/logical_clock.h"
#include "kavrone/mpack.h"
#include "kavrone/runloop.h"
#include "libolvane/class_setup.h"
#include "libolvane/settings.h"
#include "rest.h"

namespace {

namespace db = kavrone::database;
using kavrone::any;

constexpr int services = 10'000;
constexpr int rounds = 7;

void pin(int core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

void fill() {
  server::executor writer;
  for (int i = 0; i < services; ++i) {
    any record = any::object();
    record["table"] = "service";
    record["name"] = "Printer " + std::to_string(i);
    record["type"] = kavrone::json::inflate(R"(["_ipp","_tcp"])");
    record["port"] = 631;
    record["host"] = kavrone::json::inflate(R"(["printer","dnssd","olvane"])");
    writer.create_object(record, [](kavrone::error_t s, std::uint64_t, std::uint64_t) {
      if (s != kavrone::error_t::ok) std::abort();
    });
  }
}

// One GET of the list from another thread; the bytes of the whole answer.
std::size_t fetch(std::uint16_t port, double& seconds) {
  std::atomic<bool> done{false};
  std::size_t received = 0;
  std::thread client([&] {
    pin(bench::core(1));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto start = std::chrono::steady_clock::now();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      const std::string request = "GET /services HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\nAPI-Key: " +
                                  olvane::settings::api_key() + "\r\n\r\n";
      (void)::send(fd, request.data(), request.size(), 0);
      char buffer[1 << 16];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received += static_cast<std::size_t>(n);
    }
    seconds = bench::since(start);
    ::close(fd);
    done = true;
  });
  while (!done) kavrone::runloop::shared().run(kavrone::runloop::nowait);
  client.join();
  return received;
}

double reference(std::size_t& length) {
  const auto start = std::chrono::steady_clock::now();
  any list = any::array();
  auto stmt = db::manager::instance().select("SELECT oid,deflated FROM service;");
  while (stmt && stmt->advance() == db::statement::step_result::row) {
    any record = kavrone::mpack::inflate(stmt->column_blob(1));
    record["table"] = "service";
    record["oid"] = stmt->column_uint64(0);
    list.push_back(std::move(record));
  }
  length = kavrone::json::deflate(list).size();
  return bench::since(start);
}

}  // namespace

int main() {
  bench::steady_heap();
  kavrone::log::set_level(kavrone::log::error);
  pin(bench::core(0));
  if (!db::manager::instance().open(":memory:") || olvane::setup_database() != kavrone::error_t::ok) return 1;
  kavrone::logical_clock::instance().force_reinitialize(1);
  fill();
  server::rest::bind_lists({"/nonexistent", std::make_shared<server::rest::document_relays>()});
  kavrone::test::http_listener front;
  if (front.status() != kavrone::error_t::ok) return 1;

  double seconds = 0;
  std::size_t length = 0;
  const std::size_t answer = fetch(front.port(), seconds);  // warm-up
  reference(length);
  if (answer < length) {
    std::printf("the list answered %zu bytes, the reference text has %zu\n", answer, length);
    return 1;
  }
  std::vector<double> ratios;
  for (int i = 0; i < rounds; ++i) {
    fetch(front.port(), seconds);
    ratios.push_back(reference(length) / seconds);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("rest_bench: JSON list of %d services (%zu bytes) over loopback\n", services, length);
  std::printf("  reference / ours (bare statement + json::deflate, no HTTP): median %.2f, range %.2f-%.2f\n",
              ratios[ratios.size() / 2], ratios.front(), ratios.back());
  return 0;
}
