// Stream players on a desktop session, fed through the video engine's
// display stores as its lanes feed them: ffmpeg's colour bars drawn by the
// YUV shader and by the painter match libyuv's conversion of the same
// picture, also when a layer is smaller than the pictures; every width from
// 1 to 65 with odd heights draws without shear
// (the engine's rows are 32-byte aligned); two players of one layout each
// get every picture; players started apart hand a picture over on the same
// refresh; a running player destroyed mid-stream is clean.
#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

#include <QImage>
#include <QScreen>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/image/image_pool.h"
#include "phone/hollin/desktop/app/view/calling/StreamPlayer.h"
#include "phone/media/softphone_video/vm_display_store.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"
#include "tests/support/ui_session_test.h"


// Unloading Qt's GL integration at exit takes the driver's bookkeeping
// with it, which the leak checker then reports as lost; address errors
// are still caught.
extern "C" const char *__lsan_default_options() { return "detect_leaks=0"; }

namespace {

// One I420 picture as three tight planes.
struct Raw {
  int w = 0, h = 0;
  std::vector<uint8_t> y, u, v;
  Raw(int width, int height)
      : w(width), h(height), y(size_t(w) * h), u(size_t((w + 1) / 2) * ((h + 1) / 2)), v(u.size()) {}
  int cw() const { return (w + 1) / 2; }
  // libyuv's reading of it, as 0xAARRGGBB words.
  std::vector<uint32_t> argb() const {
    std::vector<uint32_t> out(size_t(w) * h);
    libyuv::I420ToARGB(y.data(), w, u.data(), cw(), v.data(), cw(), reinterpret_cast<uint8_t *>(out.data()), w * 4, w,
                       h);
    return out;
  }
};

// A pattern in which a wrong row pitch or chroma row shows at once.
Raw pattern(int w, int h) {
  Raw r(w, h);
  for (int j = 0; j < h; j++)
    for (int i = 0; i < w; i++) r.y[size_t(j) * w + i] = uint8_t(40 + (i * 37 + j * 11) % 170);
  for (int j = 0; j < (h + 1) / 2; j++)
    for (int i = 0; i < r.cw(); i++) {
      r.u[size_t(j) * r.cw() + i] = uint8_t(70 + (i * 53 + j * 17) % 110);
      r.v[size_t(j) * r.cw() + i] = uint8_t(70 + (i * 29 + j * 41) % 110);
    }
  return r;
}

// Pictures of one size over their own memory, put into a store as the
// engine's lanes do.
struct PicturePool {
  PicturePool(int w, int h) : memory(size_t(1) << 20) {
    image_pool_init(&pool);
    count = image_pool_setup_pics_generic(&pool, memory.data(), memory.size(), w, h);
  }
  ~PicturePool() {
    EXPECT_EQ(image_pool_num_outstanding(&pool), 0) << "a picture was never given back";
    image_pool_deinit(&pool);
  }
  void put(uint32_t layout, const Raw &r) {
    image_t *im = image_pool_alloc(&pool);
    ASSERT_NE(im, nullptr);
    const uint8_t *planes[3] = {r.y.data(), r.u.data(), r.v.data()};
    for (int p = 0; p < 3; p++) {
      const int rows = p == 0 ? r.h : (r.h + 1) / 2, bytes = p == 0 ? r.w : r.cw();
      for (int j = 0; j < rows; j++)
        memcpy(im->plane[p] + size_t(j) * im->pitch[p], planes[p] + size_t(j) * bytes, size_t(bytes));
    }
    vm_display_store_put(vm_display_store_for_layout(layout), im);
    image_pool_dec_ref(im);
  }
  std::vector<uint8_t> memory;
  image_pool_t pool{};
  int count = 0;
};

struct Path {
  const char *name;
  bool gl;
};
void PrintTo(const Path &p, std::ostream *os) { *os << p.name; }

class StreamPlayerSession : public UiSessionTest, public ::testing::WithParamInterface<Path> {
 protected:
  void SetUp() override {
    UiSessionTest::SetUp();
    if (IsSkipped()) return;
    for (uint32_t l = 1; l <= 4; l++) vm_display_store_init(vm_display_store_for_layout(l));
    vm_display_store_start(vm_display_store_for_layout(2), 5);
    window = std::make_unique<QWidget>();
    layer = new VideoLayer(window.get(), drawing());
  }
  void TearDown() override {
    players.clear();
    window.reset();
    for (uint32_t l = 1; l <= 4; l++) {
      vm_display_store *s = vm_display_store_for_layout(l);
      if (s->enabled) vm_display_store_stop(s);
    }
    pools.clear();
  }
  // The shader's path, also where GL runs on the CPU (as under Xvfb).
  static VideoGl drawing() { return GetParam().gl ? VideoGl::evenOnCpu : VideoGl::never; }
  // A window exactly the picture's size, so that pixels compare one to one.
  bool showAt(int w, int h) {
    layer->setGeometry(0, 0, w, h);
    window->setFixedSize(std::max(w, 40), std::max(h, 40));
    return window->isVisible() || showExposed(*window);
  }
  // A second layer of the first's 64x48 beside it, the window widened.
  VideoLayer *layerBeside() {
    auto *second = new VideoLayer(window.get(), drawing());
    second->setGeometry(64, 0, 64, 48);
    window->setFixedSize(128, 48);
    return second;
  }
  // After the first showing, when the layer has chosen how it draws.
  bool drawsAsAsked() const { return layer->usesGl() == GetParam().gl; }
  StreamPlayer &player(uint32_t layout, VideoLayer *on) {
    players.push_back(std::make_unique<StreamPlayer>(layout, on));
    return *players.back();
  }
  // Pixels farther than 3 from libyuv's in any channel. The last column
  // and row of an odd side have a chroma sample of their own, which the
  // engine's copy may leave out (neutral): those pixels may match either.
  static int mismatches(const QImage &drawn, const Raw &r, int *worst) {
    Raw neutral = r;
    for (int j = 0; j < (r.h + 1) / 2; j++)
      for (int i = 0; i < r.cw(); i++)
        if ((r.w % 2 && i == r.cw() - 1) || (r.h % 2 && j == (r.h + 1) / 2 - 1))
          neutral.u[size_t(j) * r.cw() + i] = neutral.v[size_t(j) * r.cw() + i] = 128;
    const std::vector<uint32_t> ref = r.argb(), edge = neutral.argb();
    const QImage img = drawn.convertToFormat(QImage::Format_RGB32);
    auto distance = [](QRgb a, QRgb b) {
      return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
    };
    int bad = 0;
    *worst = 0;
    for (int j = 0; j < r.h; j++)
      for (int i = 0; i < r.w; i++) {
        const QRgb got = img.pixel(i, j);
        int d = distance(got, ref[size_t(j) * r.w + i]);
        if ((r.w % 2 && i == r.w - 1) || (r.h % 2 && j == r.h - 1)) d = std::min(d, distance(got, edge[size_t(j) * r.w + i]));
        *worst = std::max(*worst, d);
        bad += d > 3;
      }
    return bad;
  }

