/*
 * Turns the processor's brand text into two rates. The text is matched to the mapping row with the
 * longest shared start, that row's table name leads to a measured score, and the score is scaled
 * by this machine's cores or threads times its clock before it is sorted into a band.
 * cpu_get_media_rates runs these steps in order and leaves 0/0 when one of them fails. A source
 * with 0 threads counts as absent, so a cpu_media_info must be zeroed before it is filled.
 */
#include "phone/common/cpurates/cpu_rates.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/cpu_set.h"
#include "phone/common/cpurates/cpu_rates_tables.h"

namespace {

constexpr size_t MAX_BRAND = 1024;
// Puts an older-suite score on the newer suite's scale, because both go through the same bands.
constexpr float OLDER_SUITE_FACTOR = 1.4899843f;

const char *skip_space(const char *s) {
  while (isspace(static_cast<unsigned char>(*s))) s++;
  return s;
}

// "2.9 GHz" is 2900, "800 MHz" 800, anything else 0.
int parse_clock(const char *text) {
  if (!text) return 0;
  char *end;
  double value = strtod(text, &end);
  if (end == text) return 0;
  end = const_cast<char *>(skip_space(end));
  // The cast truncates, so the added half rounds a product that lands just under a whole number,
  // as 2.83 * 1000 may.
  if (strncmp(end, "GHz", 3) == 0) return static_cast<int>(value * 1000 + 0.5);
  if (strncmp(end, "MHz", 3) == 0) return static_cast<int>(value + 0.5);
  return 0;
}

const cpu_bench_row *find_bench(const cpu_bench_row *rows, size_t count, const char *name) {
  // With a count of 0 the loop never runs, which keeps the null name in an empty table's
  // placeholder row away from strcmp.
  for (size_t i = 0; i < count; i++)
    if (strcmp(rows[i].name, name) == 0) return &rows[i];
  return nullptr;
}

void fill_source(cpu_media_source *source, const cpu_bench_row *row) {
  if (!row) return;
  source->score = row->score;
  source->threads = row->threads;
  source->clock_mhz = parse_clock(row->clock);
  source->per_core = row->per_core;
}

// Upper edges belong to the lower band up to 35, but 40 is already in the top one: 15 gives
// 128/256, 15.5 gives 256/384 and 40 gives 2048/2048.
void rates_for(float s, int *first, int *second) {
  if (s < 10) {
    *first = *second = 0;
  } else if (s <= 15) {
    *first = 128, *second = 256;
  } else if (s <= 20) {
    *first = 256, *second = 384;
  } else if (s <= 25) {
    *first = 384, *second = 512;
  } else if (s <= 30) {
    *first = 512, *second = 768;
  } else if (s <= 35) {
    *first = 768, *second = 1024;
  } else if (s < 40) {
    *first = 1024, *second = 1536;
  } else {
    *first = *second = 2048;
  }
}

// Set by tests only: the brand text in place of this machine's.
char brand_override[256];

// The kernel's "model name"; the runtime's answer where there is none.
bool brand_text(char *out, size_t size) {
  if (brand_override[0] != '\0') {
    snprintf(out, size, "%s", brand_override);
    return true;
  }
  if (FILE *f = fopen("/proc/cpuinfo", "re")) {
    char line[1024];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
      if (strncmp(line, "model name", 10) != 0) continue;
      const char *colon = strchr(line, ':');
      if (!colon) continue;
      snprintf(out, size, "%s", skip_space(colon + 1));
      // fgets keeps the newline, so the end is trimmed. A value that is blank after that sends the
      // search on to the next line.
      size_t n = strlen(out);
      while (n && isspace(static_cast<unsigned char>(out[n - 1]))) out[--n] = 0;
      found = n > 0;
    }
    fclose(f);
    if (found) return true;
  }
  return cpu_model_name(out, size);
}

}  // namespace

void cpu_rates_set_brand_for_tests(const char *brand) {
  snprintf(brand_override, sizeof brand_override, "%s", brand ? brand : "");
}

bool cpu_pc_test_table_lookup(const char *brand, int *index, const char **prefix, int *match_length) {
  brand = skip_space(brand);
  // The copy below can only get shorter, so this check alone guarantees that name holds it with
  // its zero byte: 1023 characters pass, 1024 do not.
  if (strlen(brand) >= MAX_BRAND) return false;
  char name[MAX_BRAND];
  size_t n = 0;
  for (const char *p = brand; *p; p++)
    if (*p != ' ' || n == 0 || name[n - 1] != ' ') name[n++] = *p;
  name[n] = 0;
  int best = -1, best_length = 0;
  for (size_t row = 0; row < cpu_name_row_count; row++) {
    const char *candidate = cpu_name_rows[row].prefix;
    int length = 0;
    while (name[length] && name[length] == candidate[length]) length++;
    // Only a longer match replaces the best, so a tie goes to the earlier row. "AMD" alone shares
    // three characters with several prefixes and gets the first of them.
    if (length > best_length) {
      best = static_cast<int>(row);
      best_length = length;
    }
  }
  if (best < 0) return false;
  *index = best;
  *prefix = cpu_name_rows[best].prefix;
  *match_length = best_length;
  return true;
}

