// The keyed container: which child is shown, what each child hears and in
// which order, and the log lines of switching.

#include "phone/hollin/desktop/app/view/customviews/MultiViewContainer.h"

#include <gtest/gtest.h>

#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_widget_app.h"

namespace {

// Shared by all the children, so calls made to two of them during one switch appear in the order
// they came.
std::vector<std::string> heard;

// Notes each protocol call along with the widget's state at that moment: whether it has a parent
// in willAttach() and whether it is visible in didAttach(). That ties the calls to their places
// around setParent() and show().
class Child : public QWidget, public QZMultiViewProtocol {
 public:
  explicit Child(std::string name) : name_(std::move(name)) {}
  void willAttach() override { heard.push_back(name_ + ".willAttach parent=" + (parentWidget() ? "yes" : "no")); }
  void didAttach() override { heard.push_back(name_ + ".didAttach visible=" + (isVisible() ? "yes" : "no")); }
  void refreshContent() override { heard.push_back(name_ + ".refreshContent"); }
  void willDetach() override { heard.push_back(name_ + ".willDetach"); }

 private:
  std::string name_;
};

TEST(MultiView, KeyedChildrenSwitchInOrderAndFillTheContainer) {
  ui_widget_app();
  heard.clear();
  UiLogCapture log;
  QZMultiViewContainer container;
  container.resize(300, 200);
  container.show();
  // Allowed while no child is registered; the loop has nothing to visit.
  container.loadAllViews();
  QPointer<Child> chats = new Child("chats");
  QPointer<Child> calls = new Child("calls");
  QPointer<QWidget> plain = new QWidget;
  container.addViewController("chats", chats);
  container.addViewController("calls", calls);
  container.addViewController("account", plain);
  // Adding only registers a child. Nothing is current until the first switch.
  EXPECT_EQ(container.currentId(), -1);
  EXPECT_EQ(container.currentWidget(), nullptr);

  container.setViewController("chats");
  EXPECT_EQ(heard, (std::vector<std::string>{"chats.willAttach parent=no", "chats.didAttach visible=yes",
                                             "chats.refreshContent"}));
  EXPECT_EQ(container.currentId(), QZMultiViewContainer::key("chats"));
  EXPECT_EQ(container.currentViewController(), static_cast<QZMultiViewProtocol *>(chats.data()));
  EXPECT_EQ(chats->geometry(), QRect(0, 0, 300, 200));
  // The shown child has to follow later changes of size, not just take the size at the moment of
  // the switch.
  container.resize(320, 240);
  EXPECT_EQ(chats->geometry(), QRect(0, 0, 320, 240));

  heard.clear();
  container.setViewController("calls");
  // The outgoing child hears of the switch before the incoming one, which still has no parent when
  // its willAttach() runs.
  EXPECT_EQ(heard, (std::vector<std::string>{"chats.willDetach", "calls.willAttach parent=no",
                                             "calls.didAttach visible=yes", "calls.refreshContent"}));
  EXPECT_EQ(chats->parentWidget(), nullptr);
  EXPECT_FALSE(chats->isVisible());
  EXPECT_EQ(calls->geometry(), QRect(0, 0, 320, 240));

  // Switching to the shown child only logs the attempt.
  heard.clear();
  log.clear();
  container.setViewController("calls");
  EXPECT_TRUE(heard.empty());
  std::vector<UiLogLine> lines = log.lines();
  // The overload taking text logs the attempt before the one taking a key finds that the child is
  // already current and returns.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "MultiView: Attempting to switch to view controller with id calls");

  // An id never added leaves the current child and logs its key.
  log.clear();
  container.setViewController("meetings");
  lines = log.lines();
  // The attempt comes first, then the error for the key that was not found.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, 2);
  EXPECT_EQ(lines[1].tag, "VIEW");
  EXPECT_EQ(lines[1].message, "MultiView: Couldn't get ViewController corresponding to ID:" +
                                  std::to_string(QZMultiViewContainer::key("meetings")));
  EXPECT_EQ(container.currentWidget(), calls.data());
  EXPECT_TRUE(calls->isVisible());

  // A child without the interface is shown and hidden silently.
  heard.clear();
  container.setViewController("account");
  // The plain widget fails the cast to the protocol, so only the outgoing child is told anything.
  EXPECT_EQ(heard, std::vector<std::string>{"calls.willDetach"});
  EXPECT_TRUE(plain->isVisible());
  EXPECT_EQ(container.currentViewController(), nullptr);
  // A key passed directly reaches the same child as its text, and a child shown before can be
  // shown again.
  container.setViewController(QZMultiViewContainer::key("chats"));
  EXPECT_TRUE(chats->isVisible());
  EXPECT_FALSE(plain->isVisible());

  log.clear();
  // Never shown and so never parented; the container deletes it at the end of the test.
  container.addViewController("extra", new QWidget);
  lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message,
            "MultiView: Added a new view controller with id " + std::to_string(QZMultiViewContainer::key("extra")));
}

TEST(MultiView, ReplacingAChildReleasesTheOldOneUnlessItIsShown) {
  ui_widget_app();
  // On the heap so the test can delete it and then look at what became of the children.
  auto *container = new QZMultiViewContainer;
  // QPointers turn null when their widget is deleted, which is how the checks below tell released
  // children from living ones.
  QPointer<QWidget> first = new QWidget, second = new QWidget, third = new QWidget;
  container->addViewController("a", first);
  container->addViewController("a", second);
  EXPECT_TRUE(first.isNull());
  container->setViewController("a");
  container->addViewController("a", third);
  // The second child is on screen when the third takes its key, so it loses its place in the map
  // but not its parent.
  EXPECT_FALSE(second.isNull());
  EXPECT_EQ(second->parentWidget(), container);
  delete container;
  // The second goes as a child widget of the container, the third through the map, as it was never
  // shown.
  EXPECT_TRUE(second.isNull());
  EXPECT_TRUE(third.isNull());
}

}  // namespace
