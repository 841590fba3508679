/*
 * Checks the resource archives from both sides: the shipped images against their source files and
 * the gzip tool, and hand-built images for cases the shipped ones may not contain. The fixture
 * loads the registered archives once, and the last test registers more and loads again. All tests
 * share the one process-wide table, so archives added by a test stay there for the rest of the
 * run.
 */
#include "phone/resources/presource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/qzc/debug/debug.h"
#include "tests/support/python_oracle.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"

namespace {

// A file that cannot be opened reads as an empty string.
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Appends the lowest byte first, as the loader reads it: 0x01020304 becomes 04 03 02 01.
void put32(std::string &s, uint32_t v) {
  for (int i = 0; i < 4; i++) s += (char)(v >> (8 * i));
}

// An image in the shipped layout, members stored under the hashes given.
struct member_spec {
  std::string name;
  uint32_t hash;
  std::string gzip;
  uint32_t size;
};

// Lays out header, data and directory in that order. Records keep the order given and nothing is
// sorted here, so callers must list members by ascending hash.
std::string make_image(const std::vector<member_spec> &members) {
  std::string data, directory;
  for (const auto &m : members) {
    // Offsets count from the start of the image, hence the 8 header bytes: the first member is at
    // 8, and after 33 bytes of data the next is at 41.
    uint32_t offset = 8 + (uint32_t)data.size();
    data += m.gzip;
    // The record length includes its own 20-byte header and the name's terminator, 27 for
    // "wanted".
    put32(directory, (uint32_t)(20 + m.name.size() + 1));
    put32(directory, m.hash);
    put32(directory, offset);
    put32(directory, (uint32_t)m.gzip.size());
    put32(directory, m.size);
    directory += m.name;
    directory += '\0';
  }
  std::string image;
  put32(image, 8 + (uint32_t)data.size());
  put32(image, (uint32_t)members.size());
  return image + data + directory;
}

// Returns a marker in place of the contents when opening or inflating fails, so one comparison
// covers all outcomes. The loop ends on 0 or -1, and the final n tells them apart.
std::string read_all(const char *archive, const char *file, size_t piece = 4096) {
  presource r;
  if (presource_open(&r, archive, file) != ERROR_SUCCESS) return "<missing>";
  std::string out;
  std::vector<char> buffer(piece);
  int64_t n;
  while ((n = presource_read(&r, buffer.data(), buffer.size())) > 0) out.append(buffer.data(), (size_t)n);
  presource_close(&r);
  return n == 0 ? out : "<failed>";
}

class PresourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(presource_load_archives(), ERROR_SUCCESS); }
};

// Follows one sound in detail, then walks both archives. For the picture, the expected body is 20
// bytes for five integers plus 1280 * 720 * 3 / 2 = 1,382,400 bytes of I420.
TEST_F(PresourceTest, ShippedMembersStreamAndMatchTheirSources) {
  presource r;
  ASSERT_EQ(presource_open(&r, "wavs", "ringing.wav"), ERROR_SUCCESS);
  std::string source = slurp(QZ_RESOURCES_DIR "/wavs/ringing.wav");
  EXPECT_EQ(presource_size(&r), source.size());
  EXPECT_EQ(presource_compression(&r), 1);
  presource_close(&r);
  EXPECT_EQ(read_all("wavs", "ringing.wav"), source);
  // An odd piece size makes reads stop at arbitrary points, so the stream has to resume correctly
  // between calls.
  EXPECT_EQ(read_all("wavs", "ringing.wav", 777), source);
  // A plain 44-byte header: PCM, mono, 48 kHz, 16 bits.
  ASSERT_GT(source.size(), 44u);
  uint16_t channels, bits;
  uint32_t rate, data_size;
  // Copied out with memcpy because the fields have no guaranteed alignment in the string; the
  // values come out right on a little-endian host.
  memcpy(&channels, source.data() + 22, 2);
  memcpy(&rate, source.data() + 24, 4);
  memcpy(&bits, source.data() + 34, 2);
  memcpy(&data_size, source.data() + 40, 4);
  EXPECT_EQ(source.compare(36, 4, "data"), 0);
  EXPECT_EQ(channels, 1);
  EXPECT_EQ(rate, 48000u);
  EXPECT_EQ(bits, 16);
  EXPECT_EQ(data_size, source.size() - 44);

  const std::set<std::string> wavs = {"busy.wav", "call_waiting.wav", "click.wav", "digit.wav", "failed.wav",
                                      "hold.wav", "offhook.wav", "pink_noise.wav", "ringing.wav",
                                      "ringing_beep.wav", "ringing_fast.wav", "ringing_long.wav",
                                      "ringing_percussive.wav", "ringing_slow.wav", "ringing_traditional.wav",
                                      "ringing_triple.wav", "secondary.wav", "waiting.wav"};
  // Declared outside the loop because the unpacked picture is read again after it.
  temp_dir dir;
  for (const char *archive : {"wavs", "images"}) {
    std::set<std::string> names;
    presource_iterator it;
    ASSERT_EQ(presource_iterator_init(archive, &it), ERROR_SUCCESS);
    for (; presource_iterator_valid(&it); presource_iterator_next(&it)) {
      char name[64];
      ASSERT_EQ(presource_iterator_get_name(&it, name, sizeof name), ERROR_SUCCESS);
      EXPECT_STREQ(name, presource_iterator_get_name_ptr(&it));
      // One byte short, as the terminator does not fit. The call must leave name as it was, since
      // the lines below go on using it.
      EXPECT_EQ(presource_iterator_get_name(&it, name, strlen(name)), ERROR_OUT_OF_MEMORY);
      names.insert(name);
      // Every stored member is a gzip stream that gzip accepts and that inflates to its source.
      ASSERT_EQ(presource_open(&r, archive, name), ERROR_SUCCESS);
      const void *data;
      size_t size;
      ASSERT_EQ(presource_raw_data(&r, &data, &size), ERROR_SUCCESS);
      ASSERT_GE(size, 2u);
      EXPECT_EQ(memcmp(data, "\x1f\x8b", 2), 0);
      // gzip -d derives the output name by dropping ".gz", so the unpacked file carries the
      // member's own name; -k keeps the packed one.
      std::string packed = dir.path + "/" + name + ".gz";
      std::ofstream(packed, std::ios::binary).write((const char *)data, (std::streamsize)size);
      presource_close(&r);
      std::string out;
      EXPECT_TRUE(test_run({"gzip", "-t", packed}, &out)) << out;
      EXPECT_TRUE(test_run({"gzip", "-dk", packed}, &out)) << out;
      std::string unpacked = slurp(dir.path + "/" + name);
      EXPECT_EQ(unpacked, slurp(std::string(QZ_RESOURCES_DIR "/") + archive + "/" + name)) << name;
      EXPECT_EQ(read_all(archive, name), unpacked) << name;
    }
    presource_iterator_deinit(&it);
    if (std::string(archive) == "wavs") EXPECT_EQ(names, wavs);
    else EXPECT_EQ(names, std::set<std::string>{"softphone_video_muted.qzif"});
  }
  // The muted picture: QZIZ, I420 1280x720, no aspect, a body of 1,382,420 bytes.
  EXPECT_EQ(python_output(R"(
import struct, sys, zlib
d = open(sys.argv[1], 'rb').read()
body = zlib.decompress(d[4:])
print(d[:4].decode(), struct.unpack('<5I', body[:20]), len(body))
)",
                          {dir.path + "/softphone_video_muted.qzif"}),
            "QZIZ (3, 1280, 720, 0, 0) 1382420\n");
}

