/*
 * Checks that streaming a filter state, directly or through the % of kavrone::printf, writes its
 * name, and nothing for values outside the enumeration.
 */
#include "kavrone/stream_filter.h"

#include <gtest/gtest.h>

#include <sstream>

#include "kavrone/format.h"

using state_t = kavrone::stream::filter::state_t;

// The texts appear in the sockets' log lines.
TEST(StreamFilter, StateTexts) {
  const std::pair<state_t, const char*> rows[] = {
      {state_t::disconnected, "disconnected"},
      {state_t::handshaking, "handshaking"},
      {state_t::connected, "connected"},
      {state_t::error, "error"},
      {static_cast<state_t>(4), ""},
      {static_cast<state_t>(-1), ""},
  };
  for (const auto& [state, text] : rows) {
    // A fresh stream per row, so str() holds this state's text alone.
    std::ostringstream os;
    os << state;
    EXPECT_EQ(os.str(), text);
  }
  std::ostringstream line;
  kavrone::printf(line, "state %", state_t::connected);
  EXPECT_EQ(line.str(), "state connected");
  // Keeps the table's 4 just past error.
  EXPECT_EQ(static_cast<int>(state_t::error), 3);
}
