// What clients see of a printer: its Get-Printer-Attributes answer with the media
// collections, the media look-up by name, and its DNS-SD TXT record.
#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <memory>

#include "kavrone/log.h"
#include "libdns/txt.h"
#include "libipp/log_categories.h"
#include "libipp/printer.h"
#include "value_internal.h"

namespace ipp {

namespace {

// An attribute's position here is its index everywhere else: the case labels in describe, the bits
// of a selection and the slots of a cached description. Both to_ipp functions walk the indexes
// upwards, so this order is also the order in which attributes are put into the response.
constexpr const char* attribute_names[] = {
    "printer-state",
    "printer-state-reasons",
    "printer-up-time",
    "printer-uuid",
    "queued-job-count",
    "urf-supported",
    "auth-info-required",
    "charset-configured",
    "charset-supported",
    "color-supported",
    "compression-supported",
    "copies-default",
    "copies-supported",
    "document-format-default",
    "document-format-supported",
    "finishings-default",
    "finishings-supported",
    "generated-natural-language-supported",
    "ipp-versions-supported",
    "job-creation-attributes-supported",
    "job-k-octets-supported",
    "job-priority-default",
    "job-priority-supported",
    "job-sheets-default",
    "job-sheets-supported",
    "jpeg-k-octets-supported",
    "jpeg-x-dimension-supported",
    "jpeg-y-dimension-supported",
    "landscape-orientation-requested-preferred",
    "media-col-database",
    "media-col-default",
    "media-col-ready",
    "media-col-supported",
    "media-default",
    "media-bottom-margin-supported",
    "media-left-margin-supported",
    "media-right-margin-supported",
    "media-ready",
    "media-supported",
    "media-top-margin-supported",
    "multiple-document-handling-supported",
    "multiple-document-jobs-supported",
    "natural-language-configured",
    "number-up-default",
    "number-up-supported",
    "operations-supported",
    "orientation-requested-default",
    "orientation-requested-supported",
    "output-bin-default",
    "output-bin-supported",
    "pages-per-minute",
    "pages-per-minute-color",
    "pdf-k-octets-supported",
    "pdl-override-supported",
    "print-quality-default",
    "print-quality-supported",
    "printer-device-id",
    "printer-is-accepting-jobs",
    "printer-info",
    "printer-location",
    "printer-make-and-model",
    "printer-more-info",
    "printer-name",
    "printer-resolution-default",
    "printer-resolution-supported",
    "printer-uri",
    "printer-uri-supported",
    "sides-default",
    "sides-supported",
    "uri-authentication-supported",
    "uri-security-supported",
    "which-jobs-supported",
    "auth-info-strict",
    "marker-colors",
    "marker-names",
    "marker-types",
    "marker-high-levels",
    "marker-low-levels",
    "marker-levels",
};
constexpr std::size_t attribute_count = std::size(attribute_names);
// Adding or removing a name shifts the indexes after it, and this stops the build until the count
// is looked at again. It does not notice two names swapped, so describe's case labels have to be
// checked by hand after any reordering.
static_assert(attribute_count == 79);
using selection_t = std::bitset<attribute_count>;

// RFC 8011 5.2's Job Template attributes as Printer attributes ("xxx-default",
// "xxx-supported", "xxx-ready"), with PWG 5100's media-col and output-bin among them.
// Everything else this printer answers is a Printer Description attribute.
const selection_t& job_template_selection() {
  // Built on first use, which also builds the name table it depends on, so neither relies on the
  // order in which static objects are initialised. The 32 names below leave 47 of the 79
  // attributes to the printer-description group.
  static const selection_t selection = [] {
    selection_t s;
    constexpr const char* members[] = {
        "copies-default",
        "copies-supported",
        "finishings-default",
        "finishings-supported",
        "job-priority-default",
        "job-priority-supported",
        "job-sheets-default",
        "job-sheets-supported",
        "media-col-database",
        "media-col-default",
        "media-col-ready",
        "media-col-supported",
        "media-default",
        "media-bottom-margin-supported",
        "media-left-margin-supported",
        "media-right-margin-supported",
        "media-top-margin-supported",
        "media-ready",
        "media-supported",
        "multiple-document-handling-supported",
        "number-up-default",
        "number-up-supported",
        "orientation-requested-default",
        "orientation-requested-supported",
        "output-bin-default",
        "output-bin-supported",
        "print-quality-default",
        "print-quality-supported",
        "printer-resolution-default",
        "printer-resolution-supported",
        "sides-default",
        "sides-supported",
    };
    // The look-up uses at, so a name below that is missing from attribute_names throws
    // std::out_of_range when the selection is first built, rather than dropping out of the group
    // unseen.
    for (const char* name : members) s.set(printer_attributes().at(name));
    return s;
  }();
  return selection;
}

// The position is the bit number in printer::reasons: a value of 6 has bits 1 and 2 set and
// answers cover-open and input-tray-missing. A keyword inserted in the middle would change the
// meaning of every bit after it.
constexpr const char* reason_keywords[] = {
    "other",
    "cover-open",
    "input-tray-missing",
    "marker-supply-empty-warning",
    "marker-supply-low-report",
    "marker-waste-almost-full-report",
    "marker-waste-full-warning",
    "media-empty-warning",
    "media-jam-warning",
    "media-low-report",
    "media-needed-report",
    "offline",
    "paused",
    "spool-area-full",
    "toner-empty-warning",
    "toner-low-report",
};

// Returns null for a code that has no keyword; callers must test for it, and describe then leaves
// the value out.
const char* side_keyword(std::int32_t code) {
  switch (code) {
    case printer::one_sided:
      return "one-sided";
    case printer::two_sided_long_edge:
      return "two-sided-long-edge";
    case printer::two_sided_short_edge:
      return "two-sided-short-edge";
    default:
      return nullptr;
  }
}

value integer(std::int32_t n) { return value(tags::integer, n, 4); }
value enumeration(std::int32_t n) { return value(tags::enum_, n, 4); }

// The tag parameter lets the same helper build other string values, such as the charsets of
// charset-supported.
values_t keywords(std::initializer_list<const char*> texts, tag_t tag = tags::keyword) {
  values_t out;
  for (const char* t : texts) out.emplace_back(tag, t);
  return out;
}

// libcups refuses a whole answer that holds an empty keyword or MIME type (RFC 8011 5.1.4
// gives both at least one character); an unknown default goes out as no-value instead.
value keyword_or_no_value(tag_t tag, const std::string& text) {
  return text.empty() ? value(tags::no_value) : value(tag, text);
}

// The value constructor from a collection copies it; these answers are built once and moved.
value collection_value(collection_t&& members) {
  value v(tags::begin_collection);
  v.collection = std::move(members);
  return v;
}

// Appends, so adding a name a second time gives that member a second value instead of replacing
// the first.
void add_member(collection_t& col, const std::string& name, value v) { col[name].push_back(std::move(v)); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Holds a function instead of a media entry, so the table in media_by_name can be constexpr and
// the entry is fetched only for the word that matched.
struct size_word {
  const char* word;
  const ipp::media& (*entry)();
};

}  // namespace

// The answers of the printers asked about lately, each built once: the media collections
// alone are some hundred nested values, and a client such as CUPS asks for "all" before
// every job. An entry serves a printer whose every field that the answer reads is equal to
// the one it was built from, so a change of state, media or anything else answered misses
// and builds anew; nothing has to announce a change.
struct printer_description {
  // A copy of the printer as it was when the entry was made. It is what same compares later
  // printers against, so it must not change while the entry lives.
  printer source;
  // Part of the key because printer-uri and printer-uri-supported repeat it: one printer addressed
  // by two URIs gets two entries.
  std::string uri_text;
  // Each attribute is built when first asked for: a request for a few leaves the rest.
  selection_t built;
  // The wire records; null for an attribute without values or one that cannot be encoded.
  std::array<std::shared_ptr<const std::string>, attribute_count> records;
  // The values of an attribute that cannot be encoded, kept for the answer that the
  // encoding then refuses; the others are not kept once encoded.
  std::array<values_t, attribute_count> refused;
};

// Finds or makes the entry for a printer and fills in the attributes a request selects. It has no
// invalidation call: a changed printer no longer equals its old entry, which then ages out. The
// price is a comparison with up to four entries on each request.
class description_cache {
public:
  // The entry for the printer, with every selected attribute built.
  static const printer_description& get(const printer& p, const std::string& uri_text, const selection_t& selected);

