// Painting avatar views with pictures, off screen: 200 views of 44 points,
// each with its own picture from the avatar cache, painted into one
// picture of the window's size; beside the peer, QPainter::drawImage of
// the same 200 pictures already scaled to 44 x 44. "widget" rows go through
// Qt's widget painting (QWidget::render of a parent holding the views).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <memory>
#include <vector>

#include "phone/hollin/desktop/app/avatarcache/AvatarCache.h"
#include "phone/hollin/desktop/app/models/Avatar.h"
#include "phone/hollin/desktop/app/view/customviews/AvatarView.h"

namespace {

constexpr int kViews = 200;
constexpr int kSize = 44;
constexpr int kColumns = 20;

struct Scene {
  QTemporaryDir folder;
  QWidget parent;
  std::vector<AvatarView *> views;
  std::vector<std::shared_ptr<Avatar>> avatars;
  std::vector<QImage> scaled;
  QImage target{kColumns * kSize, (kViews / kColumns) * kSize, QImage::Format_ARGB32_Premultiplied};

  Scene() {
    parent.resize(target.size());
    for (int i = 0; i < kViews; i++) {
      // A picture of the size the core stores, different for each view.
      QImage picture(256, 256, QImage::Format_RGB32);
      picture.fill(QColor::fromHsv((i * 37) % 360, 200, 220));
      QPainter(&picture).fillRect(0, 0, 128, 128, QColor::fromHsv((i * 53) % 360, 255, 120));
      const QString path = folder.filePath(QString("avatar%1.png").arg(i));
      picture.save(path);
      const std::string target = "UID-bench-" + std::to_string(i);
      AvatarCache::shared().store(target, AvatarDetails{path.toStdString()});
      avatars.push_back(Avatar::create(0, 0x336699, "AB", target));
      auto *view = new AvatarView(&parent);
      view->setGeometry((i % kColumns) * kSize, (i / kColumns) * kSize, kSize, kSize);
      view->setAvatar(avatars.back());
      views.push_back(view);
      scaled.push_back(picture.scaled(kSize, kSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                           .convertToFormat(QImage::Format_ARGB32_Premultiplied));
    }
  }
};

Scene &scene() {
  static Scene *s = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "ui_paint_bench";
    static char *argv[] = {name, nullptr};
    new QApplication(argc, argv);
    return new Scene;
  }();
  return *s;
}

void BM_AvatarViews(benchmark::State &state) {
  Scene &s = scene();
  for (auto _ : state) {
    QPainter p(&s.target);
    for (const AvatarView *view : s.views) {
      p.save();
      p.translate(view->pos());
      view->paintAvatar(p);
      p.restore();
    }
    p.end();
    benchmark::DoNotOptimize(s.target.constBits());
  }
  state.SetItemsProcessed(state.iterations() * kViews);
}
BENCHMARK(BM_AvatarViews)->Unit(benchmark::kMicrosecond);

void BM_AvatarViewsWidget(benchmark::State &state) {
  Scene &s = scene();
  for (auto _ : state) {
    s.parent.render(&s.target, QPoint(), QRegion(), QWidget::RenderFlags(QWidget::DrawChildren));
    benchmark::DoNotOptimize(s.target.constBits());
  }
  state.SetItemsProcessed(state.iterations() * kViews);
}
BENCHMARK(BM_AvatarViewsWidget)->Unit(benchmark::kMicrosecond);

// The peer: the same pictures, scaled beforehand, drawn with drawImage.
void BM_PeerDrawImage(benchmark::State &state) {
  Scene &s = scene();
  for (auto _ : state) {
    QPainter p(&s.target);
    for (int i = 0; i < kViews; i++) p.drawImage(QPoint((i % kColumns) * kSize, (i / kColumns) * kSize), s.scaled[i]);
    p.end();
    benchmark::DoNotOptimize(s.target.constBits());
  }
  state.SetItemsProcessed(state.iterations() * kViews);
}
BENCHMARK(BM_PeerDrawImage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
