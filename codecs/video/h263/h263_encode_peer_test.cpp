// Our H.263 in ffmpeg: RTP over loopback UDP read through an SDP file, raw
// streams read with ffmpeg's macroblock debugging, and ffmpeg's own H.263
// encoder as the yardstick for rate and quality.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "codecs/video/h263/h263_encode_test_session.h"
#include "tests/support/temp_dir.h"
#include "tests/support/udp_queue.h"
#include "tests/support/wait.h"
#include "tests/support/file_bytes.h"

namespace {

using bytes = std::vector<uint8_t>;

// The rate test counts these as 30 a second, so the clip lasts ten seconds there; its bounds on
// bits per second follow from this value.
constexpr int kFrames = 300;

// Encodes `frames` pictures and cuts each lump into RTP packets at once.
struct encoded_call {
  // A copy of what the session coded, so the reconstructions outlive the encoder that made them.
  // Dropped source pictures have no entry, so an index here is not a source index.
  std::vector<h263_coded> pictures;
  std::vector<bytes> packets;
};

// Feeds one source picture at a time and drains every new lump into packets before the next. The
// checks are EXPECT ones because the fatal ASSERT forms need a function that returns void, so a
// failure here is recorded and the loop goes on.
encoded_call encode_to_rtp(const std::vector<bytes> &source, int width, int height, const char *packetisation,
                           uint8_t payload_type, uint32_t rate_bps) {
  encoded_call out;
  h263_encode_session enc;
  EXPECT_EQ(enc.set("packetisation", packetisation), ERROR_SUCCESS);
  codec_config_t config{};
  h263_config_add(&config, CODEC_P_PAYLOAD_TYPE, payload_type);
  h263_config_add(&config, CODEC_P_VIDEO_MAX_BITRATE, rate_bps);
  h263_config_add_size(&config, width, height, 30);
  h263_config_add_alloc(&config, width, height);
  EXPECT_EQ(enc.start(&config), ERROR_SUCCESS);
  h263_input_pool input(width, height);
  uint16_t seq = 4000;
  size_t packetised = 0;
  // One buffer serves every packet; only the first p.length bytes are copied out, before the next
  // call overwrites it.
  bytes packet(1500);
  for (size_t n = 0; n < source.size(); n++) {
    enc.encode(input.take(source[n].data()), enc.at(static_cast<int>(n), 30));
    // A source picture may yield no lump when rate control drops it, so this loop follows the
    // coded list and not n.
    for (; packetised < enc.coded.size(); packetised++) {
      const uint64_t index = enc.coded[packetised].index;
      rtp_lump_info_t info{};
      do {
        // Cleared for each packet, so that `produced` and `more` can only come from the call
        // below. The sequence number runs on across pictures, as a receiver takes a gap for a lost
        // packet.
        info = rtp_lump_info_t{};
        info.seq = seq++;
        info.payload_type = payload_type;
        info.ssrc = 0x4263;
        rtp_packet_t p{static_cast<int32_t>(packet.size()), packet.data(), 0, 0};
        EXPECT_EQ(lumps_to_rtp(&enc.codec, &enc.stream, index, index, &p, &info), ERROR_SUCCESS);
        EXPECT_TRUE(info.produced);
        // A failed expectation does not stop the loop, so it ends here and no packet without
        // content is added.
        if (!info.produced) break;
        EXPECT_LE(p.length, 1308);
        out.packets.emplace_back(packet.begin(), packet.begin() + p.length);
      } while (info.more);
    }
  }
  out.pictures = enc.coded;
  return out;
}

// Both packetisations go the same way: encode, send to ffmpeg, compare its pictures with the
// encoder's reconstructions, then run the same packets through our own decoder. ffmpeg has an
// inverse transform of its own, so it only has to come within 50 dB, while our decoder must match
// exactly.
TEST(H263EncodePeer, FfmpegDecodesOurRtpSilentlyToOurReconstruction) {
  temp_dir dir;
  const auto source = h263_testsrc2(dir.path, 352, 288, kFrames);
  ASSERT_EQ(source.size(), static_cast<size_t>(kFrames));
  struct {
    const char *packetisation;
    int payload_type;
    const char *encoding;
  } cases[] = {{"rfc2190", 34, "H263/90000"}, {"rfc4629", 96, "H263-1998/90000"}};
  for (const auto &c : cases) {
    encoded_call call = encode_to_rtp(source, 352, 288, c.packetisation, static_cast<uint8_t>(c.payload_type), 512000);
    // Rate control may drop pictures, but more than 270 of the 300 have to survive, or the
    // comparison would cover too little.
    ASSERT_GT(call.pictures.size(), static_cast<size_t>(kFrames) * 9 / 10) << c.packetisation;
    const std::string yuv = dir.path + "/" + c.packetisation + ".yuv";
    // The frame count makes ffmpeg end by itself after the last picture, which wait_exit below
    // depends on. Passthrough keeps it from repeating or dropping pictures to even out the gaps
    // that dropped pictures leave in the timestamps.
    ffmpeg_rtp_receiver receiver(dir.path + "/" + c.packetisation + ".sdp", c.payload_type, c.encoding,
                                 {"-frames:v", std::to_string(call.pictures.size()), "-fps_mode", "passthrough",
                                  "-f", "rawvideo", "-pix_fmt", "yuv420p", "-y", yuv});
    ASSERT_TRUE(receiver) << c.packetisation << " " << receiver.failures;
    test_process &ffmpeg = *receiver.process;
    const int port = receiver.port;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    for (const bytes &p : call.packets) {
      // A loaded ffmpeg may stall for longer than its receive buffer lasts.
      wait_until([&] { return udp_port_queued(port) < 65536; }, std::chrono::seconds(10), std::chrono::milliseconds(1));
      // The result of the wait is not looked at: after ten seconds the packet goes out anyway, and
      // a loss is left to the output and picture checks below.
      sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
      usleep(200);
    }
    close(fd);
    const int status = ffmpeg.wait_exit();
    // Collects what ffmpeg wrote just before it ended, so that the check for silence also covers
    // its last messages.
    ffmpeg.pump(100);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.packetisation;
    EXPECT_EQ(ffmpeg.output, "") << c.packetisation;
    std::vector<h263_picture> theirs;
    {
      bytes all = file_bytes(yuv);
      // A 4:2:0 picture of this size takes 152064 bytes. A cut-off last picture is not added, so a
      // short file fails the count check below.
      const size_t size = 352 * 288 * 3 / 2;
      for (size_t at = 0; at + size <= all.size(); at += size)
        theirs.push_back({352, 288, bytes(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + size))});
    }
    // Fatal, since the loop below uses one index for both lists.
    ASSERT_EQ(theirs.size(), call.pictures.size()) << c.packetisation;
    // Merely a ceiling for the running minimum; real values replace it.
    double worst = 99;
    for (size_t i = 0; i < theirs.size(); i++) {
      const double p = h263_psnr(theirs[i], call.pictures[i].reconstruction);
      worst = std::min(worst, p);
      EXPECT_GE(p, 50) << c.packetisation << " picture " << i;
    }
    printf("%s: %zu packets, %zu pictures, worst PSNR-Y ffmpeg against ours %.2f dB\n", c.packetisation,
           call.packets.size(), theirs.size(), worst);
    // The same packets through our own depacketiser and decoder, which
    // share the encoder's inverse transform: the reconstruction, bit for bit.
    h263_session decoder(352, 288, c.packetisation);
    decoder.start();
    for (const bytes &p : call.packets) ASSERT_EQ(decoder.feed_packet(p), ERROR_SUCCESS) << c.packetisation;
    ASSERT_EQ(decoder.pictures.size(), call.pictures.size()) << c.packetisation;
    for (size_t i = 0; i < decoder.pictures.size(); i++)
      ASSERT_EQ(decoder.pictures[i].planes, call.pictures[i].reconstruction.planes) << c.packetisation << " picture " << i;
  }
}