  // The attribute's wire records; null when a value cannot be encoded.
  static std::shared_ptr<const std::string> encode(const std::string& name, const values_t& values);

private:
  // A few printers: the agent serves a handful, and each entry holds some ten kB.
  static constexpr std::size_t kept = 4;
  // A field that describe starts to read must be added to this comparison as well, or a change to
  // it would go on being answered from the old entry.
  static bool same(const printer_description& d, const printer& p, const std::string& uri_text);
};

bool description_cache::same(const printer_description& d, const printer& p, const std::string& uri_text) {
  // Every field that printer::describe reads, and nothing else.
  const printer& s = d.source;
  // Compares length, order and the four members that the answer uses. The same media in another
  // order count as different, which is right because media-supported and media-col-database follow
  // the list's order.
  const auto same_media = [](const std::vector<ipp::media>& a, const std::vector<ipp::media>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const ipp::media& x, const ipp::media& y) {
      return x.klass == y.klass && x.width == y.width && x.height == y.height && x.name == y.name;
    });
  };
  // The chain stops at the first difference, and the plain numbers and flags stand before most of
  // the strings and lists, so a different printer is often ruled out cheaply.
  return s.state == p.state && s.reasons == p.reasons && s.bpp == p.bpp && s.secure == p.secure &&
         s.strict == p.strict && s.quality_default == p.quality_default && s.side_default == p.side_default &&
         s.side_supported == p.side_supported && s.quality_supported == p.quality_supported &&
         s.orientation_supported == p.orientation_supported && s.uuid == p.uuid && s.name == p.name &&
         s.info == p.info && s.note == p.note && s.make_and_model == p.make_and_model && s.device_id == p.device_id &&
         s.document_format == p.document_format && s.document_formats == p.document_formats &&
         s.media_default == p.media_default && s.media_ready == p.media_ready && s.markers == p.markers &&
         same_media(s.media, p.media) && d.uri_text == uri_text;
}

