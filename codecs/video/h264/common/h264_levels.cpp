#include "codecs/video/h264/common/h264_levels.h"

namespace {

struct level_limits {
  int32_t level_idc, max_mbps, max_fs;
};

constexpr level_limits kLevels[] = {
    {10, 1485, 99},      {9, 1485, 99},       {11, 3000, 396},     {12, 6000, 396},    {13, 11880, 396},
    {20, 11880, 396},    {21, 19800, 792},    {22, 20250, 1620},   {30, 40500, 1620},  {31, 108000, 3600},
    {32, 216000, 5120},  {40, 245760, 8192},  {41, 245760, 8192},  {42, 522240, 8704}, {50, 589824, 22080},
    {51, 983040, 36864}, {52, 2073600, 36864},
};

}  // namespace

int32_t h264_frame_size_from_config(int32_t level_idc, int32_t max_fs_override, int32_t max_mbps_override,
                                    int32_t frame_rate, int32_t *max_mbps) {
  level_limits limits = kLevels[0];
  for (const level_limits &l : kLevels)
    if (l.level_idc == level_idc) limits = l;
  int32_t fs = max_fs_override ? max_fs_override : limits.max_fs;
  int32_t mbps = max_mbps_override ? max_mbps_override : limits.max_mbps;
  if (frame_rate > 0 && mbps / frame_rate < fs) fs = mbps / frame_rate;
  if (max_mbps) *max_mbps = mbps;
  return fs;
}

int32_t h241_level_to_h264_level(int32_t h241_level) {
  switch (h241_level) {
    case 15: return 10;
    case 19: case 22: return 11;
    case 29: return 12;
    case 36: return 13;
    case 43: return 20;
    case 50: return 21;
    case 57: return 22;
    case 64: return 30;
    case 71: return 31;
    case 85: return 40;
    case 92: return 41;
    case 99: return 42;
    case 106: return 50;
    case 113: return 51;
    default: return 32;
  }
}
