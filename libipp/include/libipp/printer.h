#pragma once
// One shared printer as the IPP library describes it: identity, make and model, supply
// markers, capabilities and state. The agent keeps one inside each printer service object
// (the stored form below), the IPP server answers Get-Printer-Attributes from it, the agent
// advertises it with its DNS-SD TXT record, and the helper reads one from a printer's own
// Get-Printer-Attributes answer.
//
//   ipp::printer p(ipp::printer::vesper_queue());
//   p.to_ipp(kavrone::uri("ipp://host:9631/printer/x"), request, response);
//   kavrone::buffer txt = p.txt_record(kavrone::uri("ipp://host:9631/printer/x"));
//
// A plain value, copied freely. Run-loop thread only; the constant tables are built on first
// use, thread-safely, and never change.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/buffer.h"
#include "kavrone/uri.h"
#include "libipp/media.h"
#include "libipp/message.h"
#include "libipp/value.h"

namespace ipp {

// The formats every printer made here or read from its stored form supports, the first
// being its default: application/pdf, image/jpeg, image/png, image/urf.
const std::vector<std::string>& document_formats();
// Make-and-model fragments (case-sensitive; some end in a blank that must occur too) of
// drivers that print to a file, a fax or an application rather than on paper.
const std::vector<std::string>& virtual_printer_drivers();
// The 79 printer attributes Get-Printer-Attributes answers, keyword to index.
const std::unordered_map<std::string_view, std::size_t>& printer_attributes();
// The media-type keywords of media-col-database, in their order.
const std::vector<std::string>& media_types();
// The URF capabilities of the TXT record without and with duplex.
inline constexpr std::string_view urf_simplex = "W8,SRGB24,CP255,RS300-600";
inline constexpr std::string_view urf_duplex = "W8,DM3,SRGB24,CP255,RS300-600";

// A 16-byte identifier in RFC 4122's text layout (8-4-4-4-12 lower-case hexadecimal) with
// the version 4 and variant bits set, as IPP printer-uuid and DNS-SD peers expect it.
std::string rfc4122_text(const std::uint8_t (&bytes)[16]);

class printer {
public:
  // printer-state-reasons as bits.
  enum reason_t : std::uint32_t {
    other = 0x0001,
    cover_open = 0x0002,
    input_tray_missing = 0x0004,
    marker_supply_empty_warning = 0x0008,
    marker_supply_low_report = 0x0010,
    marker_waste_almost_full_report = 0x0020,
    marker_waste_full_warning = 0x0040,
    media_empty_warning = 0x0080,
    media_jam_warning = 0x0100,
    media_low_report = 0x0200,
    media_needed_report = 0x0400,
    offline = 0x0800,
    paused = 0x1000,
    spool_area_full = 0x2000,
    toner_empty_warning = 0x4000,
    toner_low_report = 0x8000,
  };

  // Sides codes.
  static constexpr std::int32_t one_sided = 0;
  static constexpr std::int32_t two_sided_long_edge = 1;
  static constexpr std::int32_t two_sided_short_edge = 2;

  // One supply (toner, ink); levels in percent, negative as IPP defines them.
  struct marker {
    std::string name;
    std::string type;
    std::string color;
    std::int64_t high_level = 0;
    std::int64_t low_level = 0;
    std::int64_t level = 0;

    marker() = default;
    marker(std::string name, std::string type, std::string color, std::int64_t high_level,
           std::int64_t low_level, std::int64_t level);
    // "name", "type", "color" as text, the levels when integers (else 0).
    explicit marker(const kavrone::any& from);
    kavrone::any to_any() const;
    friend bool operator==(const marker&, const marker&) = default;
  };

  // A placeholder with a fresh identity: a random RFC 4122 uuid names it, its URI is
  // ipp://127.0.0.1/printer/<uuid>, colour, the four formats and the whole media table.
  printer();
  // The field defaults (no identity, no media), then inflate(stored).
  explicit printer(const kavrone::any& stored);
  // The printer a Get-Printer-Attributes answer describes, from the attributes of `group`.
  // Attributes of an unexpected syntax read as empty texts or 0; nothing fails.
  printer(const kavrone::uri& resource, const message& answer,
          const group_t& group = group_t(tags::printer_attributes, 0));
  printer(const printer&) = default;
  printer(printer&&) = default;
  // Every field but document_format and document_formats, which stay the target's.
  printer& operator=(const printer& other);
  ~printer() = default;

