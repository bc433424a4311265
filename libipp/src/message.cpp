/*
 * Keeps the attributes of an IPP message in one table sorted by group tag, group index and name,
 * and turns that table into HTTP body bytes. Callers fill it through add(), set() or
 * make_collection(). prepare() measures it by running write() into a counter, and write_body()
 * runs the same write() into the stream, followed by the document. In the other direction
 * on_body() feeds chunks to the parser, which fills the table and passes document bytes through
 * on_data() to a receiver. on_message_complete() has to come last, since it settles whether the
 * input was cut short.
 */
#include "libipp/message.h"

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

#include "kavrone/log.h"
#include "value_internal.h"

namespace ipp {

namespace {

// Fallback for messages without a receiver of their own; not owned here. While it is null, their
// document data goes nowhere.
document_receiver* process_receiver = nullptr;

const std::string ipp_content_type = "application/ipp";

// Lets the table be searched without building an attribute_key for each lookup.
attribute_key_less::view key_view(const group_t& group, std::string_view name) {
  return {group.tag, group.index, name};
}

}  // namespace

// Hands back the previous receiver so that the caller can put it back later.
document_receiver* install_receiver(document_receiver* receiver) noexcept {
  return std::exchange(process_receiver, receiver);
}

document_receiver* installed_receiver() noexcept { return process_receiver; }

message::message() = default;

// The parser state, the receiver and the malformed reason are left out, so a copy does not
// continue a half-read input. A member added to the class must be listed here or copies lose it.
message::message(const message& other)
    : kavrone::http::message(other),
      version(other.version),
      op(other.op),
      request_id(other.request_id),
      document_length(other.document_length),
      document_writer(other.document_writer),
      filename(other.filename),
      table_(other.table_),
      encoded_(other.encoded_) {}

message::message(const kavrone::http::message& http) : kavrone::http::message(http) {}

// Builds the answer to a request: version and request id are echoed, and op carries the status,
// which takes the same two header bytes as a request's operation.
message::message(const message& request, kavrone::http::code_t http_status, std::uint16_t ipp_status)
    : kavrone::http::message(request, http_status),
      version(request.version),
      op(ipp_status),
      request_id(request.request_id) {
  // prepare() and write_body() compare this string to choose the IPP encoding over the plain HTTP
  // body.
  content_type = ipp_content_type;
  set(tags::operation_attributes, "attributes-charset", value(tags::charset, "utf-8"));
  set(tags::operation_attributes, "attributes-natural-language", value(tags::natural_language, "en-us"));
}

message::~message() = default;

// ---- attributes --------------------------------------------------------------------------

const values_t& message::attribute(const group_t& group, std::string_view name) const {
  // A reference is returned, so the empty list must outlive the call. Callers cannot tell a
  // missing attribute from one without values.
  static const values_t none;
  const auto it = table_.find(key_view(group, name));
  return it == table_.end() ? none : it->second;
}

void message::add(const group_t& group, const std::string& name, value v) {
  // Prepared records stand in for an empty value list; once the values change they are stale. The
  // empty() test saves building a key when there are none.
  if (!encoded_.empty()) encoded_.erase(attribute_key{group, name});
  auto it = table_.lower_bound(key_view(group, name));
  // lower_bound may stop at the next larger key, so tag, index and name are all compared before
  // the entry is taken as this attribute.
  if (it == table_.end() || it->first.group.tag != group.tag || it->first.group.index != group.index ||
      it->first.name != name) {
    it = table_.emplace_hint(it, attribute_key{group, name}, values_t{});
  }
  it->second.push_back(std::move(v));
}

void message::set(const group_t& group, const std::string& name, value v) {
  values_t values;
  values.push_back(std::move(v));
  set(group, name, std::move(values));
}

void message::set(const group_t& group, const std::string& name, const values_t& values) {
  if (!encoded_.empty()) encoded_.erase(attribute_key{group, name});
  const auto it = table_.find(key_view(group, name));
  if (it != table_.end()) {
    it->second = values;
  } else {
    table_.emplace(attribute_key{group, name}, values);
  }
}

void message::set(const group_t& group, const std::string& name, values_t&& values) {
  if (!encoded_.empty()) encoded_.erase(attribute_key{group, name});
  const auto it = table_.lower_bound(key_view(group, name));
  if (it != table_.end() && it->first.group.tag == group.tag && it->first.group.index == group.index &&
      it->first.name == name) {
    it->second = std::move(values);
  } else {
    table_.emplace_hint(it, attribute_key{group, name}, std::move(values));
  }
}

// The records are copied to the wire as they are, so they must already hold tags, name, lengths
// and values. attribute() shows an empty list for such a name.
void message::set_encoded(const group_t& group, const std::string& name, std::shared_ptr<const std::string> records) {
  set(group, name, values_t{});
  // Must follow set(), which erases prepared records for this key. The empty entry left by set()
  // is what makes write() look here.
  encoded_.insert_or_assign(attribute_key{group, name}, std::move(records));
}

// Null when the attribute is absent, has several values or is no collection. The pointer leads
// into the table and is good only until that attribute's values change.
collection_t* message::collection(const group_t& group, const std::string& name) {
  const auto it = table_.find(key_view(group, name));
  if (it == table_.end() || it->second.size() != 1 || it->second.front().tag != tags::begin_collection) {
    return nullptr;
  }
  return &it->second.front().collection;
}

// Replaces whatever else stood under the name: an attribute with two collections ends up with a
// single empty one.
collection_t& message::make_collection(const group_t& group, const std::string& name) {
  if (collection_t* existing = collection(group, name)) return *existing;
  set(group, name, value(collection_t{}));
  return *collection(group, name);
}

// An entry with an empty name keeps a group alive without attributes: write() emits just its
// delimiter and group_count() counts it.
void message::begin_group(const group_t& group) { set(group, "", values_t{}); }

std::int32_t message::group_count(tag_t tag) const {
  // The keys of one tag are contiguous and ordered by index: the last one holds the highest.
  auto it = table_.lower_bound(attribute_key_less::view{static_cast<tag_t>(tag + 1), INT32_MIN, {}});
  // 0xFF has no next tag within a byte, so the search above cannot find the end of its keys.
  if (tag == 0xFF) it = table_.end();
  if (it == table_.begin()) return 0;
  --it;
  // Highest index plus one: indexes 0, 1 and 2 give 3, which the parser uses as the index of the
  // next group with this tag.
  return it->first.group.tag == tag ? it->first.group.index + 1 : 0;
}

std::vector<attribute_t> message::attributes() const {
  std::vector<attribute_t> out;
  out.reserve(table_.size());
  for (const auto& [key, values] : table_) out.push_back({key.group, key.name, values});
  return out;
}

// ---- encoding ----------------------------------------------------------------------------

kavrone::error_t message::write(writebuf& out) const {
  // Staged whole before the writebuf sees a byte: a name or value that cannot be encoded
  // refuses the message with nothing written.
  detail::encoder& staged = detail::scratch_encoder();
  // Eight header bytes: two each for version and op, four for the request id. Version 0x0200, op
  // 0x000B and id 1 become 02 00 00 0B 00 00 00 01.
  std::uint8_t* p = staged.room(8);
  p = detail::store16(p, version);
  p = detail::store16(p, op);
  staged.advance(detail::store32(p, request_id));
  group_t previous;
  for (const auto& [key, values] : table_) {
    // Entries of one group are neighbours in the table, so a delimiter is due only when the group
    // changes.
    if (!key.group.same(previous)) {
      p = staged.room(1);
      *p++ = key.group.tag;
      staged.advance(p);
      previous = key.group;
    }
    // A zero name length on the wire means a further value of the previous attribute, so a marker
    // must stop at its delimiter.
    if (key.name.empty()) continue;
    if (values.empty() && !encoded_.empty()) {
      if (const auto found = encoded_.find(key); found != encoded_.end() && found->second) {
        const std::string& records = *found->second;
        staged.advance(detail::store(staged.room(records.size()), records.data(), records.size()));
      }
      continue;
    }
    bool fits = key.name.size() <= max_wire_length;
    bool first = true;
    for (auto v = values.begin(); fits && v != values.end(); ++v) {
      // Three bytes are the tag and the name length. For "copies" the first value reserves 9 bytes
      // and each further one 3.
      p = staged.room(3 + (first ? key.name.size() : 0));
      *p++ = v->tag;
      if (first) {
        p = detail::store(detail::store16(p, static_cast<std::uint16_t>(key.name.size())), key.name.data(),
                          key.name.size());
        first = false;
      } else {
        p = detail::store16(p, 0);
      }
      staged.advance(p);
      fits = detail::encode(*v, staged, 0);
    }
    if (!fits) {
      staged.trim();
      KLOG_ERROR("attribute % refused: a name or value longer than % bytes, or nested deeper than %", key.name,
                 max_wire_length, limits().max_depth);
      // Marks the writebuf too, so code that only looks at failed() also learns of the refusal.
      out.fail();
      return kavrone::error_t::limit;
    }
  }
  p = staged.room(1);
  *p++ = tags::end_of_attributes;
  staged.advance(p);
  out.put_bytes(staged.data(), staged.size());
  staged.trim();
  return out.failed() ? kavrone::error_t::write_failed : kavrone::error_t::ok;
}

kavrone::expected<std::uint64_t> message::encoded_length() const {
  std::uint64_t total = 0;
  kavrone::error_t status;
  {
    // The sink only adds up sizes, so the length comes from the same encoding as the body.
    writebuf counter([&total](const std::uint8_t*, std::size_t count) {
      total += count;
      return static_cast<std::int32_t>(count);
    });
    status = write(counter);
  }
  if (status != kavrone::error_t::ok) return std::runtime_error("not encodable");
  return total + document_length;
}

namespace {

// Whether `b` holds an entry of the marker's group (same tag, index and none flag).
bool has_group(const attribute_table& b, const group_t& group) {
  for (auto it = b.lower_bound(attribute_key_less::view{group.tag, group.index, {}});
       it != b.end() && it->first.group.tag == group.tag && it->first.group.index == group.index; ++it) {
    // The none flag is not part of the search key, so the entries of this tag and index are walked
    // until one agrees.
    if (it->first.group.none == group.none) return true;
  }
  return false;
}

bool contained(const attribute_table& a, const attribute_table& b) {
  for (const auto& [key, values] : a) {
    // A marker needs only its group on the other side: a table with marker and "copies" equals one
    // with just "copies", as both encode alike.
    if (key.name.empty() && values.empty()) {
      if (!has_group(b, key.group)) return false;
      continue;
    }
    const auto it = b.find(key);
    if (it == b.end() || !equal(values, it->second)) return false;
  }
  return true;
}

}  // namespace

// Containment is tested both ways because markers let equal messages have tables of different
// size. HTTP fields and the file name do not count.
bool operator==(const message& a, const message& b) {
  return a.version == b.version && a.op == b.op && a.request_id == b.request_id &&
         a.document_length == b.document_length && contained(a.table_, b.table_) && contained(b.table_, a.table_);
}

// ---- HTTP slots --------------------------------------------------------------------------

void message::prepare() {
  if (content_type != ipp_content_type) {
    kavrone::http::message::prepare();
    return;
  }
  add_header("Content-Type", content_type);
  const auto length = encoded_length();
  // A message that cannot be encoded announces 0, which agrees with write_body(): write() refuses
  // it before any byte goes out.
  add_header("Content-Length", std::to_string(length ? length.get() : 0));
}

void message::write_body(std::ostream& os, std::function<void(kavrone::error_t)> done) {
  if (content_type != ipp_content_type) {
    kavrone::http::message::write_body(os, std::move(done));
    return;
  }
  // Shared: a document writer may finish later, and the buffer must outlive it.
  auto out = std::make_shared<writebuf>([&os](const std::uint8_t* bytes, std::size_t count) -> std::int32_t {
    if (bytes == nullptr) return 0;
    os.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(count));
    // A negative result reports the stream's failure to the writebuf. The stream is captured by
    // reference and must live until the document writer is done.
    return os ? static_cast<std::int32_t>(count) : -1;
  });
  const kavrone::error_t status = write(*out);
  // Without a document, or after a refused encoding, nothing more will be written, so done is
  // called right away.
  if (status != kavrone::error_t::ok || !document_writer) {
    out->flush();
    done(status);
    return;
  }
  document_writer(*out, [out, done = std::move(done)](kavrone::error_t result) {
    out->flush();
    // The document writer's own error wins; a result of ok still becomes write_failed if the
    // stream broke underway.
    done(result != kavrone::error_t::ok ? result : out->failed() ? kavrone::error_t::write_failed : result);
  });
}

