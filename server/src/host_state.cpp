// The own host's update state machine: the transition table, the writers of the state, the
// handler slots' base behaviour, the feed check, the download and the install request. The
// platform half (the bundle, the swap, the rollback) is linux/update_linux.cpp.
//
// Run-loop thread only.

#include "host_state.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <utility>

#include "daemon.h"
#include "kavrone/buffer.h"
#include "kavrone/connection.h"
#include "kavrone/fs.h"
#include "kavrone/http.h"
#include "kavrone/http_connection.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/process.h"
#include "kavrone/runloop.h"
#include "kavrone/uuid.h"
#include "libolvane/settings.h"
#include "markers.h"

namespace server {

using kavrone::error_t;
using state = host_state_t;

// --- the table ------------------------------------------------------------------------------

const std::vector<host_state_t>& host_states() {
  // The order here gives each state its row and column in the dispatch table, and
  // host_transitions() forms its pairs from this list. A state left out gets index -1, and
  // maybe_handle_state_change then runs no handler for it.
  static const std::vector<host_state_t> all{state::ok,
                                             state::check_for_update,
                                             state::check_for_update_failure,
                                             state::update_available,
                                             state::download,
                                             state::download_failure,
                                             state::ready_to_install,
                                             state::install_update,
                                             state::install_update_failure,
                                             state::updating,
                                             state::offline};
  return all;
}

namespace {

// The place of a state in host_states(), or -1 for a value outside them.
int index_of(host_state_t s) {
  const auto& all = host_states();
  const auto found = std::find(all.begin(), all.end(), s);
  // The place counts from 0: ok gives 0, download gives 4, offline gives 10. Code that uses the
  // result as a table index has to rule out -1 before the cast to std::size_t.
  return found == all.end() ? -1 : static_cast<int>(found - all.begin());
}

}  // namespace

const std::vector<host_transition>& host_transitions() {
  // Built once, on the first call: 11 states paired with the 10 others give 110 entries, each with
  // a slot that is not null.
  static const std::vector<host_transition> table = [] {
    // The steps of the automatic path and their failures; every state may go to
    // check-for-update and every state but offline to offline; every other pair of different
    // states is a bad transition.
    const std::vector<host_transition> steps{
        {state::check_for_update, state::ok, &daemon::on_online},
        {state::check_for_update, state::check_for_update_failure, &daemon::on_check_for_update_failure},
        {state::check_for_update, state::update_available, &daemon::on_update_available},
        {state::update_available, state::download, &daemon::on_download},
        {state::download, state::download_failure, &daemon::on_download_failure},
        {state::download, state::ready_to_install, &daemon::on_ready_to_install},
        {state::ready_to_install, state::install_update, &daemon::on_install_update},
        {state::ready_to_install, state::install_update_failure, &daemon::on_install_update_failure},
        {state::install_update, state::ok, &daemon::on_update_installed},
        {state::install_update, state::install_update_failure, &daemon::on_install_update_failure},
        {state::install_update, state::updating, &daemon::on_updating},
        {state::updating, state::ok, &daemon::on_online},
        {state::updating, state::install_update_failure, &daemon::on_install_update_failure},
        {state::offline, state::ok, &daemon::on_online},
    };
    std::vector<host_transition> all;
    for (const host_state_t p : host_states()) {
      for (const host_state_t n : host_states()) {
        // A state paired with itself gets no entry, so the diagonal of the dispatch table stays
        // null.
        if (p == n) continue;
        // The last assignment that fits wins: bad transition first, then the two general targets,
        // then the listed steps. For example, updating to check_for_update gets
        // on_check_for_update, download to ok stays on_bad_transition, and offline to ok gets
        // on_online from the steps.
        host_state_slot slot = &daemon::on_bad_transition;
        if (n == state::check_for_update) slot = &daemon::on_check_for_update;
        if (n == state::offline) slot = &daemon::on_offline;
        for (const auto& step : steps)
          if (step.previous == p && step.next == n) slot = step.slot;
        all.push_back({p, n, slot});
      }
    }
    return all;
  }();
  return table;
}

// --- the offer kept for a build ---------------------------------------------------------------

namespace update {

bool is_sha256(const std::string& text) {
  // SHA-256 has 32 bytes, two hex digits each, hence 64 characters. The cast to unsigned char
  // matters because isxdigit is undefined for negative values other than EOF. Both letter cases
  // pass here; digest_of does the lowering.
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

namespace {

kavrone::any version_record(const olvane::version& v) {
  kavrone::any record = kavrone::any::array();
  v.to_any(record);
  return record;
}

}  // namespace

// Lower case is the form digest_context::finish gives, so digests can be compared with a plain ==.
// Text that is not 64 hex digits becomes empty, which on_download takes as "no digest" and
// refuses.
std::string digest_of(std::string_view text) {
  std::string digest(text);
  std::transform(digest.begin(), digest.end(), digest.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return is_sha256(digest) ? digest : std::string();
}

kavrone::any offer::to_any() const {
  kavrone::any record = kavrone::any::object();
  record["version"] = version_record(version);
  // The URL is stored as text because from_any accepts only a string there and parses it again.
  std::ostringstream text;
  text << url;
  record["url"] = text.str();
  record["sha256"] = sha256;
  return record;
}

std::optional<offer> offer::from_any(const kavrone::any& record) {
  // Only the shape of the record is a reason to reject it. A URL that does not parse or a
  // malformed digest is kept as an empty value, and on_download refuses the offer then.
  if (!record.is_object() || !record["version"].is_array() || !record["url"].is_string()) return std::nullopt;
  offer o;
  o.version = olvane::version(record["version"]);
  if (!o.url.assign(std::string(record["url"].text()))) o.url = kavrone::uri();
  o.sha256 = digest_of(record["sha256"].text());
  return o;
}

std::string offer_path(const std::string& updates_folder, std::uint32_t micro) {
  // The build number alone names both files of an update: for folder /u and micro 42 they are
  // /u/42.json and, from bundle_path, /u/42.zip. Two offers with the same micro therefore share
  // their files.
  return updates_folder + "/" + std::to_string(micro) + ".json";
}

std::string bundle_path(const std::string& updates_folder, std::uint32_t micro) {
  return updates_folder + "/" + std::to_string(micro) + ".zip";
}

namespace {

// A small JSON file of the updates folder (written by this program alone), or null.
kavrone::any read_record(const std::string& path) {
  auto in = kavrone::fs::instance().open(kavrone::path(path), "rb");
  // A file that does not open gives the same null as one that is too long, so callers handle both
  // through the rejection in from_any.
  if (!in) return kavrone::any();
  std::string text;
  bool too_long = false;
  kavrone::fs::instance().read_all(in, [&](const std::uint8_t* bytes, std::size_t size) {
    // The limit is 65536 bytes. With 65000 held, a piece of 1000 sets the flag; from then on
    // pieces are dropped and the whole text is given up, so a cut-off record is never parsed.
    if (text.size() + size > 64 * 1024) too_long = true;
    if (!too_long) text.append(reinterpret_cast<const char*>(bytes), size);
  });
  return too_long ? kavrone::any() : kavrone::json::inflate(text);
}

}  // namespace

std::optional<offer> read_offer(const std::string& updates_folder, std::uint32_t micro) {
  // Micro 0 means that no update is known, and on_check_for_update writes no offer for it. An
  // empty folder would turn the path into one directly under the root.
  if (updates_folder.empty() || micro == 0) return std::nullopt;
  return offer::from_any(read_record(offer_path(updates_folder, micro)));
}

bool write_offer(const std::string& updates_folder, const offer& o) {
  const std::string path = offer_path(updates_folder, o.version.micro);
  // An offer already kept for the same build is replaced, so the latest answer of the feed counts.
  // Any result other than written is reported as a failure.
  return kavrone::fs::instance().write_private(kavrone::path(path), kavrone::json::deflate(o.to_any()),
                                               kavrone::fs::publish_t::replace) == kavrone::fs::written_t::written;
}

kavrone::any marker::to_any() const {
  kavrone::any record = kavrone::any::object();
  record["from"] = version_record(from);
  record["to"] = version_record(to);
  record["folder"] = folder;
  kavrone::any names = kavrone::any::array();
  for (const auto& name : members) names.push_back(name);
  record["members"] = std::move(names);
  // This flag, the start count and rolled_back are what setup_host_state decides by at the next
  // start; the folder and the members tell the rollback what to put back.
  record["swapped"] = swapped;
  record["starts"] = static_cast<std::int64_t>(starts);
  record["rolled_back"] = rolled_back;
  return record;
}

std::optional<marker> marker::from_any(const kavrone::any& record) {
  if (!record.is_object() || !record["folder"].is_string() || !record["members"].is_array()) return std::nullopt;
  marker m;
  m.from = olvane::version(record["from"]);
  m.to = olvane::version(record["to"]);
  m.folder = std::string(record["folder"].text());
  // Only the names a bundle may hold: the marker never leads a rename elsewhere.
  for (const auto& name : record["members"]) {
    // The name is looked up among programs() and the table's own string is kept, not the text of
    // the record. One unknown name rejects the whole marker.
    const auto known = std::find_if(programs().begin(), programs().end(),
                                    [&name](const program& p) { return name.text() == p.name; });
    if (known == programs().end()) return std::nullopt;
    m.members.emplace_back(known->name);
  }
  // The folder must be absolute: setup_host_state executes the olvaned inside it, and a relative
  // path would depend on the working directory.
  if (m.folder.empty() || m.folder.front() != '/') return std::nullopt;
  // Anything but a plain true counts as false.
  m.swapped = record["swapped"] == true;
  m.starts = static_cast<std::uint32_t>(record["starts"].is_integer() ? record["starts"].to_int64() : 0);
  m.rolled_back = record["rolled_back"] == true;
  return m;
}

// The name is fixed, so a folder holds one pending update at a time and a new marker replaces the
// old one.
std::string marker_path(const std::string& updates_folder) { return updates_folder + "/pending.json"; }

bool write_marker(const std::string& updates_folder, const marker& m) {
  const std::string path = marker_path(updates_folder);
  // The caller has to heed the result: setup_host_state awaits a confirmation, or executes the
  // restored program, only when the marker is on disk.
  if (kavrone::fs::instance().write_private(kavrone::path(path), kavrone::json::deflate(m.to_any()),
                                            kavrone::fs::publish_t::replace) == kavrone::fs::written_t::written)
    return true;
  KLOG_ERROR("unable to write %", path);
  return false;
}

std::optional<marker> read_marker(const std::string& updates_folder) {
  if (updates_folder.empty()) return std::nullopt;
  const std::string path = marker_path(updates_folder);
  // No marker is the normal case and is passed over silently; only a marker that exists but cannot
  // be read is logged.
  if (!kavrone::fs::instance().exists(kavrone::path(path))) return std::nullopt;
  std::optional<marker> m = marker::from_any(read_record(path));
  if (!m) {
    KLOG_ERROR("% does not read: ignored", path);
    // Removed so that the same unreadable marker is not met again at every start.
    kavrone::fs::instance().unlink(kavrone::path(path));
  }
  return m;
}

namespace {

struct digest_context {
  // A null context is the failed state: add then does nothing and finish returns an empty string,
  // so an error at any step needs no separate flag.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  digest_context() {
    if (ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(ctx);
      ctx = nullptr;
    }
  }
  // EVP_MD_CTX_free accepts null, so a failed digest needs no test here.
  ~digest_context() { EVP_MD_CTX_free(ctx); }
  // The struct owns a raw pointer; a copy would free the same context twice.
  digest_context(const digest_context&) = delete;
  digest_context& operator=(const digest_context&) = delete;
  void add(const void* bytes, std::size_t size) {
    // After a failed update the context is dropped, because a digest that misses some bytes must
    // not look like a finished one.
    if (ctx != nullptr && EVP_DigestUpdate(ctx, bytes, size) != 1) {
      EVP_MD_CTX_free(ctx);
      ctx = nullptr;
    }
  }
  // Lower-case hex; empty after a failure.
  std::string finish() {
    // EVP_MAX_MD_SIZE is room for the largest digest OpenSSL makes; SHA-256 fills 32 bytes of it
    // and gives 64 characters. Finalising ends the computation, so this is called once, after the
    // last add.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (ctx == nullptr || EVP_DigestFinal_ex(ctx, out, &size) != 1) return {};
    std::string hex;
    // Two hex digits and the terminating null. The width in the format keeps leading zeros: byte
    // 10 becomes "0a".
    char pair[3];
    for (unsigned int i = 0; i < size; ++i) {
      std::snprintf(pair, sizeof pair, "%02x", out[i]);
      hex += pair;
    }
    return hex;
  }
};

}  // namespace

std::string file_sha256(const std::string& path) {
  auto in = kavrone::fs::instance().open(kavrone::path(path), "rb");
  // The result is empty when the file does not open or the hash fails, and otherwise in the
  // lower-case form that digest_of gives.
  if (!in) return {};
  digest_context digest;
  kavrone::fs::instance().read_all(in,
                                   [&digest](const std::uint8_t* bytes, std::size_t size) { digest.add(bytes, size); });
  return digest.finish();
}

const std::vector<program>& programs() {
  // olvaned without a role says what it needs and exits 2; the helper without a task exits 255.
  static const std::vector<program> all{{"olvaned", true, 2}, {"olvaned_helper", true, 255}, {"olvane", false, -1}};
  // The table serves as the list of names a marker may hold and as the start check of
  // on_install_update. The last value is the exit status expected without arguments; -1 keeps a
  // program out of that check.
  return all;
}

}  // namespace update

// --- the daemon's writers of the state ------------------------------------------------------------

namespace {

std::string update_package() {
  // The same name picks the installer URL and the digest out of the feed, so the two belong to one
  // package.
  return olvane::settings::value("OLVANE_UPDATE_PACKAGE", update::default_package);
}

// A download in flight: the file it streams into, hashed as it goes.
struct download_job {
  // Stays empty until the open has succeeded, so the destructor removes only a file this job
  // created itself.
  std::string temporary;
  std::string final_path;
  update::offer offer;
  std::uint64_t max_bytes = update::default_max_bytes;
  // -1 means that no file is open, either not yet or no longer.
  int fd = -1;
  update::digest_context digest;
  // Bytes written so far. It never exceeds max_bytes, so the subtraction in the body sink cannot
  // wrap around.
  std::uint64_t bytes = 0;
  // Why the body was refused while it arrived (too large, a failed write); empty while fine.
  std::string refused;

