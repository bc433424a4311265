// CLIPS's output as log lines: one line per newline, per logical name, at the channel's level.
#include "librule/message_channel_router.h"

#include <gtest/gtest.h>

#include <string>

#include "clips_fixture.h"

namespace {

class Router : public rule::test::clips_fixture {
protected:
  // Line buffers live as long as the process: start from empty ones.
  void SetUp() override {
    for (const char* name : {"stdout", "wdialog", "wdisplay", "werror", "wwarning", "wtrace"}) {
      rule::message_channel_router::instance().push_clips_output(name, "\n");
    }
    log.clear();
  }
};

TEST_F(Router, LinesAreCollectedUntilTheirNewline) {
  eval("(printout t \"abc\")");
  EXPECT_TRUE(log.texts().empty()) << "the line is not complete yet";
  eval("(printout t \"def\" crlf)");
  EXPECT_EQ(log.count_ending("CLIPS_stdout: abcdef", kavrone::log::info), 1u);
  // The line is written under the router's own name.
  EXPECT_TRUE(log.contains("push_clips_output", kavrone::log::info));

  log.clear();
  eval("(printout t crlf crlf)");
  EXPECT_TRUE(log.texts().empty()) << "empty lines are skipped";

  // Each logical name has its own buffer and level.
  auto& router = rule::message_channel_router::instance();
  router.push_clips_output("werror", "half ");
  router.push_clips_output("wwarning", "warned\n");
  router.push_clips_output("werror", "an error\n");
  router.push_clips_output("wclips", "not ours\n");
  EXPECT_EQ(log.count_ending("CLIPS_werror: half an error", kavrone::log::error), 1u);
  EXPECT_EQ(log.count_ending("CLIPS_wwarning: warned", kavrone::log::warning), 1u);
  EXPECT_EQ(log.texts().size(), 2u);
}

TEST_F(Router, TextTheLevelWouldHideIsDroppedForGood) {
  kavrone::log::set_level(kavrone::log::warning);
  eval("(printout t \"hidden\")");
  eval("(printout wwarning \"shown\" crlf)");
  kavrone::log::set_level(kavrone::log::info);
  eval("(printout t \"later\" crlf)");
  EXPECT_EQ(log.count_ending("CLIPS_wwarning: shown", kavrone::log::warning), 1u);
  EXPECT_EQ(log.count_ending("CLIPS_stdout: later", kavrone::log::info), 1u);
  EXPECT_FALSE(log.contains("hidden", kavrone::log::info));
}

TEST_F(Router, OutputWithoutNewlinesIsWrittenInBoundedPieces) {
  log.clear();
  const std::string piece(1000, 'x');
  for (int i = 0; i < 20; ++i) rule::message_channel_router::instance().push_clips_output("stdout", piece);
  const auto lines = log.texts(kavrone::log::info);
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_LT(line.size(), kavrone::log::max_line_size);
  rule::message_channel_router::instance().push_clips_output("stdout", "\n");
}

}  // namespace
