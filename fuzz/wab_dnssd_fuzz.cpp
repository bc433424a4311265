// Any question name, and any long-lived query's strings, through the wide-area DNS-SD
// server's reading of DNS-SD names (to_dnssd) and the rule-engine context it builds: a
// subnet is read only from a browse domain of six labels whose first four are decimal
// numbers 0-255 (reversed), and a "su=" entry reaches the engine only as that subnet's four
// bytes (first, and for a long-lived query only when its strings name no subnet) or as one of
// the client's own strings, in the client's order.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kavrone/log.h"
#include "libdns/message.h"
#include "wab/wab.h"
#include "fuzz_support.h"

namespace {

bool is_octet(const std::string& label) {
  if (label.empty() || label.size() > 3) return false;
  unsigned value = 0;
  for (const char c : label) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 255;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    kavrone::log::set_level(0);  // subtypes of IPP log an ERROR each
    return true;
  }();
  (void)quiet;
  fuzz::bytes_reader in(data, size);

  // Labels drawn from a few DNS-SD words and from raw bytes.
  static const char* const words[] = {"_ipp", "_tcp", "_udp", "_sub", "_universal", "_services", "_dns-sd",
                                      "dnssd", "olvane", "1", "0", "168", "192", "255", "256", "007", "db"};
  dns::dname name;
  const std::uint32_t labels = in.pick(10);
  for (std::uint32_t i = 0; i < labels; ++i) {
    const std::uint32_t choice = in.pick(24);
    name.push_back(choice < std::size(words) ? std::string(words[choice]) : in.text(1 + in.pick(8)));
  }

  auto r = std::make_shared<wab::request>();
  const bool ok = wab::connection::to_dnssd(name, r->instance_name, r->type, r->domain, r->subnet);
  std::size_t protocol = name.size();
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == "_tcp" || name[i] == "_udp") {
      protocol = i;
      break;
    }
  }
  if (ok) {
    require(protocol < name.size());
    const std::size_t domain_labels = name.size() - protocol - 1;
    if (!r->subnet.is_unspecified()) {
      require(domain_labels == 6);
      require(r->subnet.is_v4());
      for (std::size_t k = 0; k < 4; ++k) {
        const std::string& label = name[protocol + 1 + k];
        require(is_octet(label));
        require(std::to_string(r->subnet.bytes()[3 - k]) == std::to_string(std::stoi(label)));
      }
      require(r->domain.size() == 2);
    } else {
      // 0.0.0.0 in the labels reads as no subnet; any other six-label domain named one.
      require(domain_labels != 6 || (name[protocol + 1] == "0" || name[protocol + 1] == "00" ||
                                     name[protocol + 1] == "000"));
    }
  } else {
    require(r->subnet.is_unspecified() || protocol < name.size());
  }

  // A long-lived query's own strings, or none.
  const bool llq = in.pick(2) == 1;
  std::vector<std::string> strings;
  if (llq) {
    const std::uint32_t n = in.pick(5);
    for (std::uint32_t i = 0; i < n; ++i) {
      std::string s = in.pick(2) ? std::string("su=") : std::string();
      s += in.text(in.pick(20));
      strings.push_back(std::move(s));
    }
    dns::llq_option option;
    option.opcode = 1;
    option.strings = strings;
    r->message.additionals.push_back(
        std::make_shared<dns::resource>(dns::dname(), dns::type_t::opt, 1232, 0, std::move(option)));
    r->message.llq = true;
  }
  // Without a database every subnet lookup fails: nothing is dropped for its rate.
  const std::vector<std::string> context = wab::connection::rule_context(*r);
  std::string named;
  if (ok && !r->subnet.is_unspecified()) {
    const auto& b = r->subnet.bytes();
    named = std::string("su=") + static_cast<char>(b[0]) + static_cast<char>(b[1]) + static_cast<char>(b[2]) +
            static_cast<char>(b[3]);
  }
  if (llq) {
    // The client's own subnet wins; without one the query browses the subnet its name gives.
    bool own_subnet = false;
    for (const auto& s : strings) own_subnet = own_subnet || s.compare(0, 3, "su=") == 0;
    std::vector<std::string> expected = strings;
    if (!own_subnet && !named.empty()) expected.insert(expected.begin(), named);
    require(context == expected);
  } else if (!named.empty()) {
    require(context.size() == 1);
    require(context[0] == named);
  } else {
    require(context.empty() || !ok);
  }
  return 0;
}
