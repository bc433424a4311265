// "/ipp/" calls per second through ipp::stub and ipp::resource::bind, one call at a time on
// loopback over msgpackrpc+wss: get_printer_attributes answering a printer with the whole
// media table, and send_document with 64 KiB of data. The reference is a method bound
// directly on the RPC manager that takes and answers the same values (the URI text; the
// printer's stored form, made once) called with send_request, so the ratio (ours /
// reference) is what the table-driven stub and binding cost: the kind checks, parsing the
// URIs, writing the printer's stored form on every answer and reading a printer back from
// it (the reference does neither), copying the document into and out of the blob, and the
// callbacks. Client and server share the process and its loop, and the stub shares the
// reference's connection (the pool hands it out). Rounds alternate ours and the reference
// after a warm-up; the median ratio is printed with its range.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "loop_bench.h"
#include "rpc_front.h"
#include "kavrone/log.h"
#include "kavrone/mpack.h"
#include "kavrone/rpc.h"
#include "kavrone/runloop.h"
#include "libipp/resource.h"

namespace {

using kavrone::any;
namespace rpc = kavrone::rpc;

constexpr int calls = 2000;
constexpr int rounds = 5;

kavrone::runloop& loop() { return kavrone::runloop::shared(); }

using bench::sequential_rate;

// Answers from a printer made once; takes documents and counts their bytes.
class bench_resource final : public ipp::resource {
public:
  bench_resource() : printer_(any::object()) {
    printer_.resource = kavrone::uri("ipp://127.0.0.1/printers/bench");
    printer_.name = "Bench Printer";
    printer_.media = ipp::media::all();
  }
  const ipp::printer& printer() const { return printer_; }
  std::uint64_t received = 0;

  void get_printer_attributes(const kavrone::uri&, printer_callback cb) override { cb(kavrone::error_t::ok, printer_); }
  void validate_job(const kavrone::uri&, const std::string& user, const std::string&, text_callback cb) override {
    cb(kavrone::error_t::ok, user);
  }
  void create_job(const kavrone::uri&, const std::string&, const ipp::job::options&, job_callback cb) override {
    cb(kavrone::error_t::ok, ipp::job());
  }
  void send_document(const kavrone::uri&, const kavrone::buffer& data, const bool&, done_callback cb) override {
    received += data.size();
    cb(kavrone::error_t::ok);
  }
  void release_job(const kavrone::uri&, const kavrone::uri&, const ipp::job::options&, done_callback cb) override {
    cb(kavrone::error_t::ok);
  }
  void get_document(const kavrone::uri&, const std::uint64_t&, const std::uint64_t&, document_callback cb) override {
    cb(kavrone::error_t::ok, kavrone::buffer(), true);
  }
  void get_job(const kavrone::uri&, job_callback cb) override { cb(kavrone::error_t::ok, ipp::job()); }
  void cancel_job(const kavrone::uri&, done_callback cb) override { cb(kavrone::error_t::ok); }

private:
  ipp::printer printer_;
};

}  // namespace

int main() {
  kavrone::log::set_level(kavrone::log::error);
  static bench_resource impl;
  ipp::resource::bind(&impl);
  static const any stored_printer = impl.printer().to_any();
  auto& m = rpc::manager::shared();
  m.bind_request("*", "/reference/get_printer_attributes", 1, [](const any& params, rpc::reply_function reply) {
    any response;
    if (!params[0].is_string()) response = rpc::make_error(kavrone::error_t::invalid_params);
    response["result"].push_back(stored_printer);
    reply(response, false);
  });
  m.bind_request("*", "/reference/send_document", 3, [](const any& params, rpc::reply_function reply) {
    any response;
    if (!params[0].is_string() || !params[1].is_blob() || !params[2].is_bool()) {
      response = rpc::make_error(kavrone::error_t::invalid_params);
    }
    impl.received += params[1].bytes().size();
    reply(response, false);
  });
  const bench::rpc_front front;
  if (!front.listening()) return 1;
  auto r = ipp::resource::bind(front.msgpack_uri());
  auto connection = std::static_pointer_cast<ipp::stub>(r)->connection();
  if (!connection) {
    std::fprintf(stderr, "no connection\n");
    return 1;
  }
  const kavrone::uri printer_uri("ipp://127.0.0.1/printers/bench");
  const kavrone::uri job_uri("ipp://127.0.0.1/jobs/1");
  const kavrone::buffer document(std::string(64 * 1024, 'd'));
  std::printf("printer stored form %zu bytes of msgpack, %zu media; document %llu bytes; %d calls per round, "
              "%d paired rounds\n",
              kavrone::mpack::deflate(stored_printer).size(), impl.printer().media.size(),
              static_cast<unsigned long long>(document.size()), calls, rounds);
  std::printf("%-24s %12s %12s %8s %17s\n", "method", "ours/s", "reference/s", "ratio", "range");

  bool ok = true;
  for (const bool send : {false, true}) {
    const auto ours = [&](std::function<void(bool)> done) {
      if (send) {
        r->send_document(job_uri, document, true, [done](kavrone::error_t e) { done(e == kavrone::error_t::ok); });
      } else {
        r->get_printer_attributes(printer_uri, [done](kavrone::error_t e, const ipp::printer& p) {
          done(e == kavrone::error_t::ok && p.name == "Bench Printer");
        });
      }
    };
    const auto reference = [&](std::function<void(bool)> done) {
      if (send) {
        connection->send_request("/reference/send_document", {any(job_uri.to_string()), any(document), any(true)},
                                 [done](kavrone::error_t e, const std::string&, const any&) {
                                   done(e == kavrone::error_t::ok);
                                 });
      } else {
        connection->send_request("/reference/get_printer_attributes", {any(printer_uri.to_string())},
                                 [done](kavrone::error_t e, const std::string&, const any& result) {
                                   done(e == kavrone::error_t::ok && result[0]["name"].text() == "Bench Printer");
                                 });
      }
    };
    ok = ok && sequential_rate(ours, 100) > 0 && sequential_rate(reference, 100) > 0;
    std::vector<double> ours_rates, reference_rates, ratios;
    for (int round = 0; round < rounds && ok; ++round) {
      const double a = sequential_rate(ours, calls);
      const double b = sequential_rate(reference, calls);
      ok = ok && a > 0 && b > 0;
      ours_rates.push_back(a);
      reference_rates.push_back(b);
      ratios.push_back(b > 0 ? a / b : 0);
    }
    if (!ok) break;
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("%-24s %12.0f %12.0f %8.2f    [%5.2f, %5.2f]\n", send ? "send_document 64 KiB" : "get_printer_attributes",
                bench::median(ours_rates), bench::median(reference_rates), bench::median(ratios), *low, *high);
  }
  r.reset();
  loop().run(kavrone::runloop::nowait);
  if (!ok) std::fprintf(stderr, "a call failed\n");
  return ok ? 0 : 1;
}
