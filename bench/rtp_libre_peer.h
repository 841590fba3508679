#pragma once
// libre's RTP header and RTCP codecs behind plain functions: its headers
// and ours name the same SDES constants, so they never meet in one file.

#include <cstddef>
#include <cstdint>

int libre_header_read(const uint8_t *data, size_t length);
// Encodes a header with the sequence number into a kept buffer.
int libre_header_write(uint16_t sequence);
// Decodes and frees every packet of a compound; the number decoded.
int libre_rtcp_decode_all(uint8_t *data, size_t length);
