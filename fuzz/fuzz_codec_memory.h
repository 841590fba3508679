#pragma once
// The memory the video fuzz programs' codecs are built in.

#include "base/qzc/os/alloc.h"

// Every input builds a codec: blocks of several megabytes, huge pages for
// picture pools. From the platform heap each would be mapped afresh and
// faulted in page by page (the address sanitizer holds freed blocks back,
// so no block is reused soon), which costs far more than coding a small
// input; a preallocated pool of huge pages stays mapped. A program that
// keeps its codecs from input to input wants arenas for all of them.
inline void fuzz_codec_memory(int huge_pages = 8, int arena_pages = 2) {
  qz_alloc_props props;
  qz_alloc_prop_init(&props);
  qz_alloc_prop_set_num_huge_pages(&props, huge_pages);
  qz_alloc_prop_set_small_alloc_arena_pages(&props, arena_pages);
  qz_alloc_init(1, &props);
}
