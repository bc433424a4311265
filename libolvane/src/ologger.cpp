/*
 * Keeps log messages as stored objects with a level and a text. Posting turns a message into a
 * record and hands it to the shared application to create; the record constructor reads such a
 * record back.
 */
#include "libolvane/logger.h"

#include "kavrone/log.h"
#include "libolvane/application.h"

namespace olvane::logger {

class_table& message::table_info() {
  // No columns of its own, so level and text live in the deflated record, not in SQL columns.
  static class_table info{"message", {}};
  return info;
}

message::message(std::uint64_t oid, const kavrone::any& record)
    : persistent(oid, record),
      level(record["level"].is_integer() ? static_cast<std::uint32_t>(record["level"].to_int64()) : 0),
      text(record["text"].to_string()) {}

void message::deflate(kavrone::any& value) const {
  object::deflate(value);
  value["level"] = level;
  value["text"] = text;
}

bool message::integrity_check(const kavrone::any& record) {
  if (!base_integrity_check(record) || record["table"].to_string() != table_name()) return false;
  const kavrone::any& t = record["text"];
  return record["level"].is_integer() && t.is_string() && t.size() != 0;
}

void message::post(std::uint32_t level, std::string text) {
  // Casting a null pointer gives null, so one test covers both a missing application and one of
  // another type.
  auto* app = dynamic_cast<olvane::application*>(kavrone::application::shared);
  if (!app) {
    KLOG_ERROR("no application to post a message with");
    return;
  }
  app->create_object(message(level, std::move(text)).to_any(),
                     [](kavrone::error_t, std::uint64_t, std::uint64_t) {});
}

}  // namespace olvane::logger
