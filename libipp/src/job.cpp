/*
 * Turns IPP messages into job and option objects and carries both to and from their stored
 * key-value form. A job is built from a stored object or from a message's job group and goes out
 * through to_any or to_ipp; its options come from a request or a stored object and go out through
 * deflate. A request attribute that is missing or has the wrong kind leaves its option at the
 * default, while a stored number that is not an integer reads 0. Times are 100-ns ticks in memory
 * and whole seconds in storage.
 */
#include "libipp/job.h"

#include <algorithm>
#include <limits>

#include "kavrone/log.h"
#include "libipp/log_categories.h"

namespace ipp {

namespace {

namespace cat = ipp::log_categories;

constexpr std::int64_t ticks_per_second = 10'000'000;

std::int64_t integer_or_zero(const kavrone::any& v) noexcept { return v.is_integer() ? v.to_int64() : 0; }

// Seconds outside what 100-ns ticks can hold read as "not yet" rather than wrapping.
job::time_point from_seconds(const kavrone::any& v) noexcept {
  const std::int64_t s = integer_or_zero(v);
  // The limit is 922337203685, the largest whole second whose product with ticks_per_second still
  // fits 64 bits. The check has to come before the multiplication, since signed overflow is
  // undefined.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / ticks_per_second;
  if (s > limit || s < -limit) return job::time_point{};
  return job::time_point(kavrone::database::ticks(s * ticks_per_second));
}

// The division drops the fraction: 19,999,999 ticks give 1 second, so a time written by to_any
// comes back on a whole second.
std::int64_t to_seconds(job::time_point t) noexcept { return t.time_since_epoch().count() / ticks_per_second; }

// Job names reach scripts and command lines of the printing side; quotes would end them.
std::string without_quotes(std::string text) {
  // One underscore per quote keeps the length: Bob's "plan" becomes Bob_s _plan_.
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '"' || c == '\''; }, '_');
  return text;
}

template <class T>
bool present(const kavrone::expected<T>& v) {
  return static_cast<bool>(v);
}

}  // namespace

// --- job -------------------------------------------------------------------------------

job::job() = default;

job::job(std::string owner, std::string name) : name_(std::move(name)), owner_(std::move(owner)) {}

// Reads the keys that to_any writes; the two lists must change together, or a field is lost on
// reload.
job::job(const kavrone::any& stored)
    : resource_(stored["resource"].to_string()),
      id_(static_cast<std::uint32_t>(integer_or_zero(stored["id"]))),
      name_(stored["name"].to_string()),
      owner_(stored["owner"].to_string()),
      pages_(integer_or_zero(stored["pages"])),
      state_(static_cast<state_t>(static_cast<std::int32_t>(integer_or_zero(stored["state"])))),
      start_time_(from_seconds(stored["start_time"])),
      end_time_(from_seconds(stored["end_time"])) {}

// The state starts as processing and stays so when the group has no job-state. Each loop runs over
// the attribute's values, so an empty list leaves the field alone and, of several values, the last
// one stays.
job::job(std::string owner, const group_ref& group) : owner_(std::move(owner)), state_(state_t::processing) {
  for (const value& v : group["job-uri"].values()) resource_ = kavrone::uri(v.text);
  for (const value& v : group["job-id"].values()) id_ = static_cast<std::uint32_t>(v.integer());
  // A name sent with a language has its characters in localized.text while text is empty, so the
  // kind decides which member to read.
  for (const value& v : group["job-name"].values()) name_ = v.type() == value::type_t::localized_string ? v.localized.text : v.text;
  for (const value& v : group["job-state"].values()) state_ = static_cast<state_t>(v.integer());
  for (const value& v : group["job-state-reasons"].values()) KLOG_CAT(cat::job, "%", v.text);
}

job::~job() = default;

// The resource is not compared: two jobs that differ only in their URI are equal.
bool operator==(const job& a, const job& b) noexcept {
  return a.id_ == b.id_ && a.name_ == b.name_ && a.owner_ == b.owner_ && a.pages_ == b.pages_ && a.state_ == b.state_ &&
         a.start_time_ == b.start_time_ && a.end_time_ == b.end_time_;
}

// Takes over only the page count and the state; id, name, owner and times stay this job's own.
void job::update_progress(const job& other) {
  pages_ = other.pages_;
  state_ = other.state_;
}

// An out that is already an object keeps its other keys. The state is stored by number, so
// renumbering state_t would change the meaning of objects already stored.
void job::to_any(kavrone::any& out) const {
  if (!out.is_object()) out = kavrone::any::object();
  out["resource"] = resource_.to_string();
  out["id"] = id_;
  out["name"] = name_;
  out["owner"] = owner_;
  out["pages"] = pages_;
  out["start_time"] = to_seconds(start_time_);
  out["end_time"] = to_seconds(end_time_);
  out["state"] = static_cast<std::int32_t>(state_);
}

