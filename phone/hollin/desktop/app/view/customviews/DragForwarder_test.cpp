// Drag forwarders hand file drags to the first enclosing screen only.

#include "phone/hollin/desktop/app/view/customviews/DragForwarder.h"

#include <gtest/gtest.h>

#include <QMimeData>
#include <QUrl>

#include "tests/support/ui_widget_app.h"

namespace {

class Screen : public QWidget, public ScreenRoot {
 public:
  using QWidget::QWidget;
};

class DropScreen : public Screen, public DraggingDestination {
 public:
  using Screen::Screen;
  Qt::DropAction draggingEntered(QDropEvent *) override {
    heard.push_back("entered");
    return Qt::CopyAction;
  }
  void draggingExited() override { heard.push_back("exited"); }
  bool performDragOperation(QDropEvent *event) override {
    heard.push_back("drop " + event->mimeData()->urls().value(0).toLocalFile().toStdString());
    return true;
  }
  std::vector<std::string> heard;
};

// Sends an enter, a move and a drop of the data; whether each was taken.
std::vector<bool> drag(QWidget *target, QMimeData *data) {
  std::vector<bool> taken;
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &enter);
  taken.push_back(enter.isAccepted());
  QDragMoveEvent move(QPoint(6, 6), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &move);
  taken.push_back(move.isAccepted());
  QDropEvent drop(QPointF(6, 6), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &drop);
  taken.push_back(drop.isAccepted());
  return taken;
}

TEST(DragForwarders, FilesGoToTheFirstEnclosingScreenOnly) {
  UiWidgetApp app;
  DropScreen outer;
  auto *box = new QWidget(&outer);
  auto *view = new DragForwarderView(box);
  auto *picture = new DragForwarderImageView(box);
  EXPECT_TRUE(view->acceptDrops());
  EXPECT_TRUE(picture->acceptDrops());
  QMimeData files;
  files.setUrls({QUrl::fromLocalFile("/tmp/report.pdf")});
  EXPECT_EQ(drag(view, &files), (std::vector<bool>{true, true, true}));
  // No leave follows a drop: the drop ends the drag at the screen.
  EXPECT_EQ(outer.heard, (std::vector<std::string>{"entered", "entered", "drop /tmp/report.pdf", "exited"}));
  // Qt hands a leave only to a widget the drag entered.
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(picture, &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDragLeaveEvent leave;
  QCoreApplication::sendEvent(picture, &leave);
  EXPECT_EQ(outer.heard.back(), "exited");

  // Not files: refused without asking.
  outer.heard.clear();
  QMimeData web;
  web.setUrls({QUrl("https://example.test/a")});
  EXPECT_EQ(drag(picture, &web), (std::vector<bool>{false, false, false}));
  QMimeData text;
  text.setText("plain");
  EXPECT_EQ(drag(view, &text), (std::vector<bool>{false, false, false}));
  EXPECT_TRUE(outer.heard.empty());

  // A screen in between that takes no drops ends the search.
  auto *inner = new Screen(box);
  auto *nested = new DragForwarderView(inner);
  EXPECT_EQ(drag(nested, &files), (std::vector<bool>{false, false, false}));
  EXPECT_TRUE(outer.heard.empty());
  // Outside any screen, nothing takes it either.
  DragForwarderView alone;
  EXPECT_EQ(drag(&alone, &files), (std::vector<bool>{false, false, false}));
}

}  // namespace
