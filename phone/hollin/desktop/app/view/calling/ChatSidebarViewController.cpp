/*
 * Lays out the chat beside a call and points its message page at one conversation. The constructor
 * builds the header, the page's container and the entry, but no page; setupChatWindow makes that
 * on first use and keeps it for later conversations. Closing goes through the call view that hosts
 * the sidebar, which must be set for it to work.
 */
#include "phone/hollin/desktop/app/view/calling/ChatSidebarViewController.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/messageentry/DragView.h"
#include "phone/hollin/desktop/app/messageentry/MessageEntryContainer.h"
#include "phone/hollin/desktop/app/view/calling/CallButtons.h"
#include "phone/hollin/desktop/app/view/calling/CallMainContentController.h"
#include "phone/hollin/desktop/app/view/calling/CallViewController.h"
#include "phone/hollin/desktop/app/webview/WebViewContentController.h"

// Members are made in the order the header declares them: dragView has to stay ahead of the two
// containers that take it as parent.
ChatSidebarViewController::ChatSidebarViewController(QWidget *parent, UrlOpener links)
    : QWidget(parent),
      dragView(new DragView(this)),
      sidebarTitle(new QLabel(l10n::localized("messages_title"), this)),
      closeButton(imageBoxButton("close", Qt::transparent, "closeButton", l10n::localized("dialog_close"), this)),
      messageBodyContainer(new QWidget(dragView)),
      messageEntryContainer(new MessageEntryContainer(dragView)),
      links_(std::move(links)) {
  setObjectName("chatSidebar");
  // A QWidget subclass paints its style sheet's background only with this attribute.
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet("ChatSidebarViewController { background: white; }");
  setMinimumWidth(240);
  auto *header = new QHBoxLayout;
  header->addWidget(sidebarTitle, 1);
  header->addWidget(closeButton);
  // The page opens with the conversation's name, its members and the day;
  // the messages below them need room of their own, which the participants
  // pane beside the chat must not take.
  messageBodyContainer->setMinimumHeight(messageBodyMinimumHeight);
  auto *body = new QVBoxLayout(messageBodyContainer);
  body->setContentsMargins(0, 0, 0, 0);
  auto *drag = new QVBoxLayout(dragView);
  drag->setContentsMargins(0, 0, 0, 0);
  drag->addWidget(messageBodyContainer, 1);
  drag->addWidget(messageEntryContainer);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addLayout(header);
  layout->addWidget(dragView, 1);
  closeButton->action = weakAction(this, &ChatSidebarViewController::closeChatSidebar);
  messageEntryContainer->dragHandler = dragView;
}

void ChatSidebarViewController::setupChatWindow(const QString &convId) {
  logInfo("VIEW", "setupChatWindow(for:)", "Creating " + convId.toStdString() + " chat window for call window");
  // The pointer clears itself when the page is deleted, so the next call makes a fresh one.
  if (!chatContentController) {
    chatContentController = new WebViewContentController(QStringLiteral("CallWindowChat"), messageBodyContainer, links_);
    messageBodyContainer->layout()->addWidget(chatContentController);
  }
  chatContentController->reloadScript();
  // The lock is put on after the reload and before the selection, so the page is already bound to
  // this conversation when it is chosen.
  chatContentController->setConvIdLock(convId);
  chatContentController->selectChat(convId);
  lockedConversation = convId;
}

void ChatSidebarViewController::closeChatSidebar() {
  if (!callViewController) return;
  // The toggle is reset along with the pane; otherwise it would still read as on after a close
  // from here.
  callViewController->mainContentController()->setChatToggle(false);
  callViewController->showChat(false);
}
