// The udev rule made by the build: it must give the seat's user the mouse's
// hidraw nodes under both product IDs, for this build's vendor ID.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "build_settings.h"
#include "protocol/report_layout.h"

namespace quelvar {
namespace {

// One rule line: key (with its operator) -> value, e.g. "ATTRS{idVendor}==" -> "4f51".
using Rule = std::map<std::string, std::string>;

std::vector<Rule> ReadRules(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::vector<Rule> rules;
  const std::regex pair(R"re(\s*([A-Za-z_]+(?:\{[^}]*\})?)\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)"\s*(,|$))re");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    Rule rule;
    std::string rest = line;
    std::smatch m;
    while (!rest.empty() && std::regex_search(rest, m, pair, std::regex_constants::match_continuous)) {
      rule[m[1].str() + m[2].str()] = m[3].str();
      rest = m.suffix();
    }
    EXPECT_TRUE(rest.empty()) << "not a udev rule: " << line;
    rules.push_back(rule);
  }
  return rules;
}

std::string Hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value);
  return text;
}

TEST(UdevRuleTest, GrantsTheSeatUserTheMouseInBothModes) {
  const std::vector<Rule> rules = ReadRules(QUELVAR_UDEV_RULE_FILE);
  for (const std::uint16_t product : {report::kProductIdApplication, report::kProductIdBootloader}) {
    SCOPED_TRACE("product " + Hex4(product));
    int granting = 0;
    for (const Rule& rule : rules) {
      // sysfs writes idVendor and idProduct as four lower-case digits.
      if (rule.count("ATTRS{idProduct}==") == 0 || rule.at("ATTRS{idProduct}==") != Hex4(product)) continue;
      EXPECT_EQ(rule.count("SUBSYSTEM=="), 1u);
      EXPECT_EQ(rule.count("SUBSYSTEM==") ? rule.at("SUBSYSTEM==") : "", "hidraw");
      EXPECT_EQ(rule.count("ATTRS{idVendor}==") ? rule.at("ATTRS{idVendor}==") : "", Hex4(build::kVendorId));
      EXPECT_EQ(rule.count("TAG+=") ? rule.at("TAG+=") : "", "uaccess");
      ++granting;
    }
    EXPECT_EQ(granting, 1);
  }
  EXPECT_EQ(rules.size(), 2u);
}

TEST(UdevRuleTest, SortsBeforeTheSeatRulesThatApplyTheTag) {
  const std::string name = std::filesystem::path(QUELVAR_UDEV_RULE_FILE).filename().string();
  EXPECT_LT(name, "73-seat-late.rules");
  EXPECT_THAT(name, ::testing::EndsWith(".rules"));
}

}  // namespace
}  // namespace quelvar
