#pragma once
// RTCP compound packets (RFC 3550, the feedback of RFC 4585 and the private
// types 60 and 61 of the video reliability layer): parsing under the
// compound rules, building, printing, receiver statistics, and the Lync
// form of the picture-loss indication. Records have fixed capacity, so
// nothing here allocates.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/rtp/rtp.h"

enum : uint8_t {
  RTCP_TYPE_QUORVANE = 60,
  RTCP_TYPE_QUORVANE_RR = 61,
  RTCP_TYPE_FIR = 192,
  RTCP_TYPE_NACK = 193,
  RTCP_TYPE_SMPTETC = 194,
  RTCP_TYPE_EXT_IAJR = 195,
  RTCP_TYPE_SR = 200,
  RTCP_TYPE_RR = 201,
  RTCP_TYPE_SDES = 202,
  RTCP_TYPE_BYE = 203,
  RTCP_TYPE_APP = 204,
  RTCP_TYPE_RTPFB = 205,
  RTCP_TYPE_PSFB = 206,
  RTCP_TYPE_XR = 207,
  RTCP_TYPE_AVB = 208,
  RTCP_TYPE_RSI = 209,
};

enum : uint8_t {
  RTCP_SDES_END = 0,
  RTCP_SDES_CNAME = 1,
  RTCP_SDES_NAME = 2,
  RTCP_SDES_EMAIL = 3,
  RTCP_SDES_PHONE = 4,
  RTCP_SDES_LOC = 5,
  RTCP_SDES_TOOL = 6,
  RTCP_SDES_NOTE = 7,
  RTCP_SDES_PRIV = 8,
};

enum : int32_t {
  RTCP_PSFB_PLI = 1,
  RTCP_PSFB_AFB = 15,
  RTCP_RTPFB_GENERIC_NACK = 1,
};

constexpr int RTCP_MAX_REPORT_BLOCKS = 31;
constexpr size_t RTCP_MAX_EXTENSION = 1500;
constexpr int RTCP_MAX_SDES_CHUNKS = 10;
constexpr int RTCP_MAX_SDES_ITEMS = 10;
constexpr int RTCP_MAX_BYE_SSRCS = 10;
constexpr int RTCP_MAX_NACKS = 16;
constexpr size_t RTCP_MAX_FCI = 1500;
constexpr int RTCP_MAX_ITEMS = 10;

struct rtcp_report_block_t {
  uint32_t ssrc;
  uint8_t fraction_lost;
  int32_t cumulative_lost;  // 24-bit wire value, sign-extended
  uint32_t extended_highest_sequence;
  uint32_t jitter;
  uint32_t last_sr;
  uint32_t delay_since_last_sr;  // 1/65536 s
};

struct rtcp_sr_t {
  uint32_t ssrc;
  uint32_t ntp_seconds;
  uint32_t ntp_fraction;
  uint32_t rtp_timestamp;
  uint32_t packet_count;
  uint32_t octet_count;
  int32_t report_count;
  rtcp_report_block_t report_blocks[RTCP_MAX_REPORT_BLOCKS];
  size_t extension_length;
  uint8_t extension[RTCP_MAX_EXTENSION];
};

struct rtcp_rr_t {
  uint32_t ssrc;
  int32_t report_count;
  rtcp_report_block_t report_blocks[RTCP_MAX_REPORT_BLOCKS];
  size_t extension_length;
  uint8_t extension[RTCP_MAX_EXTENSION];
};

struct rtcp_sdes_item_t {
  uint8_t type;
  uint8_t length;  // the wire length
  // The value, NUL-terminated; for PRIV the prefix, a NUL, then the value.
  char text[256];
  char *value;
  char *prefix;
};

struct rtcp_sdes_chunk_t {
  uint32_t ssrc;
  int32_t item_count;
  rtcp_sdes_item_t items[RTCP_MAX_SDES_ITEMS];
};

struct rtcp_sdes_t {
  int32_t chunk_count;
  rtcp_sdes_chunk_t chunks[RTCP_MAX_SDES_CHUNKS];
};

struct rtcp_bye_t {
  int32_t ssrc_count;
  uint32_t ssrcs[RTCP_MAX_BYE_SSRCS];
};

