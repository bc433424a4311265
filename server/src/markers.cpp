/*
 * Builds the server's tree of log categories at load time and reports option values that name no
 * category in it. A snapshot from existing_paths is meant to be passed as `known` to
 * warn_unknown_paths, which brings each listed path to its dotted form, passes over the known ones
 * and asks likely_meant for suggestions before it logs. The lookups share no state beyond the
 * marker tree, so the result depends on when the snapshot was taken.
 */
#include "markers.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "kavrone/format.h"

namespace server::markers {

using kavrone::log::declare_category;
using kavrone::log::marker;

// One translation unit, parents before children: static initialisation runs these in order.
marker& server = declare_category(marker::root(), "server");
marker& agent = declare_category(server, "agent");
marker& configuration = declare_category(server, "configuration");
marker& daemon = declare_category(server, "daemon");
marker& database = declare_category(server, "database");
marker& discovery = declare_category(server, "discovery");
marker& executor = declare_category(server, "executor");
marker& garbage = declare_category(server, "garbage");
marker& helper = declare_category(server, "helper");
marker& legacy = declare_category(server, "legacy");
marker& master = declare_category(server, "master");
// Its path is "server.master.test"; it must stay below the line that binds `master`, which it uses
// as parent.
marker& master_test = declare_category(master, "test");
marker& print = declare_category(server, "print");
marker& rendezvous = declare_category(server, "rendezvous");
marker& repeater = declare_category(server, "repeater");
marker& repeater_disconnect = declare_category(repeater, "disconnect");
marker& sync = declare_category(server, "sync");
marker& sync_data = declare_category(sync, "data");
marker& sync_scopes = declare_category(sync, "scopes");
marker& sync_session = declare_category(sync, "session");
marker& sync_tokens = declare_category(sync, "tokens");
marker& sync_transitions = declare_category(sync, "transitions");
marker& sync_update = declare_category(sync, "update");
marker& tag_manager = declare_category(server, "tag_manager");
marker& tags = declare_category(server, "tags");
marker& wab = declare_category(server, "wab");
marker& webserver = declare_category(server, "webserver");

namespace {

// The lambda takes unsigned char because std::tolower is undefined for the negative values a plain
// char can hold.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A path as the option addresses it: the names between dots, empty ones dropped.
std::string normal_path(const std::string& item) {
  std::string path;
  for (const auto& name : kavrone::split(item, '.')) path += (path.empty() ? "" : ".") + name;
  return path;
}

std::string likely_meant(const std::string& path, const std::set<std::string>& known) {
  const std::string wanted = lower(path);
  // The leading dot makes the match start at a whole name: "sync" finds "server.sync", but
  // "manager" does not find "server.tag_manager".
  const std::string tail = "." + wanted;
  std::string meant;
  for (const auto& candidate : known) {
    const std::string folded = lower(candidate);
    if (folded == wanted || (folded.size() > tail.size() && folded.ends_with(tail)))
      meant += (meant.empty() ? "" : ", ") + candidate;
  }
  return meant;
}

}  // namespace

// Holds its own copies of the names, so markers created later do not appear in a set already
// taken.
std::set<std::string> existing_paths() {
  std::set<std::string> paths;
  marker::root().for_each([&paths](const marker& m) { paths.insert(m.full_name()); });
  return paths;
}

std::size_t warn_unknown_paths(const std::string& option, std::string_view list, const std::set<std::string>& known) {
  std::vector<std::string> reported;
  for (const auto& item : kavrone::split(std::string(list), ',')) {
    const std::string path = normal_path(item);
    // Duplicates are compared in dotted form but with letter case kept: "Sync,Sync" is reported
    // once, "Sync,SYNC" twice, each with "server.sync" suggested.
    if (known.contains(path) || std::find(reported.begin(), reported.end(), path) != reported.end()) continue;
    reported.push_back(path);
    // Switching it still creates it, as asked; only nothing writes under it.
    if (const std::string meant = likely_meant(path, known); !meant.empty()) {
      KLOG_WARNING("% names no log marker '%' (did you mean %?)", option, path, meant);
    } else {
      KLOG_WARNING("% names no log marker '%'", option, path);
    }
  }
  return reported.size();
}

}  // namespace server::markers
