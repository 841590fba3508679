// The H.263 picture, GOB, macroblock and block layers of the accepted
// subset: baseline I and P pictures, standard and custom sizes, no annex.

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "codecs/video/h263/h263_decoder.h"
#include "codecs/video/h263/h263_vlc.h"

void h263_bits_init(h263_bits_t *bits, const uint8_t *data, uint32_t start_bit, uint32_t end_bit) {
  bits->data = data;
  bits->bytes = (end_bit + 7) / 8;
  bits->end_bit = end_bit;
  bits->pos = start_bit;
  bits->overrun = start_bit > end_bit;
}

namespace {

constexpr int PICTURE_SYNTAX = ERROR_SYNTAX;
constexpr int PICTURE_UNIMPLEMENTED = ERROR_NOT_SUPPORTED;
constexpr int PICTURE_SIZE = ERROR_UNKNOWN;

#define SYNTAX(ctx, ...)                    \
  do {                                      \
    (ctx)->syntax_errors++;                 \
    QZ_WARN(DEBUG_VIDEO, __VA_ARGS__);      \
  } while (0)

error_code past_end(h263_decode_context_t *ctx) {
  SYNTAX(ctx, "H.263 syntax error: GOB runs past the end of the lump.");
  return ERROR_SYNTAX;
}

struct format_geometry {
  int width, height, rows_per_gob;
};

bool standard_geometry(uint32_t format, format_geometry *g) {
  static const format_geometry table[6] = {
      {0, 0, 0}, {128, 96, 1}, {176, 144, 1}, {352, 288, 1}, {704, 576, 2}, {1408, 1152, 4}};
  if (format < 1 || format > 5) return false;
  *g = table[format];
  return true;
}

// The picture layer; 0 or the refusal kind (13, 3 or 1).
int picture_layer(h263_decode_context_t *ctx, h263_bits_t *b, h263_decode_frame_t *f) {
  uint32_t psc = h263_bits_read(b, 22);
  if (psc != 0x20) {
    SYNTAX(ctx, "H.263 syntax error: PSC invalid [%06x].", psc);
    return PICTURE_SYNTAX;
  }
  f->tr = static_cast<int32_t>(h263_bits_read(b, 8));
  uint32_t ptype = h263_bits_read(b, 8);
  if (!(ptype & 0x80)) {
    SYNTAX(ctx, "H.263 syntax error: PTYPE avoid start code bit unset [%02x].", ptype);
    return PICTURE_SYNTAX;
  }
  if (ptype & 0x40) {
    SYNTAX(ctx, "H.263 syntax error: PTYPE not not H.261 bit set [%02x].", ptype);
    return PICTURE_SYNTAX;
  }
  uint32_t format = ptype & 7;
  if (format == 0) {
    SYNTAX(ctx, "H.263 syntax error: PTYPE source format forbidden [%d].", static_cast<int>(format));
    return PICTURE_SYNTAX;
  }
  if (format == 6) {
    SYNTAX(ctx, "H.263 syntax error: PTYPE source format reserved [%d].", static_cast<int>(format));
    return PICTURE_SYNTAX;
  }
  const bool plus = format == 7;
  int32_t width = 0, height = 0;
  if (!plus) {
    uint32_t rest = h263_bits_read(b, 5);
    f->picture_type = static_cast<int32_t>(rest >> 4);
    static const char *const annexes[4] = {
        "H.263 part unimplemented: PTYPE annex D (unrestricted motion vectors).",
        "H.263 part unimplemented: PTYPE annex E (syntax-based arithmetic coding).",
        "H.263 part unimplemented: PTYPE annex F (advanced prediction).",
        "H.263 part unimplemented: PTYPE annex G (PB-frames).",
    };
    for (int i = 0; i < 4; i++)
      if (rest & (8 >> i)) {
        QZ_ERROR(DEBUG_VIDEO, "%s", annexes[i]);
        return PICTURE_UNIMPLEMENTED;
      }
    f->rounding = 0;
  } else {
    uint32_t ufep = h263_bits_read(b, 3);
    if (ufep > 1) {
      SYNTAX(ctx, "H.263 syntax error: UFEP reserved bits set [%d].", static_cast<int>(ufep));
      return PICTURE_SYNTAX;
    }
    if (ufep == 1) {
      uint32_t opptype = h263_bits_read(b, 18);
      format = opptype >> 15;
      if (format == 7) {
        SYNTAX(ctx, "H.263 syntax error: OPPTYPE source format extended [%d].", static_cast<int>(format));
        return PICTURE_SYNTAX;
      }
      if (format == 0) {
        SYNTAX(ctx, "H.263 syntax error: OPPTYPE source format forbidden [%d].", static_cast<int>(format));
        return PICTURE_SYNTAX;
      }
      static const char *const options[11] = {
          "H.263 part unimplemented: OPPTYPE custom picture clock frequency.",
          "H.263 part unimplemented: OPPTYPE annex D (unrestricted motion vectors).",
          "H.263 part unimplemented: OPPTYPE annex E (syntax-based arithmetic coding).",
          "H.263 part unimplemented: OPPTYPE annex F (advanced prediction).",
          "H.263 part unimplemented: OPPTYPE annex I (advanced intra coding).",
          "H.263 part unimplemented: OPPTYPE annex J (deblocking filter).",
          "H.263 part unimplemented: OPPTYPE annex K (slice structure).",
          "H.263 part unimplemented: OPPTYPE annex N (reference picture selection).",
          "H.263 part unimplemented: OPPTYPE annex R (independent segment decoding).",
          "H.263 part unimplemented: OPPTYPE annex S (alternative inter VLC).",
          "H.263 part unimplemented: OPPTYPE annex T (modified quantisation).",
      };
      for (int i = 0; i < 11; i++)
        if (opptype & (1u << (14 - i))) {
          QZ_ERROR(DEBUG_VIDEO, "%s", options[i]);
          return PICTURE_UNIMPLEMENTED;
        }
      if ((opptype & 15) != 8) {
        SYNTAX(ctx, "H.263 syntax error: OPPTYPE reserved bits incorrect [%d].", static_cast<int>(opptype & 15));
        return PICTURE_SYNTAX;
      }
    } else {
      format = f->format->source_format;
    }
    uint32_t mpptype = h263_bits_read(b, 9);
    uint32_t type = mpptype >> 6;
    if (ufep == 0 && (type == 0 || type == 4)) {
      SYNTAX(ctx, "H.263 syntax error: MPPTYPE picture type I or EI without UFEP [%d].", static_cast<int>(type));
      return PICTURE_SYNTAX;
    }
    if (mpptype & 0x20) {
      QZ_ERROR(DEBUG_VIDEO, "H.263 part unimplemented: MPPTYPE annex P (reference picture resampling).");
      return PICTURE_UNIMPLEMENTED;
    }
    if (mpptype & 0x10) {
      QZ_ERROR(DEBUG_VIDEO, "H.263 part unimplemented: MPPTYPE annex Q (reduced-resolution update).");
      return PICTURE_UNIMPLEMENTED;
    }
    if ((mpptype & 7) != 1) {
      SYNTAX(ctx, "H.263 syntax error: MPPTYPE reserved bits incorrect [%d].", static_cast<int>(mpptype & 7));
      return PICTURE_SYNTAX;
    }
    if (type >= 2 && type <= 5) {
      QZ_ERROR(DEBUG_VIDEO, "H.263 part unimplemented: Frame type %d.", static_cast<int>(type));
      return PICTURE_UNIMPLEMENTED;
    }
    if (type >= 6) {
      SYNTAX(ctx, "H.263 syntax error: OPPTYPE picture type reserved [%d].", static_cast<int>(type));
      return PICTURE_SYNTAX;
    }
    f->picture_type = static_cast<int32_t>(type);
    f->rounding = static_cast<int32_t>((mpptype >> 3) & 1);
    if (h263_bits_read(b, 1)) {
      QZ_ERROR(DEBUG_VIDEO, "H.263 part unimplemented: CPM annex C (continuous presence multipoint).");
      return PICTURE_UNIMPLEMENTED;
    }
    if (format == 6 && ufep == 1) {
      uint32_t cpfmt = h263_bits_read(b, 23);
      uint32_t par = cpfmt >> 19, width_indication = (cpfmt >> 10) & 511, height_indication = cpfmt & 511;
      if (!(cpfmt & (1u << 9))) {
        SYNTAX(ctx, "H.263 syntax error: CPFMT one bit unset [%06x].", cpfmt);
        return PICTURE_SYNTAX;
      }
      if (par == 15) {
        QZ_ERROR(DEBUG_VIDEO, "H.263 part unimplemented: CPFMT pixel aspect ratio extended [%d].", static_cast<int>(par));
        return PICTURE_UNIMPLEMENTED;
      }
      if (par < 1 || par > 5) {
        SYNTAX(ctx, "H.263 syntax error: CPFMT pixel aspect ratio reserved [%d].", static_cast<int>(par));
        return PICTURE_SYNTAX;
      }
      if (height_indication < 1 || height_indication > 288) {
        SYNTAX(ctx, "H.263 syntax error: CPFMT picture height indication invalid [%d].",
               static_cast<int>(height_indication));
        return PICTURE_SYNTAX;
      }
      width = static_cast<int32_t>((width_indication + 1) * 4);
      height = static_cast<int32_t>(height_indication * 4);
    } else if (format == 6) {
      width = static_cast<int32_t>(f->format->width);
      height = static_cast<int32_t>(f->format->height);
    }
  }
  format_geometry g{};
  if (format == 6) {
    g = {width, height, height <= 400 ? 1 : height <= 800 ? 2 : 4};
  } else if (!standard_geometry(format, &g)) {
    QZ_ERROR(DEBUG_VIDEO, "H.263 decoder error: PTYPE2: interpreting bad source format %d.", static_cast<int>(format));
    return PICTURE_SIZE;
  }
  if (g.width > ctx->max_width || g.height > ctx->max_height || g.width <= 0 || g.height <= 0) {
    QZ_WARN(DEBUG_VIDEO, "H.263 decode error: Frame size %dx%d exceeds configured maximum size %dx%d.",
            g.width, g.height, ctx->max_width, ctx->max_height);
    return PICTURE_SIZE;
  }
  f->source_format = static_cast<int32_t>(format);
  f->width = g.width;
  f->height = g.height;
  f->rows_per_gob = g.rows_per_gob;
  f->mb_columns = (g.width + 15) / 16;
  f->mb_rows = (g.height + 15) / 16;
  f->gobs = (f->mb_rows + g.rows_per_gob - 1) / g.rows_per_gob;
  *f->format = {format, static_cast<uint32_t>(g.width), static_cast<uint32_t>(g.height)};
  f->pquant = static_cast<int32_t>(h263_bits_read(b, 5));
  f->quant = f->pquant;
  if (!plus && h263_bits_read(b, 1)) {
    QZ_ERROR(DEBUG_VIDEO, "H.263 part unimplemented: CPM annex C (continuous presence multipoint).");
    return PICTURE_UNIMPLEMENTED;
  }
  if (h263_bits_read(b, 1)) {
    uint32_t psupp = h263_bits_read(b, 8);
    QZ_ERROR(DEBUG_VIDEO, "H.263 part unimplemented: PSUPP annex L (supplemental enhancement information) [%02x].", psupp);
    return PICTURE_UNIMPLEMENTED;
  }
  f->gob[0] = {0, 0, f->pquant, 0, 0};
  return 0;
}

error_code block_layer(h263_decode_context_t *ctx, h263_bits_t *b, h263_mb_t *mb, int k,
                       const h263_vlc_tables_t *t) {
  if (mb->intradc) {
    uint32_t code = h263_bits_read(b, 8);
    if (code == 0 || code == 128) {
      SYNTAX(ctx, "H.263 syntax error: INTRADC code invalid [%02x].", code);
      return ERROR_SYNTAX;
    }
    mb->dc[k] = static_cast<int16_t>(code == 255 ? 1024 : code * 8);
  }
  mb->counts[k] = 0;
  bool coded = k < 4 ? (mb->cbpy & (8 >> k)) != 0 : (mb->cbpc & (k == 4 ? 2 : 1)) != 0;
  if (!coded) return ERROR_SUCCESS;
  const int limit = mb->intradc ? 63 : 64;
  int16_t *levels = mb->levels[k];
  // Cleared at once, the runs need no zeros of their own.
  h263_block_clear(levels);
  int p = 0;
  // The position in a local, as the level stores could alias the reader's;
  // a code and its sign come from one look at a window of the stream that
  // is refilled only when fewer than 13 of its bits are left.
  uint32_t pos = b->pos, window_pos = pos;
  uint64_t window_bits = h263_bits_window(b, pos);
  auto put_back = [b, &pos] {
    b->pos = pos;
    if (pos > b->end_bit) b->overrun = true;
  };
  for (;;) {
    if (pos - window_pos > 57 - 13) {
      window_pos = pos;
      window_bits = h263_bits_window(b, pos);
    }
    const uint32_t window = static_cast<uint32_t>((window_bits << (pos - window_pos)) >> 32);
    const h263_tcoef_entry_t &e = t->tcoef[window >> 20];
    int last, run, level;
    if (e.length == 7 && e.level == 0) {
      put_back();
      h263_bits_skip(b, 7);
      last = static_cast<int>(h263_bits_read(b, 1));
      run = static_cast<int>(h263_bits_read(b, 6));
      level = static_cast<int8_t>(h263_bits_read(b, 8));
      pos = b->pos;
      if (level == 0 || level == -128) {
        SYNTAX(ctx, "H.263 syntax error: TCOEF invalid level in FLC [%01x,%02x,%02x].", last, run, level & 0xFF);
        return ERROR_SYNTAX;
      }
    } else if (e.length == 0) {
      put_back();
      SYNTAX(ctx, "H.263 syntax error: TCOEF code invalid [%04x].", window >> 20);
      return ERROR_SYNTAX;
    } else {
      pos += e.length + 1u;
      last = e.last;
      run = e.run;
      level = (window >> (31 - e.length)) & 1 ? -e.level : e.level;
    }
    if (p + run >= limit) {
      put_back();
      SYNTAX(ctx, "H.263 syntax error: TCOEF coefficient overflow (have %d, run %d).", p, run);
      return ERROR_SYNTAX;
    }
    levels[p + run] = static_cast<int16_t>(level);
    p += run + 1;
    if (last) break;
    if (b->overrun || pos > b->end_bit) {
      put_back();
      return past_end(ctx);
    }
  }
  put_back();
  mb->counts[k] = p;
  return ERROR_SUCCESS;
}

error_code mb_layer(h263_decode_context_t *ctx, h263_bits_t *b, h263_decode_frame_t *f, h263_mb_t *mb,
                    const h263_vlc_tables_t *t) {
  const bool inter_picture = f->picture_type == 1;
  mb->intradc = 0;
  mb->mvd[0] = mb->mvd[4] = 0;
  if (inter_picture && h263_bits_read(b, 1)) {
    mb->type = H263_MB_NOT_CODED;
    mb->cbpy = mb->cbpc = 0;
    for (int k = 0; k < 6; k++) mb->counts[k] = 0;
    return ERROR_SUCCESS;
  }
  int value;
  for (;;) {
    if (inter_picture) {
      uint32_t peek = h263_bits_peek(b, 13);
      const h263_vlc_entry_t &e = t->mcbpc_p[peek];
      if (e.value == H263_VLC_INVALID) {
        SYNTAX(ctx, "H.263 syntax error: MCBPC invalid P VLC [%04x].", peek);
        return ERROR_SYNTAX;
      }
      h263_bits_skip(b, e.length);
      value = e.value;
    } else {
      uint32_t peek = h263_bits_peek(b, 9);
      const h263_vlc_entry_t &e = t->mcbpc_i[peek];
      if (e.value == H263_VLC_INVALID) {
        SYNTAX(ctx, "H.263 syntax error: MCBPC invalid I VLC [%03x].", peek);
        return ERROR_SYNTAX;
      }
      h263_bits_skip(b, e.length);
      value = e.value;
    }
    if (value != H263_MCBPC_STUFFING) break;
    if (b->overrun) return past_end(ctx);
  }
  mb->type = value / 4;
  mb->cbpc = value % 4;
  uint32_t peek = h263_bits_peek(b, 6);
  const h263_vlc_entry_t &cbpy = t->cbpy[peek];
  if (cbpy.value == H263_VLC_INVALID) {
    SYNTAX(ctx, "H.263 syntax error: CBPY invalid VLC [%02x].", peek);
    return ERROR_SYNTAX;
  }
  h263_bits_skip(b, cbpy.length);
  const bool intra = h263_mb_is_intra(mb->type);
  mb->cbpy = intra ? cbpy.value : cbpy.value ^ 15;
  if (mb->type == H263_MB_INTER_Q || mb->type == H263_MB_INTRA_Q || mb->type == H263_MB_INTER4V_Q) {
    static const int dquant[4] = {-1, -2, 1, 2};
    f->quant += dquant[h263_bits_read(b, 2)];
  }
  mb->quantiser = f->quant;
  if (!intra) {
    const int pairs = (mb->type == H263_MB_INTER4V || mb->type == H263_MB_INTER4V_Q) ? 4 : 1;
    for (int i = 0; i < pairs; i++) {
      uint32_t x = h263_bits_peek(b, 13);
      const h263_vlc_entry_t &ex = t->mvd[x];
      if (ex.value == H263_VLC_INVALID) {
        SYNTAX(ctx, "H.263 syntax error: MVD X invalid VLC [%04x].", x);
        return ERROR_SYNTAX;
      }
      h263_bits_skip(b, ex.length);
      uint32_t y = h263_bits_peek(b, 13);
      const h263_vlc_entry_t &ey = t->mvd[y];
      if (ey.value == H263_VLC_INVALID) {
        SYNTAX(ctx, "H.263 syntax error: MVD Y invalid VLC [%04x].", y);
        return ERROR_SYNTAX;
      }
      h263_bits_skip(b, ey.length);
      mb->mvd[i] = ex.value;
      mb->mvd[4 + i] = ey.value;
    }
  }
  mb->intradc = intra ? 1 : 0;
  for (int k = 0; k < 6; k++) {
    error_code rc = block_layer(ctx, b, mb, k, t);
    if (rc != ERROR_SUCCESS) return rc;
  }
  return ERROR_SUCCESS;
}

}  // namespace

