// Stored object records on arbitrary bytes, as a row's deflated column or a synchronised
// record brings them: decoding and building the object must never crash, the object's own
// record must build the same object again (a fixed point after one round), and the memory
// that the tag vocabulary and the object's sets take must follow the input's size. Each input
// starts from an empty vocabulary, so that a finding reproduces from its bytes alone. The log
// message, condition template, trash and print job classes read the same record and must reach
// their fixed point after one round too.

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "kavrone/any.h"
#include "kavrone/buffer.h"
#include "kavrone/log.h"
#include "kavrone/mpack.h"
#include "libolvane/condition_template.h"
#include "libolvane/logger.h"
#include "libolvane/object.h"
#include "libolvane/print_job.h"
#include "libolvane/trash.h"
#include "libolvane/vocabulary.h"

#include "fuzz_support.h"

namespace {

using kavrone::any;

class record_probe : public olvane::persistent<record_probe> {
public:
  static olvane::class_table& table_info() {
    static olvane::class_table info{"probe", {}};
    return info;
  }
  using persistent::persistent;
};

// A name costs the vocabulary a few hundred bytes (its copies, hash nodes, its one-word set)
// and takes at least one byte of input (a fixint element); a set costs at most two stored
// words per element, each element taking at least a byte.
constexpr std::size_t vocabulary_bytes_per_input_byte = 512;
constexpr std::size_t vocabulary_fixed_bytes = 16 * 1024;
constexpr std::size_t set_bytes_per_input_byte = 2 * sizeof(olvane::bit_vector::stored_word);

bool sets_follow_input(const olvane::object& o, std::size_t size) {
  return o.tags.heap_bytes() + o.acl.heap_bytes() <= set_bytes_per_input_byte * size + 64;
}

// Each name's own one-bit set is one word wherever its bit lies: a set as wide as the
// vocabulary made the names of one record cost memory in their count squared.
bool names_cost_one_word_each(const olvane::tag_vocabulary& vocabulary) {
  std::size_t bytes = 0;
  for (const auto& name : vocabulary.known()) bytes += vocabulary.find(name)->bits.heap_bytes();
  return bytes <= vocabulary.known().size() * sizeof(olvane::bit_vector::stored_word);
}

// Compared by their stored bytes: a record may carry a NaN, which equals nothing, itself
// included, while its bytes stay the same.
bool same_record(const any& a, const any& b) {
  const kavrone::buffer x = kavrone::mpack::deflate(a);
  const kavrone::buffer y = kavrone::mpack::deflate(b);
  return x.size() == y.size() && std::equal(x.data(), x.data() + x.size(), y.data());
}

template <class T>
void reaches_a_fixed_point(const any& record) {
  const T first(7, record);
  static_cast<void>(T::integrity_check(record));
  const any once = first.to_any();
  require(T::integrity_check(once) == T::integrity_check(T(7, once).to_any()));
  require(same_record(T(7, once).to_any(), once));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    kavrone::log::set_level(kavrone::log::error);
    return true;
  }();
  (void)quiet;
  auto& vocabulary = olvane::tag_vocabulary::instance();
  vocabulary.reset_for_testing();
  kavrone::buffer bytes;
  bytes.append(data, size);
  const any record = kavrone::mpack::inflate(bytes);
  const record_probe first(7, record);
  require(vocabulary.heap_bytes() <= vocabulary_bytes_per_input_byte * size + vocabulary_fixed_bytes);
  require(sets_follow_input(first, size));
  require(names_cost_one_word_each(vocabulary));
  require(olvane::object::base_integrity_check(first.to_any()));
  const any once = first.to_any();
  const record_probe second(7, once);
  require(second.to_any() == once);
  require(sets_follow_input(second, size));
  require(second.tags == first.tags && second.acl == first.acl);
  require(second.created == first.created && second.modified_logical == first.modified_logical);
  reaches_a_fixed_point<olvane::logger::message>(record);
  reaches_a_fixed_point<olvane::condition_template>(record);
  reaches_a_fixed_point<olvane::trash>(record);
  reaches_a_fixed_point<olvane::print::job>(record);
  // A job read from any record names itself by the oid it was read under.
  require(olvane::print::job(4294967297, record).id() == 1);
  const olvane::trash deleted(record);
  require(deleted.oid == 0 && deleted.type == record["table"].to_string());
  return 0;
}
