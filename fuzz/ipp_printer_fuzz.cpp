// Printers built from outside input: a Get-Printer-Attributes answer from the network (first
// byte even), or a stored record from the database, msgpack, read by both stored-form readers
// (first byte odd).
//
// What must hold, whatever the bytes:
//   - no crash, leak or hang;
//   - the printer's own answer (with the input's requested-attributes, then with none) is
//     encoded, parses back equal and writes the same bytes; a printer read from an answer
//     holds nothing the wire cannot carry, so its answer is always written;
//   - its TXT record is at most 768 bytes of whole character-strings, at most 16 of them;
//   - a stored record read back from what the printer stores is a fixed point.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/buffer.h"
#include "kavrone/log.h"
#include "kavrone/mpack.h"
#include "libdns/stream.h"
#include "libipp/message.h"
#include "libipp/printer.h"

#include "fuzz_support.h"

namespace {

const kavrone::uri addressed("ipp://127.0.0.1:9631/printer/fuzz");

kavrone::error_t written(const ipp::message& m, std::string& out) {
  ipp::writebuf buf([&out](const std::uint8_t* p, std::size_t n) {
    if (p) out.append(reinterpret_cast<const char*>(p), n);
    return static_cast<std::int32_t>(n);
  });
  return m.write(buf);
}

void check_answer(const ipp::printer& p, const ipp::message& request, bool must_write) {
  ipp::message response(request, kavrone::http::code_t::ok, 0);
  p.to_ipp(addressed, request, response);
  std::string bytes;
  const kavrone::error_t status = written(response, bytes);
  require(status == kavrone::error_t::ok || (!must_write && status == kavrone::error_t::limit));
  if (status != kavrone::error_t::ok) return;
  // The answer adds its constant attributes (152 media collections among them) to what the
  // input brought: room for them when it is read back.
  const ipp::limits_t saved = ipp::limits();
  ipp::limits_t roomy = saved;
  roomy.max_attribute_bytes *= 4;
  roomy.max_values *= 4;
  ipp::set_limits(roomy);
  ipp::message back;
  back.on_body(kavrone::buffer(bytes));
  back.on_message_complete();
  ipp::set_limits(saved);
  require(!back.malformed());
  require(back == response);
  std::string again;
  require(written(back, again) == kavrone::error_t::ok && again == bytes);
}

void check_txt(const ipp::printer& p) {
  const kavrone::buffer record = p.txt_record(addressed);
  require(record.size() > 0 && record.size() <= 768);
  dns::stream in{kavrone::buffer(record)};
  std::vector<std::string> entries;
  require(in.read_character_strings(entries, record.size()));
  require(entries.size() <= 16 && entries.front() == "txtvers=1");
}

void check_printer(const ipp::printer& p, const ipp::message& request, bool must_write) {
  check_answer(p, request, must_write);
  check_answer(p, ipp::message(), must_write);
  check_txt(p);
}

kavrone::any stored_without_resource(const ipp::printer& p) {
  kavrone::any stored = p.to_any();
  // A URI need not print back to its own text (kavrone::uri), so it is left out.
  stored.erase("resource");
  return stored;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrone::log::set_level(0);
  if (size == 0) return 0;
  const bool stored = data[0] & 1;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (!stored) {
    ipp::message answer;
    answer.on_body(kavrone::buffer(rest));
    answer.on_message_complete();
    if (answer.malformed()) return 0;
    const ipp::printer p(addressed, answer);
    check_printer(p, answer, true);
    return 0;
  }

  const kavrone::any record = kavrone::mpack::inflate(rest);
  const ipp::printer from_record(record);
  check_printer(from_record, ipp::message(), false);
  const kavrone::any first = stored_without_resource(from_record);
  require(stored_without_resource(ipp::printer(from_record.to_any())) == first);

  ipp::printer older;
  older.from_ipp_any(record);
  check_printer(older, ipp::message(), false);
  return 0;
}