  std::unique_ptr<QWidget> window;
  VideoLayer *layer = nullptr;
  std::vector<std::unique_ptr<StreamPlayer>> players;
  std::vector<std::unique_ptr<PicturePool>> pools;
};

// ffmpeg's colour bars at the picture's size; false with what it said.
bool smpteBars(Raw &bars, std::string *said) {
  temp_dir dir("streamplayer_");
  const std::string file = dir.path + "/bars.yuv";
  const std::string size = std::to_string(bars.w) + "x" + std::to_string(bars.h);
  if (!test_run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                 "smptebars=size=" + size, "-frames:v", "1", "-pix_fmt", "yuv420p", "-f", "rawvideo", "-y", file},
                said))
    return false;
  std::ifstream in(file, std::ios::binary);
  in.read(reinterpret_cast<char *>(bars.y.data()), std::streamsize(bars.y.size()));
  in.read(reinterpret_cast<char *>(bars.u.data()), std::streamsize(bars.u.size()));
  in.read(reinterpret_cast<char *>(bars.v.data()), std::streamsize(bars.v.size()));
  *said = "short picture from ffmpeg";
  return bool(in);
}

// The centres of the seven bars across the top two thirds, drawn at the
// layer's width, against libyuv's reading of the picture.
void expectBarCentres(const QImage &drawn, const Raw &bars) {
  const std::vector<uint32_t> ref = bars.argb();
  for (int bar = 0; bar < 7; bar++) {
    const int x = bars.w * (2 * bar + 1) / 14, y = bars.h / 3;
    const QRgb got = drawn.pixel(x * drawn.width() / bars.w, y * drawn.height() / bars.h);
    const QRgb want = ref[size_t(y) * bars.w + x];
    EXPECT_NEAR(qRed(got), qRed(want), 3) << "bar " << bar;
    EXPECT_NEAR(qGreen(got), qGreen(want), 3) << "bar " << bar;
    EXPECT_NEAR(qBlue(got), qBlue(want), 3) << "bar " << bar;
  }
}

