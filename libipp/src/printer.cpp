// The printer model: its defaults, the catch-all queue printer, the stored forms and the
// printer read from a Get-Printer-Attributes answer.
#include "libipp/printer.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "kavrone/log.h"
#include "kavrone/uuid.h"

namespace ipp {

namespace {

// These readers turn a stored value of the wrong kind into a plain default instead of failing, so
// one odd field does not spoil the whole printer.
std::string text_of(const kavrone::any& v) { return v.to_string(); }
// Anything but an integer reads as 0, including a number kept as text.
std::int64_t integer_of(const kavrone::any& v) { return v.is_integer() ? v.to_int64() : 0; }
std::int32_t int32_of(const kavrone::any& v) { return static_cast<std::int32_t>(integer_of(v)); }
// Only a real boolean true counts: a stored integer 1 reads as false.
bool flag_of(const kavrone::any& v) { return v.is_bool() && v.to_bool(); }
// Stored printers kept "copy" as a boolean once (99 then came back 0): take the integer it
// is written as now, and an old boolean as 1 or 0.
std::int32_t copy_of(const kavrone::any& v) { return v.is_bool() ? (v.to_bool() ? 1 : 0) : int32_of(v); }

// Element i below size(): an array's elements, a string's "elements" (null) for each byte,
// as older readers counted them.
void refill(std::vector<std::int32_t>& out, const kavrone::any& list) {
  out.clear();
  const std::size_t count = list.size();
  out.reserve(count);
  // Elements that are no integers become 0 and keep their place, so a three-byte string gives
  // three zeros.
  for (std::size_t i = 0; i < count; ++i) out.push_back(int32_of(list[i]));
}

void refill_texts(std::vector<std::string>& out, const kavrone::any& list) {
  out.clear();
  // Unlike refill(), anything but an array leaves the list empty.
  if (!list.is_array()) return;
  for (const auto& element : list) out.push_back(element.to_string());
}

kavrone::any int_array(const std::vector<std::int32_t>& values) {
  // Starting from an array makes an empty vector come out as an empty array, not as a null.
  kavrone::any out = kavrone::any::array();
  for (auto v : values) out.push_back(v);
  return out;
}

// Changes only A to Z and ignores the locale, so the bytes of UTF-8 characters beyond ASCII pass
// through unchanged.
std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

struct reason_entry {
  std::uint32_t bit;
  const char* display;
};
// Rows are compared with the whole reasons mask, so their order does not matter. A reason without
// a row here is shown as "Unknown".
constexpr reason_entry reason_texts[] = {
    {printer::other, "Unspecified"},
    {printer::cover_open, "Cover Open"},
    {printer::input_tray_missing, "Input Tray Missing"},
    {printer::marker_supply_empty_warning, "Marker Supply Empty"},
    {printer::marker_supply_low_report, "Marker Supply Low"},
    {printer::marker_waste_almost_full_report, "Marker Waste Almost Full"},
    {printer::marker_waste_full_warning, "Marker Waste Full"},
    {printer::media_empty_warning, "Media Empty"},
    {printer::media_jam_warning, "Media Jam"},
    {printer::media_low_report, "Media Low"},
    {printer::media_needed_report, "Media Needed"},
    {printer::offline, "Offline"},
    {printer::paused, "Paused"},
    {printer::spool_area_full, "Spool Area Full"},
    {printer::toner_empty_warning, "Toner Empty"},
    {printer::toner_low_report, "Toner Low"},
};

// Used as the ready list of printers that are set up here and have no device to ask.
std::vector<std::string> media_names() {
  std::vector<std::string> names;
  for (const auto& m : media::all()) names.push_back(m.name);
  return names;
}

}  // namespace

// The first entry doubles as the default format in the default constructor and in inflate(), so
// reordering the list changes that default.
const std::vector<std::string>& document_formats() {
  static const std::vector<std::string> formats = {"application/pdf", "image/jpeg", "image/png", "image/urf"};
  return formats;
}

// Fragments that is_virtual() looks for inside make_and_model, with case as written. The space at
// the end of some entries is part of the match: such a name is found only when a space follows it.
const std::vector<std::string>& virtual_printer_drivers() {
  static const std::vector<std::string> drivers = {
      "1-Step RoboPDF",
      "Acrobat Distiller",
      "Acrobat PDFWriter",
      "Adobe PDF Converter",
      "AdobePS Acrobat Distiller",
      "Amyuni Document Converter",
      "Autodesk DWF Writer",
      "Brother PC-FAX",
      "Bullzip PDF",
      "CC PDF Virtual Printer",
      "CUSTPDF Writer",
      "CutePDF Writer",
      "deskPDF",
      "doPDF ",
      "DocuCom PDF Driver",
      "eCopy PaperWorks Printer",
      "easyPDF ",
      "eFax ",
      "Foxit PDF",
      "Foxit PhantomPDF",
      "FoxTab PDF",
      "Gaaiho PDF",
      "Hancom PDF",
      "hpfax",
      "LAN-Fax F3",
      "Lexmark Universal Fax",
      "LogMeIn Printer Driver",
      "MacromediaFlashPaper",
      "Microsoft Office Document Image Writer",
      "Microsoft Office Live Meeting 2007 Document Writer Driver",
      "Microsoft Office Live Meeting Document Writer Driver",
      "Microsoft Print To PDF",
      "Microsoft Shared Fax Driver",
      "Microsoft XPS Document Writer",
      "Moyea PDF",
      "MS Publisher Color Printer",
      "MS Publisher Imagesetter",
      "Nitro PDF",
      "Nitro Reader",
      "novaPDF",
      "Nuance Image Printer Driver",
      "PageManager PDF Writer",
      "Panafax Desktop Driver",
      "PDF Complete Converter",
      "PDF Converter Elite",
      "PDF reDirect Pro",
      "PDF Suite",
      "PDF Writer - bioPDF",
      "PDF-XChange",
      "PDF995 Printer Driver",
      "PDFConverter",
      "PDFCreator",
      "pdfFactory",
      "PDFill Writer",
      "PDFLite Virtual Printer",
      "PDF-Pro Free",
      "PrimoPDF",
      "Procomm Plus Fax Driver",
      "RingCentral Internet Fax",
      "ScanSoft PDF",
      "Send to Kindle",
      "Send To Microsoft OneNote",
      "Send To Neat",
      "SMART Print Capture Driver",
      "SMART Notebook Document Writer",
      "Smart PDF",
      "SmartSoft PDF Printer",
      "Snagit ",
      "Soda PDF Driver",
      "Solid PDF Creator",
      "TinyPDF",
      "TP Output Gateway",
      "Virtual PDF Printer",
      "Visage PDF",
      "WebEx Document Loader",
      "Win2PDF",
  };
  return drivers;
}

std::string rfc4122_text(const std::uint8_t (&bytes)[16]) {
  static constexpr char digits[] = "0123456789abcdef";
  std::uint8_t b[16];
  std::copy(std::begin(bytes), std::end(bytes), b);
  // The top four bits become 4, the version for random UUIDs: 0xAB turns into 0x4B. This works on
  // a copy, as the caller's bytes are const.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  // The top two bits become binary 10, the RFC 4122 variant: 0xFF turns into 0xBF.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, which with the
    // 32 digits makes the 36 characters reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[b[i] >> 4]);
    out.push_back(digits[b[i] & 0x0F]);
  }
  return out;
}

