// IPP requests from outside, sent as an HTTP POST to a server-role connection in pieces
// whose sizes the input chooses, through the IPP server's intake and checks to the
// in-memory test handlers (server_handlers.h). The connection has no socket: its answers
// are captured. The input's first three bytes choose the framing and the printer:
//   [0] piece size; [1] printer and credentials; [2] chunked, Expect: 100-continue, a
//   second (pipelined) request, a body cut short. The rest is the IPP body.
//
// What must hold, whatever the bytes and the split:
//   - no crash, leak or hang, and memory bounded (the credential maps stay swept);
//   - every complete request gets exactly one answer and none follows a close: an IPP
//     response that parses, echoes version and request-id, and carries a known status, or
//     a 401 challenge without body to Validate-Job and Print-Job; a body the parser refused
//     gets 0x0400 and a close;
//   - no file is left in the spool folder but those handed to the print handler, and such a
//     file holds exactly the request's document.

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kavrone/buffer.h"
#include "kavrone/http_connection.h"
#include "kavrone/http_server.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "kavrone/stream_filter.h"
#include "libipp/message.h"
#include "libipp/server.h"

#include "../libipp/tests/server_handlers.h"
#include "capture_filter.h"
#include "fuzz_support.h"

namespace {

namespace http = kavrone::http;
namespace fs = std::filesystem;

const ipp::group_t op_group(ipp::tags::operation_attributes, 0);

// Gathers a message's document, so that the request can be read here independently.
class collector final : public ipp::document_receiver {
public:
  void* on_data_will_begin(ipp::message&) override { return this; }
  void on_data(ipp::message&, const std::uint8_t* bytes, std::size_t count, void*) override {
    document.append(reinterpret_cast<const char*>(bytes), count);
  }
  void on_data_did_end(ipp::message&, void*) override {}
  std::string document;
};

struct fixture {
  std::string spool;
  int spool_folder = -1;
  ipp::test::server_handlers handlers;
  // Spool files (names without folder) handed to the print handler by the current input.
  std::set<std::string> handed;
  ipp::server::clock::time_point now = ipp::server::clock::now();
};

fixture& state() {
  static fixture* f = [] {
    auto* made = new fixture();  // NOLINT: lives as long as the process, as the server does
    char folder[] = "/tmp/olvane-ipp-server-fuzz.XXXXXX";
    require(::mkdtemp(folder) != nullptr);
    made->spool = folder;
    made->spool_folder = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    require(made->spool_folder >= 0);
    made->handlers.spool = made->spool;
    kavrone::log::set_level(0);
    auto& s = ipp::server::instance();
    made->handlers.attach(s);
    auto print = s.print_job_handler;
    s.print_job_handler = [made, print](const kavrone::uri& uri, const ipp::printer& p, const std::string& user,
                                        const std::string& file, ipp::job::options& options,
                                        const kavrone::ip::endpoint& peer, ipp::resource::job_callback cb) {
      made->handed.insert(file);
      print(uri, p, user, file, options, peer, std::move(cb));
    };
    // The credential rule's clock moves a minute per input: entries must not pile up.
    s.now = [made] { return made->now; };
    return made;
  }();
  return *f;
}

std::string head(bool chunked, bool expect, bool authorize, std::size_t length) {
  std::string h = "POST /printers/test HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/ipp\r\n";
  h += chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(length) + "\r\n";
  if (expect) h += "Expect: 100-continue\r\n";
  // alice:secret
  if (authorize) h += "Authorization: Basic YWxpY2U6c2VjcmV0\r\n";
  return h + "\r\n";
}

std::string chunked_body(const std::string& body, std::size_t piece, bool cut) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string part = body.substr(at, piece);
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return cut ? out : out + "0\r\n\r\n";
}