// Produces the bytes of one attribute with all its values, ready to be reused in any number of
// responses. Values are staged in the scratch encoder and copied out at the end, so the result
// does not depend on that encoder afterwards.
std::shared_ptr<const std::string> description_cache::encode(const std::string& name, const values_t& values) {
  detail::encoder& staged = detail::scratch_encoder();
  bool first = true;
  for (const auto& v : values) {
    // One byte of tag, two of name length and, for the first value only, the name. For
    // sides-supported, 15 characters long, the first value needs 18 bytes here and each later one
    // 3; the value itself is written by detail::encode.
    std::uint8_t* p = staged.room(3 + (first ? name.size() : 0));
    *p++ = v.tag;
    if (first) {
      p = detail::store(detail::store16(p, static_cast<std::uint16_t>(name.size())), name.data(), name.size());
      first = false;
    } else {
      // A name length of zero marks a further value of the attribute before it (RFC 8010), so the
      // values of one attribute must stay together and in order.
      p = detail::store16(p, 0);
    }
    staged.advance(p);
    // One value that cannot be encoded gives up the whole attribute, including the values already
    // staged. The caller sees null and keeps the values in refused.
    if (!detail::encode(v, staged, 0)) {
      staged.trim();
      return nullptr;
    }
  }
  // The copy has to be made before trim, while the staged bytes are still there to read.
  auto records = std::make_shared<const std::string>(reinterpret_cast<const char*>(staged.data()), staged.size());
  staged.trim();
  return records;
}

