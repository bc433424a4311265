// The printer lookup on Linux: the queues of the local cupsd, each described from the
// attributes cupsd reports for it and probed on its network connection. The list asks cupsd
// once for every queue's whole record and hands each child its own in its environment, so
// that a child asks cupsd only when it is run alone (or its record is unreadable).

#include "lookup_linux.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "../lookup.h"
#include "../tasks.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "libipp/media.h"

namespace olvane {

namespace cups {

namespace {

// The child's own queue record, from the list of its parent (to_text's form).
constexpr const char* record_variable = "OLVANE_LOOKUP_QUEUE";
// Far below the system's limit for one variable (128 KiB), past which the child could not be
// started at all; a larger record is left for the child to ask for.
constexpr std::size_t max_record_size = 64 * 1024;

// printer-state-reasons keywords without their -report/-warning/-error suffix, by the bit
// ipp::printer gives them. Keywords not listed (cupsd's own, vendor ones) set no bit.
struct reason_entry {
  const char* base;
  std::uint32_t bit;
};
constexpr reason_entry reason_table[] = {
    {"other", ipp::printer::other},
    {"cover-open", ipp::printer::cover_open},
    {"input-tray-missing", ipp::printer::input_tray_missing},
    {"marker-supply-empty", ipp::printer::marker_supply_empty_warning},
    {"marker-supply-low", ipp::printer::marker_supply_low_report},
    {"marker-waste-almost-full", ipp::printer::marker_waste_almost_full_report},
    {"marker-waste-full", ipp::printer::marker_waste_full_warning},
    {"media-empty", ipp::printer::media_empty_warning},
    {"media-jam", ipp::printer::media_jam_warning},
    {"media-low", ipp::printer::media_low_report},
    {"media-needed", ipp::printer::media_needed_report},
    {"offline", ipp::printer::offline},
    {"paused", ipp::printer::paused},
    {"spool-area-full", ipp::printer::spool_area_full},
    {"toner-empty", ipp::printer::toner_empty_warning},
    {"toner-low", ipp::printer::toner_low_report},
};

std::uint32_t reason_bit(std::string keyword) {
  for (const char* suffix : {"-report", "-warning", "-error"}) {
    if (keyword.ends_with(suffix)) {
      keyword.resize(keyword.size() - std::char_traits<char>::length(suffix));
      break;
    }
  }
  for (const auto& r : reason_table)
    if (keyword == r.base) return r.bit;
  return 0;
}

bool parse_number(std::string_view text, double& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out > 0 && std::isfinite(out);
}

// The size a self-describing PWG media name states ("iso_a4_210x297mm" -> 21000 x 29700),
// in hundredths of a millimetre; false for names without one.
bool pwg_size(const std::string& keyword, std::int32_t& width, std::int32_t& height) {
  const std::size_t last = keyword.rfind('_');
  if (last == std::string::npos) return false;
  std::string_view dims = std::string_view(keyword).substr(last + 1);
  double scale = 0;
  if (dims.ends_with("mm")) {
    scale = 100;
  } else if (dims.ends_with("in")) {
    scale = 2540;
  } else {
    return false;
  }
  dims.remove_suffix(2);
  const std::size_t x = dims.find('x');
  if (x == std::string_view::npos) return false;
  double w = 0, h = 0;
  if (!parse_number(dims.substr(0, x), w) || !parse_number(dims.substr(x + 1), h)) return false;
  if (w * scale > 1e7 || h * scale > 1e7) return false;
  width = static_cast<std::int32_t>(std::lround(w * scale));
  height = static_cast<std::int32_t>(std::lround(h * scale));
  return true;
}

// Whether one of `keywords` names `m` exactly or states its size (within one unit).
bool offers(const std::vector<std::string>& keywords, const ipp::media& m) {
  for (const auto& k : keywords) {
    if (k == m.name) return true;
    std::int32_t w = 0, h = 0;
    if (pwg_size(k, w, h) && std::abs(w - m.width) <= 1 && std::abs(h - m.height) <= 1) return true;
  }
  return false;
}

std::string info_of(const queue& q) {
  std::string info = q.info.empty() ? q.name : q.info;
  info = info.substr(0, info.find('@'));
  const std::size_t end = info.find_last_not_of(" \t");
  // A text made only of blanks and tabs stays as it is.
  if (end != std::string::npos) info.resize(end + 1);
  return info;
}

}  // namespace

kavrone::uri printer_uri(const std::string& queue_name) {
  return kavrone::uri("ipp", "localhost", 0, "/printers/" + queue_name);
}

std::string queue_name_of(const kavrone::uri& printer) {
  constexpr std::string_view prefix = "/printers/";
  if (printer.scheme != "ipp" || !printer.path.starts_with(prefix)) return {};
  std::string name = printer.path.substr(prefix.size());
  if (name.find('/') != std::string::npos) return {};
  return name;
}

void describe(const queue& q, print::printer& out) {
  out.resource = printer_uri(q.name);
  out.name = q.name;
  out.uuid = q.name;
  out.info = info_of(q);
  out.note = q.location;
  if (!q.make_and_model.empty()) out.make_and_model = q.make_and_model;
  out.kind = q.is_remote() ? 2 : 1;
  out.bpp = q.color ? 24 : 8;
  out.orientation_supported = {3};
  for (int o : q.orientations)
    if (o == 4) out.orientation_supported = {3, 4};
  out.side_supported = {ipp::printer::one_sided};
  bool long_edge = false, short_edge = false;
  for (const auto& s : q.sides) {
    long_edge = long_edge || s == "two-sided-long-edge";
    short_edge = short_edge || s == "two-sided-short-edge";
  }
  if (long_edge) out.side_supported.push_back(ipp::printer::two_sided_long_edge);
  if (short_edge) out.side_supported.push_back(ipp::printer::two_sided_short_edge);
  out.copy = q.copies_max > 1 ? 99 : 1;

  std::vector<ipp::media> supported;
  std::vector<std::string> ready;
  for (const ipp::media& m : ipp::media::all()) {
    if (!offers(q.media_supported, m)) continue;
    supported.push_back(m);
    if (offers(q.media_ready, m)) ready.push_back(m.name);
  }
  if (supported.empty()) {
    supported.push_back(ipp::media::letter());
    ready.push_back(ipp::media::letter().name);
  }
  if (ready.empty())
    for (const auto& m : supported) ready.push_back(m.name);
  out.media_default = supported.front().name;
  out.media_ready = std::move(ready);
  out.media = std::move(supported);

  out.state = q.state >= 3 && q.state <= 5 ? q.state : 3;
  out.reasons = 0;
  for (const auto& r : q.reasons) out.reasons |= reason_bit(r);
  if (out.state == 5) out.reasons |= ipp::printer::paused;
}

std::string port_of(const std::string& device_uri) {
  const std::size_t start = device_uri.find("://");
  if (start == std::string::npos) return device_uri;
  const std::size_t authority = start + 3;
  const std::size_t end = std::min(device_uri.find_first_of("/?#", authority), device_uri.size());
  const std::size_t at = device_uri.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < authority) return device_uri;
  return device_uri.substr(0, authority) + device_uri.substr(at + 1);
}

const char* skip_reason(const queue& q) {
  if (q.name == vesper_queue_name) return "catch-all queue";
  if (q.is_fax()) return "fax";
  if (q.is_offline()) return "offline";
  if (q.device_uri.starts_with("file:") && connection_of(q.device_uri).scheme != "nul") return "file";
  return nullptr;
}

std::string skip_text(const queue& q) {
  std::string reasons;
  for (const auto& r : q.reasons) reasons += (reasons.empty() ? "" : ",") + r;
  char line[1024];
  const char* why = skip_reason(q);
  std::snprintf(line, sizeof line, "%-25.25s %-25.255s %s, state %d type 0x%x (%s)", q.name.c_str(),
                port_of(q.device_uri).c_str(), why ? why : "printer", q.state, q.type, reasons.c_str());
  return line;
}

}  // namespace cups