// Get-Job-Attributes for job 1, pipelined behind the fuzzed request.
std::string make_job_request() {
  ipp::message m;
  m.kind = http::message::request_kind;
  m.op = 0x0009;
  m.request_id = 99;
  m.set(op_group, "attributes-charset", ipp::value(ipp::tags::charset, "utf-8"));
  m.set(op_group, "attributes-natural-language", ipp::value(ipp::tags::natural_language, "en"));
  m.set(op_group, "job-uri", ipp::value(ipp::tags::uri, "ipp://127.0.0.1/jobs/1"));
  std::string out;
  {
    ipp::writebuf buf([&out](const std::uint8_t* p, std::size_t n) {
      if (p) out.append(reinterpret_cast<const char*>(p), n);
      return static_cast<std::int32_t>(n);
    });
    require(m.write(buf) == kavrone::error_t::ok);
  }
  return out;
}

const std::string& job_request() {
  static const std::string bytes = make_job_request();
  return bytes;
}

// The names in the spool folder, read through a descriptor kept open and a buffer on the
// stack: opendir would allocate a 32 KiB buffer for every input.
std::vector<std::string> spool_names(int folder) {
  std::vector<std::string> names;
  require(::lseek(folder, 0, SEEK_SET) == 0);
  alignas(8) char entries[4096];
  for (long n; (n = ::syscall(SYS_getdents64, folder, entries, sizeof entries)) != 0;) {
    require(n > 0);
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      at += entry->d_reclen;
    }
  }
  return names;
}

struct answer {
  int status = 0;
  bool close = false;
  std::string body;
};

// Every final answer written, in order; checks the framing and that nothing follows a
// close. Interim 100 Continue answers are skipped.
std::vector<answer> answers(const std::string& out) {
  std::vector<answer> all;
  std::size_t at = 0;
  while (at < out.size()) {
    require(all.empty() || !all.back().close);
    require(out.compare(at, 9, "HTTP/1.1 ") == 0);
    const std::size_t head_end = out.find("\r\n\r\n", at);
    require(head_end != std::string::npos);
    const int status = std::atoi(out.substr(at + 9, 3).c_str());
    const std::string h = out.substr(at, head_end + 2 - at);
    at = head_end + 4;
    if (status == 100) continue;
    const std::size_t length = h.find("\r\nContent-Length: ");
    require(length != std::string::npos);
    const std::size_t n = std::strtoull(h.c_str() + length + 18, nullptr, 10);
    require(at + n <= out.size());
    answer a;
    a.status = status;
    // The header's value is not case-sensitive ("close", "Close").
    std::string lower = h;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    a.close = lower.find("\r\nconnection: close\r\n") != std::string::npos;
    a.body = out.substr(at, n);
    at += n;
    all.push_back(std::move(a));
  }
  return all;
}

// An answer to `request` (read independently of the server): an IPP response that parses,
// or the 401 challenge.
void check_answer(const answer& a, const ipp::message& request) {
  if (a.status == 401) {
    require(request.op == 0x0002 || request.op == 0x0004);
    require(a.body.empty());
    return;
  }
  require(a.status == 200);
  ipp::message response;
  response.kind = http::message::response_kind;
  collector ignored;
  response.set_receiver(&ignored);
  response.on_body(kavrone::buffer(reinterpret_cast<const std::uint8_t*>(a.body.data()), a.body.size(),
                                   a.body.size()));
  response.on_message_complete();
  require(!response.malformed());
  require(ignored.document.empty());
  require(response.version == request.version);
  require(response.request_id == request.request_id);
  require(!response.attribute(op_group, "attributes-charset").empty());
  require(!response.attribute(op_group, "attributes-natural-language").empty());
  const std::uint16_t st = response.op;
  require(st == 0x0000 || st == 0x0400 || st == 0x0401 || st == 0x0406 || st == 0x0408 || st == 0x0500 ||
          st == 0x0501 || st == 0x0503 || st == 0x0507);
  if (request.malformed()) require(st == 0x0400 && a.close);
  if (st != 0x0000) require(!response.attribute(op_group, "status-message").empty());
}