// ---- printer::marker -------------------------------------------------------------------

printer::marker::marker(std::string name, std::string type, std::string color, std::int64_t high_level,
                        std::int64_t low_level, std::int64_t level)
    : name(std::move(name)),
      type(std::move(type)),
      color(std::move(color)),
      high_level(high_level),
      low_level(low_level),
      level(level) {}

// Reads the keys that to_any() writes, so a key renamed in one must be renamed in the other. A
// level that is missing or no integer becomes 0.
printer::marker::marker(const kavrone::any& from)
    : name(text_of(from["name"])),
      type(text_of(from["type"])),
      color(text_of(from["color"])),
      high_level(integer_of(from["high_level"])),
      low_level(integer_of(from["low_level"])),
      level(integer_of(from["level"])) {}

kavrone::any printer::marker::to_any() const {
  kavrone::any out = kavrone::any::object();
  out["name"] = name;
  out["type"] = type;
  out["color"] = color;
  out["high_level"] = high_level;
  out["low_level"] = low_level;
  out["level"] = level;
  return out;
}

// ---- construction ----------------------------------------------------------------------

printer::printer() {
  // Each default-constructed printer draws a new identity, so two of them differ in uuid,
  // resource, name and info.
  const kavrone::uuid fresh;
  std::uint8_t bytes[16];
  std::copy(fresh.bytes().begin(), fresh.bytes().end(), bytes);
  // One text serves all four identity fields below. It must be computed once, and its version and
  // variant bits may differ from the bytes drawn.
  const std::string id = rfc4122_text(bytes);
  uuid = "urn:uuid:" + id;
  resource = kavrone::uri("ipp://127.0.0.1/printer/" + id);
  name = id;
  info = id;
  make_and_model = "Olvane Dummy Printer";
  // The ipp:: qualifier is needed here and for media below: inside the class the plain names mean
  // the members.
  document_format = ipp::document_formats().front();
  document_formats = ipp::document_formats();
  bpp = 24;
  copy = 99;
  media_default = ipp::media::letter().name;
  media_ready = media_names();
  media = ipp::media::all();
}

