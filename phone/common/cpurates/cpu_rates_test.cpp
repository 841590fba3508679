/*
 * Checks the rate estimate at three levels: brand text through the tables to a rate, hand-built
 * sources through the scaling and bands, and the full call on the machine that runs the test.
 * rates_for_brand chains lookup, media info and scaling the way cpu_get_media_rates does, but
 * takes cores, threads and clock from the test, so those results do not depend on the host. Only
 * the last test reads the host's own processor information and the log.
 */
#include "phone/common/cpurates/cpu_rates.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/qzc/debug/debug.h"
#include "phone/common/cpurates/cpu_rates_tables.h"
#include "tests/support/log_capture.h"

namespace {

struct Rates {
  int first, second;
  // Lets one EXPECT_EQ compare both rates; the stream operator below makes a mismatch print as
  // "256/384".
  bool operator==(const Rates &o) const { return first == o.first && second == o.second; }
};
std::ostream &operator<<(std::ostream &os, const Rates &r) { return os << r.first << "/" << r.second; }

// A failed lookup gives -1/-1 and a refused index -2/-2, values no band produces, so a failing
// case shows which step stopped.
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

// Spelled exactly like the table's prefix, because the lookup test also compares the returned
// prefix with it.
const char a8[] = "AMD A8-3850 APU with Radeon(tm) HD Graphics";

TEST(CpuRates, KnownProcessorsScaleWithThisMachine) {
  // The expected band follows from score times machine capacity over reference capacity. The Q9550
  // scores 55.5 on 4 threads at 2830 MHz, so 2 threads at the same clock give 27.75 and 512/768.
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
      {"Intel(R) Xeon(R) CPU           E5504  @ 2.00GHz", 4, 4, 2000, {768, 1024}},  // older suite: 34
  };
  for (const Case &c : cases)
    EXPECT_EQ(rates_for_brand(c.brand, c.cores, c.threads, c.clock), c.expected) << c.brand << " " << c.clock;
}

TEST(CpuRates, LookupFindsTheLongestSharedStart) {
  int index, length;
  const char *prefix;
  ASSERT_TRUE(cpu_pc_test_table_lookup("  AMD  A8-3850  APU", &index, &prefix, &length));
  EXPECT_STREQ(prefix, a8);
  // Counted after the leading spaces are dropped and each run of spaces is reduced to one.
  EXPECT_EQ(length, 15);  // "AMD A8-3850 APU"
  // This model has no prefix of its own. It shares the 19 characters up to the "X" with the X6
  // row, so that relative stands in for it.
  ASSERT_TRUE(cpu_pc_test_table_lookup("AMD Phenom(tm) II X4 955", &index, &prefix, &length));
  EXPECT_STREQ(prefix, "AMD Phenom(tm) II X6 1090T Processor");
  ASSERT_TRUE(cpu_pc_test_table_lookup("Quad-Core Processor (up to 1.4GHz)", &index, &prefix, &length));
  cpu_media_info info;
  ASSERT_TRUE(cpu_pc_test_table_get_media_info(index, &info));
  EXPECT_EQ(info.own.threads, 0);  // no own-device row measured
  // The blank texts are empty once their leading spaces are skipped, so like the Z80 they share no
  // first character with a row.
  for (const char *unknown : {"Zilog Z80", "", "   "})
    EXPECT_FALSE(cpu_pc_test_table_lookup(unknown, &index, &prefix, &length)) << unknown;
  // 1024 characters is the shortest length the lookup refuses.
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
    // Zeroing leaves the other two sources at 0 threads, so the score can only come from the newer
    // suite.
    cpu_media_info i{};
    i.newer = {score, 1, 1000, false};
    return i;
  };
  // Most values sit on or right beside an edge: 15 and 15.5 fall in different bands, and 39.9 and
  // 40 part the last two. A changed comparison in rates_for shows up here.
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
  // One core gives 17 x 1 and 256/384. Counting the eight threads instead would give 136 and the
  // top band.
  EXPECT_EQ(rates(own, 1, 8), (Rates{256, 384}));
  EXPECT_EQ(rates(own, 3, 3), (Rates{2048, 2048}));  // (17 + 5) x 3
  cpu_media_info no_clock = newer(30);
  no_clock.newer.clock_mhz = 0;  // the reference falls back to this machine
  // Eight threads do not multiply the score here: machine and reference are equal, so s stays 30.
  EXPECT_EQ(rates(no_clock, 8, 8), (Rates{512, 768}));
  // With no source the base is 0, so the rates are 0 although the machine has a thread and a
  // clock.
  EXPECT_EQ(rates(cpu_media_info{}), (Rates{0, 0}));
}

// The function prints the names it cannot find, so the output tells which rows are meant.
TEST(CpuRates, EverySuiteRowHasAMappingRow) { EXPECT_TRUE(cpu_pc_test_tables_mapping_test()); }

