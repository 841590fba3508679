#pragma once
// Constant data of the coding algorithm (RFC 3951): windows, filters,
// quantiser tables and the codebook of the line spectral frequencies.

#include <cstddef>

constexpr int ILBC_ORDER = 10;
constexpr int ILBC_SUBL = 40;
constexpr int ILBC_STATE_LEN = 80;
constexpr int ILBC_BLOCK_MAX = 240;
constexpr int ILBC_NSUB_MAX = 6;
constexpr int ILBC_CB_MEML = 147;
constexpr int ILBC_CB_STAGES = 3;
constexpr int ILBC_CB_FILTERLEN = 8;
constexpr int ILBC_ST_MEML = 85;
constexpr int ILBC_LPC_LOOKBACK = 60;

extern const float ilbc_lpc_win[240];
extern const float ilbc_lpc_asymwin[240];
extern const float ilbc_lpc_lagwin[ILBC_ORDER + 1];
extern const float ilbc_lsf_cb[64 * 3 + 128 * 3 + 128 * 4];
extern const int ilbc_lsf_dim[3];
extern const int ilbc_lsf_size[3];
extern const float ilbc_lsf_mean[ILBC_ORDER];
extern const float ilbc_lsf_weight_30ms[6];
extern const float ilbc_lsf_weight_20ms[4];
extern const float ilbc_state_sq3[8];
extern const float ilbc_state_frgq[64];
extern const float ilbc_gain_sq3[8];
extern const float ilbc_gain_sq4[16];
extern const float ilbc_gain_sq5[32];
extern const float ilbc_cb_filter[ILBC_CB_FILTERLEN];
extern const int ilbc_search_range[5][ILBC_CB_STAGES];
extern const float ilbc_hpi_zero[3];
extern const float ilbc_hpi_pole[3];
extern const float ilbc_hpo_zero[3];
extern const float ilbc_hpo_pole[3];
extern const float ilbc_lp_filt[7];
extern const float ilbc_polyphase[28];
