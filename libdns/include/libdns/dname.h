#pragma once
// The domain-name value of the DNS library: an ordered list of labels, leftmost first. Every
// question, record, cache key, service type and discovery result carries one.
//
// Labels are byte strings that are neither escaped nor interpreted: a label may hold a dot
// or a comma. Equality and the hash ignore ASCII letter case (RFC 4343: bytes outside A-Z
// are compared exactly, whatever the locale); the ordering does not ignore it, so an
// ordered set keeps names that differ only in case apart while a hashed one merges them.
//
// The text form is cached between changes of the labels. Building it writes the cache even
// through a const name, so a name shared between threads must have had its text built (any
// to_string()) before it is shared; the named constants below are built that way.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace dns {

class dname {
public:
  // A name has a handful of labels: one block for all of them copies and moves cheaply, and
  // a move cannot fail, so that containers of names (and of objects holding them) move.
  using labels_t = std::vector<std::string>;

  // The wire format's limits: a label's length byte and a whole encoded name.
  static constexpr std::size_t max_label_size = 63;
  static constexpr std::size_t max_wire_size = 255;

  // The root name: no labels.
  dname() = default;
  // With `one_label` false the text is split at every dot and the empty pieces are skipped
  // ("a.b.c", "a.b.c." and ".a..b.c" give a, b, c; "" and "." give the root). With
  // `one_label` true the whole text is one label, dots included ("" gives one empty label).
  // Labels are stored unchanged: no case change and no length check (see fits_wire).
  explicit dname(const std::string& text, bool one_label = false);
  // A null pointer or an empty text gives the root, even with `one_label` true; anything
  // else is as the std::string constructor.
  explicit dname(const char* text, bool one_label = false);

  dname(const dname&) = default;
  dname& operator=(const dname&) = default;
  // The source is left the root name.
  dname(dname&& other) noexcept;
  dname& operator=(dname&& other) noexcept;
  ~dname() = default;

  // Appends / prepends one label, folded to ASCII lower case when `lower` is true. A label
  // over 63 bytes cannot be written to the wire: it is refused with a logged check failure
  // and the name stays as it was.
  void push_back(std::string label, bool lower = false);
  void push_front(std::string label, bool lower = false);
  // Removes the last label; does nothing on the root.
  void pop_back();

  std::size_t size() const noexcept { return labels_.size(); }
  bool empty() const noexcept { return labels_.empty(); }
  // The label at `index`, leftmost first; `index` must be below size().
  const std::string& operator[](std::size_t index) const { return labels_[index]; }
  const labels_t& labels() const noexcept { return labels_; }
  labels_t::const_iterator begin() const noexcept { return labels_.begin(); }
  labels_t::const_iterator end() const noexcept { return labels_.end(); }

  // True when the name has at least one label.
  explicit operator bool() const noexcept { return !labels_.empty(); }

  // The text form: each label's bytes, each followed by a dot unless the label holds a comma
  // (so the labels "_ipp" and "_tcp,_universal" print "_ipp._tcp,_universal"); nothing is
  // escaped. With `trailing_dot` the text ends with exactly one dot (the root gives "."),
  // without it a final dot is removed (the root gives "").
  std::string to_string(bool trailing_dot = true) const;

  // Whether the wire writer can encode the name as it is: no empty label (its length byte
  // would end the name), none over 63 bytes, at most 255 bytes in the encoded form. The text constructors and operator+ do not check.
  bool fits_wire() const noexcept;

  // Splits a DNS-SD name [instance] [subtype "_sub"] service ("_tcp" | "_udp") domain.
  // `type` receives the labels from the subtype (or service) label to the protocol label,
  // in the name's order (e.g. _universal, _sub, _ipp, _tcp); `domain` the labels right of
  // the protocol label; `instance` the label left of the type, if any. False when there is
  // no "_tcp"/"_udp" label (compared exactly), when nothing stands left of it, when "_sub"
  // has no subtype before it, or when labels stand left of the instance; the outputs keep
  // what was collected up to that point.
  bool split_service(std::string& instance, dname& type, dname& domain) const;

  // FNV-1a 64-bit over the ASCII-lower-cased text form with its final dot.
  std::size_t hash() const;

  // Same label count and each pair of labels equal ignoring ASCII case.
  friend bool operator==(const dname& a, const dname& b) noexcept;
  friend bool operator!=(const dname& a, const dname& b) noexcept { return !(a == b); }
  // Fewer labels first; then label by label from the leftmost, byte-wise and case-sensitive,
  // a proper prefix first. Not consistent with operator== on letter case (see top).
  friend bool operator<(const dname& a, const dname& b) noexcept;

  // The left operand's labels followed by the right operand's, unchecked.
  friend dname operator+(dname a, const dname& b);

private:
  labels_t labels_;
  mutable std::string text_;
  mutable bool text_stale_ = true;

  const std::string& text() const;
};

// The text form with its final dot.
std::ostream& operator<<(std::ostream& os, const dname& name);

// "_services._dns-sd._udp": browsing it enumerates service types. Defined inline so that it
// is initialised before any static that uses it in a file that includes this header.
inline const dname service_enumeration_type = [] {
  dname name("_services._dns-sd._udp");
  name.to_string();
  return name;
}();

}  // namespace dns

template <>
struct std::hash<dns::dname> {
  std::size_t operator()(const dns::dname& name) const { return name.hash(); }
};
