#pragma once
// A print job as the library records it (its URI, job-id, name, owner, page count, state and
// times) and its job ticket (ipp::job::options: what the client asked for). Both are plain
// values; the persistent print job derives from ipp::job and holds an options value, and
// both travel between roles in their stored forms.
//
//   ipp::job::options ticket(print_job_request);   // from a Print-Job request
//   kavrone::any stored = ticket.deflate();         // {"name", "format", "copies", ...}
//   ipp::job answer("alice", ipp::group_ref(get_job_attributes_reply, ipp::tags::job_attributes));
//
// Where the reading of a request departs from the letter of the job ticket rules on purpose:
// a media-size that no table size matches keeps the Letter default (with the warning "no
// media specified, using default") instead of becoming an empty 0x0 media, and a copies count
// outside the advertised 1..9999 keeps 1. Stored forms are read as written: a stored form
// without "copies" gives 0 copies and without "fit_to_page" false.
//
// Plain data: any thread, no locks.

#include <cstdint>
#include <ostream>
#include <string>

#include "kavrone/any.h"
#include "kavrone/database.h"
#include "kavrone/uri.h"
#include "libipp/media.h"
#include "libipp/message.h"

namespace ipp {

enum class side_t : std::int32_t { one_sided = 0, two_sided_long_edge = 1, two_sided_short_edge = 2 };

class job {
public:
  // IPP job-state values.
  enum class state_t : std::int32_t {
    pending = 3,
    held = 4,
    processing = 5,
    stopped = 6,
    cancelled = 7,
    aborted = 8,
    completed = 9,
  };
  // 100-ns ticks of the system clock since 1970; 0 for "not yet".
  using time_point = kavrone::database::time_point;

  class options;

  // No resource, id 0, no name, owner "anonymous", 1 page, pending, no times.
  job();
  job(std::string owner, std::string name);
  // From the stored form; every member missing or of another kind gives 0 or "".
  explicit job(const kavrone::any& stored);
  // From one attribute group of a Get-Job-Attributes response (the first job-attributes
  // group): job-uri, job-id, job-name and job-state, the last value of each standing.
  // Starts processing; job-state-reasons are logged, not kept.
  job(std::string owner, const group_ref& group);
  job(const job&) = default;
  job& operator=(const job&) = default;
  ~job();

  // Every field but the resource.
  friend bool operator==(const job& a, const job& b) noexcept;

  // Takes the other job's pages and state.
  void update_progress(const job& other);

  // Makes `out` an object with "resource", "id", "name", "owner", "pages", "start_time",
  // "end_time" (whole seconds, truncated) and "state".
  void to_any(kavrone::any& out) const;
  kavrone::any to_any() const {
    kavrone::any out = kavrone::any::object();
    to_any(out);
    return out;
  }
  // Sets job-uri, job-id, job-state and job-name in the reply's first job-attributes group.
  void to_ipp(message& reply) const;

  const kavrone::uri& resource() const noexcept { return resource_; }
  std::uint32_t id() const noexcept { return id_; }
  const std::string& name() const noexcept { return name_; }
  const std::string& owner() const noexcept { return owner_; }
  std::int64_t pages() const noexcept { return pages_; }
  state_t state() const noexcept { return state_; }
  time_point start_time() const noexcept { return start_time_; }
  time_point end_time() const noexcept { return end_time_; }

  void resource(const kavrone::uri& v) { resource_ = v; }
  void id(std::uint32_t v) noexcept { id_ = v; }
  void name(const std::string& v) { name_ = v; }
  void owner(const std::string& v) { owner_ = v; }
  void pages(std::int64_t v) noexcept { pages_ = v; }
  void state(state_t v) noexcept { state_ = v; }
  void start_time(time_point v) noexcept { start_time_ = v; }
  void end_time(time_point v) noexcept { end_time_ = v; }

private:
  kavrone::uri resource_;
  std::uint32_t id_ = 0;
  std::string name_;
  std::string owner_ = "anonymous";
  std::int64_t pages_ = 1;
  state_t state_ = state_t::pending;
  time_point start_time_{};
  time_point end_time_{};
};

// The job ticket.
class job::options {
public:
  // The copies a request may ask for: IPP's copies-supported as the printers advertise it.
  static constexpr std::int32_t min_copies = 1;
  static constexpr std::int32_t max_copies = 9999;

  // The defaults: "untitled", "application/pdf", quality 4, all pages, 24 bpp, portrait,
  // one-sided, 1 copy, fit to page, Letter, margins 635 each.
  options();
  // From a Print-Job request: document-format and job-name of the operation group; media-col,
  // print-quality, output-mode, orientation-requested, sides, copies,
  // ipp-attribute-fidelity and page-ranges of the job group.
  explicit options(const message& request);
  // From the stored form: every field from its key, present or not (see the header note).
  explicit options(const kavrone::any& stored);
  options(const options&) = default;
  options& operator=(const options&) = default;
  ~options();

  // The fields the client chose and the media's name, texts with letter case counting; the
  // margins and the rest of the media (class, type, sizes, its margins, tag) take no part.
  friend bool operator==(const options& a, const options& b) noexcept;

  // Stores the name with every '"' and '\'' replaced by '_'.
  void set_name(const std::string& name);

  // Makes `out` an object with the twelve keys of the stored form.
  void deflate(kavrone::any& out) const;
  kavrone::any deflate() const {
    kavrone::any out = kavrone::any::object();
    deflate(out);
    return out;
  }

  const std::string& name() const noexcept { return name_; }
  const std::string& format() const noexcept { return format_; }
  std::int32_t print_quality() const noexcept { return print_quality_; }
  std::int32_t first_page() const noexcept { return first_page_; }
  std::int32_t last_page() const noexcept { return last_page_; }
  std::uint8_t bpp() const noexcept { return bpp_; }
  std::int32_t orientation() const noexcept { return orientation_; }
  side_t side() const noexcept { return side_; }
  std::int32_t copies() const noexcept { return copies_; }
  bool fit_to_page() const noexcept { return fit_to_page_; }
  const ipp::media& media() const noexcept { return media_; }
  const ipp::margins& margins() const noexcept { return margins_; }

  void format(const std::string& v) { format_ = v; }
  void print_quality(std::int32_t v) noexcept { print_quality_ = v; }
  void first_page(std::int32_t v) noexcept { first_page_ = v; }
  void last_page(std::int32_t v) noexcept { last_page_ = v; }
  void bpp(std::uint8_t v) noexcept { bpp_ = v; }
  void orientation(std::int32_t v) noexcept { orientation_ = v; }
  void side(side_t v) noexcept { side_ = v; }
  void copies(std::int32_t v) noexcept { copies_ = v; }
  void fit_to_page(bool v) noexcept { fit_to_page_ = v; }
  void media(const ipp::media& v) { media_ = v; }
  void margins(const ipp::margins& v) noexcept { margins_ = v; }

private:
  std::string name_ = "untitled";
  std::string format_ = "application/pdf";
  std::int32_t print_quality_ = 4;
  std::int32_t first_page_ = 0;
  std::int32_t last_page_ = 0;
  std::uint8_t bpp_ = 24;
  std::int32_t orientation_ = 3;
  side_t side_ = side_t::one_sided;
  std::int32_t copies_ = 1;
  bool fit_to_page_ = true;
  ipp::media media_ = ipp::media::letter();
  ipp::margins margins_{635, 635, 635, 635};
};

// "pending" ... "completed"; nothing for any other value.
std::ostream& operator<<(std::ostream& os, job::state_t state);

}  // namespace ipp