std::string read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fixture& f = state();
  auto& s = ipp::server::instance();
  const std::size_t piece = size > 0 ? 1 + data[0] % 128 : 1;
  const std::uint8_t printer_bits = size > 1 ? data[1] : 0;
  const std::uint8_t framing = size > 2 ? data[2] : 0;
  const std::size_t skip = size < 3 ? size : 3;
  const std::string body(reinterpret_cast<const char*>(data) + skip, size - skip);

  f.handlers.strict = printer_bits & 0x01;
  f.handlers.release = printer_bits & 0x02;
  f.handlers.secure = printer_bits & 0x04;
  f.handlers.user = printer_bits & 0x08 ? "alice" : "";
  f.handlers.password = printer_bits & 0x08 ? "secret" : "";
  f.handlers.print_result = printer_bits & 0x20 ? kavrone::error_t::internal_error : kavrone::error_t::ok;
  f.handlers.jobs.clear();
  f.handlers.next_id = 1;
  s.forget_job_origins();
  f.handed.clear();
  f.now += std::chrono::seconds(61);
  const bool authorize = printer_bits & 0x10;
  const bool chunked = framing & 0x01;
  const bool expect = framing & 0x02;
  const bool pipelined = framing & 0x04;
  const bool cut = framing & 0x08;

  // The request as the server should read it.
  ipp::message request;
  request.kind = http::message::request_kind;
  collector document;
  request.set_receiver(&document);
  request.on_body(kavrone::buffer(reinterpret_cast<const std::uint8_t*>(body.data()), body.size(), body.size()));
  request.on_message_complete();

  // A cut request announces one byte more than it sends, or never sends its last chunk.
  std::string wire = head(chunked, expect, authorize, body.size() + (cut ? 1 : 0));
  wire += chunked ? chunked_body(body, piece, cut) : body;
  if (pipelined && !cut) {
    const std::string second = job_request();
    wire += head(false, false, false, second.size()) + second;
  }

  std::string out;
  {
    auto c = std::make_shared<http::connection>(kavrone::ip::tcp::socket());
    c->socket().push(std::make_unique<fuzz::capture>(out));
    for (std::size_t at = 0; at < wire.size(); at += piece) {
      const std::size_t n = wire.size() - at < piece ? wire.size() - at : piece;
      kavrone::buffer bytes(reinterpret_cast<const std::uint8_t*>(wire.data()) + at, n, n);
      if (!c->process(bytes)) break;
    }
    kavrone::runloop::shared().run(kavrone::runloop::nowait);
    c->close();
  }
  kavrone::runloop::shared().run(kavrone::runloop::nowait);

  const std::vector<answer> got = answers(out);
  if (cut) {
    // Only a refusal that the printer lookup at the document's start gives (401 for a
    // release printer without credentials, 0x0406 for no such printer) or a document bound
    // (0x0408, 0x0507) answers a request cut short, before its body ends, with a close.
    require(got.size() <= 1);
    if (!got.empty()) {
      require(got[0].close);
      check_answer(got[0], request);
    }
  } else {
    require(!got.empty());
    check_answer(got[0], request);
    // The second request is answered exactly when the first answer kept the connection.
    require(got.size() == (pipelined && !got[0].close ? 2u : 1u));
    if (got.size() == 2) {
      require(got[1].status == 200);
      ipp::message second;
      second.request_id = 99;
      second.version = 0x0200;
      check_answer(got[1], second);
    }
  }

  // Only files handed to the print handler stay, and they hold the document.
  for (const std::string& name : spool_names(f.spool_folder)) {
    const fs::path path = fs::path(f.spool) / name;
    require(f.handed.count(name) == 1);
    require(read_whole(path) == document.document);
    fs::remove(path);
  }
  require(s.challenge_times.size() + s.validation_times.size() <= 2);
  return 0;
}
