#pragma once
// Writers of the H.263 picture, GOB, macroblock and block layers.

#include <cstdint>

#include "codecs/generic/bitstream/bitstream.h"
#include "codecs/video/h263/h263_block.h"

// What the writers need to know of the picture being written.
struct h263_write_picture_t {
  int32_t plus;           // extended picture header (PLUSPTYPE)
  int32_t source_format;  // 0 to 6
  int32_t width, height;  // used for source format 6
  int32_t picture_type;   // 0 INTRA, 1 INTER
  int32_t pquant;
};

void h263_encode_picture_header(bitstream_t *writer, const h263_write_picture_t *picture);
void h263_encode_gob_header(bitstream_t *writer, const h263_write_picture_t *picture, int gn,
                            int32_t gquant, int flag);
// 0, 1 (a value has no code) or 3 (DQUANT asked for).
int h263_encode_mb_layer(bitstream_t *writer, const h263_write_picture_t *picture,
                         h263_mb_t *mb);
int h263_encode_block_layer(bitstream_t *writer, const h263_mb_t *mb);