// The result is a reference into this thread's list. It stays valid across further hits but not
// once the entry is evicted, so callers should use it at once and not store it. The records are
// shared pointers, so a response holding one keeps it alive beyond the entry.
const printer_description& description_cache::get(const printer& p, const std::string& uri_text,
                                                    const selection_t& selected) {
  // Per thread: printers are run-loop objects, but the fuzz and test programs may build
  // answers on other threads.
  thread_local std::vector<std::unique_ptr<printer_description>> recent;
  // A linear search is enough for at most four entries, and same rejects most of them early.
  auto found = std::find_if(recent.begin(), recent.end(), [&](const auto& d) { return same(*d, p, uri_text); });
  if (found != recent.end()) {
    // Moves the hit to the front and shifts those before it back by one: with A B C D, a hit on C
    // gives C A B D. The list is thus ordered by last use, and both branches leave the wanted
    // entry in front.
    std::rotate(recent.begin(), found, found + 1);
  } else {
    // The last entry is the one unused for longest. Dropping it before the insert keeps the list
    // within its limit.
    if (recent.size() == kept) recent.pop_back();
    // Copied whole: printer's assignment keeps the target's document formats.
    recent.insert(recent.begin(),
                  std::make_unique<printer_description>(printer_description{p, uri_text, {}, {}, {}}));
  }
  printer_description& d = *recent.front();
  // Only what is asked for and not yet built: if an earlier request built printer-state and this
  // one wants printer-state and media-ready, just media-ready is described.
  const selection_t missing = selected & ~d.built;
  if (missing.any()) {
    for (std::size_t index = 0; index < attribute_count; ++index) {
      if (!missing.test(index)) continue;
      // The caller's printer can be used here instead of the entry's copy, since same has found
      // them equal in all that the answer reads, or the copy was made just now.
      values_t values = p.describe(index, uri_text);
      // The slot keeps a null record and an empty refused list, which together tell to_ipp_shared
      // that there is nothing to send.
      if (values.empty()) continue;
      d.records[index] = encode(attribute_names[index], values);
      // Values are kept only on failure, so a non-empty refused list always stands beside a null
      // record.
      if (!d.records[index]) d.refused[index] = std::move(values);
    }
    // Set after the loop and also for attributes without values, so those are not described again.
    // If describing or encoding throws, the bits stay clear and the next request tries anew.
    d.built |= missing;
  }
  return d;
}

// The keys are views of the string literals in attribute_names, which live as long as the program,
// so the table owns no text.
const std::unordered_map<std::string_view, std::size_t>& printer_attributes() {
  static const std::unordered_map<std::string_view, std::size_t> table = [] {
    std::unordered_map<std::string_view, std::size_t> t;
    for (std::size_t i = 0; i < attribute_count; ++i) t.emplace(attribute_names[i], i);
    return t;
  }();
  return table;
}

// The order of this list is the order of the types within each medium in media-col-database, and
// that case tests the names auto, envelope and the photographic- prefix literally.
const std::vector<std::string>& media_types() {
  static const std::vector<std::string> types = {
      "auto",
      "cardstock",
      "envelope",
      "labels",
      "other",
      "photographic-glossy",
      "photographic-high-gloss",
      "photographic-matte",
      "photographic-satin",
      "photographic-semi-gloss",
      "stationery",
      "stationery-letterhead",
      "transparency",
  };
  return types;
}

// Adds key and type to the plain size and margins made by the other overload. The suffix keeps the
// two margin variants of a medium apart: a4 with stationery gives a4_stationery, and with margin 0
// a4_stationery_borderless.
collection_t printer::make_media_col(const std::string& media_name, const std::string& type, std::int32_t x,
                                     std::int32_t y, std::int32_t margin) const {
  collection_t col = make_media_col(x, y, margin);
  std::string key = media_name + "_" + type;
  if (margin == 0) key += "_borderless";
  add_member(col, "media-key", value(tags::keyword, std::move(key)));
  add_member(col, "media-type", value(tags::keyword, type));
  return col;
}

