#pragma once
// Drives the H.264 RTP packetiser the way `lumps_to_rtp`'s caller does:
// lumps made from NAL units, then calls until `more` is false, advancing
// past `finished_index` and counting sequence numbers.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/qzc/time/qz_time.h"
#include "codecs/video/h264/rtp/h264_rtp_encode.h"

// "rtp_mtu" set for the life of the object.
struct mtu_setting {
  explicit mtu_setting(int32_t mtu) : saved(opt_rtp_mtu) { opt_rtp_mtu = mtu; }
  ~mtu_setting() { opt_rtp_mtu = saved; }
  int32_t saved;
};

struct test_unit {
  std::vector<uint8_t> bytes;
  int64_t timestamp = 0;
  uint32_t flags = 0;
  uint32_t qzv_frame = 0;
};

struct sent_packet {
  std::vector<uint8_t> bytes;
  rtp_lump_info_t info;
  uint64_t time;
};

// The units as lumps of a stream of their own; `first`..`last` their indices.
struct lump_source {
  std::vector<uint8_t> data;
  std::vector<lump_t> lumps;
  lump_stream_t stream{};
  uint64_t first = 0, last = 0;
  explicit lump_source(const std::vector<test_unit> &units, uint32_t max_lump = 1 << 17) {
    size_t total = 0;
    for (auto &u : units) total += u.bytes.size();
    data.resize(total + 4 * size_t{max_lump});
    lumps.resize(units.size() + 64);
    stream_init(&stream, data.data(), static_cast<uint32_t>(data.size()), max_lump, lumps.data(), lumps.size());
    for (size_t i = 0; i < units.size(); i++) {
      uint64_t index = lump_next_contiguous(&stream);
      if (i == 0) first = index;
      last = index;
      lump_t *l = stream_lump(&stream, index);
      if (!units[i].bytes.empty()) memcpy(l->data, units[i].bytes.data(), units[i].bytes.size());
      l->start_bit = 0;
      l->end_bit = static_cast<uint32_t>(units[i].bytes.size() * 8);
      l->timestamp = units[i].timestamp;
      l->flags = units[i].flags;
      l->qzv_frame = units[i].qzv_frame;
    }
  }
  ~lump_source() { stream_destroy(&stream); }
};

// Every packet of the range; stops (with a test failure left to the
// caller's checks) after `max_packets`.
inline std::vector<sent_packet> packetise(h264_rtp_encoder_t *enc, uint64_t first, uint64_t last,
                                          uint32_t capacity, uint16_t *seq, size_t max_packets = 100000,
                                          error_code *failure = nullptr) {
  std::vector<sent_packet> out;
  std::vector<uint8_t> buffer(capacity);
  while (out.size() < max_packets) {
    rtp_lump_info_t info{};
    info.seq = *seq;
    info.payload_type = 96;
    info.ssrc = 0x51C0FFEE;
    rtp_packet_t packet{static_cast<int32_t>(capacity), buffer.data(), 0, 0};
    error_code rc = h264_rtp_encode_internal(enc, first, last, &packet, &info);
    if (rc != ERROR_SUCCESS) {
      if (failure) *failure = rc;
      break;
    }
    if (info.produced) {
      out.push_back({std::vector<uint8_t>(buffer.begin(), buffer.begin() + packet.length), info, packet.time});
      (*seq)++;
    }
    if (info.finished) first = info.finished_index + 1;
    if (!info.more) break;
  }
  return out;
}

// NAL units of an Annex B stream as one lump each: a picture starts at a
// slice whose first_mb_in_slice is 0 (with the parameter sets and SEI before
// it), takes the next 33 ms timestamp, and ends before the next one.
inline std::vector<test_unit> units_as_pictures(const std::vector<std::vector<uint8_t>> &nals) {
  std::vector<test_unit> units;
  int64_t timestamp = 0;
  bool picture_open = false;
  size_t picture_first = 0;
  auto close_picture = [&](size_t end) {
    for (size_t i = end; i-- > picture_first;) {
      int type = units[i].bytes[0] & 0x1F;
      if (type == 1 || type == 5) {
        units[i].flags |= LUMP_FLAG_LAST;
        break;
      }
    }
  };
  for (auto &nal : nals) {
    int type = nal[0] & 0x1F;
    bool slice = type == 1 || type == 5;
    bool starts = slice && nal.size() > 1 && (nal[1] & 0x80);
    if ((starts && picture_open && units.size() > picture_first &&
         ((units.back().bytes[0] & 0x1F) == 1 || (units.back().bytes[0] & 0x1F) == 5)) ||
        (!slice && picture_open && units.size() > picture_first &&
         ((units.back().bytes[0] & 0x1F) == 1 || (units.back().bytes[0] & 0x1F) == 5))) {
      close_picture(units.size());
      picture_open = false;
      timestamp += qz_dur_from_ms(33);
    }
    test_unit u;
    u.bytes = nal;
    u.timestamp = timestamp;
    if (!picture_open) {
      u.flags |= LUMP_FLAG_FIRST;
      picture_first = units.size();
      picture_open = true;
    }
    units.push_back(u);
  }
  if (picture_open) close_picture(units.size());
  for (size_t i = 0; i < units.size(); i++)
    if ((units[i].bytes[0] & 0x1F) == 5)
      for (size_t j = i + 1; j-- > 0;) {
        units[j].flags |= LUMP_FLAG_KEY;
        if (units[j].flags & LUMP_FLAG_FIRST) break;
      }
  return units;
}
