// The static hosts file: its reader, its watch and POST "/mothership".

#include "web/static_hosts.h"

#include <cctype>
#include <charconv>
#include <utility>

#include "kavrone/any.h"
#include "kavrone/fs.h"
#include "kavrone/http_server.h"
#include "kavrone/ip.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/path.h"
#include "kavrone/uri.h"
#include "markers.h"
#include "web/host_check.h"

namespace server::web {

namespace {

using kavrone::http::code_t;

// Keeps a short list of hosts in a JSON file: reads it, notices when it changes, and lets a local
// request replace it. A request is checked first, then its address is parsed and written, and the
// caller's reread callback runs before the answer goes out. The watch runs its own callback after
// gathering change events, so a write made here can also lead to a later read through the folder
// watch. Nothing here stores the parsed list; read_hosts_file returns it to its caller.
std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The cast to unsigned char matters: std::tolower is undefined for negative values other than EOF,
// which a plain char above 127 can be.
bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Whether the request may change the address: it comes from this machine's loopback, under a
// name of this machine (a page whose own name DNS rebinding pointed here sends that name, and
// an "Origin" that matches it), and no web page of another origin sent it (a browser names the
// page's origin in "Origin").
bool may_set_address(const kavrone::http::message& request) {
  const kavrone::ip::address& peer = request.peer().address;
  if (!peer.is_loopback_v4() && !peer.is_loopback_v6()) return false;
  if (!host_names_this_machine(request.header("Host"))) return false;
  const std::string& origin = request.header("Origin");
  // Clients that are not browsers usually send no "Origin", so the loopback and Host checks alone
  // decide for them.
  if (origin.empty()) return true;
  const kavrone::uri page(origin);
  if (page.host.empty()) return false;
  // The port counts too: a page from localhost:3000 does not match a request whose Host is
  // localhost:8080.
  return same_text_ignoring_case(kavrone::http::host_header(page), request.header("Host"));
}

// Failures sent through here still have status 200; the client has to look at "error" in the JSON
// body.
void answer(const kavrone::http::message& request, const kavrone::any& result,
            const kavrone::http::connection::reply_t& reply) {
  kavrone::http::message response(request, code_t::ok);
  const std::string body = kavrone::json::deflate(result);
  response << body;
  response.add_header("Content-Type", "application/json");
  response.add_header("Content-Length", std::to_string(body.size()));
  reply(response, true);
}

}  // namespace

std::vector<std::string> read_hosts_file(const std::string& path) {
  KLOG_CAT(markers::daemon, "setting up static hosts");
  std::vector<std::string> hosts;
  const auto& fs = kavrone::fs::instance();
  auto stream = fs.open(kavrone::path(path), "rb");
  if (!stream) return hosts;
  std::string text;
  bool too_long = false;
  fs.read_all(std::move(stream), [&](const std::uint8_t* bytes, std::size_t size) {
    // Later chunks are dropped once the limit is reached, so a huge file cannot fill memory. A
    // file of 1023 bytes is still parsed, one of 1024 is not.
    if (too_long) return;
    text.append(reinterpret_cast<const char*>(bytes), size);
    too_long = text.size() >= hosts_file_limit;
  });
  // The text ends at its first zero byte, but the size test above has already counted the bytes
  // after it.
  if (const auto zero = text.find('\0'); zero != std::string::npos) text.resize(zero);
  // An overlong file becomes an empty value, which is not an array and so takes the same error
  // path as malformed text.
  const kavrone::any value = too_long ? kavrone::any() : kavrone::json::inflate(text);
  if (!value.is_array()) {
    KLOG_ERROR("bad format for hosts file");
    return hosts;
  }
  for (std::size_t i = 0; i < value.size(); ++i) {
    const kavrone::any& element = value[i];
    std::string host;
    if (element.is_string() || element.is_integer() || element.is_bool()) {
      host = element.to_string();
    } else if (element.is_real()) {
      char digits[32];
      // Without a precision, to_chars gives the shortest text that reads back as the same number,
      // so 1.5 stays "1.5". It adds no terminating zero, hence the end pointer in the assign.
      const auto written = std::to_chars(digits, digits + sizeof digits, element.to_real());
      host.assign(digits, written.ptr);
    } else if (element.is_null()) {
      host = "null";
    } else {
      host = kavrone::json::deflate(element);
    }
    KLOG_CAT(markers::daemon, "adding %", host);
    hosts.push_back(std::move(host));
  }
  return hosts;
}

// The handlers capture this, so the object must stay at one address until its destructor cancels
// them. The timer is not made here but at the first change.
hosts_file_watch::hosts_file_watch(std::string folder, std::string path, std::function<void()> reread,
                                   std::uint64_t delay_ms)
    : path_(std::move(path)), reread_(std::move(reread)), delay_ms_(delay_ms) {
  auto& loop = kavrone::runloop::shared();
  watch_ = loop.create(folder);
  if (!watch_) return;
  const std::string name = base_name(path_);
  loop.schedule(watch_, [this, name](kavrone::runloop::event*, const std::string& changed, std::int32_t, std::int32_t) {
    // The folder also reports its other files. Comparing last components works whether the event
    // carries a bare name or a full path.
    if (base_name(changed) == name) did_change();
  });
}

hosts_file_watch::~hosts_file_watch() {
  auto& loop = kavrone::runloop::shared();
  if (watch_) loop.cancel(watch_);
  if (timer_) loop.cancel(timer_);
}

void hosts_file_watch::did_change() {
  // Only the first event of a burst goes on to arm the timer; the others just raise the count.
  // Five events within the delay leave it at 5, and timer_fired then reads twice.
  if (++changes_ != 1) return;
  auto& loop = kavrone::runloop::shared();
  if (!timer_) timer_ = loop.create(delay_ms_);
  if (!timer_) {
    // No timer to gather the burst with: read now rather than never.
    changes_ = 0;
    // The count is cleared before this call; left at 1, it would make each later event return
    // early and no change would be read again.
    reread_();
    return;
  }
  // The delay runs from the first event and later ones do not extend it, so a steady stream of
  // changes cannot put the read off forever.
  loop.schedule(timer_, delay_ms_, [this](kavrone::runloop::event*) { timer_fired(); });
}

void hosts_file_watch::timer_fired() {
  // The loop's timers repeat: left running, this one would re-read the file every delay.
  kavrone::runloop::shared().suspend(timer_);
  KLOG_CAT(markers::daemon, "detected change to %", path_);
  reread_();
  // The count is tested after the first read, so an event counted during that read also brings a
  // second one. The callback must not destroy this object, whose members are still used here.
  if (changes_ > 1) reread_();
  changes_ = 0;
}

void set_mothership_address(const std::string& hosts_path, const kavrone::http::message& request,
                            const std::function<void()>& reread, const kavrone::http::connection::reply_t& reply) {
  if (!may_set_address(request)) {
    KLOG_ERROR("refusing to set the mothership address for % (host %)", request.peer().address.to_string(),
               request.header("Host"));
    kavrone::http::message response(request, code_t{403});
    response << "forbidden";
    response.add_header("Content-Type", "text/plain");
    reply(response, true);
    return;
  }
  kavrone::any result = kavrone::any::object();
  const auto parameter = request.uri.parameters.find("address");
  if (parameter == request.uri.parameters.end()) {
    result["error"] = std::int64_t{-3};
    answer(request, result, reply);
    return;
  }
  const kavrone::ip::address address(kavrone::uri::unescape(parameter->second));
  if (address.is_unspecified()) {
    KLOG_ERROR("error parsing address %", address.to_string());
    result["error"] = std::int64_t{-2};
    answer(request, result, reply);
    return;
  }
  KLOG_CAT(markers::daemon, "setting mothership address to %", address.to_string());
  // The file gets the parsed address written out again, not the request's own text, and the new
  // one-element array replaces the whole earlier list.
  kavrone::any hosts = kavrone::any::array();
  hosts.push_back(address.to_string());
  // A role without its data folder has no hosts file to write.
  const auto written = hosts_path.empty() ? kavrone::fs::written_t::failed : kavrone::fs::instance().write_private(kavrone::path(hosts_path), kavrone::json::deflate(hosts),
                                                             kavrone::fs::publish_t::replace);
  if (written != kavrone::fs::written_t::written) {
    KLOG_ERROR("unable to open file %", hosts_path);
    result["error"] = std::int64_t{-1};
    answer(request, result, reply);
    return;
  }
  result["error"] = std::int64_t{0};
  // Runs before the answer, so a client that sees 0 knows the callback has already returned.
  reread();
  answer(request, result, reply);
}

}  // namespace server::web
