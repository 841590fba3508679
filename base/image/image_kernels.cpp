// Picks the kernels once per process from the processor's features.
#include "base/image/image_kernels.h"

#include <atomic>

#include "base/qzc/os/cpu_set.h"
#include "base/qzc/sync/os_lock.h"

namespace {

// Each table is copied from the one below only after that one has been filled. With the order
// changed, entries that a variant does not replace would be missing or slower.
struct variant_tables {
  image_kernels table[4];
  variant_tables() {
    image_kernels_fill_portable(&table[IMAGE_KERNELS_PORTABLE]);
    table[IMAGE_KERNELS_SSE2] = table[IMAGE_KERNELS_PORTABLE];
    image_kernels_fill_sse2(&table[IMAGE_KERNELS_SSE2]);
    table[IMAGE_KERNELS_SSSE3] = table[IMAGE_KERNELS_SSE2];
    image_kernels_fill_ssse3(&table[IMAGE_KERNELS_SSSE3]);
    table[IMAGE_KERNELS_AVX2] = table[IMAGE_KERNELS_SSSE3];
    image_kernels_fill_avx2(&table[IMAGE_KERNELS_AVX2]);
  }
};

// Built on first use, once even when threads race for it, and kept until the process ends, so
// pointers into it stay valid.
const variant_tables &tables() {
  static const variant_tables t;
  return t;
}

// A variant also needs the features of those below it, because its table still holds their
// kernels.
bool variant_available(int variant) {
  switch (variant) {
    case IMAGE_KERNELS_PORTABLE:
      return true;
    case IMAGE_KERNELS_SSE2:
      return intel_cpu_features_available(CPU_FEATURE_SSE2);
    case IMAGE_KERNELS_SSSE3:
      return intel_cpu_features_available(CPU_FEATURE_SSE2 | CPU_FEATURE_SSSE3);
    case IMAGE_KERNELS_AVX2:
      return intel_cpu_features_available(CPU_FEATURE_SSE2 | CPU_FEATURE_SSSE3 | CPU_FEATURE_AVX2);
    default:
      return false;
  }
}

std::atomic<const image_kernels *> current{nullptr};
os_lock choosing;  // zero-initialised: valid

}  // namespace

const image_kernels &image_kernels_portable() { return tables().table[IMAGE_KERNELS_PORTABLE]; }

const image_kernels *image_kernels_get() {
  // The usual path takes no lock. The acquire pairs with the release stores, so a thread that sees
  // the pointer also sees the filled table.
  const image_kernels *k = current.load(std::memory_order_acquire);
  if (k) return k;
  os_lock_obtain(&choosing);
  // Another thread may have chosen while this one waited for the lock, so the pointer is read
  // again.
  k = current.load(std::memory_order_acquire);
  if (!k) {
    // The search stops at portable at the latest, which is available everywhere.
    int best = IMAGE_KERNELS_AVX2;
    while (!variant_available(best)) best--;
    k = &tables().table[best];
    current.store(k, std::memory_order_release);
  }
  os_lock_release(&choosing);
  return k;
}

bool image_kernels_force(int variant) {
  if (!variant_available(variant)) return false;
  // Affects later calls of image_kernels_get; code that already holds a table pointer goes on
  // using that one.
  current.store(&tables().table[variant], std::memory_order_release);
  return true;
}

const char *image_kernels_variant_name(int variant) {
  static const char *const names[] = {"portable", "SSE2", "SSSE3", "AVX2"};
  return variant >= 0 && variant < 4 ? names[variant] : "unknown";
}
