#pragma once
// Records what the log facility hands to its sinks while a test runs, so that the test can
// say which lines were (or were not) logged. While it lives the facility runs at a known
// level with its throttle off, so that no expected line is dropped however fast a test
// logs; on destruction the sink goes and the defaults (level info, 100 lines a second)
// come back.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavrone/log.h"

namespace kavrone::test {

class log_capture {
public:
  struct line {
    log::level_t level;
    std::string text;  // as a sink receives it: level label and prefix included
  };

  explicit log_capture(std::int32_t level = log::info)
      : sink_name_("test-capture-" + std::to_string(reinterpret_cast<std::uintptr_t>(this))) {
    log::init("olvane-test");
    log::set_level(level);
    log::set_throttle_rate(0);
    // Sinks run on whichever thread logs, hence the lock.
    log::add_sink(sink_name_, [this](log::level_t at, const std::string& text) {
      std::lock_guard lock(mutex_);
      lines_.push_back({at, text});
    });
  }
  ~log_capture() {
    log::remove_sink(sink_name_);
    log::set_throttle_rate(100);
    log::set_level(log::info);
  }
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;

  std::vector<line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The texts of the lines of that level, or of every line.
  std::vector<std::string> texts(std::optional<log::level_t> level = std::nullopt) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (!level || l.level == *level) out.push_back(l.text);
    }
    return out;
  }
  std::vector<std::string> errors() const { return texts(log::error); }

  // Whether a line of that level ends in `tail`.
  bool logged(std::string_view tail, log::level_t level = log::error) const { return count_ending(tail, level) > 0; }
  std::size_t count_ending(std::string_view tail, log::level_t level = log::error) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.level == level && l.text.ends_with(tail) ? 1 : 0;
    return n;
  }
  // Whether a line of that level contains `part` anywhere.
  bool contains(std::string_view part, log::level_t level = log::error) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l.level == level && l.text.find(part) != std::string::npos) return true;
    }
    return false;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // The lines so far, which are then forgotten.
  std::vector<line> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

private:
  const std::string sink_name_;
  mutable std::mutex mutex_;
  std::vector<line> lines_;
};

}  // namespace kavrone::test
