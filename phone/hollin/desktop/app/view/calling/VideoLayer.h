#pragma once
// The surface a stream player draws into: NV12 pictures handed over from
// the player's tick thread through a slot, drawn on the GUI thread with a
// YUV shader (luma as an R8 texture, chroma as RG8), or, where GL is
// missing or runs on the CPU, converted to RGB and painted. A surface keeps
// its last picture until a newer one comes or it is cleared. The exposure
// (in EV) and the held look are the shader's uniforms.

#include <QWidget>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "phone/hollin/desktop/app/view/calling/VideoGl.h"

// One picture at the engine's row pitch (the width rounded up to 32), with
// ceil(height/2) rows of interleaved Cb Cr. It may hold the stream's
// picture brought down to the size it is drawn at: the source size is the
// stream's own.
struct Nv12Picture {
  int32_t width = 0, height = 0, pitch = 0;
  int32_t sourceWidth = 0, sourceHeight = 0;
  std::vector<uint8_t> y, uv;
  // Sizes the planes for a picture; false when it already had that size.
  bool shape(int32_t w, int32_t h);
};

// The hand-over between one tick thread and one surface: put() swaps the
// writer's filled buffer for the older one, so both sides keep reusing
// their memory while the size holds.
class VideoFrameSlot {
 public:
  void put(Nv12Picture &filled);
  // The newest picture into `out` (swapped), when one came since the last take.
  bool take(Nv12Picture &out);
  void clear();
  bool takeCleared();
  // Called (under the slot's lock) after each put or clear; the surface
  // sets and unsets it on its own thread.
  void setWake(std::function<void()> wake);
  // The size in pixels the surface draws pictures at, when it would take
  // smaller ones than the stream's; 0 x 0 for pictures as they come.
  void setWantedSize(int32_t width, int32_t height);
  void wantedSize(int32_t *width, int32_t *height) const;

 private:
  std::atomic<uint64_t> wanted_{0};
  std::mutex lock_;
  Nv12Picture front_;
  bool fresh_ = false, cleared_ = false;
  std::function<void()> wake_;
};

class VideoGlView;

class VideoLayer : public QWidget {
  Q_OBJECT
  // Readable without the pixels.
  Q_PROPERTY(bool hasPicture READ hasPicture)
 public:
  explicit VideoLayer(QWidget *parent = nullptr, VideoGl gl = VideoGl::hardware);
  ~VideoLayer() override;

  // Known once the layer has been shown.
  bool usesGl() const { return gl_ != nullptr; }

  const std::shared_ptr<VideoFrameSlot> &slot() const { return slot_; }
  // Fill the surface, cropping (true), or fit the whole picture in it.
  void setFill(bool fill);
  void setExposure(float ev);
  void setHeld(bool held);
  float exposure() const { return exposure_; }
  bool held() const { return held_; }
  // Pictures drawn since creation; the size of the last.
  int picturesShown() const { return shown_; }
  QSize pictureSize() const { return QSize(current_.sourceWidth, current_.sourceHeight); }
  // The last picture as it was taken: smaller than pictureSize() where the
  // player brought it down to the size the painter draws it at.
  QSize takenSize() const { return QSize(current_.width, current_.height); }
  // The surface as drawn, for tests and screenshots.
  QImage grabPicture();
  // Whether the surface draws a picture (else it is black).
  bool hasPicture() const { return hadPicture_; }

 signals:
  // Told while the surface draws: receivers connect queued.
  void hasPictureChanged(bool has);

 protected:
  void paintEvent(QPaintEvent *event) override;
  void showEvent(QShowEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;

 private:
  friend class VideoGlView;
  void pictureArrived();
  // Takes a newer picture from the slot; true when the current one changed.
  bool refresh();
  QRectF target(QSizeF area) const;
  // The painter's picture at the size it is drawn (never above its own).
  const QImage &paintedPicture(QSize drawn);

  std::shared_ptr<VideoFrameSlot> slot_ = std::make_shared<VideoFrameSlot>();
  Nv12Picture current_;
  const VideoGl glAllowed_;
  VideoGlView *gl_ = nullptr;
  bool glChosen_ = false, fill_ = false, held_ = false, hadPicture_ = false;
  float exposure_ = 0;
  int shown_ = 0;
  // The painter's conversion, kept until the next picture or size.
  QImage rgb_;
  Nv12Picture small_;
  bool rgbStale_ = true;
};
