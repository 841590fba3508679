#pragma once
// A thread-safe set of CPU numbers 0 to 63, and what the processor offers.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/sync/os_lock.h"

constexpr int QZ_CPU_SET_MAX = 64;

struct qz_cpu_set {
  os_lock lock;
  uint64_t mask;  // bit n: CPU n is in the set
};

error_code qz_cpu_set_init(qz_cpu_set *set);
error_code qz_cpu_set_destroy(qz_cpu_set *set);
error_code qz_cpu_set_copy(qz_cpu_set *dst, qz_cpu_set *src);
error_code qz_cpu_set_set(qz_cpu_set *set, int cpu, bool on);
error_code qz_cpu_set_get(qz_cpu_set *set, int cpu, bool *on);
error_code qz_cpu_set_test_and_set(qz_cpu_set *set, int cpu, bool on, bool *was_on);
int qz_cpu_set_pop(qz_cpu_set *set);
int qz_cpu_set_get_nth(qz_cpu_set *set, int n);
// Moves the n lowest CPUs of src into dst and returns n; when src holds
// fewer, nothing moves and the result is n - 1.
int qz_cpu_set_allocate_n(qz_cpu_set *dst, qz_cpu_set *src, int n);
bool qz_cpu_set_is_empty(qz_cpu_set *set);
int qz_cpu_set_size(qz_cpu_set *set);
error_code qz_cpu_set_get_tilera_dataplane_cpus(qz_cpu_set *set);
error_code qz_cpu_set_get_online_cpus(qz_cpu_set *set);
error_code qz_cpu_set_get_linux_online_cpus(qz_cpu_set *set);
// The Linux CPU-list syntax, such as 0-3,5,7-9.
error_code qz_cpu_set_parselist(const char *text, size_t length, qz_cpu_set *set);
// "(0 1 3)"; "()" when empty.
error_code qz_cpu_set_describe(qz_cpu_set *set, char *buffer, size_t length);
error_code qz_cpu_set_my_cpu(int cpu);
int qz_cpu_get_my_cpu();

// Processor features (CPUID leaves 1 and 7), for intel_cpu_features_available.
// AVX and AVX2 also need the operating system to save the YMM registers.
enum : uint32_t {
  CPU_FEATURE_MMX = 1u << 0,
  CPU_FEATURE_SSE = 1u << 1,
  CPU_FEATURE_SSE2 = 1u << 2,
  CPU_FEATURE_SSE3 = 1u << 3,
  CPU_FEATURE_SSSE3 = 1u << 4,
  CPU_FEATURE_SSE4_1 = 1u << 5,
  CPU_FEATURE_SSE4_2 = 1u << 6,
  CPU_FEATURE_AVX = 1u << 7,
  CPU_FEATURE_AES = 1u << 8,
  CPU_FEATURE_PCLMULQDQ = 1u << 9,
  CPU_FEATURE_FMA = 1u << 10,
  CPU_FEATURE_CMPXCHG16B = 1u << 11,
  CPU_FEATURE_CMPXCHG8B = 1u << 12,
  CPU_FEATURE_POPCNT = 1u << 13,
  CPU_FEATURE_AVX2 = 1u << 14,
};

bool intel_cpu_features_available(uint32_t flags);
bool intel_cpu_is_vmware();
int cpu_logical_available();
int cpu_physical_available();
bool cpu_model_name(char *buffer, size_t length);
int cpu_max_frequency_mhz();