void job::to_ipp(message& reply) const {
  const group_t group(tags::job_attributes, 0);
  reply.set(group, "job-uri", value(tags::uri, resource_.to_string()));
  // IPP integers and enums are four signed bytes, hence the width of 4 and the cast of the
  // unsigned id; the group constructor casts it back.
  reply.set(group, "job-id", value(tags::integer, static_cast<std::int32_t>(id_), 4));
  reply.set(group, "job-state", value(tags::enum_, static_cast<std::int32_t>(state_), 4));
  reply.set(group, "job-name", value(tags::name, name_));
}

// The constructors cast state numbers straight from storage or the wire, so a state may have no
// enumerator; it then prints nothing.
std::ostream& operator<<(std::ostream& os, job::state_t state) {
  switch (state) {
    case job::state_t::pending: return os << "pending";
    case job::state_t::held: return os << "held";
    case job::state_t::processing: return os << "processing";
    case job::state_t::stopped: return os << "stopped";
    case job::state_t::cancelled: return os << "cancelled";
    case job::state_t::aborted: return os << "aborted";
    case job::state_t::completed: return os << "completed";
  }
  return os;
}

// --- options ---------------------------------------------------------------------------

job::options::options() = default;

// Reads every attribute first, then overwrites a field only where the request gave a usable value,
// so a request with none of them leaves the class defaults.
job::options::options(const message& request) {
  // The document format and job name travel with the operation attributes; the print settings are
  // in the job group.
  const group_ref operation(request, group_t(tags::operation_attributes, 0));
  const group_ref job_group(request, group_t(tags::job_attributes, 0));

  const auto document_format = operation["document-format"].as_string();
  const auto job_name = operation["job-name"].as_string();
  const attribute_ref media_col = job_group["media-col"];
  const auto media_key = media_col["media-key"].as_string();
  // Absent and ill-typed dimensions both become 0, which the test of x and y below takes as no
  // size given.
  const auto number = [](const kavrone::expected<std::int32_t>& v) { return v ? v.get() : 0; };
  // Hundredths of a millimetre, the unit of the media table: A4 arrives as 21000 by 29700.
  const std::int32_t x = number(media_col["media-size"]["x-dimension"].as_integer());
  const std::int32_t y = number(media_col["media-size"]["y-dimension"].as_integer());
  const std::int32_t left = number(media_col["media-left-margin"].as_integer());
  const std::int32_t right = number(media_col["media-right-margin"].as_integer());
  const std::int32_t top = number(media_col["media-top-margin"].as_integer());
  const std::int32_t bottom = number(media_col["media-bottom-margin"].as_integer());
  const auto quality = job_group["print-quality"].as_integer();
  const auto output_mode = job_group["output-mode"].as_string();
  const auto orientation = job_group["orientation-requested"].as_integer();
  const auto sides = job_group["sides"].as_string();
  const auto copies = job_group["copies"].as_integer();
  const auto fidelity = job_group["ipp-attribute-fidelity"].as_integer();
  const values_t ranges = job_group["page-ranges"].values();

  if (present(document_format)) {
    KLOG_CAT(cat::job, "setting document format to %", document_format.get());
    format_ = document_format.get();
  }
  // An empty name counts as absent and cannot replace the default.
  if (present(job_name) && !job_name.get().empty()) {
    KLOG_CAT(cat::job, "job name is '%'", job_name.get());
    set_name(job_name.get());
  }
  KLOG_CAT(cat::job, "width: %, height: %, margin: %,%,%,%", x, y, left, top, right, bottom);
  // The lookup needs both dimensions: a request with only a media-key, or with one side missing,
  // keeps the default media.
  if (x != 0 && y != 0) {
    KLOG_CAT(cat::job, "media width = %, height = %, left margin = %, right margin = %, top margin = %, bottom margin = %",
             x, y, left, right, top, bottom);
    ipp::media found;
    // The key is tried before the sizes: with key iso_a4 and 21590 by 27940 the result is A4, not
    // letter.
    if (ipp::media::find(present(media_key) ? media_key.get() : std::string(), x, y, found)) {
      KLOG_CAT(cat::job, "found media '%' of size width = %, height = %", found.name, found.width, found.height);
      KLOG_CAT(cat::job, "setting media to %", found.name);
      media_ = found;
    } else {
      // The default is what the printer would print on anyway; an empty 0x0 media would
      // reach the printing side as a page of no size.
      KLOG_WARNING("no media specified, using default");
    }
  }
  if (present(quality)) {
    KLOG_CAT(cat::job, "setting print quality to %", quality.get());
    print_quality_ = quality.get();
  }
  if (present(output_mode)) {
    // Only monochrome gives 8; any other mode that is present, such as color, gives 24.
    if (output_mode.get() == "monochrome") {
      KLOG_CAT(cat::job, "setting bpp to 8");
      bpp_ = 8;
    } else {
      KLOG_CAT(cat::job, "setting bpp to 24");
      bpp_ = 24;
    }
  }
  if (present(orientation)) {
    KLOG_CAT(cat::job, "setting orientation to %", orientation.get());
    orientation_ = orientation.get();
  }
  if (present(sides)) {
    // Other keywords, one-sided among them, leave side_ at its default.
    if (sides.get() == "two-sided-long-edge") {
      KLOG_CAT(cat::job, "setting duplex to long edge");
      side_ = side_t::two_sided_long_edge;
    } else if (sides.get() == "two-sided-short-edge") {
      KLOG_CAT(cat::job, "setting duplex to short edge");
      side_ = side_t::two_sided_short_edge;
    }
  }
  if (present(copies)) {
    // Printers advertise copies-supported 1..9999; a count outside it cannot be printed as
    // asked, and 0 or a negative count would print nothing at all.
    if (copies.get() >= min_copies && copies.get() <= max_copies) {
      KLOG_CAT(cat::job, "setting copies to %", copies.get());
      copies_ = copies.get();
    } else {
      KLOG_WARNING("copies % outside %..%, keeping %", copies.get(), min_copies, max_copies, copies_);
    }
  }
  if (present(fidelity)) {
    fit_to_page_ = fidelity.get() != 0;
    KLOG_CAT(cat::job, "setting fit-to-page to %", fit_to_page_ ? "true" : "false");
  }
  // One first/last pair holds one range: 2-5 gives first 2 and last 5, while 1-2 together with 5-6
  // fails the count test and leaves both fields at their defaults. The kind is checked because
  // range stays zero for values of other kinds.
  if (ranges.size() == 1 && ranges.front().type() == value::type_t::range_of_integer) {
    first_page_ = ranges.front().range.lower;
    last_page_ = ranges.front().range.upper;
    KLOG_CAT(cat::job, "setting first page to % and last page to %", first_page_, last_page_);
  }
}

