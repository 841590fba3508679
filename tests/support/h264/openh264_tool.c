// Makes and reads H.264 streams with libopenh264, for the stream kinds the
// other encoders here cannot make: long-term references driven by receiver
// feedback, and temporal layers. It also decodes a stream and prints one MD5
// per shown picture, a second reference decoder beside ffmpeg.
//
// It also writes two spatial layers (640x360 under 1280x720 unless a size is
// given, one reference, loop filter off): prefix units, a subset SPS and
// scalable slices.
//
//   openh264_tool ltr OUT.264 FRAMES
//   openh264_tool temporal OUT.264 FRAMES LAYERS
//   openh264_tool spatial OUT.264 FRAMES [WIDTH HEIGHT]
//   openh264_tool md5 IN.264
//   openh264_tool yuv IN.264 OUT.yuv   (shown pictures as packed I420)

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/evp.h>
#include <wels/codec_api.h>

enum { WIDTH = 352, HEIGHT = 288, SVC_WIDTH = 1280, SVC_HEIGHT = 720 };

static int fail(const char *what) {
  fprintf(stderr, "openh264_tool: %s\n", what);
  return 1;
}

// A moving pattern with enough texture that P frames carry residuals.
static void fill_picture(unsigned char *y, unsigned char *u, unsigned char *v, int n, int width,
                         int height) {
  for (int r = 0; r < height; r++)
    for (int c = 0; c < width; c++) y[r * width + c] = (unsigned char)((r * 3 + c + n * 4) ^ (c / 16 * 9));
  for (int r = 0; r < height / 2; r++)
    for (int c = 0; c < width / 2; c++) {
      u[r * width / 2 + c] = (unsigned char)(128 + ((c + n) & 31));
      v[r * width / 2 + c] = (unsigned char)(96 + ((r * 2 + n) & 63));
    }
}

static int write_frame(FILE *out, const SFrameBSInfo *info) {
  for (int l = 0; l < info->iLayerNum; l++) {
    const SLayerBSInfo *layer = &info->sLayerInfo[l];
    size_t size = 0;
    for (int i = 0; i < layer->iNalCount; i++) size += (size_t)layer->pNalLengthInByte[i];
    if (fwrite(layer->pBsBuf, 1, size, out) != size) return -1;
  }
  return 0;
}

static void set_spatial_layer(SSpatialLayerConfig *layer, int width, int height, int bitrate) {
  layer->iVideoWidth = width;
  layer->iVideoHeight = height;
  layer->fFrameRate = 30;
  layer->iSpatialBitrate = bitrate;
  layer->iDLayerQp = 26;
  layer->sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
}

