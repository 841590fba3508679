// A window that starts a file drag of the paths it was given when the
// pointer, pressed on it, moves: the far end of a real drag and drop
// between two X clients. It prints "at X Y W H" once shown, "pressed" and
// "dragging" as the drag begins, and "dropped N" when it ends (N: the
// action the target took).
#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <cstdio>

extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }

namespace {

class Source : public QWidget {
 public:
  explicit Source(QList<QUrl> urls) : urls_(std::move(urls)) {}

 protected:
  void mousePressEvent(QMouseEvent *) override {
    pressed_ = true;
    say("pressed");
  }
  void mouseMoveEvent(QMouseEvent *) override {
    if (!pressed_ || dragging_) return;
    dragging_ = true;
    say("dragging");
    auto *drag = new QDrag(this);
    auto *data = new QMimeData;
    data->setUrls(urls_);
    drag->setMimeData(data);
    Qt::DropAction done = drag->exec(Qt::CopyAction);
    std::printf("dropped %d\n", static_cast<int>(done));
    std::fflush(stdout);
    pressed_ = dragging_ = false;
  }
  static void say(const char *line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
  }

 private:
  QList<QUrl> urls_;
  bool pressed_ = false, dragging_ = false;
};

}  // namespace

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  QList<QUrl> urls;
  for (int i = 1; i < argc; i++) urls.push_back(QUrl(QString::fromLocal8Bit(argv[i])));
  Source source(urls);
  source.setWindowTitle("drag source");
  source.resize(120, 120);
  source.move(600, 40);
  source.show();
  QTimer::singleShot(500, [&] {
    const QPoint at = source.mapToGlobal(QPoint(0, 0));
    std::printf("at %d %d %d %d\n", at.x(), at.y(), source.width(), source.height());
    std::fflush(stdout);
  });
  return app.exec();
}
