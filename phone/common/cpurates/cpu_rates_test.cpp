#include "phone/common/cpurates/cpu_rates.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/qzc/debug/debug.h"
#include "tests/support/log_capture.h"

namespace {

struct Rates {
  int first, second;
  bool operator==(const Rates &o) const { return first == o.first && second == o.second; }
};
std::ostream &operator<<(std::ostream &os, const Rates &r) { return os << r.first << "/" << r.second; }

Rates rates_for_brand(const char *brand, int cores, int threads, int clock) {
  int index, length;
  const char *prefix;
  if (!cpu_pc_test_table_lookup(brand, &index, &prefix, &length)) return {-1, -1};
  cpu_media_info info;
  if (!cpu_pc_test_table_get_media_info(index, &info)) return {-2, -2};
  Rates r;
  cpu_pc_test_make_up_media_rates(cores, threads, clock, &info, &r.first, &r.second);
  return r;
}

const char a8[] = "AMD A8-3850 APU with Radeon(tm) HD Graphics";

TEST(CpuRates, KnownProcessorsScaleWithThisMachine) {
  struct Case {
    const char *brand;
    int cores, threads, clock;
    Rates expected;
  } cases[] = {
      {a8, 4, 4, 2900, {2048, 2048}},                            // s = 60.6
      {a8, 4, 4, 967, {384, 512}},                               // a third of the clock: s about 20.2
      {"  AMD  A8-3850   APU with Radeon(tm) HD Graphics", 4, 4, 2900, {2048, 2048}},
      {"Intel(R) Core(TM)2 Quad CPU Q9550 @ 2.83GHz", 4, 4, 2830, {2048, 2048}},  // 55.5
      {"Intel(R) Core(TM)2 Quad CPU Q9550 @ 2.83GHz", 2, 2, 2830, {512, 768}},    // 27.75
      {"AMD Athlon(tm) 64 Processor 3200+", 1, 1, 2000, {0, 0}},                  // 9.0
      {"AMD Athlon(tm) 64 Processor 3200+", 2, 2, 2000, {256, 384}},              // 18.0
      {"Intel(R) Xeon(R) CPU           E5504  @ 2.00GHz", 4, 4, 2000, {0, 0}},    // no score measured
  };
  for (const Case &c : cases)
    EXPECT_EQ(rates_for_brand(c.brand, c.cores, c.threads, c.clock), c.expected) << c.brand << " " << c.clock;
}

TEST(CpuRates, LookupFindsTheLongestSharedStart) {
  int index, length;
  const char *prefix;
  ASSERT_TRUE(cpu_pc_test_table_lookup("  AMD  A8-3850  APU", &index, &prefix, &length));
  EXPECT_STREQ(prefix, a8);
  EXPECT_EQ(length, 15);  // "AMD A8-3850 APU"
  ASSERT_TRUE(cpu_pc_test_table_lookup("AMD Phenom(tm) II X4 955", &index, &prefix, &length));
  EXPECT_STREQ(prefix, "AMD Phenom(tm) II X6 1090T Processor");
  ASSERT_TRUE(cpu_pc_test_table_lookup("Quad-Core Processor (up to 1.4GHz)", &index, &prefix, &length));
  cpu_media_info info;
  ASSERT_TRUE(cpu_pc_test_table_get_media_info(index, &info));
  EXPECT_EQ(info.own.threads, 0);  // no own-device row measured
  for (const char *unknown : {"Zilog Z80", "", "   "})
    EXPECT_FALSE(cpu_pc_test_table_lookup(unknown, &index, &prefix, &length)) << unknown;
  EXPECT_FALSE(cpu_pc_test_table_lookup(std::string(1024, 'A').c_str(), &index, &prefix, &length));
  EXPECT_FALSE(cpu_pc_test_table_get_media_info(-1, &info));
  EXPECT_FALSE(cpu_pc_test_table_get_media_info(10000, &info));
}

TEST(CpuRates, ScoreBandsAndSources) {
  // A reference of one thread at 1000 MHz on a machine alike: s is the base.
  auto rates = [](cpu_media_info info, int cores = 1, int threads = 1) {
    Rates r;
    cpu_pc_test_make_up_media_rates(cores, threads, 1000, &info, &r.first, &r.second);
    return r;
  };
  auto newer = [](float score) {
    cpu_media_info i{};
    i.newer = {score, 1, 1000, false};
    return i;
  };
  struct Case {
    float s;
    Rates expected;
  } bands[] = {{9.9f, {0, 0}},        {10, {128, 256}},     {15, {128, 256}},    {15.5f, {256, 384}},
               {20, {256, 384}},      {25, {384, 512}},     {30, {512, 768}},    {35, {768, 1024}},
               {39.9f, {1024, 1536}}, {40, {2048, 2048}},   {400, {2048, 2048}}};
  for (const Case &c : bands) EXPECT_EQ(rates(newer(c.s)), c.expected) << c.s;

  cpu_media_info older{};
  older.older = {20, 1, 1000, false};  // 20 x 1.4899843 = 29.8
  EXPECT_EQ(rates(older), (Rates{512, 768}));
  cpu_media_info own{};
  own.own = {20, 1, 1000, true};  // 20 - 3, and 5 more above two cores; cores scale it
  EXPECT_EQ(rates(own, 1, 8), (Rates{256, 384}));
  EXPECT_EQ(rates(own, 3, 3), (Rates{2048, 2048}));  // (17 + 5) x 3
  cpu_media_info no_clock = newer(30);
  no_clock.newer.clock_mhz = 0;  // the reference falls back to this machine
  EXPECT_EQ(rates(no_clock, 8, 8), (Rates{512, 768}));
  EXPECT_EQ(rates(cpu_media_info{}), (Rates{0, 0}));
}

TEST(CpuRates, EverySuiteRowHasAMappingRow) { EXPECT_TRUE(cpu_pc_test_tables_mapping_test()); }

TEST(CpuRates, ThisMachineIsDescribedFromItsOwnProcessorInformation) {
  log_capture log(DEBUG_LEVEL_INFO);
  std::ifstream in("/proc/cpuinfo");
  std::string model;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("model name", 0) == 0) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  int first = -1, second = -1;
  EXPECT_TRUE(cpu_get_media_rates(&first, &second));
  EXPECT_GE(first, 0);
  EXPECT_GE(second, first);
  std::vector<std::string> lines = log.take();
  ASSERT_FALSE(lines.empty());
  if (model.empty()) {
    EXPECT_EQ(lines[0], "Failed to obtain CPU model name!");
  } else {
    EXPECT_EQ(lines[0].rfind("cpu_info: " + model + " - ", 0), 0u) << lines[0];
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].rfind("Using media rates of ", 0) == 0 ||
                lines[1] == "Failed to find matching CPU info for: " + model)
        << lines[1];
  }
}

}  // namespace