struct rtcp_app_t {
  uint32_t ssrc;
  uint8_t name[4];
  const uint8_t *app_data;  // into the parsed buffer
  int32_t app_data_length;
};

struct rtcp_nack_t {
  uint16_t pid;
  uint16_t blp;
};

struct rtcp_rtpfb_t {
  uint32_t sender_ssrc;
  uint32_t media_ssrc;
  int32_t nack_count;
  rtcp_nack_t nacks[RTCP_MAX_NACKS];
};

struct rtcp_psfb_t {
  uint32_t sender_ssrc;
  uint32_t media_ssrc;
  int32_t format;
  uint8_t fci[RTCP_MAX_FCI];  // format 15 only
  size_t fci_length;
};

struct rtcp_quorvane_t {
  uint8_t ack;
  uint16_t sequence;
};

struct rtcp_quorvane_rr_t {
  uint8_t has_loss;
  int32_t loss[8];
};

union rtcp_body_t {
  rtcp_sr_t sr;
  rtcp_rr_t rr;
  rtcp_sdes_t sdes;
  rtcp_bye_t bye;
  rtcp_app_t app;
  rtcp_rtpfb_t rtpfb;
  rtcp_psfb_t psfb;
  rtcp_quorvane_t quorvane;
  rtcp_quorvane_rr_t quorvane_rr;
};

// The cursor through one compound; zero it before the first call.
struct rtcp_parse_state_t {
  uint8_t more;
  int32_t start;
  int32_t next;
  int32_t sr_count, rr_count, sdes_count, bye_count;
  int32_t sdes_order_failures;
  int32_t bye_order_failures;
  uint8_t first_byte;
  uint8_t type;
  uint16_t length;
  rtcp_body_t body;
};

struct rtcp_item_t {
  int32_t type;
  rtcp_body_t body;
};

struct rtcp_packet_t {
  uint8_t count;
  rtcp_item_t items[RTCP_MAX_ITEMS];
};

// ---- parsing

// Parses the packet at state->next, advances past it and sets `more`; with
// `strict`, then checks the compound rules. 0 or 13.
error_code rtcp_parse(const uint8_t *data, size_t length, bool strict, rtcp_parse_state_t *state);
// A whole compound; 5 when an eleventh packet follows ten stored ones.
error_code rtcp_packet_read(rtcp_packet_t *packet, const uint8_t *data, size_t length, bool strict);
error_code rtcp_get_raw_packet(const uint8_t *data, const uint8_t **raw, size_t *raw_length,
                               const rtcp_parse_state_t *state);
const char *rtcp_packet_type_string(int type);
const char *rtcp_sdes_item_type_string(int type);

// ---- building

struct rtcp_builder_t {
  uint8_t *buffer;
  size_t capacity;
  int32_t length;
};

// Each append writes one packet at buffer + length and advances length.
// 5 when the packet does not fit the capacity, 2 for counts or lengths
// beyond the records' capacity or not whole words; nothing is written then.
error_code rtcp_packet_add_sr(rtcp_builder_t *builder, const rtcp_sr_t *sr);
error_code rtcp_packet_add_rr(rtcp_builder_t *builder, const rtcp_rr_t *rr);
error_code rtcp_packet_add_sdes(rtcp_builder_t *builder, const rtcp_sdes_t *sdes);
error_code rtcp_packet_add_bye(rtcp_builder_t *builder, const rtcp_bye_t *bye);
error_code rtcp_packet_add_payload_feedback(rtcp_builder_t *builder, const rtcp_psfb_t *psfb);
error_code rtcp_packet_add_transport_feedback(rtcp_builder_t *builder, const rtcp_rtpfb_t *rtpfb);
error_code rtcp_packet_add_fir(rtcp_builder_t *builder);
error_code rtcp_packet_add_quorvane(rtcp_builder_t *builder, const rtcp_quorvane_t *q);
error_code rtcp_packet_add_quorvane_rr(rtcp_builder_t *builder, const rtcp_quorvane_rr_t *q);

