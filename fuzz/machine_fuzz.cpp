// The machine description's readers of outside input: the value form that peers and the
// store hand over, and the system files it reads (os-release, machine-info, resolv.conf),
// here written from the fuzzer's bytes into a root folder of the target's own.
//
// Checked:
// - the value form: whatever is read, written out and read again writes out the same
//   (reading is lossless for everything it keeps), and both readings are the same machine;
// - environment files: after arbitrary lines, an assignment whose value is written in
//   double quotes (with escapes), in single quotes or bare reads back as that value;
//   nothing read ever holds a line break;
// - the whole description over such a root: the product name and the pretty host name come
//   from those assignments, every name server has port 53, the machine has one domain
//   without blanks, and a name server and search line at the end of resolv.conf are the
//   last server and the domain.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../ext/kavrone/src/linux/kmachine_linux.h"
#include "kavrone/any.h"
#include "kavrone/ip.h"
#include "kavrone/log.h"
#include "kavrone/machine.h"

#include "fuzz_support.h"

namespace {

using kavrone::any;
using fuzz::bytes_reader;

std::string root;

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// --- value form --------------------------------------------------------------------------

any junk(bytes_reader& in) {
  switch (in.pick(5)) {
    case 0: return any();
    case 1: return any(static_cast<std::int64_t>(in.byte()) * 1000 - 5000);
    case 2: return any(static_cast<double>(in.byte()) / 3);  // never a NaN: it equals nothing
    case 3: return any(in.text(in.pick(8)));
    default: return any(kavrone::buffer(std::string_view(in.text(in.pick(8)))));
  }
}

any address_form(bytes_reader& in) {
  switch (in.pick(4)) {
    case 0: return junk(in);
    case 1: return kavrone::ip::address(in.text(in.pick(16))).to_any();
    default: {
      const std::string v4 = std::to_string(in.byte()) + "." + std::to_string(in.byte()) + ".0." + std::to_string(in.byte());
      return kavrone::ip::address(in.pick(2) ? v4 : "fe80::" + std::to_string(in.byte())).to_any();
    }
  }
}

any nif_form(bytes_reader& in) {
  if (in.pick(8) == 0) return junk(in);
  any nif = any::object();
  if (in.pick(4)) nif["name"] = in.pick(4) ? any(in.text(in.pick(6))) : junk(in);
  if (in.pick(2)) nif["display_name"] = junk(in);
  if (in.pick(2)) {
    switch (in.pick(4)) {
      case 0: nif["mac_address"] = junk(in); break;
      case 1: nif["mac_address"] = "00-1c-42-0d-2e-" + std::to_string(10 + in.pick(90)); break;
      default: nif["mac_address"] = any(kavrone::buffer(std::string_view(in.text(6))));
    }
  }
  if (in.pick(2)) nif["ip_address"] = address_form(in);
  if (in.pick(2)) nif["ip_netmask"] = address_form(in);
  if (in.pick(2)) nif["index"] = in.pick(4) ? any(static_cast<std::int64_t>(in.byte())) : junk(in);
  if (in.pick(2)) nif["flags"] = in.pick(4) ? any(static_cast<std::int64_t>(in.pick(16))) : junk(in);
  return nif;
}

any list_of(bytes_reader& in, any (*element)(bytes_reader&)) {
  if (in.pick(8) == 0) return junk(in);
  any list = any::array();
  for (std::uint32_t n = in.pick(4); n > 0; --n) list.push_back(element(in));
  return list;
}

any machine_form(bytes_reader& in) {
  any m = any::object();
  for (const char* key : {"name", "display_name", "mdnsname", "description"}) {
    if (in.pick(4)) m[key] = in.pick(4) ? any(in.text(in.pick(10))) : junk(in);
  }
  if (in.pick(2)) {
    any location = any::object();
    for (const char* key : {"latitude", "longitude", "altitude", "size", "horizontal_accuracy", "vertical_accuracy"}) {
      if (in.pick(2)) location[key] = junk(in);
    }
    m["location"] = in.pick(8) ? location : junk(in);
  }
  if (in.pick(2)) m["memory"] = junk(in);
  if (in.pick(2)) m["cores"] = in.pick(2) ? any(static_cast<std::int64_t>(in.byte()) << in.pick(24)) : junk(in);
  if (in.pick(2)) {
    m["name_servers"] = list_of(in, [](bytes_reader& r) {
      if (r.pick(4) == 0) return junk(r);
      return kavrone::ip::endpoint(kavrone::ip::address(address_form(r)), static_cast<std::uint16_t>(r.byte())).to_any();
    });
  }
  if (in.pick(2)) m["domains"] = list_of(in, junk);
  if (in.pick(2)) m["nifs"] = list_of(in, nif_form);
  if (in.pick(4) == 0) m["unrelated"] = junk(in);
  return m;
}

void check_value_form(bytes_reader& in) {
  const any form = machine_form(in);
  const kavrone::machine first(form);
  const any written = first.to_any();
  const kavrone::machine second(written);
  require(second.to_any() == written);
  require(second == first);
}

// --- files -------------------------------------------------------------------------------

// A value without line breaks, which an assignment line can carry.
std::string line_value(bytes_reader& in) {
  std::string value = in.text(in.pick(24));
  for (char& c : value) {
    if (c == '\n') c = ' ';
  }
  return value;
}

std::string double_quoted(const std::string& value) {
  std::string out = "\"";
  for (const char c : value) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool bare_safe(const std::string& value) {
  if (value.empty()) return true;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  if (blank(value.front()) || blank(value.back())) return false;
  const bool quoted = value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front();
  return !quoted;
}

// Arbitrary lines, then `key` assigned `value` in one of the three notations.
std::string env_file(bytes_reader& in, const std::string& key, const std::string& value) {
  std::string text = in.text(in.pick(64));
  text += in.pick(2) ? "\n" : "\r\n";
  switch (in.pick(3)) {
    case 0: text += key + "=" + double_quoted(value); break;
    case 1: text += "  " + key + " = '" + value + "'\t"; break;  // only the outer quotes count
    default: text += key + "=" + (bare_safe(value) ? value : double_quoted(value));
  }
  return text + (in.pick(2) ? "\n" : "");
}

void check_env_file(bytes_reader& in) {
  const std::string value = line_value(in);
  const std::string path = root + "/env";
  write_file(path, env_file(in, "PRETTY_NAME", value));
  require(kavrone::detail::read_env_file_value(path, "PRETTY_NAME") == value);

  write_file(path, in.text(in.pick(128)));
  const std::string anything = kavrone::detail::read_env_file_value(path, in.pick(2) ? "PRETTY_NAME" : "A");
  require(anything.find('\n') == std::string::npos);
}

void check_description(bytes_reader& in) {
  const std::string product = line_value(in);
  const std::string pretty_host = line_value(in);
  write_file(root + "/etc/os-release", env_file(in, "PRETTY_NAME", product));
  write_file(root + "/etc/machine-info", env_file(in, "PRETTY_HOSTNAME", pretty_host));
  const bool planned_tail = in.pick(2) == 0;
  std::string resolv = in.text(in.pick(256));
  if (planned_tail) resolv += "\nnameserver 192.0.2.7%eth0\n search  example.org other.net\n";
  write_file(root + "/etc/resolv.conf", resolv);

  const kavrone::machine_linux m(root);
  require(m.description() == (product.empty() ? "Linux" : product));
  if (!pretty_host.empty()) require(m.mdnsname() == pretty_host + ".local.");
  std::size_t lines = 1;
  for (const char c : resolv) lines += c == '\n' ? 1 : 0;
  require(m.name_servers().size() <= lines);
  for (const auto& server : m.name_servers()) require(server.port == 53);
  require(m.domains().size() == 1);
  require(m.domains()[0].find_first_of(" \t\n") == std::string::npos);
  if (planned_tail) {
    require(m.name_servers().back() == kavrone::ip::endpoint(kavrone::ip::address("192.0.2.7"), 53));
    require(m.domains()[0] == "example.org");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kavrone::log::set_level(0);  // malformed value forms log by the million
  char folder[] = "/tmp/olvane-machine-fuzz.XXXXXX";
  if (::mkdtemp(folder) == nullptr) std::abort();
  root = folder;
  ::mkdir((root + "/etc").c_str(), 0700);
  std::atexit([] {
    for (const char* name : {"/env", "/etc/os-release", "/etc/machine-info", "/etc/resolv.conf"}) {
      std::remove((root + name).c_str());
    }
    ::rmdir((root + "/etc").c_str());
    ::rmdir(root.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bytes_reader in(data, size);
  switch (in.pick(4)) {
    case 0: check_env_file(in); break;
    case 1: check_description(in); break;
    default: check_value_form(in); break;
  }
  return 0;
}
