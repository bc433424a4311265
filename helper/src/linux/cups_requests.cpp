/*
 * Speaks just enough IPP to ask the scheduler for attributes. ask finds the scheduler's address,
 * encodes one request, sends it over a link and hands back the decoded answer. The address comes
 * from the environment, the client configuration files or a default, with each source tried only
 * when those before it gave nothing. Decoding goes through a reader whose callers check the
 * remaining length before they take bytes. The functions share no state, and each call to ask uses
 * a link of its own.
 */
#include "cups_requests.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "scheduler_link.h"

namespace olvane::cups {

namespace {

constexpr std::uint8_t end_tag = 0x03;
constexpr std::uint8_t begin_collection_tag = 0x34;
constexpr std::uint8_t end_collection_tag = 0x37;
constexpr std::uint8_t text_with_language_tag = 0x35;
constexpr std::uint8_t name_with_language_tag = 0x36;

// High byte first, as IPP sends its integers: 300 becomes 0x01 0x2C. Only the low 16 bits are
// kept, so lengths must stay below 65536.
void put_u16(std::string& out, std::size_t v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

// Layout is tag, name length, name, value length, value. An empty name makes the value a further
// one of the attribute before it.
void put_value(std::string& out, std::uint8_t tag, std::string_view name, std::string_view value) {
  out += static_cast<char>(tag);
  put_u16(out, name.size());
  out += name;
  put_u16(out, value.size());
  out += value;
}

// Big-endian reading over a view that knows how much is left.
struct reader {
  std::string_view data;
  std::size_t at = 0;

  // `at` must not pass the end, or this subtraction would wrap. number and bytes do not check for
  // themselves, so each use needs a has before it.
  bool has(std::size_t n) const { return data.size() - at >= n; }
  std::uint32_t number(std::size_t bytes) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(data[at + i]);
    at += bytes;
    return v;
  }
  std::string_view bytes(std::size_t n) {
    const std::string_view out = data.substr(at, n);
    at += n;
    return out;
  }
};

// A value whose size does not fit its tag is kept as raw text, not read as a number, so a
// three-byte integer leaves `number` at 0.
attribute::value decode_value(std::uint8_t tag, std::string_view bytes) {
  attribute::value v;
  reader r{bytes};
  if ((tag == 0x21 || tag == 0x23) && bytes.size() == 4) {  // integer, enum
    v.number = static_cast<std::int32_t>(r.number(4));
  } else if (tag == 0x22 && bytes.size() == 1) {  // boolean
    v.number = bytes[0] != 0 ? 1 : 0;
  } else if (tag == range_tag && bytes.size() == 8) {
    v.number = static_cast<std::int32_t>(r.number(4));
    v.upper = static_cast<std::int32_t>(r.number(4));
  } else if ((tag == text_with_language_tag || tag == name_with_language_tag) && r.has(2)) {
    // Two length-prefixed strings follow each other, language first. The bytes 00 02 "en" 00 05
    // "Ready" give "Ready"; if either length runs past the value, the text stays empty.
    const std::size_t language = r.number(2);
    if (r.has(language + 2)) {
      r.bytes(language);
      const std::size_t length = r.number(2);
      if (r.has(length)) v.text = std::string(r.bytes(length));
    }
  } else {
    v.text = std::string(bytes);
  }
  return v;
}

// Read with C's streams: a C++ stream would set up the locales, which the printer lookup's
// children would each pay for this one small file.
std::string server_from_client_conf(const std::string& file) {
  std::string server;
  // The "e" closes the file on exec, so a program started meanwhile does not inherit it. A file
  // that cannot be opened counts as one naming no server.
  std::FILE* in = std::fopen(file.c_str(), "re");
  if (!in) return server;
  char* buffer = nullptr;
  std::size_t capacity = 0;
  // getline allocates the buffer and grows it as needed; it is reused for each line and freed once
  // after the loop.
  for (ssize_t length; (length = ::getline(&buffer, &capacity, in)) >= 0;) {
    std::string line(buffer, static_cast<std::size_t>(length));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    const std::size_t end = line.find_first_of(" \t", start);
    if (end == std::string::npos) continue;
    std::string directive = line.substr(start, end - start);
    // Directive names match in any case. The cast to unsigned char is needed because tolower is
    // undefined for negative values other than EOF.
    for (char& c : directive) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (directive != "servername") continue;
    const std::size_t value = line.find_first_not_of(" \t", end);
    if (value == std::string::npos) continue;
    // The loop goes on after a match, so the last ServerName in the file wins.
    server = line.substr(value, line.find_last_not_of(" \t\r") + 1 - value);
  }
  std::free(buffer);
  std::fclose(in);
  return server;
}

int ipp_port() {
  if (const char* text = std::getenv("IPP_PORT"); text && *text) {
    // Text that is no number converts to 0 and fails the range check, so the default port applies.
    const long port = std::strtol(text, nullptr, 10);
    if (port > 0 && port < 65536) return static_cast<int>(port);
  }
  return 631;
}

}  // namespace

scheduler_address parse_server(std::string_view text, int default_port) {
  scheduler_address out;
  out.port = default_port;
  if (text.empty()) return out;
  // A socket path is recognised before the version suffix is looked for, so a path containing
  // "/version=" is not cut.
  if (text.front() == '/') {
    out.socket = std::string(text);
    return out;
  }
  // The match cannot be at the start, since a leading slash has returned already; the text is
  // therefore not empty when front() is read below.
  if (const std::size_t version = text.find("/version="); version != std::string_view::npos)
    text = text.substr(0, version);
  std::string_view port;
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) {
      out.host = std::string(text);
      return out;
    }
    // For "[::1]:8631" the bracket closes at 4, so the host is "::1" and the port text begins at
    // 6. The brackets are not part of the host.
    out.host = std::string(text.substr(1, close - 1));
    if (close + 1 < text.size() && text[close + 1] == ':') port = text.substr(close + 2);
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    out.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  } else {
    out.host = std::string(text);
  }
  if (!port.empty()) {
    // A port that is not a number from 1 to 65535 leaves the default in place.
    const long number = std::strtol(std::string(port).c_str(), nullptr, 10);
    if (number > 0 && number < 65536) out.port = static_cast<int>(number);
  }
  return out;
}

