#pragma once
// The discovery task's parts (the task classes `discover` and `arp` are in tasks.h).
//
// `--discover dnssd://ADDR` asks the host ADDR itself, by unicast DNS to its port 5353, for
// the service types it offers, the instances of each and their SRV, A and TXT records, and
// writes every share whose lookups all succeeded as one service line. `--discover
// http[s]://...` fetches the page and writes one web share named by the page's title.
//
// Everything here runs on the run-loop thread.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "kavrone/buffer.h"
#include "kavrone/error.h"
#include "tasks.h"

namespace olvane {

// Shared by every lookup that belongs to it; when the last holder lets go, the reply runs
// once with the status, which any failing lookup may have set.
struct discover::completion {
  explicit completion(std::function<void(kavrone::error_t)> r) : reply(std::move(r)) {}
  completion(const completion&) = delete;
  completion& operator=(const completion&) = delete;
  ~completion() {
    if (reply) reply(status);
  }

  kavrone::error_t status = kavrone::error_t::ok;
  std::function<void(kavrone::error_t)> reply;
};

namespace web_share {

// How much of a page is read: the title is near the top, and a page may be endless.
inline constexpr std::size_t max_body = 64 * 1024;
// A service name is one DNS label.
inline constexpr std::size_t max_name = 63;

// The text between the first "<title>" and the first "</title>" after it, without the
// white space around it, made valid UTF-8 and cut to max_name bytes at a character
// boundary; empty when the page has no such title (or an empty one).
std::string title_of(std::string_view body);

// The share's name: the page's title, or "New Share " and a fresh uuid when it has none.
std::string name_of(std::string_view body);

// The share's TXT data: the one string "path=" + path, cut to a character-string's 255 bytes.
kavrone::buffer text_record(const std::string& path);

}  // namespace web_share

}  // namespace olvane
