#pragma once
// Shows one display stream of the video engine on a VideoLayer. The engine
// keeps the newest picture of each layout and never pushes: while running,
// the player's own tick thread asks once per display refresh (on refreshes
// every player shares, as they share a screen), with its own stream id and
// serial (so two players of one layout each get every picture), copies a
// new picture into its NV12 buffers and hands them to the layer. A refresh
// without a new picture changes nothing on screen.
// Where the layer paints pictures smaller than the stream's (no GL), the
// copy is brought down to that size as it is made: a camera's 720p picture
// copied whole at 30 a second, only to be shrunk on the GUI thread, was
// most of what an open preview cost.

#include <QPointer>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "phone/hollin/desktop/app/view/calling/VideoLayer.h"

struct exported_image;

class StreamPlayer {
 public:
  enum class PlaybackState { stopped, paused, running };

  // A stopped player; the layer may be set later. Main thread.
  explicit StreamPlayer(uint32_t layout, VideoLayer *layer = nullptr);
  // Stops and joins the tick thread, so no step runs on a freed player.
  ~StreamPlayer();
  StreamPlayer(const StreamPlayer &) = delete;
  StreamPlayer &operator=(const StreamPlayer &) = delete;

  void start();
  void pause();
  void stop();
  void setLayer(VideoLayer *layer);
  VideoLayer *layer() const { return layer_; }
  PlaybackState state() const { return state_; }
  uint32_t layout() const { return layout_; }
  // Called on the tick thread each time a picture of a new size comes.
  std::function<void(int32_t width, int32_t height, uint32_t layout)> changeLayoutDimensionsCallback;

  // One refresh, as the tick thread runs it (tests call it directly on a
  // stopped player).
  void displayLinkOutput();
  int picturesTaken() const { return taken_; }

  static std::string layoutName(uint32_t layout);

 private:
  void setState(PlaybackState state);
  void startTicking();
  void stopTicking();
  bool takeScaled(exported_image &e, int32_t width, int32_t height);

  const uint32_t layout_;
  QPointer<VideoLayer> layer_;
  PlaybackState state_ = PlaybackState::stopped;
  // The tick thread's side: the slot it hands pictures to, its buffers,
  // and the newest picture it took, by the engine's stream id and serial.
  std::mutex slotLock_;
  std::weak_ptr<VideoFrameSlot> slot_;
  Nv12Picture back_;
  std::vector<uint8_t> chromaU_, chromaV_;
  int32_t streamId_ = -1, serial_ = -1;
  // The stream's picture size last announced.
  int32_t sourceWidth_ = 0, sourceHeight_ = 0;
  std::atomic<int> taken_{0};

  std::thread tick_;
  std::mutex tickLock_;
  std::condition_variable tickWake_;
  bool ticking_ = false;
};
