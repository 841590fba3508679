#pragma once
// Level limits of H.264 (Table A-1) and the H.241 level codes.

#include <cstdint>

// MaxFS of the level (or the override) and, through max_mbps, its MaxMBPS
// (or that override); with a frame rate MaxFS is held to what the rate
// allows. Unknown levels take the limits of level 1.
int32_t h264_frame_size_from_config(int32_t level_idc, int32_t max_fs_override, int32_t max_mbps_override,
                                    int32_t frame_rate, int32_t *max_mbps);
int32_t h241_level_to_h264_level(int32_t h241_level);
