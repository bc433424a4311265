// Small HTTP responses over loopback: wrk against our HTTP server (an acceptor handing its
// sockets to kavrone::http::server, 25 bindings, a GET "/status" answered with a fixed body)
// and against nginx (Debian's nginx-light, one worker, access log off) answering the same
// path with the same body, one after the other in the same run with the same wrk settings.
// Prints requests per second and the 99th-percentile latency of each, and the ratios
// (ours / nginx: above 1 means more requests per second; below 1 a lower p99).
//
// Our server shares the process with nothing but the loop; wrk runs as a child that the
// loop watches, so the server keeps answering while wrk measures.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "kavrone/acceptor.h"
#include "kavrone/http.h"
#include "kavrone/http_server.h"
#include "kavrone/log.h"
#include "kavrone/process.h"
#include "kavrone/runloop.h"
#include "kavrone/tcp.h"

namespace {

using kavrone::buffer;
using kavrone::error_t;
namespace ip = kavrone::ip;
namespace http = kavrone::http;

constexpr int bindings = 25;
constexpr const char* duration = "4s";
constexpr const char* connections = "16";
const std::string body = R"({"status":"running","role":"agent","ready":true})";

kavrone::runloop& loop() { return kavrone::runloop::shared(); }

template <typename Done>
bool run_until(Done done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    loop().run(kavrone::runloop::once);
  }
  return true;
}

struct result {
  double requests_per_second = 0;
  double p99_ms = 0;
  bool ok = false;
};

