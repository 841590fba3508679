// Picks the motion-compensation and deblocking kernels once per process.
#include "codecs/video/h264/common/h264_filter_kernels.h"

#include <atomic>

#include "base/qzc/os/cpu_set.h"
#include "base/qzc/sync/os_lock.h"

namespace {

// Builds one table of kernel pointers per instruction-set level and publishes one of them through
// the atomic `current`. That pointer starts at `dispatch_table`, whose entries go through
// choose(), which stores the best supported table and lets the call continue there. Later readers
// of `current` then reach the real kernels directly. The tables are built on first use and do not
// change afterwards, so a pointer handed out stays usable. Forcing a variant stores into the same
// `current`.
struct variant_tables {
  h264_filter_kernels table[H264_FILTER_KERNELS_COUNT];
  variant_tables() {
    h264_filter_kernels_fill_portable(&table[H264_FILTER_KERNELS_PORTABLE]);
    // Copy first, then overwrite: an entry the fill leaves alone keeps the lower level's routine.
    // The SSSE3 fill sets no copy_rectangle, for instance, so that table keeps the SSE2 table's
    // entry.
    table[H264_FILTER_KERNELS_SSE2] = table[H264_FILTER_KERNELS_PORTABLE];
    h264_interpolate_fill_sse2(&table[H264_FILTER_KERNELS_SSE2]);
    h264_deblock_fill_sse2(&table[H264_FILTER_KERNELS_SSE2]);
    table[H264_FILTER_KERNELS_SSSE3] = table[H264_FILTER_KERNELS_SSE2];
    h264_interpolate_fill_ssse3(&table[H264_FILTER_KERNELS_SSSE3]);
    table[H264_FILTER_KERNELS_AVX2] = table[H264_FILTER_KERNELS_SSSE3];
    h264_deblock_fill_avx2(&table[H264_FILTER_KERNELS_AVX2]);
  }
};

const variant_tables &tables() {
  // A function-local static is built once, by the first caller, even when several threads arrive
  // together.
  static const variant_tables t;
  return t;
}

bool available(int variant) {
  switch (variant) {
    case H264_FILTER_KERNELS_PORTABLE:
      return true;
    case H264_FILTER_KERNELS_SSE2:
      return intel_cpu_features_available(CPU_FEATURE_SSE2);
    case H264_FILTER_KERNELS_SSSE3:
      return intel_cpu_features_available(CPU_FEATURE_SSE2 | CPU_FEATURE_SSSE3);
    case H264_FILTER_KERNELS_AVX2:
      // Lower features are tested too, because this table still holds entries inherited from those
      // levels.
      return intel_cpu_features_available(CPU_FEATURE_SSE2 | CPU_FEATURE_SSSE3 | CPU_FEATURE_AVX2);
    default:
      return false;
  }
}

const h264_filter_kernels *choose();

// Each entry of the starting table picks the variant, then runs the call.
template <typename F>
struct first_call;
template <typename R, typename... A>
struct first_call<R (*)(A...)> {
  template <R (*h264_filter_kernels::*M)(A...)>
  static R run(A... a) {
    // choose() never returns the starting table, so this cannot call itself. A caller that kept
    // the starting table's pointer still gets real kernels, but takes the lock on every call.
    return (choose()->*M)(a...);
  }
};
#define H264_FIRST_CALL(name) \
  first_call<decltype(h264_filter_kernels::name)>::run<&h264_filter_kernels::name>

const h264_filter_kernels dispatch_table = {
    H264_FIRST_CALL(luma_interpolate),        H264_FIRST_CALL(chroma_interpolate),
    H264_FIRST_CALL(copy_rectangle),          H264_FIRST_CALL(luma_vertical),
    H264_FIRST_CALL(luma_horizontal),         H264_FIRST_CALL(chroma_vertical),
    H264_FIRST_CALL(chroma_horizontal),       H264_FIRST_CALL(luma_vertical_intra),
    H264_FIRST_CALL(luma_horizontal_intra),   H264_FIRST_CALL(chroma_vertical_intra),
    H264_FIRST_CALL(chroma_horizontal_intra), H264_FIRST_CALL(motion_edges),
    H264_FIRST_CALL(uniform_motion_edges),    H264_FIRST_CALL(luma_vertical_edges),
    H264_FIRST_CALL(luma_horizontal_edges),   H264_FIRST_CALL(chroma_vertical_edges),
    H264_FIRST_CALL(chroma_horizontal_edges),
};

std::atomic<const h264_filter_kernels *> current{&dispatch_table};
os_lock choosing;  // zero-initialised: valid

const h264_filter_kernels *choose() {
  os_lock_obtain(&choosing);
  const h264_filter_kernels *k = current.load(std::memory_order_acquire);
  // A thread that waited for the lock finds the table already replaced and keeps that choice.
  if (k == &dispatch_table) {
    // Searches downwards and stops at portable at the latest, which is always available. With
    // SSSE3 but no AVX2, `best` goes from 3 to 2.
    int best = H264_FILTER_KERNELS_COUNT - 1;
    while (!available(best)) best--;
    k = &tables().table[best];
    // The release store pairs with the acquire loads, so a reader that sees the pointer also sees
    // the filled table.
    current.store(k, std::memory_order_release);
  }
  os_lock_release(&choosing);
  return k;
}

}  // namespace

const h264_filter_kernels *h264_filter_kernels_get() {
  return current.load(std::memory_order_acquire);
}

const h264_filter_kernels *h264_filter_kernels_variant(int variant) {
  if (variant < 0 || variant >= H264_FILTER_KERNELS_COUNT || !available(variant)) return nullptr;
  return &tables().table[variant];
}

bool h264_filter_kernels_force(int variant) {
  const h264_filter_kernels *k = h264_filter_kernels_variant(variant);
  if (!k) return false;
  current.store(k, std::memory_order_release);
  return true;
}

const h264_filter_kernels &h264_filter_kernels_portable() {
  return tables().table[H264_FILTER_KERNELS_PORTABLE];
}

const char *h264_filter_kernels_variant_name(int variant) {
  static const char *const names[] = {"portable", "SSE2", "SSSE3", "AVX2"};
  // The names follow the enum's order; a new variant needs its name at the same index.
  return variant >= 0 && variant < H264_FILTER_KERNELS_COUNT ? names[variant] : "unknown";
}
