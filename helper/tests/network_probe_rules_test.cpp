// The network probe's rules on what devices and dpkg-query answer, in-process.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavrone/json.h"
#include "network_probe.h"

namespace {

using olvane::network_probe::airprint_object;
using olvane::network_probe::merge;
using olvane::network_probe::software_from_dpkg;
using olvane::network_probe::txt_members;

TEST(NetworkProbeRules, SoftwareListsInstalledPackagesButMicrosofts) {
  const std::string output =
      "installed\tbash\tDebian Bash Maintainers <bash@example.org>\t5.2.15-2\n"
      "config-files\told-tool\tSomeone <a@example.org>\t1.0\n"
      "not-installed\tghost\t\t\n"
      "installed\tcode\tMicrosoft Corporation <vscode@example.org>\t1.85\n"
      "installed\tMicrosoftFonts\tFonts Team <f@example.org>\t2\n"
      // The rule is case-sensitive: a lower-case "microsoft" stays.
      "installed\tmsttcorefonts\tmicrosoft fonts packagers <m@example.org>\t3.8\n"
      "installed\tzlib1g\t\t1:1.2.13\n"
      "a line without tabs\n"
      "installed\tbash\tLater Maintainer <l@example.org>\t5.2.21\n"
      "installed\tlast\tNo Newline <n@example.org>\t0.1";
  const kavrone::any list = software_from_dpkg(output);
  EXPECT_EQ(kavrone::json::deflate(list),
            kavrone::json::deflate(kavrone::json::inflate(
                R"([{"name":"bash","publisher":"Later Maintainer <l@example.org>","version":"5.2.21"},)"
                R"({"name":"last","publisher":"No Newline <n@example.org>","version":"0.1"},)"
                R"({"name":"msttcorefonts","publisher":"microsoft fonts packagers <m@example.org>","version":"3.8"},)"
                R"({"name":"zlib1g","publisher":"","version":"1:1.2.13"}])")));
  EXPECT_EQ(software_from_dpkg("").size(), 0u);
}

TEST(NetworkProbeRules, TxtStringsByTheirParts) {
  const kavrone::any txt = txt_members({"rp=ipp/print", "note=", "duplex", "a=b=c", "=x", "", "==", "k==v", "rp=second"});
  EXPECT_EQ(txt.size(), 5u) << kavrone::json::deflate(txt);
  EXPECT_EQ(txt["rp"].text(), "second");
  EXPECT_EQ(txt["note"].text(), "");
  EXPECT_EQ(txt["duplex"].text(), "");
  EXPECT_EQ(txt["x"].text(), "");
  EXPECT_EQ(txt["k"].text(), "v");
  EXPECT_FALSE(txt.is_member("a"));
  // Bytes that are no UTF-8 reach the JSON text replaced.
  EXPECT_EQ(txt_members({"ke\xFFy=v\xFE"})["ke\xEF\xBF\xBDy"].text(), "v\xEF\xBF\xBD");
}

TEST(NetworkProbeRules, MergeKeepsWhatIsThere) {
  kavrone::any device = kavrone::json::inflate(R"({"name":"From IPP","ipp":true})");
  merge(device, kavrone::json::inflate(R"({"name":"queue","driver":"d","airscan":false})"));
  EXPECT_EQ(device["name"].text(), "From IPP");
  EXPECT_EQ(device["driver"].text(), "d");
  EXPECT_EQ(device["airscan"], false);
  EXPECT_EQ(device.size(), 4u);
}

TEST(NetworkProbeRules, IppAnswerNamesTheDevice) {
  struct row {
    std::string make_and_model, info, name;
    bool has_name;
    std::string expected;
  };
  for (const row& r : std::vector<row>{{"Maker Model", "Info", "Name", true, "Maker Model"},
                                       {"", "Info", "Name", true, "Info"},
                                       {"", "", "Name", true, "Name"},
                                       {"", "", "", false, ""}}) {
    ipp::printer p;
    p.make_and_model = r.make_and_model;
    p.info = r.info;
    p.name = r.name;
    p.device_id = "MFG:Maker;MDL:Model;";
    p.document_formats = {"application/pdf"};
    const kavrone::any o = airprint_object(p);
    EXPECT_EQ(o.is_member("name"), r.has_name);
    if (r.has_name) {
      EXPECT_EQ(o["name"].text(), r.expected);
    }
    EXPECT_EQ(o["driver"].text(), "MFG:Maker;MDL:Model;");
    EXPECT_EQ(o["ipp"], true);
    EXPECT_EQ(o["airprint"], false);
    EXPECT_FALSE(o.is_member("levels"));
  }
  ipp::printer airprint;
  airprint.document_formats = {"application/pdf", "image/urf"};
  airprint.markers = {ipp::printer::marker("Black", "toner", "#000000", 100, 10, 80),
                      ipp::printer::marker("Cyan", "toner", "#00FFFF", 100, 10, 5)};
  const kavrone::any o = airprint_object(airprint);
  EXPECT_EQ(o["airprint"], true);
  ASSERT_EQ(o["levels"].size(), 2u);
  EXPECT_EQ(o["levels"][1], airprint.markers[1].to_any());
}

}  // namespace
