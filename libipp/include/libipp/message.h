#pragma once
// One IPP request or response carried in an HTTP message. The HTTP connection reads and
// writes it like any HTTP message; the IPP part (version, operation or status, request id,
// attribute groups, document) is encoded into the body when it is sent and decoded by the
// message's streaming parser as the body arrives, in pieces of any size.
//
//   ipp::message request;
//   request.content_type = "application/ipp";
//   request.op = 0x000B;  // Get-Printer-Attributes
//   request.set(ipp::tags::operation_attributes, "attributes-charset",
//               ipp::value(ipp::tags::charset, "utf-8"));
//   request.prepare();  // Content-Length by a counting pass
//
// Received requests hand their document (the bytes after the attributes) to a
// document_receiver: the message's own, or else the process-wide one that the IPP server
// installs. Responses that a client reads reach no installed receiver.
//
// Where the encoding departs from RFC 8010 on purpose: attributes are written sorted by
// name inside their group and members sorted by name inside their collection; records of
// one attribute that are not adjacent, or repeated, merge into one attribute; groups with
// the same tag stay apart by their index; value records before any delimiter are kept and
// written back without one. A message the parser cannot take (past the limits, ending
// inside the header or the attributes, a collection open at the end-of-attributes tag) is
// marked malformed with a reason, for the server's 0x0400 answer.
//
// Run-loop thread only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kavrone/buffer.h"
#include "kavrone/error.h"
#include "kavrone/expected.h"
#include "kavrone/http.h"
#include "libipp/value.h"

namespace ipp {

// The identity of one attribute group: its delimiter tag and its occurrence among the
// groups with that tag. `none` marks the no-group value (records before any delimiter);
// it decides where a delimiter is written but takes no part in ordering or look-ups.
struct group_t {
  tag_t tag = 0;
  std::int32_t index = 0;
  bool none = true;

  group_t() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): a tag names its first group.
  group_t(tag_t tag, std::int32_t index = 0) : tag(tag), index(index), none(false) {}
  bool same(const group_t& other) const noexcept {
    return tag == other.tag && index == other.index && none == other.none;
  }
};

struct attribute_key {
  group_t group;
  std::string name;
};

// Group tag, then index, then name byte-wise (shorter first on a common prefix).
struct attribute_key_less {
  using is_transparent = void;
  struct view {
    tag_t tag;
    std::int32_t index;
    std::string_view name;
  };
  static view of(const attribute_key& k) noexcept { return {k.group.tag, k.group.index, k.name}; }
  static view of(const view& v) noexcept { return v; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const noexcept {
    const view x = of(a);
    const view y = of(b);
    if (x.tag != y.tag) return x.tag < y.tag;
    if (x.index != y.index) return x.index < y.index;
    return x.name < y.name;
  }
};

// A key with an empty name and no values is a group marker: the group exists even when it
// holds no attribute.
using attribute_table = std::map<attribute_key, values_t, attribute_key_less>;

struct attribute_t {
  group_t group;
  std::string name;
  values_t values;
};

class message;

// Where a received request's document goes: the IPP server implements it. The context that
// on_data_will_begin returns comes back with every later call for that message.
class document_receiver {
public:
  virtual ~document_receiver() = default;
  // Before the first document byte; never for a request without document.
  virtual void* on_data_will_begin(message& request) = 0;
  virtual void on_data(message& request, const std::uint8_t* bytes, std::size_t count, void* context) = 0;
  // At the end of the HTTP message, in every case: also when the attributes never ended or
  // the message is malformed (context null when no document began).
  virtual void on_data_did_end(message& request, void* context) = 0;
};

// Installs the process-wide receiver (null removes it); returns the one it replaces. The
// installer keeps it alive while installed.
document_receiver* install_receiver(document_receiver* receiver) noexcept;
document_receiver* installed_receiver() noexcept;

// The byte-at-a-time reader of one message's body.
class parser {
public:
  explicit parser(message& owner) : message_(owner) {}
  parser(const parser&) = delete;
  parser& operator=(const parser&) = delete;

  // Consumes one body chunk: header and attributes into the message, the rest to the
  // message's document hooks. Once the message is malformed, bytes are ignored.
  void feed(const std::uint8_t* bytes, std::size_t count);
  // The body has ended: a message whose attributes did not end is marked malformed.
  void finish();
  bool attributes_done() const noexcept { return attributes_done_; }

