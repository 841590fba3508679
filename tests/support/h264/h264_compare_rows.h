#pragma once
// The stream matrix our decoded pictures are compared with ffmpeg's on.

#include "tests/support/h264/h264_decode_compare.h"

// Intra pictures without deblocking, from the finest quantiser up.
inline const h264_compare_row kH264CompareRows[] = {
    {"qp1", "keyint=1:no-deblock=1:qp=1"},
    {"qp10", "keyint=1:no-deblock=1:qp=10"},
    {"qp22", "keyint=1:no-deblock=1:qp=22"},
    {"qp36", "keyint=1:no-deblock=1:qp=36"},
    {"qp51", "keyint=1:no-deblock=1:qp=51"},
    {"chroma_offset", "keyint=1:no-deblock=1:qp=30:chroma-qp-offset=-7"},
    {"chroma_offset_up", "keyint=1:no-deblock=1:qp=40:chroma-qp-offset=12"},
    {"constrained_intra", "keyint=1:no-deblock=1:qp=26:constrained-intra=1"},
    {"slices_mid_row", "keyint=1:no-deblock=1:qp=26:slice-max-mbs=7"},
    {"slices4", "keyint=1:no-deblock=1:qp=20:slices=4"},
    {"i16x16_only", "keyint=1:no-deblock=1:qp=26:analyse=none", 176, 144, 3},
    {"rate_control", "keyint=1:no-deblock=1:bitrate=300", 352, 288, 6},
    {"cropped", "keyint=1:no-deblock=1:qp=24", 100, 58, 3},
    {"one_column", "keyint=1:no-deblock=1:qp=20", 16, 64, 3},
    {"mandelbrot", "keyint=1:no-deblock=1:qp=18", 160, 96, 3, "mandelbrot"},
    // Predicted pictures, then the deblocking filter.
    {"p_no_deblock", "ref=3:no-deblock=1:qp=26", 176, 144, 12},
    {"p_deblock", "ref=3:qp=26", 176, 144, 12},
    {"p_deblock_low_qp", "ref=3:qp=12", 176, 144, 8},
    {"p_deblock_high_qp", "ref=3:qp=45", 176, 144, 8},
    {"deblock_offsets", "ref=3:deblock=-3,-3:qp=30", 176, 144, 8},
    {"deblock_strong", "ref=3:deblock=6,6:qp=36", 176, 144, 8},
    {"partitions_all", "ref=3:partitions=all:qp=24", 176, 144, 12},
    {"me_umh", "ref=3:me=umh:merange=64:qp=24", 352, 288, 8},
    {"p_slices4", "ref=3:slices=4:qp=28", 176, 144, 8},
    {"p_constrained_intra", "ref=3:constrained-intra=1:qp=28", 176, 144, 8},
    {"p_cropped", "ref=3:qp=26", 100, 58, 8},
    {"p_mandelbrot", "ref=3:qp=22:bitrate=400", 352, 288, 12, "mandelbrot"},
    {"p_chroma_offset", "ref=3:qp=30:chroma-qp-offset=-5", 176, 144, 8},
};