void lookup_printers_linux::run(reply_t reply) {
  std::vector<cups::queue> queues;
  std::string error;
  // A scheduler that cannot be asked is not a machine without printers: the caller would
  // drop every printer it knows.
  if (!cups::list_queues(queues, error, true)) {
    KLOG_ERROR("unable to list the printers of cupsd: %", error);
    reply(kavrone::error_t::internal_error);
    return;
  }
  auto printers = std::make_shared<printer_list>();
  auto records = std::make_shared<std::unordered_map<std::string, std::string>>();
  for (const auto& q : queues) {
    if (cups::skip_reason(q)) {
      KLOG_INFO("SKIP: %", cups::skip_text(q));
      continue;
    }
    printers->emplace_back(cups::printer_uri(q.name), cups::connection_of(q.device_uri));
    if (std::string text = cups::to_text(q); text.size() <= cups::max_record_size)
      records->emplace(printers->back().first.to_string(), std::move(text));
  }
  // Always set, empty for a printer without a record, so that a value this process inherited
  // never reaches a child.
  lookup::set_child_environment([records](const kavrone::uri& printer) {
    const auto found = records->find(printer.to_string());
    return lookup::environment{{cups::record_variable, found == records->end() ? std::string() : found->second}};
  });
  lookup(printers).then([reply](kavrone::error_t&& status) { reply(status); },
                        [reply](std::error_code) { reply(kavrone::error_t::internal_error); });
}

void lookup_printer_linux::run(reply_t reply) {
  const std::string name = cups::queue_name_of(first());
  if (name.empty()) {
    KLOG_ERROR("% names no queue of the local scheduler", first().log_text());
    reply(kavrone::error_t::invalid_params);
    return;
  }
  cups::queue q;
  std::string error;
  const char* record = std::getenv(cups::record_variable);
  const bool listed = record && cups::from_text(record, q) && q.name == name;
  // Run alone, the child asks for its queue: one removed since the list was made has no line,
  // and the lookup goes on.
  if (!listed && !cups::get_queue(name, q, error)) {
    KLOG_INFO("unable to open printer %: %", name, error);
    reply(kavrone::error_t::ok);
    return;
  }
  cups::describe(q, description());
  const std::string port = cups::port_of(q.device_uri);
  probe().then(
      [this, port, reply]() {
        kavrone::any line = description().to_any();
        line["__port"] = port;
        write_result(line);
        reply(kavrone::error_t::ok);
      },
      [reply](std::error_code) { reply(kavrone::error_t::ok); });
}

}  // namespace olvane