// Each macroblock column is intra at least once in every 132 inter
// pictures, as ffmpeg's macroblock-type dump shows it.
TEST(H263EncodePeer, EveryMacroblockIsRefreshedWithin132InterPictures) {
  temp_dir dir;
  const int frames = 280;
  const auto source = h263_testsrc2(dir.path, 176, 144, frames);
  ASSERT_EQ(source.size(), static_cast<size_t>(frames));
  h263_encode_session enc;
  // With a fixed quantiser, rate control has no say and drops nothing, so all 280 pictures are
  // expected and picture n of the dump is source picture n.
  ASSERT_EQ(enc.set("qp", "12"), ERROR_SUCCESS);
  codec_config_t config{};
  h263_config_add_size(&config, 176, 144, 30);
  ASSERT_EQ(enc.start(&config), ERROR_SUCCESS);
  h263_input_pool input(176, 144);
  for (int n = 0; n < frames; n++) enc.encode(input.take(source[static_cast<size_t>(n)].data()), enc.at(n, 30));
  ASSERT_EQ(enc.coded.size(), static_cast<size_t>(frames));
  const std::string file = dir.path + "/refresh.h263";
  {
    // The lumps joined end to end are the raw stream. The inner scope closes the file, and so
    // flushes it, before ffmpeg opens it.
    std::ofstream out(file, std::ios::binary);
    for (const auto &p : enc.coded) out.write(reinterpret_cast<const char *>(p.bytes.data()), static_cast<long>(p.bytes.size()));
  }
  std::string log;
  {
    // A single decoding thread keeps the dump in picture order, with no lines of two pictures
    // mixed.
    test_process ffmpeg({"ffmpeg", "-nostdin", "-nostats", "-threads", "1", "-debug", "mb_type", "-f", "h263", "-i",
                         file, "-fps_mode", "passthrough", "-f", "null", "-"});
    ffmpeg.close_input();
    // The dump is read to its end before the exit status is awaited; otherwise ffmpeg could block
    // on a full pipe and never exit.
    ASSERT_TRUE(wait_until([&] {
      ffmpeg.pump(50);
      return ffmpeg.eof;
    }));
    const int status = ffmpeg.wait_exit();
    log = ffmpeg.output;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  }
  // One block of 9 rows of 11 macroblock types per picture, after its header line.
  std::vector<std::vector<bool>> intra;
  std::istringstream lines(log);
  std::string line;
  std::vector<bool> current;
  while (std::getline(lines, line)) {
    // A header closes the picture before it. The first header finds nothing collected and adds no
    // empty picture.
    if (line.find("New frame, type:") != std::string::npos) {
      if (!current.empty()) intra.push_back(current);
      current.clear();
      continue;
    }
    const size_t bracket = line.rfind(']');
    if (bracket == std::string::npos) continue;
    const std::string rest = line.substr(bracket + 2);
    // Only h263 lines made up wholly of macroblock-type symbols pass; other messages contain
    // characters outside this set.
    if (line.find("[h263 @") == std::string::npos || rest.find_first_not_of("PAiIdDgGS><X=|-+ ") != std::string::npos)
      continue;
    // Three characters a macroblock; an intra one is 'i' (or 'I').
    std::vector<bool> cells;
    for (size_t at = 0; at + 3 <= rest.size(); at += 3) cells.push_back(rest[at] == 'i' || rest[at] == 'I');
    // A row of 176 samples has 11 macroblocks, thus 33 characters; lines that passed the filter
    // with another count are ignored.
    if (cells.size() == 11) current.insert(current.end(), cells.begin(), cells.end());
  }
  // No header follows the last picture, so it is added here.
  if (!current.empty()) intra.push_back(current);
  ASSERT_GE(intra.size(), static_cast<size_t>(frames) - 1) << log.substr(0, 2000);
  for (auto &picture : intra) ASSERT_EQ(picture.size(), 99u);
  // Inter pictures start at picture 1.
  for (size_t start = 1; start + 132 <= intra.size(); start += 7)
    for (int mb = 0; mb < 99; mb++) {
      // With 280 pictures the windows start at 1, 8, 15 and so on up to 148, the last covering
      // pictures 148 to 279. A macroblock made intra by the mode decision counts as well as one of
      // the forced column.
      bool refreshed = false;
      for (size_t n = start; n < start + 132 && !refreshed; n++) refreshed = intra[n][static_cast<size_t>(mb)];
      EXPECT_TRUE(refreshed) << "macroblock " << mb << " from picture " << start;
    }
}

}  // namespace

