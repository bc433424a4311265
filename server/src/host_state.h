#pragma once
// The own host's update state: the table that says which handler slot of the daemon a change
// of state calls, the record a feed check keeps of the build it offers, and the installer that
// puts a downloaded bundle in place of the running programs (update_linux.cpp).
//
// A state changes only by a write of the own host through the master; the daemon acts on it
// when the write comes back (host_was_updated). What the feed announced is kept in the updates
// folder, written by the feed check alone: the download, its verification and the install
// read it from there, never the host's update_resource or update_path, which any writer of
// hosts can set.
//
// Run-loop thread only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/uri.h"
#include "libolvane/host.h"
#include "libolvane/version.h"

namespace kavrone {
class connection;
}

namespace server {

class daemon;

using host_state_t = olvane::host::state_t;
// A handler slot of the daemon, called with (previous state, new state).
using host_state_slot = void (daemon::*)(host_state_t, host_state_t);

struct host_transition {
  host_state_t previous;
  host_state_t next;
  host_state_slot slot;
};
// Every (previous, new) pair that has an effect, with its slot; a pair that is not listed
// does nothing. Each previous state has a row for every other state.
const std::vector<host_transition>& host_transitions();
// The eleven states in their order.
const std::vector<host_state_t>& host_states();

namespace update {

// The feed's path under the update server, and the name of the package whose installer this
// installation takes unless OLVANE_UPDATE_PACKAGE names another.
inline constexpr const char* feed_path = "/olvane25/files/linux/appcast.json";
inline constexpr const char* default_package = "olvane-linux-amd64";
// The largest download unless OLVANE_UPDATE_MAX_BYTES says otherwise, and the largest feed.
inline constexpr std::uint64_t default_max_bytes = std::uint64_t{1} << 30;
inline constexpr std::size_t max_feed_bytes = 1 << 20;
// How long each new program may take to show that it runs, and the delay between the
// "updating" state and the swap.
inline constexpr std::chrono::seconds run_check_limit{30};
inline constexpr std::uint64_t swap_delay_ms = 5000;

// What the feed offered for one build: updates/<micro>.json, 0600.
struct offer {
  olvane::version version;
  kavrone::uri url;
  std::string sha256;  // lower-case hex; empty when the feed gave none for the package

  kavrone::any to_any() const;
  // Null when the record is not one (a missing member, a digest that is not 64 hex digits
  // reads as empty).
  static std::optional<offer> from_any(const kavrone::any& record);
};
std::string offer_path(const std::string& updates_folder, std::uint32_t micro);
std::string bundle_path(const std::string& updates_folder, std::uint32_t micro);
// The offer kept for `micro`, if one reads.
std::optional<offer> read_offer(const std::string& updates_folder, std::uint32_t micro);
bool write_offer(const std::string& updates_folder, const offer& o);

// The SHA-256 of a file's bytes, lower-case hex; empty when it cannot be read.
std::string file_sha256(const std::string& path);
// Whether `text` is 64 hex digits.
bool is_sha256(const std::string& text);
// `text` in lower case when it is a SHA-256 in hex, else empty.
std::string digest_of(std::string_view text);

// A program a bundle may hold: its name, whether the bundle must hold it, and the exit status
// it gives when run without arguments (a program that has no such check: -1).
struct program {
  const char* name;
  bool required;
  int bare_status;
};
const std::vector<program>& programs();

// --- the installer (update_linux.cpp) ------------------------------------------------------

// Checks the bundle: a ZIP of regular files named as programs() says, each at most once, the
// required ones present. The names it holds, or the reason it is refused.
struct bundle_check {
  std::vector<std::string> members;
  std::string refusal;  // empty when the bundle is good
};
bundle_check check_bundle(const std::string& bundle);
// The folder of the running programs (that of the running olvaned) and the running program.
std::string programs_folder();
std::string running_program();
// Writes each member as "<folder>/.<name>.new", 0755, flushed to disk. False, with nothing
// left behind, after an ERROR line.
bool stage(const std::string& bundle, const std::vector<std::string>& members, const std::string& folder);
std::string staged_path(const std::string& folder, const std::string& name);
// Removes whatever stage() wrote.
void unstage(const std::vector<std::string>& members, const std::string& folder);

// The marker of an update whose new programs have not yet shown that they start:
// updates/pending.json. Written before the swap, counted by each start, removed once the
// first network set-up has its listeners.
struct marker {
  olvane::version from;
  olvane::version to;
  std::string folder;
  std::vector<std::string> members;
  bool swapped = false;      // every new program is in place
  std::uint32_t starts = 0;  // starts of the new programs so far
  bool rolled_back = false;  // the previous programs are back and were executed

  kavrone::any to_any() const;
  static std::optional<marker> from_any(const kavrone::any& record);
};
std::string marker_path(const std::string& updates_folder);
bool write_marker(const std::string& updates_folder, const marker& m);
std::optional<marker> read_marker(const std::string& updates_folder);

// Writes the marker, keeps each installed program as "<name>.previous" and renames each staged
// one over it. False after an ERROR line, the previous programs put back.
bool swap(const std::string& updates_folder, const marker& m);
// Puts every "<name>.previous" of the marker back over its program and drops staged leftovers.
bool roll_back(const marker& m);
// Executes `program` with this process's own arguments, in place of this process (same pid).
// Returns only when that fails, after an ERROR line.
void execute(const std::string& program);

}  // namespace update

// The update machinery a daemon keeps (host_state.cpp): the table, the exchanges in flight
// and what the start found of an earlier update.
struct host_update {
  std::vector<std::vector<host_state_slot>> table;  // [previous index][new index], null: none
  std::shared_ptr<kavrone::connection> feed;
  std::shared_ptr<kavrone::connection> download;
  // The stamp ran before the own host was stored: the host's creation stamps it.
  bool stamp_waiting = false;
  // The own host's creation was dispatched once: a role that reports it again (the master at
  // each login of its own) does not start its work twice.
  bool initial_dispatched = false;
  // An update this start rolled back from (its marker said so): stamped 80 in place of 10.
  std::optional<update::marker> rolled_back;
  // This start is the first of new programs: the marker goes once the listeners are up.
  bool confirm_on_listeners = false;
  // The run ends to execute this program (the swap is done).
  std::string execute_after_run;
};

}  // namespace server
