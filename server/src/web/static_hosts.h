#pragma once
// The static hosts: the master addresses, read from "hosts.json" in the role's data folder, that
// the binder tries directly before it looks for the master; the watch that re-reads the file
// when it changes; and POST "/mothership", which rewrites it.
//
// Everything here runs on the run-loop thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kavrone/http.h"
#include "kavrone/http_connection.h"
#include "kavrone/runloop.h"

namespace server::web {

// The file's name in the data folder, and the size it stays below.
inline constexpr const char* hosts_file_name = "hosts.json";
inline constexpr std::size_t hosts_file_limit = 1024;

// Logs "setting up static hosts" and reads the file: each element of its top-level array as
// text ("adding %" each), in order. A missing or unreadable file gives an empty list silently;
// text that is not a JSON array, or a file of hosts_file_limit bytes or more, gives an empty
// list and the ERROR "bad format for hosts file".
std::vector<std::string> read_hosts_file(const std::string& path);

// Gathers bursts of change events on the hosts file into at most two reads: the first event
// arms a one-shot timer of `delay_ms`; when it fires the file is read ("detected change to %"),
// read again when more events came meanwhile, and the count starts over. The data folder is
// watched rather than the file itself, so that a file replaced by a rename (an editor's save,
// `mv`) is still followed.
class hosts_file_watch {
public:
  hosts_file_watch(std::string folder, std::string path, std::function<void()> reread,
                   std::uint64_t delay_ms = 1000);
  ~hosts_file_watch();
  hosts_file_watch(const hosts_file_watch&) = delete;
  hosts_file_watch& operator=(const hosts_file_watch&) = delete;

  // Whether the folder watch could be set up.
  bool watching() const noexcept { return watch_ != nullptr; }
  // One change event of the hosts file (the folder watch's, or a test's).
  void did_change();
  // Events counted since the timer was armed; 0 when none is pending.
  std::uint32_t pending_changes() const noexcept { return changes_; }
  // Whether the timer runs: from the first event of a burst until its reads.
  bool timer_armed() const noexcept { return timer_ != nullptr && timer_->active(); }

private:
  void timer_fired();

  std::string path_;
  std::function<void()> reread_;
  std::uint64_t delay_ms_;
  std::uint32_t changes_ = 0;
  kavrone::runloop::event* watch_ = nullptr;
  kavrone::runloop::event* timer_ = nullptr;
};

// POST "/mothership?address=...": writes the address as the only static host and calls
// `reread` after a successful write. Answers 200 with {"error": 0}, -1 (the file could not be
// written), -2 (not a usable IP address) or -3 (no "address" parameter), closing the
// connection. A request that does not come from this machine's loopback, whose Host does not
// name this machine (host_names_this_machine), or that a web page of another origin sent (an
// "Origin" that does not name the request's Host), is refused with 403 and changes nothing:
// the address decides which master the role trusts.
void set_mothership_address(const std::string& hosts_path, const kavrone::http::message& request,
                            const std::function<void()>& reread, const kavrone::http::connection::reply_t& reply);

}  // namespace server::web
