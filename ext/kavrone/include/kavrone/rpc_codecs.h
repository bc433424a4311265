#pragma once
// The codecs of rpc_method.h for the runtime's own values: JSON scalars, values passed
// through, string lists and URIs. Reads are tolerant (a missing or mistyped element gives
// the default); a binding has checked each parameter's JSON type before convert() runs.

#include <cstdint>
#include <string>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/rpc_method.h"
#include "kavrone/uri.h"

namespace kavrone::rpc_method {

// Codecs whose binding conversion is their tolerant read.
template <class Self>
struct plain_convert {
  template <class T>
  static bool convert(const any& in, T& out) {
    out = Self::read(in);
    return true;
  }
};

struct text : plain_convert<text> {
  using type = std::string;
  static constexpr kind wire = kind::string;
  static constexpr bool secret = false;
  static void write(any& out, const type& v) { out = v; }
  static type read(const any& in) { return in.to_string(); }
};

// A password or a PIN.
struct secret_text : text {
  static constexpr bool secret = true;
};

struct uint64 : plain_convert<uint64> {
  using type = std::uint64_t;
  static constexpr kind wire = kind::integer;
  static constexpr bool secret = false;
  static void write(any& out, const type& v) { out = v; }
  static type read(const any& in) { return in.to_uint64(); }
};

struct boolean : plain_convert<boolean> {
  using type = bool;
  static constexpr kind wire = kind::boolean;
  static constexpr bool secret = false;
  static void write(any& out, const type& v) { out = v; }
  static type read(const any& in) { return in.to_bool(); }
};

// Values passed through unchanged; the wire kind is what a binding demands.
template <kind K>
struct value_of : plain_convert<value_of<K>> {
  using type = any;
  static constexpr kind wire = K;
  static constexpr bool secret = false;
  static void write(any& out, const type& v) { out = v; }
  static type read(const any& in) { return in; }
};
using object_value = value_of<kind::object>;
using array_value = value_of<kind::array>;
using value = value_of<kind::value>;

// Strings, each element's text form (an integer 7 reads "7").
struct text_list : plain_convert<text_list> {
  using type = std::vector<std::string>;
  static constexpr kind wire = kind::array;
  static constexpr bool secret = false;
  static void write(any& out, const type& v) { out = any(v); }
  static type read(const any& in) {
    type out;
    if (!in.is_array()) return out;
    out.reserve(in.size());
    for (const auto& e : in) out.push_back(e.to_string());
    return out;
  }
};

struct uri_text : plain_convert<uri_text> {
  using type = kavrone::uri;
  static constexpr kind wire = kind::string;
  static constexpr bool secret = false;
  static void write(any& out, const type& v) { out = v.to_string(); }
  static type read(const any& in) { return kavrone::uri(in.to_string()); }
};

}  // namespace kavrone::rpc_method
