#pragma once
// The variable-length codes of H.263 (MCBPC for I and P pictures, CBPY,
// MVD and TCOEF), as code words for writing and as direct look-up tables
// for reading.

#include <cstdint>

struct h263_code_t {
  uint16_t code;
  uint8_t length;
};

struct h263_tcoef_event_t {
  uint8_t last;
  uint8_t run;
  uint8_t level;
  h263_code_t code;  // without the sign bit
};

// Sentinels lie outside every table's values (MVDs go down to -32).
enum : int { H263_TCOEF_EVENTS = 102, H263_MCBPC_STUFFING = -1001, H263_VLC_INVALID = -1000 };

// Look-up entry: value (or H263_VLC_INVALID / H263_MCBPC_STUFFING) and bits used.
struct h263_vlc_entry_t {
  int16_t value;
  uint8_t length;
};

struct h263_tcoef_entry_t {
  uint8_t last;
  uint8_t run;
  uint8_t level;   // 0: escape (length 7) or invalid (length 0)
  uint8_t length;  // bits without the sign
};

struct h263_vlc_tables_t {
  h263_vlc_entry_t mcbpc_i[1 << 9];
  h263_vlc_entry_t mcbpc_p[1 << 13];
  h263_vlc_entry_t cbpy[1 << 6];
  h263_vlc_entry_t mvd[1 << 13];  // value -32..31 in half pixels, sign included
  h263_tcoef_entry_t tcoef[1 << 12];
};

// MCBPC of I pictures by (type - 3) * 4 + CBPC; P pictures by type * 4 + CBPC.
extern const h263_code_t h263_mcbpc_i_codes[8];
extern const h263_code_t h263_mcbpc_p_codes[24];
extern const h263_code_t h263_mcbpc_stuffing_i;
extern const h263_code_t h263_mcbpc_stuffing_p;
// CBPY by the intra pattern (block 0 in bit 3).
extern const h263_code_t h263_cbpy_codes[16];
extern const h263_tcoef_event_t h263_tcoef_events[H263_TCOEF_EVENTS];

// Code of a vector difference -32..31 (half pixels), sign bit included.
h263_code_t h263_mvd_code(int value);
// Index into h263_tcoef_events, or -1 when the event has no code.
int h263_tcoef_find(int last, int run, int level);

const h263_vlc_tables_t *h263_vlc_tables();
