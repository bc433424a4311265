#pragma once
// snmpd on 127.0.0.1:161 with a table of our own behind a pass_persist program (snmp_pass.py), for
// tests inside a network namespace of their own: nothing reaches the machine's interfaces.
// Reads no system configuration and keeps its state in a temporary folder.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "kavrone/any.h"
#include "kavrone/json.h"
#include "peer_process.h"

namespace helper_test {

class snmp_agent {
public:
  // `table`: {".oid": ["counter" | "integer" | "string", "value"]}.
  snmp_agent(const kavrone::any& table, const std::string& community) {
    const std::string pass = OLVANE_SOURCE_DIR "/helper/tests/snmp_pass.py";
    std::ofstream(folder_.path() + "/table.json") << kavrone::json::deflate(table);
    std::ofstream(folder_.path() + "/snmpd.conf") << "agentAddress udp:127.0.0.1:161\n"
                                                  << "rocommunity " << community << " 127.0.0.1\n"
                                                  << "pass_persist .1.3.6.1.2.1.43 /usr/bin/python3 " << pass << "\n";
    ::setenv("OLVANE_SNMP_TABLE", (folder_.path() + "/table.json").c_str(), 1);
    ::setenv("SNMP_PERSISTENT_DIR", folder_.path().c_str(), 1);
    // snmpwalk's own patience (1 s, 5 retries by default) is short for a loaded machine.
    std::ofstream(folder_.path() + "/snmp.conf") << "timeout 5\nretries 2\n";
    ::setenv("SNMPCONFPATH", folder_.path().c_str(), 1);
    child_ = kavrone::test::spawn({"snmpd", "-f", "-Lf", folder_.path() + "/log", "-C", "-c",
                                   folder_.path() + "/snmpd.conf", "-p", folder_.path() + "/pid"});
    ::close(child_.output);
    // Ready once it answers; bounded far beyond its usual start.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready_ && std::chrono::steady_clock::now() < limit) {
      const auto probe = kavrone::test::spawn(
          {"snmpget", "-v", "2c", "-t", "0.2", "-r", "0", "-c", community, "127.0.0.1", "1.3.6.1.2.1.1.3.0"}, false,
          true);
      kavrone::test::read_until_end(probe.output, [](std::string_view) {});
      ::close(probe.output);
      ready_ = kavrone::test::wait_status(probe.pid) == 0;
    }
  }
  ~snmp_agent() {
    ::kill(child_.pid, SIGTERM);
    kavrone::test::wait_status(child_.pid);
  }
  bool ready() const { return ready_; }

private:
  kavrone::test::temp_dir folder_;
  kavrone::test::spawned child_;
  bool ready_ = false;
};

// The Printer MIB of a colour printer: page count 12345; supplies "Black Toner Cartridge"
// (200 / 50), "Waste Toner Box" (no numbers) and "Cyan Toner" (3 / 2).
inline kavrone::any colour_printer_table() {
  return kavrone::json::inflate(R"({
    ".1.3.6.1.2.1.43.10.2.1.4.1.1": ["counter", "12345"],
    ".1.3.6.1.2.1.43.11.1.1.6.1.1": ["string", "Black Toner Cartridge"],
    ".1.3.6.1.2.1.43.11.1.1.6.1.2": ["string", "Waste Toner Box"],
    ".1.3.6.1.2.1.43.11.1.1.6.1.3": ["string", "Cyan Toner"],
    ".1.3.6.1.2.1.43.11.1.1.8.1.1": ["integer", "200"],
    ".1.3.6.1.2.1.43.11.1.1.9.1.1": ["integer", "50"],
    ".1.3.6.1.2.1.43.11.1.1.8.1.3": ["integer", "3"],
    ".1.3.6.1.2.1.43.11.1.1.9.1.3": ["integer", "2"]})");
}

}  // namespace helper_test
