// The receiver's side of the frame check: a ring of four records waiting
// until the picture they describe is complete.

#include "codecs/video/h264/decoder/h264_frame_check.h"

#include "codecs/video/h264/decoder/h264_decoder.h"

const uint8_t h264_quorvane_frame_check_sei_uuid[16] = {0x57, 0x45, 0xF2, 0x31, 0x0C, 0x18, 0x4A, 0x4D,
                                                        0x8C, 0x88, 0x4C, 0xFD, 0xF0, 0x58, 0x9E, 0xC3};

namespace {

const h264_ref_pic_t *find_entry(const dlist *list, uint16_t frame_num) {
  for (auto *e = static_cast<const h264_ref_pic_t *>(dlist_head(list)); e;
       e = static_cast<const h264_ref_pic_t *>(dlist_next_i(e)))
    if (static_cast<uint16_t>(e->frame_num) == frame_num && e->image) return e;
  return nullptr;
}

}  // namespace

uint32_t h264_frame_check_line_hash(uint32_t frame_num, uint32_t height) {
  return height ? ((frame_num + 1) * 0xF006E0DBu) % height : 0;
}

uint32_t h264_decoder_default_frame_check_callback(h264_decode_context_t *,
                                                   const h264_ref_pic_t *,
                                                   const frame_check_record_t *record,
                                                   const image_t *image) {
  const uint8_t *row = image->plane[0] + static_cast<ptrdiff_t>(record->line) * image->pitch[0];
  uint32_t sum = 0;
  for (int x = 0; x < image->width; x++) sum += row[x];
  return sum;
}

void h264_decoder_set_frame_complete_for_frame_check(image_t *image) {
  image->frame_check_marker = H264_FRAME_COMPLETE_MARKER;
}

void h264_decoder_init_align() {}

void h264_decoder_queue_frame_check(h264_decode_context_t *ctx, const frame_check_record_t *record) {
  h264_frame_check_state_t &fc = ctx->frame_check;
  if (fc.pending[fc.write_index]) fc.unchecked++;
  fc.records[fc.write_index] = *record;
  fc.pending[fc.write_index] = true;
  fc.write_index = (fc.write_index + 1) % 4;
}

void h264_decoder_forget_frame_checks(h264_decode_context_t *ctx) {
  h264_frame_check_state_t &fc = ctx->frame_check;
  for (bool &pending : fc.pending) {
    if (pending) fc.unchecked++;
    pending = false;
  }
}

bool h264_decoder_check_frame_check(h264_decode_context_t *ctx) {
  h264_frame_check_state_t &fc = ctx->frame_check;
  bool failed = false;
  for (int i = 0; i < 4; i++) {
    if (!fc.pending[i]) continue;
    const frame_check_record_t &r = fc.records[i];
    const h264_ref_pic_t *e = find_entry(&ctx->ref_pics.short_term, r.frame_num);
    const char *kind = "ST";
    if (!e) {
      e = find_entry(&ctx->ref_pics.long_term, r.frame_num);
      kind = "LT";
    }
    if (!e || e->image->frame_check_marker != H264_FRAME_COMPLETE_MARKER) continue;
    const image_t *image = e->image;
    if (r.line >= image->height) {
      QZ_WARN(DEBUG_VIDEO, "%s frame: num %d counter %lli : check INVALID : y %d >= %d check %08x",
              kind, r.frame_num, static_cast<long long>(e->frame_counter), r.line, image->height,
              r.check);
      fc.ignored++;
    } else if (e->error) {
      fc.ignored++;
    } else {
      const uint32_t got = fc.checksum(ctx, e, &r, image);
      if (got == r.check) {
        fc.pass++;
      } else {
        QZ_ERROR(DEBUG_VIDEO, "%s frame: num %d counter %lli : check FAIL : check %08x got %08x",
                 kind, r.frame_num, static_cast<long long>(e->frame_counter), r.check, got);
        fc.fail++;
        failed = true;
      }
    }
    fc.pending[i] = false;
  }
  const qz_time now = time_internal_clock();
  if (!fc.report_started) {
    fc.report_started = true;
    fc.last_report = now;
  } else if (now - fc.last_report > qz_dur_from_secs(30)) {
    QZ_INFO(DEBUG_VIDEO, "Frame-check statistics: pass=%d fail=%d ignored=%d unchecked=%d", fc.pass,
            fc.fail, fc.ignored, fc.unchecked);
    fc.pass = fc.fail = fc.ignored = fc.unchecked = 0;
    fc.last_report = now;
  }
  return failed;
}
