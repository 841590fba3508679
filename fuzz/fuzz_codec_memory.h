#pragma once
// The memory the video fuzz programs' codecs are built in.

#include "base/qzc/os/alloc.h"

// Every input builds a codec: blocks of several megabytes, huge pages for
// picture pools. From the platform heap each would be mapped afresh and
// faulted in page by page (the address sanitizer holds freed blocks back,
// so no block is reused soon), which costs far more than coding a small
// input; a preallocated pool of huge pages stays mapped.
inline void fuzz_codec_memory() {
  qz_alloc_props props;
  qz_alloc_prop_init(&props);
  qz_alloc_prop_set_num_huge_pages(&props, 8);
  qz_alloc_prop_set_small_alloc_arena_pages(&props, 2);
  qz_alloc_init(1, &props);
}
