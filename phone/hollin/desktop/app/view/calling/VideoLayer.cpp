#include "phone/hollin/desktop/app/view/calling/VideoLayer.h"

#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>
#include <libyuv/scale_uv.h>

#include <QImage>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <QOpenGLWidget>
#include <QPainter>
#include <QRegion>
#include <QResizeEvent>
#include <QVector2D>
#include <algorithm>
#include <cmath>

#include "phone/hollin/desktop/app/logger/Logger.h"

bool Nv12Picture::shape(int32_t w, int32_t h) {
  const int32_t p = (w + 31) & ~31;
  if (w == width && h == height && p == pitch) return false;
  width = w;
  height = h;
  pitch = p;
  y.assign(static_cast<size_t>(p) * h, 16);
  // Neutral chroma, so a row the writer leaves alone shows grey, not green.
  uv.assign(static_cast<size_t>(p) * ((h + 1) / 2), 128);
  return true;
}

void VideoFrameSlot::put(Nv12Picture &filled) {
  std::lock_guard<std::mutex> hold(lock_);
  std::swap(front_, filled);
  fresh_ = true;
  cleared_ = false;
  if (wake_) wake_();
}

bool VideoFrameSlot::take(Nv12Picture &out) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!fresh_) return false;
  std::swap(front_, out);
  fresh_ = false;
  return true;
}

void VideoFrameSlot::clear() {
  std::lock_guard<std::mutex> hold(lock_);
  fresh_ = false;
  cleared_ = true;
  if (wake_) wake_();
}

bool VideoFrameSlot::takeCleared() {
  std::lock_guard<std::mutex> hold(lock_);
  const bool was = cleared_;
  cleared_ = false;
  return was;
}

void VideoFrameSlot::setWake(std::function<void()> wake) {
  std::lock_guard<std::mutex> hold(lock_);
  wake_ = std::move(wake);
}

void VideoFrameSlot::setWantedSize(int32_t width, int32_t height) {
  wanted_ = uint64_t(uint32_t(width)) << 32 | uint32_t(height);
}

void VideoFrameSlot::wantedSize(int32_t *width, int32_t *height) const {
  const uint64_t both = wanted_;
  *width = int32_t(both >> 32);
  *height = int32_t(both & 0xFFFFFFFF);
}

namespace {

struct GlProbe {
  bool works = false;
  // A rasteriser on the CPU: a window holding a GL surface is then composed
  // by it on every flush, and the main thread waits for its threads.
  bool software = false;
};

const GlProbe &glProbe() {
  static const GlProbe probe = [] {
    GlProbe found;
    QOpenGLContext context;
    if (!context.create()) return found;
    QOffscreenSurface surface;
    surface.create();
    if (!context.makeCurrent(&surface)) return found;
    found.works = true;
    const auto *name = reinterpret_cast<const char *>(context.functions()->glGetString(GL_RENDERER));
    const QByteArray renderer = QByteArray(name ? name : "").toLower();
    for (const char *cpu : {"llvmpipe", "softpipe", "software rasterizer", "swrast"})
      found.software = found.software || renderer.contains(cpu);
    context.doneCurrent();
    logInfo("VIDEO", "glProbe", "GL renderer \"" + renderer.toStdString() + "\"" +
                                    (found.software ? ": on the CPU, video is painted" : ""));
    return found;
  }();
  return probe;
}

// Studio-range BT.601, the same sums as libyuv's I420/NV12 to ARGB, so the
// two drawing paths agree; measured against ffmpeg's colour bars.
const char *vertexSource =
    "attribute vec2 position;\n"
    "attribute vec2 texcoord;\n"
    "varying vec2 v_tex;\n"
    "void main() { v_tex = texcoord; gl_Position = vec4(position, 0.0, 1.0); }\n";
const char *fragmentSource =
    "#ifdef GL_ES\nprecision mediump float;\n#endif\n"
    "varying vec2 v_tex;\n"
    "uniform sampler2D lumaPlane;\n"
    "uniform sampler2D chromaPlane;\n"
    "uniform float gain;\n"
    "uniform float held;\n"
    "uniform vec2 chromaScale;\n"
    "void main() {\n"
    "  float y = 1.164 * (texture2D(lumaPlane, v_tex).r - 0.0627);\n"
    "  vec2 c = texture2D(chromaPlane, v_tex * chromaScale).rg - vec2(0.5019, 0.5019);\n"
    "  vec3 rgb = vec3(y + 1.596 * c.y, y - 0.391 * c.x - 0.813 * c.y, y + 2.018 * c.x);\n"
    "  rgb = clamp(rgb, 0.0, 1.0) * gain;\n"
    "  float grey = dot(rgb, vec3(0.299, 0.587, 0.114));\n"
    "  rgb = mix(rgb, vec3(grey) * 0.6, held);\n"
    "  gl_FragColor = vec4(rgb, 1.0);\n"
    "}\n";

#ifndef GL_UNPACK_ROW_LENGTH
#define GL_UNPACK_ROW_LENGTH 0x0CF2
#endif
#ifndef GL_R8
#define GL_R8 0x8229
#define GL_RG8 0x822B
#define GL_RG 0x8227
#endif

}  // namespace