// `length`: capacity on entry, bytes written on success.
error_code rtcp_packet_write(const rtcp_packet_t *packet, uint8_t *buffer, size_t *length);
void rtcp_packet_copy(rtcp_packet_t *destination, const rtcp_packet_t *source);

// Rewrite the packet last parsed with `state` in the received bytes; 1
// when the record's size differs from the parsed packet's.
error_code rtcp_packet_inplace_modify_sr(uint8_t *data, size_t capacity, const rtcp_sr_t *sr,
                                         const rtcp_parse_state_t *state);
error_code rtcp_packet_inplace_modify_rr(uint8_t *data, size_t capacity, const rtcp_rr_t *rr,
                                         const rtcp_parse_state_t *state);
error_code rtcp_packet_inplace_modify_sdes(uint8_t *data, size_t capacity, const rtcp_sdes_t *sdes,
                                           const rtcp_parse_state_t *state);
error_code rtcp_packet_inplace_modify_bye(uint8_t *data, size_t capacity, const rtcp_bye_t *bye,
                                          const rtcp_parse_state_t *state);
error_code rtcp_packet_inplace_modify_pfp(uint8_t *data, size_t capacity, const rtcp_psfb_t *psfb,
                                          const rtcp_parse_state_t *state);

// ---- printing (tag RTCP, at the given level 1 to 5)

void rtcp_packet_print(int level, const rtcp_packet_t *packet);
void rtcp_packet_print_sr(int level, const rtcp_sr_t *sr);
void rtcp_packet_print_rr(int level, const rtcp_rr_t *rr);
void rtcp_packet_print_rr_block(int level, const rtcp_report_block_t *block);
void rtcp_packet_print_sdes(int level, const rtcp_sdes_t *sdes);
void rtcp_packet_print_bye(int level, const rtcp_bye_t *bye);
void rtcp_packet_print_psfb(int level, const rtcp_psfb_t *psfb);
void rtcp_packet_print_qz(int level, const rtcp_quorvane_t *q);
void rtcp_packet_print_qz_rr(int level, const rtcp_quorvane_rr_t *q);
void rtcp_packet_print_header(int level, const rtcp_parse_state_t *state);

// ---- receiver statistics (RFC 3550 A.3, A.8)

struct rtcp_recv_stats_t {
  int64_t clock_rate;
  uint8_t has_data;
  int64_t received;
  uint32_t ssrc;
  uint32_t base_sequence;
  uint16_t max_sequence;
  uint32_t cycles;  // 65536 per wrap
  int64_t last_transit;
  int64_t jitter_scaled;  // jitter x 16
  int32_t received_prior;
  int32_t expected_prior;
  uint32_t last_sr;
  int64_t last_sr_time;
};

error_code rtcp_recv_stats_reset(rtcp_recv_stats_t *stats, int64_t clock_rate);
error_code rtcp_recv_stats_update_rtp(rtcp_recv_stats_t *stats, const rtp_header_t *header, bool restart);
error_code rtcp_recv_stats_update_rtcp(rtcp_recv_stats_t *stats, const rtcp_sr_t *sr);
error_code rtcp_recv_stats_fill_rr(rtcp_recv_stats_t *stats, rtcp_report_block_t *block, bool reset);

// ---- picture-loss indication, Lync form

struct rtcp_lync_pli_t {
  uint32_t sender_ssrc;
  uint32_t media_ssrc;
  uint8_t extended;
  uint16_t first_word;
  uint8_t base_layer_mask[8];  // byte k bit j: priority id 8k + j
};

void rtcp_lync_pli_init_known_base_layer(rtcp_lync_pli_t *pli, uint16_t first_word, uint32_t sender_ssrc,
                                         uint32_t media_ssrc, uint8_t base_layer_prid);
void rtcp_lync_pli_init_unknown_base_layer(rtcp_lync_pli_t *pli, uint16_t first_word, uint32_t sender_ssrc,
                                           uint32_t media_ssrc);
error_code rtcp_lync_pli_parse(const uint8_t *data, const uint8_t *end, rtcp_lync_pli_t *pli);
error_code rtcp_packet_add_lync_pli(rtcp_builder_t *builder, const rtcp_lync_pli_t *pli);
