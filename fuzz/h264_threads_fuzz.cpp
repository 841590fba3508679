// The same Annex B bytes through the unthreaded decoder and a threaded one
// (the last byte's flavour as the NAL fuzzer reads it; its threading bits,
// or H264_FUZZ_METHOD, pick the method, 0 reading as the queued one): both
// must show the same pictures, in the same order, sample for sample.
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/h264_codec_fuzz.h"

namespace {

struct shown_picture {
  int width, height;
  uint64_t hash;
  bool operator==(const shown_picture &) const = default;
};

// The harness's hash of every sample, left untraced.
FUZZ_UNTRACED void keep(image_t *image, int64_t, void *user) {
  uint64_t h = 1469598103934665603ull;
  for (int p = 0; p < 3; p++) {
    const int w = p ? image->width / 2 : image->width, rows = p ? image->height / 2 : image->height;
    for (int y = 0; y < rows; y++)
      for (int x = 0; x < w; x++) h = (h ^ image->plane[p][y * image->pitch[p] + x]) * 1099511628211ull;
  }
  static_cast<std::vector<shown_picture> *>(user)->push_back({image->width, image->height, h});
}

// At most `max_units` units through the session's decoder; `fed` receives
// how many went in.
std::vector<shown_picture> decode(h264_fuzz_session &session, const uint8_t *data, size_t size, uint8_t flavour,
                                  int method, int max_units, int *fed) {
  std::vector<shown_picture> shown;
  h264_fuzz_decoder *decoder = session.begin(h264_fuzz_settings_of(flavour, method), keep, &shown);
  FUZZ_CHECK(decoder, "the decoder did not initialise");
  lump_stream_t *stream = &session.stream;
  uint64_t last = 0;
  // The unthreaded decoder stops at the harness's count of pictures; the
  // threaded one gets the same units, since the parser of an asynchronous
  // decoder runs behind next() and cannot count its pictures in time.
  int units = 0;
  h264_fuzz_units(data, size, stream->max_lump_size, [&](const uint8_t *unit, size_t length) {
    last = h264_fuzz_put_lump(stream, unit, length);
    video_decoder_next(&decoder->codec, last);
    return ++units < max_units && (method != 0 || !decoder->pictures_done());
  });
  *fed = units;
  FUZZ_CHECK(decoder->wait_consumed(stream, last), "lumps up to %llu never consumed", (unsigned long long)last);
  session.end();
  return shown;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flavour = data[size - 1];
  size--;
  int method = h264_fuzz_method(flavour);
  if (method == 0) method = 1;
  // A decoder for each side, kept for the process.
  static h264_fuzz_session plain_session(1 << 20, 64, 1 << 18), threaded_session(1 << 20, 64, 1 << 18);
  int units = 0;
  const std::vector<shown_picture> plain =
      decode(plain_session, data, size, flavour, 0, H264_FUZZ_MAX_UNITS, &units);
  const std::vector<shown_picture> threaded = decode(threaded_session, data, size, flavour, method, units, &units);
  FUZZ_CHECK(plain.size() == threaded.size(), "method %d showed %zu pictures, unthreaded %zu", method,
             threaded.size(), plain.size());
  for (size_t i = 0; i < plain.size(); i++)
    FUZZ_CHECK(plain[i] == threaded[i], "method %d: picture %zu differs (%dx%d)", method, i, plain[i].width,
               plain[i].height);
  return 0;
}