namespace {

// Mean PSNR-Y over the source pictures of what a viewer sees: a dropped
// picture leaves the one before it on the screen.
double shown_psnr(const std::vector<bytes> &source, const std::vector<h263_picture> &shown_pictures,
                  const std::vector<size_t> &shown_at, int width, int height) {
  double sum = 0;
  // Index of the picture on the screen at source picture n; it only moves forward, so shown_at
  // must ascend. With shown_at of 0, 1 and 4, source pictures 2 and 3 are both measured against
  // shown picture 1. At least one picture must have been shown.
  size_t k = 0;
  for (size_t n = 0; n < source.size(); n++) {
    while (k + 1 < shown_at.size() && shown_at[k + 1] <= n) k++;
    sum += h263_psnr({width, height, source[n]}, shown_pictures[k]);
  }
  return sum / static_cast<double>(source.size());
}

// For each target rate our encoder runs first, and ffmpeg is then asked for the rate we really
// reached, not the target, so that the two PSNR values compare like with like.
TEST(H263EncodePeer, RateMeetsItsTargetAndQualityMatchesFfmpegsEncoder) {
  temp_dir dir;
  const auto source = h263_testsrc2(dir.path, 352, 288, kFrames);
  ASSERT_EQ(source.size(), static_cast<size_t>(kFrames));
  for (int kbps : {256, 512, 1024}) {
    h263_encode_session enc;
    codec_config_t config{};
    h263_config_add(&config, CODEC_P_VIDEO_MAX_BITRATE, static_cast<uint32_t>(kbps) * 1000);
    h263_config_add_size(&config, 352, 288, 30);
    ASSERT_EQ(enc.start(&config), ERROR_SUCCESS);
    h263_input_pool input(352, 288);
    std::vector<size_t> shown_at;
    for (int n = 0; n < kFrames; n++) {
      // Growth of the coded list during the call is what tells a coded picture from a dropped one,
      // so the lump has to be there when encode returns.
      const size_t before = enc.coded.size();
      enc.encode(input.take(source[static_cast<size_t>(n)].data()), enc.at(n, 30));
      if (enc.coded.size() > before) shown_at.push_back(static_cast<size_t>(n));
    }
    uint64_t bits = 0;
    std::vector<h263_picture> ours;
    for (const auto &p : enc.coded) {
      bits += p.bytes.size() * 8;
      ours.push_back(p.reconstruction);
    }
    // 640000 bytes over the ten seconds, for example, are 5120000 bits, thus 512 kbit/s.
    const double measured = static_cast<double>(bits) / (kFrames / 30.0) / 1000.0;
    // The quantiser only rises once a picture passes its share and falls
    // below it in steps, so the rate settles under the target, never over.
    EXPECT_LE(measured, kbps * 1.10) << kbps;
    // At 256 kbit/s the two bounds allow 179.2 to 281.6.
    EXPECT_GE(measured, kbps * 0.70) << kbps;
    const double our_psnr = shown_psnr(source, ours, shown_at, 352, 288);

    // ffmpeg's encoder at the rate we reached, on the same pictures: its
    // rate control overshoots a short clip, so the asked rate is corrected
    // once by what it gave.
    const std::string file = dir.path + "/ffmpeg.h263", yuv = dir.path + "/ffmpeg.yuv";
    // If we measured 500 and ffmpeg gave 625 when asked for 500, the second round asks for 500 *
    // 500 / 625 = 400. The file and their_rate kept afterwards are those of the second round.
    double their_rate = 0, asked = measured;
    for (int round = 0; round < 2; round++) {
      std::string out;
      ASSERT_TRUE(test_run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s",
                            "352x288", "-r", "30", "-i", dir.path + "/source.yuv", "-threads", "1", "-c:v", "h263",
                            "-b:v", std::to_string(static_cast<int>(asked * 1000)), "-f", "h263", file},
                           &out))
          << out;
      // Opened at its end, so the position is the file size.
      std::ifstream f(file, std::ios::binary | std::ios::ate);
      their_rate = static_cast<double>(f.tellg()) * 8 / (kFrames / 30.0) / 1000.0;
      asked = asked * measured / their_rate;
    }
    std::vector<h263_picture> theirs = h263_ffmpeg_decode(file, yuv, 352, 288);
    ASSERT_EQ(theirs.size(), static_cast<size_t>(kFrames));
    // ffmpeg coded each source picture, as the count check confirmed, so picture i is shown from
    // source picture i on.
    std::vector<size_t> every(kFrames);
    for (size_t i = 0; i < every.size(); i++) every[i] = i;
    const double their_psnr = shown_psnr(source, theirs, every, 352, 288);
    printf("%d kbit/s: ours %.1f kbit/s %.2f dB (%zu pictures), ffmpeg %.1f kbit/s %.2f dB\n", kbps, measured, our_psnr,
           enc.coded.size(), their_rate, their_psnr);
    // At the lowest rate ffmpeg cannot come down to ours: the comparison
    // then favours ffmpeg, never us.
    EXPECT_GE(their_rate, measured * 0.9) << kbps;
    EXPECT_GE(our_psnr, their_psnr - 2) << kbps;
  }
}

}  // namespace
