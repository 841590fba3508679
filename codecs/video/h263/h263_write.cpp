#include "codecs/video/h263/h263_write.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/qzc/debug/debug.h"
#include "codecs/video/h263/h263_vlc.h"

namespace {

void put(bitstream_t *writer, h263_code_t code) { bitstream_write_bits(writer, code.code, code.length); }

}  // namespace

void h263_encode_picture_header(bitstream_t *writer, const h263_write_picture_t *picture) {
  bitstream_write_bits(writer, 0x20, 22);
  bitstream_write_bits(writer, 0, 8);
  const uint32_t format = static_cast<uint32_t>(picture->source_format) & 7;
  bitstream_write_bits(writer, 0x80 | (picture->plus ? 7u : format), 8);
  if (!picture->plus) {
    bitstream_write_bits(writer, picture->picture_type ? 0x10 : 0, 5);
    bitstream_write_bits(writer, static_cast<uint32_t>(picture->pquant), 5);
    bitstream_write_bits(writer, 0, 2);
    return;
  }
  bitstream_write_bits(writer, 1, 3);
  bitstream_write_bits(writer, format << 15 | 1u << 3, 18);
  bitstream_write_bits(writer, static_cast<uint32_t>(picture->picture_type) << 6 | 1, 9);
  bitstream_write_bits(writer, 0, 1);
  if (format == 6) {
    uint32_t cpfmt = 1u << 19 | static_cast<uint32_t>(picture->width / 4 - 1) << 10 | 1u << 9 |
                     static_cast<uint32_t>(picture->height / 4);
    bitstream_write_bits(writer, cpfmt, 23);
  }
  bitstream_write_bits(writer, static_cast<uint32_t>(picture->pquant), 5);
  bitstream_write_bits(writer, 0, 1);
}

void h263_encode_gob_header(bitstream_t *writer, const h263_write_picture_t *, int gn,
                            int32_t gquant, int flag) {
  if (!flag) return;
  bitstream_write_byte_align(writer);
  bitstream_write_bits(writer, 1, 17);
  bitstream_write_bits(writer, static_cast<uint32_t>(gn), 5);
  bitstream_write_bits(writer, 0, 2);
  bitstream_write_bits(writer, static_cast<uint32_t>(gquant), 5);
}

int h263_encode_mb_layer(bitstream_t *writer, const h263_write_picture_t *picture,
                         h263_mb_t *mb) {
  const bool inter_picture = picture->picture_type != 0;
  if (mb->type == H263_MB_NOT_CODED) {
    bitstream_write_bits(writer, 1, 1);
    return 0;
  }
  if (inter_picture) bitstream_write_bits(writer, 0, 1);
  mb->cbpy = 0;
  for (int k = 0; k < 4; k++)
    if (mb->counts[k]) mb->cbpy |= 8 >> k;
  mb->cbpc = (mb->counts[4] ? 2 : 0) | (mb->counts[5] ? 1 : 0);
  if (!inter_picture) {
    if (!h263_mb_is_intra(mb->type)) {
      QZ_WARN(DEBUG_VIDEO, "H.263 encode error: MCBPC invalid I VLC [%d,%d].", mb->type, mb->cbpc);
      return 1;
    }
    put(writer, h263_mcbpc_i_codes[(mb->type - 3) * 4 + mb->cbpc]);
  } else {
    if (mb->type < 0 || mb->type > 5) {
      QZ_WARN(DEBUG_VIDEO, "H.263 encode error: MCBPC invalid P VLC [%d,%d].", mb->type, mb->cbpc);
      return 1;
    }
    put(writer, h263_mcbpc_p_codes[mb->type * 4 + mb->cbpc]);
  }
  const bool inter_type = !h263_mb_is_intra(mb->type);
  int cbpy = mb->cbpy;
  if (inter_type && inter_picture) cbpy ^= 15;
  put(writer, h263_cbpy_codes[cbpy]);
  if (mb->type == H263_MB_INTER_Q || mb->type == H263_MB_INTRA_Q || mb->type == H263_MB_INTER4V_Q) {
    QZ_ERROR(DEBUG_VIDEO, "H.263 part unimplemented: DQUANT encode.");
    return 3;
  }
  if (mb->type == H263_MB_INTER || mb->type == H263_MB_INTER4V) {
    int x = mb->mvd[0], y = mb->mvd[4];
    if (x < -63 || x > 63 || y < -63 || y > 63) {
      QZ_WARN(DEBUG_VIDEO, "H.263 encode error: MVD out of range [%+d,%+d].", x, y);
      return 1;
    }
    auto wrap = [](int v) { return v < -32 ? v + 64 : v > 31 ? v - 64 : v; };
    put(writer, h263_mvd_code(wrap(x)));
    put(writer, h263_mvd_code(wrap(y)));
  }
  return h263_encode_block_layer(writer, mb);
}

int h263_encode_block_layer(bitstream_t *writer, const h263_mb_t *mb) {
  for (int k = 0; k < 6; k++) {
    if (mb->intradc) {
      int dc = mb->dc[k];
      if (dc < 1 || dc > 2032) {
        QZ_WARN(DEBUG_VIDEO, "H.263 encode error: INTRADC invalid level [%d].", dc);
        return 1;
      }
      bitstream_write_bits(writer, dc == 1024 ? 255u : static_cast<uint32_t>(dc / 8), 8);
    }
    bool coded = k < 4 ? (mb->cbpy & (8 >> k)) != 0 : (mb->cbpc & (k == 4 ? 2 : 1)) != 0;
    if (!coded || mb->counts[k] <= 0) continue;
    const int count = mb->counts[k];
    const int16_t *levels = mb->levels[k];
    // The coded positions as bits, sixteen levels a step: the runs are the
    // gaps between them.
    uint64_t nonzero = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < count && i < 64; i += 16) {
      const __m128i a = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(levels + i)), zero);
      const __m128i b = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(levels + i + 8)), zero);
      nonzero |= static_cast<uint64_t>(~static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(a, b))) & 0xFFFF) << i;
    }
#else
    for (int i = 0; i < count && i < 64; i++) nonzero |= static_cast<uint64_t>(levels[i] != 0) << i;
#endif
    if (count < 64) nonzero &= (uint64_t{1} << count) - 1;
    for (int previous = -1; nonzero; nonzero &= nonzero - 1) {
      const int i = __builtin_ctzll(nonzero), run = i - previous - 1;
      previous = i;
      const int level = levels[i];
      if (level < -127 || level > 127) {
        QZ_WARN(DEBUG_VIDEO, "H.263 encode error: TCOEF invalid level %d.", level);
        return 1;
      }
      const int last = i == count - 1;
      const int magnitude = level < 0 ? -level : level;
      const int found = h263_tcoef_find(last, run, magnitude);
      if (found >= 0) {
        const h263_code_t code = h263_tcoef_events[found].code;
        bitstream_write_bits(writer, uint32_t{code.code} << 1 | (level < 0), code.length + 1);
      } else {
        bitstream_write_bits(writer, 3, 7);
        bitstream_write_bits(writer, static_cast<uint32_t>(last), 1);
        bitstream_write_bits(writer, static_cast<uint32_t>(run), 6);
        bitstream_write_bits(writer, static_cast<uint32_t>(level) & 0xFF, 8);
      }
    }
  }
  return 0;
}