TEST_P(StreamPlayerSession, ColourBarsMatchLibyuv) {
  Raw bars(320, 240);
  std::string said;
  if (!smpteBars(bars, &said)) GTEST_SKIP() << "ffmpeg could not make the bars: " << said;
  ASSERT_TRUE(showAt(320, 240));
  if (!drawsAsAsked()) GTEST_SKIP() << "no GL on this X server: the painter's row covers it";
  pools.push_back(std::make_unique<PicturePool>(320, 240));
  std::atomic<int> sized{0};
  StreamPlayer &p = player(2, layer);
  p.changeLayoutDimensionsCallback = [&](int32_t w, int32_t h, uint32_t layout) {
    if (w == 320 && h == 240 && layout == 2) sized++;
  };
  p.start();
  pools.back()->put(2, bars);
  ASSERT_TRUE(pump([&] { return layer->picturesShown() >= 1; }));
  const QImage drawn = layer->grabPicture();
  drawn.save(QString::fromStdString((UiSession::screens("ui_streamplayer") / (std::string("bars_") + GetParam().name + ".png")).string()));
  expectBarCentres(drawn, bars);
  int worst = 0;
  // Edges between bars may differ by the chroma's siting; most pixels not.
  EXPECT_LT(mismatches(drawn, bars, &worst), 320 * 240 / 20) << "worst " << worst;
  EXPECT_EQ(sized.load(), 1) << "the size is announced once";
  p.stop();
}

// A layer smaller than the stream's pictures: the painter's layer takes
// them brought down to the size it draws, once it has drawn one and so
// knows that size; the shader's takes them whole. The stream's size is
// the one announced and reported either way, and the bars keep their
// colours.
TEST_P(StreamPlayerSession, APaintedLayerTakesPicturesAtTheSizeItDrawsThem) {
  Raw bars(640, 480);
  std::string said;
  if (!smpteBars(bars, &said)) GTEST_SKIP() << "ffmpeg could not make the bars: " << said;
  ASSERT_TRUE(showAt(320, 240));
  if (!drawsAsAsked()) GTEST_SKIP() << "no GL on this X server: the painter's row covers it";
  pools.push_back(std::make_unique<PicturePool>(640, 480));
  std::atomic<int> sized{0}, otherSizes{0};
  StreamPlayer &p = player(2, layer);
  p.changeLayoutDimensionsCallback = [&](int32_t w, int32_t h, uint32_t) { (w == 640 && h == 480 ? sized : otherSizes)++; };
  p.start();
  for (int n = 1; n <= 2; n++) {
    pools.back()->put(2, bars);
    ASSERT_TRUE(pump([&] { return layer->picturesShown() >= n; })) << "picture " << n;
  }
  EXPECT_EQ(layer->takenSize(), GetParam().gl ? QSize(640, 480) : QSize(320, 240));
  EXPECT_EQ(layer->pictureSize(), QSize(640, 480));
  const QImage drawn = layer->grabPicture();
  drawn.save(QString::fromStdString((UiSession::screens("ui_streamplayer") / (std::string("bars_half_") + GetParam().name + ".png")).string()));
  expectBarCentres(drawn, bars);
  EXPECT_EQ(sized.load(), 1);
  EXPECT_EQ(otherSizes.load(), 0);
  p.stop();
}

TEST_P(StreamPlayerSession, EveryNarrowWidthAndOddHeightDrawsWithoutShear) {
  StreamPlayer &p = player(2, layer);
  p.start();
  for (int w = 1; w <= 65; w++) {
    const int h = 2 * ((w * 3) % 8) + 1;
    ASSERT_TRUE(showAt(w, h));
    if (!drawsAsAsked()) GTEST_SKIP() << "no GL on this X server: the painter's row covers it";
    pools.push_back(std::make_unique<PicturePool>(w, h));
    ASSERT_GT(pools.back()->count, 0);
    const Raw r = pattern(w, h);
    const int before = layer->picturesShown();
    pools.back()->put(2, r);
    ASSERT_TRUE(pump([&] { return layer->picturesShown() > before && layer->pictureSize() == QSize(w, h); }))
        << w << "x" << h;
    int worst = 0;
    const QImage drawn = layer->grabPicture();
    EXPECT_EQ(mismatches(drawn, r, &worst), 0) << w << "x" << h << ", worst difference " << worst;
    if (w == 33) drawn.save(QString::fromStdString((UiSession::screens("ui_streamplayer") / (std::string("w33_") + GetParam().name + ".png")).string()));
  }
  p.stop();
}