class VideoGlView : public QOpenGLWidget, protected QOpenGLFunctions {
 public:
  explicit VideoGlView(VideoLayer *owner) : QOpenGLWidget(owner), owner_(owner) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  ~VideoGlView() override {
    makeCurrent();
    if (textures_[0]) glDeleteTextures(2, textures_);
    program_.reset();
    doneCurrent();
  }

 protected:
  void initializeGL() override {
    initializeOpenGLFunctions();
    program_ = std::make_unique<QOpenGLShaderProgram>();
    if (!program_->addShaderFromSourceCode(QOpenGLShader::Vertex, vertexSource) ||
        !program_->addShaderFromSourceCode(QOpenGLShader::Fragment, fragmentSource) || !program_->link()) {
      logError("VIDEO", "initializeGL", "YUV shader failed: " + program_->log().toStdString());
      program_.reset();
      return;
    }
    glGenTextures(2, textures_);
    for (GLuint t : textures_) {
      // Chroma by its nearest sample, as the painter's conversion reads it.
      const GLint filter = t == textures_[0] ? GL_LINEAR : GL_NEAREST;
      glBindTexture(GL_TEXTURE_2D, t);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
  }

  void paintGL() override {
    const bool changed = owner_->refresh();
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    const Nv12Picture &p = owner_->current_;
    if (!program_ || p.width == 0) return;
    if (changed || uploaded_ != QSize(p.width, p.height)) upload(p);
    const qreal ratio = devicePixelRatioF();
    const QRectF area = owner_->target(QSizeF(width(), height()));
    const QRectF view(0, 0, width(), height());
    // The picture's rectangle in the view, in clip space, and its crop.
    const QRectF shown = area.intersected(view);
    auto clipX = [&](qreal x) { return float(2 * x / view.width() - 1); };
    auto clipY = [&](qreal y) { return float(1 - 2 * y / view.height()); };
    auto texX = [&](qreal x) { return float((x - area.left()) / area.width()); };
    auto texY = [&](qreal y) { return float((y - area.top()) / area.height()); };
    const GLfloat position[] = {clipX(shown.left()),  clipY(shown.top()),    clipX(shown.right()),
                                clipY(shown.top()),   clipX(shown.left()),   clipY(shown.bottom()),
                                clipX(shown.right()), clipY(shown.bottom())};
    const GLfloat texcoord[] = {texX(shown.left()),  texY(shown.top()),    texX(shown.right()), texY(shown.top()),
                                texX(shown.left()),  texY(shown.bottom()), texX(shown.right()),
                                texY(shown.bottom())};
    glViewport(0, 0, GLsizei(width() * ratio), GLsizei(height() * ratio));
    program_->bind();
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, textures_[0]);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, textures_[1]);
    program_->setUniformValue("lumaPlane", 0);
    program_->setUniformValue("chromaPlane", 1);
    program_->setUniformValue("gain", float(std::exp2(owner_->exposure_)));
    program_->setUniformValue("held", owner_->held_ ? 1.0f : 0.0f);
    // An odd side's last chroma sample covers one pixel, not two.
    program_->setUniformValue("chromaScale", QVector2D(float(p.width) / float(2 * ((p.width + 1) / 2)),
                                                       float(p.height) / float(2 * ((p.height + 1) / 2))));
    program_->enableAttributeArray("position");
    program_->enableAttributeArray("texcoord");
    program_->setAttributeArray("position", position, 2);
    program_->setAttributeArray("texcoord", texcoord, 2);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    program_->disableAttributeArray("position");
    program_->disableAttributeArray("texcoord");
    program_->release();
    owner_->shown_ += changed ? 1 : 0;
  }

 private:
  // The engine's pitch is the rows' length, so a width that is no multiple
  // of 32 never shears the picture.
  void upload(const Nv12Picture &p) {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glBindTexture(GL_TEXTURE_2D, textures_[0]);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, p.pitch);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, p.width, p.height, 0, GL_RED, GL_UNSIGNED_BYTE, p.y.data());
    glBindTexture(GL_TEXTURE_2D, textures_[1]);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, p.pitch / 2);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RG8, (p.width + 1) / 2, (p.height + 1) / 2, 0, GL_RG, GL_UNSIGNED_BYTE,
                 p.uv.data());
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    uploaded_ = QSize(p.width, p.height);
  }

  VideoLayer *owner_;
  std::unique_ptr<QOpenGLShaderProgram> program_;
  GLuint textures_[2] = {0, 0};
  QSize uploaded_;
};

