#pragma once
// The two media rates (kbit/s) the service is told this machine can carry,
// estimated from the processor's brand text, cores and clock against
// tables of measured benchmark scores.

#include <cstddef>

struct cpu_media_source {
  float score;
  int threads;    // 0: the source has no row for the processor
  int clock_mhz;
  bool per_core;  // the score scales with cores, not threads
};

struct cpu_media_info {
  cpu_media_source newer;  // the newer benchmark suite
  cpu_media_source older;  // the older suite
  cpu_media_source own;    // the service's own devices
  const char *prefix;      // the matched brand prefix
};

// Always true; both rates 0 when the processor is not known.
bool cpu_get_media_rates(int *first_rate, int *second_rate);
// Test seam: a brand text read in place of this machine's ("" or null: the
// machine's own again). Set it before anything asks for the rates.
void cpu_rates_set_brand_for_tests(const char *brand);
// The mapping row whose prefix shares the longest start with the brand
// text (runs of spaces count as one); false when none shares a character.
bool cpu_pc_test_table_lookup(const char *brand, int *index, const char **prefix, int *match_length);
bool cpu_pc_test_table_get_media_info(int index, cpu_media_info *info);
void cpu_pc_test_make_up_media_rates(int cores, int threads, int clock_mhz, const cpu_media_info *info,
                                     int *first_rate, int *second_rate);
// Every processor of the suites has a mapping row; prints those that do not.
bool cpu_pc_test_tables_mapping_test();