bool cpu_pc_test_table_get_media_info(int index, cpu_media_info *info) {
  if (index < 0 || static_cast<size_t>(index) >= cpu_name_row_count) return false;
  // Sources without a row stay at 0 threads, which is how cpu_pc_test_make_up_media_rates knows to
  // pass them over.
  memset(info, 0, sizeof *info);
  const cpu_name_row &row = cpu_name_rows[index];
  info->prefix = row.prefix;
  fill_source(&info->newer, find_bench(cpu_newer_rows, cpu_newer_row_count, row.table_name));
  fill_source(&info->older, find_bench(cpu_older_rows, cpu_older_row_count, row.table_name));
  if (strcmp(row.table_name, "Quorvane") == 0) {
    for (size_t i = 0; i < cpu_own_device_row_count; i++) {
      const cpu_own_device_row &own = cpu_own_device_rows[i];
      if (strcmp(own.brand, row.prefix) != 0) continue;
      info->own = {own.score2, own.threads, own.clock_mhz, true};
      break;
    }
  }
  return true;
}

void cpu_pc_test_make_up_media_rates(int cores, int threads, int clock_mhz, const cpu_media_info *info,
                                     int *first_rate, int *second_rate) {
  const cpu_media_source *source = nullptr;
  float base = 0;
  // The sources are tried in a fixed order and the first one present is used alone; scores are not
  // mixed.
  if (info->newer.threads) {
    source = &info->newer;
    base = source->score;
  } else if (info->older.threads) {
    source = &info->older;
    base = source->score * OLDER_SUITE_FACTOR;
  } else if (info->own.threads) {
    source = &info->own;
    // An own-device score of 20 becomes 17 on up to two cores and 22 on three or more.
    base = source->score - 3 + (cores > 2 ? 5 : 0);
  }
  float reference = source ? static_cast<float>(source->threads) * static_cast<float>(source->clock_mhz) : 0;
  // Capacity is units times clock. For a score of 9 measured on 1 thread at 2000 MHz, a machine
  // with 2 threads at 2000 MHz gets 4000 * 9 / 2000 = 18, so 256/384.
  float machine = static_cast<float>((source && source->per_core) ? cores : threads) * static_cast<float>(clock_mhz);
  // Without a source or a readable clock the machine is its own reference, so s is just the base,
  // and 0 when there is no source.
  if (reference == 0) reference = machine;
  float s = reference == 0 ? 0 : machine * base / reference;
  rates_for(s, first_rate, second_rate);
}

bool cpu_get_media_rates(int *first_rate, int *second_rate) {
  *first_rate = *second_rate = 0;
  char brand[256];
  if (!brand_text(brand, sizeof brand) || brand[0] == 0) {
    QZ_ERROR(DEBUG_TAG, "Failed to obtain CPU model name!");
    return true;
  }
  int cores = cpu_physical_available(), threads = cpu_logical_available(), clock = cpu_max_frequency_mhz();
  QZ_INFO(DEBUG_TAG, "cpu_info: %s - %d cores, %d threads, %d MHz", brand, cores, threads, clock);
  int index, length;
  const char *prefix;
  if (!cpu_pc_test_table_lookup(brand, &index, &prefix, &length)) {
    QZ_ERROR(DEBUG_TAG, "Failed to find matching CPU info for: %s", brand);
    return true;
  }
  cpu_media_info info;
  if (!cpu_pc_test_table_get_media_info(index, &info)) {
    QZ_ERROR(DEBUG_TAG, "Failed to find CPU info index %d for: %s", index, brand);
    return true;
  }
  cpu_pc_test_make_up_media_rates(cores, threads, clock, &info, first_rate, second_rate);
  // The divisor is the raw text, whose repeated spaces the match length does not count, so a full
  // match can show less than 100%. It cannot be 0, as an empty brand has already returned.
  int percent = static_cast<int>(100 * length / static_cast<int>(strlen(brand)));
  QZ_INFO(DEBUG_TAG, "Using media rates of %d/%d kbps. CPU matched to '%s' (match %d/%d%%)", *first_rate,
          *second_rate, prefix, length, percent);
  return true;
}

bool cpu_pc_test_tables_mapping_test() {
  bool all = true;
  struct suite {
    const cpu_bench_row *rows;
    size_t count;
  };
  for (const suite &t : {suite{cpu_newer_rows, cpu_newer_row_count}, suite{cpu_older_rows, cpu_older_row_count}}) {
    const cpu_bench_row *rows = t.rows;
    size_t count = t.count;
    for (size_t i = 0; i < count; i++) {
      bool found = false;
      for (size_t j = 0; j < cpu_name_row_count && !found; j++)
        found = strcmp(cpu_name_rows[j].table_name, rows[i].name) == 0;
      if (!found) {
        printf("%3s found : %s\n", "NOT", rows[i].name);
        all = false;
      }
    }
  }
  return all;
}