// Hashing and comparison both respect case, so "Ringing.wav" and "WAVS" are unknown names, while
// null arguments get an error of their own.
TEST_F(PresourceTest, NamesThatAreNotThere) {
  presource r;
  EXPECT_EQ(presource_open(&r, "wavs", "Ringing.wav"), ERROR_NOT_FOUND);
  EXPECT_EQ(presource_open(&r, "WAVS", "ringing.wav"), ERROR_NOT_FOUND);
  EXPECT_EQ(presource_open(&r, "sounds", "ringing.wav"), ERROR_NOT_FOUND);
  EXPECT_EQ(presource_open(&r, "wavs", nullptr), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(presource_open(&r, nullptr, "ringing.wav"), ERROR_INVALID_ARGUMENT);
  presource_iterator it;
  EXPECT_EQ(presource_iterator_init("sounds", &it), ERROR_NOT_FOUND);
}

TEST_F(PresourceTest, EqualHashesEmptyAndDamagedArchives) {
  std::string hello = "hello, world\n";
  std::string gz = python_output("import gzip,sys; sys.stdout.buffer.write(gzip.compress(b'hello, world\\n', mtime=0))");
  ASSERT_FALSE(gz.empty());
  // The wanted member is the first of many that share its hash, wherever the search lands.
  uint32_t h = presource_hash("wanted");
  // The neighbours at h - 1 and h + 1 enclose the run. With 12 members mid goes 6, 3, 1, 0, and
  // the search settles on index 1, "wanted".
  std::vector<member_spec> members = {{"aaa", h - 1, gz, 13}, {"wanted", h, gz, 13}};
  for (int i = 0; i < 9; i++) members.push_back({"decoy" + std::to_string(i), h, gz, 13});
  members.push_back({"last", h + 1, gz, 13});
  std::string damaged = gz;
  // Byte 12 lies behind the 10-byte gzip header, in the compressed data. The record itself stays
  // valid, so the archive loads and opens, and only reading fails.
  damaged[12] = (char)(damaged[12] ^ 0x5a);
  // Static because registration keeps the pointers and the table outlives this test.
  static std::string image = make_image(members);
  static std::string broken = make_image({{"damaged", presource_hash("damaged"), damaged, 13}});
  // Directory offset 8 and no entries. The literal has a ninth byte, its terminator, so the size
  // is passed as 8 and not by sizeof.
  static const char empty[] = "\x08\0\0\0\0\0\0\0";
  presource_archive_register("collide", image.data(), image.size());
  presource_archive_register("empty", empty, 8);
  presource_archive_register("broken", broken.data(), broken.size());
  // Loads just the three new archives; the shipped ones already have their members.
  ASSERT_EQ(presource_load_archives(), ERROR_SUCCESS);

  EXPECT_EQ(read_all("collide", "wanted"), hello);
  EXPECT_EQ(read_all("collide", "decoy8"), "<missing>");  // filed under another hash
  debug_set_all(nullptr, 0);
  EXPECT_EQ(read_all("broken", "damaged"), "<failed>");
  presource_iterator it;
  ASSERT_EQ(presource_iterator_init("empty", &it), ERROR_SUCCESS);
  EXPECT_FALSE(presource_iterator_valid(&it));
  EXPECT_EQ(presource_iterator_get_name_ptr(&it), nullptr);
  presource r;
  EXPECT_EQ(presource_open(&r, "empty", "anything"), ERROR_NOT_FOUND);

  // Two shipped, three here: eleven more fill the slots, and one more is a programming error.
  EXPECT_DEATH(
      {
        debug_set_all(debug_stderr, 3);
        for (int i = 0; i < 12; i++) presource_archive_register("filler", empty, 8);
      },
      "Assert failed: 0: Attempted to register too many archives! Increase the size of archives\\[\\] and recompile.");
}

}  // namespace
