// What the processor offers: CPUID feature bits and hypervisor vendor, CPU
// counts from sysfs and /proc/cpuinfo, brand text and top clock.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/qzc/os/cpu_set.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
// Without it the readers below return zeros, so every feature counts as absent, and the model name
// comes from /proc/cpuinfo alone.
#define QZ_HAVE_CPUID 1
#endif

namespace {
struct leaf1 {
  uint32_t ecx, edx;
};

// Both words stay zero when the processor lacks the leaf, which reads as no features.
leaf1 read_leaf1() {
  leaf1 r{0, 0};
#ifdef QZ_HAVE_CPUID
  unsigned a, b, c, d;
  if (__get_cpuid(1, &a, &b, &c, &d)) r = {c, d};
#endif
  return r;
}

// Leaf 7 has subleaves, so the count variant is needed to put 0 in ECX.
uint32_t read_leaf7_ebx() {
#ifdef QZ_HAVE_CPUID
  unsigned a, b, c, d;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) return b;
#endif
  return 0;
}

// OSXSAVE set and XCR0 holding both the SSE and the AVX state.
bool os_saves_ymm(leaf1 l) {
#ifdef QZ_HAVE_CPUID
  // Must come first: xgetbv raises an invalid-opcode fault unless the system has enabled OSXSAVE.
  if (!(l.ecx >> 27 & 1)) return false;
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  // Bit 1 is the SSE state and bit 2 the AVX state. A value of 7 passes; 3 lacks the AVX state and
  // fails.
  return (lo & 6) == 6;
#else
  (void)l;
  return false;
#endif
}

uint32_t feature_bits() {
  // Computed on the first call and kept; initialisation of a local static is thread-safe in C++.
  static const uint32_t bits = [] {
    leaf1 l = read_leaf1();
    const struct {
      uint32_t flag;
      bool in_edx;
      int bit;
    } map[] = {
        {CPU_FEATURE_MMX, true, 23},       {CPU_FEATURE_SSE, true, 25},         {CPU_FEATURE_SSE2, true, 26},
        {CPU_FEATURE_SSE3, false, 0},      {CPU_FEATURE_SSSE3, false, 9},       {CPU_FEATURE_SSE4_1, false, 19},
        {CPU_FEATURE_SSE4_2, false, 20},   {CPU_FEATURE_AVX, false, 28},        {CPU_FEATURE_AES, false, 25},
        {CPU_FEATURE_PCLMULQDQ, false, 1}, {CPU_FEATURE_FMA, false, 12},        {CPU_FEATURE_CMPXCHG16B, false, 13},
        {CPU_FEATURE_CMPXCHG8B, true, 8},  {CPU_FEATURE_POPCNT, false, 23},
    };
    uint32_t out = 0;
    for (const auto &m : map)
      if (((m.in_edx ? l.edx : l.ecx) >> m.bit) & 1) out |= m.flag;
    if (!os_saves_ymm(l)) out &= ~CPU_FEATURE_AVX;
    // Tested only while the AVX flag is still set, so AVX2 is not reported either when the system
    // does not save the YMM registers.
    if ((out & CPU_FEATURE_AVX) && (read_leaf7_ebx() >> 5 & 1)) out |= CPU_FEATURE_AVX2;
    return out;
  }();
  return bits;
}

// The value of the first "key : value" line of /proc/cpuinfo, trimmed.
bool cpuinfo_value(const char *key, char *out, size_t size) {
  FILE *f = fopen("/proc/cpuinfo", "re");
  if (!f) return false;
  char line[512];
  bool found = false;
  size_t key_len = strlen(key);
  while (!found && fgets(line, sizeof line, f)) {
    if (strncmp(line, key, key_len) != 0) continue;
    const char *p = line + key_len;
    while (*p == ' ' || *p == '\t') p++;
    // The key has only matched as a prefix so far. Looking for "model" in a "model name" line
    // stops at the n here and goes on to the next line.
    if (*p != ':') continue;
    p++;
    while (*p == ' ' || *p == '\t') p++;
    size_t n = strcspn(p, "\n");
    while (n && (p[n - 1] == ' ' || p[n - 1] == '\t')) n--;
    // Cuts a long value to leave room for the terminator. size must be at least 1, or the
    // subtraction wraps.
    if (n >= size) n = size - 1;
    memcpy(out, p, n);
    out[n] = '\0';
    found = true;
  }
  fclose(f);
  return found;
}