scheduler_address scheduler() {
  const int port = ipp_port();
  if (const char* server = std::getenv("CUPS_SERVER"); server && *server) return parse_server(server, port);
  std::string configured;
  // The user's own file goes first; the system-wide one is read only when it names no server.
  if (const char* home = std::getenv("HOME"); home && *home)
    configured = server_from_client_conf(std::string(home) + "/.cups/client.conf");
  if (configured.empty()) configured = server_from_client_conf("/etc/cups/client.conf");
  if (!configured.empty()) return parse_server(configured, port);
  constexpr const char* local_socket = "/run/cups/cups.sock";
  // Only the existence of the socket is tested, not whether the scheduler answers on it.
  if (::access(local_socket, F_OK) == 0) return parse_server(local_socket, port);
  return parse_server("localhost", port);
}

std::string encode_request(std::uint16_t operation, const std::string& printer_uri,
                           const std::vector<std::string>& requested) {
  std::string ipp;
  ipp += '\x02';
  ipp += '\x00';
  put_u16(ipp, operation);
  // The length is given because the literal begins with NUL bytes, which would otherwise end it at
  // once.
  ipp.append("\x00\x00\x00\x01", 4);
  ipp += static_cast<char>(operation_group);
  // IPP requires the charset and then the language as the first two operation attributes, so
  // nothing may be put before them.
  put_value(ipp, 0x47, "attributes-charset", "utf-8");
  put_value(ipp, 0x48, "attributes-natural-language", "en");
  if (!printer_uri.empty()) put_value(ipp, 0x45, "printer-uri", printer_uri);
  // Only the first keyword carries the attribute name; the others go out with an empty name and
  // join it as further values.
  for (std::size_t i = 0; i < requested.size(); ++i)
    put_value(ipp, 0x44, i == 0 ? std::string_view("requested-attributes") : std::string_view(), requested[i]);
  ipp += static_cast<char>(end_tag);
  return ipp;
}