// spatial: two dependency layers, the upper one twice the lower's size.
static int encode(const char *path, int frames, int temporal_layers, int ltr, int spatial, int width,
                  int height) {
  ISVCEncoder *enc = NULL;
  if (WelsCreateSVCEncoder(&enc) != 0 || !enc) return fail("cannot create the encoder");
  SEncParamExt p;
  (*enc)->GetDefaultParams(enc, &p);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = width;
  p.iPicHeight = height;
  p.fMaxFrameRate = 30;
  p.iRCMode = RC_OFF_MODE;
  p.iTargetBitrate = 500000;
  p.iTemporalLayerNum = temporal_layers;
  p.iSpatialLayerNum = spatial ? 2 : 1;
  set_spatial_layer(&p.sSpatialLayers[0], width / (spatial ? 2 : 1), height / (spatial ? 2 : 1),
                    500000);
  if (spatial) {
    set_spatial_layer(&p.sSpatialLayers[1], width, height, 1500000);
    p.bSimulcastAVC = false;
    p.iLoopFilterDisableIdc = 1;
  }
  p.uiIntraPeriod = 0;
  p.iNumRefFrame = spatial ? 1 : 3;  // 3 is what the "h264" decoder holds
  p.bEnableFrameSkip = false;
  p.bEnableLongTermReference = ltr != 0;
  p.iLTRRefNum = ltr ? 2 : 0;
  p.iLtrMarkPeriod = 4;
  p.iMultipleThreadIdc = 1;
  p.iEntropyCodingModeFlag = 0;
  if ((*enc)->InitializeExt(enc, &p) != 0) return fail("cannot start the encoder");
  int log_level = WELS_LOG_QUIET;
  (*enc)->SetOption(enc, ENCODER_OPTION_TRACE_LEVEL, &log_level);

  FILE *out = fopen(path, "wb");
  if (!out) return fail("cannot write the stream");
  unsigned char *planes = malloc((size_t)width * height * 3 / 2);
  SSourcePicture pic;
  memset(&pic, 0, sizeof pic);
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = width;
  pic.iPicHeight = height;
  pic.iStride[0] = width;
  pic.iStride[1] = pic.iStride[2] = width / 2;
  pic.pData[0] = planes;
  pic.pData[1] = planes + width * height;
  pic.pData[2] = pic.pData[1] + width * height / 4;
  int rc = 0;
  for (int n = 0; n < frames && rc == 0; n++) {
    fill_picture(pic.pData[0], pic.pData[1], pic.pData[2], n, width, height);
    pic.uiTimeStamp = n * 33;
    SFrameBSInfo info;
    memset(&info, 0, sizeof info);
    if ((*enc)->EncodeFrame(enc, &pic, &info) != cmResultSuccess || write_frame(out, &info) != 0) {
      rc = fail("encoding failed");
      break;
    }
    if (!ltr) continue;
    // The receiver confirms every long-term mark, so the encoder goes on to
    // mark new ones; one loss later asks it to recover from a long-term one.
    SLTRMarkingFeedback mark = {LTR_MARKING_SUCCESS, 0, n, 0};
    (*enc)->SetOption(enc, ENCODER_LTR_MARKING_FEEDBACK, &mark);
    if (n == frames / 2) {
      SLTRRecoverRequest req = {LTR_RECOVERY_REQUEST, 0, n - 1, n, 0};
      (*enc)->SetOption(enc, ENCODER_LTR_RECOVERY_REQUEST, &req);
    }
  }
  free(planes);
  if (fclose(out) != 0 && rc == 0) rc = fail("cannot write the stream");
  (*enc)->Uninitialize(enc);
  WelsDestroySVCEncoder(enc);
  return rc;
}

static void print_md5(unsigned char *const planes[3], const SSysMEMBuffer *b) {
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_md5(), NULL);
  for (int r = 0; r < b->iHeight; r++) EVP_DigestUpdate(md, planes[0] + r * b->iStride[0], (size_t)b->iWidth);
  for (int plane = 1; plane < 3; plane++)
    for (int r = 0; r < b->iHeight / 2; r++)
      EVP_DigestUpdate(md, planes[plane] + r * b->iStride[1], (size_t)b->iWidth / 2);
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, sum, &len);
  EVP_MD_CTX_free(md);
  for (unsigned int i = 0; i < len; i++) printf("%02x", sum[i]);
  printf("\n");
}

static void write_yuv(FILE *out, unsigned char *const planes[3], const SSysMEMBuffer *b) {
  for (int r = 0; r < b->iHeight; r++) fwrite(planes[0] + r * b->iStride[0], 1, (size_t)b->iWidth, out);
  for (int plane = 1; plane < 3; plane++)
    for (int r = 0; r < b->iHeight / 2; r++) fwrite(planes[plane] + r * b->iStride[1], 1, (size_t)b->iWidth / 2, out);
}