// Sizes and margins are in hundredths of a millimetre, the unit of media-col, so a margin of 635
// is 6.35 mm. One margin is used for all four sides.
collection_t printer::make_media_col(std::int32_t x, std::int32_t y, std::int32_t margin) const {
  collection_t size;
  add_member(size, "x-dimension", integer(x));
  add_member(size, "y-dimension", integer(y));
  collection_t col;
  add_member(col, "media-size", collection_value(std::move(size)));
  add_member(col, "media-bottom-margin", integer(margin));
  add_member(col, "media-left-margin", integer(margin));
  add_member(col, "media-right-margin", integer(margin));
  add_member(col, "media-top-margin", integer(margin));
  return col;
}

// Returns false and leaves found untouched when nothing matches, so callers must look at the
// result before they read it. The name is taken by value because it is lower-cased in place for
// the second search.
bool printer::media_by_name(std::string wanted, ipp::media& found) const {
  // A table name first: the envelopes' and photo L's names hold none of the size words.
  for (const auto& m : ipp::media::all()) {
    if (m.name == wanted) {
      found = m;
      return true;
    }
  }
  // Only ASCII letters are changed, independent of the locale. The table look-up above has already
  // been done with the name as given, so it is case-sensitive.
  for (char& c : wanted) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr size_word words[] = {
      {"letter", &ipp::media::letter}, {"legal", &ipp::media::legal},         {"a3", &ipp::media::a3},
      {"a4", &ipp::media::a4},         {"a5", &ipp::media::a5},               {"a6", &ipp::media::a6},
      {"3x5", &ipp::media::index_3x5}, {"4x6", &ipp::media::index_4x6},       {"5x7", &ipp::media::photo_5x7},
      {"env10", &ipp::media::number_10}, {"envdl", &ipp::media::dl},
  };
  // The first word contained in the name wins, so the order of the table decides for a name that
  // holds two. For example, iso_a4_210x297mm finds a4 and NA_LETTER finds letter.
  for (const auto& w : words) {
    if (contains(wanted, w.word)) {
      found = w.entry();
      return true;
    }
  }
  return false;
}

