#pragma once
// Stand-ins for what the agent's browsing goes through (server::agent::use_discovery and
// use_arp), for its table test and its fuzz target: a discovery layer that hands out the
// callback of each running browse, and an ARP resolver that answers from a table. Nothing
// leaves the machine. Run-loop thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kavrone/arp.h"
#include "kavrone/runloop.h"
#include "libdns/discovery.h"

namespace server::test {

// Hands out the callback of every running browse by its type.
class fake_discovery final : public dns::discovery {
public:
  std::shared_ptr<void> browse(const dns::dname& type, std::uint32_t, browse_callback callback) override {
    const std::uint64_t id = ++next_;
    live_[type] = {id, std::move(callback)};
    return std::shared_ptr<void>(reinterpret_cast<void*>(id), [this, type, id](void*) {
      if (auto found = live_.find(type); found != live_.end() && found->second.first == id) live_.erase(found);
    });
  }
  std::shared_ptr<void> resolve(const std::string&, const dns::dname&, const dns::dname&, std::uint32_t,
                                browse_callback) override {
    return {};
  }
  std::shared_ptr<void> advertise(const std::string&, const dns::dname&, std::uint32_t, const dns::dname&,
                                  std::uint16_t, kavrone::buffer, status_callback) override {
    return {};
  }
  std::shared_ptr<void> register_record(const dns::dname&, std::uint32_t, std::uint16_t, std::uint16_t,
                                        kavrone::buffer, std::uint32_t, status_callback) override {
    return {};
  }

  bool browsing(const dns::dname& type) const { return live_.contains(type); }
  std::size_t browses() const { return live_.size(); }
  // The callback of the running browse of `type` (a test fails when there is none).
  const browse_callback& callback(const dns::dname& type) const { return live_.at(type).second; }

private:
  std::uint64_t next_ = 0;
  std::unordered_map<dns::dname, std::pair<std::uint64_t, browse_callback>> live_;
};

// Answers from its table (an address it does not know fails), from the loop as the real
// resolver does; while `hold` is set, answers wait for release_one().
class fake_arp final : public kavrone::arp {
public:
  std::map<std::string, kavrone::mac::address> table;
  std::vector<std::string> requests;
  bool hold = false;

  void resolve(const kavrone::ip::address& target, reply_handler reply) override {
    requests.push_back(target.to_string());
    auto answer = [this, target, reply] {
      const auto found = table.find(target.to_string());
      if (found == table.end()) {
        reply(kavrone::error_t::internal_error, kavrone::mac::address());
      } else {
        reply(kavrone::error_t::ok, found->second);
      }
    };
    if (hold) {
      held_.push_back(std::move(answer));
    } else {
      kavrone::runloop::shared().dispatch(std::move(answer));
    }
  }
  std::size_t waiting() const { return held_.size(); }
  void release_one() {
    auto answer = std::move(held_.front());
    held_.erase(held_.begin());
    answer();
  }

private:
  std::vector<std::function<void()>> held_;
};

}  // namespace server::test