// Decodes the stream; each shown picture is hashed to stdout, or written
// raw to `yuv` when it is given.
static int decode(const char *path, FILE *yuv) {
  FILE *in = fopen(path, "rb");
  if (!in) return fail("cannot read the stream");
  fseek(in, 0, SEEK_END);
  long size = ftell(in);
  fseek(in, 0, SEEK_SET);
  unsigned char *data = malloc(size > 0 ? (size_t)size : 1);
  if (size <= 0 || fread(data, 1, (size_t)size, in) != (size_t)size) {
    fclose(in);
    free(data);
    return fail("cannot read the stream");
  }
  fclose(in);

  ISVCDecoder *dec = NULL;
  if (WelsCreateDecoder(&dec) != 0 || !dec) return fail("cannot create the decoder");
  SDecodingParam p;
  memset(&p, 0, sizeof p);
  p.eEcActiveIdc = ERROR_CON_DISABLE;
  p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_DEFAULT;
  if ((*dec)->Initialize(dec, &p) != 0) return fail("cannot start the decoder");

  // DecodeFrameNoDelay takes whole access units: after a slice, one starts
  // at an SEI, a parameter set or a delimiter, or at a slice with
  // first_mb_in_slice 0 (its first payload bit set).
  long at = 0, group = 0;
  int rc = 0, group_has_slice = 0;
  while (rc == 0 && group < size) {
    long end = at + 3;
    while (end + 3 <= size && !(data[end] == 0 && data[end + 1] == 0 && data[end + 2] == 1)) end++;
    if (end + 3 > size) end = size;
    while (end < size && end > at && data[end - 1] == 0) end--;
    int boundary = at >= size;
    if (!boundary) {
      long header = at;
      while (header + 2 < end && !(data[header] == 0 && data[header + 1] == 0 && data[header + 2] == 1)) header++;
      header += 3;
      const int type = header < end ? (data[header] & 0x1f) : 0;
      const int slice = type == 1 || type == 5;
      boundary = group_has_slice && ((type >= 6 && type <= 9) ||
                                     (slice && header + 1 < end && (data[header + 1] & 0x80)));
      if (slice && !boundary) group_has_slice = 1;
    }
    if (boundary) {
      unsigned char *planes[3] = {NULL, NULL, NULL};
      SBufferInfo info;
      memset(&info, 0, sizeof info);
      if ((*dec)->DecodeFrameNoDelay(dec, data + group, (int)(at - group), planes, &info) != dsErrorFree)
        rc = fail("decoding failed");
      else if (info.iBufferStatus == 1 && yuv)
        write_yuv(yuv, planes, &info.UsrData.sSystemBuffer);
      else if (info.iBufferStatus == 1)
        print_md5(planes, &info.UsrData.sSystemBuffer);
      group = at;
      group_has_slice = 0;
      continue;  // the unit at `at` starts the next group
    }
    at = end;
    while (at < size && data[at] == 0 && !(at + 2 < size && data[at + 1] == 0 && data[at + 2] == 1)) at++;
  }
  (*dec)->Uninitialize(dec);
  WelsDestroyDecoder(dec);
  free(data);
  return rc;
}

int main(int argc, char **argv) {
  if (argc == 4 && strcmp(argv[1], "ltr") == 0) return encode(argv[2], atoi(argv[3]), 1, 1, 0, WIDTH, HEIGHT);
  if (argc == 5 && strcmp(argv[1], "temporal") == 0)
    return encode(argv[2], atoi(argv[3]), atoi(argv[4]), 0, 0, WIDTH, HEIGHT);
  if (argc == 4 && strcmp(argv[1], "spatial") == 0)
    return encode(argv[2], atoi(argv[3]), 1, 0, 1, SVC_WIDTH, SVC_HEIGHT);
  if (argc == 6 && strcmp(argv[1], "spatial") == 0)
    return encode(argv[2], atoi(argv[3]), 1, 0, 1, atoi(argv[4]), atoi(argv[5]));
  if (argc == 3 && strcmp(argv[1], "md5") == 0) return decode(argv[2], NULL);
  if (argc == 4 && strcmp(argv[1], "yuv") == 0) {
    FILE *out = fopen(argv[3], "wb");
    if (!out) return fail("cannot write the pictures");
    int rc = decode(argv[2], out);
    if (fclose(out) != 0 && rc == 0) rc = fail("cannot write the pictures");
    return rc;
  }
  fprintf(stderr,
          "usage: openh264_tool ltr OUT FRAMES | temporal OUT FRAMES LAYERS | spatial OUT FRAMES | md5 IN"
          " | yuv IN OUT\n");
  return 2;
}