// Gives the values of one attribute by its position in attribute_names. An empty result means that
// the attribute is left out of the answer. It must depend only on the printer's fields and
// uri_text, because the cache reuses what it returns for as long as those are equal.
values_t printer::describe(std::size_t index, const std::string& uri_text) const {
  // The same condition chooses the air entry in txt_record; the two have to agree, or a client
  // would learn one thing from discovery and another from the printer.
  const bool authenticated = secure || strict;
  // All six marker attributes go through this, so their values come in the order of markers and
  // the nth value of each belongs to the same marker. Without markers the lists are empty and the
  // attributes are left out.
  const auto marker_values = [&](auto make) {
    values_t out;
    for (const auto& m : markers) out.push_back(make(m));
    return out;
  };
  switch (index) {
    case 0:
      // A provider's record may leave the state out (read as 0); clients reject a state outside
      // idle..stopped, so the printer then answers idle.
      return {enumeration(state >= 3 && state <= 5 ? state : 3)};
    case 1: {
      values_t out;
      // Values come out in bit order, whatever the order in which the reasons arose.
      for (std::size_t bit = 0; bit < std::size(reason_keywords); ++bit) {
        if (reasons & (1u << bit)) out.emplace_back(tags::keyword, reason_keywords[bit]);
      }
      // The attribute needs a value even when nothing is wrong, and none is the keyword for that.
      if (reasons == 0) out.emplace_back(tags::keyword, "none");
      return out;
    }
    case 3:
      // An empty uuid is no URI: left out rather than sent invalid.
      if (uuid.empty()) return {};
      return {value(tags::uri, uuid)};
    case 4:
      return {integer(0)};
    case 5: {
      values_t out = keywords({"W8"});
      // The duplex keyword depends on is_duplex, as do the Duplex and URF entries of the TXT
      // record.
      if (is_duplex()) out.emplace_back(tags::keyword, "DM3");
      for (const char* k : {"SRGB24", "CP255", "RS300-600"}) out.emplace_back(tags::keyword, k);
      return out;
    }
    case 6:
      return authenticated ? keywords({"username", "password"}) : keywords({"none"});
    case 7:
      return {value(tags::charset, "utf-8")};
    case 8:
      return keywords({"us-ascii", "utf-8"}, tags::charset);
    case 9:
      return {value(tags::boolean, is_color())};
    case 10:
      return keywords({"none"});
    case 11:
      return {integer(1)};
    case 12:
      return {make_range(1, 9999)};
    case 13:
      return {keyword_or_no_value(tags::mime_media_type, document_format)};
    case 14: {
      values_t out;
      for (const auto& f : document_formats) {
        // An empty format would make clients refuse the answer, so it is skipped here, while a
        // default has no-value to fall back on.
        if (!f.empty()) out.emplace_back(tags::mime_media_type, f);
      }
      return out;
    }
    case 15:
    case 16:
      return {enumeration(3)};
    case 17:
      return {value(tags::natural_language, "en")};
    case 18:
      return keywords({"1.0", "1.1", "2.0"});
    case 19:
      return keywords({"copies", "finishings", "ipp-attribute-fidelity", "job-name", "job-priority", "media",
                           "media-col", "multiple-document-handling", "orientation-requested", "output-bin",
                           "page-ranges", "print-quality", "printer-resolution", "sides"});
    case 20:
    case 25:
    case 52:
      // The upper end is the largest value an IPP integer can hold, so in effect no limit is
      // announced.
      return {make_range(0, 2147483647)};
    case 21:
      return {integer(50)};
    case 22:
      return {integer(100)};
    case 23:
    case 24:
      return {value(tags::name, "none")};
    case 26:
    case 27:
      return {make_range(1, 65535)};
    case 28:
      return {enumeration(4)};
    case 29: {
      values_t out;
      // Every medium is paired with the types that suit its klass. Klass 2 gets auto and envelope,
      // 2 entries; klass 1 gets auto and the five photographic types, each with and without
      // borders, 12 entries; any other gets all 13 types plus 6 borderless variants, 19 entries.
      for (const auto& m : media) {
        for (const auto& t : media_types()) {
          const bool photographic = contains(t, "photographic-");
          if (m.klass == 2 && t != "auto" && t != "envelope") continue;
          if (m.klass == 1 && t != "auto" && !photographic) continue;
          out.push_back(collection_value(make_media_col(m.name, t, m.width, m.height, 635)));
          // Borderless is offered for the photographic types, and for auto except with klass 2.
          if (photographic || (m.klass != 2 && t == "auto")) {
            out.push_back(collection_value(make_media_col(m.name, t, m.width, m.height, 0)));
          }
        }
      }
      return out;
    }
    case 30: {
      ipp::media found;
      // An unknown or empty default finds no medium, and the attribute is then left out. The key
      // is built from media_default as it stands, not from the name found, so it matches what
      // media-default answers.
      if (media_by_name(media_default, found)) {
        values_t out;
        out.push_back(collection_value(make_media_col(media_default, "auto", found.width, found.height, 635)));
        return out;
      }
      break;
    }
    case 31: {
      values_t out;
      for (const auto& ready : media_ready) {
        ipp::media found;
        if (media_by_name(ready, found)) {
          // Uses the overload without key and type. A loaded medium whose name cannot be resolved
          // is skipped, as there is no size to give for it.
          out.push_back(collection_value(make_media_col(found.width, found.height, 635)));
        }
      }
      return out;
    }
    case 32:
      return keywords({"media-bottom-margin", "media-left-margin", "media-right-margin", "media-size",
                           "media-source", "media-top-margin", "media-type", "media-key"});
    case 33:
      return {keyword_or_no_value(tags::keyword, media_default)};
    case 34:
    case 35:
    case 36:
    case 39:
      // The same two margins that media-col-database uses. A margin added there has to be added
      // here too.
      return {integer(0), integer(635)};
    case 37: {
      values_t out;
      for (const auto& m : media_ready) {
        if (!m.empty()) out.emplace_back(tags::keyword, m);
      }
      return out;
    }
    case 38: {
      values_t out;
      for (const auto& m : media) {
        if (!m.name.empty()) out.emplace_back(tags::keyword, m.name);
      }
      return out;
    }
    case 40:
      return keywords({"separate-documents-uncollated-copies", "separate-documents-collated-copies"});
    case 41:
      return {value(tags::boolean, false)};
    case 42:
      return {value(tags::natural_language, "en")};
    case 43:
    case 44:
      return {integer(1)};
    case 45:
      // Get-Jobs (10) is left out: the server answers it with 0x0501.
      return {enumeration(2), enumeration(4), enumeration(8), enumeration(9), enumeration(11)};
    case 46:
      return {value(tags::no_value)};
    case 47: {
      values_t out;
      for (auto o : orientation_supported) out.push_back(enumeration(static_cast<std::int16_t>(o)));
      return out;
    }
    case 48:
    case 49:
      return keywords({"face-down"});
    case 50:
    case 51:
      return {integer(10)};
    case 53:
      return keywords({"attempted"});
    case 54:
      // As the state: a quality left out of a provider's record answers normal.
      return {enumeration(quality_default >= 3 && quality_default <= 5 ? quality_default : 4)};
    case 55: {
      values_t out;
      for (auto q : quality_supported) out.push_back(enumeration(static_cast<std::int16_t>(q)));
      return out;
    }
    case 56:
      return {value(tags::text, device_id)};
    case 57:
      return {value(tags::boolean, true)};
    case 58:
      return {value(tags::text, info)};
    case 59:
      return {value(tags::text, note)};
    case 60:
      return {value(tags::text, make_and_model)};
    case 62:
      return {value(tags::name, name)};
    case 63:
    case 64:
      return {make_resolution(3, 600, 600)};
    case 65:
    case 66:
      return {value(tags::uri, uri_text)};
    case 67:
      // An unknown code leaves the attribute out instead of sending an invalid keyword;
      // sides-supported drops such codes one by one.
      if (const char* k = side_keyword(side_default)) return keywords({k});
      return {};
    case 68: {
      values_t out;
      for (auto code : side_supported) {
        if (const char* k = side_keyword(code)) out.emplace_back(tags::keyword, k);
      }
      return out;
    }
    case 69:
      return keywords({"requesting-user-name"});
    case 70:
      return keywords({"tls"});
    case 71:
      return keywords({"completed", "not-completed", "aborted", "all", "canceled", "pending", "pending-held",
                           "processing", "processing-stopped"});
    case 72:
      // Reports strict alone, whereas auth-info-required also asks for a password when only secure
      // is set.
      return {value(tags::boolean, strict)};
    case 73:
      return marker_values([](const marker& m) { return value(tags::name, m.color); });
    case 74:
      return marker_values([](const marker& m) { return value(tags::name, m.name); });
    case 75:
      return marker_values([](const marker& m) { return value(tags::keyword, m.type); });
    case 76:
      return marker_values([](const marker& m) { return integer(static_cast<std::int32_t>(m.high_level)); });
    case 77:
      return marker_values([](const marker& m) { return integer(static_cast<std::int32_t>(m.low_level)); });
    case 78:
      return marker_values([](const marker& m) { return integer(static_cast<std::int32_t>(m.level)); });
    default:
      break;
  }
  // 2 printer-up-time (the server's) and 61 printer-more-info are known but not answered.
  return {};
}