void message::on_body(const kavrone::buffer& chunk) { parser_.feed(chunk.data(), chunk.size()); }

void message::on_message_complete() {
  // Runs before the receiver is told, so a message cut short is already marked malformed there.
  // The end is reported even if no document byte came and on_data_will_begin() never ran.
  parser_.finish();
  if (document_receiver* r = receiver()) r->on_data_did_end(*this, server_context);
}

std::shared_ptr<kavrone::http::message> message::create() const { return std::make_shared<message>(); }

void message::on_ipp_header() { KLOG_VERBOSE("ipp headers were received: op = %", op); }

void message::on_data_will_begin() {
  // The receiver's return value is kept and handed back to it with each chunk and at the end.
  if (document_receiver* r = receiver()) server_context = r->on_data_will_begin(*this);
}

void message::on_data(const std::uint8_t* bytes, std::size_t count) {
  if (document_receiver* r = receiver()) r->on_data(*this, bytes, count, server_context);
}

// The message's own receiver comes first. Responses never fall back to the process-wide one, which
// is thus offered only other kinds of message.
document_receiver* message::receiver() const noexcept {
  if (receiver_ != nullptr) return receiver_;
  return kind == response_kind ? nullptr : process_receiver;
}

void message::mark_malformed(std::string reason) {
  // The first reason is kept, since later ones tend to follow from it. An empty reason gets a text
  // because an empty malformed_ means well-formed.
  if (malformed_.empty()) {
    KLOG_WARNING("malformed IPP message: %", reason);
    malformed_ = reason.empty() ? std::string("malformed") : std::move(reason);
  }
}

// ---- references --------------------------------------------------------------------------

attribute_ref attribute_ref::operator[](const std::string& member) const {
  // The path is copied, so the reference indexed here stays as it was and can be indexed again.
  path_t deeper = path_;
  deeper.names.push_back(member);
  return attribute_ref(*message_, group_, name_, std::move(deeper));
}

values_t attribute_ref::values() const {
  const values_t& top = message_->attribute(group_, name_);
  if (path_.position >= path_.names.size()) return top;
  // Members are looked up only in a single collection; several values or a plain one yield an
  // empty list.
  if (top.size() != 1 || top.front().tag != tags::begin_collection) return {};
  const values_t* found = top.front().collection.find(path_);
  return found ? *found : values_t{};
}

}  // namespace ipp
