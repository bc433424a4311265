#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "kavrone/any.h"
#include "kavrone/log.h"
#include "kavrone/log_categories.h"

namespace {

namespace klog = kavrone::log;
namespace cat = kavrone::log::categories;
using kavrone::any;

// A marker list of one entry. Spelt out, since compilers disagree on whether a braced list
// holding one value of the same type copies it or makes an array of it.
any one_entry(const std::string& name, const any& enabled) {
  any list = any::array();
  list.push_back(any{{"name", name}, {"enabled", enabled}});
  return list;
}

std::map<std::string, bool> flags_of(const any& list) {
  std::map<std::string, bool> flags;
  for (const any& entry : list) flags[entry["name"].to_string()] = entry["enabled"].to_bool();
  return flags;
}

TEST(LogMarkers, TreeReadsOutParentsFirstWithoutTheRoot) {
  klog::marker::root().set_enabled(false);
  cat::socket_ip.set_enabled(true);
  any list = 42;  // not an array: replaced
  klog::markers_to_any(list);
  ASSERT_TRUE(list.is_array());

  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const any& entry = list[i];
    ASSERT_EQ(entry.size(), 2u);
    ASSERT_TRUE(entry["enabled"].is_bool());
    const std::string name = entry["name"].to_string();
    EXPECT_FALSE(name.empty());
    EXPECT_NE(name, "_root");
    position[name] = i;
    const auto dot = name.rfind('.');
    if (dot != std::string::npos) {
      ASSERT_TRUE(position.count(name.substr(0, dot))) << name << " listed before its parent";
    }
  }
  const auto flags = flags_of(list);
  EXPECT_TRUE(flags.at("kavrone.socket.ip.tcp.send"));
  EXPECT_TRUE(flags.at("kavrone.socket.ip"));
  EXPECT_FALSE(flags.at("kavrone.socket"));
  EXPECT_FALSE(flags.at("kavrone.connection.rpc.json"));
}

TEST(LogMarkers, SetMarkersAppliesSubtreesAndCreatesUnknownPaths) {
  klog::marker::root().set_enabled(false);
  const any list = {
      any{{"name", "kavrone.proxy"}, {"enabled", true}},
      any{{"name", "kavrone.proxy.socks"}, {"enabled", false}},
      any{{"name", "made.up"}, {"enabled", true}},
  };
  EXPECT_TRUE(klog::set_markers(list));
  EXPECT_TRUE(cat::proxy_http.enabled());
  EXPECT_FALSE(cat::proxy_socks.enabled());
  EXPECT_TRUE(klog::marker::root().find_or_create({"made", "up"}).enabled());

  // Round trip: what is read out applies back to the same state.
  any saved;
  klog::markers_to_any(saved);
  klog::marker::root().set_enabled(true);
  EXPECT_TRUE(klog::set_markers(saved));
  any again;
  klog::markers_to_any(again);
  EXPECT_EQ(flags_of(again), flags_of(saved));
}

TEST(LogMarkers, SetMarkersRejectsMalformedLists) {
  klog::marker::root().set_enabled(false);
  EXPECT_FALSE(klog::set_markers(any("kavrone")));
  EXPECT_FALSE(klog::set_markers(any::object()));
  EXPECT_FALSE(cat::runtime.enabled());

  // The second element lacks "enabled": the first stays applied.
  const any partial = {any{{"name", "kavrone.arp"}, {"enabled", true}}, any{{"name", "kavrone.buffer"}}};
  EXPECT_FALSE(klog::set_markers(partial));
  EXPECT_TRUE(cat::arp.enabled());
  EXPECT_FALSE(cat::buffer.enabled());

  // An "enabled" that is not a boolean switches off.
  cat::websocket.set_enabled(true);
  EXPECT_TRUE(klog::set_markers(one_entry("kavrone.websocket", 1)));
  EXPECT_FALSE(cat::websocket.enabled());
}

// One thread makes markers through set_markers (and switches subtrees) while another reads
// the tree out, walks it and reads full names. Run under ThreadSanitizer, this is what shows
// whether the tree's structure is guarded.
TEST(LogMarkers, CreatingAndListingOnTwoThreads) {
  constexpr int created = 400;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < created; ++i) {
      const std::string name = "race.m" + std::to_string(i % 40) + ".n" + std::to_string(i);
      EXPECT_TRUE(klog::set_markers(one_entry(name, i % 2 == 0)));
      if (i % 50 == 0) klog::enable_markers("race", i % 100 == 0);
    }
    done.store(true);
  });

  std::size_t listings = 0;
  std::size_t longest = 0;
  auto list_once = [&] {
    any list;
    klog::markers_to_any(list);
    longest = std::max(longest, list.size());
    std::size_t walked = 0;
    klog::marker::root().for_each([&walked](const klog::marker& m) {
      walked += m.full_name().size() + m.name().size() + (m.enabled() ? 1 : 0);
    });
    EXPECT_GT(walked, 0u);
    ++listings;
  };
  while (!done.load()) list_once();
  writer.join();
  list_once();

  // Every marker made is there, with its full dotted name, once the writer has finished.
  any list;
  klog::markers_to_any(list);
  const auto flags = flags_of(list);
  for (int i = 0; i < created; ++i) {
    const std::string name = "race.m" + std::to_string(i % 40) + ".n" + std::to_string(i);
    ASSERT_TRUE(flags.count(name)) << name;
  }
  EXPECT_GE(longest, static_cast<std::size_t>(created));
  EXPECT_GT(listings, 0u);
}

}  // namespace
