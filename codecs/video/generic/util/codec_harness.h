#pragma once
// Helpers for programs that drive a codec from a command line: names,
// a CPU for the calling thread, and the usual lump stream and encoder pool.
// The helpers that pick an io by file name live beside the io registry.

#include <cstdint>

#include "base/image/image_pool.h"
#include "base/qzc/debug/error.h"
#include "base/qzc/os/cpu_set.h"
#include "codecs/video/generic/util/lump_stream.h"

// True when name ends with ending (byte for byte); an empty ending always.
bool file_extension_is(const char *name, const char *ending);

// Moves the calling thread to the lowest usable CPU; the set keeps the rest.
error_code init_cpus(qz_cpu_set *set);

// A lump stream over `pages` 16 MiB huge pages: a 10 MiB data ring, lumps
// of at most 512 KiB and 8000 descriptors. The block comes back in *block.
error_code make_stream(lump_stream_t *stream, uint8_t **block, int pages);

// A pool of padded H.264 pictures over `pages` x 16 MiB; width and height
// 0 lay it out for 1920x1088 and leave the pictures BLANK.
error_code make_encoder_image_pool(image_pool_t *pool, uint8_t **memory, int pages, int width,
                                   int height, bool use_huge_pages);
