#pragma once
// A log entry that a server role posts to the master, kept in the shared database (table
// "message"): a level and a text. The wide-area DNS-SD server posts its endpoint failures
// this way.
//
// Runs on the run-loop thread, like every persistent class.

#include <cstdint>
#include <exception>
#include <sstream>
#include <string>
#include <utility>

#include "kavrone/any.h"
#include "kavrone/format.h"
#include "libolvane/class_setup.h"
#include "libolvane/object.h"

namespace olvane::logger {

class message : public persistent<message> {
public:
  // "message": no own columns.
  static class_table& table_info();

  // Level 0, empty text; a new object.
  message() = default;
  message(std::uint32_t level, std::string text) : level(level), text(std::move(text)) {}
  // message(3, "text") would otherwise be as near to (oid, record).
  message(std::uint32_t level, const char* text) : message(level, std::string(text ? text : "")) {}
  // Reads a stored record: "level" from an integer (its low 32 bits), else 0; "text" as its
  // text form. Never fails.
  message(std::uint64_t oid, const kavrone::any& record);

  // The base keys, then "level" and "text".
  void deflate(kavrone::any& value) const override;

  // The record is a message: the base check, "table" "message", an integer "level" and a
  // non-empty string "text". Silent.
  static bool integrity_check(const kavrone::any& record);
  // Nothing table-wide for messages.
  static void class_integrity_check() {}

  // Table, statements, change events (class_setup.h).
  static bool initialize_class() { return olvane::initialize_class<message>(); }

  // Sends a message to the master through the process's olvane::application (create_object
  // with its token, once logged in); the reply is ignored. Dropped in a process without one.
  static void post(std::uint32_t level, std::string text);
  static void post(std::uint32_t level, const char* text) { post(level, std::string(text ? text : "")); }
  // The text formatted from `format` ("%" takes the next argument); a format that does not
  // fit its arguments posts the format itself.
  template <class A, class... Rest>
  static void post(std::uint32_t level, const char* format, const A& first, const Rest&... rest) {
    std::ostringstream os;
    try {
      kavrone::printf(os, format, first, rest...);
    } catch (const std::exception&) {
      post(level, format);
      return;
    }
    post(level, std::move(os).str());
  }

  std::uint32_t level = 0;
  std::string text;
};

}  // namespace olvane::logger
