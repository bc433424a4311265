#pragma once
// The "/ipp/" methods, declared once: RPC method name, positional parameters and results
// (their codecs give the value kinds a binding demands and which positions are credentials:
// validate_job's password, and the credential text it answers, which stands for the login)
// and the resource operation each reaches. ipp::stub and ipp::resource::bind are derived
// from these rows; the table lists them in binding order.

#include <cstdint>
#include <tuple>

#include "kavrone/any.h"
#include "kavrone/buffer.h"
#include "kavrone/rpc_codecs.h"
#include "kavrone/rpc_method.h"
#include "libipp/job.h"
#include "libipp/printer.h"
#include "libipp/resource.h"

namespace ipp::resource_methods {

namespace m = kavrone::rpc_method;
using m::params;
using m::results;

// Records in their stored forms.
struct printer_record : m::plain_convert<printer_record> {
  using type = ipp::printer;
  static constexpr m::kind wire = m::kind::object;
  static constexpr bool secret = false;
  static void write(kavrone::any& out, const type& v) { v.to_any(out); }
  static type read(const kavrone::any& in) { return ipp::printer(in); }
};

struct job_record : m::plain_convert<job_record> {
  using type = ipp::job;
  static constexpr m::kind wire = m::kind::object;
  static constexpr bool secret = false;
  static void write(kavrone::any& out, const type& v) { v.to_any(out); }
  static type read(const kavrone::any& in) { return ipp::job(in); }
};

struct options_record : m::plain_convert<options_record> {
  using type = ipp::job::options;
  static constexpr m::kind wire = m::kind::object;
  static constexpr bool secret = false;
  static void write(kavrone::any& out, const type& v) { v.deflate(out); }
  static type read(const kavrone::any& in) { return ipp::job::options(in); }
};

// Document bytes: a blob on the wire; a reply's string (JSON has no blobs) reads as its bytes.
struct document_data : m::plain_convert<document_data> {
  using type = kavrone::buffer;
  static constexpr m::kind wire = m::kind::blob;
  static constexpr bool secret = false;
  static void write(kavrone::any& out, const type& v) { out = kavrone::any(v); }
  static type read(const kavrone::any& in) {
    if (in.is_blob()) return in.bytes();
    if (in.is_string()) return kavrone::buffer(in.text());
    return kavrone::buffer();
  }
};

// A length: the low 32 bits of the integer, widened.
struct length32 : m::plain_convert<length32> {
  using type = std::uint64_t;
  static constexpr m::kind wire = m::kind::integer;
  static constexpr bool secret = false;
  static void write(kavrone::any& out, const type& v) { out = v; }
  static type read(const kavrone::any& in) {
    return static_cast<std::uint32_t>(in.is_integer() ? in.to_int64() : 0);
  }
};

using R = ipp::resource;
using guard = m::open_access;
using uri = m::uri_text;

// clang-format off
using get_printer_attributes = m::method<R, "get_printer_attributes", params<uri>, results<printer_record>, guard,
    &R::get_printer_attributes>;
using validate_job = m::method<R, "validate_job", params<uri, m::text, m::secret_text>, results<m::secret_text>, guard,
    &R::validate_job>;
using create_job = m::method<R, "create_job", params<uri, m::text, options_record>, results<job_record>, guard,
    &R::create_job>;
using send_document = m::method<R, "send_document", params<uri, document_data, m::boolean>, results<>, guard,
    &R::send_document>;
using release_job = m::method<R, "release_job", params<uri, uri, options_record>, results<>, guard,
    &R::release_job>;
using get_document = m::method<R, "get_document", params<uri, m::uint64, length32>,
    results<document_data, m::boolean>, guard, &R::get_document>;
using get_job = m::method<R, "get_job_attributes", params<uri>, results<job_record>, guard, &R::get_job>;
using cancel_job = m::method<R, "cancel_job", params<uri>, results<>, guard, &R::cancel_job>;
// clang-format on

using table = std::tuple<get_printer_attributes, validate_job, create_job, send_document, release_job, get_document,
                         get_job, cancel_job>;

}  // namespace ipp::resource_methods
