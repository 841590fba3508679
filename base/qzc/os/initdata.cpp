#include "base/qzc/os/initdata.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// The linker brackets the section with these when at least one entry exists;
// weak so that a program without entries still links.
extern "C" {
extern const qz_initdata_entry __start_qz_initdata[] __attribute__((weak));
extern const qz_initdata_entry __stop_qz_initdata[] __attribute__((weak));
}

namespace {
bool initdata_done;
}

void quorvane_init_prio_constructors() {
  if (initdata_done) return;
  const qz_initdata_entry *begin = __start_qz_initdata;
  const qz_initdata_entry *end = __stop_qz_initdata;
  size_t count = (begin && end && end > begin) ? static_cast<size_t>(end - begin) : 0;
  if (count > 0) {
    auto *sorted = static_cast<qz_initdata_entry *>(std::malloc(count * sizeof(qz_initdata_entry)));
    if (!sorted) std::abort();
    std::memcpy(sorted, begin, count * sizeof *sorted);
    std::sort(sorted, sorted + count, [](const qz_initdata_entry &a, const qz_initdata_entry &b) {
      return a.priority < b.priority;
    });
    for (size_t i = 0; i < count; i++)
      if (sorted[i].function) sorted[i].function();
    std::free(sorted);
  }
  initdata_done = true;
}
