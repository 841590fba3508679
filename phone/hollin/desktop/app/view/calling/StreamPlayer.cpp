#include "phone/hollin/desktop/app/view/calling/StreamPlayer.h"

#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include <QGuiApplication>
#include <QScreen>
#include <chrono>

#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/media/softphone_video/softphone_video_frame.h"

namespace {
constexpr const char *tag = "VIDEO";

const char *stateName(StreamPlayer::PlaybackState s) {
  switch (s) {
    case StreamPlayer::PlaybackState::stopped: return "stopped";
    case StreamPlayer::PlaybackState::paused: return "paused";
    case StreamPlayer::PlaybackState::running: return "running";
  }
  return "?";
}

// One tick per refresh of the screen the program mostly draws on.
std::chrono::nanoseconds refreshInterval() {
  double rate = 60;
  if (QScreen *screen = QGuiApplication::primaryScreen())
    if (screen->refreshRate() >= 1) rate = screen->refreshRate();
  return std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate));
}

// Every player ticks on one grid of refreshes, as a display's vsync would:
// the pictures of the players in one window then reach it together and are
// composed in one flush. Ticking each from its own start had the window
// composed once per player and picture, and on a GL rasteriser that runs on
// the processor those flushes queued up behind each other.
std::chrono::steady_clock::time_point nextRefresh(std::chrono::nanoseconds interval) {
  static const std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
  const auto now = std::chrono::steady_clock::now();
  return epoch + ((now - epoch) / interval + 1) * interval;
}
}  // namespace

std::string StreamPlayer::layoutName(uint32_t layout) {
  switch (layout) {
    case 1: return "self";
    case 2: return "video";
    case 3: return "local";
    case 4: return "shared";
  }
  return std::to_string(layout);
}

StreamPlayer::StreamPlayer(uint32_t layout, VideoLayer *layer) : layout_(layout) { setLayer(layer); }

StreamPlayer::~StreamPlayer() {
  stopTicking();
  logInfo(tag, "deinit", "StreamPlayer " + layoutName(layout_) + " deinitialized.");
}

void StreamPlayer::setLayer(VideoLayer *layer) {
  layer_ = layer;
  std::lock_guard<std::mutex> hold(slotLock_);
  slot_ = layer ? layer->slot() : std::weak_ptr<VideoFrameSlot>();
}

void StreamPlayer::setState(PlaybackState state) {
  state_ = state;
  logInfo(tag, "state", "Stream (" + layoutName(layout_) + ") " + stateName(state));
}

void StreamPlayer::start() {
  if (state_ == PlaybackState::running) {
    logWarning(tag, "start()", "Stream (" + layoutName(layout_) + ") called to start but is already running");
    return;
  }
  startTicking();
  setState(PlaybackState::running);
}

void StreamPlayer::pause() {
  if (state_ != PlaybackState::running) {
    logInfo(tag, "pause()", "Stream (" + layoutName(layout_) + ") called to pause but is not running");
    return;
  }
  stopTicking();
  setState(PlaybackState::paused);
}

void StreamPlayer::stop() {
  if (state_ == PlaybackState::stopped) {
    logInfo(tag, "stop()", "Stream (" + layoutName(layout_) + ") called to stop but is not running");
    return;
  }
  stopTicking();
  logInfo(tag, "stop()", "Stream (" + layoutName(layout_) + "): flushing and removing image");
  if (layer_) layer_->slot()->clear();
  setState(PlaybackState::stopped);
}

void StreamPlayer::startTicking() {
  stopTicking();
  {
    std::lock_guard<std::mutex> hold(tickLock_);
    ticking_ = true;
  }
  const std::chrono::nanoseconds interval = refreshInterval();
  tick_ = std::thread([this, interval] {
    std::unique_lock<std::mutex> hold(tickLock_);
    while (ticking_) {
      hold.unlock();
      displayLinkOutput();
      hold.lock();
      // A late tick does not try to catch up with a burst.
      tickWake_.wait_until(hold, nextRefresh(interval), [this] { return !ticking_; });
    }
  });
}

void StreamPlayer::stopTicking() {
  {
    std::lock_guard<std::mutex> hold(tickLock_);
    ticking_ = false;
  }
  tickWake_.notify_all();
  if (tick_.joinable()) tick_.join();
}

void StreamPlayer::displayLinkOutput() {
  std::shared_ptr<VideoFrameSlot> slot;
  {
    std::lock_guard<std::mutex> hold(slotLock_);
    slot = slot_.lock();
  }
  exported_image e{};
  e.stream_id = streamId_;
  e.serial = serial_;
  if (softphone_video_get_frame(layout_, &e) != ERROR_SUCCESS) return;
  streamId_ = e.stream_id;
  serial_ = e.serial;
  if (e.width <= 0 || e.height <= 0) {
    logWarning(tag, "getFrame()", "Stream (" + layoutName(layout_) + ") invalid image: " + std::to_string(e.width) +
                                      "x" + std::to_string(e.height));
    softphone_video_release_frame(&e);
    return;
  }
  if (!slot) {
    // No surface to show it on: the picture goes straight back.
    softphone_video_release_frame(&e);
    return;
  }
  if ((e.width != sourceWidth_ || e.height != sourceHeight_) && changeLayoutDimensionsCallback)
    changeLayoutDimensionsCallback(e.width, e.height, layout_);
  sourceWidth_ = e.width;
  sourceHeight_ = e.height;
  int32_t wantedWidth = 0, wantedHeight = 0;
  slot->wantedSize(&wantedWidth, &wantedHeight);
  if (!takeScaled(e, wantedWidth, wantedHeight)) {
    back_.shape(e.width, e.height);
    e.format = 4;
    e.plane[0] = back_.y.data();
    e.plane[1] = back_.uv.data();
    softphone_video_copy_frame(&e);
  }
  back_.sourceWidth = sourceWidth_;
  back_.sourceHeight = sourceHeight_;
  taken_++;
  slot->put(back_);
}

// The engine's I420 picture brought down into the back buffer at the size
// the surface draws it, then given back; false, with the picture still
// held, where it is not smaller or not I420. The engine's chroma of an odd
// side covers its even part only (w/2 by h/2). Bilinear, as the painter
// shrinks: the system's libyuv asserts in its 4:1 box filter for the
// chroma of some odd sizes.
bool StreamPlayer::takeScaled(exported_image &e, int32_t width, int32_t height) {
  constexpr uint32_t i420 = 3;
  const int32_t chromaWidth = e.width / 2, chromaHeight = e.height / 2;
  if (e.format != i420 || width < 2 || height < 2 || width >= e.width || height >= e.height || chromaWidth < 1 ||
      chromaHeight < 1)
    return false;
  back_.shape(width, height);
  const int32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
  chromaU_.resize(size_t(cw) * size_t(ch));
  chromaV_.resize(size_t(cw) * size_t(ch));
  libyuv::ScalePlane(e.plane[0], e.pitch[0], e.width, e.height, back_.y.data(), back_.pitch, width, height,
                     libyuv::kFilterBilinear);
  libyuv::ScalePlane(e.plane[1], e.pitch[1], chromaWidth, chromaHeight, chromaU_.data(), cw, cw, ch,
                     libyuv::kFilterBilinear);
  libyuv::ScalePlane(e.plane[2], e.pitch[2], chromaWidth, chromaHeight, chromaV_.data(), cw, cw, ch,
                     libyuv::kFilterBilinear);
  libyuv::MergeUVPlane(chromaU_.data(), cw, chromaV_.data(), cw, back_.uv.data(), back_.pitch, cw, ch);
  softphone_video_release_frame(&e);
  return true;
}