  // The collections being filled, innermost last.
  class collection_stack_t {
  public:
    struct frame {
      std::string name;
      collection_t collection;
    };
    void push(std::string name) { frames_.push_back({std::move(name), {}}); }
    void append_value(const std::string& name, value v);
    // The innermost frame's name; with none open, logs and gives null.
    const std::string* top_name() const;
    // Closes the innermost frame into the next one, or into the message under `group`.
    void end_collection(message& m, const group_t& group);
    std::size_t size() const noexcept { return frames_.size(); }
    bool empty() const noexcept { return frames_.empty(); }
    void clear() noexcept { frames_.clear(); }

  private:
    std::deque<frame> frames_;
  };

private:
  void complete_record();
  void attributes_ended(const std::uint8_t* rest, std::size_t count);
  void hand_off(const std::uint8_t* bytes, std::size_t count);
  void fail(std::string reason);
  std::size_t values_ahead() const noexcept;

  message& message_;
  std::int32_t state_ = 0;
  bool attributes_done_ = false;
  bool data_started_ = false;
  bool header_reported_ = false;
  std::uint16_t short_acc_ = 0;
  std::uint32_t long_acc_ = 0;
  group_t group_;
  tag_t value_tag_ = 0;
  std::string name_;
  std::uint64_t name_length_ = 0;
  bytes_t value_bytes_;
  std::uint64_t value_length_ = 0;
  collection_stack_t collections_;
  std::string member_name_;
  // Bounds on outside input (limits()).
  std::size_t attribute_bytes_ = 0;
  std::size_t records_ = 0;
  // The attribute the last value went to, while further values without a name may join it.
  attribute_table::iterator current_{};
  bool current_valid_ = false;
  // The rest of the chunk after the record being completed: its further values, counted
  // ahead, size the attribute's values once.
  const std::uint8_t* ahead_ = nullptr;
  std::size_t ahead_count_ = 0;
};

class message : public kavrone::http::message {
public:
  // Writes the document through the writebuf, then calls the completion with the outcome.
  using document_writer_t = std::function<void(writebuf& out, std::function<void(kavrone::error_t)> done)>;

  // The HTTP part default-constructed; version 0x0200, everything else empty.
  message();
  // The HTTP part, version, op, request_id, attributes, document_length, document_writer and
  // filename; job_name, parser, receiver and server context start fresh.
  message(const message& other);
  message& operator=(const message&) = delete;
  explicit message(const kavrone::http::message& http);
  // A response to `request`: version and request_id from it, op = the IPP status, content
  // type "application/ipp", attributes-charset "utf-8" and attributes-natural-language
  // "en-us" in the operation group.
  message(const message& request, kavrone::http::code_t http_status, std::uint16_t ipp_status);
  ~message() override;

  // ---- attributes ----
  // The values, or a shared empty sequence.
  const values_t& attribute(const group_t& group, std::string_view name) const;
  void add(const group_t& group, const std::string& name, value v);
  void set(const group_t& group, const std::string& name, value v);
  void set(const group_t& group, const std::string& name, const values_t& values);
  // Takes the values over: answers built for one message need not be copied into it.
  void set(const group_t& group, const std::string& name, values_t&& values);
  // An attribute given as its wire records (value tag, name-length, name, value for the
  // first value; the same with an empty name for each further one), encoded and checked
  // before and shared between messages: an answer built once goes out many times without
  // copying its values. Only the encoding sees it; attribute(), table(), collection() and
  // == find the attribute without values. set(), add() and make_collection() of the same
  // key replace it.
  void set_encoded(const group_t& group, const std::string& name, std::shared_ptr<const std::string> records);
  void set(tag_t tag, const std::string& name, value v) { set(group_t(tag, 0), name, std::move(v)); }
  // The collection of an attribute holding exactly one collection value, else null.
  collection_t* collection(const group_t& group, const std::string& name);
  // collection(), or a new empty collection value replacing the attribute's values.
  collection_t& make_collection(const group_t& group, const std::string& name);
  // Makes sure the group exists (its marker).
  void begin_group(const group_t& group);
  // One more than the highest index of a group with this tag; 0 when there is none.
  std::int32_t group_count(tag_t tag) const;
  // Every entry, group markers included, in table order.
  std::vector<attribute_t> attributes() const;
  const attribute_table& table() const noexcept { return table_; }

