// Printers built from outside input: a Get-Printer-Attributes answer from the network (first
// byte even), or a stored record from the database, msgpack, read by both stored-form readers
// (first byte odd).
//
// What must hold, whatever the bytes:
//   - no crash, leak or hang;
//   - the printer's own answer (with every attribute, and the input's requested-attributes
//     selecting some of the same) is encoded, parses back equal and writes the same bytes; a
//     printer read from an answer holds nothing the wire cannot carry, so its answer is
//     always written;
//   - its TXT record is at most 768 bytes of whole character-strings, at most 16 of them;
//   - a stored record read back from what the printer stores is a fixed point.
//
// Rebuilding and reparsing a whole answer for every input made each run take tens of
// milliseconds under the sanitizers, though most inputs change nothing the printer reads and
// most of an answer is the same for every printer. So the checks run once for each printer
// content; within them an attribute goes through the round trip when its values differ from
// the ones last checked under its name, and the media attributes (some hundred nested values
// that change only with the printer's media) once for each choice of media.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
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

// The attributes that printer::to_ipp makes from the printer's media, media default and media
// ready, and from nothing else.
constexpr const char* media_attributes[] = {"media-col-database", "media-col-default", "media-col-ready",
                                            "media-default",      "media-ready",       "media-supported"};

// What has been checked, by a text naming it. Bounded: past some megabytes it starts over.
class checked_set {
public:
  bool contains(const std::string& key) const { return keys_.count(key) != 0; }
  void insert(std::string key) {
    if (bytes_ > 16 * 1024 * 1024) {
      keys_.clear();
      bytes_ = 0;
    }
    bytes_ += key.size();
    keys_.insert(std::move(key));
  }

private:
  std::set<std::string> keys_;
  std::size_t bytes_ = 0;
};

kavrone::error_t written(const ipp::message& m, std::string& out) {
  ipp::writebuf buf([&out](const std::uint8_t* p, std::size_t n) {
    if (p) out.append(reinterpret_cast<const char*>(p), n);
    return static_cast<std::int32_t>(n);
  });
  return m.write(buf);
}

// Whether the message writes, parses back equal and writes the same bytes again.
bool round_trips(const ipp::message& m, bool must_write) {
  std::string bytes;
  const kavrone::error_t status = written(m, bytes);
  require(status == kavrone::error_t::ok || (!must_write && status == kavrone::error_t::limit));
  if (status != kavrone::error_t::ok) return false;
  // The media collections alone are over a thousand values: room for them when read back.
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
  require(back == m);
  std::string again;
  require(written(back, again) == kavrone::error_t::ok && again == bytes);
  return true;
}

// Equal values with equal tags, all the way down: what encodes to the same records.
bool same(const ipp::values_t& a, const ipp::values_t& b) {
  if (!ipp::equal(a, b)) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].tag != b[i].tag) return false;
    // equal() has matched the member names already.
    for (auto x = a[i].collection.begin(), y = b[i].collection.begin(); x != a[i].collection.end(); ++x, ++y) {
      if (!same(x->second, y->second)) return false;
    }
  }
  return true;
}

// Checks, together as one answer, the attributes whose values differ from the ones last
// checked under the same name.
void check_answer(const ipp::message& response, bool must_write) {
  static std::map<std::string, ipp::values_t> last_checked;
  ipp::message unchecked;
  for (const auto& [key, values] : response.table()) {
    if (key.name.empty()) continue;
    const auto found = last_checked.find(key.name);
    if (found == last_checked.end() || !same(found->second, values)) unchecked.set(key.group, key.name, values);
  }
  if (unchecked.table().empty() || !round_trips(unchecked, must_write)) return;
  for (const auto& [key, values] : unchecked.table()) last_checked[key.name] = values;
}

// The media attributes, once for each choice of media that makes them.
void check_media(const ipp::printer& p, bool must_write) {
  static checked_set checked;
  // Every field of the media that the answer reads; names may hold any byte, so each text
  // goes with its length.
  const auto text = [](const std::string& t) { return std::to_string(t.size()) + ':' + t; };
  std::string choice = text(p.media_default);
  for (const auto& m : p.media) {
    choice += text(m.name) + std::to_string(m.klass) + 'x' + std::to_string(m.width) + 'x' + std::to_string(m.height);
  }
  choice += ';';
  for (const auto& m : p.media_ready) choice += text(m);
  if (checked.contains(choice)) return;
  ipp::message request;
  ipp::values_t names;
  for (const char* name : media_attributes) names.emplace_back(ipp::tags::keyword, name);
  request.set(ipp::group_t(ipp::tags::operation_attributes, 0), "requested-attributes", names);
  ipp::message response(request, kavrone::http::code_t::ok, 0);
  p.to_ipp(addressed, request, response);
  if (round_trips(response, must_write)) checked.insert(std::move(choice));
}

