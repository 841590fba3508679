#pragma once
// A parsing decoder for unit tests: one context, fed one NAL unit at a time.

#include <memory>
#include <vector>

#include "codecs/video/h264/decoder/h264_decoder.h"

struct h264_test_decoder {
  std::unique_ptr<h264_decode_context_t> ctx{new h264_decode_context_t};
  explicit h264_test_decoder(bool lync = false, bool svc = false) {
    h264_decode_context_init(ctx.get(), false);
    // Every parse line reaches the test's log capture.
    debug_ratelimit_init(&ctx->parse_log_limit, 0);
    ctx->lync = lync;
    ctx->svc_allowed = svc;
  }
  ~h264_test_decoder() { h264_decode_context_deinit(ctx.get()); }
  h264_test_decoder(const h264_test_decoder &) = delete;
  h264_test_decoder &operator=(const h264_test_decoder &) = delete;
  error_code feed(std::vector<uint8_t> unit) {
    h264_bits_t r;
    h264_bits_init(&r, unit.data(), static_cast<uint32_t>(unit.size()));
    int new_picture = 0;
    return h264_read_nal_unit(&r, static_cast<uint32_t>(unit.size()), ctx.get(), &new_picture, 0, 0);
  }
  h264_decode_context_t *operator->() { return ctx.get(); }
};