// Every brand string the tables know leads to a score: a row without one
// would report 0/0 for that processor.
TEST(CpuRates, EveryMappingRowHasAScore) {
  EXPECT_EQ(cpu_name_row_count, 236u);
  EXPECT_EQ(cpu_newer_row_count, 72u);
  EXPECT_EQ(cpu_older_row_count, 138u);
  EXPECT_STREQ(cpu_name_rows[cpu_name_row_count - 1].table_name, "Quorvane");
  // The last row is left out because it stands for the own devices, which are scored from their
  // own table and not from a suite.
  for (size_t i = 0; i + 1 < cpu_name_row_count; i++) {
    cpu_media_info info;
    ASSERT_TRUE(cpu_pc_test_table_get_media_info(static_cast<int>(i), &info));
    EXPECT_TRUE(info.newer.threads || info.older.threads) << cpu_name_rows[i].table_name;
    const cpu_media_source &s = info.newer.threads ? info.newer : info.older;
    // A clock text that cannot be parsed gives 0, and the scaling would then ignore how fast the
    // machine is.
    EXPECT_GT(s.clock_mhz, 0) << cpu_name_rows[i].table_name;
    EXPECT_GT(s.score, 0) << cpu_name_rows[i].table_name;
    // Each prefix is found as itself: no earlier row hides it.
    int index, length;
    const char *prefix;
    // Ties go to the earlier row, so a longer prefix that begins with this whole text must come
    // later: "AMD EPYC 7B13" placed ahead of "AMD EPYC" would win both.
    ASSERT_TRUE(cpu_pc_test_table_lookup(cpu_name_rows[i].prefix, &index, &prefix, &length));
    EXPECT_EQ(index, static_cast<int>(i)) << cpu_name_rows[i].prefix;
  }
}

TEST(CpuRates, CommonProcessorsGetRates) {
  // The clock is the machine's, not the one in the brand text, which the lookup only compares as
  // characters: the i7-2600K says 3.40GHz and is given 3800.
  struct Case {
    const char *brand;
    int cores, threads, clock;
  } cases[] = {
      {"Intel(R) Xeon(R) Processor", 4, 8, 2100},  // virtual machines
      {"AMD EPYC", 4, 8, 2096},
      {"AMD EPYC", 1, 1, 2000},
      {"AMD EPYC 7B13", 2, 4, 2450},
      {"Intel Xeon Processor (Icelake)", 4, 4, 2600},
      {"QEMU Virtual CPU version 2.5+", 2, 2, 2400},
      {"Intel(R) Core(TM) i7-2600K CPU @ 3.40GHz", 4, 8, 3800},
      {"Intel(R) Core(TM) i5-4300U CPU @ 1.90GHz", 2, 4, 2900},
      {"Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz", 4, 8, 3400},
      {"Intel(R) Core(TM) i7-10510U CPU @ 1.80GHz", 4, 8, 4900},
      {"11th Gen Intel(R) Core(TM) i7-1165G7 @ 2.80GHz", 4, 8, 4700},
      {"12th Gen Intel(R) Core(TM) i5-1240P", 12, 16, 4400},
      {"13th Gen Intel(R) Core(TM) i9-13900K", 24, 32, 5800},
      {"Intel(R) Core(TM) i7-14700K", 20, 28, 5600},
      {"Intel(R) Core(TM) Ultra 7 155H", 16, 22, 4800},
      {"Intel(R) Core(TM) Ultra 7 258V", 8, 8, 4800},
      {"Intel(R) Celeron(R) N4020 CPU @ 1.10GHz", 2, 2, 2800},
      {"Intel(R) N100", 4, 4, 3400},
      {"Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz", 14, 28, 3300},
      {"Intel(R) Xeon(R) Gold 6248 CPU @ 2.50GHz", 20, 40, 3900},
      {"AMD Ryzen 5 1600 Six-Core Processor", 6, 12, 3600},
      {"AMD Ryzen 5 2500U with Radeon Vega Mobile Gfx", 4, 8, 3600},
      {"AMD Ryzen 7 3700X 8-Core Processor", 8, 16, 4400},
      {"AMD Ryzen 7 PRO 4750U with Radeon Graphics", 8, 16, 4100},
      {"AMD Ryzen 5 5600 6-Core Processor", 6, 12, 4400},
      {"AMD Ryzen 7 7840U w/ Radeon 780M Graphics", 8, 16, 5100},
      {"AMD Ryzen 9 7950X3D 16-Core Processor", 16, 32, 5700},
      {"AMD Ryzen 7 9700X 8-Core Processor", 8, 16, 5500},
      {"AMD Ryzen AI 9 HX 370 w/ Radeon 890M", 12, 24, 5100},
      {"AMD Ryzen Threadripper 3970X 32-Core Processor", 32, 64, 4500},
      {"AMD EPYC 7763 64-Core Processor", 64, 128, 3500},
  };
  for (const Case &c : cases) {
    Rates r = rates_for_brand(c.brand, c.cores, c.threads, c.clock);
    // Above 0 means s reached 10, the lowest band with a rate. Exact rates are not fixed here, so
    // a corrected score need not break the test.
    EXPECT_GT(r.first, 0) << c.brand;
    EXPECT_GE(r.second, r.first) << c.brand;
  }
}

TEST(CpuRates, ThisMachineIsDescribedFromItsOwnProcessorInformation) {
  log_capture log(DEBUG_LEVEL_INFO);
  std::ifstream in("/proc/cpuinfo");
  std::string model;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("model name", 0) == 0) {
      // Skips the colon and the one space after it; getline has already removed the newline.
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  // Starting at -1 shows whether the call wrote both outputs, since 0 is a valid answer.
  int first = -1, second = -1;
  EXPECT_TRUE(cpu_get_media_rates(&first, &second));
  EXPECT_GE(first, model.empty() ? 0 : 1) << model;  // a processor with a brand string is known
  EXPECT_GE(second, first);
  std::vector<std::string> lines = log.take();
  ASSERT_FALSE(lines.empty());
  if (model.empty()) {
    EXPECT_EQ(lines[0], "Failed to obtain CPU model name!");
  } else {
    EXPECT_EQ(lines[0].rfind("cpu_info: " + model + " - ", 0), 0u) << lines[0];
    ASSERT_EQ(lines.size(), 2u);
    // A failed table lookup would leave two lines as well, so the count alone does not prove that
    // rates were found.
    EXPECT_EQ(lines[1].rfind("Using media rates of ", 0), 0u) << lines[1];
  }
}

}  // namespace
