#pragma once
// The call's conversation beside the call: a title, the message page
// locked to that one conversation, and the message entry below it. The
// page is made the first time a conversation is shown, so a call without
// chat never starts a web engine.

#include <QLabel>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "phone/hollin/desktop/app/helpers/UrlOpener.h"
#include "phone/hollin/desktop/app/view/customviews/BoxButton.h"

class CallViewController;
class DragView;
class MessageEntryContainer;
class WebViewContentController;

class ChatSidebarViewController : public QWidget {
  Q_OBJECT
 public:
  // The least height of the page that shows the conversation.
  static constexpr int messageBodyMinimumHeight = 240;
  explicit ChatSidebarViewController(QWidget *parent = nullptr, UrlOpener links = UrlOpener());

  QPointer<CallViewController> callViewController;
  QPointer<WebViewContentController> chatContentController;
  DragView *dragView;
  QLabel *sidebarTitle;
  BoxButton *closeButton;
  QWidget *messageBodyContainer;
  MessageEntryContainer *messageEntryContainer;
  // The conversation the page was last locked to.
  QString lockedConversation;

  void setupChatWindow(const QString &convId);
  void closeChatSidebar();

 private:
  UrlOpener links_;
};
