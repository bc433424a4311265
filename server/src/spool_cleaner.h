#pragma once
// The spool cleaner: removes the documents of the spool folder that no active print job
// (IPP state below 7) names, once when the role is ready and then one period after each run.
//
//   server::spool_cleaner cleaner(spool_folder);
//   cleaner.start();           // runs now, then every period
//
// The job names are read on the run-loop thread; the folder is listed and files removed on a
// short-lived worker thread, which touches only its own copies and the file system. Runs never
// overlap: the next is timed only once the previous worker has handed its end back.
//
// A document is written to the spool folder before its job row exists, so a file younger than
// one period is kept even when no job names it yet: it is removed by a later run if it stays
// orphaned.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_set>

#include "kavrone/error.h"
#include "kavrone/promise.h"

namespace server {

class spool_cleaner {
public:
  using clock = std::chrono::system_clock;
  using names_t = std::unordered_set<std::string>;

  // What one pass over the folder did.
  struct outcome {
    std::size_t removed = 0;
    // Protected by a job, or too young to judge.
    std::size_t kept = 0;
    // Removal refused by the system: tried again on the next run.
    std::size_t failed = 0;
  };

  // The setting naming the period in milliseconds; one hour unless set.
  static constexpr const char* period_setting = "OLVANE_SPOOL_CLEAN_PERIOD_MS";
  static std::chrono::milliseconds period();

  explicit spool_cleaner(std::string folder);
  ~spool_cleaner();
  spool_cleaner(const spool_cleaner&) = delete;
  spool_cleaner& operator=(const spool_cleaner&) = delete;

  // Runs one cleaning now and, once it has ended (either way), schedules the next one a
  // period later, for as long as this object lives. A second call does nothing.
  void start();

  // One cleaning: the protected names are read now, the folder is cleaned on a worker
  // thread, and the promise is resolved on the run loop when it has finished. A folder that
  // is empty text or not an existing folder rejects with not_exist and touches nothing;
  // a failed read of the job table rejects with database_error.
  kavrone::promise<outcome> run_once();

  // The file names (name and extension) of every job whose state is below 7, read with the
  // indexed state column; database_error when the read fails.
  static kavrone::error_t active_documents(names_t& names);

  // The pass itself, on the calling thread: every entry directly in `folder` that is not a
  // folder, is not among `names` (exact bytes) and was last modified at or before
  // `now - grace` is removed. Links are removed themselves, never what they point to.
  static outcome clean_folder(const std::string& folder, const names_t& names, clock::time_point now,
                              std::chrono::milliseconds grace);

  // Runs finished since construction; whether a worker is out now.
  std::size_t completed_runs() const noexcept { return state_ ? state_->completed : 0; }
  bool running() const noexcept { return state_ && state_->running; }

private:
  struct state {
    bool running = false;
    bool stopped = false;
    std::size_t completed = 0;
  };
  void schedule_next();

  std::string folder_;
  bool started_ = false;
  std::shared_ptr<state> state_ = std::make_shared<state>();
  void* timer_ = nullptr;
};

}  // namespace server
