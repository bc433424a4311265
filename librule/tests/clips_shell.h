#pragma once
// Runs Debian's CLIPS shell on construct texts, with stand-ins for the rule library's thirteen
// user functions, and returns what it printed, so that a test can show that CLIPS itself
// reads our texts without an error.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace rule::test {

// The shell's output for `texts` (one construct or command each) followed by (exit).
inline std::string run_clips_shell(const std::vector<std::string>& texts, const std::string& file_name) {
  const std::string shell = CLIPS_SHELL;
  EXPECT_TRUE(std::filesystem::exists(shell)) << "the clips shell (Debian package clips) is missing";
  const auto path = std::filesystem::path(::testing::TempDir()) / file_name;
  {
    std::ofstream clp(path);
    clp << "(deffunction remove-result (?tag ?name ?oid) TRUE)\n"
           "(deffunction add-result (?tag ?name ?oid ?a ?b ?c ?d ?e ?f) TRUE)\n"
           "(deffunction make-proposal (?rule ?query ?service ?oid ?name) TRUE)\n"
           "(deffunction make-block (?rule ?query ?service) TRUE)\n"
           "(deffunction note-proposal (?query ?service ?delta) TRUE)\n"
           "(deffunction note-block (?query ?service ?delta) TRUE)\n"
           "(deffunction has-results (?query) FALSE)\n"
           "(deffunction query-gone (?query) TRUE)\n"
           "(deffunction null-response (?tag) TRUE)\n"
           "(deffunction geodist (?a ?b ?c ?d ?e ?f ?g ?h ?i ?j ?k ?l) 0.0)\n"
           "(deffunction bitset-empty-intersection (?a ?b) TRUE)\n"
           "(deffunction bitset-empty (?a) TRUE)\n"
           "(deffunction bitset-non-empty-intersection (?a ?b) TRUE)\n"
           "(deffunction bitset-subset (?a ?b) TRUE)\n"
           "(deffunction match-regex (?value ?pattern) TRUE)\n"
           "(deffunction bitset-union (?a ?b) (create$))\n";
    for (const auto& text : texts) clp << text << "\n";
    clp << "(exit)\n";
  }
  std::string output;
  FILE* out = ::popen((shell + " -f " + path.string() + " 2>&1").c_str(), "r");
  EXPECT_NE(out, nullptr);
  if (out == nullptr) return output;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, out) != nullptr) output += buffer;
  EXPECT_EQ(::pclose(out), 0);
  std::filesystem::remove(path);
  return output;
}

// Whether the shell's output holds an error: CLIPS marks them "ERROR" or "[CODE<n>]".
inline bool clips_shell_reported_error(const std::string& output) {
  return output.find("ERROR") != std::string::npos || output.find("[EXPRNPSR") != std::string::npos ||
         output.find("[PRNTUTIL") != std::string::npos || output.find("[PRCCODE") != std::string::npos ||
         output.find("[INSFUN") != std::string::npos || output.find("[RULECSTR") != std::string::npos;
}

}  // namespace rule::test
