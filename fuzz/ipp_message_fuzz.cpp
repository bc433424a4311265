// IPP message bodies from outside, fed to a message's parser in pieces whose sizes the input
// chooses (the first byte), then ended as the HTTP connection ends them.
//
// What must hold, whatever the bytes and the split:
//   - no crash, leak or hang, and memory bounded by the limits (a malformed message stops
//     growing);
//   - a message that parses completely, written and parsed again, is equal to itself and
//     writes the same bytes again; the counting pass agrees with the bytes written;
//   - the document reaches the receiver whole and in order, announced once before its first
//     byte and never when there is none.

#include <cstddef>
#include <cstdint>
#include <string>

#include "kavrone/buffer.h"
#include "kavrone/log.h"
#include "libipp/message.h"

#include "fuzz_support.h"

namespace {

class receiver final : public ipp::document_receiver {
public:
  void* on_data_will_begin(ipp::message&) override {
    require(!began && !ended);
    began = true;
    return this;
  }
  void on_data(ipp::message&, const std::uint8_t* bytes, std::size_t count, void* context) override {
    require(began && !ended && context == this && count > 0);
    document.append(reinterpret_cast<const char*>(bytes), count);
  }
  void on_data_did_end(ipp::message&, void* context) override {
    require(!ended && context == (began ? this : nullptr));
    ended = true;
  }
  bool began = false;
  bool ended = false;
  std::string document;
};

std::string written(const ipp::message& m) {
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

void parse(ipp::message& m, receiver& r, const std::uint8_t* data, std::size_t size, std::size_t piece) {
  m.set_receiver(&r);
  for (std::size_t at = 0; at < size; at += piece) {
    const std::size_t n = size - at < piece ? size - at : piece;
    m.on_body(kavrone::buffer(const_cast<std::uint8_t*>(data + at), n, n, kavrone::buffer::no_delete));
  }
  m.on_message_complete();
  require(r.ended);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrone::log::set_level(0);
  if (size == 0) return 0;
  const std::size_t piece = data[0] == 0 ? size : data[0];
  ++data;
  --size;

  receiver first_receiver;
  ipp::message first;
  parse(first, first_receiver, data, size, piece);
  if (first.malformed()) {
    require(!first_receiver.began);
    return 0;
  }

  const std::string bytes = written(first);
  const auto counted = first.encoded_length();
  require(counted && counted.get() == bytes.size());
  // The document is what followed the end-of-attributes tag: everything the parser did not
  // take, which is the input's tail.
  require(first_receiver.document.size() <= size);
  require(first_receiver.document ==
                std::string(reinterpret_cast<const char*>(data) + size - first_receiver.document.size(),
                            first_receiver.document.size()));

  // Our encoding may take more records and bytes than the input did (merged members gain a
  // name record, short bodies their full length): room for it on the second pass.
  const ipp::limits_t saved = ipp::limits();
  ipp::limits_t roomy = saved;
  roomy.max_attribute_bytes *= 4;
  roomy.max_values *= 4;
  ipp::set_limits(roomy);
  receiver second_receiver;
  ipp::message second;
  parse(second, second_receiver, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), piece);
  ipp::set_limits(saved);
  require(!second.malformed());
  require(!second_receiver.began);
  require(second == first);
  require(written(second) == bytes);
  return 0;
}