VideoLayer::VideoLayer(QWidget *parent, VideoGl gl) : QWidget(parent), glAllowed_(gl) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  slot_->setWake([this] { QMetaObject::invokeMethod(this, [this] { pictureArrived(); }, Qt::QueuedConnection); });
}

VideoLayer::~VideoLayer() {
  // First, so that no tick thread posts to a surface being torn down.
  slot_->setWake(nullptr);
}

void VideoLayer::setFill(bool fill) {
  fill_ = fill;
  pictureArrived();
}

void VideoLayer::setExposure(float ev) {
  exposure_ = ev;
  pictureArrived();
}

void VideoLayer::setHeld(bool held) {
  held_ = held;
  pictureArrived();
}

void VideoLayer::pictureArrived() {
  if (gl_) gl_->update();
  else update();
}

bool VideoLayer::refresh() {
  if (slot_->takeCleared()) current_ = Nv12Picture();
  const bool changed = slot_->take(current_);
  if (const bool has = current_.width > 0; has != hadPicture_) {
    hadPicture_ = has;
    emit hasPictureChanged(has);
  }
  return changed;
}

QRectF VideoLayer::target(QSizeF area) const {
  if (current_.sourceWidth == 0 || current_.sourceHeight == 0) return QRectF(QPointF(0, 0), area);
  QSizeF picture(current_.sourceWidth, current_.sourceHeight);
  picture.scale(area, fill_ ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio);
  return QRectF(QPointF((area.width() - picture.width()) / 2, (area.height() - picture.height()) / 2), picture);
}

// GL is taken on first showing, so that windows made but never shown (the
// call window between calls) load no GL driver.
void VideoLayer::showEvent(QShowEvent *event) {
  if (!glChosen_) {
    glChosen_ = true;
    if (glAllowed_ != VideoGl::never && glProbe().works &&
        (!glProbe().software || glAllowed_ == VideoGl::evenOnCpu)) {
      gl_ = new VideoGlView(this);
      gl_->setGeometry(rect());
      gl_->show();
    }
  }
  QWidget::showEvent(event);
}