error_code h263_decode_gob_layer(h263_decode_context_t *ctx, h263_bits_t *b, h263_decode_frame_t *f) {
  if (h263_bits_left(b) < 7) return ERROR_SUCCESS;
  int skipped = 0;
  while ((h263_bits_peek(b, 22) >> 5) == 0) {
    if (skipped == 15) {
      SYNTAX(ctx, "H.263 syntax error: GOB layer has more than 14 zero bits padding.");
      return ERROR_SYNTAX;
    }
    h263_bits_skip(b, 1);
    skipped++;
  }
  uint32_t window = h263_bits_peek(b, 22);
  int gn;
  if ((window >> 5) == 1) {
    gn = static_cast<int>(window & 31);
    if (gn <= f->last_gn) {
      QZ_WARN(DEBUG_VIDEO, "H.263 decode error: GOB GN out of order [%d, %d].", gn, f->last_gn);
      ctx->decode_errors++;
      return ERROR_UNKNOWN;
    }
    f->last_gn = gn;
    if (gn == 0) {
      int refused = picture_layer(ctx, b, f);
      if (refused) {
        QZ_WARN(DEBUG_VIDEO, "H.263 decode error: Bitstream decode failed at picture layer: error %d.", refused);
        ctx->decode_errors++;
        return ERROR_UNKNOWN;
      }
    } else if (gn > 24) {
      SYNTAX(ctx, "H.263 syntax error: GOB explicit GN out of range [%d].", gn);
      return ERROR_SYNTAX;
    } else if (f->mb_columns == 0) {
      // A GOB before any picture header has no macroblocks to fill; the
      // caller drops the picture.
      return ERROR_UNKNOWN;
    } else {
      uint32_t gbsc = h263_bits_read(b, 17);
      if (gbsc != 1) {
        QZ_ERROR(DEBUG_VIDEO, "H.263 decoder error: SC %06x but bad GBSC %05x.", window, gbsc);
        return ERROR_UNKNOWN;
      }
      h263_gob_info_t *g = &f->gob[gn];
      g->header = 1;
      g->gn = static_cast<int32_t>(h263_bits_read(b, 5));
      if (g->gn != gn) {
        SYNTAX(ctx, "H.263 syntax error: GOB GN %d but expected %d.", g->gn, gn);
        return ERROR_SYNTAX;
      }
      g->gfid = static_cast<int32_t>(h263_bits_read(b, 2));
      g->gquant = static_cast<int32_t>(h263_bits_read(b, 5));
      f->quant = g->gquant;
    }
  } else if (f->last_gn < 0) {
    // Without a start code no picture can begin: the picture layer refuses it.
    f->last_gn = 0;
    int refused = picture_layer(ctx, b, f);
    QZ_WARN(DEBUG_VIDEO, "H.263 decode error: Bitstream decode failed at picture layer: error %d.", refused);
    ctx->decode_errors++;
    return ERROR_UNKNOWN;
  } else {
    const int before = f->last_gn;
    f->last_gn++;
    if (before >= 24) {
      SYNTAX(ctx, "H.263 syntax error: GOB implicit GN out of range [%d].", f->last_gn);
      return ERROR_SYNTAX;
    }
    gn = f->last_gn;
    f->gob[gn] = {gn, 0, f->quant, 0, 0};
  }
  const int per_gob = f->mb_columns * f->rows_per_gob;
  const int total = f->mb_columns * f->mb_rows;
  const int first = gn * per_gob;
  const int end = (gn + 1) * per_gob < total ? (gn + 1) * per_gob : total;
  const h263_vlc_tables_t *t = h263_vlc_tables();
  // Counted along, not divided out per macroblock.
  int column = first % f->mb_columns, row = first / f->mb_columns;
  for (int i = first; i < end; i++) {
    h263_mb_t *mb = &f->mbs[i];
    mb->address = i;
    mb->column = column;
    mb->row = row;
    if (++column == f->mb_columns) {
      column = 0;
      row++;
    }
    error_code rc = mb_layer(ctx, b, f, mb, t);
    if (rc == ERROR_SUCCESS && b->overrun) rc = past_end(ctx);
    if (rc != ERROR_SUCCESS) return rc;
  }
  return ERROR_SUCCESS;
}