// Walks the message tag by tag and succeeds only at the end tag; whatever follows that is ignored.
// On failure `out` may hold the part read so far.
bool decode_answer(std::string_view body, answer& out) {
  out = answer();
  reader r{body};
  if (!r.has(8)) return false;
  r.number(2);  // version
  out.status = static_cast<std::uint16_t>(r.number(2));
  r.number(4);  // request id
  std::uint8_t group = 0;
  std::size_t group_number = 0;
  int depth = 0;  // inside a collection, whose members are skipped
  while (r.has(1)) {
    const auto tag = static_cast<std::uint8_t>(r.number(1));
    if (tag == end_tag && depth == 0) return true;
    // Tags below 0x10 open a group. The number rises even when the tag repeats, which keeps two
    // adjacent printer groups apart.
    if (tag < 0x10) {
      if (depth != 0) return false;
      group = tag;
      ++group_number;
      continue;
    }
    if (!r.has(2)) return false;
    const std::size_t name_length = r.number(2);
    // The two extra bytes are the value length that follows the name, so one check covers both
    // reads.
    if (!r.has(name_length + 2)) return false;
    const std::string_view name = r.bytes(name_length);
    const std::size_t value_length = r.number(2);
    if (!r.has(value_length)) return false;
    const std::string_view value = r.bytes(value_length);
    if (tag == begin_collection_tag) {
      // A collection attribute keeps its name with no values; its members are not read.
      if (depth++ == 0 && !name.empty()) out.attributes.push_back(attribute{group, group_number, tag, std::string(name), {}});
      continue;
    }
    if (tag == end_collection_tag) {
      if (depth == 0) return false;
      --depth;
      continue;
    }
    if (depth != 0) continue;
    // A named value starts a new attribute, and a nameless one belongs to the latest. A nameless
    // value before any attribute has nothing to join, so the message is refused.
    if (!name.empty()) {
      out.attributes.push_back(attribute{group, group_number, tag, std::string(name), {}});
    } else if (out.attributes.empty()) {
      return false;
    }
    // Out-of-band values (no-value, unknown ...) say that the attribute has none.
    if (tag >= 0x10 && tag <= 0x1F) continue;
    out.attributes.back().values.push_back(decode_value(tag, value));
    if (group == operation_group && out.attributes.back().name == "status-message")
      out.message = out.attributes.back().values.front().text;
  }
  return false;
}

std::string status_text(std::uint16_t status) {
  static const struct {
    std::uint16_t code;
    const char* text;
  } known[] = {
      {0x0000, "successful-ok"},
      {0x0001, "successful-ok-ignored-or-substituted-attributes"},
      {0x0002, "successful-ok-conflicting-attributes"},
      {0x0400, "client-error-bad-request"},
      {0x0401, "client-error-forbidden"},
      {0x0402, "client-error-not-authenticated"},
      {0x0403, "client-error-not-authorized"},
      {0x0404, "client-error-not-possible"},
      {0x0405, "client-error-timeout"},
      {0x0406, "client-error-not-found"},
      {0x0407, "client-error-gone"},
      {0x0408, "client-error-request-entity-too-large"},
      {0x0409, "client-error-request-value-too-long"},
      {0x040A, "client-error-document-format-not-supported"},
      {0x040B, "client-error-attributes-or-values-not-supported"},
      {0x040C, "client-error-uri-scheme-not-supported"},
      {0x040D, "client-error-charset-not-supported"},
      {0x040E, "client-error-conflicting-attributes"},
      {0x0500, "server-error-internal-error"},
      {0x0501, "server-error-operation-not-supported"},
      {0x0502, "server-error-service-unavailable"},
      {0x0503, "server-error-version-not-supported"},
      {0x0504, "server-error-device-error"},
      {0x0505, "server-error-temporary-error"},
      {0x0506, "server-error-not-accepting-jobs"},
      {0x0507, "server-error-busy"},
  };
  for (const auto& k : known)
    if (k.code == status) return k.text;
  // "0x", four digits and the closing NUL take seven characters, so any 16-bit code fits.
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(status));
  return text;
}

bool ask(std::uint16_t operation, const std::string& printer_uri, const std::vector<std::string>& requested,
         answer& out, std::string& error) {
  link scheduler_link(scheduler());
  link::result r;
  // The -1 and 0 say that no document follows the request.
  if (!scheduler_link.exchange("/", encode_request(operation, printer_uri, requested), -1, 0, r, error)) return false;
  if (r.http_status != 200) {
    error = "the scheduler answered HTTP " + std::to_string(r.http_status);
    return false;
  }
  // Reached for refused requests too: callers must look at the IPP status themselves, as true only
  // means that an answer came back.
  out = std::move(r.ipp);
  return true;
}

}  // namespace olvane::cups