void check_txt(const ipp::printer& p) {
  const kavrone::buffer record = p.txt_record(addressed);
  require(record.size() > 0 && record.size() <= 768);
  dns::stream in{kavrone::buffer(record)};
  std::vector<std::string> entries;
  require(in.read_character_strings(entries, record.size()));
  require(entries.size() <= 16 && entries.front() == "txtvers=1");
}

// Everything the answer and the TXT record are made from (the fields that the library's own
// cache of answers compares), and what the request selects. Texts may hold any byte, so each
// goes with its length.
std::string content_of(const ipp::printer& p, const ipp::message& request, bool must_write) {
  std::string out;
  const auto text = [&out](const std::string& t) {
    out += std::to_string(t.size());
    out += ':';
    out += t;
  };
  const auto number = [&out](std::int64_t n) {
    out += std::to_string(n);
    out += ',';
  };
  for (const std::string* t : {&p.uuid, &p.name, &p.info, &p.note, &p.make_and_model, &p.device_id,
                               &p.document_format, &p.media_default}) {
    text(*t);
  }
  for (std::int64_t n : {std::int64_t{p.state}, std::int64_t{p.reasons}, std::int64_t{p.bpp}, std::int64_t{p.secure},
                         std::int64_t{p.strict}, std::int64_t{p.quality_default}, std::int64_t{p.side_default},
                         std::int64_t{must_write}}) {
    number(n);
  }
  for (const auto* list : {&p.side_supported, &p.quality_supported, &p.orientation_supported}) {
    number(static_cast<std::int64_t>(list->size()));
    for (auto n : *list) number(n);
  }
  for (const auto* list : {&p.document_formats, &p.media_ready}) {
    number(static_cast<std::int64_t>(list->size()));
    for (const auto& t : *list) text(t);
  }
  number(static_cast<std::int64_t>(p.markers.size()));
  for (const auto& m : p.markers) {
    text(m.name);
    text(m.type);
    text(m.color);
    number(m.high_level);
    number(m.low_level);
    number(m.level);
  }
  number(static_cast<std::int64_t>(p.media.size()));
  for (const auto& m : p.media) {
    text(m.name);
    number(m.klass);
    number(m.width);
    number(m.height);
  }
  const ipp::values_t& requested =
      request.attribute(ipp::group_t(ipp::tags::operation_attributes, 0), "requested-attributes");
  number(static_cast<std::int64_t>(requested.size()));
  for (const auto& v : requested) {
    number(v.tag);
    text(v.text);
  }
  return out;
}

void check_printer(const ipp::printer& p, const ipp::message& request, bool must_write) {
  // Most inputs change bytes that the printer does not read: its checks are done already.
  static checked_set checked;
  std::string content = content_of(p, request, must_write);
  if (checked.contains(content)) return;

  check_media(p, must_write);
  check_txt(p);
  // Without its media the printer answers every other attribute as before.
  ipp::printer rest(p);
  rest.media.clear();
  rest.media_ready.clear();
  rest.media_default.clear();
  const ipp::message none;
  ipp::message full(none, kavrone::http::code_t::ok, 0);
  rest.to_ipp(addressed, none, full);
  check_answer(full, must_write);
  // What the request selects is some of the same attributes with the same values.
  if (!request.attribute(ipp::group_t(ipp::tags::operation_attributes, 0), "requested-attributes").empty()) {
    ipp::message selected(request, kavrone::http::code_t::ok, 0);
    rest.to_ipp(addressed, request, selected);
    for (const auto& [key, values] : selected.table()) {
      if (!key.name.empty()) require(same(full.attribute(key.group, key.name), values));
    }
  }
  checked.insert(std::move(content));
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
    check_printer(ipp::printer(addressed, answer), answer, true);
    return 0;
  }

  const kavrone::any record = kavrone::mpack::inflate(rest);
  const ipp::printer from_record(record);
  const kavrone::any first = stored_without_resource(from_record);
  require(stored_without_resource(ipp::printer(from_record.to_any())) == first);
  check_printer(from_record, ipp::message(), false);

  ipp::printer older;
  older.from_ipp_any(record);
  check_printer(older, ipp::message(), false);
  return 0;
}