// Members that inflate() does not set keep their initial values, for instance make_and_model when
// neither of its keys is stored.
printer::printer(const kavrone::any& stored) { inflate(stored); }

// Members are copied one by one, so a new member has to be added here or assignment silently
// leaves the target's old value.
printer& printer::operator=(const printer& other) {
  if (this == &other) return *this;
  // The document formats stay the target's: they describe what this side converts.
  resource = other.resource;
  name = other.name;
  info = other.info;
  uuid = other.uuid;
  kind = other.kind;
  page_count = other.page_count;
  markers = other.markers;
  note = other.note;
  make_and_model = other.make_and_model;
  device_id = other.device_id;
  quality_default = other.quality_default;
  quality_supported = other.quality_supported;
  orientation_default = other.orientation_default;
  orientation_supported = other.orientation_supported;
  side_default = other.side_default;
  side_supported = other.side_supported;
  bpp = other.bpp;
  copy = other.copy;
  media_default = other.media_default;
  media_ready = other.media_ready;
  media = other.media;
  secure = other.secure;
  strict = other.strict;
  release = other.release;
  state = other.state;
  reasons = other.reasons;
  return *this;
}

// Built on the first call and shared from then on; C++ makes that initialization run once even
// with several threads. Callers get a const reference and must copy it to change anything.
const printer& printer::vesper_queue() {
  static const printer queue = [] {
    printer p{defaults_tag{}};
    p.resource = kavrone::uri("ipp://127.0.0.1/printer/__vesper_queue");
    // A fixed uuid gives this queue the same identity in each run, unlike the random one of a
    // default-constructed printer.
    p.uuid = "urn:uuid:2ef06bcb-a7da-4154-b142-8cf10e33964a";
    p.name = "__vesper_queue";
    p.info = "Vesper Queue";
    p.make_and_model = "Olvane VesperQ 2000";
    p.bpp = 24;
    p.copy = 99;
    p.media_default = ipp::media::letter().name;
    p.media_ready = media_names();
    p.media = ipp::media::all();
    return p;
  }();
  return queue;
}

// ---- stored forms ----------------------------------------------------------------------

void printer::to_any(kavrone::any& out) const {
  // An object passed in keeps its other keys, so a caller can store fields of its own beside
  // these; any other kind of value is replaced.
  if (!out.is_object()) out = kavrone::any::object();
  out["resource"] = resource.to_string();
  out["name"] = name;
  out["info"] = info;
  out["uuid"] = uuid;
  out["kind"] = kind;
  out["note"] = note;
  out["make_and_model"] = make_and_model;
  out["device_id"] = device_id;
  out["page_count"] = page_count;
  kavrone::any list = kavrone::any::array();
  for (const auto& m : markers) list.push_back(m.to_any());
  // The list is assigned whole, so markers from an earlier call with the same object do not pile
  // up.
  out["markers"] = std::move(list);
  out["bpp"] = bpp;
  out["copy"] = copy;
  out["quality_default"] = quality_default;
  out["quality_supported"] = int_array(quality_supported);
  out["orientation_default"] = orientation_default;
  out["orientation_supported"] = int_array(orientation_supported);
  out["side_default"] = side_default;
  out["side_supported"] = int_array(side_supported);
  // Without a default the key is not written, so a fresh object simply lacks it.
  if (!media_default.empty()) out["media_default"] = media_default;
  kavrone::any ready = kavrone::any::array();
  for (const auto& m : media_ready) ready.push_back(m);
  out["media_ready"] = std::move(ready);
  out["state"] = state;
  out["reasons"] = reasons;
  out["secure"] = secure;
  out["strict"] = strict;
  out["release"] = release;
}

