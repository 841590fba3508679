// The test card, the sink, the error source and the Annex B lump files.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "codecs/io/io.h"
#include "codecs/video/generic/util/video_lump_input.h"
#include "tests/support/log_capture.h"
#include "tests/support/opened_io.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clock.h"
#include "tests/support/test_picture.h"

namespace {

// Drives the back ends through the public io calls, the way a program would: create by name, set
// parameters, open, then move pictures or lumps and compare the results byte by byte. Most picture
// tests first fill the target with a known value, so an untouched picture can be told from a
// written one. The random card runs on a test clock, and the lump tests write real files in a
// temporary directory and read them back.
TEST(TestCard, ColourBandsSplitAtQuarterRowsAndTheMiddleColumn) {
  opened_io card(IO_TYPE_IMAGE_IN, "testcard");
  ASSERT_EQ(card.created, ERROR_SUCCESS);
  ASSERT_EQ(io_new_open(&card.io), ERROR_SUCCESS);
  test_picture rgb(IMAGE_FORMAT_RGB, 640, 480);
  test_picture planar(IMAGE_FORMAT_RGB_PLANAR, 640, 480);
  qz_time t = 0;
  ASSERT_EQ(input_image(&card.io, &rgb.image, &t), ERROR_SUCCESS);
  EXPECT_GT(t, 0);
  ASSERT_EQ(input_image(&card.io, &planar.image, nullptr), ERROR_SUCCESS);
  // The points sit on both sides of each border. With 480 rows the bands end after rows 120, 240
  // and 360, and with 640 columns the left half ends after column 320, so row 120 and column 320
  // still belong to the earlier colour.
  const struct {
    int y, x;
    uint8_t r, g, b;
  } cases[] = {
      {0, 0, 0, 0, 0},         {120, 320, 0, 0, 0},     {120, 321, 0, 255, 0},
      {121, 320, 255, 0, 0},   {121, 321, 255, 255, 0}, {241, 0, 0, 0, 255},
      {241, 639, 0, 255, 255}, {361, 0, 255, 0, 255},   {479, 639, 255, 255, 255},
      {240, 0, 255, 0, 0},     {360, 639, 0, 255, 255},
  };
  // Both layouts must show the same card: three neighbouring bytes in RGB, and the same position
  // in three planes for planar.
  for (const auto &c : cases) {
    const uint8_t *p = rgb.row(0, c.y) + 3 * c.x;
    EXPECT_EQ((std::vector<int>{p[0], p[1], p[2]}), (std::vector<int>{c.r, c.g, c.b}))
        << "row " << c.y << " column " << c.x;
    EXPECT_EQ((std::vector<int>{planar.row(0, c.y)[c.x], planar.row(1, c.y)[c.x], planar.row(2, c.y)[c.x]}),
              (std::vector<int>{c.r, c.g, c.b}))
        << "planar row " << c.y << " column " << c.x;
  }
  // I420 is left alone with 0; other formats are refused.
  test_picture i420(IMAGE_FORMAT_I420, 64, 48);
  i420.fill(7);
  const std::vector<uint8_t> before = i420.samples();
  log_capture log(DEBUG_LEVEL_WARNING);
  EXPECT_EQ(input_image(&card.io, &i420.image, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(i420.samples(), before);
  test_picture nv12(IMAGE_FORMAT_NV12, 64, 48);
  EXPECT_EQ(input_image(&card.io, &nv12.image, nullptr), ERROR_INVALID_ARGUMENT);
  // The I420 call returned success and the NV12 call an error, yet together they leave two
  // warnings.
  EXPECT_EQ(log.count("for colours test card."), 2);
}

TEST(TestCard, StaticFillsTheColourAndRefusesUnknownTypes) {
  opened_io card(IO_TYPE_IMAGE_IN, "testcard");
  ASSERT_EQ(card.created, ERROR_SUCCESS);
  EXPECT_EQ(io_set_parameters_from_string(&card.io, "type=static:colour=ff8000"), ERROR_SUCCESS);
  EXPECT_EQ(io_set_parameter(&card.io, "colour", "not hex"), ERROR_SUCCESS);  // keeps ff8000
  EXPECT_EQ(io_set_parameter(&card.io, "type", "plaid"), ERROR_INVALID_ARGUMENT);
  test_picture planar(IMAGE_FORMAT_RGB_PLANAR, 16, 16);
  test_picture i420(IMAGE_FORMAT_I420, 16, 16);
  test_picture rgb(IMAGE_FORMAT_RGB, 16, 16);
  rgb.fill(9);
  for (test_picture *p : {&planar, &i420, &rgb})
    EXPECT_EQ(input_image(&card.io, &p->image, nullptr), ERROR_SUCCESS);
  // The colour ff8000 split into bytes. They go into planes 0, 1 and 2 without conversion, so the
  // I420 picture holds 255 in Y, 128 in U and 0 in V.
  const int want[3] = {255, 128, 0};
  for (int i = 0; i < 3; i++) {
    // The last sample of a 16x16 plane, which a fill that stopped early would miss. For I420, row
    // 7 and column 7 are the last sample of the 8x8 chroma planes.
    EXPECT_EQ(planar.row(i, 15)[15], want[i]);
    EXPECT_EQ(i420.row(i, 7)[7], want[i]);
  }
  EXPECT_EQ(rgb.row(0, 0)[0], 9);  // not a format a fill handles
}

TEST(TestCard, PicturesArriveAsPointersOnlyThroughTheTypedSetter) {
  opened_io card(IO_TYPE_IMAGE_IN, "testcard");
  ASSERT_EQ(card.created, ERROR_SUCCESS);
  test_picture source(IMAGE_FORMAT_I420, 32, 32);
  source.randomise(5);
  char text[32];
  // The text is the real address of a valid picture, so the refusal comes from the string setter
  // and not from a bad number.
  snprintf(text, sizeof text, "%p", static_cast<void *>(&source.image));
  EXPECT_EQ(io_set_parameter(&card.io, "image", text), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(io_set_parameters_from_string(&card.io, "type=image"), ERROR_SUCCESS);
  test_picture out(IMAGE_FORMAT_I420, 32, 32);
  out.fill(1);
  EXPECT_EQ(input_image(&card.io, &out.image, nullptr), ERROR_SUCCESS);  // nothing stored yet
  EXPECT_EQ(out.row(0, 0)[0], 1);
  EXPECT_EQ(io_set_parameter_pointer(&card.io, "image", &source.image), ERROR_SUCCESS);
  // The pointer setter checks the name as well: only a parameter that holds a picture takes one.
  EXPECT_EQ(io_set_parameter_pointer(&card.io, "colour", &source.image), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(input_image(&card.io, &out.image, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(out.samples(), source.samples());
}

TEST(TestCard, RandomCardsOfOneTickAgreeAndLeaveTheCLibraryGenerator) {
  // Holds the time still, so both cards draw in the same tick and must produce the same samples.
  internal_test_clock clock;
  opened_io a(IO_TYPE_IMAGE_IN, "testcard"), b(IO_TYPE_IMAGE_IN, "testcard");
  ASSERT_EQ(io_set_parameter(&a.io, "type", "random"), ERROR_SUCCESS);
  ASSERT_EQ(io_set_parameter(&b.io, "type", "random"), ERROR_SUCCESS);
  test_picture pa(IMAGE_FORMAT_I420, 64, 48), pb(IMAGE_FORMAT_I420, 64, 48);
  // Notes the first value after seeding, seeds again and draws two cards. If a card had called
  // rand or srand, the next value would differ from the noted one.
  srand(1234);
  const int expected = rand();
  srand(1234);
  ASSERT_EQ(input_image(&a.io, &pa.image, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(input_image(&b.io, &pb.image, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(rand(), expected);
  EXPECT_EQ(pa.samples(), pb.samples());
  // pa still holds the picture of the earlier tick, so one tick more is enough to change the card.
  clock.advance(1);
  ASSERT_EQ(input_image(&b.io, &pb.image, nullptr), ERROR_SUCCESS);
  EXPECT_NE(pa.samples(), pb.samples());
  // RGB gets only the first width bytes of each row.
  test_picture rgb(IMAGE_FORMAT_RGB, 16, 4);
  rgb.fill(0xEE);
  ASSERT_EQ(input_image(&a.io, &rgb.image, nullptr), ERROR_SUCCESS);
  // A row of 16 RGB pixels has 48 bytes. Bytes 0 to 15 may hold anything, even 0xEE, so only the
  // other 32 in each of the 4 rows are counted.
  int untouched = 0;
  for (int y = 0; y < 4; y++)
    for (int x = 16; x < 48; x++) untouched += rgb.row(0, y)[x] == 0xEE;
  EXPECT_EQ(untouched, 4 * 32);
}

TEST(ErrorIo, AnswersWithTheChosenCodes) {
  opened_io err(IO_TYPE_IMAGE_IN, "error");
  ASSERT_EQ(err.created, ERROR_SUCCESS);
  test_picture p(IMAGE_FORMAT_I420, 16, 16);
  // The rows depend on their order: 42, -1 and x are refused and leave the 9 from the first row in
  // force. The two accepted values at the end, 0 and 41, are the limits of the range.
  const struct {
    const char *value;
    error_code set, after;
  } cases[] = {
      {"9", ERROR_SUCCESS, ERROR_END_OF_FILE}, {"42", ERROR_INVALID_ARGUMENT, ERROR_END_OF_FILE},
      {"-1", ERROR_INVALID_ARGUMENT, ERROR_END_OF_FILE}, {"x", ERROR_INVALID_ARGUMENT, ERROR_END_OF_FILE},
      {"0", ERROR_SUCCESS, ERROR_SUCCESS},      {"41", ERROR_SUCCESS, static_cast<error_code>(41)},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(io_set_parameter(&err.io, "input", c.value), c.set) << c.value;
    EXPECT_EQ(input_image(&err.io, &p.image, nullptr), c.after) << c.value;
  }
  // Input and output keep separate codes; the 41 set last for input does not show here.
  EXPECT_EQ(io_set_parameter(&err.io, "output", "10"), ERROR_SUCCESS);
  EXPECT_EQ(output_image(&err.io, &p.image), ERROR_IO);
  EXPECT_EQ(io_set_parameter(&err.io, "bitrate", "1"), ERROR_SUCCESS);
  EXPECT_EQ(io_set_parameter(&err.io, "volume", "1"), ERROR_INVALID_ARGUMENT);
  device_list_t list{};
  // Set beforehand to show that the back end fills in the list but leaves the caller's preferred
  // device alone.
  list.preferred_device = 4;
  ASSERT_EQ(io_get_parameter(&err.io, "list_devices", &list, sizeof list), ERROR_SUCCESS);
  EXPECT_EQ(list.count, 1);
  EXPECT_EQ(list.generation, 1u);
  EXPECT_EQ(list.current_device, 0);
  EXPECT_EQ(list.preferred_device, 4);
  EXPECT_STREQ(list.devices[0].id, "error");
  // A size smaller than the list is refused.
  EXPECT_EQ(io_get_parameter(&err.io, "list_devices", &list, 16), ERROR_INVALID_ARGUMENT);
}

TEST(SinkIo, TakesEverything) {
  opened_io sink(IO_TYPE_IMAGE_OUT, "sink");
  ASSERT_EQ(sink.created, ERROR_SUCCESS);
  EXPECT_EQ(io_open(&sink.io, "anything=1:flag"), ERROR_SUCCESS);
  // Null arguments show that the sink reads neither the picture nor the result buffer.
  EXPECT_EQ(output_image(&sink.io, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(io_get_parameter(&sink.io, "x", nullptr, 0), ERROR_SUCCESS);
}

TEST(LumpFile, WritesAnnexBAndReadsUnitsBack) {
  temp_dir dir;
  const std::string path = dir.path + "/units.h264";
  // Both names write to the same path. The second run must replace the first file and not add to
  // it, or the size check below would see 144 bytes.
  for (const char *name : {"h264", "qzv"}) {
    {
      opened_io out(IO_TYPE_LUMP_OUT, name);
      ASSERT_EQ(out.created, ERROR_SUCCESS);
      EXPECT_EQ(io_set_parameter(&out.io, "chunk_size", "4096"), ERROR_NOT_SUPPORTED);
      ASSERT_EQ(io_open(&out.io, path.c_str()), ERROR_SUCCESS);
      for (int n : {10, 20, 30}) {
        std::vector<uint8_t> data(static_cast<size_t>(n), static_cast<uint8_t>(n));
        // The other bytes are 10, 20 or 30, so no unit holds zeros that could look like a start
        // code.
        data[0] = 0x65;
        lump_t lump{data.data(), 0, static_cast<uint32_t>(8 * n + 7)};  // a partial last byte is dropped
        EXPECT_EQ(output_lump(&out.io, &lump), ERROR_SUCCESS);
      }
    }
    // 10 + 20 + 30 bytes of data and three start codes of 4 bytes.
    EXPECT_EQ(file_bytes(path).size(), 72u) << name;
    // The chunk size must not change the units found, even at 5, which is shorter than each of
    // them.
    for (const char *chunk : {"0", "4096", "5"}) {
      opened_io in(IO_TYPE_LUMP_IN, name);
      ASSERT_EQ(in.created, ERROR_SUCCESS);
      EXPECT_EQ(io_set_parameter(&in.io, "chunk_size", "-1"), ERROR_INVALID_ARGUMENT);
      EXPECT_EQ(io_set_parameter(&in.io, "chunk_size", chunk), ERROR_SUCCESS);
      ASSERT_EQ(io_open(&in.io, path.c_str()), ERROR_SUCCESS);
      std::vector<uint8_t> buffer(VIDEO_LUMP_INPUT_WINDOW + 8);
      std::vector<uint32_t> sizes;
      lump_t lump{buffer.data()};
      error_code r;
      while ((r = input_lump(&in.io, &lump)) == ERROR_SUCCESS) sizes.push_back(lump.end_bit / 8);
      EXPECT_EQ(r, ERROR_END_OF_FILE);
      // Each four-byte start code is seen from its second byte.
      EXPECT_EQ(sizes, (std::vector<uint32_t>{11, 21, 30})) << name << " chunk " << chunk;
    }
  }
  opened_io missing(IO_TYPE_LUMP_IN, "h264");
  EXPECT_EQ(io_open(&missing.io, (dir.path + "/none.h264").c_str()), ERROR_NOT_FOUND);
  // Here the directory is missing, so the file cannot be created; the writing side reports that
  // with the same code and a warning.
  opened_io unwritable(IO_TYPE_LUMP_OUT, "h264");
  log_capture log(DEBUG_LEVEL_WARNING);
  EXPECT_EQ(io_open(&unwritable.io, (dir.path + "/no/such/dir.h264").c_str()), ERROR_NOT_FOUND);
  EXPECT_TRUE(log.has("dir.h264 not found"));
}

TEST(LumpFile, AFailedWriteIsReported) {
  opened_io out(IO_TYPE_LUMP_OUT, "h264");
  // On Linux this device opens normally but fails writes as if the disk were full. The 68 bytes of
  // start code and data can fit in the stdio buffer, so the error may first show at the flush.
  ASSERT_EQ(io_open(&out.io, "/dev/full"), ERROR_SUCCESS);
  std::vector<uint8_t> data(64, 1);
  lump_t lump{data.data(), 0, 8 * 64};
  EXPECT_EQ(output_lump(&out.io, &lump), ERROR_IO);
}

}  // namespace
