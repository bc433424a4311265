/*
 * Deletes spool files that no active print job names and that have not been modified for a full
 * period, again and again until the object dies. A run reads the protected names on the calling
 * thread, hands copies of all it needs to a detached worker, and gets the result back through the
 * run loop, where the promise is resolved and the next timer is set. The shared state block
 * outlives the object, so a late timer or promise callback sees the stop mark there without
 * touching the cleaner.
 */
#include "spool_cleaner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "libolvane/print_job.h"
#include "libolvane/query.h"
#include "libolvane/settings.h"
#include "markers.h"

namespace server {

namespace {

// IPP job states 7 (canceled), 8 (aborted) and 9 (completed) end a job.
constexpr std::int64_t first_inactive_state = 7;

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The same value serves as the wait between runs and as the age below which clean_folder spares a
// file.
std::chrono::milliseconds spool_cleaner::period() {
  const std::uint64_t value = olvane::settings::positive_number(period_setting, 3'600'000);
  // Past this the run loop's timers would overflow.
  if (value == 0 || value > 0x7fffffffffffULL) return std::chrono::milliseconds(3'600'000);
  return std::chrono::milliseconds(value);
}

spool_cleaner::spool_cleaner(std::string folder) : folder_(std::move(folder)) {}

// A worker that is already out is not waited for: it finishes on its own copies.
spool_cleaner::~spool_cleaner() { state_->stopped = true; }

void spool_cleaner::start() {
  if (started_) return;
  started_ = true;
  // A rejected run also sets the next timer, so a folder that does not exist now is looked for
  // again one period later.
  run_once().then([this, s = state_](outcome&&) { if (!s->stopped) schedule_next(); },
                  [this, s = state_](std::error_code) { if (!s->stopped) schedule_next(); });
}

void spool_cleaner::schedule_next() {
  const auto wait = static_cast<std::uint64_t>(period().count());
  kavrone::runloop::shared().schedule_oneshot_timer(wait, [this, s = state_](kavrone::runloop::event*) {
    if (s->stopped) return;
    run_once().then([this, s](outcome&&) { if (!s->stopped) schedule_next(); },
                    [this, s](std::error_code) { if (!s->stopped) schedule_next(); });
  });
}

kavrone::error_t spool_cleaner::active_documents(names_t& names) {
  const olvane::query_result read = olvane::query::every_row<olvane::print::job>(
      "SELECT oid,deflated FROM " + olvane::print::job::table_name() + " WHERE state < ?;",
      {first_inactive_state}, [&names](const olvane::print::job& j) { names.insert(j.filename); });
  return read.failed() ? kavrone::error_t::database_error : kavrone::error_t::ok;
}

kavrone::promise<spool_cleaner::outcome> spool_cleaner::run_once() {
  kavrone::promise<outcome> done;
  // Without a spool folder of its own the pass would clean the working folder.
  if (folder_.empty() || !is_folder(folder_)) {
    KLOG_ERROR("spool folder '%' does not exist: nothing cleaned", folder_);
    done.reject(kavrone::make_error_code(kavrone::error_t::not_exist));
    return done;
  }
  names_t names;
  // A failed read stops the run, because with an incomplete set the files of active jobs would
  // look orphaned.
  if (active_documents(names) != kavrone::error_t::ok) {
    KLOG_ERROR("unable to read the active print jobs: nothing cleaned");
    done.reject(kavrone::make_error_code(kavrone::error_t::database_error));
    return done;
  }
  state_->running = true;
  std::thread([folder = folder_, names = std::move(names), done, s = state_, grace = period()]() mutable {
    // Worker thread: only its copies, the file system and the dispatch queue.
    const outcome result = clean_folder(folder, names, clock::now(), grace);
    // The worker posts its end to the run loop; running is cleared before the promise resolves, so
    // a callback already sees the run as over.
    kavrone::runloop::shared().dispatch([done, s, result]() mutable {
      s->running = false;
      ++s->completed;
      done.resolve(result);
    });
  }).detach();
  return done;
}

spool_cleaner::outcome spool_cleaner::clean_folder(const std::string& folder, const names_t& names,
                                                   clock::time_point now, std::chrono::milliseconds grace) {
  outcome result;
  std::error_code ec;
  std::vector<std::string> entries;
  // The names are collected before anything is unlinked, so removals do not disturb the iteration.
  // An error ends the listing, and the names read so far are still handled.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path().filename().string());
  }
  // With now at 10000 s and a grace of 3600000 ms this is 6400: a file modified at 6400 may go,
  // one from 6401 stays.
  const auto oldest_kept = std::chrono::duration_cast<std::chrono::seconds>((now - grace).time_since_epoch()).count();
  for (const std::string& name : entries) {
    const std::string path = folder + "/" + name;
    struct stat st {};
    // The entry itself, not what a link leads to.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (names.count(name) != 0 || st.st_mtime > oldest_kept) {
      ++result.kept;
      continue;
    }
    // A file that somebody else removed in the meantime is gone all the same and counts as
    // removed.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
      ++result.removed;
    } else {
      ++result.failed;
    }
  }
  return result;
}

}  // namespace server