TEST_P(StreamPlayerSession, TwoPlayersOfOneLayoutBothTakeEveryPicture) {
  ASSERT_TRUE(showAt(64, 48));
  if (!drawsAsAsked()) GTEST_SKIP() << "no GL on this X server: the painter's row covers it";
  VideoLayer *second = layerBeside();
  pools.push_back(std::make_unique<PicturePool>(64, 48));
  StreamPlayer &a = player(2, layer), &b = player(2, second);
  a.start();
  b.start();
  const int pictures = 12;
  for (int n = 1; n <= pictures; n++) {
    Raw r = pattern(64, 48);
    std::fill(r.y.begin(), r.y.begin() + 64, uint8_t(n * 10));
    pools.back()->put(2, r);
    ASSERT_TRUE(pump([&] { return a.picturesTaken() >= n && b.picturesTaken() >= n; }))
        << "picture " << n << ": " << a.picturesTaken() << " and " << b.picturesTaken();
  }
  EXPECT_EQ(a.picturesTaken(), pictures);
  EXPECT_EQ(b.picturesTaken(), pictures);
  a.stop();
  b.stop();
}

// Players started apart tick together, as on one display's refreshes, so
// that a window holding several is composed once per picture, not once per
// player. The second starts some way into a refresh after the first; each
// picture is put into both stores at once, and the times the two hand it
// over are compared (the median, so that one late wake-up of a loaded
// machine does not decide).
TEST_P(StreamPlayerSession, PlayersStartedApartHandOverAPictureTogether) {
  ASSERT_TRUE(showAt(64, 48));
  if (!drawsAsAsked()) GTEST_SKIP() << "no GL on this X server: the painter's row covers it";
  VideoLayer *second = layerBeside();
  vm_display_store_start(vm_display_store_for_layout(3), 6);
  pools.push_back(std::make_unique<PicturePool>(64, 48));
  pools.push_back(std::make_unique<PicturePool>(64, 48));
  std::mutex lock;
  std::vector<int64_t> handed[2];
  for (int i = 0; i < 2; i++)
    (i ? second : layer)->slot()->setWake([&, i] {
      std::lock_guard<std::mutex> hold(lock);
      handed[i].push_back(std::chrono::steady_clock::now().time_since_epoch().count());
    });
  const double rate = window->screen()->refreshRate() >= 1 ? window->screen()->refreshRate() : 60;
  const auto refresh = std::chrono::nanoseconds(int64_t(1e9 / rate));
  StreamPlayer &a = player(2, layer);
  a.start();
  // Less than half, so that a late wake-up still leaves them well apart.
  std::this_thread::sleep_for(refresh * 2 / 5);
  StreamPlayer &b = player(3, second);
  b.start();
  const int pictures = 15;
  std::vector<double> apartMs;
  for (int n = 1; n <= pictures; n++) {
    const Raw r = pattern(64, 48);
    pools[0]->put(2, r);
    pools[1]->put(3, r);
    // A picture is counted taken before its wake-up is recorded.
    ASSERT_TRUE(pump([&] {
      std::lock_guard<std::mutex> hold(lock);
      return a.picturesTaken() >= n && b.picturesTaken() >= n && handed[0].size() >= size_t(n) &&
             handed[1].size() >= size_t(n);
    })) << "picture " << n << ": " << a.picturesTaken() << " and " << b.picturesTaken();
    std::lock_guard<std::mutex> hold(lock);
    apartMs.push_back(std::abs(double(handed[0].back() - handed[1].back())) / 1e6);
  }
  a.stop();
  b.stop();
  std::sort(apartMs.begin(), apartMs.end());
  const double refreshMs = double(refresh.count()) / 1e6;
  EXPECT_LT(apartMs[apartMs.size() / 2], refreshMs / 4)
      << "a refresh is " << refreshMs << " ms; the players' hand-overs were apart by, in order: "
      << ::testing::PrintToString(apartMs);
}

TEST_P(StreamPlayerSession, ARunningPlayerDestroyedMidStreamIsClean) {
  ASSERT_TRUE(showAt(96, 64));
  if (!drawsAsAsked()) GTEST_SKIP() << "no GL on this X server: the painter's row covers it";
  pools.push_back(std::make_unique<PicturePool>(96, 64));
  std::atomic<bool> feeding{true};
  PicturePool &pool = *pools.back();
  std::thread feeder([&] {
    const Raw r = pattern(96, 64);
    while (feeding) {
      pool.put(2, r);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (int round = 0; round < 5; round++) {
    auto p = std::make_unique<StreamPlayer>(2, layer);
    p->start();
    pump([&] { return p->picturesTaken() > 2; });
    p.reset();  // still running
  }
  feeding = false;
  feeder.join();
  EXPECT_GE(layer->picturesShown(), 1);
}

INSTANTIATE_TEST_SUITE_P(paths, StreamPlayerSession, ::testing::Values(Path{"gl", true}, Path{"painter", false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
