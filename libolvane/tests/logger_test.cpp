// The log message record: its readings of loose records, its integrity check, and a row
// written and read back.
#include "libolvane/logger.h"

#include <gtest/gtest.h>

#include <string>

#include "kavrone/any.h"
#include "kavrone/database.h"
#include "kavrone/json.h"
#include "libolvane/class_setup.h"

namespace olvane {
namespace {

using kavrone::any;
using kavrone::error_t;
using logger::message;

any parse(const std::string& text) { return kavrone::json::inflate(text); }
// A JSON value of any kind, scalars included.
any value(const std::string& json) { return parse("{\"v\": " + json + "}")["v"]; }

const char* good = R"({"table": "message", "oid": 5, "created": 0, "modified": 0, "created_logical": 1,
    "modified_logical": 1, "tags": [], "level": 3, "text": "Unable to create DNS endpoint udp/0.0.0.0:53."})";

TEST(logger_message, reads_level_and_text_from_loose_records) {
  struct row {
    const char* member;  // "level" or "text"
    const char* json;    // its value; "" removes it
    std::uint32_t level;
    const char* text;
  };
  const row rows[] = {
      {"level", R"("3")", 0, "Unable to create DNS endpoint udp/0.0.0.0:53."},
      {"level", "4294967299", 3, "Unable to create DNS endpoint udp/0.0.0.0:53."},
      {"level", "-1", 4294967295u, "Unable to create DNS endpoint udp/0.0.0.0:53."},
      {"level", "3.0", 0, "Unable to create DNS endpoint udp/0.0.0.0:53."},
      {"text", "true", 3, "true"},
      {"text", "42", 3, "42"},
      {"text", "[1]", 3, ""},
      {"text", "", 3, ""},
  };
  for (const auto& r : rows) {
    any record = parse(good);
    if (*r.json) {
      record[r.member] = value(r.json);
    } else {
      record.erase(r.member);
    }
    const message m(5, record);
    EXPECT_EQ(m.level, r.level) << r.member << " = " << r.json;
    EXPECT_EQ(m.text, r.text) << r.member << " = " << r.json;
  }
  const message fresh(3, "down");
  EXPECT_EQ(message(9, fresh.to_any()).to_any()["text"].text(), "down");
  EXPECT_EQ(fresh.to_any()["level"].to_int64(), 3);
  EXPECT_EQ(fresh.to_any()["table"].text(), "message");
  EXPECT_EQ(message().to_any()["text"].text(), "");
}

TEST(logger_message, integrity_check) {
  struct row {
    const char* member;
    const char* json;  // "" removes it
    bool passes;
  };
  const row rows[] = {
      {"level", "0", true},          {"level", R"("3")", false}, {"level", "", false}, {"text", R"("")", false},
      {"text", "", false},           {"text", "5", false},       {"table", R"("trash")", false},
      {"created", R"("0")", false},
  };
  EXPECT_TRUE(message::integrity_check(parse(good)));
  for (const auto& r : rows) {
    any record = parse(good);
    if (*r.json) {
      record[r.member] = value(r.json);
    } else {
      record.erase(r.member);
    }
    EXPECT_EQ(message::integrity_check(record), r.passes) << r.member << " = " << r.json;
  }
}

TEST(logger_message, a_stored_message_reads_back) {
  auto& manager = kavrone::database::manager::instance();
  ASSERT_TRUE(manager.open(":memory:"));
  ASSERT_EQ(setup_database({{"olvane::logger::message", &message::initialize_class}}), error_t::ok);
  message m(3, "Unable to create DNS endpoint tcp/[::]:53. Is a DNS server running on this machine?");
  m.modified_logical = 1;
  ASSERT_EQ(m.insert(), error_t::ok);
  ASSERT_NE(m.oid, 0u);
  message back;
  EXPECT_EQ(object::find<message>(m.oid, [&](const message& found) { back = found; }).delivered, 1u);
  EXPECT_EQ(back.text, m.text);
  EXPECT_EQ(back.level, 3u);
  EXPECT_TRUE(message::integrity_check(back.to_any()));
  manager.close();
}

}  // namespace
}  // namespace olvane
