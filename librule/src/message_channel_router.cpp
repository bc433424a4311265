/*
 * Turns what CLIPS prints into lines of the program's log. Once attached to an environment, query
 * tells CLIPS which logical names are taken here, and print hands the text to push_clips_output.
 * That method gathers fragments per channel and logs them at each newline. The buffers sit in one
 * static table, so attached environments share them.
 */
#include "librule/message_channel_router.h"

#include <array>
#include <cstdint>
#include <string>

#include "kavrone/log.h"
#include "librule/rule_engine_linkage.h"

namespace rule {

namespace {

struct channel {
  const char* name;
  std::int32_t level;
  bool enabled;
  // Text received since the last logged line; it survives between print calls.
  std::string line;
};

// CLIPS's standard logical names, each with the level at which its lines are logged.
std::array<channel, 6>& channels() {
  static std::array<channel, 6> table{{
      {"stdout", kavrone::log::info, true, {}},
      {"wdialog", kavrone::log::info, true, {}},
      {"wdisplay", kavrone::log::info, true, {}},
      {"werror", kavrone::log::error, true, {}},
      {"wwarning", kavrone::log::warning, true, {}},
      {"wtrace", kavrone::log::info, true, {}},
  }};
  return table;
}

channel* find_channel(std::string_view name) {
  for (auto& c : channels()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

}  // namespace

message_channel_router& message_channel_router::instance() {
  static message_channel_router* router = new message_channel_router();
  return *router;
}

bool message_channel_router::attach(clips_env& env) { return env.add_message_router("klog_router", 10, &query, &print); }

int message_channel_router::query(void*, const char* logical_name) {
  return logical_name != nullptr && find_channel(logical_name) != nullptr ? 1 : 0;
}

int message_channel_router::print(void*, const char* logical_name, const char* text) {
  if (logical_name != nullptr && text != nullptr) instance().push_clips_output(logical_name, text);
  return 1;
}

void message_channel_router::push_clips_output(std::string_view logical_name, std::string_view text) {
  channel* c = find_channel(logical_name);
  // Text for a level that is not being logged is dropped at once rather than buffered.
  if (c == nullptr || !c->enabled || kavrone::log::level() < c->level) return;
  for (const char ch : text) {
    if (ch != '\n') {
      c->line += ch;
      // Output that never ends its line is written in pieces the log keeps whole.
      if (c->line.size() < kavrone::log::max_line_size / 2) continue;
    }
    // Blank lines are not logged: "a\n\nb" logs "a" and keeps "b" waiting for its newline.
    if (c->line.empty()) continue;
    KLOG(c->level, "CLIPS_%: %", c->name, c->line);
    c->line.clear();
  }
}

}  // namespace rule