  ~download_job() {
    // Runs when the last holder of the job lets go, which covers the early returns of on_download
    // as well as a request dropped without a reply.
    close_file();
    if (!temporary.empty()) ::unlink(temporary.c_str());
  }
  bool close_file() {
    // A repeated call has nothing left to do and reports success, so the destructor may call this
    // after the reply handler did.
    if (fd < 0) return true;
    // The data is forced to disk before the bundle gets its final name. The descriptor is closed
    // even when the flush failed, and either failure makes the result false.
    const bool flushed = ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    fd = -1;
    return flushed && closed;
  }
};

}  // namespace

void daemon::setup_host_state() {
  host_update_ = std::make_shared<host_update>();
  const std::size_t n = host_states().size();
  // Every cell starts as null and the transitions then fill all but the diagonal. index_of cannot
  // give -1 in that loop, because the pairs come from host_states() itself.
  host_update_->table.assign(n, std::vector<host_state_slot>(n, nullptr));
  for (const auto& t : host_transitions())
    host_update_->table[static_cast<std::size_t>(index_of(t.previous))][static_cast<std::size_t>(index_of(t.next))] =
        t.slot;

  // The marker is what the process before this one left behind. It leads to one of three ways:
  // report a finished rollback, count the first start of the new programs, or put the old ones
  // back.
  std::optional<update::marker> m = update::read_marker(updates_folder);
  if (!m) return;
  const kavrone::path marker_file(update::marker_path(updates_folder));
  if (m->rolled_back) {
    // The previous programs are back and this is one of them: the marker has done its work,
    // and a failure of this start must not roll back again.
    KLOG_ERROR("update to % did not start; back on %", m->to, olvane::version::current());
    kavrone::fs::instance().unlink(marker_file);
    // Kept for stamp_host_state, which then records the failed install instead of starting a new
    // check.
    host_update_->rolled_back = m;
    return;
  }
  if (m->swapped && m->starts == 0) {
    // The first start of the new programs: counted, and confirmed once it listens.
    m->starts = 1;
    if (update::write_marker(updates_folder, *m)) host_update_->confirm_on_listeners = true;
    return;
  }
  // The new programs started before and never came to listen, or the swap stopped half way.
  KLOG_WARNING("update to % was not confirmed; putting % back", m->to, m->from);
  if (!update::roll_back(*m)) {
    KLOG_ERROR("unable to put the programs of % back", m->from);
    // Without the marker the next start goes ahead normally instead of trying the same rollback
    // again.
    kavrone::fs::instance().unlink(marker_file);
    return;
  }
  // Stored before the exec, because the restored program learns only from the marker that it is
  // the result of a rollback.
  m->rolled_back = true;
  if (update::write_marker(updates_folder, *m)) update::execute(m->folder + "/olvaned");
  // Reached when the marker could not be written or the exec failed; this process then carries on
  // with no update pending.
  kavrone::fs::instance().unlink(marker_file);
}

void daemon::host_state_listening() {
  // Only the first start after a swap has something to confirm; the flag is cleared so that a
  // later call does nothing.
  if (!host_update_ || !host_update_->confirm_on_listeners) return;
  host_update_->confirm_on_listeners = false;
  KLOG_CAT(markers::daemon, "update confirmed: listening");
  // Removing the marker is the confirmation itself: as long as it exists with starts 1, the next
  // start rolls back.
  kavrone::fs::instance().unlink(kavrone::path(update::marker_path(updates_folder)));
}

bool daemon::finish_host_update() {
  // True means that no program was waiting to be executed and the run may end normally.
  if (!host_update_ || host_update_->execute_after_run.empty()) return true;
  // The path is taken out before the exec, so a second call after a failed one would not try
  // again.
  update::execute(std::exchange(host_update_->execute_after_run, std::string()));
  // Only a failed exec comes back here: the run then ends as a failure, so that the service
  // manager starts the (already swapped) programs again instead of leaving the role down.
  return false;
}

void daemon::change_host_state(host_state_t s) {
  find_own_host([this, s](const olvane::host& own) {
    // The change is made on a copy. The stored host changes only through maybe_update_host, which
    // also sets the time of the change.
    olvane::host h = own;
    KLOG_CAT(markers::daemon, "changing host % state from % to %", h.display_name(), h.state(), s);
    h.set_state(s);
    maybe_update_host(std::move(h));
  });
}

void daemon::change_host_state(host_state_t s, const kavrone::path& update_path) {
  // The path is captured by reference, which relies on find_own_host running the callback before
  // it returns. The handlers rely on the same when they read micro right after the call.
  find_own_host([this, s, &update_path](const olvane::host& own) {
    olvane::host h = own;
    KLOG_CAT(markers::daemon, "changing host % state from % to %", h.display_name(), h.state(), s);
    h.set_state(s);
    h.set_update_path(update_path);
    maybe_update_host(std::move(h));
  });
}

void daemon::change_host_state(host_state_t s, const olvane::version& update_version,
                               const kavrone::uri& update_resource) {
  find_own_host([this, s, &update_version, &update_resource](const olvane::host& own) {
    olvane::host h = own;
    KLOG_CAT(markers::daemon, "changing host % state from % to %", h.display_name(), h.state(), s);
    h.set_state(s);
    // Version and URL are written together with the state, so a handler that follows finds both.
    // Default values clear what an earlier check left.
    h.set_update_version(update_version);
    h.set_update_resource(update_resource);
    maybe_update_host(std::move(h));
  });
}

void daemon::maybe_update_host(olvane::host h) {
  // Tested before the time is set, so a call that altered nothing is not stored and leaves the old
  // change time alone.
  if (!h.changed) return;
  KLOG_CAT(markers::daemon, "changing % state to %", h.name(), h.state());
  h.set_state_change_time(
      std::chrono::time_point_cast<olvane::object::time_point::duration>(std::chrono::system_clock::now()));
  // A failed store is only logged; whoever asked for the change is not told.
  update_object(h.to_any(), [](error_t status, const std::uint64_t&, const std::uint64_t&) {
    if (status != error_t::ok) KLOG_ERROR("unable to host update host");
  });
}

void daemon::maybe_handle_state_change(const olvane::host& previous, const olvane::host& current) {
  const host_state_t p = previous.state();
  const host_state_t n = current.state();
  // Other fields may change without the state, and no handler runs for that. This lets on_download
  // store its path under the unchanged state download without starting a second download.
  if (p == n) return;
  KLOG_CAT(markers::daemon, "changing % state from % to %", current.name(), p, n);
  const int from = index_of(p);
  const int to = index_of(n);
  // Nothing is dispatched before setup_host_state has built the table, nor for a state value
  // outside host_states().
  if (!host_update_ || from < 0 || to < 0) return;
  // The row is the old state and the column the new one: check_for_update to update_available
  // reads row 1, column 3, which holds on_update_available.
  const host_state_slot slot = host_update_->table[static_cast<std::size_t>(from)][static_cast<std::size_t>(to)];
  if (slot != nullptr) (this->*slot)(p, n);
}

void daemon::handle_initial_state(const olvane::host& h) {
  struct start {
    host_state_t reached;
    host_state_t from;
    host_state_slot slot;
  };
  // At start there is no previous state, so each state is given a plausible one and its handler is
  // called directly, not through the table. A host stored in download, for instance, runs
  // on_download(update_available, download), which uses a finished bundle or fetches it again.
  static const start starts[] = {
      {state::ok, state::offline, &daemon::on_online},
      {state::check_for_update, state::ok, &daemon::on_check_for_update},
      {state::check_for_update_failure, state::check_for_update, &daemon::on_check_for_update_failure},
      {state::update_available, state::check_for_update, &daemon::on_update_available},
      {state::download, state::update_available, &daemon::on_download},
      {state::download_failure, state::download, &daemon::on_download_failure},
      {state::ready_to_install, state::download, &daemon::on_ready_to_install},
      {state::install_update, state::ready_to_install, &daemon::on_install_update},
      {state::install_update_failure, state::install_update, &daemon::on_install_update_failure},
      {state::updating, state::install_update, &daemon::on_updating},
      {state::offline, state::ok, &daemon::on_offline},
  };
  for (const auto& s : starts) {
    if (s.reached != h.state()) continue;
    (this->*s.slot)(s.from, s.reached);
    break;
  }
  // A stamp that was put off because the host had no oid is made up for here, after the handler of
  // the state has run. stamp_host_state clears the flag itself.
  if (host_update_ && host_update_->stamp_waiting) stamp_host_state();
}

void daemon::stamp_host_state() {
  find_own_host([this](const olvane::host& own) {
    if (own.oid == 0) {
      // Not stored yet: its creation comes back through host_was_created, which stamps it.
      if (host_update_) host_update_->stamp_waiting = true;
      return;
    }
    if (host_update_) host_update_->stamp_waiting = false;
    olvane::host h = own;
    h.set_version(olvane::version::current());
    const bool rolled_back = host_update_ && host_update_->rolled_back;
    // After a rollback the host shows the failed install; a check at once would find the same
    // build on offer again.
    h.set_state(rolled_back ? state::install_update_failure : state::check_for_update);
    maybe_update_host(std::move(h));
  });
}

// --- the feed ---------------------------------------------------------------------------------

void daemon::appcast(std::function<void(error_t, const kavrone::any&)> callback) {
  std::string base = olvane::settings::value("OLVANE_UPDATE_SERVER", "");
  while (!base.empty() && base.back() == '/') base.pop_back();
  kavrone::uri target;
  // Anything but https with a host is refused before a connection is built.
  if (!target.assign(base + update::feed_path) || target.scheme != "https" || target.host.empty()) {
    KLOG_ERROR("the update server % is no https URL", base);
    // Failures found this early call back before appcast returns, so a caller must have its own
    // state in order before the call.
    callback(error_t::network_error, kavrone::any::object());
    return;
  }
  auto connection =
      std::dynamic_pointer_cast<kavrone::http::connection>(kavrone::connection::factory::build(target));
  // Null also when the factory built a connection that is not an HTTP one.
  if (!connection) {
    KLOG_ERROR("unable to get response from update server at %", target);
    callback(error_t::network_error, kavrone::any::object());
    return;
  }
  auto request = std::make_shared<kavrone::http::message>(kavrone::http::method_t::get, target);
  request->add_header("Content-Type", "application/json");
  request->tls_authority = true;
  // The feed is read whole, but never past a size no feed has.
  auto body = std::make_shared<std::string>();
  auto too_large = std::make_shared<bool>(false);
  request->body_sink = [body, too_large](const kavrone::buffer& piece) {
    // A piece that would pass the limit is dropped whole and the flag makes the sink ignore the
    // rest, so the body cannot grow further. The reply handler then treats the feed as failed.
    if (*too_large || body->size() + piece.size() > update::max_feed_bytes) {
      *too_large = true;
      return;
    }
    body->append(reinterpret_cast<const char*>(piece.data()), piece.size());
  };
  // Held before the request is sent, since the reply handler takes the connection out of this
  // member again.
  host_update_->feed = connection;
  KLOG_CAT(markers::daemon, "%", target);
  connection->send_request(request, [this, target, body, too_large, callback = std::move(callback)](
                                        error_t status, std::shared_ptr<kavrone::http::message>& response) {
    KLOG_CAT(markers::daemon, "reply (%)", status);
    if (status != error_t::ok || !response) KLOG_ERROR("unable to get response from update server at %", target);
    // Stays null unless the exchange succeeded with status 200 and a body within the limit; a null
    // feed ends in the error branch below.
    kavrone::any feed;
    if (status == error_t::ok && response && response->status == kavrone::http::code_t::ok && !*too_large)
      feed = kavrone::json::inflate(*body);
    // The connection is closed from the run loop, not from within its own reply handler, and the
    // captured pointer keeps it alive until then.
    if (auto done = std::exchange(host_update_->feed, nullptr))
      kavrone::runloop::shared().dispatch([done] { done->close(); });
    // A body that parses to something other than an object is reported like a network failure, so
    // callers have one error case.
    if (feed.is_object())
      callback(error_t::ok, feed);
    else
      callback(error_t::network_error, kavrone::any::object());
  });
}

// --- the handler slots --------------------------------------------------------------------------

namespace {

void log_transition(host_state_t p, host_state_t n) { KLOG_CAT(markers::daemon, "before: %, after: %", p, n); }

}  // namespace

// This handler and the five after it only log, so the automatic path comes to rest in their states
// until something else changes the state.
void daemon::on_online(host_state_t p, host_state_t n) { log_transition(p, n); }
void daemon::on_check_for_update_failure(host_state_t p, host_state_t n) { log_transition(p, n); }
void daemon::on_download_failure(host_state_t p, host_state_t n) { log_transition(p, n); }
void daemon::on_install_update_failure(host_state_t p, host_state_t n) { log_transition(p, n); }
void daemon::on_update_installed(host_state_t p, host_state_t n) { log_transition(p, n); }
// The work of this state is done by the timer that on_install_update sets up.
void daemon::on_updating(host_state_t p, host_state_t n) { log_transition(p, n); }

void daemon::on_bad_transition(host_state_t p, host_state_t n) {
  // Only reported: the host already has the new state and is not put back.
  KLOG_ERROR("bad state transition from % to %", p, n);
}

void daemon::on_offline(host_state_t p, host_state_t n) {
  log_transition(p, n);
  // The own host does not stay offline; the table answers the step from offline to ok with
  // on_online.
  change_host_state(state::ok);
}

void daemon::on_update_available(host_state_t p, host_state_t n) {
  log_transition(p, n);
  // No decision is taken here: on_download reads the version that on_check_for_update stored and
  // does the checks.
  change_host_state(state::download);
}

void daemon::on_check_for_update(host_state_t p, host_state_t n) {
  log_transition(p, n);
  if (olvane::settings::value("OLVANE_UPDATE_SERVER", "").empty()) {
    // No feed configured: nothing is asked of anyone.
    change_host_state(state::ok, olvane::version(), kavrone::uri());
    return;
  }
  appcast([this](error_t status, const kavrone::any& feed) {
    if (status != error_t::ok) {
      // The empty version and URL remove what an earlier check had announced.
      change_host_state(state::check_for_update_failure, olvane::version(), kavrone::uri());
      return;
    }
    const kavrone::any& offered = feed["version"];
    const olvane::version v(offered);
    // The build is the third element: [1, 4, 120] gives 120. A shorter array or a third element
    // that is not an integer gives 0, which is never above the running build and so ends in ok.
    const bool has_build = offered.is_array() && offered.size() > 2 && offered[2].is_integer();
    const std::uint32_t build = has_build ? static_cast<std::uint32_t>(offered[2].to_int64()) : 0;
    // Only a higher build is an update: with 120 running, 120 and 119 lead to ok and 121 goes on.
    if (build <= olvane::version::current().micro) {
      change_host_state(state::ok, v, kavrone::uri());
      return;
    }
    KLOG_CAT(markers::daemon, "update available (%)", v);
    const std::string package = update_package();
    update::offer o;
    o.version = v;
    // An offer without a usable URL or digest is still announced; on_download refuses it and moves
    // to download_failure.
    if (!o.url.assign(std::string(feed["installer"][package].text()))) o.url = kavrone::uri();
    o.sha256 = update::digest_of(feed["sha256"][package].text());
    // What the download, its verification and the install go by.
    if (v.micro != 0 && !update::write_offer(updates_folder, o))
      KLOG_ERROR("unable to write %", update::offer_path(updates_folder, v.micro));
    // The change comes after the offer is written, because on_download, which follows through
    // update_available, reads that file.
    change_host_state(state::update_available, v, o.url);
  });
}

void daemon::on_download(host_state_t p, host_state_t n) {
  log_transition(p, n);
  std::uint32_t micro = 0;
  kavrone::uri announced;
  find_own_host([&](const olvane::host& h) {
    micro = h.update_version().micro;
    announced = h.update_resource();
  });
  // The download goes by the stored offer, which has the digest as well; the URL from the host
  // record serves only the error message.
  const std::optional<update::offer> offer = update::read_offer(updates_folder, micro);
  // The build inside the offer must agree with the one its file is named after, and the URL needs
  // https, a host and a path.
  if (!offer || offer->version.micro != micro || offer->url.scheme != "https" || offer->url.host.empty() ||
      offer->url.path.empty()) {
    KLOG_ERROR("bad download resource %", offer ? offer->url : announced);
    change_host_state(state::download_failure, kavrone::path());
    return;
  }
  // Without a digest the download could not be verified, so it is not started.
  if (offer->sha256.empty()) {
    KLOG_ERROR("the update feed gives no digest for package %", update_package());
    change_host_state(state::download_failure, kavrone::path());
    return;
  }
  const std::string final_path = update::bundle_path(updates_folder, micro);
  KLOG_CAT(markers::daemon, "update path is %", final_path);
  auto& fs = kavrone::fs::instance();
  if (fs.exists(kavrone::path(final_path))) {
    KLOG_CAT(markers::daemon, "this update has already been downloaded");
    // A bundle left by an earlier run is used only if its digest still matches the offer; then
    // nothing is fetched.
    if (update::file_sha256(final_path) == offer->sha256) {
      change_host_state(state::ready_to_install, kavrone::path(final_path));
      return;
    }
    KLOG_ERROR("% does not match the digest of the update feed", final_path);
    // Removed so that the next attempt at this build downloads it afresh instead of finding the
    // same file.
    fs.unlink(kavrone::path(final_path));
    change_host_state(state::download_failure, kavrone::path(final_path));
    return;
  }

  // Shared by the body sink and the reply handler. When an early return drops the last pointer,
  // the destructor closes and removes the temporary file.
  auto job = std::make_shared<download_job>();
  job->final_path = final_path;
  job->offer = *offer;
  job->max_bytes = olvane::settings::positive_number("OLVANE_UPDATE_MAX_BYTES", update::default_max_bytes);
  // The temporary file is in the same folder as the final one because a hard link cannot cross
  // file systems; the fresh uuid keeps two downloads apart.
  const std::string temporary = updates_folder + "/." + kavrone::uuid().to_string("-") + ".download";
  // O_EXCL fails on a name that already exists, O_NOFOLLOW on a symbolic link, and O_CLOEXEC keeps
  // the descriptor out of executed programs. Mode 0600 lets only the owner read or write.
  job->fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (job->fd < 0) {
    KLOG_ERROR("unable to open file '%'", temporary);
    change_host_state(state::download_failure, kavrone::path(final_path));
    return;
  }
  job->temporary = temporary;
  auto connection =
      std::dynamic_pointer_cast<kavrone::http::connection>(kavrone::connection::factory::build(offer->url));
  if (!connection) {
    KLOG_ERROR("unable to get response from update server at %", offer->url);
    change_host_state(state::download_failure, kavrone::path(final_path));
    return;
  }
  auto request = std::make_shared<kavrone::http::message>(kavrone::http::method_t::get, offer->url);
  request->tls_authority = true;
  request->body_sink = [this, job](const kavrone::buffer& piece) {
    // Pieces may still arrive between the refusal and the close; they are ignored, and the first
    // reason is kept.
    if (!job->refused.empty()) return;
    // Written as a subtraction so that the sum cannot overflow. With a limit of 100 and 90 bytes
    // stored, a piece of 10 passes and one of 11 is refused.
    if (piece.size() > job->max_bytes - job->bytes) {
      job->refused = "larger than " + std::to_string(job->max_bytes) + " bytes";
    } else if (!kavrone::fs::write_all(job->fd, piece.data(), piece.size())) {
      job->refused = std::string("unable to write: ") + std::strerror(errno);
    } else {
      // Counted and hashed only after the write succeeded, so the digest covers exactly the bytes
      // of the file.
      job->bytes += piece.size();
      job->digest.add(piece.data(), piece.size());
      return;
    }
    // The rest is not wanted: the close ends the exchange with a failure.
    kavrone::runloop::shared().dispatch([this] {
      // The reply may have come before this runs and have emptied the member, hence the test.
      if (host_update_->download) host_update_->download->close();
    });
  };
  host_update_->download = connection;
  KLOG_CAT(markers::daemon, "%", offer->url);
  connection->send_request(request, [this, job](error_t status, std::shared_ptr<kavrone::http::message>& response) {
    KLOG_CAT(markers::daemon, "reply (%)", status);
    // Flushed and closed before anything is judged, because a failed flush must keep the file from
    // getting its final name.
    const bool closed = job->close_file();
    const std::string digest = job->digest.finish();
    const kavrone::uri& url = job->offer.url;
    // Failure is the starting point; only passing every test below and making the link turns it
    // into ready_to_install.
    host_state_t result = state::download_failure;
    // Tested first, because a refusal closes the connection and the exchange then fails too; the
    // log should name the real cause.
    if (!job->refused.empty()) {
      KLOG_ERROR("download from % refused: %", url, job->refused);
    } else if (status != error_t::ok || !response) {
      KLOG_ERROR("unable to get response from update server at %", url);
    } else if (response->status != kavrone::http::code_t::ok) {
      KLOG_ERROR("unable to get response from update server at % (%)", url, static_cast<int>(response->status));
    } else if (!closed) {
      KLOG_ERROR("unable to write %: %", job->temporary, std::strerror(errno));
    } else if (digest != job->offer.sha256) {
      KLOG_ERROR("download from % does not match its digest (% where the feed says %)", url, digest, job->offer.sha256);
    } else if (::link(job->temporary.c_str(), job->final_path.c_str()) != 0) {
      // A link never replaces: a file that appeared at the final name meanwhile stays.
      KLOG_ERROR("unable to move % to %", job->temporary, job->final_path);
    } else {
      result = state::ready_to_install;
    }
    // The temporary name goes either way: the bundle, when it is good, has its final name.
    ::unlink(job->temporary.c_str());
    // Cleared so that the destructor does not unlink the name a second time.
    job->temporary.clear();
    if (auto done = std::exchange(host_update_->download, nullptr))
      kavrone::runloop::shared().dispatch([done] { done->close(); });
    // The path is stored on failure as well, so the host record names the bundle that was meant.
    change_host_state(result, kavrone::path(job->final_path));
  });
  // The state stays download, so this only adds the path to the host record while the transfer
  // runs.
  change_host_state(state::download, kavrone::path(final_path));
}

void daemon::on_ready_to_install(host_state_t p, host_state_t n) {
  log_transition(p, n);
  std::uint32_t micro = 0;
  find_own_host([&micro](const olvane::host& h) { micro = h.update_version().micro; });
  const std::optional<update::offer> offer = update::read_offer(updates_folder, micro);
  const std::string path = update::bundle_path(updates_folder, micro);
  auto& fs = kavrone::fs::instance();
  // The bundle is tested again because this handler also runs at start for a host stored in
  // ready_to_install, and the file may have changed or gone since the download.
  host_state_t result = state::install_update_failure;
  if (!offer) {
    KLOG_ERROR("in ready_to_install but there is no update package");
  } else if (!fs.exists(kavrone::path(path))) {
    KLOG_ERROR("in ready_to_install but % does not exist", path);
  } else if (fs.size(kavrone::path(path)) == 0) {
    KLOG_ERROR("in ready_to_install but size of % is 0", path);
  } else if (update::file_sha256(path) != offer->sha256) {
    KLOG_ERROR("in ready_to_install but % does not match its digest", path);
  } else {
    result = state::ready_to_install;
  }
  // On success this is the state the host already has, so no further handler follows and the
  // install does not start from here. Any failed test moves to install_update_failure.
  change_host_state(result);
}

void daemon::on_install_update(host_state_t p, host_state_t n) {
  log_transition(p, n);
  std::uint32_t micro = 0;
  find_own_host([&micro](const olvane::host& h) { micro = h.update_version().micro; });
  const std::optional<update::offer> offer = update::read_offer(updates_folder, micro);
  const std::string bundle = update::bundle_path(updates_folder, micro);
  if (!offer || !kavrone::fs::instance().exists(kavrone::path(bundle))) {
    KLOG_ERROR("host update % does not exist", bundle);
    change_host_state(state::install_update_failure);
    return;
  }
  const olvane::version& running = olvane::version::current();
  // The running program may have become newer since the offer was stored. With 120 running, an
  // offer of 120 or 119 is refused.
  if (offer->version.micro <= running.micro) {
    KLOG_ERROR("refusing to install % over %", offer->version, running);
    change_host_state(state::install_update_failure);
    return;
  }
  // Hashed once more right before use, since any amount of time may have passed in
  // ready_to_install.
  if (update::file_sha256(bundle) != offer->sha256) {
    KLOG_ERROR("host update % does not match its digest", bundle);
    change_host_state(state::install_update_failure);
    return;
  }
  // The contents are examined only after the digest matched. An empty refusal means accepted, and
  // members then lists the programs to stage.
  const update::bundle_check checked = update::check_bundle(bundle);
  if (!checked.refusal.empty()) {
    KLOG_ERROR("host update % refused: %", bundle, checked.refusal);
    change_host_state(state::install_update_failure);
    return;
  }
  const std::string folder = update::programs_folder();
  const std::string program = update::running_program();
  // The new programs are first placed beside the old ones under staged names; the running ones
  // stay untouched until the swap.
  if (folder.empty() || program.empty() || !update::stage(bundle, checked.members, folder)) {
    change_host_state(state::install_update_failure);
    return;
  }

  // Each new program must run before anything is replaced.
  struct checks {
    // Start checks that have not ended yet; the one that brings it to 0 continues the install.
    std::size_t left = 0;
    std::vector<std::string> failed;
  };
  auto pending = std::make_shared<checks>();
  // Only staged programs with a known exit status are started: olvaned and olvaned_helper are,
  // olvane with its -1 is not.
  std::vector<std::pair<std::string, int>> runs;
  for (const auto& member : checked.members)
    for (const auto& known : update::programs())
      if (member == known.name && known.bare_status >= 0) runs.emplace_back(member, known.bare_status);
  // Set before the first process is created, as the exit callbacks count it down.
  pending->left = runs.size();
  // The marker tells the swap, and after it the next start, what was replaced and where. The
  // callbacks take copies, because this function has returned by the time they run.
  update::marker m;
  m.from = running;
  m.to = offer->version;
  m.folder = folder;
  m.members = checked.members;
  auto all_ran = [this, pending, m, program]() {
    // One failed program stops the whole install; the staged files of all members are removed and
    // the old programs keep running.
    if (!pending->failed.empty()) {
      for (const auto& path : pending->failed) KLOG_ERROR("% does not run", path);
      update::unstage(m.members, m.folder);
      change_host_state(state::install_update_failure);
      return;
    }
    std::ostringstream text;
    text << "swap in";
    for (const auto& member : m.members) text << ' ' << update::staged_path(m.folder, member);
    text << " (" << m.from << " to " << m.to << "), then execute " << program;
    KLOG_CAT(markers::daemon, "running updater with command %", text.str());
    // Recorded before the swap, so a swap that fails moves from updating to
    // install_update_failure, which is a listed step.
    change_host_state(state::updating);
    auto swap_then_execute = [this, m, program](kavrone::runloop::event*) {
      if (!update::swap(updates_folder, m)) {
        change_host_state(state::install_update_failure);
        return;
      }
      // The run ends as a stop (no stop notice to the service manager): run() then executes
      // the new program in this process.
      host_update_->execute_after_run = program;
      // Stopping the loop leads to finish_host_update, which executes the path set just above.
      kavrone::runloop::shared().stop();
    };
    // The swap waits for a timer so that the run loop goes on for swap_delay_ms after the change
    // to updating before it is stopped.
    kavrone::runloop::shared().schedule_oneshot_timer(update::swap_delay_ms, swap_then_execute);
  };
  if (runs.empty()) {
    // With no program to start, no exit callback would ever come, so the install continues
    // directly.
    all_ran();
    return;
  }
  for (const auto& [member, expected] : runs) {
    const std::string path = update::staged_path(folder, member);
    std::int32_t pid = 0;
    // All checks are started without waiting for one another; each callback holds its own copy of
    // all_ran, and the shared counter decides which one calls it.
    kavrone::process::create(
        path, {}, {}, "", pid, nullptr, nullptr,
        [pending, path, expected = expected, all_ran](std::int32_t code) {
          // Success is the exact status from programs(), not 0: olvaned has to exit with 2 and the
          // helper with 255. Failures are collected so that the log names each program that did
          // not run.
          if (code != expected) pending->failed.push_back(path);
          if (--pending->left == 0) all_ran();
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(update::run_check_limit));
  }
}

}  // namespace server