double to_ms(const std::string& number, const std::string& unit) {
  const double v = std::stod(number);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

// wrk with --latency against the URL; its report parsed.
result run_wrk(const std::string& url) {
  std::string output;
  std::optional<std::int32_t> code;
  std::int32_t pid = 0;
  kavrone::process::create(
      "/usr/bin/wrk", {"-t1", std::string("-c") + connections, std::string("-d") + duration, "--latency", url}, {},
      "", pid, nullptr, [&](const buffer& chunk) { output.append(reinterpret_cast<const char*>(chunk.data()), chunk.size()); },
      [&](std::int32_t c) { code = c; }, std::chrono::seconds(60));
  run_until([&] { return code.has_value(); }, std::chrono::seconds(90));
  result r;
  std::smatch m;
  const std::regex rps(R"(Requests/sec:\s+([0-9.]+))");
  const std::regex p99(R"(99%\s+([0-9.]+)(us|ms|s))");
  if (code == 0 && std::regex_search(output, m, rps)) {
    r.requests_per_second = std::stod(m[1]);
    if (std::regex_search(output, m, p99)) r.p99_ms = to_ms(m[1], m[2]);
    r.ok = output.find("Non-2xx") == std::string::npos && output.find("Socket errors") == std::string::npos;
  }
  if (!r.ok) std::fprintf(stderr, "wrk on %s said:\n%s\n", url.c_str(), output.c_str());
  return r;
}

// Our server: 24 bindings that do not take the request, then the one that does.
result measure_ours() {
  auto& server = http::server::instance();
  for (int i = 0; i < bindings - 1; ++i) {
    server.bind(http::method_t::get, "/api/v1/object-" + std::to_string(i) + "/*", "*",
                [](http::message&, http::connection::reply_t) { return 0; });
  }
  server.bind(http::method_t::get, "/status", "*", [](http::message& request, http::connection::reply_t reply) {
    http::message response(request, http::code_t::ok);
    response.content_type = "application/json";
    response << body;
    reply(response, false);
    return 0;
  });

  ip::tcp::acceptor acceptor;
  bool bound = false;
  acceptor.bind(ip::endpoint(ip::address::v4_loopback(), 0), [&](error_t) { bound = true; });
  run_until([&] { return bound; }, std::chrono::seconds(5));
  acceptor.accept(ip::tcp::acceptor::default_backlog, [](error_t status, ip::tcp::socket s) {
    if (status == error_t::ok) http::server::instance().adopt(std::move(s), nullptr);
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(acceptor.name().port) + "/status";
  return run_wrk(url);
}

std::uint16_t free_port() {
  ip::tcp::acceptor probe;
  bool bound = false;
  probe.bind(ip::endpoint(ip::address::v4_loopback(), 0), [&](error_t) { bound = true; });
  run_until([&] { return bound; }, std::chrono::seconds(5));
  return probe.name().port;
}

// nginx with one worker answering "/status" with the same body and type.
result measure_nginx() {
  if (::access("/usr/sbin/nginx", X_OK) != 0) {
    std::fprintf(stderr, "nginx is not installed (Debian's nginx-light)\n");
    return {};
  }
  char folder_template[] = "/tmp/olvane-nginx-XXXXXX";
  const char* made = ::mkdtemp(folder_template);
  if (made == nullptr) return {};
  const std::string folder = made;
  const std::uint16_t port = free_port();
  {
    std::ofstream conf(folder + "/nginx.conf");
    conf << "worker_processes 1;\n"
         << "pid " << folder << "/nginx.pid;\n"
         << "error_log " << folder << "/error.log;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n"
         << "  access_log off;\n"
         << "  client_body_temp_path " << folder << "/body;\n"
         << "  proxy_temp_path " << folder << "/proxy;\n"
         << "  fastcgi_temp_path " << folder << "/fastcgi;\n"
         << "  uwsgi_temp_path " << folder << "/uwsgi;\n"
         << "  scgi_temp_path " << folder << "/scgi;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port << ";\n"
         << "    location = /status { default_type application/json; return 200 '" << body << "'; }\n"
         << "  }\n"
         << "}\n";
  }
  std::optional<std::int32_t> exited;
  std::int32_t pid = 0;
  kavrone::process::create("/usr/sbin/nginx", {"-p", folder, "-c", folder + "/nginx.conf", "-g", "daemon off;"}, {},
                           "", pid, nullptr, nullptr, [&](std::int32_t c) { exited = c; }, std::chrono::seconds(120));
  // Ready when it answers.
  bool answering = false;
  for (int i = 0; i < 100 && !answering && !exited; ++i) {
    ip::tcp::socket probe;
    std::optional<error_t> status;
    probe.connect(ip::endpoint(ip::address::v4_loopback(), port), [&](error_t s) { status = s; });
    run_until([&] { return status.has_value(); }, std::chrono::seconds(5));
    answering = status == error_t::ok;
    if (!answering) ::usleep(50000);
  }
  result r;
  if (answering) r = run_wrk("http://127.0.0.1:" + std::to_string(port) + "/status");
  if (pid > 0 && !exited) ::kill(pid, SIGQUIT);
  run_until([&] { return exited.has_value(); }, std::chrono::seconds(10));
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return r;
}

}  // namespace

int main() {
  kavrone::log::set_level(kavrone::log::error);
  if (::access("/usr/bin/wrk", X_OK) != 0) {
    std::fprintf(stderr, "wrk is not installed (Debian's wrk)\n");
    return 1;
  }
  const result ours = measure_ours();
  const result nginx = measure_nginx();
  std::printf("small responses, wrk -t1 -c%s -d%s, %d bindings\n", connections, duration, bindings);
  std::printf("  ours : %10.0f requests/s, p99 %7.3f ms%s\n", ours.requests_per_second, ours.p99_ms,
              ours.ok ? "" : " (failed)");
  std::printf("  nginx: %10.0f requests/s, p99 %7.3f ms%s\n", nginx.requests_per_second, nginx.p99_ms,
              nginx.ok ? "" : " (failed)");
  if (ours.ok && nginx.ok && nginx.requests_per_second > 0 && nginx.p99_ms > 0) {
    std::printf("ratio requests/s (ours/nginx): %.2f\n", ours.requests_per_second / nginx.requests_per_second);
    std::printf("ratio p99 latency (ours/nginx): %.2f\n", ours.p99_ms / nginx.p99_ms);
  }
  return ours.ok && nginx.ok ? 0 : 1;
}