kavrone::any printer::to_any() const {
  // Starts as no object, which the overload above turns into one.
  kavrone::any out;
  to_any(out);
  return out;
}

// Reads back what to_any() wrote and overwrites nearly all fields: a number that is missing or of
// the wrong kind becomes 0 and a flag false, whatever the printer held before.
void printer::inflate(const kavrone::any& v) {
  resource = kavrone::uri(text_of(v["resource"]));
  uuid = text_of(v["uuid"]);
  name = text_of(v["name"]);
  info = text_of(v["info"]);
  kind = int32_of(v["kind"]);
  note = text_of(v["note"]);
  // Both spellings are accepted and the hyphenated one wins if both are present. With neither, the
  // current text stays, unlike the other texts here.
  if (v.is_member("make-and-model")) {
    make_and_model = text_of(v["make-and-model"]);
  } else if (v.is_member("make_and_model")) {
    make_and_model = text_of(v["make_and_model"]);
  }
  device_id = text_of(v["device_id"]);
  // All 64 bits: a busy printer passes 2^32 pages in its life.
  page_count = static_cast<std::uint64_t>(integer_of(v["page_count"]));
  // Cleared first, so inflating the same printer twice does not double its markers.
  markers.clear();
  const kavrone::any& stored_markers = v["markers"];
  for (std::size_t i = 0; i < stored_markers.size(); ++i) markers.emplace_back(stored_markers[i]);
  bpp = int32_of(v["bpp"]);
  copy = copy_of(v["copy"]);
  quality_default = int32_of(v["quality_default"]);
  refill(quality_supported, v["quality_supported"]);
  orientation_default = int32_of(v["orientation_default"]);
  refill(orientation_supported, v["orientation_supported"]);
  side_default = int32_of(v["side_default"]);
  refill(side_supported, v["side_supported"]);
  // Formats are not part of the stored form; they come from this library's list each time.
  document_format = ipp::document_formats().front();
  document_formats = ipp::document_formats();
  media_default = text_of(v["media_default"]);
  refill_texts(media_ready, v["media_ready"]);
  // The stored form has no media list either, so the full catalogue is used whatever media_ready
  // names.
  media = ipp::media::all();
  state = int32_of(v["state"]);
  // Read as 64 bits and then cut to the 32 of the mask, so a stored mask with its highest bit set
  // keeps it.
  reasons = static_cast<std::uint32_t>(integer_of(v["reasons"]));
  secure = flag_of(v["secure"]);
  strict = flag_of(v["strict"]);
  release = flag_of(v["release"]);
}

// Takes the "printer-" keys of an IPP-style object. Page count, markers, release and the document
// formats are not read and keep their values; the fields below are overwritten even when their key
// is absent.
void printer::from_ipp_any(const kavrone::any& v) {
  resource = kavrone::uri(text_of(v["printer-uri"]));
  uuid = text_of(v["printer-uuid"]);
  name = text_of(v["printer-name"]);
  info = text_of(v["printer-info"]);
  kind = int32_of(v["printer-kind"]);
  note = text_of(v["printer-note"]);
  make_and_model = text_of(v["printer-make-and-model"]);
  device_id = text_of(v["printer-device-id"]);
  bpp = int32_of(v["printer-bpp"]);
  copy = copy_of(v["printer-copy"]);
  quality_default = int32_of(v["printer-quality-default"]);
  refill(quality_supported, v["printer-quality-supported"]);
  orientation_default = int32_of(v["printer-orientation-default"]);
  refill(orientation_supported, v["printer-orientation-supported"]);
  side_default = int32_of(v["printer-side-default"]);
  refill(side_supported, v["printer-side-supported"]);
  media_default = text_of(v["printer-media-default"]);
  refill_texts(media_ready, v["printer-media-ready"]);
  // Here the media come from the object, where inflate() takes the full catalogue. If
  // "printer-media" is no array, the list stays empty.
  media.clear();
  const kavrone::any& stored_media = v["printer-media"];
  if (stored_media.is_array()) {
    for (const auto& m : stored_media) media.emplace_back(m);
  }
  state = int32_of(v["printer-state"]);
  reasons = static_cast<std::uint32_t>(integer_of(v["printer-reasons"]));
  secure = flag_of(v["printer-secure"]);
  strict = flag_of(v["printer-strict"]);
}

