#pragma once
// A CLIPS environment as the engine sets it up (router attached, results recorded as text)
// for the rule library's tests, with helpers that say what a call did in one string.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "librule/message_channel_router.h"
#include "librule/rule_engine_linkage.h"
#include "log_capture.h"

namespace rule::test {

class clips_fixture : public ::testing::Test {
protected:
  clips_fixture() {
    rule::message_channel_router::instance().attach(env);
    env.set_query_results({
        [this](std::uint64_t tag, const std::string& name, std::uint64_t oid) {
          results.push_back("add " + std::to_string(tag) + " " + name + " " + std::to_string(oid));
        },
        [this](std::uint64_t tag, const std::string& name, std::uint64_t oid) {
          results.push_back("remove " + std::to_string(tag) + " " + name + " " + std::to_string(oid));
        },
        [this](std::uint64_t tag) { results.push_back("null " + std::to_string(tag)); },
    });
  }

  // The value of a CLIPS expression, "<error>" when it fails.
  std::string eval(const std::string& expression) { return env.eval(expression).value_or("<error>"); }
  // The results recorded so far, which are then forgotten.
  std::vector<std::string> take_results() { return std::exchange(results, {}); }

  kavrone::test::log_capture log;  // before env: CLIPS's output is logged from the start
  rule::clips_env env;
  std::vector<std::string> results;
};

}  // namespace rule::test