void VideoLayer::resizeEvent(QResizeEvent *event) {
  if (gl_) gl_->setGeometry(QRect(QPoint(0, 0), event->size()));
  QWidget::resizeEvent(event);
}

// Each picture is converted once, and a larger one is first brought down
// to the size it is drawn at: converting a 1080p picture whole and
// smoothing it down on every paint cost a tile half again the GUI thread's
// time and twice the processor.
// (Bilinear: the system's libyuv asserts in its 4:1 box filter for the
// chroma of some odd sizes.)
const QImage &VideoLayer::paintedPicture(QSize drawn) {
  const Nv12Picture &p = current_;
  const QSize size(std::clamp(drawn.width(), 1, int(p.width)), std::clamp(drawn.height(), 1, int(p.height)));
  if (!rgbStale_ && rgb_.size() == size) return rgb_;
  rgbStale_ = false;
  if (rgb_.size() != size) rgb_ = QImage(size, QImage::Format_RGB32);
  const uint8_t *y = p.y.data(), *uv = p.uv.data();
  int pitch = p.pitch;
  if (size != QSize(p.width, p.height)) {
    const int w = size.width(), h = size.height();
    small_.width = w;
    small_.height = h;
    small_.pitch = 2 * ((w + 1) / 2);
    small_.y.resize(size_t(small_.pitch) * size_t(h));
    small_.uv.resize(size_t(small_.pitch) * size_t((h + 1) / 2));
    libyuv::ScalePlane(p.y.data(), p.pitch, p.width, p.height, small_.y.data(), small_.pitch, w, h, libyuv::kFilterBilinear);
    libyuv::UVScale(p.uv.data(), p.pitch, (p.width + 1) / 2, (p.height + 1) / 2, small_.uv.data(), small_.pitch,
                    (w + 1) / 2, (h + 1) / 2, libyuv::kFilterBilinear);
    y = small_.y.data();
    uv = small_.uv.data();
    pitch = small_.pitch;
  }
  libyuv::NV12ToARGB(y, pitch, uv, pitch, rgb_.bits(), int(rgb_.bytesPerLine()), size.width(), size.height());
  return rgb_;
}

void VideoLayer::paintEvent(QPaintEvent *) {
  if (gl_) return;
  const bool changed = refresh();
  if (changed) rgbStale_ = true;
  QPainter painter(this);
  if (current_.width == 0) {
    painter.fillRect(rect(), Qt::black);
    return;
  }
  const QRectF to = target(QSizeF(size()));
  // Only what the picture leaves uncovered is filled, its partly covered
  // edge pixels included.
  const QRect covered(QPoint(int(std::ceil(to.left())), int(std::ceil(to.top()))),
                      QPoint(int(std::floor(to.right())) - 1, int(std::floor(to.bottom())) - 1));
  const QRegion bars = QRegion(rect()) - QRegion(covered.intersected(rect()));
  for (const QRect &bar : bars) painter.fillRect(bar, Qt::black);
  const QSize drawn = (to.size() * devicePixelRatioF()).toSize();
  // The player brings the next pictures down to this size as it takes
  // them, instead of copying each whole for the painter to shrink here.
  if (drawn.width() < current_.sourceWidth && drawn.height() < current_.sourceHeight)
    slot_->setWantedSize(std::max(drawn.width(), 2), std::max(drawn.height(), 2));
  else
    slot_->setWantedSize(0, 0);
  const QImage &rgb = paintedPicture(drawn);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(to, rgb);
  // The painter's stand-ins for the shader's uniforms: a darkening veil.
  const double gain = std::exp2(exposure_) * (held_ ? 0.6 : 1.0);
  if (gain < 1.0) painter.fillRect(rect(), QColor(0, 0, 0, int(std::lround((1.0 - gain) * 255))));
  if (changed) shown_++;
}

QImage VideoLayer::grabPicture() {
  if (gl_) return gl_->grabFramebuffer();
  return grab().toImage();
}