namespace {

// Turns requested-attributes into a set of indexes. Names and groups add up, so job-template
// together with printer-state selects 33 attributes, and a name given twice counts once.
selection_t selection_of(const message& request) {
  selection_t selected;
  const values_t& requested = request.attribute(group_t(tags::operation_attributes, 0), "requested-attributes");
  // A request that names nothing gets everything. One that names only unknown attributes gets an
  // empty selection instead, and so no printer attributes.
  if (requested.empty()) {
    selected.set();
  } else {
    for (const auto& v : requested) {
      // The text is read only from string values; a value of another type is passed over without
      // failing the request.
      if (v.type() != value::type_t::char_string) continue;
      // RFC 8011 4.2.5.1's group names; ipptool and CUPS ask for "all".
      if (v.text == "all") {
        selected.set();
      } else if (v.text == "job-template") {
        selected |= job_template_selection();
      } else if (v.text == "printer-description") {
        // The complement stays within the 79 bits of the set, so the two groups together are
        // exactly what all selects.
        selected |= ~job_template_selection();
      } else if (const auto found = printer_attributes().find(v.text); found != printer_attributes().end()) {
        selected.set(found->second);
      } else {
        // An unknown name is logged and skipped; the known ones in the same request are still
        // answered.
        KLOG_CAT(log_categories::printer, "no support for attribute '%'", v.text);
      }
    }
  }

  return selected;
}

}  // namespace

