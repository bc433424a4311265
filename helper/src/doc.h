#pragma once
// One document printed on one queue of the local print system, followed until its job ends.
//
//   doc d("Report", "/var/spool/olvane/42", "application/pdf");
//   d.set_user("anna");
//   d.print("Office", "iso_a4_210x297mm", 1, 3, true, 24, 1, 0, 0,
//           [](std::uint32_t id, ipp::job::state_t state, std::uint32_t pages) { ... });
//
// "application/pdf" (exactly) goes to the scheduler as such; every other document goes as
// application/octet-stream, so that the scheduler types it by its content. The scheduler
// renders it.
//
// print() blocks the calling thread until the job has reached state 7 or above, or the print
// has failed; every change of the job's state is reported through the callback, on that
// thread, before print() returns: 3 once the job exists, 5 once the document has been sent,
// then the scheduler's job-state as it is, polled every 2000 ms, until 7 (cancelled), 8
// (aborted) or 9 (completed; also for a job the scheduler no longer knows). A failure logs one
// ERROR line with the scheduler's text and reports 8; a job that already exists is cancelled
// first. A request the scheduler leaves unanswered for 30 s fails.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kavrone/error.h"
#include "libipp/job.h"

namespace olvane {

class doc {
public:
  // (job id, new state, pages printed so far)
  using callback_t = std::function<void(std::uint32_t, ipp::job::state_t, std::uint32_t)>;

  // Opens nothing.
  doc(const std::string& name, const std::string& path, const std::string& format);
  ~doc();
  doc(const doc&) = delete;
  doc& operator=(const doc&) = delete;

  // The job's requesting-user-name; empty (the default) leaves the helper's own.
  void set_user(const std::string& user);

  // `media`: a PWG media name, empty for the queue's default. `side`: 1 two-sided on the long
  // edge, 2 on the short edge, else one-sided. `orientation` is not used: the document keeps
  // its own. `bpp` 24 prints in colour, any other value in monochrome. `first_page` and
  // `last_page` limit a PDF's pages, 0 leaving that end open. Called once per document.
  void print(const std::string& printer, const std::string& media, std::int32_t side, std::int32_t orientation,
             bool fit_to_page, std::uint8_t bpp, std::int32_t copies, std::int32_t first_page,
             std::int32_t last_page, callback_t callback);

  // The scheduler's URI of the job; empty until the job exists.
  const std::string& job_uri() const noexcept;

  // The scheduler's status of a finished request, as the error a helper task exits with:
  // not-found (no such queue or job) gives not_exist, every other failure internal_error.
  static kavrone::error_t cancel(const std::string& printer, std::uint32_t job_id);

private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// The document the test-job task prints when it is given none: three pages of 540 x 648 pt.
std::string_view test_page() noexcept;

}  // namespace olvane