// Mirrors deflate key for key. An entry that is not an integer ends as 0, not as the class
// default. The name is cleaned here as well, since it does not pass through set_name.
job::options::options(const kavrone::any& stored)
    : name_(without_quotes(stored["name"].to_string())),
      format_(stored["format"].to_string()),
      print_quality_(static_cast<std::int32_t>(integer_or_zero(stored["print_quality"]))),
      first_page_(static_cast<std::int32_t>(integer_or_zero(stored["first_page"]))),
      last_page_(static_cast<std::int32_t>(integer_or_zero(stored["last_page"]))),
      bpp_(static_cast<std::uint8_t>(integer_or_zero(stored["bpp"]))),
      orientation_(static_cast<std::int32_t>(integer_or_zero(stored["orientation"]))),
      side_(static_cast<side_t>(static_cast<std::int32_t>(integer_or_zero(stored["side"])))),
      copies_(static_cast<std::int32_t>(integer_or_zero(stored["copies"]))),
      fit_to_page_(stored["fit_to_page"].to_bool()),
      media_(stored["media"]),
      margins_(static_cast<std::int32_t>(integer_or_zero(stored["margins"]["left"])),
               static_cast<std::int32_t>(integer_or_zero(stored["margins"]["top"])),
               static_cast<std::int32_t>(integer_or_zero(stored["margins"]["right"])),
               static_cast<std::int32_t>(integer_or_zero(stored["margins"]["bottom"]))) {}

job::options::~options() = default;

bool operator==(const job::options& a, const job::options& b) noexcept {
  // A ticket is what the client asked for; the margins and the media's sizes are what the
  // table and the printer made of it, so two jobs that differ only there are the same job to
  // the agent, which then skips the update.
  return a.name_ == b.name_ && a.format_ == b.format_ && a.print_quality_ == b.print_quality_ &&
         a.first_page_ == b.first_page_ && a.last_page_ == b.last_page_ && a.bpp_ == b.bpp_ &&
         a.orientation_ == b.orientation_ && a.side_ == b.side_ && a.copies_ == b.copies_ &&
         a.fit_to_page_ == b.fit_to_page_ && a.media_.name == b.media_.name;
}

// The request constructor also sets the name through here, so the replacement of quotes covers
// both paths.
void job::options::set_name(const std::string& name) { name_ = without_quotes(name); }

void job::options::deflate(kavrone::any& out) const {
  if (!out.is_object()) out = kavrone::any::object();
  out["name"] = name_;
  out["format"] = format_;
  out["print_quality"] = print_quality_;
  out["first_page"] = first_page_;
  out["last_page"] = last_page_;
  out["bpp"] = static_cast<std::int32_t>(bpp_);
  out["orientation"] = orientation_;
  // Stored by number, which makes the numbering of side_t part of the stored form.
  out["side"] = static_cast<std::int32_t>(side_);
  out["copies"] = copies_;
  out["fit_to_page"] = fit_to_page_;
  media_.to_any(out["media"]);
  kavrone::any& m = out["margins"];
  // A fresh object replaces whatever margins out held before; m still refers to the entry inside
  // out, so the four sides land there.
  m = kavrone::any::object();
  m["left"] = margins_.left;
  m["top"] = margins_.top;
  m["right"] = margins_.right;
  m["bottom"] = margins_.bottom;
}

}  // namespace ipp