  // ---- encoding ----
  using kavrone::http::message::write;
  // Header, attribute groups and the end-of-attributes tag (no document). Refuses the whole
  // message (error_t::limit, nothing written, the writebuf marked failed) when a name or
  // value cannot be encoded; the writebuf's own failure gives write_failed.
  kavrone::error_t write(writebuf& out) const;
  // The bytes write() produces plus document_length; no value when write() would refuse.
  virtual kavrone::expected<std::uint64_t> encoded_length() const;

  // Version, op, request_id and document_length, and every entry found in the other
  // message: attributes by key with equal values, group markers by any entry of the group.
  friend bool operator==(const message& a, const message& b);

  // ---- the HTTP message's slots ----
  // For "application/ipp": Content-Type and Content-Length (encoded_length; 0 when the
  // message cannot be encoded, so that write_body's error ends the exchange).
  void prepare() override;
  // For "application/ipp": the encoding, then the document writer's bytes; `done` gets the
  // writer's outcome (ok without one), or the encoding's error.
  void write_body(std::ostream& os, std::function<void(kavrone::error_t)> done) override;
  void on_body(const kavrone::buffer& chunk) override;
  // Ends the parse and hands the end of the message to the receiver.
  void on_message_complete() override;
  std::shared_ptr<kavrone::http::message> create() const override;

  // ---- the parser's hooks ----
  // Once, when the end-of-attributes tag is read.
  virtual void on_ipp_header();
  virtual void on_data_will_begin();
  virtual void on_data(const std::uint8_t* bytes, std::size_t count);

  // The receiver of this message's document: its own when set, else the installed one for
  // anything but a response.
  void set_receiver(document_receiver* receiver) noexcept { receiver_ = receiver; }
  document_receiver* receiver() const noexcept;

  // Why the parser refused the body; empty while it is fine.
  const std::string& malformed_reason() const noexcept { return malformed_; }
  bool malformed() const noexcept { return !malformed_.empty(); }
  void mark_malformed(std::string reason);

  ipp::parser& body_parser() noexcept { return parser_; }

  std::uint16_t version = 0x0200;
  // Operation-id of a request, status-code of a response.
  std::uint16_t op = 0;
  std::uint32_t request_id = 0;
  std::uint64_t document_length = 0;
  document_writer_t document_writer;
  std::string filename;
  std::string job_name;
  void* server_context = nullptr;

private:
  friend class parser;
  attribute_table table_;
  // set_encoded()'s records by key; each also has a key without values in table_, which
  // places it among the others.
  std::map<attribute_key, std::shared_ptr<const std::string>, attribute_key_less> encoded_;
  ipp::parser parser_{*this};
  document_receiver* receiver_ = nullptr;
  std::string malformed_;
};

// A reference to an attribute, or to a value nested in its collections by member path.
class attribute_ref {
public:
  attribute_ref(const message& m, group_t group, std::string name, path_t path = {})
      : message_(&m), group_(group), name_(std::move(name)), path_(std::move(path)) {}
  // One level deeper: the member of that name.
  attribute_ref operator[](const std::string& member) const;
  // The referenced values; empty when the path does not resolve (the attribute must hold
  // exactly one collection value).
  values_t values() const;
  kavrone::expected<std::int32_t> as_integer() const { return ipp::as_integer(values()); }
  kavrone::expected<std::string> as_string() const { return ipp::as_string(values()); }
  kavrone::expected<bytes_t> as_octets() const { return ipp::as_octets(values()); }
  kavrone::expected<datetime_t> as_datetime() const { return ipp::as_datetime(values()); }
  kavrone::expected<resolution_t> as_resolution() const { return ipp::as_resolution(values()); }
  kavrone::expected<range_of_integer_t> as_range() const { return ipp::as_range(values()); }
  kavrone::expected<localized_string_t> as_localized_string() const { return ipp::as_localized_string(values()); }

private:
  const message* message_;
  group_t group_;
  std::string name_;
  path_t path_;
};

// A message together with one of its groups; indexing by name gives the attribute.
class group_ref {
public:
  group_ref(const message& m, group_t group) : message_(&m), group_(group) {}
  attribute_ref operator[](const std::string& name) const { return attribute_ref(*message_, group_, name); }

private:
  const message* message_;
  group_t group_;
};

}  // namespace ipp