// Describes every selected attribute afresh and puts plain values into the response. It answers
// with the same attributes as to_ipp_shared, without touching the cache.
void printer::to_ipp(const kavrone::uri& addressed, const message& request, message& response) const {
  const selection_t selected = selection_of(request);
  const group_t group(tags::printer_attributes, 0);
  const std::string uri_text = addressed.to_string();
  for (std::size_t index = 0; index < attribute_count; ++index) {
    if (!selected.test(index)) continue;
    // An attribute without values is not encoded: leaving it out of the table keeps the
    // response equal to what a client reads of it.
    values_t values = describe(index, uri_text);
    if (!values.empty()) response.set(group, attribute_names[index], std::move(values));
  }
}

// Takes the attributes from the cache as finished wire records, so a repeated request for an
// unchanged printer neither describes nor encodes them again.
void printer::to_ipp_shared(const kavrone::uri& addressed, const message& request, message& response) const {
  const selection_t selected = selection_of(request);
  const group_t group(tags::printer_attributes, 0);
  const printer_description& described = description_cache::get(*this, addressed.to_string(), selected);
  for (std::size_t index = 0; index < attribute_count; ++index) {
    if (!selected.test(index)) continue;
    if (described.records[index]) {
      response.set_encoded(group, attribute_names[index], described.records[index]);
    } else if (!described.refused[index].empty()) {
      // Set as plain values, so the failure shows when the response is encoded instead of the
      // attribute silently missing. When the list is empty too, the attribute has no values and is
      // left out.
      response.set(group, attribute_names[index], described.refused[index]);
    }
  }
}

// Must stay in step with describe: colour, duplex, formats and authentication are announced here
// from the same fields and functions. Only the path of the advertised URI is used.
kavrone::buffer printer::txt_record(const kavrone::uri& advertised) const {
  // The free texts come from providers and administrators; cut to these, they leave room in
  // the record for "rp=", "TLS=" and "air=", without which a client cannot print at all.
  constexpr std::size_t uuid_limit = 64;
  constexpr std::size_t model_limit = 96;
  const std::string model(dns::cut_utf8(make_and_model, model_limit));
  std::vector<std::string> entries = {
      "txtvers=1",
      "qtotal=1",
      "priority=0",
      std::string("Color=") + (is_color() ? "T" : "F"),
      std::string("Duplex=") + (is_duplex() ? "T" : "F"),
      "Copies=T",
      "UUID=" + std::string(dns::cut_utf8(uuid, uuid_limit)),
      "qp=N",
  };
  // Without a model both entries are left out, which avoids sending an empty product=() and ty=.
  if (!model.empty()) {
    entries.push_back("product=(" + model + ")");
    entries.push_back("ty=" + model);
  }
  entries.push_back("URF=" + std::string(is_duplex() ? urf_duplex : urf_simplex));
  std::string pdl = "pdl=";
  // The comma goes before every format but the first, so two formats read
  // pdl=application/pdf,image/urf and an empty list leaves just pdl=.
  for (std::size_t i = 0; i < document_formats.size(); ++i) {
    if (i > 0) pdl += ",";
    pdl += document_formats[i];
  }
  entries.push_back(std::move(pdl));
  // The leading slash is dropped, so /ipp/print becomes rp=ipp/print. The empty path is tested
  // first because substr(1) on an empty string throws.
  entries.push_back("rp=" + (advertised.path.empty() ? std::string() : advertised.path.substr(1)));
  entries.push_back("TLS=1.2");
  entries.push_back(secure || strict ? "air=username,password" : "air=none");
  entries.push_back("note=" + note);
  return dns::make_txt_record(entries);
}

}  // namespace ipp