// Returns -1 for a file that is absent or does not start with a number, so callers treat negative
// values as unknown.
long read_long(const char *path) {
  FILE *f = fopen(path, "re");
  if (!f) return -1;
  long v = -1;
  if (fscanf(f, "%ld", &v) != 1) v = -1;
  fclose(f);
  return v;
}

// Distinct (package, core) pairs of the online CPUs, or -1.
int sysfs_physical_cores() {
  qz_cpu_set online;
  qz_cpu_set_init(&online);
  bool listed = qz_cpu_set_get_linux_online_cpus(&online) == ERROR_SUCCESS;
  // One row per CPU number a set can hold, so count cannot run past the end.
  long seen[QZ_CPU_SET_MAX][2];
  int count = 0;
  // When the list could not be read, listed stops the loop before anything is popped.
  for (int cpu; listed && (cpu = qz_cpu_set_pop(&online)) >= 0;) {
    char path[128];
    snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%d/topology/physical_package_id", cpu);
    long package = read_long(path);
    snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%d/topology/core_id", cpu);
    long core = read_long(path);
    // One unreadable entry discards the whole count, so that the caller falls back to the logical
    // count instead of getting one that is too low.
    if (package < 0 || core < 0) {
      count = 0;
      break;
    }
    bool known = false;
    // Hardware threads of one core share the pair: two CPUs that both read package 0, core 0 count
    // once.
    for (int i = 0; i < count && !known; i++) known = seen[i][0] == package && seen[i][1] == core;
    if (!known) {
      seen[count][0] = package;
      seen[count][1] = core;
      count++;
    }
  }
  qz_cpu_set_destroy(&online);
  return count > 0 ? count : -1;
}
}  // namespace

// All requested flags must be present; a request for 0 is true on any machine.
bool intel_cpu_features_available(uint32_t flags) { return (feature_bits() & flags) == flags; }

bool intel_cpu_is_vmware() {
  // Bit 31 announces a hypervisor. Without it the leaf read below has no defined meaning.
  if (!(read_leaf1().ecx >> 31 & 1)) return false;
#ifdef QZ_HAVE_CPUID
  // The hypervisor leaf lies above the basic maximum, so __get_cpuid would
  // refuse it.
  unsigned a, b, c, d;
  __cpuid(0x40000000, a, b, c, d);
  char vendor[13];
  // The vendor text lies in EBX, ECX, EDX order: "VMwa", "reVM", "ware".
  memcpy(vendor, &b, 4);
  memcpy(vendor + 4, &c, 4);
  memcpy(vendor + 8, &d, 4);
  vendor[12] = '\0';
  return strcmp(vendor, "VMwareVMware") == 0;
#else
  return false;
#endif
}

int cpu_logical_available() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

int cpu_physical_available() {
  int n = sysfs_physical_cores();
  return n > 0 ? n : cpu_logical_available();
}

bool cpu_model_name(char *buffer, size_t length) {
  if (!buffer || length == 0) return false;
#ifdef QZ_HAVE_CPUID
  // Gives the highest extended leaf, or 0 if there are none; the brand text needs 0x80000002 to
  // 0x80000004.
  unsigned max = __get_cpuid_max(0x80000000, nullptr);
  if (max >= 0x80000004) {
    uint32_t regs[12];
    for (unsigned i = 0; i < 3; i++)
      __cpuid(0x80000002 + i, regs[i * 4], regs[i * 4 + 1], regs[i * 4 + 2], regs[i * 4 + 3]);
    // Three leaves of four 4-byte registers make 48 characters, plus a terminator.
    char brand[49];
    memcpy(brand, regs, 48);
    brand[48] = '\0';
    const char *p = brand;
    while (*p == ' ') p++;
    size_t n = strlen(p);
    while (n && p[n - 1] == ' ') n--;
    // A blank brand falls through to /proc/cpuinfo.
    if (n) {
      if (n >= length) n = length - 1;
      memcpy(buffer, p, n);
      buffer[n] = '\0';
      return true;
    }
  }
#endif
  return cpuinfo_value("model name", buffer, length);
}

int cpu_max_frequency_mhz() {
  long khz = read_long("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
  // The file holds kHz: 3600000 becomes 3600.
  if (khz > 0) return static_cast<int>(khz / 1000);
  char mhz[64];
  if (cpuinfo_value("cpu MHz", mhz, sizeof mhz)) {
    // strtol stops at the decimal point, so "2893.202" gives 2893.
    long v = strtol(mhz, nullptr, 10);
    if (v > 0) return static_cast<int>(v);
  }
  return 999;
}