// ---- other operations ------------------------------------------------------------------

bool printer::is_virtual() const {
  for (const auto& driver : virtual_printer_drivers()) {
    if (make_and_model.find(driver) != std::string::npos) return true;
  }
  return false;
}

std::string printer::reasons_to_string() const {
  if (reasons == 0) return "Online";
  for (const auto& r : reason_texts) {
    // The whole mask must equal a row: paused alone gives "Paused", but paused together with
    // offline gives "Unknown".
    if (reasons == r.bit) return r.display;
  }
  return "Unknown";
}

// ---- from a Get-Printer-Attributes answer ----------------------------------------------

printer::printer(const kavrone::uri& resource_, const message& answer, const group_t& group)
    : resource(resource_), quality_supported(), orientation_supported(), side_supported() {
  // The explicit return type avoids copying the list. An absent attribute gives an empty one, so
  // the loops below do not run and the member keeps its default.
  const auto values = [&](std::string_view attribute) -> const values_t& { return answer.attribute(group, attribute); };
  // The string payload of char-string values; other kinds read as empty.
  const auto text = [](const value& v) { return v.type() == value::type_t::char_string ? v.text : std::string(); };

  // Attributes expected to have one value are read with a loop too: none leaves the member alone,
  // and of several the last one wins.
  for (const auto& v : values("printer-state")) state = v.integer();
  for (const auto& v : values("printer-state-reasons")) {
    // Only this exact keyword sets a bit; other state reasons are passed over.
    if (text(v) == "offline") reasons |= offline;
  }
  for (const auto& v : values("printer-device-id")) device_id = text(v);
  for (const auto& v : values("printer-uuid")) uuid = text(v);

  // The six marker attributes are parallel lists: entry i of each describes supply i.
  const values_t& names = values("marker-names");
  const values_t& colors = values("marker-colors");
  const values_t& types = values("marker-types");
  const values_t& highs = values("marker-high-levels");
  const values_t& lows = values("marker-low-levels");
  const values_t& levels = values("marker-levels");
  // The shortest list decides, so no index runs past an end. Four names with three colors give
  // three markers, and one missing attribute gives none.
  const std::size_t count =
      std::min({names.size(), colors.size(), types.size(), highs.size(), lows.size(), levels.size()});
  for (std::size_t i = 0; i < count; ++i) {
    // Lower case first, so "#FFFFFF" and "#ffffff" both meet the test below. The name is checked
    // as well, so a supply that is really white keeps its color.
    std::string color = lower_ascii(text(colors[i]));
    // Some printers report their black supplies as white.
    if (color == "#ffffff" && lower_ascii(text(names[i])).find("black") != std::string::npos) color = "#000000";
    markers.emplace_back(text(names[i]), text(types[i]), std::move(color), highs[i].integer(), lows[i].integer(),
                         levels[i].integer());
  }

  // Color gives 24 bits per pixel and monochrome 8. If the attribute yields no integer, bpp stays
  // as it was.
  if (const auto colour = as_integer(values("color-supported"))) bpp = colour.get() != 0 ? 24 : 8;

  for (const auto& v : values("media-default")) media_default = text(v);
  // Drops any initial entries, so the list holds only what this printer reports.
  media_ready.clear();
  for (const auto& v : values("media-ready")) media_ready.push_back(text(v));
  // A printer that reports no ready media is taken to have its default loaded, so the list is
  // empty only if that is unknown too.
  if (media_ready.empty() && !media_default.empty()) media_ready.push_back(media_default);
  media.clear();
  for (const auto& v : values("media-supported")) {
    // Standard media names come as keywords; values with another tag are not looked up.
    if (v.tag != tags::keyword) continue;
    ipp::media found;
    // Names the media lookup does not know are skipped, so the list can be shorter than the
    // printer's own.
    if (!media_by_name(v.text, found)) continue;
    // Compares the name found, not the keyword sent, so two keywords that lead to the same medium
    // make one entry.
    const bool known = std::any_of(media.begin(), media.end(), [&](const ipp::media& m) { return m.name == found.name; });
    if (!known) media.push_back(std::move(found));
  }

  for (const auto& v : values("print-quality-default")) quality_default = v.integer();
  for (const auto& v : values("print-quality-supported")) quality_supported.push_back(v.integer());
  for (const auto& v : values("orientation-requested-default")) orientation_default = v.integer();
  // 3 is portrait in IPP's orientation-requested values, which start at 3; a 0 therefore means
  // that no usable default was given.
  if (orientation_default == 0) orientation_default = 3;
  for (const auto& v : values("orientation-requested-supported")) orientation_supported.push_back(v.integer());

  // Maps the sides keywords to this class's codes. -1 marks an unknown keyword, which works
  // because callers accept only codes from 0 up.
  const auto side_code = [&](const value& v) -> std::int32_t {
    const std::string keyword = text(v);
    if (keyword == "one-sided") return one_sided;
    if (keyword == "two-sided-long-edge") return two_sided_long_edge;
    if (keyword == "two-sided-short-edge") return two_sided_short_edge;
    return -1;
  };
  for (const auto& v : values("sides-default")) {
    // An unknown keyword leaves the default untouched instead of storing -1.
    if (const auto code = side_code(v); code >= 0) side_default = code;
  }
  for (const auto& v : values("sides-supported")) {
    const auto code = side_code(v);
    // Unknown and repeated keywords are dropped: "one-sided", an unknown word and "one-sided"
    // again leave a single entry, in the printer's order.
    if (code >= 0 && std::find(side_supported.begin(), side_supported.end(), code) == side_supported.end()) {
      side_supported.push_back(code);
    }
  }

  for (const auto& v : values("document-format-default")) document_format = text(v);
  for (const auto& v : values("document-format-supported")) document_formats.push_back(text(v));
  // The printer's location is what this model keeps as its note.
  for (const auto& v : values("printer-location")) note = text(v);
  for (const auto& v : values("printer-make-and-model")) make_and_model = text(v);
  for (const auto& v : values("printer-name")) name = text(v);
  for (const auto& v : values("printer-info")) info = text(v);

  bool user = false;
  bool password = false;
  for (const auto& v : values("auth-info-required")) {
    // Or-ing with the earlier result keeps a hit once found, so the keywords may come in either
    // order and among others.
    user = user || text(v) == "username";
    password = password || text(v) == "password";
  }
  // Both are required: a printer that asks only for a user name does not become secure here.
  if (user && password) secure = true;
  for (const auto& v : values("auth-info-strict")) strict = v.integer() != 0;
}

