// The job tasks on Linux: print, cancel and test jobs at the local CUPS scheduler through doc
// (doc_linux.cpp). Printing blocks the run-loop thread until the job ends; the state lines
// are written on that thread in the order of the reports.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "../doc.h"
#include "../tasks.h"
#include "kavrone/log.h"
#include "kavrone/path.h"
#include "libolvane/print.h"
#include "libolvane/vocabulary.h"

namespace olvane {

namespace {

ipp::job::time_point now() {
  return std::chrono::time_point_cast<ipp::job::time_point::duration>(std::chrono::system_clock::now());
}

bool is_guest(const user& u) {
  // Looked up, never added: asking must not teach the vocabulary the name.
  const auto* entry = tag_vocabulary::instance().find(std::string(print::guest_tag));
  return entry != nullptr && u.tags.test(entry->index);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The test page as a file without a name, read back through /proc: nothing is ever left in
// the temporary folder, however the helper ends (SIGKILL included). The descriptor stays open
// until the scheduler has the document; closing it frees the file. Empty, after an ERROR line,
// on failure.
std::string write_test_page(int& fd) {
  fd = ::memfd_create("olvane-test-page", MFD_CLOEXEC);
  // Without memory files: an unnamed file of the temporary folder.
  if (fd < 0) fd = ::open(kavrone::path::temp().string().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    KLOG_ERROR("cannot create the test page (%)", std::strerror(errno));
    return {};
  }
  if (!write_all(fd, test_page())) {
    KLOG_ERROR("cannot write the test page (%)", std::strerror(errno));
    ::close(fd);
    fd = -1;
    return {};
  }
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

void print_job_linux::run(reply_t reply) {
  const print::source source{owner(), address()};
  ipp::job job;
  job.start_time(now());
  job.owner(source.user_name());
  std::string name = options().name();
  std::replace(name.begin(), name.end(), '"', '_');
  job.name(name);
  job.state(ipp::job::state_t::pending);

  // A stored printer has no media list of its own: whether the medium is loaded is all that
  // can be told.
  std::string media = options().media().name;
  const auto& ready = printer().media_ready;
  if (!media.empty() && std::find(ready.begin(), ready.end(), media) == ready.end()) {
    KLOG_ERROR("asked to print on media %, but that media does not seem to be loaded", media);
    media.clear();
  }
  KLOG_INFO("parameters: %", source.url());

  doc document(options().name(), path(), options().format());
  // A guest's job stays the helper's own, as the print system knows no such user.
  if (!is_guest(owner())) document.set_user(owner().name());
  const auto& o = options();
  document.print(printer().name, media, static_cast<std::int32_t>(o.side()), o.orientation(), o.fit_to_page(), o.bpp(),
                 o.copies(), o.first_page(), o.last_page(),
                 [&](std::uint32_t id, ipp::job::state_t state, std::uint32_t pages) {
                   job.id(id);
                   job.state(state);
                   job.pages(pages);
                   if (state == ipp::job::state_t::pending) {
                     job.resource(kavrone::uri(document.job_uri()));
                   } else if (state >= ipp::job::state_t::cancelled) {
                     job.end_time(now());
                   }
                   write_result(job.to_any());
                 });
  reply(kavrone::error_t::ok);
}

void cancel_job_linux::run(reply_t reply) { reply(doc::cancel(printer().name, job().id())); }

void test_job_linux::run(reply_t reply) {
  std::string file = path();
  int own = -1;
  if (file.empty()) file = write_test_page(own);
  {
    doc document("Olvane Test", file, format());
    document.print(printer(), std::string(), 0, 3, true, 24, 1, 0, 0,
                   [](std::uint32_t, ipp::job::state_t state, std::uint32_t) {
                     std::fprintf(stdout, "job state is %d\n", static_cast<int>(state));
                     std::fflush(stdout);
                   });
  }
  if (own >= 0) ::close(own);
  reply(kavrone::error_t::ok);
}

}  // namespace olvane
