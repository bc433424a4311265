/*
 * Checks the error codes by driving one table of numbers and texts through every conversion:
 * error_t to std::error_code, its category and message, to_string, the stream inserter, and back
 * to error_t. The remaining tests cover what the table cannot show, namely that a code is
 * identified by its category as well as its number, and that the inserter obeys stream formatting.
 */
#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>

#include "kavrone/error.h"

namespace {

using kavrone::error_t;

// The two texts are separate columns because they differ in places: -32001 is "no memory" as a
// message but "out of memory" as a short name. The last three rows have no message, and their
// short name falls back to "unknown error".
struct texts {
  int value;
  const char* message;
  const char* short_name;
};

// Both tables in full: the texts travel in RPC error replies and log lines.
constexpr texts table[] = {
    {0, "ok", "ok"},
    {-32000, "expired", "expired"},
    {-32001, "no memory", "out of memory"},
    {-32002, "authentication failed", "authentication failed"},
    {-32003, "bad password", "bad password"},
    {-32004, "write failed", "write failed"},
    {-32005, "not implemented", "not implemented"},
    {-32006, "unexpected", "unexpected"},
    {-32007, "connection aborted", "connection aborted"},
    {-32008, "permission denied", "permission denied"},
    {-32009, "limit", "limit error"},
    {-32010, "network error", "network error"},
    {-32011, "uninitialized", "uninitialized"},
    {-32012, "component failure", "component failure"},
    {-32013, "eof", "eof"},
    {-32014, "not configured", "not configured"},
    {-32015, "conflict", "conflict"},
    {-32016, "not exist", "not exist"},
    {-32017, "bad token", "bad token"},
    {-32018, "timeout", "timeout"},
    {-32019, "offline", "offline"},
    {-32020, "unknown user", "unknown error"},  // no short name of its own
    {-32600, "invalid request", "invalid request"},
    {-32601, "method not found", "method not found"},
    {-32602, "invalid params", "invalid params"},
    {-32603, "internal error", "internal error"},
    {-32700, "parse error", "parse error"},
    {-32800, "already exists", "already exist"},
    {-32801, "update conflict", "update conflict"},
    {-32802, "database error", "database error"},
    {5, "", "unknown error"},
    {-32021, "", "unknown error"},
    {-1, "", "unknown error"},
};

TEST(ErrorCodes, CategoryMessageAndShortName) {
  for (const auto& t : table) {
    SCOPED_TRACE(t.value);
    const auto e = static_cast<error_t>(t.value);
    const std::error_code ec = e;  // through make_error_code
    EXPECT_EQ(&ec.category(), &kavrone::error_category());
    EXPECT_EQ(ec.message(), t.message);
    EXPECT_EQ(kavrone::to_string(e), t.short_name);
    std::ostringstream os;
    os << e;
    EXPECT_EQ(os.str(), t.short_name);
    // The number survives the round trip even without a text of its own: 5 comes back as 5, not as
    // unexpected.
    EXPECT_EQ(kavrone::to_error_t(ec), e);
  }
}

TEST(ErrorCodes, CategoryIdentity) {
  EXPECT_STREQ(kavrone::error_category().name(), "kavrone");
  const std::error_code offline(-32019, kavrone::error_category());
  EXPECT_EQ(kavrone::to_error_t(offline), error_t::offline);
  EXPECT_STREQ(offline.category().name(), "kavrone");
  EXPECT_EQ(offline, error_t::offline);
  EXPECT_NE(offline, std::error_code(-32019, std::generic_category()));
}

TEST(ErrorCodes, ForeignCategoriesAreUnexpected) {
  // Zero means success in these categories, yet it does not become ok. The category decides before
  // the value does.
  EXPECT_EQ(kavrone::to_error_t(std::error_code(0, std::system_category())), error_t::unexpected);
  EXPECT_EQ(kavrone::to_error_t(std::error_code(0, std::generic_category())), error_t::unexpected);
  EXPECT_EQ(kavrone::to_error_t(std::make_error_code(std::errc::invalid_argument)), error_t::unexpected);
}

TEST(ErrorCodes, InserterHonoursWidth) {
  std::ostringstream os;
  os << std::setw(8) << std::setfill('.') << error_t::eof;
  EXPECT_EQ(os.str(), ".....eof");
}

}  // namespace
