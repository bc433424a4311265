// Requests of any path, Accept and Range on the job list, whose job has a local document:
// every request gets exactly one reply, and a 206 carries exactly the slice its Content-Range
// names.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "executor.h"
#include "kavrone/database.h"
#include "kavrone/http_server.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/logical_clock.h"
#include "libolvane/class_setup.h"
#include "libolvane/settings.h"
#include "rest.h"
#include "fuzz_support.h"

namespace {

namespace http = kavrone::http;
using kavrone::error_t;

// Both are filled once by set_up and only read afterwards, so each input is checked against the
// same bytes and the same job.
std::string document;
std::uint64_t job_oid = 0;

bool set_up() {
  kavrone::log::set_level(0);
  require(kavrone::database::manager::instance().open(":memory:"));
  require(olvane::setup_database() == error_t::ok);
  kavrone::logical_clock::instance().force_reinitialize(1);
  char folder[] = "/tmp/rest-request-fuzz-XXXXXX";
  require(::mkdtemp(folder) != nullptr);
  // The step 7 is odd, so the bytes repeat only after 256 positions: i = 36 gives 255 and i = 37
  // wraps to 6. A slice that starts one byte off therefore differs from the expected one.
  for (int i = 0; i < 1000; ++i) document.push_back(static_cast<char>(i * 7 + 3));
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // any request can read it.
  std::ofstream(std::string(folder) + "/doc.bin", std::ios::binary) << document;

  static server::executor writer;
  std::uint64_t user = 0;
  // The user comes first because the job's source needs its oid, which is read right after this
  // call; the completion must therefore have run by the time create_object returns.
  writer.create_object(
      kavrone::json::inflate(R"({"table":"user","provider":"olvane","domain":"","name":"a","display_name":"A","guid":"g"})"),
      [&](error_t s, std::uint64_t oid, std::uint64_t) { require(s == error_t::ok), user = oid; });
  kavrone::any job = kavrone::json::inflate(
      R"({"table":"job","provider":"system","dest":1,"source":{"address":[127,0,0,1]},"filename":"doc.bin"})");
  job["source"]["oid"] = user;
  writer.create_object(job, [&](error_t s, std::uint64_t oid, std::uint64_t) { require(s == error_t::ok), job_oid = oid; });
  server::rest::bind_lists({folder, std::make_shared<server::rest::document_relays>()});
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = set_up();
  (void)ready;
  fuzz::bytes_reader in(data, size);
  // Bit 0 picks OPTIONS over GET, bit 1 the job's own path over the list, bit 2 adds the API key.
  // A byte of 6 is thus a GET of the job with the key.
  const std::uint8_t choices = in.byte();
  auto request = std::make_shared<http::message>();
  request->kind = http::message::request_kind;
  request->method = (choices & 1) ? http::method_t::options : http::method_t::get;
  // Half the inputs name the job itself, so that the ranges reach its document.
  std::string path = (choices & 2) ? "/jobs/" + std::to_string(job_oid) : "/jobs";
  path += in.text(in.pick(24));
  if (!request->uri.assign("http://127.0.0.1:9629" + path)) return 0;
  if (choices & 4) request->add_header("API-Key", olvane::settings::api_key());
  request->add_header("Accept", in.text(in.pick(40)));
  const std::string range = in.text(64);
  request->add_header("Range", range);

  http::binding* b = http::server::instance().resolve(request);
  if (b == nullptr || !b->request_handler) return 0;
  int replies = 0;
  // The count is a local checked straight after this call, so the handler has to reply before it
  // returns.
  b->request_handler(*request, [&](http::message& response, bool) {
    ++replies;
    if (static_cast<int>(response.status) != 206) return;
    const std::string& content_range = response.header("Content-Range");
    unsigned long long first = 0, last = 0, total = 0;
    require(std::sscanf(content_range.c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) == 3);
    // Both ends are inclusive: "bytes 0-9/1000" must carry 10 bytes. These bounds also keep the
    // length below from wrapping and the slice inside the document.
    require(total == document.size() && first <= last && last < total);
    require(response.body.size() == last - first + 1);
    require(std::string(reinterpret_cast<const char*>(response.body.data()), response.body.size()) ==
            document.substr(first, last - first + 1));
  });
  require(replies == 1);
  return 0;
}
