#pragma once
// JSON text of a kavrone::any: the writer (deflate), the streaming reader (parser) and the
// one-shot readers (inflate, inflate_buffer). Tokenising and text generation are yajl's.
//
// On the wire JSON is always compact; the pretty form is for people (log lines), and the
// stream inserter of kavrone::any writes it with secrets hidden.
//
// The writer always produces valid JSON for an array or an object: non-finite reals are
// written as null, invalid UTF-8 in strings and keys becomes U+FFFD, and containers nested
// deeper than max_nesting_depth are written as null. A value that is neither an array nor an
// object is written raw, as any::to_string gives it: null gives "", a string has no quotes.
// Never send a scalar through it.

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "kavrone/any.h"
#include "kavrone/limits.h"

namespace kavrone {

// Pretty JSON text of the value, as log lines and the formatter show it. Members whose
// names mark them as secrets (see json::is_secret_name) are written as "***". The wire
// form, json::deflate, never hides anything.
std::ostream& operator<<(std::ostream& os, const any& value);

namespace json {

std::string deflate(const any& value, bool pretty = false);

// The pretty text that operator<< writes: secrets replaced by "***".
std::string log_text(const any& value);

// True for member names that hold secrets: names containing "password", "secret" or
// "token", and names with "key" or "pin" as a word of their own ("api_key", "privateKey",
// "PIN"; not "monkey" or "spinner"), ignoring case.
bool is_secret_name(std::string_view name);

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;
// The text with every ill-formed sequence replaced by U+FFFD, one per maximal ill-formed
// subpart.
std::string make_valid_utf8(std::string_view text);

// Reads a stream of JSON texts that arrive in chunks of any size. Each top-level array or
// object is moved into the target when it closes, then `handler` is called with the
// target. Top-level scalars never reach the target: they are dropped with a remote-log
// line. Nesting deeper than max_nesting_depth is a parse error, and so is a document past
// max_document_size (limits.h), in text or in the value it builds.
//
// The parser must outlive every call of process(); the handler must not destroy it.
class parser {
public:
  // The target is not cleared.
  explicit parser(any& target);
  ~parser();
  parser(const parser&) = delete;
  parser& operator=(const parser&) = delete;

  // 0 when the chunk was consumed, -32700 (error_t::parse_error) after a syntax error or a
  // document past the limit, in which case the parser starts afresh with the next chunk. A
  // chunk may end anywhere, even inside a token. An exception thrown by `handler` passes
  // out of process(), and the rest of that chunk is dropped.
  int process(const void* data, std::size_t size);
  int process(std::string_view chunk) { return process(chunk.data(), chunk.size()); }

  // Ends the text: completes a value that only the end of the text can complete (a bare
  // number), and gives -32700 when the text stops inside a value. Afterwards the parser
  // starts afresh.
  int finish();

  // Drops whatever is half read: yajl's position and the open containers and keys. Called
  // from `handler`, it takes effect when the handler returns, and the rest of the chunk is
  // dropped.
  void reset();

  // Adds a completed value to the innermost open container. The parser's own events use it.
  void add(any value);

  std::function<void(any&)> handler;

private:
  struct impl;
  friend bool inflate_buffer(any& target, std::string_view text);

  std::unique_ptr<impl> impl_;
};

// The text must hold exactly one array or object (white space around it allowed). The
// result is null when it does not: on syntax errors, on truncated text, on a scalar, on
// more than one value, and on a document past max_document_size.
any inflate(std::string_view text);

// As inflate, into the target: true on success; false with the target set to null
// otherwise.
bool inflate_buffer(any& target, std::string_view text);

}  // namespace json
}  // namespace kavrone