// Returns the first medium that fits by name or by size, so an earlier size match beats a later
// name match. The result is a copy and does not depend on the printer's list afterwards.
media printer::media_by_size(std::string name_fragment, std::int32_t width, std::int32_t height, bool points) const {
  // Only the fragment is lowered, so a name match relies on the media names being lower case.
  const std::string wanted = lower_ascii(name_fragment);
  for (const auto& m : media) {
    // Widened to 64 bits so that the subtraction below cannot overflow, even for extreme requested
    // sizes.
    const std::int64_t w = points ? m.width_points : m.width;
    const std::int64_t h = points ? m.height_points : m.height;
    // An empty fragment is found in any string, so without this test the first medium would always
    // match.
    const bool by_name = !wanted.empty() && m.name.find(wanted) != std::string::npos;
    // One unit of slack absorbs rounding between units: 612 by 792 also matches 611 by 793, but
    // not 610 by 792. Width and height are not swapped, so 792 by 612 does not match by size.
    if (by_name || (std::llabs(w - width) <= 1 && std::llabs(h - height) <= 1)) return m;
  }
  // Letter is returned even if this printer does not list it, so a caller that needs supported
  // media must check the result.
  const ipp::media& fallback = ipp::media::letter();
  if (kavrone::log::level() >= kavrone::log::warning) {
    KLOG_WARNING("unable to match media '%' (%x%). Using default '%'", name_fragment, width, height, fallback.name);
  }
  return fallback;
}

// Compares with width and height as the media store them; the points variant below uses
// width_points and height_points. The size must be in the unit of the function called.
media printer::media_by_size_in_100mm(std::string name_fragment, std::int32_t width, std::int32_t height) const {
  return media_by_size(std::move(name_fragment), width, height, false);
}

media printer::media_by_size_in_points(std::string name_fragment, std::int32_t width, std::int32_t height) const {
  return media_by_size(std::move(name_fragment), width, height, true);
}

}  // namespace ipp
