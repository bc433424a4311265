// What clients see of a printer: its Get-Printer-Attributes answer with the media
// collections, the media look-up by name, and its DNS-SD TXT record.
#include <algorithm>
#include <bitset>
#include <cstddef>

#include "kavrone/log.h"
#include "libdns/txt.h"
#include "libipp/log_categories.h"
#include "libipp/printer.h"

namespace ipp {

namespace {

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
static_assert(attribute_count == 79);
using selection_t = std::bitset<attribute_count>;

// RFC 8011 5.2's Job Template attributes as Printer attributes ("xxx-default",
// "xxx-supported", "xxx-ready"), with PWG 5100's media-col and output-bin among them.
// Everything else this printer answers is a Printer Description attribute.
const selection_t& job_template_selection() {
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
    for (const char* name : members) s.set(printer_attributes().at(name));
    return s;
  }();
  return selection;
}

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

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

struct size_word {
  const char* word;
  const ipp::media& (*entry)();
};

}  // namespace

const std::unordered_map<std::string_view, std::size_t>& printer_attributes() {
  static const std::unordered_map<std::string_view, std::size_t> table = [] {
    std::unordered_map<std::string_view, std::size_t> t;
    for (std::size_t i = 0; i < attribute_count; ++i) t.emplace(attribute_names[i], i);
    return t;
  }();
  return table;
}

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

collection_t printer::make_media_col(const std::string& media_name, const std::string& type, std::int32_t x,
                                     std::int32_t y, std::int32_t margin) const {
  collection_t col = make_media_col(x, y, margin);
  std::string key = media_name + "_" + type;
  if (margin == 0) key += "_borderless";
  col.add("media-key", value(tags::keyword, std::move(key)));
  col.add("media-type", value(tags::keyword, type));
  return col;
}

collection_t printer::make_media_col(std::int32_t x, std::int32_t y, std::int32_t margin) const {
  collection_t size;
  size.add("x-dimension", integer(x));
  size.add("y-dimension", integer(y));
  collection_t col;
  col.add("media-size", value(size));
  col.add("media-bottom-margin", integer(margin));
  col.add("media-left-margin", integer(margin));
  col.add("media-right-margin", integer(margin));
  col.add("media-top-margin", integer(margin));
  return col;
}

bool printer::media_by_name(std::string wanted, ipp::media& found) const {
  // A table name first: the envelopes' and photo L's names hold none of the size words.
  for (const auto& m : ipp::media::all()) {
    if (m.name == wanted) {
      found = m;
      return true;
    }
  }
  for (char& c : wanted) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr size_word words[] = {
      {"letter", &ipp::media::letter}, {"legal", &ipp::media::legal},         {"a3", &ipp::media::a3},
      {"a4", &ipp::media::a4},         {"a5", &ipp::media::a5},               {"a6", &ipp::media::a6},
      {"3x5", &ipp::media::index_3x5}, {"4x6", &ipp::media::index_4x6},       {"5x7", &ipp::media::photo_5x7},
      {"env10", &ipp::media::number_10}, {"envdl", &ipp::media::dl},
  };
  for (const auto& w : words) {
    if (contains(wanted, w.word)) {
      found = w.entry();
      return true;
    }
  }
  return false;
}