  // The process-wide catch-all queue printer ("__vesper_queue").
  static const printer& vesper_queue();

  // ---- stored form ----
  // Fills `out` (made an object) with the stored members; document formats and media are
  // not stored.
  void to_any(kavrone::any& out) const;
  kavrone::any to_any() const;
  // Reads every stored member back over the fields; a missing or mistyped member gives the
  // empty or zero value, except the make and model, which keeps its value. "copy" is read
  // as the integer it is stored as (a boolean of older data as 1 or 0). Document formats
  // become the four constant ones and media the whole table.
  void inflate(const kavrone::any& stored);
  // Reads the older stored form keyed by "printer-uri", "printer-name" ... over the fields.
  void from_ipp_any(const kavrone::any& stored);

  // Whether make_and_model names a driver of virtual_printer_drivers().
  bool is_virtual() const;
  // The display text of the one reason set, "Online" for none, "Unknown" for several.
  std::string reasons_to_string() const;

  // ---- what clients see ----
  // Adds the printer attributes the request's requested-attributes select (every one when
  // it names none; "all", "printer-description" and "job-template" select their groups)
  // to the response's printer-attributes group, each replacing what it had. `addressed` is
  // the URI by which the client reached the printer.
  void to_ipp(const kavrone::uri& addressed, const message& request, message& response) const;
  // The same answer with each attribute as encoded records shared with earlier answers
  // (message::set_encoded): for a response that is sent rather than read. Answers are kept
  // per printer content and addressed URI, so a printer changed in any field that the
  // answer shows gets a new one.
  void to_ipp_shared(const kavrone::uri& addressed, const message& request, message& response) const;
  // A media-col collection with media-key, media-size, the four margins and media-type.
  collection_t make_media_col(const std::string& name, const std::string& type, std::int32_t x, std::int32_t y,
                              std::int32_t margin) const;
  // The same without media-key and media-type.
  collection_t make_media_col(std::int32_t x, std::int32_t y, std::int32_t margin) const;
  // The table media a name stands for: a table name exactly, else the first size word
  // ("letter", "legal", "a3" ... "env10", "envdl") it contains, any case. False, `found`
  // untouched, when it stands for none. The printer's own media are not consulted.
  bool media_by_name(std::string name, ipp::media& found) const;
  // The DNS-SD TXT record's data for the printer advertised under `advertised`.
  kavrone::buffer txt_record(const kavrone::uri& advertised) const;

  // The first of the printer's media whose name contains `name` (any case; an empty name
  // matches none) or whose size is within one unit; letter, with a WARNING, when none does.
  ipp::media media_by_size_in_100mm(std::string name, std::int32_t width, std::int32_t height) const;
  ipp::media media_by_size_in_points(std::string name, std::int32_t width, std::int32_t height) const;

  bool is_color() const noexcept { return bpp > 8; }
  bool is_duplex() const noexcept { return side_supported.size() > 1; }

  kavrone::uri resource;
  std::string name;
  std::string info;
  std::string uuid;
  std::int32_t kind = 1;
  std::uint64_t page_count = 0;
  std::vector<marker> markers;
  // printer-location.
  std::string note;
  std::string make_and_model;
  std::string device_id;
  std::string document_format;
  std::vector<std::string> document_formats;
  std::int32_t quality_default = 4;
  std::vector<std::int32_t> quality_supported{3, 4, 5};
  std::int32_t orientation_default = 3;
  std::vector<std::int32_t> orientation_supported{3, 4};
  std::int32_t side_default = one_sided;
  std::vector<std::int32_t> side_supported{one_sided, two_sided_short_edge, two_sided_long_edge};
  // 8 monochrome, 24 colour.
  std::int32_t bpp = 8;
  // Kept as data; nothing behaves by it.
  std::int32_t copy = 1;
  std::string media_default;
  std::vector<std::string> media_ready;
  std::vector<ipp::media> media;
  bool secure = false;
  bool strict = false;
  bool release = false;
  // 3 idle, 4 processing, 5 stopped.
  std::int32_t state = 3;
  std::uint32_t reasons = 0;

private:
  struct defaults_tag {};
  explicit printer(defaults_tag) {}
  ipp::media media_by_size(std::string name, std::int32_t width, std::int32_t height, bool points) const;
  // One attribute of the Get-Printer-Attributes answer, by its index in printer_attributes();
  // no values when the printer does not answer it.
  values_t describe(std::size_t index, const std::string& uri_text) const;
  friend class description_cache;
};

}  // namespace ipp
