#pragma once
// Client devices may send Print-Job documents as URF raster ("image/urf"); the print providers
// take PDF, so the agent turns such a spool file into a PDF of one image per page before it
// creates the job.

#include <functional>
#include <string>

#include "libipp/job.h"
#include "libipp/media.h"

namespace server {

// The PDF page size for a job's media, in points, portrait: the media's table entry by name,
// Letter for any other name.
struct urf_page_size {
  float width;
  float height;
};
urf_page_size urf_page_size_for(const ipp::media& media);

// Converts the URF file at `path` into a PDF whose pages have the media's size. The PDF goes to
// a new file (O_EXCL, 0600) in the same folder, renamed over `path` once saved: on false the
// URF file is as it was. Every failure logs one ERROR line. Pages are decoded a line at a time
// and compressed as they come into an unnamed file in the same folder until the save, so that
// memory stays near one line's whatever the page count; pages over 256 MiB raw are refused
// before anything is allocated for them. Blocks; safe on any thread.
bool convert_urf_to_pdf(const std::string& path, const ipp::media& media);

// Converts as above on a worker thread and answers on the run-loop thread: `done` gets true
// with `options` whose format is now "application/pdf", or false with `options` unchanged.
// Called on the run-loop thread.
using urf_to_pdf_completion = std::function<void(bool ok, ipp::job::options options)>;
void urf_to_pdf(const std::string& path, ipp::job::options options, urf_to_pdf_completion done);

}  // namespace server