void printer::to_ipp(const kavrone::uri& addressed, const message& request, message& response) const {
  selection_t selected;
  const values_t& requested = request.attribute(group_t(tags::operation_attributes, 0), "requested-attributes");
  if (requested.empty()) {
    selected.set();
  } else {
    for (const auto& v : requested) {
      if (v.type() != value::type_t::char_string) continue;
      // RFC 8011 4.2.5.1's group names; ipptool and CUPS ask for "all".
      if (v.text == "all") {
        selected.set();
      } else if (v.text == "job-template") {
        selected |= job_template_selection();
      } else if (v.text == "printer-description") {
        selected |= ~job_template_selection();
      } else if (const auto found = printer_attributes().find(v.text); found != printer_attributes().end()) {
        selected.set(found->second);
      } else {
        KLOG_CAT(log_categories::printer, "no support for attribute '%'", v.text);
      }
    }
  }

  const group_t group(tags::printer_attributes, 0);
  // An attribute without values is not encoded: leaving it out of the table keeps the
  // response equal to what a client reads of it.
  const auto put = [&](std::size_t index, values_t values) {
    if (!values.empty()) response.set(group, attribute_names[index], values);
  };
  const std::string uri_text = addressed.to_string();
  const bool authenticated = secure || strict;

  for (std::size_t index = 0; index < attribute_count; ++index) {
    if (!selected.test(index)) continue;
    switch (index) {
      case 0:
        put(index, {enumeration(state)});
        break;
      case 1: {
        values_t out;
        for (std::size_t bit = 0; bit < std::size(reason_keywords); ++bit) {
          if (reasons & (1u << bit)) out.emplace_back(tags::keyword, reason_keywords[bit]);
        }
        if (reasons == 0) out.emplace_back(tags::keyword, "none");
        put(index, std::move(out));
        break;
      }
      case 3:
        put(index, {value(tags::uri, uuid)});
        break;
      case 4:
        put(index, {integer(0)});
        break;
      case 5: {
        values_t out = keywords({"W8"});
        if (is_duplex()) out.emplace_back(tags::keyword, "DM3");
        for (const char* k : {"SRGB24", "CP255", "RS300-600"}) out.emplace_back(tags::keyword, k);
        put(index, std::move(out));
        break;
      }
      case 6:
        put(index, authenticated ? keywords({"username", "password"}) : keywords({"none"}));
        break;
      case 7:
        put(index, {value(tags::charset, "utf-8")});
        break;
      case 8:
        put(index, keywords({"us-ascii", "utf-8"}, tags::charset));
        break;
      case 9:
        put(index, {value(tags::boolean, is_color())});
        break;
      case 10:
        put(index, keywords({"none"}));
        break;
      case 11:
        put(index, {integer(1)});
        break;
      case 12:
        put(index, {make_range(1, 9999)});
        break;
      case 13:
        put(index, {keyword_or_no_value(tags::mime_media_type, document_format)});
        break;
      case 14: {
        values_t out;
        for (const auto& f : document_formats) {
          if (!f.empty()) out.emplace_back(tags::mime_media_type, f);
        }
        put(index, std::move(out));
        break;
      }
      case 15:
      case 16:
        put(index, {enumeration(3)});
        break;
      case 17:
        put(index, {value(tags::natural_language, "en")});
        break;
      case 18:
        put(index, keywords({"1.0", "1.1", "2.0"}));
        break;
      case 19:
        put(index, keywords({"copies", "finishings", "ipp-attribute-fidelity", "job-name", "job-priority", "media",
                             "media-col", "multiple-document-handling", "orientation-requested", "output-bin",
                             "page-ranges", "print-quality", "printer-resolution", "sides"}));
        break;
      case 20:
      case 25:
      case 52:
        put(index, {make_range(0, 2147483647)});
        break;
      case 21:
        put(index, {integer(50)});
        break;
      case 22:
        put(index, {integer(100)});
        break;
      case 23:
      case 24:
        put(index, {value(tags::name, "none")});
        break;
      case 26:
      case 27:
        put(index, {make_range(1, 65535)});
        break;
      case 28:
        put(index, {enumeration(4)});
        break;
      case 29: {
        values_t out;
        for (const auto& m : media) {
          for (const auto& t : media_types()) {
            const bool photographic = contains(t, "photographic-");
            if (m.klass == 2 && t != "auto" && t != "envelope") continue;
            if (m.klass == 1 && t != "auto" && !photographic) continue;
            out.emplace_back(make_media_col(m.name, t, m.width, m.height, 635));
            if (photographic || (m.klass != 2 && t == "auto")) {
              out.emplace_back(make_media_col(m.name, t, m.width, m.height, 0));
            }
          }
        }
        put(index, std::move(out));
        break;
      }
      case 30: {
        ipp::media found;
        if (media_by_name(media_default, found)) {
          put(index, {value(make_media_col(media_default, "auto", found.width, found.height, 635))});
        }
        break;
      }
      case 31: {
        values_t out;
        for (const auto& ready : media_ready) {
          ipp::media found;
          if (media_by_name(ready, found)) out.emplace_back(make_media_col(found.width, found.height, 635));
        }
        put(index, std::move(out));
        break;
      }
      case 32:
        put(index, keywords({"media-bottom-margin", "media-left-margin", "media-right-margin", "media-size",
                             "media-source", "media-top-margin", "media-type", "media-key"}));
        break;
      case 33:
        put(index, {keyword_or_no_value(tags::keyword, media_default)});
        break;
      case 34:
      case 35:
      case 36:
      case 39:
        put(index, {integer(0), integer(635)});
        break;
      case 37: {
        values_t out;
        for (const auto& m : media_ready) {
          if (!m.empty()) out.emplace_back(tags::keyword, m);
        }
        put(index, std::move(out));
        break;
      }
      case 38: {
        values_t out;
        for (const auto& m : media) {
          if (!m.name.empty()) out.emplace_back(tags::keyword, m.name);
        }
        put(index, std::move(out));
        break;
      }
      case 40:
        put(index, keywords({"separate-documents-uncollated-copies", "separate-documents-collated-copies"}));
        break;
      case 41:
        put(index, {value(tags::boolean, false)});
        break;
      case 42:
        put(index, {value(tags::natural_language, "en")});
        break;
      case 43:
      case 44:
        put(index, {integer(1)});
        break;
      case 45:
        // Get-Jobs (10) is left out: the server answers it with 0x0501.
        put(index, {enumeration(2), enumeration(4), enumeration(8), enumeration(9), enumeration(11)});
        break;
      case 46:
        put(index, {value(tags::no_value)});
        break;
      case 47: {
        values_t out;
        for (auto o : orientation_supported) out.push_back(enumeration(static_cast<std::int16_t>(o)));
        put(index, std::move(out));
        break;
      }
      case 48:
      case 49:
        put(index, keywords({"face-down"}));
        break;
      case 50:
      case 51:
        put(index, {integer(10)});
        break;
      case 53:
        put(index, keywords({"attempted"}));
        break;
      case 54:
        put(index, {enumeration(quality_default)});
        break;
      case 55: {
        values_t out;
        for (auto q : quality_supported) out.push_back(enumeration(static_cast<std::int16_t>(q)));
        put(index, std::move(out));
        break;
      }
      case 56:
        put(index, {value(tags::text, device_id)});
        break;
      case 57:
        put(index, {value(tags::boolean, true)});
        break;
      case 58:
        put(index, {value(tags::text, info)});
        break;
      case 59:
        put(index, {value(tags::text, note)});
        break;
      case 60:
        put(index, {value(tags::text, make_and_model)});
        break;
      case 62:
        put(index, {value(tags::name, name)});
        break;
      case 63:
      case 64:
        put(index, {make_resolution(3, 600, 600)});
        break;
      case 65:
      case 66:
        put(index, {value(tags::uri, uri_text)});
        break;
      case 67:
        if (const char* k = side_keyword(side_default)) put(index, keywords({k}));
        break;
      case 68: {
        values_t out;
        for (auto code : side_supported) {
          if (const char* k = side_keyword(code)) out.emplace_back(tags::keyword, k);
        }
        put(index, std::move(out));
        break;
      }
      case 69:
        put(index, keywords({"requesting-user-name"}));
        break;
      case 70:
        put(index, keywords({"tls"}));
        break;
      case 71:
        put(index, keywords({"completed", "not-completed", "aborted", "all", "canceled", "pending", "pending-held",
                             "processing", "processing-stopped"}));
        break;
      case 72:
        put(index, {value(tags::boolean, strict)});
        break;
      default:
        // 2 printer-up-time and 61 printer-more-info are known but not answered; 73 to 78
        // are the markers, below.
        break;
    }
  }

  if (!markers.empty()) {
    const auto marker_values = [&](std::size_t index, auto make) {
      if (!selected.test(index)) return;
      values_t out;
      for (const auto& m : markers) out.push_back(make(m));
      put(index, std::move(out));
    };
    marker_values(73, [](const marker& m) { return value(tags::name, m.color); });
    marker_values(74, [](const marker& m) { return value(tags::name, m.name); });
    marker_values(75, [](const marker& m) { return value(tags::keyword, m.type); });
    marker_values(76, [](const marker& m) { return integer(static_cast<std::int32_t>(m.high_level)); });
    marker_values(77, [](const marker& m) { return integer(static_cast<std::int32_t>(m.low_level)); });
    marker_values(78, [](const marker& m) { return integer(static_cast<std::int32_t>(m.level)); });
  }
}

kavrone::buffer printer::txt_record(const kavrone::uri& advertised) const {
  std::vector<std::string> entries = {
      "txtvers=1",
      "qtotal=1",
      "priority=0",
      std::string("Color=") + (is_color() ? "T" : "F"),
      std::string("Duplex=") + (is_duplex() ? "T" : "F"),
      "Copies=T",
      "UUID=" + uuid,
      "qp=N",
  };
  if (!make_and_model.empty()) {
    entries.push_back("product=(" + make_and_model + ")");
    entries.push_back("ty=" + make_and_model);
  }
  entries.push_back("URF=" + std::string(is_duplex() ? urf_duplex : urf_simplex));
  std::string pdl = "pdl=";
  for (std::size_t i = 0; i < document_formats.size(); ++i) {
    if (i > 0) pdl += ",";
    pdl += document_formats[i];
  }
  entries.push_back(std::move(pdl));
  entries.push_back("rp=" + (advertised.path.empty() ? std::string() : advertised.path.substr(1)));
  entries.push_back("TLS=1.2");
  entries.push_back(secure || strict ? "air=username,password" : "air=none");
  entries.push_back("note=" + note);
  return dns::make_txt_record(entries);
}

}  // namespace ipp
