#pragma once
// The strip under a conversation: shows one of its four children by the
// state of the conversation's view model (the entry, or the attachment
// sheet while a file waits; the rejoin banner; the disabled banner) or
// collapses to no height, and hands every file drag that reaches it or its
// children to its drop target.

#include <QPointer>
#include <QWidget>
#include <memory>

#include "phone/hollin/desktop/app/messageentry/MessageEntry.h"
#include "phone/hollin/desktop/app/models/events/Broadcast.h"

class AttachmentMessageController;
class DragView;
class MessageDisabledController;
class MessageEntryController;
class RejoinGroupController;

class MessageEntryContainer : public DragRelaying<QWidget>, public DraggingDestination {
  Q_OBJECT
 public:
  explicit MessageEntryContainer(QWidget *parent = nullptr);
  ~MessageEntryContainer() override;

  std::shared_ptr<MessageEntryViewModel> viewModel() const { return viewModel_.lock(); }
  // Held weakly; binds and reloads.
  void setViewModel(const std::shared_ptr<MessageEntryViewModel> &viewModel);
  // Where file drags go (the conversation pane's drop target); not owned.
  QPointer<DragView> dragHandler;

  void bindViewModel();
  // Chooses now, switches on the main queue.
  void reload();

  AttachmentMessageController *attachmentsMessageController() const { return attachments_; }
  MessageEntryController *messageController() const { return message_; }
  RejoinGroupController *rejoinGroupController() const { return rejoin_; }
  MessageDisabledController *messageDisabledController() const { return disabled_; }
  QWidget *currentController() const { return current_; }
  bool collapsed() const { return collapsed_; }

  Qt::DropAction draggingEntered(QDropEvent *event) override;
  Qt::DropAction draggingUpdated(QDropEvent *event) override;
  void draggingExited() override;
  bool performDragOperation(QDropEvent *event) override;

 protected:
  DraggingDestination *dragDestination() override { return this; }

 private:
  void show(QWidget *controller);
  DraggingDestination *handler() const;
  std::weak_ptr<MessageEntryViewModel> viewModel_;
  AttachmentMessageController *attachments_;
  MessageEntryController *message_;
  RejoinGroupController *rejoin_;
  MessageDisabledController *disabled_;
  QPointer<QWidget> current_;
  bool collapsed_ = false;
  std::vector<ObserverToken> observers_;
};
